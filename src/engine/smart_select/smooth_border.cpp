/*
 * Replaces the jagged border of a face selection by a smoothed closed line sewn into the mesh.
 * Rebuild::run takes the border loops in turn through guide lines, an adjustment of the selection
 * to them, bands of faces to remove, and two strips per loop that fill each band up to the line
 * from both sides. A loop that fails on the way is usually left out with a note, and the call
 * fails only when no loop remains or a check on the whole selection refuses the result. The steps
 * share member tables, so their order matters: the adjustment replaces sel_, which the bands, the
 * strips and the final checks read. SmoothBorderCache keeps the last outcome, success or failure,
 * under hashes of its inputs.
 */
#include "smart_select/smooth_border.hpp"

#include "core/log.hpp"
#include "core/statistics.hpp"
#include "geom/kdtree.hpp"
#include "paint/paint_layer.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/smart_selector.hpp"
#include "smart_select/smooth_border_zipper.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <numeric>

namespace morcela::smart_select {

using Eigen::Vector3d;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smooth_border"); }

// The head is nested as a text of its own inside the "{head} ({notes})" pattern instead of being
// pasted in as a string, so it keeps its own context and key. The notes are plain strings already
// formatted, joined by " ; ".
core::LocalText head_with_notes(std::string_view head, const std::vector<std::string>& notes) {
    core::LocalText h{SMOOTH_BORDER_CONTEXT, std::string(head), {}, {}};
    if (notes.empty()) return h;
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : " ; ") + n;
    return {SMOOTH_BORDER_CONTEXT, "{head} ({notes})", {{"notes", joined}}, {{"head", h}}};
}

std::string fmt(std::string_view pattern, core::TextArgs args) { return core::format_text(pattern, args); }

Vector3d point(const PointArray& p, std::int64_t i) { return p.row(Eigen::Index(i)).transpose(); }

// Half the length of the cross product of two edges, so a face with collapsed corners counts as
// zero and the sums of areas need no special case.
double face_area(const PointArray& p, const FaceArray& f, FaceId i) {
    const Vector3d a = point(p, f(i, 0)), b = point(p, f(i, 1)), c = point(p, f(i, 2));
    return 0.5 * (b - a).cross(c - a).norm();
}

// loop is the index in *loops_, which notes and debug records quote. cells runs parallel to
// points: the face under each sample, negative when there is none. perimeter is measured on the
// original border, not on the smoothed line. vertex_ids starts as that border and is replaced by
// adjust() when the selection changes.
struct Guide {
    int loop = 0;
    Samples points;
    std::vector<FaceId> cells;
    double perimeter = 0;
    std::vector<VertexId> vertex_ids;
};

// guide points into guides_, so that vector must not grow or be reordered once build_bands() has
// run.
struct Band {
    int loop = 0;
    const Guide* guide = nullptr;
    Mask band;
    int rings = BAND_RINGS;
};

// source and colour run parallel to tris. Corner ids below pts_.rows() are input points, the
// others are guide points.
struct SideStrip {
    Strip tris;
    std::vector<FaceId> source;     // per triangle: its nearest band face on this side
    std::vector<geom::Rgb> colour;  // per triangle, when colours are given
    bool selection_side = true;
};

// The rebuild of one call: its inputs, working tables, notes and debug record.
class Rebuild {
public:
    // Only references are kept: the arrays, the selection and the options must outlive the object,
    // which serves a single run().
    Rebuild(const PointArray& pts, const FaceArray& faces, const FaceSet& selection, const SmoothBorderOptions& o)
        : pts_(pts), faces_(faces), selection_(selection), o_(o), n_faces_(std::size_t(faces.rows())) {}

    std::optional<SmoothBorderResult> run();

private:
    // Whatever the callback throws stops here, so a faulty progress display cannot interrupt the
    // rebuild.
    void tick(const std::string& text) {
        if (!o_.progress) return;
        try {
            o_.progress(text);
        } catch (const std::exception& e) {
            logger().debug("progress callback failed: ", e.what());
        } catch (...) {
        }
    }
    // Returns an empty result so that callers can write "return fail(...)". The reason is logged
    // first because storing it in the debug record moves it away.
    std::optional<SmoothBorderResult> fail(core::LocalText reason) {
        logger().warning("smooth border failed: ", reason.english());
        if (o_.debug) {
            o_.debug->fail_points = fail_points_;
            o_.debug->fail_reason = std::move(reason);
        }
        return std::nullopt;
    }
    // Notes collect over the whole call. They end up either in the failure message or, when some
    // loops were rebuilt, in the partial reason.
    void note(std::string text) {
        logger().info(text);
        notes_.push_back(std::move(text));
    }
    bool build_guides();
    std::optional<core::LocalText> adjust();
    void build_bands();
    void drop_touching_bands();
    // Strips of every remaining band, failed loops removed until all pass; false when none is left.
    bool sew();
    std::optional<SideStrip> zip_side(const Band& b, const VertexIds& border, const VertexIds& guide_ids,
                                      bool selection_side, const Mask& band_union);

    const PointArray& pts_;
    const FaceArray& faces_;
    const FaceSet& selection_;
    const SmoothBorderOptions& o_;
    std::size_t n_faces_;
    double step_ = STEP_MM;
    std::vector<SelectionLoop> own_loops_;
    // Points either to the caller's loops or to own_loops_; body_ and own_body_ follow the same
    // pattern.
    const std::vector<SelectionLoop>* loops_ = nullptr;
    std::optional<BodySurface> own_body_;
    const BodySurface* body_ = nullptr;
    std::optional<EdgeTable> table_;
    std::optional<FaceAdjacency> adj_;
    std::optional<VertexFaces> vf_;
    // sel_ starts as the mask of selection_ and may then be replaced by the adjusted one. Past
    // adjust(), the side of a face is decided by sel_, never by selection_.
    Mask sel_, scar_;
    // The connected parts that the selection must still have after the rebuild, in input face ids;
    // parts_guard compares them with the new mesh.
    Parts expected_;
    std::vector<Guide> guides_;
    std::vector<Band> bands_;
    std::vector<std::string> notes_;
    std::vector<Vector3d> fail_points_;
    std::vector<int> rebuilt_loops_;
    // The final strips, per remaining loop, selection side then body side.
    std::vector<SideStrip> strips_;
    std::vector<Vector3d> guide_points_;
    Mask band_union_;
    std::vector<SmoothBorderDebug::ReducedBorder> reduced_;
    std::vector<std::pair<Vector3d, Vector3d>> zip_starts_;
};

// Makes one guide per usable loop and skips the others with a note. Returns false only when no
// loop gave a line; a partial success is enough to go on.
bool Rebuild::build_guides() {
    tick("Smooth border: smoothing curves…");
    const std::set<int> open = _open_loop_ids(faces_, selection_, *loops_);
    // The total shown to the user counts the closed loops, including those skipped below for being
    // too short, so the last progress message may stop short of it.
    int to_smooth = 0;
    for (std::size_t i = 0; i < loops_->size(); ++i) to_smooth += !open.count(int(i));
    int counted = 0;
    for (std::size_t i = 0; i < loops_->size(); ++i) {
        const auto& loop = (*loops_)[i];
        if (open.count(int(i))) {
            note(fmt("loop {n}: broken border (not closed, mesh defect)", {{"n", (long long)i}}));
            continue;
        }
        // The loop is closed without repeating its first point, so the modulo adds the segment
        // from the last point back to the first. With 4 points, a = 3 measures from point 3 to
        // point 0.
        const Eigen::Index k = loop.points.rows();
        std::vector<double> seg;
        for (Eigen::Index a = 0; a < k; ++a) seg.push_back((loop.points.row((a + 1) % k) - loop.points.row(a)).norm());
        const double perim = std::accumulate(seg.begin(), seg.end(), 0.0);
        if (perim < MIN_LOOP_PERIM_MM) {
            note(fmt("loop {n} ignored (perimeter {p:.1f} mm < {min:.0f} mm)",
                     {{"n", (long long)i}, {"p", perim}, {"min", MIN_LOOP_PERIM_MM}}));
            continue;
        }
        const auto samples = _resample_closed(loop.points, step_);
        if (!samples || samples->size() < 8) {
            note(fmt("loop {n} too short ({k} points)", {{"n", (long long)i}, {"k", (long long)k}}));
            continue;
        }
        tick("Smooth border: smoothing loop " + std::to_string(++counted) + "/" + std::to_string(to_smooth) + "…");
        // The median segment length gives the smoothing a typical edge size that a few very long
        // or very short border edges do not shift.
        GuideLine g = _smooth_centered(*samples, *body_, loop.points, core::median(seg), step_);
        for (const int a : g.anchors) {
            if (o_.debug) o_.debug->anchor_points.push_back(g.points[std::size_t(a)]);
        }
        for (const auto& c : g.candidates) {
            const bool anchor = std::find(g.anchors.begin(), g.anchors.end(), c.index) != g.anchors.end();
            if (!anchor && o_.debug) o_.debug->corner_candidates.push_back(g.points[std::size_t(c.index)]);
        }
        // The samples are moved into the guide only now, because the debug records above still
        // read g.points.
        guides_.push_back({int(i), std::move(g.points), std::move(g.cells), perim, loop.vertex_ids});
    }
    return !guides_.empty();
}

// Moves the selection's border towards the guide lines, then pairs each line with one loop of the
// new border. An empty return means success, including the case where no face had to change; a
// text is the reason of a failure.
std::optional<core::LocalText> Rebuild::adjust() {
    tick("Smooth border: adjusting selection to the smoothed line…");
    std::vector<Samples> lines;
    for (const auto& g : guides_) lines.push_back(g.points);
    Adjustment a = _adjust_selection_to_lines(pts_, faces_, sel_, lines, *body_, *adj_, ADJUST_SAMPLE_MM, o_.defect);
    if (!a.mask) return a.reason;
    if (o_.debug) {
        o_.debug->adjust_in = a.stats.in_ids;
        o_.debug->adjust_out = a.stats.out_ids;
    }
    if (a.stats.in_ids.empty() && a.stats.out_ids.empty()) {
        logger().info("the selection already follows the guide lines");
        return std::nullopt;
    }
    // From here the loops of the original selection no longer describe sel_, which is why they are
    // extracted again and every guide must receive new vertex ids below.
    sel_ = std::move(*a.mask);
    const auto loops = _selection_loops(pts_, faces_, FaceSet::from_mask(sel_));
    // Largest median distance at which a loop may still belong to a line. It grows with the
    // sampling step, since a border point can lie far from the nearest sample of a coarse line
    // even when it lies on the line.
    const double tol = std::max(ADJUST_ASSOC_MM, 1.5 * step_);
    // Samples of every line, and points of every adjusted loop.
    std::vector<int> sample_line;
    std::vector<Vector3d> sample_pts;
    for (std::size_t l = 0; l < guides_.size(); ++l)
        for (const auto& p : guides_[l].points) {
            sample_line.push_back(int(l));
            sample_pts.push_back(p);
        }
    std::vector<int> point_loop;
    std::vector<Vector3d> loop_pts;
    for (std::size_t l = 0; l < loops.size(); ++l)
        for (Eigen::Index r = 0; r < loops[l].points.rows(); ++r) {
            point_loop.push_back(int(l));
            loop_pts.push_back(loops[l].points.row(r).transpose());
        }
    auto matrix = [](const std::vector<Vector3d>& v) {
        Eigen::MatrixX3d m(Eigen::Index(v.size()), 3);
        for (std::size_t i = 0; i < v.size(); ++i) m.row(Eigen::Index(i)) = v[i].transpose();
        return m;
    };
    // cover[l][k] counts the samples of line l whose nearest border point is on loop k. The search
    // below goes the other way, from loop points to lines; a loop is attributed by the second and
    // ranked by the first.
    std::vector<std::map<int, long>> cover(guides_.size());
    if (!loop_pts.empty()) {
        const geom::KdTree loop_tree{matrix(loop_pts)};
        for (std::size_t s = 0; s < sample_pts.size(); ++s)
            ++cover[std::size_t(sample_line[s])][point_loop[std::size_t(loop_tree.nearest(sample_pts[s]).index)]];
    }
    struct Candidate {
        int loop;
        long cover;
        double dist;
    };
    std::vector<std::vector<Candidate>> cands(guides_.size());
    const geom::KdTree sample_tree{matrix(sample_pts)};
    for (std::size_t l = 0; l < loops.size(); ++l) {
        std::map<int, long> owner;
        std::vector<std::pair<int, double>> near;
        for (Eigen::Index r = 0; r < loops[l].points.rows(); ++r) {
            const auto h = sample_tree.nearest(loops[l].points.row(r).transpose());
            near.emplace_back(sample_line[std::size_t(h.index)], h.distance);
            ++owner[near.back().first];
        }
        int line = -1;
        long best = -1;
        for (const auto& [ln, c] : owner)
            if (c > best) {
                best = c;
                line = ln;
            }
        // Only the points that voted for the chosen line enter the median, so stretches nearer to
        // another line do not distort the distance.
        std::vector<double> d;
        for (const auto& [ln, dist] : near)
            if (ln == line) d.push_back(dist);
        const double dist = core::median(d);
        if (line < 0 || dist > tol) {
            logger().info("adjusted loop ", l, " is ", dist, " mm from its guide line: left out");
            continue;
        }
        cands[std::size_t(line)].push_back({int(l), cover[std::size_t(line)][int(l)], dist});
    }
    for (std::size_t g = 0; g < guides_.size(); ++g) {
        auto& c = cands[g];
        if (c.empty())
            return core::LocalText{SMOOTH_BORDER_CONTEXT,
                                   std::string(core::text_key("smooth border",
                                                              "loop {n} lost its border after adjusting the selection "
                                                              "to the smoothed line")),
                                   {{"n", (long long)guides_[g].loop}},
                                   {}};
        // Best candidate first: the most samples covered, then the smallest distance, then the
        // higher loop index so that the order is fully determined. Only the first is used; other
        // loops attributed to this line keep their border.
        std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
            if (a.cover != b.cover) return a.cover > b.cover;
            if (a.dist != b.dist) return a.dist < b.dist;
            return a.loop > b.loop;
        });
        guides_[g].vertex_ids = loops[std::size_t(c.front().loop)].vertex_ids;
    }
    logger().info(guides_.size(), " guide lines associated with ", loops.size(), " adjusted loops");
    // Adding and removing faces may split or join parts, so the reference for the final check is
    // taken again from the adjusted selection.
    expected_ = _sel_components(sel_, *adj_);
    return std::nullopt;
}

// Finds for each guide the faces to remove around its border. The band must contain the face under
// every sample of the line, or the strips would have to run over faces that stay.
void Rebuild::build_bands() {
    for (const auto& g : guides_) {
        BandMask bm;
        int rings = BAND_RINGS;
        std::vector<std::size_t> outside;
        // Tries the normal width, then one ring more, and stops at the first width that holds the
        // whole line. A sample without a face counts as outside at both widths, so such a line is
        // always refused.
        for (; rings <= BAND_RINGS + 1; ++rings) {
            bm = _band_mask(faces_, g.vertex_ids, *adj_, rings, pts_.rows());
            outside.clear();
            for (std::size_t s = 0; s < g.cells.size(); ++s)
                if (g.cells[s] < 0 || !bm.band[std::size_t(g.cells[s])]) outside.push_back(s);
            if (outside.empty()) break;
        }
        if (!outside.empty()) {
            for (const std::size_t s : outside) fail_points_.push_back(g.points[s]);
            note(fmt("loop {n}: the smoothed line leaves the border band at {k}/{m} point(s)",
                     {{"n", (long long)g.loop}, {"k", (long long)outside.size()}, {"m", (long long)g.cells.size()}}));
            continue;
        }
        // Protects the faces under the line from the cleaning, which may give band faces back. The
        // indexing is sound because a negative cell has already sent the loop away above.
        Mask prot(n_faces_, 0);
        for (const FaceId c : g.cells) prot[std::size_t(c)] = 1;
        const long scars = absorb_scar_faces(bm.band, scar_, faces_, *vf_);
        if (scars) logger().info("loop ", g.loop, ": ", scars, " scar faces joined the band");
        // Scar faces are protected too, those that just joined as well as those the rings had
        // already taken, so the cleaning does not hand them back.
        for (std::size_t f = 0; f < n_faces_; ++f)
            if (bm.band[f] && scar_[f]) prot[f] = 1;
        CleanedBand cb = _clean_band(bm.band, bm.rank0, prot, sel_, *adj_);
        IslandAbsorption ia = _absorb_enclosed_islands(cb.band, faces_, *adj_, *vf_, &sel_);
        logger().info("loop ", g.loop, ": band cleaned (", cb.absorbed, " absorbed, ", cb.given_back, " given back), ",
                      ia.islands, " islands of ", ia.island_faces, " faces absorbed");
        bands_.push_back({g.loop, &g, std::move(ia.band), rings});
    }
}

// Two bands touch when they share a face, which could not be replaced by the strips of both loops.
// One band of the pair goes and the other stays, so a list that was not empty never becomes empty
// here.
void Rebuild::drop_touching_bands() {
    std::vector<bool> dropped(bands_.size(), false);
    for (std::size_t a = 0; a < bands_.size(); ++a)
        for (std::size_t b = a + 1; b < bands_.size() && !dropped[a]; ++b) {
            if (dropped[b]) continue;
            bool touch = false;
            for (std::size_t f = 0; f < n_faces_ && !touch; ++f) touch = bands_[a].band[f] && bands_[b].band[f];
            if (!touch) continue;
            // The shorter border loses; at equal length the earlier one does. With three bands of
            // 40, 25 and 60 mm that all share faces, the first pair drops the 25 mm band, then 40
            // against 60 drops the first, and only the 60 mm one is left.
            const std::size_t drop = bands_[b].guide->perimeter < bands_[a].guide->perimeter ? b : a;
            logger().warning("bands of loops ", bands_[a].loop, " (", bands_[a].guide->perimeter, " mm) and ",
                             bands_[b].loop, " (", bands_[b].guide->perimeter, " mm) touch: loop ", bands_[drop].loop,
                             " keeps its jagged border");
            dropped[drop] = true;
        }
    std::vector<Band> kept;
    for (std::size_t i = 0; i < bands_.size(); ++i)
        if (!dropped[i]) kept.push_back(std::move(bands_[i]));
    bands_.swap(kept);
}

// Builds the triangles between the reduced border of the kept faces and the guide line, on one
// side. It then gives them a source face and a colour, orients them like the faces they replace
// and checks their area. An empty return fails only this loop; sew() then starts again without it.
std::optional<SideStrip> Rebuild::zip_side(const Band& b, const VertexIds& border, const VertexIds& guide_ids,
                                           bool sel_side, const Mask& band_union) {
    const char* side = sel_side ? "selection" : "body";
    std::vector<Vector3d> bxyz;
    for (const auto v : border) bxyz.push_back(point(pts_, v));
    std::vector<Vector3d> cxyz = b.guide->points;
    VertexIds cids = guide_ids;
    // The body side follows the line backwards. Points and ids must be reversed together, so that
    // cids[i] still names cxyz[i].
    if (!sel_side) {
        std::reverse(cxyz.begin(), cxyz.end());
        std::reverse(cids.begin(), cids.end());
    }
    // Accepts a point only if its projection on the body falls on a face being removed, by this
    // band or by another one of the same round.
    const RabotCheck rabot_ok = [&](const Vector3d& p) {
        const FaceId f = _project(*body_, p).second;
        return f >= 0 && band_union[std::size_t(f)] != 0;
    };
    const auto z = _zipper(bxyz, border, cxyz, cids, rabot_ok);
    if (!z) {
        logger().warning("loop ", b.loop, ": no strip on the ", side, " side");
        return std::nullopt;
    }
    const StripMeasures& m = z->measures;
    logger().info("loop ", b.loop, " ", side, " strip: ", z->strip.size(), " triangles, ", m.used_b, "/", m.nb,
                  " border and ", m.used_c, "/", m.nc, " guide advances, tail ", m.tail, ", planings ", m.rabots, " (",
                  m.rabots_refused, " refused), most loaded point ", m.max_id, " with ", m.max_count);
    // A strip that gathers on one point is refused even though it closes the gap; the point goes
    // to the debug record.
    if (is_fan(*z)) {
        note(fmt("loop {n}: the seam on the {side} side gathers {k} of {m} triangles on a single point",
                 {{"n", (long long)b.loop}, {"side", std::string(side)}, {"k", (long long)m.max_count},
                  {"m", (long long)z->strip.size()}}));
        // Ids run through the input points and then the guide points: with 1000 input points, id
        // 1003 is guide_points_[3].
        const std::int64_t id = m.max_id;
        fail_points_.push_back(id < pts_.rows() ? point(pts_, id) : guide_points_.at(std::size_t(id - pts_.rows())));
        return std::nullopt;
    }
    zip_starts_.emplace_back(m.start_b_xyz, m.start_c_xyz);
    // Band faces of this side.
    std::vector<FaceId> side_faces;
    for (std::size_t f = 0; f < n_faces_; ++f)
        if (b.band[f] && (sel_[f] != 0) == sel_side) side_faces.push_back(FaceId(f));
    if (side_faces.empty()) {
        logger().warning("loop ", b.loop, ": no band face on the ", side, " side");
        return std::nullopt;
    }
    FaceArray sub(Eigen::Index(side_faces.size()), 3);
    for (std::size_t i = 0; i < side_faces.size(); ++i) sub.row(Eigen::Index(i)) = faces_.row(side_faces[i]);
    // The locator holds only the band faces of this side, so a triangle near the line cannot take
    // its source from across the border. Its hits are rows of sub and go back to mesh ids through
    // side_faces.
    const FaceLocator sub_locator(pts_, sub);
    auto corner_xyz = [&](std::int64_t id) {
        return id < pts_.rows() ? point(pts_, id) : guide_points_[std::size_t(id - pts_.rows())];
    };
    SideStrip out;
    out.tris = z->strip;
    out.selection_side = sel_side;
    std::vector<std::array<Vector3d, 3>> xyz;
    for (const auto& t : out.tris) {
        xyz.push_back({corner_xyz(t[0]), corner_xyz(t[1]), corner_xyz(t[2])});
        const Vector3d c = (xyz.back()[0] + xyz.back()[1] + xyz.back()[2]) / 3.0;
        const auto hit = sub_locator.closest_point(pts_, sub, c);
        out.source.push_back(hit ? side_faces[std::size_t(hit->face)] : side_faces.front());
    }
    // Colours: the colour covering the largest area of kept faces along the reduced border.
    if (o_.colours) {
        // The whole strip takes one colour, chosen among kept faces because those are what it will
        // be seen next to. If no kept face touches the border, each triangle takes the colour of
        // the nearest kept face of the side, and if the side has none left, that of its source.
        const auto& rgb = *o_.colours;
        std::vector<std::uint8_t> on_border(std::size_t(pts_.rows()), 0);
        for (const auto v : border) on_border[std::size_t(v)] = 1;
        std::map<geom::Rgb, std::pair<double, std::pair<double, FaceId>>> by_colour;  // total, (best area, face)
        std::vector<FaceId> kept_side;
        for (std::size_t f = 0; f < n_faces_; ++f) {
            if (band_union[f] || (sel_[f] != 0) != sel_side) continue;
            kept_side.push_back(FaceId(f));
            bool touch = false;
            for (int k = 0; k < 3; ++k) touch = touch || on_border[std::size_t(faces_(Eigen::Index(f), k))];
            if (!touch) continue;
            const double a = face_area(pts_, faces_, FaceId(f));
            auto& e = by_colour[rgb[f]];
            e.first += a;
            // A new entry starts with area 0 and face 0. Without this line a colour seen only on
            // faces of zero area would still point to face 0, which may have another colour.
            if (e.second.second == 0 && e.second.first == 0 && a == 0) e.second.second = FaceId(f);
            if (a > e.second.first) e.second = {a, FaceId(f)};
        }
        if (!by_colour.empty()) {
            auto best = by_colour.begin();
            for (auto it = by_colour.begin(); it != by_colour.end(); ++it)
                if (it->second.first > best->second.first) best = it;
            out.colour.assign(out.tris.size(), rgb[std::size_t(best->second.second.second)]);
        } else if (!kept_side.empty()) {
            // Same row translation as for the sources: the locator works on the rows of ks, and
            // kept_side gives back the mesh ids.
            FaceArray ks(Eigen::Index(kept_side.size()), 3);
            for (std::size_t i = 0; i < kept_side.size(); ++i) ks.row(Eigen::Index(i)) = faces_.row(kept_side[i]);
            const FaceLocator kl(pts_, ks);
            for (const auto& t : xyz) {
                const auto hit = kl.closest_point(pts_, ks, (t[0] + t[1] + t[2]) / 3.0);
                out.colour.push_back(rgb[std::size_t(hit ? kept_side[std::size_t(hit->face)] : kept_side.front())]);
            }
        } else {
            for (const FaceId s : out.source) out.colour.push_back(rgb[std::size_t(s)]);
        }
    }
    // Winding against the faces the strip replaces.
    const AreasNormals an = _tri_areas_normals(xyz);
    // Each triangle's normal is compared with that of its source face. The floor on the length
    // avoids a division by zero, so a degenerate source counts as 0. The median lets most
    // triangles decide, and the strip is turned as a whole to keep its triangles coherent with
    // each other.
    std::vector<double> dots;
    for (std::size_t i = 0; i < out.tris.size(); ++i) {
        const FaceId s = out.source[i];
        const Vector3d a = point(pts_, faces_(s, 0)), bb = point(pts_, faces_(s, 1)), c = point(pts_, faces_(s, 2));
        const Vector3d n = (bb - a).cross(c - a);
        dots.push_back(an.normals[i].dot(n / std::max(n.norm(), 1e-12)));
    }
    if (core::median(dots) < 0) {
        logger().info("loop ", b.loop, " ", side, " strip reversed to match the removed faces");
        for (auto& t : out.tris) std::swap(t[1], t[2]);
    }
    // A rough plausibility check: for 100 mm² of removed faces, a strip between 30 and 300 mm²
    // passes. The negated comparison also refuses an area that is not a number.
    double band_area = 0, strip_area = std::accumulate(an.areas.begin(), an.areas.end(), 0.0);
    for (const FaceId f : side_faces) band_area += face_area(pts_, faces_, f);
    if (!(band_area > 0) || strip_area < 0.3 * band_area || strip_area > 3.0 * band_area) {
        logger().warning("loop ", b.loop, " ", side, " strip area ", strip_area, " against band area ", band_area);
        return std::nullopt;
    }
    return out;
}

// Removes the failed loops; true when there were any.
bool drop_failed(std::vector<Band*>& remaining, const std::vector<bool>& failed) {
    // failed is indexed like remaining, so the caller must start a new round with a fresh vector
    // after a true return.
    if (std::find(failed.begin(), failed.end(), true) == failed.end()) return false;
    std::vector<Band*> next;
    for (std::size_t r = 0; r < remaining.size(); ++r)
        if (!failed[r]) next.push_back(remaining[r]);
    remaining.swap(next);
    return true;
}

// Each round either succeeds or removes at least one loop, so the rounds end. On success
// band_union_, guide_points_ and strips_ all come from the same round, which the assembly relies
// on.
bool Rebuild::sew() {
    tick("Smooth border: rebuilding band…");
    std::vector<Band*> remaining;
    for (auto& b : bands_) remaining.push_back(&b);
    while (!remaining.empty()) {
        // Everything is computed again in each round: a loop that leaves gives its band back to
        // the kept faces, which can change the borders of its neighbours.
        band_union_.assign(n_faces_, 0);
        for (const Band* b : remaining)
            for (std::size_t f = 0; f < n_faces_; ++f) band_union_[f] |= b->band[f];
        fail_points_.clear();
        reduced_.clear();
        zip_starts_.clear();
        // Chaining of both sides of every loop.
        std::vector<bool> failed(remaining.size(), false);
        std::vector<std::array<VertexIds, 2>> borders(remaining.size());
        for (std::size_t r = 0; r < remaining.size(); ++r) {
            for (const bool sel_side : {true, false}) {
                Mask kept(n_faces_, 0);
                // Faces of any band are left out, not just this loop's, since they will all be
                // gone from the final mesh.
                for (std::size_t f = 0; f < n_faces_; ++f) kept[f] = !band_union_[f] && (sel_[f] != 0) == sel_side;
                ChainResult c = _chain_reduced_border(faces_, kept, remaining[r]->band, band_union_, *table_);
                // The zipper joins one closed border to one closed line. No loop, or several,
                // means that the band cut the side in a way a single strip cannot fill.
                if (!c.reason && c.loops.size() != 1) {
                    std::string sizes;
                    for (const auto& l : c.loops) sizes += (sizes.empty() ? "" : ", ") + std::to_string(l.size());
                    c.reason = core::LocalText{SMOOTH_BORDER_CONTEXT,
                                               std::string(core::text_key("smooth border",
                                                                          "{count} loop(s) instead of 1 ({sizes} vertices)")),
                                               {{"count", (long long)c.loops.size()}, {"sizes", sizes}},
                                               {}};
                }
                if (c.reason) {
                    if (c.blocking) fail_points_.push_back(point(pts_, *c.blocking));
                    note(fmt("loop {n}: {side} side border could not be chained ({reason})",
                             {{"n", (long long)remaining[r]->loop},
                              {"side", std::string(sel_side ? "sel" : "rest")},
                              {"reason", c.reason->english()}}));
                    failed[r] = true;
                    continue;
                }
                borders[r][sel_side ? 0 : 1] = c.loops.front();
            }
        }
        // Runs before any zipper, as the borders just chained are only valid if every band of this
        // union is really removed.
        if (drop_failed(remaining, failed)) continue;
        // Guide points get ids after the input points, loop after loop.
        guide_points_.clear();
        // Both sides use the same ids, and this is what makes the strips share vertices along the
        // line. With 1000 input points and lines of 50 and 40 samples, the ids are 1000 to 1049
        // and 1050 to 1089.
        std::vector<VertexIds> ids(remaining.size());
        for (std::size_t r = 0; r < remaining.size(); ++r)
            for (const auto& p : remaining[r]->guide->points) {
                ids[r].push_back(pts_.rows() + std::int64_t(guide_points_.size()));
                guide_points_.push_back(p);
            }
        logger().info("zipper in use: in-house");
        strips_.clear();
        for (std::size_t r = 0; r < remaining.size(); ++r) {
            // The second side is tried even if the first failed, so that the notes and debug
            // points cover both.
            for (const bool sel_side : {true, false}) {
                const VertexIds& border = borders[r][sel_side ? 0 : 1];
                SmoothBorderDebug::ReducedBorder rb;
                rb.selection_side = sel_side;
                for (const auto v : border) rb.points.push_back(point(pts_, v));
                reduced_.push_back(std::move(rb));
                auto s = zip_side(*remaining[r], border, ids[r], sel_side, band_union_);
                if (!s) failed[r] = true;
                else strips_.push_back(std::move(*s));
            }
        }
        if (drop_failed(remaining, failed)) continue;
        for (const Band* b : remaining) rebuilt_loops_.push_back(b->loop);
        return true;
    }
    return false;
}

// Throws InputError for inconsistent inputs; other refusals give an empty result. An empty
// selection or mesh returns at once.
std::optional<SmoothBorderResult> Rebuild::run() {
    const auto t0 = std::chrono::steady_clock::now();
    step_ = o_.step_mm && *o_.step_mm > 0 ? *o_.step_mm : STEP_MM;
    if (selection_.empty() || n_faces_ == 0) return std::nullopt;
    // These checks come before the tables below, which use the ids as indices. The emptiness test
    // above must stay first, because minCoeff needs at least one coefficient.
    for (const FaceId f : selection_)
        if (f < 0 || std::size_t(f) >= n_faces_) throw InputError("selected face " + std::to_string(f) + " is not a face of the mesh");
    if (faces_.minCoeff() < 0 || faces_.maxCoeff() >= pts_.rows())
        throw InputError("a face names a point outside the mesh");
    if (o_.colours && o_.colours->size() != n_faces_) throw InputError("one colour per face expected");
    if (o_.provenance && o_.provenance->size() != n_faces_) throw InputError("one provenance value per face expected");
    tick("Smooth border: analysing selection border…");
    if (o_.loops) {
        loops_ = o_.loops;
    } else {
        own_loops_ = _selection_loops(pts_, faces_, selection_);
        loops_ = &own_loops_;
    }
    if (loops_->empty())
        return fail({SMOOTH_BORDER_CONTEXT, std::string(core::text_key("smooth border", "the selection has no border loop")), {}, {}});
    if (o_.body) {
        body_ = o_.body;
    } else {
        own_body_.emplace(pts_, faces_);
        body_ = &*own_body_;
    }
    sel_ = selection_.mask(n_faces_);
    table_.emplace(build_edge_table(faces_, pts_.rows()));
    scar_ = scar_faces(faces_, *table_);
    adj_.emplace(build_adjacency_only(faces_, n_faces_));
    vf_.emplace(faces_, pts_.rows());
    // Without components from the caller, the whole selection is expected to be one part. adjust()
    // overwrites this list when it changes the selection.
    if (o_.components) {
        for (const auto& c : *o_.components) expected_.emplace_back(c.begin(), c.end());
    } else {
        expected_.emplace_back(selection_.begin(), selection_.end());
    }
    auto lap = t0;
    const auto phase = [&](const char* what) {
        const auto now = std::chrono::steady_clock::now();
        logger().debug(what, ": ", std::chrono::duration<double>(now - lap).count(), " s");
        lap = now;
    };
    phase("edge tables");

    if (!build_guides())
        return fail(head_with_notes(core::text_key("smooth border", "no border loop could be smoothed"), notes_));
    phase("guide lines");
    // The sense is inverted compared with the other steps: a value here is the reason of a
    // failure.
    if (auto why = adjust()) return fail(std::move(*why));
    phase("adjustment");
    build_bands();
    phase("bands");
    if (bands_.empty()) return fail(head_with_notes(core::text_key("smooth border", "no loop could be rebuilt"), notes_));
    drop_touching_bands();
    if (!sew()) return fail(head_with_notes(core::text_key("smooth border", "no loop could be sewn"), notes_));
    phase("chaining and zippers");

    // Reports the loops that keep their old border although others were rebuilt. It is written
    // before the last checks, so it can be set on a call that still fails; the cache gives it out
    // only with a result.
    if (o_.debug && !notes_.empty()) {
        std::string joined;
        for (const auto& n : notes_) joined += (joined.empty() ? "" : " ; ") + n;
        o_.debug->partial_reason = joined;
        const std::set<int> open = _open_loop_ids(faces_, selection_, *loops_);
        for (std::size_t i = 0; i < loops_->size(); ++i)
            if (std::find(rebuilt_loops_.begin(), rebuilt_loops_.end(), int(i)) == rebuilt_loops_.end())
                o_.debug->jagged_loops.push_back({int(i), (*loops_)[i].points, !open.count(int(i))});
    }

    tick("Smooth border: assembling mesh…");
    SmoothBorderResult res;
    std::vector<FaceId> kept_ids;
    // The new mesh lists the kept faces first, in their old order, then the strips. Selection,
    // source faces, colours and provenance all follow this order.
    for (std::size_t f = 0; f < n_faces_; ++f)
        if (!band_union_[f]) kept_ids.push_back(FaceId(f));
    std::size_t n_strip = 0;
    for (const auto& s : strips_) n_strip += s.tris.size();
    const std::size_t n_new = kept_ids.size() + n_strip;
    // All input points stay, even those that only removed faces used, so the corner ids of the
    // kept faces remain valid and the guide points start at pts_.rows(), as the strips assume.
    res.points.resize(pts_.rows() + Eigen::Index(guide_points_.size()), 3);
    res.points.topRows(pts_.rows()) = pts_;
    for (std::size_t i = 0; i < guide_points_.size(); ++i) res.points.row(pts_.rows() + Eigen::Index(i)) = guide_points_[i].transpose();
    res.faces.resize(Eigen::Index(n_new), 3);
    std::vector<FaceId> srcface(n_new);
    std::vector<FaceId> sel_ids;
    for (std::size_t i = 0; i < kept_ids.size(); ++i) {
        res.faces.row(Eigen::Index(i)) = faces_.row(kept_ids[i]);
        srcface[i] = kept_ids[i];
        if (sel_[std::size_t(kept_ids[i])]) sel_ids.push_back(FaceId(i));
    }
    // With 900 kept faces, the first strip triangle becomes face 900.
    std::size_t at = kept_ids.size();
    for (const auto& s : strips_)
        for (std::size_t t = 0; t < s.tris.size(); ++t, ++at) {
            for (int k = 0; k < 3; ++k) res.faces(Eigen::Index(at), k) = std::int32_t(s.tris[t][std::size_t(k)]);
            srcface[at] = s.source[t];
            if (s.selection_side) sel_ids.push_back(FaceId(at));
        }
    if (sel_ids.empty())
        return fail({SMOOTH_BORDER_CONTEXT,
                     std::string(core::text_key("smooth border", "the selection would be empty after the rebuild")), {}, {}});
    res.selection = FaceSet::from_unsorted(std::move(sel_ids));

    auto new_adj = std::make_shared<const FaceAdjacency>(build_adjacency_only(res.faces, n_new));
    const Parts after = _sel_components(res.selection.mask(n_new), *new_adj);
    phase("assembly and adjacency");
    // srcface translates new faces into input ids, which lets the guard compare the new parts with
    // expected_.
    if (auto why = parts_guard(expected_, after, srcface, kept_ids.size(), n_faces_)) return fail(std::move(*why));

    // The reference is the adjusted selection, so faces moved by adjust() do not count as a
    // change. An area of 100 mm² may become 50 to 200.
    double before_area = 0, after_area = 0;
    for (std::size_t f = 0; f < n_faces_; ++f)
        if (sel_[f]) before_area += face_area(pts_, faces_, FaceId(f));
    for (const FaceId f : res.selection) after_area += face_area(res.points, res.faces, f);
    if (!(before_area > 0) || after_area < 0.5 * before_area || after_area > 2.0 * before_area) {
        logger().warning("selection area ", after_area, " after the rebuild against ", before_area, " before: dropped");
        return std::nullopt;
    }
    if (o_.colours) {
        res.colours.emplace();
        res.colours->reserve(n_new);
        for (const FaceId f : kept_ids) res.colours->push_back((*o_.colours)[std::size_t(f)]);
        for (const auto& s : strips_) res.colours->insert(res.colours->end(), s.colour.begin(), s.colour.end());
    }
    if (o_.provenance) {
        res.provenance.emplace();
        res.provenance->reserve(n_new);
        for (const FaceId f : kept_ids) res.provenance->push_back((*o_.provenance)[std::size_t(f)]);
        // Growing the list to the full size gives every strip face the same mark, because the kept
        // faces have already filled the front.
        res.provenance->resize(n_new, paint::SRC_RESEWN);
    }
    if (o_.need_adj) res.adjacency = std::move(new_adj);
    if (o_.debug) {
        o_.debug->new_srcface = std::move(srcface);
        for (std::size_t f = 0; f < n_faces_; ++f)
            if (band_union_[f]) o_.debug->cut_faces.push_back(FaceId(f));
        o_.debug->reduced_borders = reduced_;
        o_.debug->fail_points = fail_points_;
        o_.debug->zip_starts = zip_starts_;
        o_.debug->notes = notes_;
    }
    logger().info("smooth border rebuilt ", rebuilt_loops_.size(), " loop(s) in ",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
    return res;
}

}  // namespace

std::optional<SmoothBorderResult> materialize_smooth_border(const PointArray& pts, const FaceArray& faces,
                                                            const FaceSet& selection,
                                                            const SmoothBorderOptions& options) {
    return Rebuild(pts, faces, selection, options).run();
}

// The length enters the starting value because the last bytes are padded with zeros: without it, a
// block and the same block with a trailing zero byte could hash alike. For 77 bytes, two rounds of
// 32 take 64, one word takes 8, and the 5 left form the tail.
std::uint64_t content_hash(const void* data, std::size_t bytes, std::uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ (0x9E3779B97F4A7C15ull * (bytes + 1));
    auto mix = [](std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        return x;
    };
    std::size_t i = 0;
    // Four independent lanes keep the multiplier pipeline busy.
    std::uint64_t lane[4] = {h, h + 1, h + 2, h + 3};
    for (; i + 32 <= bytes; i += 32)
        for (int k = 0; k < 4; ++k) {
            // Words are copied rather than read through a cast pointer, so the data may have any
            // alignment.
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * std::size_t(k), 8);
            lane[k] = (lane[k] ^ w) * 0x9FB21C651E98DF25ull;
            lane[k] ^= lane[k] >> 29;
        }
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        lane[0] = (lane[0] ^ w) * 0x9FB21C651E98DF25ull;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p + i, bytes - i);
    h = mix(lane[0] ^ tail) ^ mix(lane[1] + 1) * 3 ^ mix(lane[2] + 2) * 5 ^ mix(lane[3] + 3) * 7;
    return mix(h);
}

std::shared_ptr<const SmoothBorderResult> SmoothBorderCache::get(SmartSelector& s, const SmoothBorderOptions& o) {
    const double step = o.step_mm && *o.step_mm > 0 ? *o.step_mm : STEP_MM;
    // Hashing the whole mesh is costly, so it is done again only when the selector, its revision
    // or its sizes change. Code that rewrites points or faces in place must therefore call
    // drop_derived_caches(), or the old hash stays in use.
    if (mesh_owner_ != &s || mesh_revision_ != s.mesh_revision() || mesh_faces_ != std::size_t(s._faces.rows()) ||
        mesh_points_ != std::size_t(s._pts.rows())) {
        mesh_owner_ = &s;
        mesh_revision_ = s.mesh_revision();
        mesh_faces_ = std::size_t(s._faces.rows());
        mesh_points_ = std::size_t(s._pts.rows());
        // The hash of the points is the seed for the faces, so a single number covers both arrays.
        mesh_hash_ = content_hash(s._faces.data(), std::size_t(s._faces.size()) * sizeof(std::int32_t),
                                  content_hash(s._pts.data(), std::size_t(s._pts.size()) * sizeof(double)));
    }
    Key key;
    key.mesh = mesh_hash_;
    key.selected = s._sel.size();
    key.selection = content_hash(s._sel.ids().data(), s._sel.size() * sizeof(FaceId));
    key.step = step;
    // Colours and provenance use different seeds, and their key fields are only filled when the
    // input is given.
    if (o.colours) key.colours = content_hash(o.colours->data(), o.colours->size() * sizeof(geom::Rgb), 1);
    if (o.provenance) key.provenance = content_hash(o.provenance->data(), o.provenance->size() * sizeof(std::int32_t), 2);
    key.parts = o.components ? long(o.components->size()) : -1;
    // An entry without a result is a hit as well, so a rebuild that failed is not tried again for
    // the same key.
    if (entry_ && entry_->key == key) {
        // An entry made for a caller that did not need the adjacency gets it on first demand,
        // without a new rebuild.
        if (entry_->res && o.need_adj && !entry_->res->adjacency)
            entry_->res->adjacency = std::make_shared<const FaceAdjacency>(
                build_adjacency_only(entry_->res->faces, std::size_t(entry_->res->faces.rows())));
        if (o.debug) *o.debug = entry_->dbg;
        return entry_->res;
    }
    const DefectNeighbours* defect = nullptr;
    try {
        // The defect neighbours are a help, not a condition: if they cannot be computed, the
        // pointer stays null and the rebuild runs without them.
        defect = &defect_edge_neighbors(s);
    } catch (const std::exception& e) {
        logger().warning("defect neighbours unavailable: ", e.what());
    }
    SmoothBorderDebug dbg;
    // The options are copied to redirect the debug record to a local one, which the cache keeps.
    // Later hits can then return it even if the first caller asked for none.
    SmoothBorderOptions run = o;
    run.debug = &dbg;
    run.defect = defect;
    auto res = materialize_smooth_border(s._pts, s._faces, s._sel, run);
    // Counts the runs that returned, failed ones included, but not the hits.
    ++rebuilds_;
    entry_ = Entry{key, res ? std::make_shared<SmoothBorderResult>(std::move(*res)) : nullptr, std::move(dbg)};
    if (o.debug) *o.debug = entry_->dbg;
    return entry_->res;
}

// Answers for the entry now held, and gives nothing before the first get() or when that entry has
// a result.
std::optional<core::LocalText> SmoothBorderCache::fail_reason() const {
    if (!entry_ || entry_->res) return std::nullopt;
    return entry_->dbg.fail_reason;
}

std::optional<std::string> SmoothBorderCache::partial_reason() const {
    if (!entry_ || !entry_->res) return std::nullopt;
    return entry_->dbg.partial_reason;
}

}  // namespace morcela::smart_select
