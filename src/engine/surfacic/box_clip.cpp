#include "surfacic/box_clip.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/exact_weld.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"

#include <Eigen/Geometry>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.box_clip"); }

using geom::PointReader;
using geom::visit_cells;

// Faces (or corners) a thread takes at least in the parallel loops of a clip.
constexpr std::size_t kFacesPerRange = 1 << 16;

// Within this many float steps of a plane a point lies on it.
constexpr double ON_PLANE_STEPS = 4.0;

struct ClipBox {
    Xyz lo{}, hi{};              // the planes grown by a margin, to pick the faces looked at
    Xyz plane_lo{}, plane_hi{};  // the box planes themselves
    std::array<double, 6> plane{};   // plane value of each face, BOX_FACES order
    std::array<double, 6> on_band{}; // distance under which a point lies on that plane
};

}  // namespace

double on_plane_band(double plane_value) {
    return ON_PLANE_STEPS * std::ldexp(1.0, -23) * std::max(1.0, std::abs(plane_value));
}

namespace {

// Nullopt when the box is empty or not finite.
std::optional<ClipBox> clip_box(const Xyz& center, const Xyz& size) {
    ClipBox box;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!(std::isfinite(center[k]) && std::isfinite(size[k]) && size[k] > 0.0)) return std::nullopt;
        const double margin = 1e-9 * (std::abs(center[k]) + size[k] + 1.0);
        box.plane_lo[k] = center[k] - size[k] / 2.0;
        box.plane_hi[k] = center[k] + size[k] / 2.0;
        box.lo[k] = box.plane_lo[k] - margin;
        box.hi[k] = box.plane_hi[k] + margin;
    }
    for (std::size_t f = 0; f < 6; ++f) {
        const std::size_t k = f / 2;
        box.plane[f] = f % 2 == 0 ? center[k] + size[k] / 2.0 : center[k] - size[k] / 2.0;
        box.on_band[f] = on_plane_band(box.plane[f]);
    }
    return box;
}

// The box planes a point lies on, as bits in BOX_FACES order.
unsigned planes_of(const ClipBox& box, const double* x) {
    unsigned mask = 0;
    for (std::size_t f = 0; f < 6; ++f)
        if (std::abs(x[f / 2] - box.plane[f]) <= box.on_band[f]) mask |= 1u << f;
    return mask;
}

// A point of the model within a plane's band is on that plane for the clip: it takes the plane's
// value, as the cut points do, so that no piece reaches out of its box by the band.
void snap_to_planes(const ClipBox& box, double* x) {
    for (std::size_t f = 0; f < 6; ++f)
        if (std::abs(x[f / 2] - box.plane[f]) <= box.on_band[f]) x[f / 2] = box.plane[f];
}

// Where the output stores a cut point: on the planes it was found to lie on (bits in BOX_FACES
// order), and nowhere beyond a box plane, as the model's points within a band are stored.
std::array<double, 3> stored_cut_point(const ClipBox& box, std::array<double, 3> x, unsigned on_planes) {
    for (std::size_t f = 0; f < 6; ++f)
        if (on_planes & (1u << f)) x[f / 2] = box.plane[f];
    for (std::size_t k = 0; k < 3; ++k) x[k] = std::clamp(x[k], box.plane_lo[k], box.plane_hi[k]);
    return x;
}

// Whether points with these plane masks all lie on one edge of the box (two planes at once):
// a flat piece there is what a cut along that edge leaves, no surface but a false boundary for
// the caps. A flat triangle of the model elsewhere is kept: its neighbours need its edges.
bool on_one_box_edge(unsigned common_planes) { return std::popcount(common_planes) >= 2; }

// The faces whose bounds meet the box, apart those strictly inside it (ascending ids), and six
// times the flux of the triangles strictly inside about the box's low corner.
struct BoxFaces {
    std::vector<vtkIdType> inside;
    std::vector<vtkIdType> crossing;
    double inside_flux6 = 0.0;
    bool inside_triangles = true;  // every face inside is a triangle
};

BoxFaces faces_meeting_box(vtkPolyData* polydata, const ClipBox& box, const std::vector<vtkIdType>* candidates) {
    const vtkIdType np = polydata->GetNumberOfPoints();
    const PointReader points(polydata->GetPoints());
    std::vector<BoxFaces> found;  // per range, in order
    std::atomic<bool> finite{true};
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        const vtkIdType count = candidates ? static_cast<vtkIdType>(candidates->size()) : n;
        found.resize(core::parallel_range_count(std::size_t(count), kFacesPerRange));
        core::parallel_ranges(std::size_t(count), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
            BoxFaces faces;  // local: the ranges' lists share cache lines in found
            if (candidates) faces.inside.reserve(end - begin);  // candidates lie near the box
            double x[3], t[3][3];
            bool all_finite = true;
            for (auto i = static_cast<vtkIdType>(begin); i < static_cast<vtkIdType>(end); ++i) {
                const vtkIdType c = candidates ? (*candidates)[std::size_t(i)] : i;
                if (c < 0 || c >= n) throw std::invalid_argument("clip_by_box: a candidate face is missing");
                double bmin[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity()};
                double bmax[3] = {-bmin[0], -bmin[1], -bmin[2]};
                for (auto j = off[c]; j < off[c + 1]; ++j) {
                    const auto id = static_cast<vtkIdType>(conn[j]);
                    if (id < 0 || id >= np) throw std::invalid_argument("clip_by_box: a face refers to a missing point");
                    points.get(id, x);
                    if (j - off[c] < 3)
                        for (std::size_t k = 0; k < 3; ++k) t[j - off[c]][k] = x[k] - box.plane_lo[k];
                    for (int k = 0; k < 3; ++k) {
                        all_finite = all_finite && std::isfinite(x[k]);
                        bmin[k] = std::min(bmin[k], x[k]);
                        bmax[k] = std::max(bmax[k], x[k]);
                    }
                }
                if (off[c + 1] - off[c] < 3) continue;
                if (!(bmax[0] >= box.lo[0] && bmin[0] <= box.hi[0] && bmax[1] >= box.lo[1] && bmin[1] <= box.hi[1] &&
                      bmax[2] >= box.lo[2] && bmin[2] <= box.hi[2]))
                    continue;
                // Clear of every plane's band: a face within a hair of a plane goes through the
                // cutter, which leaves a face lying in the plane to the caps.
                bool strictly_inside = true;
                for (std::size_t k = 0; k < 3; ++k)
                    strictly_inside = strictly_inside && bmin[k] > box.plane_lo[k] + box.on_band[2 * k + 1] &&
                                      bmax[k] < box.plane_hi[k] - box.on_band[2 * k];
                (strictly_inside ? faces.inside : faces.crossing).push_back(c);
                if (!strictly_inside) continue;
                if (off[c + 1] - off[c] != 3) {
                    faces.inside_triangles = false;
                    continue;
                }
                faces.inside_flux6 += t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) -
                                      t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
                                      t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
            }
            if (!all_finite) finite = false;
            found[w] = std::move(faces);
        });
    });
    if (!finite) throw std::invalid_argument("clip_by_box: the mesh has points with non-finite coordinates");
    if (found.size() == 1) return std::move(found.front());
    BoxFaces faces;
    std::size_t inside = 0, crossing = 0;
    for (const BoxFaces& f : found) inside += f.inside.size(), crossing += f.crossing.size();
    faces.inside.reserve(inside);
    faces.crossing.reserve(crossing);
    for (const BoxFaces& f : found) {
        faces.inside.insert(faces.inside.end(), f.inside.begin(), f.inside.end());
        faces.crossing.insert(faces.crossing.end(), f.crossing.begin(), f.crossing.end());
        faces.inside_flux6 += f.inside_flux6;
        faces.inside_triangles = faces.inside_triangles && f.inside_triangles;
    }
    return faces;
}

// A corner of a face being cut: a point of the mesh (id < np) or a cut point (id >= np).
struct Corner {
    vtkIdType id;
    std::array<double, 3> x;
};

// A cut point: where, and as which mix of at most three mesh points (for the point arrays).
struct CutPoint {
    std::array<double, 3> x;
    std::array<vtkIdType, 3> from{};
    std::array<double, 3> weight{};
    int count = 0;
    std::array<vtkIdType, 2> ends{};  // the corners of the edge it cuts
    unsigned on_planes = 0;           // later planes it lies on, as a boundary of their cut
};

struct EdgeKey {
    vtkIdType a, b;
    int face;
    bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.a) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(k.b) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(k.face));
    }
};

// Cuts faces by the box planes, sharing the cut points between faces.
class Cutter {
public:
    Cutter(const ClipBox& box, vtkIdType np) : box_(box), np_(np) {}

    // The polygon of a face's part inside the box; empty when nothing is left.
    std::vector<Corner> cut(std::vector<Corner> polygon) {
        std::vector<Corner> next;
        for (int f = 0; f < 6 && polygon.size() >= 3; ++f) {
            const int k = f / 2;
            const double sign = f % 2 == 0 ? 1.0 : -1.0;  // outward
            const double plane = box_.plane[std::size_t(f)];
            const auto inward = [&](const Corner& c) {
                const double d = sign * (plane - c.x[std::size_t(k)]);
                return std::abs(d) <= box_.on_band[std::size_t(f)] ? 0.0 : d;
            };
            next.clear();
            const std::size_t n = polygon.size();
            // A face lying in the plane is left to the cap, in both boxes.
            if (std::all_of(polygon.begin(), polygon.end(), [&](const Corner& c) { return inward(c) == 0.0; }))
                return {};
            // Where the plane cuts the face, its cut points within the band are on the boundary
            // the cut leaves, as the model's points there are: stored on the plane, the caps
            // meet them. A face that only touches the band keeps its points off the plane.
            if (std::any_of(polygon.begin(), polygon.end(), [&](const Corner& c) { return inward(c) < 0.0; }))
                for (const Corner& c : polygon)
                    if (c.id >= np_ && inward(c) == 0.0) points_[std::size_t(c.id - np_)].on_planes |= 1u << f;
            for (std::size_t i = 0; i < n; ++i) {
                const Corner& a = polygon[i];
                const Corner& b = polygon[(i + 1) % n];
                const double da = inward(a), db = inward(b);
                if (da >= 0.0) next.push_back(a);
                if ((da > 0.0 && db < 0.0) || (da < 0.0 && db > 0.0)) next.push_back(cut_point(a, b, f, k, sign));
            }
            polygon.swap(next);
        }
        if (polygon.size() < 3) polygon.clear();
        return polygon;
    }

    const std::vector<CutPoint>& cut_points() const { return points_; }
    unsigned planes_of(const double* x) const { return surfacic::planes_of(box_, x); }

    // Edge ends given new ids: local(id) for a mesh point (-1 when no kept face uses it),
    // base + index for a cut point.
    template <typename Local> void renumber_ends(const Local& local, vtkIdType base) {
        for (CutPoint& c : points_)
            for (vtkIdType& end : c.ends) end = end < np_ ? local(end) : base + (end - np_);
    }

private:
    Corner cut_point(const Corner& a, const Corner& b, int f, int k, double sign) {
        const Corner& p = a.id < b.id ? a : b;  // from the lower id, so both faces of the edge agree
        const Corner& q = a.id < b.id ? b : a;
        const EdgeKey key{p.id, q.id, f};
        auto it = ids_.find(key);
        if (it != ids_.end()) return {it->second, points_[std::size_t(it->second - np_)].x};
        const double plane = box_.plane[std::size_t(f)];
        const double dp = sign * (plane - p.x[std::size_t(k)]), dq = sign * (plane - q.x[std::size_t(k)]);
        const double t = dp / (dp - dq);
        CutPoint c;
        for (int a3 = 0; a3 < 3; ++a3) c.x[std::size_t(a3)] = p.x[std::size_t(a3)] + t * (q.x[std::size_t(a3)] - p.x[std::size_t(a3)]);
        c.x[std::size_t(k)] = plane;
        mix(c, p, 1.0 - t);
        mix(c, q, t);
        c.ends = {p.id, q.id};
        const vtkIdType id = np_ + static_cast<vtkIdType>(points_.size());
        points_.push_back(c);
        ids_.emplace(key, id);
        return {id, c.x};
    }

    // Adds weight times the mesh points behind corner to c's mix.
    void mix(CutPoint& c, const Corner& corner, double weight) const {
        if (corner.id < np_) {
            add(c, corner.id, weight);
            return;
        }
        const CutPoint& parent = points_[std::size_t(corner.id - np_)];
        for (int i = 0; i < parent.count; ++i) add(c, parent.from[std::size_t(i)], weight * parent.weight[std::size_t(i)]);
    }

    static void add(CutPoint& c, vtkIdType id, double weight) {
        for (int i = 0; i < c.count; ++i)
            if (c.from[std::size_t(i)] == id) {
                c.weight[std::size_t(i)] += weight;
                return;
            }
        if (c.count < 3) {
            c.from[std::size_t(c.count)] = id;
            c.weight[std::size_t(c.count)] = weight;
            ++c.count;
        }
    }

    const ClipBox& box_;
    vtkIdType np_;
    std::vector<CutPoint> points_;
    std::unordered_map<EdgeKey, vtkIdType, EdgeKeyHash> ids_;
};

// Twice the area of a polygon (Newell's normal length).
double twice_area(const std::vector<Corner>& polygon) {
    double n[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const auto& a = polygon[i].x;
        const auto& b = polygon[(i + 1) % polygon.size()].x;
        n[0] += (a[1] - b[1]) * (a[2] + b[2]);
        n[1] += (a[2] - b[2]) * (a[0] + b[0]);
        n[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// The triangles kept, each with its face, as corners (mesh ids or cut ids).
struct Kept {
    core::FillBuffer<vtkIdType> corners;  // three per triangle
    core::FillBuffer<vtkIdType> faces;    // one per triangle
};

Kept cut_faces(vtkPolyData* polydata, const BoxFaces& faces, Cutter& cutter, double area_limit) {
    Kept kept;
    const PointReader points(polydata->GetPoints());
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType) {
        // The crossing faces first, one after the other in ascending order, as the cut points
        // are numbered in the order they are made: each face's triangles, as a fan.
        const std::vector<vtkIdType>& crossing = faces.crossing;
        std::vector<vtkIdType> cut_corners;
        std::vector<std::size_t> cut_start(crossing.size() + 1, 0);
        std::vector<Corner> polygon;
        for (std::size_t i = 0; i < crossing.size(); ++i) {
            const vtkIdType c = crossing[i];
            polygon.clear();
            for (auto j = off[c]; j < off[c + 1]; ++j) {
                Corner corner{static_cast<vtkIdType>(conn[j]), {}};
                points.get(corner.id, corner.x.data());
                polygon.push_back(corner);
            }
            polygon = cutter.cut(std::move(polygon));
            bool keep = !polygon.empty();
            if (keep && !(twice_area(polygon) > area_limit)) {
                unsigned common = 0x3F;
                for (const Corner& corner : polygon) common &= cutter.planes_of(corner.x.data());
                keep = !on_one_box_edge(common);
            }
            if (keep)
                for (std::size_t k = 1; k + 1 < polygon.size(); ++k)
                    for (const Corner* p : {&polygon[0], &polygon[k], &polygon[k + 1]}) cut_corners.push_back(p->id);
            cut_start[i + 1] = cut_corners.size();
        }

        // Then every face in ascending order, on several threads: each range of the inside faces
        // takes the crossing faces that fall before its end.
        const std::vector<vtkIdType>& inside = faces.inside;
        const std::size_t ni = inside.size();
        const auto crossing_before = [&](std::size_t i) {  // crossing faces under inside[i]
            if (i >= ni) return crossing.size();
            return static_cast<std::size_t>(std::lower_bound(crossing.begin(), crossing.end(), inside[i]) -
                                            crossing.begin());
        };
        const auto inside_triangles = [&](vtkIdType c) { return static_cast<std::size_t>(off[c + 1] - off[c] - 2); };
        const unsigned ranges = ni == 0 ? 1 : core::parallel_range_count(ni, kFacesPerRange);
        std::vector<std::size_t> before(ranges + 1, 0);
        const auto count = [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t n = (cut_start[crossing_before(end)] - cut_start[begin == 0 ? 0 : crossing_before(begin)]) / 3;
            for (std::size_t i = begin; i < end; ++i) n += inside_triangles(inside[i]);
            before[w + 1] = n;
        };
        const auto write = [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t at = before[w];
            std::size_t x = begin == 0 ? 0 : crossing_before(begin);
            const std::size_t x_end = crossing_before(end);
            std::size_t i = begin;
            while (i < end || x < x_end) {
                if (x == x_end || (i < end && inside[i] < crossing[x])) {
                    const vtkIdType c = inside[i++];
                    const auto first = off[c];
                    for (auto k = first + 1; k + 1 < off[c + 1]; ++k, ++at) {
                        kept.corners[3 * at] = static_cast<vtkIdType>(conn[first]);
                        kept.corners[3 * at + 1] = static_cast<vtkIdType>(conn[k]);
                        kept.corners[3 * at + 2] = static_cast<vtkIdType>(conn[k + 1]);
                        kept.faces[at] = c;
                    }
                } else {
                    for (std::size_t j = cut_start[x]; j < cut_start[x + 1]; j += 3, ++at) {
                        std::copy_n(&cut_corners[j], 3, &kept.corners[3 * at]);
                        kept.faces[at] = crossing[x];
                    }
                    ++x;
                }
            }
        };
        if (ni == 0) count(0, 0, 0);
        else core::parallel_ranges(ni, kFacesPerRange, count);
        for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
        kept.corners.resize(3 * before.back());
        kept.faces.resize(before.back());
        if (ni == 0) write(0, 0, 0);
        else core::parallel_ranges(ni, kFacesPerRange, write);
    });
    return kept;
}

// The mesh points the kept faces use, ascending. The kept corners and the cut points' edge
// ends are renumbered onto them: i for used[i], used.size() + c for cut point c; so what
// follows costs as much as the piece, not the model.
std::vector<vtkIdType> number_used_points(Kept& kept, Cutter& cutter, vtkIdType np) {
    const geom::UsedIds used(kept.corners, np);
    const auto nu = static_cast<vtkIdType>(used.ascending().size());
    used.relabel(kept.corners, nu);
    cutter.renumber_ends([&](vtkIdType id) { return used.local(id); }, nu);
    return used.ascending();
}

// Where each corner id (used point index, or nu + cut index) ends: the point it merged into.
struct Merged {
    std::vector<vtkIdType> cut_rep;   // per cut point: a used point index or nu + cut index
    std::vector<char> near_plane;     // per used point: it lies near a box plane
    double diag2 = 0.0;               // squared diagonal of the used points' bounds
};

// A cut point stored at the very coordinates of a kept end of the edge it cuts becomes that
// end (faces that collapse are dropped). Cut points of different edges join only when the
// output would store them at the very same coordinates:
// sheets of the model a hair apart keep their own points. The mesh's own points never move;
// coordinates are compared as the output stores them.
Merged merge_cut_points(vtkPolyData* polydata, const std::vector<vtkIdType>& used, const Cutter& cutter,
                        const ClipBox& box, bool float_points) {
    const auto np = static_cast<vtkIdType>(used.size());
    const auto& cut = cutter.cut_points();
    const PointReader points(polydata->GetPoints());
    Merged m;

    std::vector<double> cut_xyz(3 * cut.size());
    for (std::size_t c = 0; c < cut.size(); ++c) {
        const std::array<double, 3> y = stored_cut_point(box, cut[c].x, cut[c].on_planes);
        for (std::size_t k = 0; k < 3; ++k)
            cut_xyz[3 * c + k] = float_points ? static_cast<double>(static_cast<float>(y[k])) : y[k];
    }
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    auto grow = [&](const double* x) {
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], x[k]), hi[k] = std::max(hi[k], x[k]);
    };
    double x[3];
    {
        // Bounds of the used points per range, then joined (min and max in any order agree).
        std::vector<std::array<double, 6>> range_bounds(core::parallel_range_count(std::size_t(np), kFacesPerRange));
        core::parallel_ranges(std::size_t(np), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::array<double, 6> b{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
            double y[3];
            for (std::size_t i = begin; i < end; ++i) {
                points.get(used[i], y);
                for (int k = 0; k < 3; ++k) b[k] = std::min(b[k], y[k]), b[3 + k] = std::max(b[3 + k], y[k]);
            }
            range_bounds[w] = b;
        });
        for (const auto& b : range_bounds) grow(b.data()), grow(b.data() + 3);
    }
    for (std::size_t c = 0; c < cut.size(); ++c) grow(&cut_xyz[3 * c]);
    m.diag2 = (hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) + (hi[2] - lo[2]) * (hi[2] - lo[2]);
    const double tol = std::isfinite(m.diag2) ? 1e-6 * std::sqrt(m.diag2) : 0.0;

    m.near_plane.resize(static_cast<std::size_t>(np));
    core::parallel_ranges(std::size_t(np), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned) {
        double y[3];
        for (std::size_t i = begin; i < end; ++i) {
            points.get(used[i], y);
            char near = 0;
            for (std::size_t f = 0; f < 6; ++f)
                if (std::abs(y[f / 2] - box.plane[f]) <= tol + box.on_band[f]) near = 1;
            m.near_plane[i] = near;
        }
    });

    // Cut points in the order made: an end that is a cut point is settled before. A cut point
    // becomes an end of its edge only where the output stores both alike: moved any further,
    // the boundary would leave the plane in the box that holds that end and stay on it in the
    // box across, and the two pieces would no longer meet there.
    m.cut_rep.resize(cut.size());
    for (std::size_t c = 0; c < cut.size(); ++c) {
        m.cut_rep[c] = np + static_cast<vtkIdType>(c);
        double best = 0.0;
        for (vtkIdType end : cut[c].ends) {
            if (end < 0) continue;  // outside the box
            const vtkIdType to = end < np ? end : m.cut_rep[std::size_t(end - np)];
            double y[3];
            if (to < np) points.get(used[std::size_t(to)], y);
            else std::copy_n(&cut_xyz[3 * std::size_t(to - np)], 3, y);
            double d2 = 0.0;
            for (std::size_t k = 0; k < 3; ++k) d2 += (cut_xyz[3 * c + k] - y[k]) * (cut_xyz[3 * c + k] - y[k]);
            if (d2 <= best) best = d2, m.cut_rep[c] = to;
        }
    }
    // Points the output would store at the very same coordinates are one point: the file
    // could not tell them apart (cut points of sheets lying on one another, of a flat
    // triangle's two cut edges). Welded: the mesh points near a plane, in order, then the cut
    // points left on their own; a cut point takes the first of its coordinates, a mesh point
    // before any cut point. The mesh points themselves never move.
    std::vector<double> weld_xyz;
    std::vector<vtkIdType> weld_id;  // used point index, or np + cut index
    for (vtkIdType i = 0; i < np; ++i) {
        if (!m.near_plane[std::size_t(i)]) continue;
        points.get(used[std::size_t(i)], x);
        if (float_points)
            for (double& v : x) v = static_cast<double>(static_cast<float>(v));
        weld_xyz.insert(weld_xyz.end(), x, x + 3);
        weld_id.push_back(i);
    }
    const std::size_t mesh_items = weld_id.size();
    for (std::size_t c = 0; c < cut.size(); ++c) {
        if (m.cut_rep[c] != np + static_cast<vtkIdType>(c)) continue;
        weld_xyz.insert(weld_xyz.end(), &cut_xyz[3 * c], &cut_xyz[3 * c + 3]);
        weld_id.push_back(np + static_cast<vtkIdType>(c));
    }
    std::vector<std::uint32_t> first(weld_id.size());
    geom::first_of_equal_keys<geom::WeldKey<double>>(
        weld_id.size(), [&](std::size_t i) { return geom::weld_key(&weld_xyz[3 * i]); }, first.data());
    for (std::size_t j = mesh_items; j < weld_id.size(); ++j)
        m.cut_rep[std::size_t(weld_id[j] - np)] = weld_id[first[j]];
    // A cut point that snapped onto an earlier cut point follows where that one went (earlier
    // points are settled first, so one pass does).
    for (std::size_t c = 0; c < cut.size(); ++c) {
        const vtkIdType to = m.cut_rep[c];
        if (to >= np && to != np + static_cast<vtkIdType>(c)) m.cut_rep[c] = m.cut_rep[std::size_t(to - np)];
    }
    return m;
}

// The mesh of the kept triangles on their merged points, without those that collapse and
// those without area lying along a box edge: a cut along that edge can leave triangles whose
// corners all lie on it, no surface but a false boundary for the caps. The
// mesh's own triangles away from the planes are kept as they are. Points: the mesh points
// used, in order, then the cut points used. Null when no triangle is left.
vtkSmartPointer<vtkPolyData> kept_mesh(vtkPolyData* polydata, const Kept& kept, const std::vector<vtkIdType>& used,
                                       const Cutter& cutter, const ClipBox& box) {
    const auto np = static_cast<vtkIdType>(used.size());
    const auto& cut = cutter.cut_points();
    const int data_type = polydata->GetPoints()->GetDataType();
    const Merged merged = merge_cut_points(polydata, used, cutter, box, data_type == VTK_FLOAT);
    auto final_id = [&](vtkIdType id) { return id < np ? id : merged.cut_rep[std::size_t(id - np)]; };
    // The triangles left, on final ids: sorted out on several threads, written in order.
    const double area_limit = 1e-12 * merged.diag2;
    const PointReader points(polydata->GetPoints());
    auto near_plane = [&](vtkIdType id) { return id >= np || merged.near_plane[std::size_t(id)]; };
    auto keeps = [&](std::size_t t, vtkIdType ids[3]) {
        for (std::size_t k = 0; k < 3; ++k) ids[k] = final_id(kept.corners[3 * t + k]);
        if (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2]) return false;
        if (!near_plane(ids[0]) && !near_plane(ids[1]) && !near_plane(ids[2])) return true;
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k) {
            if (ids[k] < np) points.get(used[std::size_t(ids[k])], p[k].data());
            else p[k] = Eigen::Vector3d(cut[std::size_t(ids[k] - np)].x.data());
        }
        if ((p[1] - p[0]).cross(p[2] - p[0]).norm() > area_limit) return true;
        return !on_one_box_edge(planes_of(box, p[0].data()) & planes_of(box, p[1].data()) & planes_of(box, p[2].data()));
    };
    const std::size_t nt = kept.faces.size();
    std::vector<std::size_t> before(core::parallel_range_count(nt, kFacesPerRange) + 1, 0);
    std::vector<char> kept_here(nt);  // each triangle's answer, for the writing pass
    core::parallel_ranges(nt, kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::size_t n = 0;
        vtkIdType ids[3];
        for (std::size_t t = begin; t < end; ++t) {
            kept_here[t] = keeps(t, ids) ? 1 : 0;
            n += std::size_t(kept_here[t]);
        }
        before[w + 1] = n;
    });
    for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
    if (before.back() == 0) return nullptr;
    core::FillBuffer<vtkIdType> corners(3 * before.back());
    core::FillBuffer<vtkIdType> faces(before.back());
    core::parallel_ranges(nt, kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::size_t at = before[w];
        for (std::size_t t = begin; t < end; ++t) {
            if (!kept_here[t]) continue;
            for (std::size_t k = 0; k < 3; ++k) corners[3 * at + k] = final_id(kept.corners[3 * t + k]);
            faces[at++] = kept.faces[t];
        }
    });

    // Output numbering: mesh points used, in order, then cut points used.
    std::vector<std::uint8_t> mesh_used(static_cast<std::size_t>(np), 0), cut_used(cut.size(), 0);
    core::parallel_ranges(corners.size(), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const vtkIdType id = corners[i];
            std::uint8_t& flag = id < np ? mesh_used[std::size_t(id)] : cut_used[std::size_t(id - np)];
            std::atomic_ref<std::uint8_t>(flag).store(1, std::memory_order_relaxed);
        }
    });
    // Used mesh points numbered in order: each range counts its own, then numbers from its offset.
    std::vector<vtkIdType> mesh_new(static_cast<std::size_t>(np), -1), cut_new(cut.size(), -1);
    std::vector<std::size_t> first_new(core::parallel_range_count(std::size_t(np), kFacesPerRange) + 1, 0);
    core::parallel_ranges(std::size_t(np), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
        first_new[w + 1] = static_cast<std::size_t>(
            std::count(mesh_used.begin() + std::ptrdiff_t(begin), mesh_used.begin() + std::ptrdiff_t(end), 1));
    });
    for (std::size_t w = 1; w < first_new.size(); ++w) first_new[w] += first_new[w - 1];
    std::vector<vtkIdType> mesh_from(first_new.back());
    core::parallel_ranges(std::size_t(np), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::size_t next = first_new[w];
        for (std::size_t i = begin; i < end; ++i)
            if (mesh_used[i]) mesh_new[i] = static_cast<vtkIdType>(next), mesh_from[next++] = used[i];
    });
    auto total = static_cast<vtkIdType>(mesh_from.size());
    for (std::size_t i = 0; i < cut.size(); ++i)
        if (cut_used[i]) cut_new[i] = total++;
    core::parallel_ranges(corners.size(), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            vtkIdType& id = corners[i];
            id = id < np ? mesh_new[std::size_t(id)] : cut_new[std::size_t(id - np)];
        }
    });

    auto out = vtkSmartPointer<vtkPolyData>::New();
    auto out_points = vtkSmartPointer<vtkPoints>::New();
    out_points->SetDataType(data_type);
    out_points->SetNumberOfPoints(total);
    if (auto* f = vtkFloatArray::FastDownCast(out_points->GetData()); f && data_type == VTK_FLOAT) {
        float* dst = f->GetPointer(0);  // float to double and back is exact
        core::parallel_ranges(mesh_from.size(), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned) {
            double y[3];
            for (std::size_t k = begin; k < end; ++k) {
                points.get(mesh_from[k], y);
                snap_to_planes(box, y);
                for (std::size_t a = 0; a < 3; ++a) dst[3 * k + a] = static_cast<float>(y[a]);
            }
        });
    } else if (auto* d = vtkDoubleArray::FastDownCast(out_points->GetData()); d && data_type == VTK_DOUBLE) {
        double* dst = d->GetPointer(0);
        core::parallel_ranges(mesh_from.size(), kFacesPerRange, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t k = begin; k < end; ++k) {
                points.get(mesh_from[k], dst + 3 * k);
                snap_to_planes(box, dst + 3 * k);
            }
        });
    } else {
        double x[3];
        for (std::size_t k = 0; k < mesh_from.size(); ++k) {
            points.get(mesh_from[k], x);
            snap_to_planes(box, x);
            out_points->SetPoint(static_cast<vtkIdType>(k), x);
        }
    }
    for (std::size_t i = 0; i < cut.size(); ++i)
        if (cut_new[i] >= 0) out_points->SetPoint(cut_new[i], stored_cut_point(box, cut[i].x, cut[i].on_planes).data());
    out->SetPoints(out_points);

    vtkPointData* in_pd = polydata->GetPointData();
    if (in_pd->GetNumberOfArrays() > 0) {
        vtkPointData* out_pd = out->GetPointData();
        out_pd->CopyAllocate(in_pd, total);
        std::vector<vtkIdType> to(mesh_from.size());
        for (std::size_t k = 0; k < to.size(); ++k) to[k] = static_cast<vtkIdType>(k);
        out_pd->CopyData(in_pd, geom::id_list(mesh_from), geom::id_list(to));
        vtkNew<vtkIdList> ids;
        for (std::size_t i = 0; i < cut.size(); ++i) {
            if (cut_new[i] < 0) continue;
            ids->SetNumberOfIds(cut[i].count);
            double weights[3];
            for (int j = 0; j < cut[i].count; ++j) {
                ids->SetId(j, cut[i].from[std::size_t(j)]);
                weights[j] = cut[i].weight[std::size_t(j)];
            }
            out_pd->InterpolatePoint(in_pd, cut_new[i], ids, weights);
        }
    }

    out->SetPolys(geom::triangle_cells(static_cast<vtkIdType>(faces.size()),
                                       [&](vtkIdType t, int k) { return corners[std::size_t(3 * t + k)]; }));
    corners = {};

    vtkCellData* in_cd = polydata->GetCellData();
    if (in_cd->GetNumberOfArrays() > 0) {
        const vtkIdType first_poly = polydata->GetNumberOfVerts() + polydata->GetNumberOfLines();
        if (first_poly > 0)
            for (auto& f : faces) f += first_poly;
        geom::gather_attributes(in_cd, out->GetCellData(), faces);
    }
    return out;
}

}  // namespace

namespace {

// The clip of the faces listed (ascending), or of every face without a list.
vtkSmartPointer<vtkPolyData> clip_faces(vtkPolyData* polydata, const ClipBox& box, const Xyz& size,
                                        const std::vector<vtkIdType>* candidates, ClipFaces* seen = nullptr) {
    BoxFaces faces = faces_meeting_box(polydata, box, candidates);
    if (seen && faces.inside_triangles) {
        seen->crossing = faces.crossing;
        seen->inside_flux6 = faces.inside_flux6;
        seen->known = true;
    }
    if (faces.inside.empty() && faces.crossing.empty()) {
        logger().debug("clip_by_box: no face meets the box");
        return nullptr;
    }
    // A cut part with less area than this is a sliver along a box edge: dropped.
    const double diag2 = size[0] * size[0] + size[1] * size[1] + size[2] * size[2];
    Cutter cutter(box, polydata->GetNumberOfPoints());
    Kept kept = cut_faces(polydata, faces, cutter, 1e-12 * diag2);
    if (kept.faces.empty()) {
        logger().debug("clip_by_box: nothing left after the cuts");
        return nullptr;
    }
    const std::vector<vtkIdType> used = number_used_points(kept, cutter, polydata->GetNumberOfPoints());
    return kept_mesh(polydata, kept, used, cutter, box);
}

std::optional<ClipBox> checked_box(vtkPolyData* polydata, const Xyz& center, const Xyz& size) {
    if (!polydata || !polydata->GetPoints() || polydata->GetNumberOfPolys() == 0) return std::nullopt;
    std::optional<ClipBox> box = clip_box(center, size);
    if (!box) logger().debug("clip_by_box: empty or invalid box");
    return box;
}

}  // namespace

vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* polydata, const Xyz& center, const Xyz& size,
                                         const cutkit::FaceGrid* grid) {
    const std::optional<ClipBox> box = checked_box(polydata, center, size);
    if (!box) return nullptr;
    if (!grid) return clip_faces(polydata, *box, size, nullptr);
    const std::vector<vtkIdType> candidates = grid->faces_near(box->lo, box->hi);
    return clip_faces(polydata, *box, size, &candidates);
}

std::vector<vtkIdType> clip_candidates(const Xyz& center, const Xyz& size, const cutkit::FaceGrid& grid) {
    const std::optional<ClipBox> box = clip_box(center, size);
    if (!box) return {};
    return grid.faces_near(box->lo, box->hi);
}

vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* polydata, const Xyz& center, const Xyz& size,
                                         const std::vector<vtkIdType>& candidates, ClipFaces* seen) {
    const std::optional<ClipBox> box = checked_box(polydata, center, size);
    if (!box) return nullptr;
    return clip_faces(polydata, *box, size, &candidates, seen);
}

}  // namespace morcela::surfacic
