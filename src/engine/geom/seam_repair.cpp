/*
 * Mends two kinds of defect along triangle mesh seams by rebuilding the polygon list over the same
 * points. Both passes first flatten the mesh into triangles paired with their source cell ids,
 * then look for defects by point id, so coincident points with different ids count as unconnected.
 * One pass finds edges used once, collects the open vertices lying on them and fans the triangles
 * out to those vertices. The other groups triangles by their corner set and cancels oppositely
 * wound pairs. A pass that finds nothing hands back the input pointer; otherwise the new mesh
 * shares the input's points object, and cell data is copied through the source ids.
 */
#include "geom/seam_repair.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morcela::geom {

namespace {

using Edge = std::pair<vtkIdType, vtkIdType>;

// Both walking directions of an edge give one key, smaller id first: 8 to 3 and 3 to 8 both become
// {3, 8}.
Edge undirected(vtkIdType a, vtkIdType b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// The result depends on the order in which ids are fed in, so keys must be put in a fixed order
// (undirected, or sorted corners) before they are hashed.
std::uint64_t mix(std::uint64_t h, vtkIdType v) {
    h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}
struct EdgeHash {
    std::size_t operator()(const Edge& e) const noexcept { return static_cast<std::size_t>(mix(mix(0, e.first), e.second)); }
};
struct CornersHash {
    std::size_t operator()(const std::array<vtkIdType, 3>& c) const noexcept {
        return static_cast<std::size_t>(mix(mix(mix(0, c[0]), c[1]), c[2]));
    }
};

using P3 = std::array<double, 3>;

// Where p projects on segment a-b (0 at a, 1 at b) and its distance to that line point.
std::pair<double, double> project(const P3& a, const P3& b, const P3& p) {
    const P3 d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // A segment of no length would divide by zero below; the parameter -1 fails the caller's test
    // for lying between the ends.
    if (len2 <= 0.0) return {-1.0, 0.0};
    // Not clamped to 0..1, so the caller must check the range itself. With a = (0,0,0), b =
    // (10,0,0) and p = (4,0.05,0), t is 0.4 and the distance 0.05.
    const double t = ((p[0] - a[0]) * d[0] + (p[1] - a[1]) * d[1] + (p[2] - a[2]) * d[2]) / len2;
    const P3 q{a[0] + t * d[0] - p[0], a[1] + t * d[1] - p[1], a[2] + t * d[2] - p[2]};
    return {t, std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2])};
}

// The mesh's triangles, each with the id of the cell it came from (other polygons are skipped).
struct Triangles {
    std::vector<std::array<vtkIdType, 3>> tris;
    // Parallel to tris: entry i is the cell whose data triangle i inherits.
    std::vector<vtkIdType> source_cell;
};

Triangles triangles_of(vtkPolyData* mesh) {
    Triangles out;
    auto ids = vtkSmartPointer<vtkIdList>::New();
    vtkCellArray* polys = mesh->GetPolys();
    // Cell data runs over vertex cells, then lines, then polygons, so polygon c has its tuple at
    // first_poly + c.
    const vtkIdType first_poly = mesh->GetNumberOfVerts() + mesh->GetNumberOfLines();
    out.tris.reserve(static_cast<std::size_t>(polys->GetNumberOfCells()));
    for (vtkIdType c = 0; c < polys->GetNumberOfCells(); ++c) {
        polys->GetCellAtId(c, ids);
        if (ids->GetNumberOfIds() != 3) continue;
        out.tris.push_back({ids->GetId(0), ids->GetId(1), ids->GetId(2)});
        out.source_cell.push_back(first_poly + c);
    }
    return out;
}

}  // namespace

vtkSmartPointer<vtkPolyData> split_t_junctions(vtkPolyData* mesh, double tol, std::size_t* inserted) {
    if (inserted) *inserted = 0;
    vtkSmartPointer<vtkPolyData> same = mesh;
    // Written as a negation so that a NaN tolerance is turned away along with zero and negative
    // ones.
    if (!mesh || !mesh->GetPoints() || !mesh->GetPolys() || !(tol > 0.0)) return same;

    // The triangles, and how many of them use each edge.
    Triangles all = triangles_of(mesh);
    auto& tris = all.tris;
    auto& source_cell = all.source_cell;
    std::unordered_map<Edge, int, EdgeHash> uses;
    uses.reserve(tris.size() * 2);
    for (const auto& t : tris)
        for (int k = 0; k < 3; ++k) ++uses[undirected(t[k], t[(k + 1) % 3])];
    // Only ends of open edges are candidates: where a long edge faces two short ones, the middle
    // vertex ends both short edges, which are open too.
    std::vector<vtkIdType> open_points;
    for (const auto& [e, n] : uses)
        if (n == 1) {
            open_points.push_back(e.first);
            open_points.push_back(e.second);
        }
    if (open_points.empty()) return same;
    // An open point usually ends several open edges; without removing repeats it would be found,
    // and inserted, more than once on the same edge.
    std::sort(open_points.begin(), open_points.end());
    open_points.erase(std::unique(open_points.begin(), open_points.end()), open_points.end());

    auto at = [&](vtkIdType i) {
        P3 p;
        mesh->GetPoints()->GetPoint(i, p.data());
        return p;
    };
    // Open points sorted by x, so an edge looks only at those within its x range.
    std::vector<std::pair<double, vtkIdType>> by_x;
    by_x.reserve(open_points.size());
    for (vtkIdType i : open_points) by_x.emplace_back(at(i)[0], i);
    std::sort(by_x.begin(), by_x.end());

    // Open edge (as a triangle walks it, a -> b) -> the open points on it, from a to b.
    std::map<Edge, std::vector<vtkIdType>> on_edge;
    std::size_t count = 0;
    for (const auto& t : tris)
        for (int k = 0; k < 3; ++k) {
            const vtkIdType a = t[k], b = t[(k + 1) % 3];
            if (uses[undirected(a, b)] != 1) continue;
            const P3 pa = at(a), pb = at(b);
            const double len = std::sqrt((pb[0] - pa[0]) * (pb[0] - pa[0]) + (pb[1] - pa[1]) * (pb[1] - pa[1]) +
                                         (pb[2] - pa[2]) * (pb[2] - pa[2]));
            // At this length the slack below reaches one half at each end, leaving no room between
            // them.
            if (len <= 2.0 * tol) continue;
            // The tolerance as a fraction of the edge: for length 10 and tol 0.1 it is 0.01, so
            // only points with s between 0.01 and 0.99 count and no sliver shorter than tol is cut
            // at an end.
            const double end_slack = tol / len;
            std::vector<std::pair<double, vtkIdType>> found;
            // The id -1 sorts before every real id, so points whose x equals the lower bound
            // exactly are still visited.
            auto it = std::lower_bound(by_x.begin(), by_x.end(), std::pair{std::min(pa[0], pb[0]) - tol, vtkIdType{-1}});
            for (; it != by_x.end() && it->first <= std::max(pa[0], pb[0]) + tol; ++it) {
                const vtkIdType p = it->second;
                if (p == a || p == b) continue;
                const auto [s, d] = project(pa, pb, at(p));
                if (d <= tol && s > end_slack && s < 1.0 - end_slack) found.emplace_back(s, p);
            }
            if (found.empty()) continue;
            // Ordered by position from a to b, which the fan relies on to walk the edge without
            // doubling back.
            std::sort(found.begin(), found.end());
            // Keyed by direction, as the one triangle using this edge walks it; the lookup during
            // splitting must use the same corner order.
            std::vector<vtkIdType>& list = on_edge[{a, b}];
            for (const auto& f : found) list.push_back(f.second);
            count += found.size();
        }
    if (on_edge.empty()) return same;

    // Each triangle split at the points on one edge at a time, fanned from the opposite corner;
    // the parts that keep another such edge whole are split in turn.
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // No points are created, only existing ids are used, so points and point data carry over
    // unchanged.
    out->SetPoints(mesh->GetPoints());
    out->GetPointData()->ShallowCopy(mesh->GetPointData());
    // Each point inserted on an edge adds one triangle, hence tris.size() + count.
    out->GetCellData()->CopyAllocate(mesh->GetCellData(), static_cast<vtkIdType>(tris.size() + count));
    vtkIdType next = 0;
    std::vector<std::array<vtkIdType, 3>> work;
    for (std::size_t i = 0; i < tris.size(); ++i) {
        work.assign(1, tris[i]);
        while (!work.empty()) {
            const auto t = work.back();
            work.pop_back();
            int k = 0;
            const std::vector<vtkIdType>* points = nullptr;
            for (; k < 3 && !points; ++k) {
                const auto found = on_edge.find({t[k], t[(k + 1) % 3]});
                if (found != on_edge.end()) points = &found->second;
            }
            if (!points) {
                const vtkIdType ids[3] = {t[0], t[1], t[2]};
                polys->InsertNextCell(3, ids);
                out->GetCellData()->CopyData(mesh->GetCellData(), source_cell[i], next++);
                continue;
            }
            // The loop steps k once more after the edge is found; this steps it back.
            --k;
            const vtkIdType a = t[k], b = t[(k + 1) % 3], c = t[(k + 2) % 3];
            vtkIdType from = a;
            // Points p and q on a-b give (a,p,c), (p,q,c) and (q,b,c), all wound like the
            // original. The first keeps side c-a whole and the last b-c, so points on those sides
            // are still found when the parts are popped.
            for (vtkIdType p : *points) {
                work.push_back({from, p, c});
                from = p;
            }
            work.push_back({from, b, c});
        }
    }
    out->SetPolys(polys);
    out->GetCellData()->Squeeze();
    if (inserted) *inserted = count;
    return out;
}

vtkSmartPointer<vtkPolyData> drop_opposite_twins(vtkPolyData* mesh, std::size_t* dropped) {
    if (dropped) *dropped = 0;
    vtkSmartPointer<vtkPolyData> same = mesh;
    if (!mesh || !mesh->GetPoints() || !mesh->GetPolys()) return same;

    Triangles all = triangles_of(mesh);
    auto& tris = all.tris;
    auto& source_cell = all.source_cell;
    // Sorted corners -> the triangles on them, each with its orientation (true: the sorted
    // corners' cyclic order).
    std::unordered_map<std::array<vtkIdType, 3>, std::vector<std::pair<std::size_t, bool>>, CornersHash> by_corners;
    by_corners.reserve(tris.size());
    for (std::size_t i = 0; i < tris.size(); ++i) {
        const auto& t = tris[i];
        // A repeated corner leaves no defined orientation, so such triangles are never paired and
        // stay in the mesh.
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) continue;
        std::array<vtkIdType, 3> s = t;
        std::sort(s.begin(), s.end());
        // Position of the smallest corner; the corner after it decides the orientation. For
        // (7,2,5), sorted (2,5,7), 2 is followed by 5, so true; for (5,2,7) it is followed by 7,
        // so false.
        const int k = t[0] == s[0] ? 0 : t[1] == s[0] ? 1 : 2;
        by_corners[s].emplace_back(i, t[(k + 1) % 3] == s[1]);
    }
    std::vector<char> drop(tris.size(), 0);
    std::size_t count = 0;
    for (const auto& [corners, list] : by_corners) {
        if (list.size() < 2) continue;
        std::vector<std::size_t> forward, backward;
        for (const auto& [i, fw] : list) (fw ? forward : backward).push_back(i);
        // Only matched opposites cancel: three forward and one backward lose one each, and two
        // forward remain.
        const std::size_t pairs = std::min(forward.size(), backward.size());
        for (std::size_t j = 0; j < pairs; ++j) drop[forward[j]] = drop[backward[j]] = 1;
        count += 2 * pairs;
    }
    if (count == 0) return same;

    auto kept = vtkSmartPointer<vtkCellArray>::New();
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(mesh->GetPoints());
    out->GetPointData()->ShallowCopy(mesh->GetPointData());
    out->GetCellData()->CopyAllocate(mesh->GetCellData(), static_cast<vtkIdType>(tris.size() - count));
    vtkIdType next = 0;
    // Walking the original list keeps the surviving triangles in input order, whatever order the
    // hash map was visited in.
    for (std::size_t i = 0; i < tris.size(); ++i) {
        if (drop[i]) continue;
        const vtkIdType t[3] = {tris[i][0], tris[i][1], tris[i][2]};
        kept->InsertNextCell(3, t);
        out->GetCellData()->CopyData(mesh->GetCellData(), source_cell[i], next++);
    }
    out->SetPolys(kept);
    out->GetCellData()->Squeeze();
    if (dropped) *dropped = count;
    return out;
}

}  // namespace morcela::geom
