/*
 * Works out, in a cut face's own 2D coordinates, the lip and groove regions of a lap joint.
 * build_lap_curves insets the safe region twice and takes the band between the insets, from a
 * cache shared by all threads. It limits the band to the box's interface rectangles or, without
 * any, to the whole face, pulling it back from edges that the section reaches. What keep_out
 * leaves is split into pieces, and set_lip_and_groove keeps those that are large enough and whose
 * groove fits the cap. LapCurves is filled along the way, so an early return still carries the
 * curves found so far.
 */
#include "lap_joint/lap_curves.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "lap_joint/once_per_key.hpp"
#include "surfacic/exact_contour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_curves"); }

// Indexed by the value of a RectEdge and also by the loop counters below, so this order must agree
// with the enum, RECT_EDGES, the probes and edge_line.
constexpr std::array<std::string_view, 4> EDGE_NAMES = {"u_min", "u_max", "v_min", "v_max"};

}  // namespace

std::string_view rect_edge_name(RectEdge edge) { return EDGE_NAMES[static_cast<std::size_t>(edge)]; }

std::vector<geom::GeosGeom> components(const GEOSGeometry* region) { return geom::polygon_parts(region); }

// A strip reaches depth into the rectangle and a pad beyond it on the other three sides, so that
// subtracting it leaves no sliver along the border. For u 0 to 100, v 0 to 50 and depth 5, UMin
// covers u from -pad to 5 and v from -pad to 50 + pad.
geom::GeosGeom edge_strip(RectEdge edge, double umin, double umax, double vmin, double vmax, double depth) {
    const double pad = STRIP_PAD_MM;
    switch (edge) {
    case RectEdge::UMin: return geom::make_rectangle(umin - pad, umin + depth, vmin - pad, vmax + pad);
    case RectEdge::UMax: return geom::make_rectangle(umax - depth, umax + pad, vmin - pad, vmax + pad);
    case RectEdge::VMin: return geom::make_rectangle(umin - pad, umax + pad, vmin - pad, vmin + depth);
    // Leaves the switch for the return below, so that each path through the function returns a
    // strip.
    case RectEdge::VMax: break;
    }
    return geom::make_rectangle(umin - pad, umax + pad, vmax - depth, vmax + pad);
}

std::vector<std::pair<RectEdge, geom::GeosGeom>> rect_pullback_strips(const GEOSGeometry* region, double umin,
                                                                      double umax, double vmin, double vmax,
                                                                      double depth, const std::string& tag) {
    // Each probe is a thin rectangle centred on one edge, 2h wide. A region that runs across the
    // edge covers a real area of it, while one that barely touches stays under CROSSING_AREA_MM2
    // and gets no strip.
    const double h = PROBE_HALF_WIDTH_MM;
    const std::array<std::array<double, 4>, 4> probes = {{
        {umin - h, umin + h, vmin, vmax},
        {umax - h, umax + h, vmin, vmax},
        {umin, umax, vmin - h, vmin + h},
        {umin, umax, vmax - h, vmax + h},
    }};
    std::vector<std::pair<RectEdge, geom::GeosGeom>> out;
    for (std::size_t e = 0; e < 4; ++e) {
        // Starts as true and is overwritten only by a probe that succeeds. A GEOS failure
        // therefore costs some lip length at that edge instead of letting the lip run up to it.
        bool crossed = true;
        try {
            const auto& p = probes[e];
            geom::GeosGeom probe = geom::make_rectangle(p[0], p[1], p[2], p[3]);
            crossed = geom::area_of(geom::intersection(region, probe.get()).get()) > CROSSING_AREA_MM2;
        } catch (const std::exception& ex) {
            logger().warning("LapJoint[", tag, "] edge probe ", EDGE_NAMES[e], " failed, counted as crossed: ", ex.what());
        }
        if (crossed) out.emplace_back(RECT_EDGES[e], edge_strip(RECT_EDGES[e], umin, umax, vmin, vmax, depth));
    }
    return out;
}

// Gives a null handle both when the contours make no polygon and when the polygon is invalid; only
// the second is logged, with the size of each loop to help find the cause.
geom::GeosGeom cap_region_from_cs(const surfacic::ContourSet& cs, const std::string& tag) {
    geom::GeosGeom region = surfacic::contourset_to_polygon(cs);
    if (!region) return {};
    if (geom::is_valid(region.get())) return region;
    std::ostringstream exteriors, holes;
    int n_ext = 0, n_holes = 0;
    for (const auto& loop : cs.loops) {
        if (loop.is_hole) {
            holes << (n_holes++ ? ", " : "") << loop.coords_2d.size() << " pts";
        } else {
            exteriors.setf(std::ios::fixed);
            exteriors.precision(2);
            exteriors << (n_ext++ ? ", " : "") << loop.coords_2d.size() << " pts " << std::abs(loop.signed_area)
                      << " mm2";
        }
    }
    logger().warning("LapJoint[", tag, "] invalid cap region (", geom::invalid_reason(region.get()), "): ", n_ext,
                     " exterior(s) [", exteriors.str(), "], ", n_holes, " hole(s) [", holes.str(), "]");
    return {};
}

namespace {

// The first loop that is not a hole, or null.
const surfacic::ExactLoop* first_exterior(const surfacic::ContourSet& cs) {
    for (const auto& loop : cs.loops)
        if (!loop.is_hole) return &loop;
    return nullptr;
}

// A geometry as WKB (exact doubles, its type and order kept), and back.
std::string wkb_of(const GEOSGeometry* g) {
    GEOSContextHandle_t ctx = geom::geos_context();
    GEOSWKBWriter* writer = GEOSWKBWriter_create_r(ctx);
    if (!writer) throw geom::GeosError("WKB writer: " + geom::take_geos_error());
    std::size_t size = 0;
    unsigned char* bytes = GEOSWKBWriter_write_r(ctx, writer, g, &size);
    // Freed before the result is tested, so a failed write does not leak the writer; from_wkb does
    // the same with its reader.
    GEOSWKBWriter_destroy_r(ctx, writer);
    if (!bytes) throw geom::GeosError("WKB write: " + geom::take_geos_error());
    std::string out(reinterpret_cast<const char*>(bytes), size);
    GEOSFree_r(ctx, bytes);
    return out;
}

geom::GeosGeom from_wkb(const std::string& wkb) {
    GEOSContextHandle_t ctx = geom::geos_context();
    GEOSWKBReader* reader = GEOSWKBReader_create_r(ctx);
    if (!reader) throw geom::GeosError("WKB reader: " + geom::take_geos_error());
    GEOSGeometry* g =
        GEOSWKBReader_read_r(ctx, reader, reinterpret_cast<const unsigned char*>(wkb.data()), wkb.size());
    GEOSWKBReader_destroy_r(ctx, reader);
    return geom::geos_checked(g, "WKB read");
}

// The safe region's insets by d1 and by d1 + width and the band between them, as WKB; the band
// is empty when the first inset is.
struct InsetBands {
    std::string c1, c2, band;
};

// The bands of a safe region, computed once for every face whose region is the same to the bit
// (both sides of an interface, and the faces of one plane that keep the same section parts), by
// the first thread to ask; the others wait for its answer. GEOS gives the same bands for the
// same region, so the answer never depends on who asked first.
std::shared_ptr<const InsetBands> inset_bands(const GEOSGeometry* outer_region, double d1, double width) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_future<std::shared_ptr<const InsetBands>>> cache;
    static std::size_t key_bytes = 0;
    // Emptied now and then: about four times its keys' size (the bands are about a region each).
    constexpr std::size_t kMaxEntries = 64, kMaxKeyBytes = std::size_t(8) << 20;
    // Built before the lock is taken, so turning a large region into bytes does not hold up other
    // threads.
    std::string key = wkb_of(outer_region);
    // Adds the raw 8 bytes of each number, so two calls share an entry only when region, d1 and
    // width agree to the bit. A difference in the last digit just means computing again.
    for (const double x : {d1, width}) key.append(reinterpret_cast<const char*>(&x), sizeof x);
    std::unique_lock lock(mutex);
    // The test comes before the lookup: with 64 entries held, the next call empties the cache even
    // if its own key is in it. Bands already handed out survive, as their callers share ownership.
    if (cache.size() >= kMaxEntries || key_bytes + key.size() > kMaxKeyBytes) cache.clear(), key_bytes = 0;
    // Counted for new keys only; counting hits as well would make the total drift up and empty the
    // cache too soon.
    if (!cache.count(key)) key_bytes += key.size();
    return once_per_key<std::shared_ptr<const InsetBands>>(std::move(lock), cache, std::move(key), [&] {
        // Stored as bytes and not as geometries, so that each caller rebuilds its own copies with
        // from_wkb and no GEOS object is shared between threads.
        auto bands = std::make_shared<InsetBands>();
        // A negative distance shrinks. With d1 2 and width 3, a 20 by 20 square gives c1 16 by 16,
        // c2 10 by 10 and a band of 256 - 100 = 156. An 8 by 8 square gives c1 4 by 4 and an empty
        // c2, so the band is all of c1.
        const geom::GeosGeom c1 = geom::buffer(outer_region, -d1, QUAD_SEGS);
        const geom::GeosGeom c2 = geom::buffer(outer_region, -(d1 + width), QUAD_SEGS);
        bands->c1 = wkb_of(c1.get());
        bands->c2 = wkb_of(c2.get());
        // When c1 is empty, band stays an empty string, which is not valid WKB. Callers must test
        // c1 before reading band, as build_lap_curves does.
        if (!geom::is_empty(c1.get())) bands->band = wkb_of(geom::difference(c1.get(), c2.get()).get());
        return std::shared_ptr<const InsetBands>(std::move(bands));
    });
}

// The band cut to each interface rectangle of the face, less strips at the rectangle edges the
// safe region crosses (recorded in curves.excl and edges_touched); sets curves.band and returns
// the lip region, or nullopt when no rectangle keeps any band.
std::optional<geom::GeosGeom> interface_rect_lip(LapCurves& curves, const GEOSGeometry* full_band,
                                                 const std::vector<planning::LapRect>& rects,
                                                 const GEOSGeometry* outer_region, double depth,
                                                 const std::string& tag) {
    std::vector<geom::GeosGeom> pieces;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        geom::GeosGeom rect = geom::make_rectangle(r[0], r[1], r[2], r[3]);
        geom::GeosGeom piece = geom::intersection(full_band, rect.get());
        if (geom::is_empty(piece.get())) continue;
        std::vector<const GEOSGeometry*> strips;
        // The probes test the safe region, not the band: the band lies inside it by d1 and may
        // stay clear of an edge that the section itself crosses.
        for (auto& [edge, strip] : rect_pullback_strips(outer_region, r[0], r[1], r[2], r[3], depth, tag)) {
            curves.edges_touched.push_back("itf" + std::to_string(i) + ":" + std::string(rect_edge_name(edge)));
            // The strip is moved into curves.excl first and its pointer taken from there, since
            // curves owns it from now on. Moving the handles when excl grows leaves the geometries
            // where they are.
            curves.excl.push_back(std::move(strip));
            strips.push_back(curves.excl.back().get());
        }
        if (!strips.empty()) piece = geom::difference(piece.get(), geom::union_all(strips).get());
        if (!geom::is_empty(piece.get())) pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) return std::nullopt;
    std::vector<const GEOSGeometry*> raw;
    for (const auto& p : pieces) raw.push_back(p.get());
    // Here the band is stored with the strips already cut away, so it equals the returned lip
    // region; whole_face_lip stores it before that cut.
    curves.band = geom::union_all(raw);
    return curves.band.clone();
}

// The band cut to the face's box rectangle, less strips along the box edges that the cut
// outline runs on (recorded in curves.excl and edges_touched); sets curves.band and returns the
// lip region, or nullopt when the band is empty.
std::optional<geom::GeosGeom> whole_face_lip(LapCurves& curves, const GEOSGeometry* full_band,
                                             const surfacic::ContourSet& cs, double umin, double umax, double vmin,
                                             double vmax, double depth) {
    geom::GeosGeom rect = geom::make_rectangle(umin, umax, vmin, vmax);
    curves.band = geom::intersection(full_band, rect.get());
    if (geom::is_empty(curves.band.get())) return std::nullopt;
    const std::array<double, 4> edge_line = {umin, umax, vmin, vmax};
    for (std::size_t e = 0; e < 4; ++e) {
        const std::size_t axis = e < 2 ? 0 : 1;
        // Two outline points within the tolerance count as running along the edge; a single corner
        // that touches it does not. Points of all outer loops are added up together, and holes are
        // ignored.
        int on_edge = 0;
        for (const auto& loop : cs.loops) {
            if (loop.is_hole) continue;
            for (const auto& p : loop.coords_2d)
                if (std::abs(p[axis] - edge_line[e]) <= EDGE_TOL_MM) ++on_edge;
        }
        if (on_edge < 2) continue;
        curves.edges_touched.emplace_back(EDGE_NAMES[e]);
        curves.excl.push_back(edge_strip(RECT_EDGES[e], umin, umax, vmin, vmax, depth));
    }
    std::vector<const GEOSGeometry*> strips;
    for (const auto& s : curves.excl) strips.push_back(s.get());
    // curves.band keeps its own geometry, so with nothing to cut the lip has to be a copy.
    return strips.empty() ? curves.band.clone() : geom::difference(curves.band.get(), geom::union_all(strips).get());
}

// The lip pieces of cm large enough, each with its groove (grown by half the clearance) when
// that stays on the cap: their unions go to curves.cm and curves.cf.
void set_lip_and_groove(LapCurves& curves, geom::GeosGeom cm, double width, double clearance,
                        const GEOSGeometry* cap_region, const std::string& tag) {
    // The second term is the area of a strip MIN_SEGMENT_LENGTH_WIDTHS widths long and one width
    // wide. At width 3 it is 9 times that factor, and the fixed minimum takes over for narrow
    // lips.
    const double min_area = std::max(MIN_COMPONENT_AREA_MM2, MIN_SEGMENT_LENGTH_WIDTHS * width * width);
    std::vector<geom::GeosGeom> kept_c, kept_f;
    for (auto& c : components(cm.get())) {
        const double a = geom::area_of(c.get());
        if (a < min_area) {
            logger().debug("LapJoint[", tag, " lip piece of ", a, " mm2 dropped (below ", min_area, ")");
            continue;
        }
        // A clearance of 0.2 grows the groove by 0.1 on each side. With none, the groove is the
        // lip's own shape.
        geom::GeosGeom f = clearance / 2 > 0.0 ? geom::buffer(c.get(), clearance / 2, QUAD_SEGS) : c.clone();
        if (cap_region) {
            // The area of groove outside the cap; a trace up to GROOVE_OVERFLOW_MM2 is tolerated.
            // Beyond that the lip piece goes together with its groove, so that cm and cf always
            // describe the same pieces. A null cap_region skips this test.
            const double overflow = geom::area_of(geom::difference(f.get(), cap_region).get());
            if (overflow > GROOVE_OVERFLOW_MM2) {
                logger().debug("LapJoint[", tag, " groove piece leaves the cap by ", overflow, " mm2: dropped");
                continue;
            }
        }
        kept_c.push_back(std::move(c));
        kept_f.push_back(std::move(f));
    }
    if (kept_c.empty()) return;
    std::vector<const GEOSGeometry*> rc, rf;
    for (const auto& c : kept_c) rc.push_back(c.get());
    for (const auto& f : kept_f) rf.push_back(f.get());
    curves.cm = geom::union_all(rc);
    // Tested before cf is set, so that an invalid lip leaves neither region behind.
    if (!curves.cm || !geom::is_valid(curves.cm.get())) {
        logger().warning("LapJoint[", tag, " lip region invalid: no lip");
        curves.cm = {};
        return;
    }
    curves.cf = geom::union_all(rf);
}

}  // namespace

// Returns nullopt when the face has no usable outline or no safe region. Otherwise it returns
// curves, which may lack a lip, so a caller has to look at cm before using the result.
std::optional<LapCurves> build_lap_curves(const surfacic::ContourSet& cs, const planning::CubeSpec& box,
                                          const LapParams& params, const GEOSGeometry* outer_region,
                                          const GEOSGeometry* cap_region, const std::string& label,
                                          const GEOSGeometry* keep_out) {
    // The bracket closes inside the tag, because the messages below open it: they read
    // "LapJoint[label] face ...".
    const std::string tag = label + "] " + std::string(planning::face_name(cs.face));
    const double d1 = params.d1_mm;
    const double width = params.width_mm;
    const double height = params.height_mm;
    const double clearance = params.clearance_mm;

    const surfacic::ExactLoop* exterior = first_exterior(cs);
    if (!exterior || exterior->coords_2d.size() < 3) return std::nullopt;
    if (geom::is_empty(outer_region)) {
        logger().warning("LapJoint[", tag, " no safe section region, face skipped");
        return std::nullopt;
    }

    const auto& center = box.center;
    const auto& size = box.size;
    // u_idx and v_idx pick the two box axes that span the face. A center of 10 and a size of 20
    // give a range of 0 to 20.
    const auto u = static_cast<std::size_t>(cs.u_idx), v = static_cast<std::size_t>(cs.v_idx);
    const double umin = center[u] - size[u] / 2, umax = center[u] + size[u] / 2;
    const double vmin = center[v] - size[v] / 2, vmax = center[v] + size[v] / 2;

    LapCurves curves;
    curves.face = cs.face;
    const std::shared_ptr<const InsetBands> bands = inset_bands(outer_region, d1, width);
    curves.c1 = from_wkb(bands->c1);
    curves.c2 = from_wkb(bands->c2);
    // Happens when the section is nowhere wider than about twice d1. The curves are still
    // returned, with both insets set and no lip.
    if (geom::is_empty(curves.c1.get())) {
        logger().debug("LapJoint[", tag, " d1 ", d1, " mm leaves no section: no lip");
        return curves;
    }
    const geom::GeosGeom full_band = from_wkb(bands->band);
    const double depth = END_PULLBACK_FACTOR * height;

    const auto& rects = box.lap_rects[cs.face];
    std::optional<geom::GeosGeom> cm =
        !rects.empty() ? interface_rect_lip(curves, full_band.get(), rects, outer_region, depth, tag)
                       : whole_face_lip(curves, full_band.get(), cs, umin, umax, vmin, vmax, depth);
    if (!cm) return curves;
    // Cut from the lip only; curves.band still shows the band without this cut.
    if (!geom::is_empty(keep_out) && !geom::is_empty(cm->get())) *cm = geom::difference(cm->get(), keep_out);
    if (geom::is_empty(cm->get())) {
        // Here cm is a geometry that is empty, while set_lip_and_groove leaves it unset when no
        // piece survives. Callers need to handle both as no lip.
        curves.cm = std::move(*cm);
        return curves;
    }
    set_lip_and_groove(curves, std::move(*cm), width, clearance, cap_region, tag);
    return curves;
}

}  // namespace morcela::lap_joint
