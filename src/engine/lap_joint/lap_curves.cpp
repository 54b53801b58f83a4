#include "lap_joint/lap_curves.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "surfacic/box_record.hpp"
#include "surfacic/exact_contour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_curves"); }

using json = nlohmann::ordered_json;

// The rectangles of lap_rects[face], each [umin, umax, vmin, vmax]; malformed entries skipped.
std::vector<std::array<double, 4>> lap_rects_of(const json& cube_data, const std::string& face) {
    std::vector<std::array<double, 4>> out;
    if (!cube_data.is_object()) return out;
    auto it = cube_data.find("lap_rects");
    if (it == cube_data.end() || !it->is_object()) return out;
    auto f = it->find(face);
    if (f == it->end() || !f->is_array()) return out;
    for (const json& r : *f) {
        if (!r.is_array() || r.size() != 4) continue;
        std::array<double, 4> rect{};
        bool ok = true;
        for (std::size_t i = 0; i < 4; ++i) {
            ok = ok && r[i].is_number() && std::isfinite(r[i].get<double>());
            if (ok) rect[i] = r[i].get<double>();
        }
        if (ok) out.push_back(rect);
    }
    return out;
}

constexpr std::array<const char*, 4> EDGE_NAMES = {"u_min", "u_max", "v_min", "v_max"};

}  // namespace

double lap_param(const LapParams* params, const std::string& key) {
    if (params) {
        auto it = params->find(key);
        if (it != params->end() && std::isfinite(it->second)) return it->second;
    }
    if (key == "d1") return DEFAULT_D1_MM;
    if (key == "width") return DEFAULT_WIDTH_MM;
    if (key == "height") return DEFAULT_HEIGHT_MM;
    if (key == "clearance") return DEFAULT_CLEARANCE_MM;
    return 0.0;
}

std::vector<geom::GeosGeom> components(const GEOSGeometry* region) { return geom::polygon_parts(region); }

geom::GeosGeom edge_strip(const std::string& edge, double umin, double umax, double vmin, double vmax, double depth) {
    const double pad = STRIP_PAD_MM;
    if (edge == "u_min") return geom::make_rectangle(umin - pad, umin + depth, vmin - pad, vmax + pad);
    if (edge == "u_max") return geom::make_rectangle(umax - depth, umax + pad, vmin - pad, vmax + pad);
    if (edge == "v_min") return geom::make_rectangle(umin - pad, umax + pad, vmin - pad, vmin + depth);
    return geom::make_rectangle(umin - pad, umax + pad, vmax - depth, vmax + pad);
}

std::vector<std::pair<std::string, geom::GeosGeom>> rect_pullback_strips(const GEOSGeometry* region, double umin,
                                                                         double umax, double vmin, double vmax,
                                                                         double depth, const std::string& tag) {
    const double h = PROBE_HALF_WIDTH_MM;
    const std::array<std::array<double, 4>, 4> probes = {{
        {umin - h, umin + h, vmin, vmax},
        {umax - h, umax + h, vmin, vmax},
        {umin, umax, vmin - h, vmin + h},
        {umin, umax, vmax - h, vmax + h},
    }};
    std::vector<std::pair<std::string, geom::GeosGeom>> out;
    for (std::size_t e = 0; e < 4; ++e) {
        bool crossed = true;
        try {
            const auto& p = probes[e];
            geom::GeosGeom probe = geom::make_rectangle(p[0], p[1], p[2], p[3]);
            crossed = geom::area_of(geom::intersection(region, probe.get()).get()) > CROSSING_AREA_MM2;
        } catch (const std::exception& ex) {
            logger().warning("LapJoint[", tag, "] edge probe ", EDGE_NAMES[e], " failed, counted as crossed: ", ex.what());
        }
        if (crossed) out.emplace_back(EDGE_NAMES[e], edge_strip(EDGE_NAMES[e], umin, umax, vmin, vmax, depth));
    }
    return out;
}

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

std::optional<LapCurves> build_lap_curves(const surfacic::ContourSet& cs, const json& cube_data,
                                          const LapParams* params, const GEOSGeometry* outer_region,
                                          const GEOSGeometry* cap_region, const std::string& label) {
    const std::string tag = label + "] " + cs.face_name;
    const double d1 = lap_param(params, "d1");
    const double width = lap_param(params, "width");
    const double height = lap_param(params, "height");
    const double clearance = lap_param(params, "clearance");

    const surfacic::ExactLoop* exterior = nullptr;
    for (const auto& loop : cs.loops)
        if (!loop.is_hole) {
            exterior = &loop;
            break;
        }
    if (!exterior || exterior->coords_2d.size() < 3) return std::nullopt;
    if (geom::is_empty(outer_region)) {
        logger().warning("LapJoint[", tag, " no safe section region, face skipped");
        return std::nullopt;
    }

    const auto center = surfacic::box_vector(cube_data, "center", {0.0, 0.0, 0.0});
    const auto size = surfacic::box_vector(cube_data, "size", {1.0, 1.0, 1.0});
    const auto u = static_cast<std::size_t>(cs.u_idx), v = static_cast<std::size_t>(cs.v_idx);
    const double umin = center[u] - size[u] / 2, umax = center[u] + size[u] / 2;
    const double vmin = center[v] - size[v] / 2, vmax = center[v] + size[v] / 2;

    LapCurves curves;
    curves.face_name = cs.face_name;
    curves.c1 = geom::buffer(outer_region, -d1, QUAD_SEGS);
    curves.c2 = geom::buffer(outer_region, -(d1 + width), QUAD_SEGS);
    if (geom::is_empty(curves.c1.get())) {
        logger().debug("LapJoint[", tag, " d1 ", d1, " mm leaves no section: no lip");
        return curves;
    }
    const geom::GeosGeom full_band = geom::difference(curves.c1.get(), curves.c2.get());
    const double depth = END_PULLBACK_FACTOR * height;

    geom::GeosGeom cm;
    const auto rects = lap_rects_of(cube_data, cs.face_name);
    if (!rects.empty()) {
        std::vector<geom::GeosGeom> pieces;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const auto& r = rects[i];
            geom::GeosGeom rect = geom::make_rectangle(r[0], r[1], r[2], r[3]);
            geom::GeosGeom piece = geom::intersection(full_band.get(), rect.get());
            if (geom::is_empty(piece.get())) continue;
            std::vector<const GEOSGeometry*> strips;
            for (auto& [edge, strip] : rect_pullback_strips(outer_region, r[0], r[1], r[2], r[3], depth, tag)) {
                curves.edges_touched.push_back("itf" + std::to_string(i) + ":" + edge);
                curves.excl.push_back(std::move(strip));
                strips.push_back(curves.excl.back().get());
            }
            if (!strips.empty()) piece = geom::difference(piece.get(), geom::union_all(strips).get());
            if (!geom::is_empty(piece.get())) pieces.push_back(std::move(piece));
        }
        if (pieces.empty()) return curves;
        std::vector<const GEOSGeometry*> raw;
        for (const auto& p : pieces) raw.push_back(p.get());
        curves.band = geom::union_all(raw);
        cm = curves.band.clone();
    } else {
        geom::GeosGeom rect = geom::make_rectangle(umin, umax, vmin, vmax);
        curves.band = geom::intersection(full_band.get(), rect.get());
        if (geom::is_empty(curves.band.get())) return curves;
        const std::array<double, 4> edge_line = {umin, umax, vmin, vmax};
        for (std::size_t e = 0; e < 4; ++e) {
            const std::size_t axis = e < 2 ? 0 : 1;
            int on_edge = 0;
            for (const auto& loop : cs.loops) {
                if (loop.is_hole) continue;
                for (const auto& p : loop.coords_2d)
                    if (std::abs(p[axis] - edge_line[e]) <= EDGE_TOL_MM) ++on_edge;
            }
            if (on_edge < 2) continue;
            curves.edges_touched.push_back(EDGE_NAMES[e]);
            curves.excl.push_back(edge_strip(EDGE_NAMES[e], umin, umax, vmin, vmax, depth));
        }
        std::vector<const GEOSGeometry*> strips;
        for (const auto& s : curves.excl) strips.push_back(s.get());
        cm = strips.empty() ? curves.band.clone() : geom::difference(curves.band.get(), geom::union_all(strips).get());
    }
    if (geom::is_empty(cm.get())) {
        curves.cm = std::move(cm);
        return curves;
    }

    const double min_area = std::max(MIN_COMPONENT_AREA_MM2, MIN_SEGMENT_LENGTH_WIDTHS * width * width);
    std::vector<geom::GeosGeom> kept_c, kept_f;
    for (auto& c : components(cm.get())) {
        const double a = geom::area_of(c.get());
        if (a < min_area) {
            logger().debug("LapJoint[", tag, " lip piece of ", a, " mm2 dropped (below ", min_area, ")");
            continue;
        }
        geom::GeosGeom f = clearance / 2 > 0.0 ? geom::buffer(c.get(), clearance / 2, QUAD_SEGS) : c.clone();
        if (cap_region) {
            const double overflow = geom::area_of(geom::difference(f.get(), cap_region).get());
            if (overflow > GROOVE_OVERFLOW_MM2) {
                logger().debug("LapJoint[", tag, " groove piece leaves the cap by ", overflow, " mm2: dropped");
                continue;
            }
        }
        kept_c.push_back(std::move(c));
        kept_f.push_back(std::move(f));
    }
    if (kept_c.empty()) return curves;
    std::vector<const GEOSGeometry*> rc, rf;
    for (const auto& c : kept_c) rc.push_back(c.get());
    for (const auto& f : kept_f) rf.push_back(f.get());
    curves.cm = geom::union_all(rc);
    if (!curves.cm || !geom::is_valid(curves.cm.get())) {
        logger().warning("LapJoint[", tag, " lip region invalid: no lip");
        curves.cm = {};
        return curves;
    }
    curves.cf = geom::union_all(rf);
    return curves;
}

}  // namespace morcela::lap_joint
