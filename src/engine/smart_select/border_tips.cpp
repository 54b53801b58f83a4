/*
 * Finds teeth on the border of a selection and removes them by flipping the diagonal of two
 * triangles. detect_border_tips traces the border loops, tabulates the edges used by one selected
 * face, and has closed_loop walk each closed loop and propose flips. smooth_border_staircase only
 * stores these proposals in the selector; apply_tip_fixes later consumes them, rewrites the face
 * rows, takes one face of each pair out of the selection and patches normals, centroids and
 * adjacency around the change. A proposal names faces by id and carries complete new rows, so the
 * mesh must not change between the two calls.
 */
#include "smart_select/border_tips.hpp"

#include "core/log.hpp"
#include "smart_select/selection_loops.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.border_tips"); }

using Tri = std::array<VertexId, 3>;

Tri row_of(const FaceArray& faces, FaceId f) { return {faces(f, 0), faces(f, 1), faces(f, 2)}; }

// The smaller id fills the upper half, so 7-3 and 3-7 share one key. The casts through 32 bits
// keep a sign from spreading into the other half.
std::uint64_t edge_key(VertexId a, VertexId b) {
    return (std::uint64_t(std::uint32_t(std::min(a, b))) << 32) | std::uint32_t(std::max(a, b));
}

// The teeth of one closed loop: segments and fixes appended.
void closed_loop(const SelectionLoop& loop, const std::vector<std::pair<std::uint64_t, FaceId>>& boundary,
                 double angle1, double angle2, std::vector<BorderSegment>& segments, std::vector<TipFix>& fixes,
                 const FaceArray& faces) {
    const PointArray& p = loop.points;
    const auto& v = loop.vertex_ids;
    const auto n = static_cast<int>(p.rows());
    // Corners are found on the points but turned into faces through the ids, so the two lists must
    // match one to one.
    if (n < 3 || v.size() != std::size_t(n)) return;
    auto [centre, normal] = _fit_plane(p);
    // Oriented so that the loop runs counter-clockwise seen from the normal's tip: the angles
    // are then measured on the unselected side, and a tooth of the selection is what the walk
    // finds (a re-entrant corner, then a tip sharper than 90 degrees).
    Eigen::Vector3d area = Eigen::Vector3d::Zero();
    // The cross products add up to twice the loop's area vector, whose direction follows the sense
    // of travel wherever the origin lies.
    for (int i = 0; i < n; ++i) area += Eigen::Vector3d(p.row(i)).cross(Eigen::Vector3d(p.row((i + 1) % n)));
    if (area.dot(normal) < 0) normal = -normal;
    const int s = _find_start_segment_coords(p, normal);
    std::vector<SegmentColour> colour(std::size_t(n), SegmentColour::green);
    colour[std::size_t(s)] = SegmentColour::white;
    // Wraps indices at both ends: with n = 5, 7 becomes 2 and -1 becomes 4.
    const auto at = [&](int i) { return Eigen::Vector3d(p.row(((i % n) + n) % n)); };
    // Segment j runs from point j to point j + 1, so the first corner tested is the far end of the
    // white start segment.
    int i = s + 1, steps = 0;
    while (steps < n - 1) {
        const double a1 = _interior_angle_deg(at(i - 1), at(i), at(i + 1), normal);
        if (a1 < angle1) {
            const double a2 = _interior_angle_deg(at(i), at(i + 1), at(i + 2), normal);
            if (a2 > angle2) {
                // Red is the segment between the two corners and blue the one after the second.
                // The jump by 3 keeps teeth from sharing a segment: a tooth found at corner 4
                // colours segments 4 and 5, and the walk resumes at corner 7.
                colour[std::size_t(i % n)] = SegmentColour::red;
                colour[std::size_t((i + 1) % n)] = SegmentColour::blue;
                i += 3;
                steps += 3;
                continue;
            }
        }
        ++i;
        ++steps;
    }
    for (int j = 0; j < n; ++j) segments.push_back({at(j), at(j + 1), colour[std::size_t(j)]});
    // Relies on boundary being sorted by key. Searching with face -1, which sorts before any real
    // id, lands on the key's entry if there is one; -1 comes back when the edge is not carried by
    // exactly one selected face.
    const auto owner = [&](VertexId a, VertexId b) -> FaceId {
        const auto key = edge_key(a, b);
        const auto it = std::lower_bound(boundary.begin(), boundary.end(), std::pair(key, FaceId(-1)));
        return it != boundary.end() && it->first == key ? it->second : -1;
    };
    for (int j = 0; j < n; ++j) {
        if (colour[std::size_t(j)] != SegmentColour::red) continue;
        // The tooth is A-B-C with its tip at B: A-B is the red segment and B-C the blue one.
        const VertexId A = v[std::size_t(j)], B = v[std::size_t((j + 1) % n)], C = v[std::size_t((j + 2) % n)];
        const FaceId t1 = owner(A, B), t2 = owner(B, C);
        if (t1 < 0 || t2 < 0) continue;
        const Tri r1 = row_of(faces, t1), r2 = row_of(faces, t2);
        VertexId D = -1, E = -1;
        for (VertexId x : r1)
            if (x != A && x != B) {
                D = x;
                break;
            }
        for (VertexId x : r2)
            if (x != B && x != C) {
                E = x;
                break;
            }
        // With a common third vertex the faces are A-B-D and B-C-D, two halves of a quad split
        // along B-D, which can be split along A-C instead. One face carrying both edges gives D =
        // C and E = A and is dropped here.
        if (D < 0 || D != E) continue;
        const auto flipped = _flip_windings(r1, r2, A, B, C, D);
        if (!flipped) {
            logger().warning("border tips: faces ", t1, " and ", t2, " disagree on their common diagonal, tooth kept");
            continue;
        }
        fixes.push_back({t1, t2, flipped->first, flipped->second, r1, r2});
    }
}

}  // namespace

// Singular values come in decreasing order, so the third column of V is the direction in which the
// points spread least. The full V is asked for so that this column exists even with fewer than
// three points. The sign of the normal is arbitrary; closed_loop settles it.
std::pair<Eigen::Vector3d, Eigen::Vector3d> _fit_plane(const PointArray& coords) {
    Eigen::Vector3d centre = coords.rows() > 0 ? Eigen::Vector3d(coords.colwise().mean()) : Eigen::Vector3d::Zero();
    Eigen::Vector3d normal(0, 0, 1);
    if (coords.rows() >= 1) {
        const Eigen::MatrixXd centred = coords.rowwise() - centre.transpose();
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeFullV);
        const Eigen::Vector3d last = svd.matrixV().col(2);
        if (last.allFinite() && last.norm() > 1e-12) normal = last.normalized();
    }
    return {centre, normal};
}

// Picks the segment lying flattest in the fitted plane and, among scores within 1e-6, the longest.
// Scores 0.20, 0.05, 0.05 with lengths 1, 2, 3 give index 2. Segments without length are passed
// over, and 0 is returned if no other is found.
int _find_start_segment_coords(const PointArray& coords, const Eigen::Vector3d& normal) {
    const auto n = static_cast<int>(coords.rows());
    int best = -1;
    double best_score = 0, best_length = 0;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d d = coords.row((i + 1) % n) - coords.row(i);
        const double length = d.norm();
        if (length < 1e-12) continue;
        const double score = std::abs((d / length).dot(normal));
        if (best < 0 || score < best_score - 1e-6 || (std::abs(score - best_score) <= 1e-6 && length > best_length)) {
            best = i;
            best_score = score;
            best_length = length;
        }
    }
    return std::max(best, 0);
}

// Angle at c from b to d, between 0 and 360 degrees, with the cross product telling which side is
// meant. On a square running counter-clockwise about the normal, each corner gives 270, the outer
// side. An arm without length counts as a straight 180.
double _interior_angle_deg(const Eigen::Vector3d& b, const Eigen::Vector3d& c, const Eigen::Vector3d& d,
                           const Eigen::Vector3d& normal) {
    const Eigen::Vector3d u = b - c, w = d - c;
    const double lu = u.norm(), lw = w.norm();
    if (lu < 1e-12 || lw < 1e-12) return 180.0;
    const Eigen::Vector3d uu = u / lu, ww = w / lw;
    // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
    double angle = std::acos(std::clamp(uu.dot(ww), -1.0, 1.0)) * 180.0 / std::numbers::pi;
    if (uu.cross(ww).dot(normal) < 0) angle = 360.0 - angle;
    return angle;
}

// True when the triangle runs from u directly to v in its cyclic order: {5, 8, 2} holds 2 to 5 but
// not 5 to 2.
bool _follows(const Tri& tri, VertexId u, VertexId v) {
    for (int k = 0; k < 3; ++k)
        if (tri[std::size_t(k)] == u && tri[std::size_t((k + 1) % 3)] == v) return true;
    return false;
}

// Gives the two halves of the quad split along A-C, wound as before. Faces that agree in winding
// run along their shared edge in opposite directions: if the first goes A, B, D, the second must
// hold D to B, otherwise there is no answer. The mirrored case has A to D and B to D. In both, the
// first triangle returned holds D and the second holds the tip B.
std::optional<std::pair<Tri, Tri>> _flip_windings(const Tri& verts1, const Tri& verts2, VertexId A, VertexId B, VertexId C,
                                                  VertexId D) {
    if (_follows(verts1, A, B)) {
        if (!_follows(verts2, D, B)) return std::nullopt;
        return std::pair(Tri{A, C, D}, Tri{A, B, C});
    }
    if (_follows(verts1, A, D)) {
        if (!_follows(verts2, B, D)) return std::nullopt;
        return std::pair(Tri{A, D, C}, Tri{A, C, B});
    }
    return std::nullopt;
}

// Angles are in degrees. A failed trace or an empty border gives an empty result and leaves
// broken_out untouched; otherwise the indices of the open chains are appended to what it already
// holds.
TipDetection detect_border_tips(const PointArray& pts, const FaceSet& sel, const FaceArray& faces, double angle1,
                                double angle2, std::vector<int>* broken_out) {
    TipDetection out;
    std::vector<int> open;
    std::vector<SelectionLoop> loops;
    try {
        loops = _selection_loops(pts, faces, sel, &open);
    } catch (const std::exception& e) {
        logger().warning("border tips: no border loops (", e.what(), ")");
        return out;
    }
    if (loops.empty()) return out;
    if (broken_out) broken_out->insert(broken_out->end(), open.begin(), open.end());
    // Edges carried by exactly one selected face, with that face.
    std::vector<std::pair<std::uint64_t, FaceId>> edges;
    for (FaceId f : sel) {
        if (f < 0 || f >= faces.rows()) continue;
        for (int k = 0; k < 3; ++k) edges.emplace_back(edge_key(faces(f, k), faces(f, (k + 1) % 3)), f);
    }
    // Brings equal edges together so that the length of a run tells how many selected faces carry
    // the edge. Two faces sharing one edge give six entries, five keys and four boundary edges,
    // which stay in key order for the search in closed_loop.
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint64_t, FaceId>> boundary;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j].first == edges[i].first) ++j;
        if (j - i == 1) boundary.push_back(edges[i]);
        i = j;
    }
    std::vector<BorderSegment> segments;
    for (std::size_t l = 0; l < loops.size(); ++l) {
        const SelectionLoop& loop = loops[l];
        if (std::find(open.begin(), open.end(), int(l)) != open.end()) {
            // An open chain of n points gives n - 1 segments, without one from the last point back
            // to the first.
            for (Eigen::Index j = 0; j + 1 < loop.points.rows(); ++j)
                segments.push_back({loop.points.row(j), loop.points.row(j + 1), SegmentColour::magenta});
            logger().warning("border tips: open border chain of ", loop.points.rows(), " points drawn open, not searched");
            continue;
        }
        closed_loop(loop, boundary, angle1, angle2, segments, out.fixes, faces);
    }
    if (!segments.empty()) out.segments = std::move(segments);
    return out;
}

// Returns 0 on all paths because it changes no face; the proposals wait in the selector for
// apply_tip_fixes.
int smooth_border_staircase(SmartSelector& s) {
    if (!s._topology_ready || s._sel.empty() || s._faces.rows() == 0 || s._pts.rows() == 0) return 0;
    try {
        std::vector<int> broken;
        TipDetection found = detect_border_tips(s._pts, s._sel, s._faces, TIP_ANGLE1_DEG, TIP_ANGLE2_DEG, &broken);
        s._debug_border_segments = std::move(found.segments);
        s._debug_tip_fixes = std::move(found.fixes);
        s._debug_broken_borders = int(broken.size());
        if (s._debug_border_segments) {
            const auto red = std::count_if(s._debug_border_segments->begin(), s._debug_border_segments->end(),
                                           [](const BorderSegment& b) { return b.colour == SegmentColour::red; });
            // There can be more dents than flips: a red segment marks the corner pattern, while a
            // flip also needs two faces with a common diagonal and matching windings.
            console_line("[BorderTips] " + std::to_string(s._debug_border_segments->size()) + " segment(s), " +
                         std::to_string(red) + " dent(s), " + std::to_string(s._debug_tip_fixes.size()) + " flip(s) proposed");
        }
    } catch (const std::exception& e) {
        s._debug_border_segments.reset();
        // Cleared so that apply_tip_fixes finds nothing to apply after a failed detection.
        s._debug_tip_fixes.clear();
        s._debug_broken_borders = 0;
        console_line(std::string("[BorderTips] detection failed: ") + e.what());
    }
    return 0;
}

namespace {

// Normal of a face by the tip rule: a length under 1e-12 counts as 1.
Eigen::Vector3d tip_normal(const SmartSelector& s, FaceId f) {
    const Eigen::Vector3d a = s._pts.row(s._faces(f, 0)), b = s._pts.row(s._faces(f, 1)), c = s._pts.row(s._faces(f, 2));
    const Eigen::Vector3d n = (b - a).cross(c - a);
    const double len = n.norm();
    // A face without area thus gives a vector of almost no length instead of NaN, and adds next to
    // nothing to the vertex sums.
    return n / (len < 1e-12 ? 1.0 : len);
}

// Every face using vertex v: from the pick locator's cell around the point when there is one.
std::vector<FaceId> faces_using(const SmartSelector& s, VertexId v) {
    std::vector<FaceId> out;
    const auto uses = [&](FaceId f) { return s._faces(f, 0) == v || s._faces(f, 1) == v || s._faces(f, 2) == v; };
    // A locator built for another number of faces is not used. Its answer is only a list of
    // candidates, so each one is still checked against the current rows; without it the whole face
    // table is scanned.
    if (s._pick_cell_locator && s._pick_cell_locator->face_count() == s.face_count()) {
        const Eigen::Vector3d p = s._pts.row(v);
        for (FaceId f : s._pick_cell_locator->faces_in_box(s._pts, s._faces, p, p))
            if (uses(f)) out.push_back(f);
        return out;
    }
    for (FaceId f = 0; f < FaceId(s.face_count()); ++f)
        if (uses(f)) out.push_back(f);
    return out;
}

using Link = std::pair<FaceId, FaceId>;

// The links among faces through edges whose two ends are affected, carried by exactly two of
// those faces; rows of the changed faces taken from rows.
std::multiset<Link> links_among(const std::vector<FaceId>& faces, const std::map<FaceId, Tri>& rows,
                                const SmartSelector& s, const std::set<VertexId>& affected) {
    std::map<std::uint64_t, std::vector<FaceId>> carriers;
    for (FaceId f : faces) {
        const auto it = rows.find(f);
        // A row given in rows overrides the one in the selector, which lets the same function
        // describe the mesh before and after the flips.
        const Tri t = it != rows.end() ? it->second : row_of(s._faces, f);
        int hits = 0;
        for (VertexId x : t) hits += affected.count(x) > 0;
        // A face with fewer than two affected corners has no edge with both ends affected.
        if (hits < 2) continue;
        for (int k = 0; k < 3; ++k) {
            const VertexId a = t[std::size_t(k)], b = t[std::size_t((k + 1) % 3)];
            if (a != b && affected.count(a) && affected.count(b)) carriers[edge_key(a, b)].push_back(f);
        }
    }
    std::multiset<Link> links;
    // Edges with one carrier or more than two make no link. The smaller id goes first so that the
    // two sets can be compared, and a multiset is used because two faces may share more than one
    // edge.
    for (const auto& [key, list] : carriers)
        if (list.size() == 2) links.insert({std::min(list[0], list[1]), std::max(list[0], list[1])});
    return links;
}

// Derives normals, centroids, vertex normals and adjacency again from points and faces. The ready
// flag is raised last; if a step throws, the arrays are emptied and the flag lowered, so no
// half-built state is left looking usable.
void full_rebuild(SmartSelector& s) {
    try {
        face_normals_and_centroids(s._pts, s._faces, &s._cell_n, &s._centroids);
        s._vnorms = compute_vertex_normals(s._cell_n, s._faces, s._pts.rows());
        s._adj = std::make_shared<const FaceAdjacency>(build_adjacency_only(s._faces, s.face_count()));
        if (s._pick_cell_locator) s._pick_cell_locator = std::make_shared<FaceLocator>(s._pts, s._faces);
        s.drop_derived_caches();
        s._topology_ready = true;
    } catch (const std::exception& e) {
        s._cell_n.resize(0, 3);
        s._centroids.resize(0, 3);
        s._vnorms.resize(0, 3);
        s._adj.reset();
        s.drop_derived_caches();
        s._topology_ready = false;
        logger().error("apply_tip_fixes: the rebuild failed, the engine is not ready: ", e.what());
    }
}

}  // namespace

// Applies the stored flips and returns how many were made. The faces and the selection are
// rewritten first, then the derived data follows, either patched locally or rebuilt in full.
int apply_tip_fixes(SmartSelector& s) {
    if (s._debug_tip_fixes.empty()) return 0;
    const auto start = std::chrono::steady_clock::now();
    // Taking the list out of the selector makes the proposals usable once; a second call returns
    // 0.
    const std::vector<TipFix> fixes = std::move(s._debug_tip_fixes);
    s._debug_tip_fixes.clear();
    s._debug_border_segments.reset();
    // Filled for all fixes before the first write, so it holds the mesh as it was before this
    // call. emplace keeps the first entry when a face occurs in two fixes.
    std::map<FaceId, Tri> old_rows;
    for (const TipFix& fix : fixes)
        for (FaceId f : {fix.fi1, fix.fi2})
            if (f >= 0 && std::size_t(f) < s.face_count()) old_rows.emplace(f, row_of(s._faces, f));
    int applied = 0;
    for (const TipFix& fix : fixes) {
        if (!old_rows.count(fix.fi1) || !old_rows.count(fix.fi2)) continue;
        // The first row of a face is the one ingested; a later fix keeps it.
        s._ingested_rows.emplace(fix.fi1, old_rows.at(fix.fi1));
        s._ingested_rows.emplace(fix.fi2, old_rows.at(fix.fi2));
        for (int k = 0; k < 3; ++k) {
            s._faces(fix.fi1, k) = fix.green_tri[std::size_t(k)];
            s._faces(fix.fi2, k) = fix.orange_tri[std::size_t(k)];
        }
        // The second face now covers the tooth A-B-C and leaves the selection; the first, A-C-D,
        // stays, so the border runs straight from A to C.
        s._sel.erase(fix.fi2);
        ++applied;
    }
    try {
        // Without matching data there is nothing to patch, and the throw leads to the full rebuild
        // in the handler below.
        if (!s._adj || s._cell_n.rows() != s._faces.rows() || s._vnorms.rows() != s._pts.rows())
            throw std::runtime_error("no adjacency or normals to update");
        std::map<FaceId, Tri> new_rows;
        std::set<VertexId> affected;
        for (const auto& [f, row] : old_rows) {
            new_rows.emplace(f, row_of(s._faces, f));
            // Corners of both old and new rows are needed, since either can lose or gain a face. A
            // single flip affects four vertices: A, B, C and D.
            affected.insert(row.begin(), row.end());
            affected.insert(new_rows[f].begin(), new_rows[f].end());
        }
        // Told before faces_using queries the locator below, because these rows have just changed.
        if (s._pick_cell_locator)
            for (const auto& [f, row] : old_rows) s._pick_cell_locator->note_rewritten(f);
        for (const auto& [f, row] : new_rows) {
            // Face normals come before the vertex normals, which are summed from them.
            s._cell_n.row(f) = tip_normal(s, f);
            s._centroids.row(f) = (s._pts.row(row[0]) + s._pts.row(row[1]) + s._pts.row(row[2])) / 3.0;
        }
        std::set<FaceId> incident;
        for (VertexId v : affected) {
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (FaceId f : faces_using(s, v)) {
                // Each face adds its normal once per corner at v, not weighted by area.
                for (int k = 0; k < 3; ++k) sum += s._faces(f, k) == v ? Eigen::Vector3d(s._cell_n.row(f)) : Eigen::Vector3d::Zero();
                incident.insert(f);
            }
            const double len = sum.norm();
            s._vnorms.row(v) = len > 0 ? Eigen::Vector3d(sum / len) : Eigen::Vector3d::Zero();
        }
        // Keeps the rewritten faces in the comparison even if the vertex queries did not return
        // them.
        for (const auto& [f, row] : old_rows) incident.insert(f);
        const std::vector<FaceId> around(incident.begin(), incident.end());
        // Comparing both states leaves just the links that moved. One flip inside a closed surface
        // typically moves two: the neighbour across A-B passes from the first face to the second,
        // and the one across C-D from the second to the first.
        const std::multiset<Link> before = links_among(around, old_rows, s, affected);
        const std::multiset<Link> after = links_among(around, new_rows, s, affected);
        std::vector<Link> removed, added;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));

        std::map<FaceId, std::vector<FaceId>> rows;
        // Copies a face's neighbour list on first use, so only the rows touched here are handed to
        // the rebuilt adjacency. References stay valid as further rows are added, because std::map
        // does not move its entries.
        const auto row = [&](FaceId f) -> std::vector<FaceId>& {
            auto it = rows.find(f);
            if (it == rows.end()) {
                const auto r = s._adj->row(f);
                it = rows.emplace(f, std::vector<FaceId>(r.begin(), r.end())).first;
            }
            return it->second;
        };
        // Removes one occurrence only, so two faces linked through two edges keep their other
        // link.
        const auto drop_first = [](std::vector<FaceId>& list, FaceId g) {
            const auto it = std::find(list.begin(), list.end(), g);
            if (it != list.end()) list.erase(it);
        };
        const auto changed = [&](FaceId f) { return old_rows.count(f) > 0; };
        std::vector<std::uint8_t> used(added.size(), 0);
        for (const Link& link : removed) {
            const bool one_changed = changed(link.first) != changed(link.second);
            // Looks for an unused added link that joins the same unchanged neighbour x to a
            // changed face q. In x's row, q then takes the place of p, so the order of x's
            // neighbours is kept; p loses x and q gains it at the end.
            if (one_changed) {
                const FaceId p = changed(link.first) ? link.first : link.second;
                const FaceId x = p == link.first ? link.second : link.first;
                std::size_t found = added.size();
                for (std::size_t i = 0; i < added.size() && found == added.size(); ++i) {
                    if (used[i]) continue;
                    const Link& a = added[i];
                    if ((a.first == x && changed(a.second) && a.second != x) || (a.second == x && changed(a.first) && a.first != x))
                        found = i;
                }
                if (found < added.size()) {
                    used[found] = 1;
                    const FaceId q = added[found].first == x ? added[found].second : added[found].first;
                    std::vector<FaceId>& rx = row(x);
                    const auto it = std::find(rx.begin(), rx.end(), p);
                    if (it != rx.end()) *it = q;
                    else rx.push_back(q);
                    drop_first(row(p), x);
                    row(q).push_back(x);
                    continue;
                }
            }
            // A link without such a partner is taken out of both rows, so the adjacency stays
            // symmetric.
            drop_first(row(link.first), link.second);
            drop_first(row(link.second), link.first);
        }
        for (std::size_t i = 0; i < added.size(); ++i) {
            // Links already used for a replacement are in place; the others are appended on both
            // sides.
            if (used[i]) continue;
            row(added[i].first).push_back(added[i].second);
            row(added[i].second).push_back(added[i].first);
        }
        // A new object replaces the old one instead of being edited, so whoever still holds the
        // earlier adjacency keeps a consistent one.
        s._adj = std::make_shared<const FaceAdjacency>(s._adj->rebuilt_with_rows(rows));
        s.drop_derived_caches();
        logger().debug("apply_tip_fixes: ", applied, " flip(s) in ",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), " ms, ",
                       affected.size(), " vertices, ", incident.size(), " faces, ", removed.size(), " link(s) removed, ",
                       added.size(), " added");
    } catch (const std::exception& e) {
        logger().warning("apply_tip_fixes: local update failed (", e.what(), "), full rebuild");
        // The rewritten rows and the reduced selection stay as they are; the rebuild starts from
        // them, and the flips still count as applied.
        full_rebuild(s);
    }
    return applied;
}

}  // namespace morcela::smart_select
