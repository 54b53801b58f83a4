/*
 * Turns one flat cap of a model piece into the stepped face of a lap joint: a raised lip or a
 * sunken groove. The build snaps the lap region to a float grid, cuts it out of the cap, and makes
 * four groups of triangle patches: the remaining flat, the walls, an optional sloping band and the
 * end flat. The patches share no vertices, so they meet only through equal float coordinates, and
 * a last test welds them and compares their open edges with the cap outline. Most geometric
 * failures give no result, which leaves the face flat, while an exhausted point budget throws.
 */
#include "lap_joint/lap_surfaces.hpp"

#include "core/log.hpp"
#include "core/radix_sort.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "geom/triangle_wrapper.hpp"
#include "lap_joint/lap_curves.hpp"
#include "surfacic/cap_triangulation.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace morcela::lap_joint {

using surfacic::Uv;
using surfacic::Xyz;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_surfaces"); }

// Coordinate indices (0 to 2) of the two in-plane axes and of the axis normal to the cap. They
// must be a permutation, since to_3d writes each of the three coordinates through one of them.
struct Frame {
    int u, v, fixed;
};

using Ring = std::vector<Uv>;

// One component as oriented, deduplicated rings: exterior counter-clockwise, holes clockwise;
// rings under 3 points are dropped (a component without exterior is skipped).
struct Component {
    Ring exterior;
    std::vector<Ring> holes;
};

// A positive signed area means counter-clockwise, so (0,0), (1,0), (1,1), (0,1) is kept when ccw
// is true and reversed when it is false. Wall orientation rests on this, because wall_pd derives
// its facing from the ring direction alone.
Ring oriented(Ring ring, bool ccw) {
    if ((surfacic::signed_area_2d(ring) > 0) != ccw) std::reverse(ring.begin(), ring.end());
    return ring;
}

// Rings are deduplicated before they are counted, so a sliver whose points merge to fewer than
// three vanishes here. A hole dropped this way is simply filled, while a dropped exterior takes
// its holes with it.
std::vector<Component> oriented_components(const GEOSGeometry* region) {
    std::vector<Component> out;
    if (geom::is_empty(region)) return out;
    for (const auto& part : geom::polygon_rings(region)) {
        Component c;
        c.exterior = detail::dedup_ring(surfacic::from_ring(part.exterior));
        if (c.exterior.size() < 3) continue;
        c.exterior = oriented(std::move(c.exterior), true);
        for (const auto& h : part.holes) {
            Ring hole = detail::dedup_ring(surfacic::from_ring(h));
            if (hole.size() >= 3) c.holes.push_back(oriented(std::move(hole), false));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Directions set by oriented_components are kept, so walls raised on hole rings face into the
// holes without a separate case.
std::vector<Ring> all_rings(const std::vector<Component>& comps) {
    std::vector<Ring> rings;
    for (const auto& c : comps) {
        rings.push_back(c.exterior);
        for (const auto& h : c.holes) rings.push_back(h);
    }
    return rings;
}

// A float mesh of 3D points and triangles, each triangle's first and third corners swapped when flip.
vtkSmartPointer<vtkPolyData> pd_from_tris(const std::vector<Xyz>& points, const std::vector<std::array<int, 3>>& tris,
                                          bool flip) {
    // Null stands for no surface; the callers test for it before storing the patch.
    if (tris.empty()) return nullptr;
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(static_cast<vtkIdType>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int k = 0; k < 3; ++k)
            coords->SetTypedComponent(static_cast<vtkIdType>(i), k, static_cast<float>(points[i][static_cast<std::size_t>(k)]));
    // The points hold the float array itself, so the stored coordinates are the rounded values
    // that surfaces_close_cap later matches. Equal doubles in two patches round to equal floats
    // and therefore still meet.
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetData(coords);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    polys->AllocateExact(static_cast<vtkIdType>(tris.size()), static_cast<vtkIdType>(3 * tris.size()));
    for (const auto& t : tris) {
        const vtkIdType ids[3] = {flip ? t[2] : t[0], t[1], flip ? t[0] : t[2]};
        polys->InsertNextCell(3, ids);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetPolys(polys);
    return pd;
}

// Places an in-plane point at level w on the fixed axis. With u=1, v=2, fixed=0, the point (5, 7)
// at w=3 becomes (3, 5, 7).
Xyz to_3d(const Uv& p, double w, const Frame& f) {
    Xyz out{};
    out[static_cast<std::size_t>(f.u)] = p[0];
    out[static_cast<std::size_t>(f.v)] = p[1];
    out[static_cast<std::size_t>(f.fixed)] = w;
    return out;
}

// Builds a strip of two triangles per ring edge, with point i at za and point n+i at zb. For n=4
// the last edge, i=3, wraps to j=0 and gives (3, 0, 4) and (3, 4, 7). Along a counter-clockwise
// ring in a right-handed frame, the normals point away from the region when zb is above za and
// into it when zb is below. One flip value therefore serves both the lip, whose walls face
// outwards, and the groove, whose walls face its void.
vtkSmartPointer<vtkPolyData> wall_pd(const Ring& ring, const Frame& f, double za, double zb, bool flip) {
    const std::size_t n = ring.size();
    if (n < 3) return nullptr;
    std::vector<Xyz> pts;
    pts.reserve(2 * n);
    for (const auto& p : ring) pts.push_back(to_3d(p, za, f));
    for (const auto& p : ring) pts.push_back(to_3d(p, zb, f));
    std::vector<std::array<int, 3>> tris;
    tris.reserve(2 * n);
    const int ni = static_cast<int>(n);
    for (int i = 0; i < ni; ++i) {
        const int j = (i + 1) % ni;
        tris.push_back({i, j, ni + j});
        tris.push_back({i, ni + j, ni + i});
    }
    return pd_from_tris(pts, tris, flip);
}

void add_walls(const std::vector<Component>& comps, const Frame& f, double za, double zb, bool flip,
               std::vector<vtkSmartPointer<vtkPolyData>>& out) {
    for (const auto& ring : all_rings(comps))
        if (auto w = wall_pd(ring, f, za, zb, flip)) out.push_back(w);
}

// Seeds of the areas a chamfer band must not cover: the inner flat and the voids enclosed
// by a ring-shaped outer region.
std::vector<Uv> band_hole_seeds(const GEOSGeometry* outer_region, const GEOSGeometry* inner_region) {
    std::vector<Uv> seeds;
    for (const auto& c : geom::polygon_parts(inner_region)) {
        const auto rings = geom::polygon_rings(c.get());
        // A part whose exterior collapses has no ring among the band's segments. A seed there
        // would have nothing to stop it and would erase the band around it.
        if (rings.empty() || detail::dedup_ring(surfacic::from_ring(rings.front().exterior)).size() < 3) continue;
        if (auto p = geom::representative_point(c.get())) seeds.push_back({(*p)[0], (*p)[1]});
    }
    for (const auto& part : geom::polygon_rings(outer_region)) {
        for (const auto& h : part.holes) {
            const Ring hole = detail::dedup_ring(surfacic::from_ring(h));
            if (hole.size() < 3) continue;
            geom::GeosGeom filled = geom::make_polygon(surfacic::to_ring(hole));
            // Another part of the region may lie as an island inside this hole. Subtracting the
            // region keeps the seeds in the true voids, off such islands, and gives one seed to
            // each void that remains.
            geom::GeosGeom voids = geom::difference(filled.get(), outer_region);
            for (const auto& v : geom::polygon_parts(voids.get()))
                if (auto p = geom::representative_point(v.get())) seeds.push_back({(*p)[0], (*p)[1]});
        }
    }
    return seeds;
}

// A point of the plane as a GEOS point.
geom::GeosGeom make_point(double u, double v) {
    GEOSContextHandle_t ctx = geom::geos_context();
    return geom::geos_checked(GEOSGeom_createPointFromXY_r(ctx, u, v), "point");
}

// Triangulates the area between the outer and inner rings in the plane, then lifts each vertex to
// the level of the ring it came from. Returns null when a ring set is missing, no seed is given,
// or the triangulation fails or changes the points; build_lap_face then replaces the band with
// straight walls.
vtkSmartPointer<vtkPolyData> band_pd(const std::vector<Ring>& outer_rings, const std::vector<Ring>& inner_rings,
                                     const Frame& f, double z_outer, double z_inner, bool flip, const std::string& tag,
                                     const std::vector<Uv>& seeds, const GEOSGeometry* outer_region,
                                     const GEOSGeometry* inner_region) {
    std::vector<Uv> pts;
    std::vector<double> heights;
    std::vector<std::array<int, 2>> segs;
    int n_outer = 0, n_inner = 0;
    // Appends each ring as a closed loop of segments, with heights kept parallel to pts. Indices
    // start at base, so a three-point ring added after four points gives segments 4-5, 5-6 and
    // 6-4.
    auto add_rings = [&](const std::vector<Ring>& rings, double z, int& count) {
        for (const auto& given : rings) {
            const Ring ring = detail::dedup_ring(given);
            if (ring.size() < 3) continue;
            ++count;
            const int base = static_cast<int>(pts.size());
            const int n = static_cast<int>(ring.size());
            for (int i = 0; i < n; ++i) {
                pts.push_back(ring[static_cast<std::size_t>(i)]);
                heights.push_back(z);
                segs.push_back({base + i, base + (i + 1) % n});
            }
        }
    };
    add_rings(outer_rings, z_outer, n_outer);
    add_rings(inner_rings, z_inner, n_inner);
    if (n_outer == 0 || n_inner == 0) return nullptr;
    if (seeds.empty()) {
        logger().warning("LapJoint[", tag, "] chamfer band without hole seed");
        return nullptr;
    }
    geom::TriangulateInput in;
    in.points.resize(static_cast<Eigen::Index>(pts.size()), 2);
    for (std::size_t i = 0; i < pts.size(); ++i) in.points.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
    in.segments.resize(static_cast<Eigen::Index>(segs.size()), 2);
    for (std::size_t i = 0; i < segs.size(); ++i) in.segments.row(static_cast<Eigen::Index>(i)) << segs[i][0], segs[i][1];
    in.holes.resize(static_cast<Eigen::Index>(seeds.size()), 2);
    for (std::size_t i = 0; i < seeds.size(); ++i) in.holes.row(static_cast<Eigen::Index>(i)) << seeds[i][0], seeds[i][1];
    geom::TriangulateResult r;
    try {
        // The switches make Triangle respect the given segments (p) and add no points on the
        // boundary (Y). Hole seeds remove triangles outwards from each seed until segments stop
        // them.
        r = geom::triangulate(in, "pY");
    } catch (const std::exception& e) {
        logger().debug("LapJoint[", tag, "] chamfer band not triangulated: ", e.what());
        return nullptr;
    }
    if (r.triangles.rows() == 0) {
        logger().warning("LapJoint[", tag, "] chamfer band gave no triangle");
        return nullptr;
    }
    // Crossing segments make Triangle insert a point at the intersection. Such a point has no
    // entry in heights and would not exist in the neighbouring walls or flat, so the whole band is
    // given up.
    if (r.points.rows() != in.points.rows()) {
        logger().warning("LapJoint[", tag, "] chamfer band: Triangle added ", r.points.rows() - in.points.rows(),
                         " point(s)");
        return nullptr;
    }
    std::vector<Xyz> p3;
    p3.reserve(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) p3.push_back(to_3d(pts[i], heights[i], f));
    // A part of the inner region joined to the rest only at a vertex is not reached from its
    // seed: triangles whose centre lies in the inner region or outside the outer one are dropped.
    const geom::GeosPrepared inside_inner(inner_region), inside_outer(outer_region);
    std::vector<std::array<int, 3>> tris;
    tris.reserve(static_cast<std::size_t>(r.triangles.rows()));
    for (Eigen::Index t = 0; t < r.triangles.rows(); ++t) {
        const std::array<int, 3> tri{r.triangles(t, 0), r.triangles(t, 1), r.triangles(t, 2)};
        double cu = 0, cv = 0;
        for (int k : tri) cu += r.points(k, 0) / 3, cv += r.points(k, 1) / 3;
        const geom::GeosGeom centre = make_point(cu, cv);
        // The centre of a triangle is strictly inside it, so testing that one point tells which
        // side of the rings the triangle lies on.
        if (inside_inner.contains(centre.get()) || !inside_outer.intersects(centre.get())) continue;
        tris.push_back(tri);
    }
    return pd_from_tris(p3, tris, flip);
}

// Flat surfaces of every component at height z facing out_normal; false when one fails.
bool add_flats(const std::vector<Component>& comps, const Frame& f, double z, const Xyz& out_normal,
               const std::string& tag, std::vector<vtkSmartPointer<vtkPolyData>>& out) {
    for (const auto& c : comps) {
        auto flat = surfacic::triangulate_rings(c.exterior, c.holes, f.u, f.v, f.fixed, z, out_normal);
        // Flats already made for earlier components stay in out after a failure; build_lap_face
        // returns without using them.
        if (!flat || flat->GetNumberOfCells() == 0) {
            logger().warning("LapJoint[", tag, "] flat surface at ", z, " not triangulated");
            return false;
        }
        out.push_back(flat);
    }
    return true;
}


// Points numbered by their float coordinates (0 and -0 alike), in order of first sight; open
// addressing.
class FloatPointIds {
public:
    // The table size is a power of two, as the mask in slot_of needs, and at least twice the
    // expected count. For 1000 expected points it goes from 1024 to 2048 slots.
    explicit FloatPointIds(std::size_t expected) {
        std::size_t n = 1024;
        while (n < 2 * expected) n *= 2;
        slots_.assign(n, -1);
    }

    int id_of(const std::array<float, 3>& p) {
        std::array<std::uint32_t, 3> key{};
        // Adding 0.0f turns -0 into +0, whose bits differ although the values compare equal.
        // Without it, a point on a coordinate plane could get two ids and leave a false gap.
        for (std::size_t k = 0; k < 3; ++k) key[k] = std::bit_cast<std::uint32_t>(p[k] + 0.0f);
        // Growth comes before the slot is looked up, because it moves every entry. It keeps the
        // table at most half full, so the endless probe in slot_of always meets a free slot.
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        const std::size_t s = slot_of(key);
        if (slots_[s] < 0) {
            slots_[s] = static_cast<int>(keys_.size());
            keys_.push_back(key);
        }
        return slots_[s];
    }
    std::size_t size() const { return keys_.size(); }

private:
    // Returns the slot holding the key, or the free slot where it belongs, stepping to the next
    // slot on a collision and wrapping at the end.
    std::size_t slot_of(const std::array<std::uint32_t, 3>& key) const {
        std::uint64_t h = key[0] * 0x9E3779B97F4A7C15ull;
        h ^= key[1] + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= key[2] + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = static_cast<std::size_t>(h ^ (h >> 29)) & mask;; s = (s + 1) & mask)
            if (slots_[s] < 0 || keys_[static_cast<std::size_t>(slots_[s])] == key) return s;
    }

    // Ids are positions in keys_, so rebuilding the slots leaves the ids already handed out
    // unchanged.
    void grow() {
        slots_.assign(2 * slots_.size(), -1);
        for (std::size_t id = 0; id < keys_.size(); ++id) slots_[slot_of(keys_[id])] = static_cast<int>(id);
    }

    std::vector<std::array<std::uint32_t, 3>> keys_;
    std::vector<int> slots_;
};

using Edge = std::pair<int, int>;

// The points of each component's rings.
std::vector<std::size_t> ring_sizes(const std::vector<Component>& comps) {
    std::vector<std::size_t> sizes;
    for (const auto& c : comps) {
        std::size_t n = c.exterior.size();
        for (const auto& h : c.holes) n += h.size();
        sizes.push_back(n);
    }
    return sizes;
}

std::size_t total(const std::vector<std::size_t>& sizes) {
    std::size_t n = 0;
    for (std::size_t k : sizes) n += k;
    return n;
}

// Takes points from the box's budget, or throws LapBudgetExceeded.
void spend(LapBudget* budget, std::size_t points, const std::string& tag) {
    // A null budget means no limit.
    if (!budget || budget->take(points)) return;
    logger().debug("LapJoint[", tag, "] over the box's budget");
    throw LapBudgetExceeded("its surfaces need " + std::to_string(points) + " points, the box has " +
                            std::to_string(budget->left()) + " of " + std::to_string(budget->limit()) + " left");
}

}  // namespace

namespace detail {

// Adds to each component's ring points an allowance for interior points, at least a fixed minimum.
// If the minimum were 100 and the rate 4, a 10-point component would count 110 and a 50-point one
// 250. The minimum applies per component, so the sizes must not be summed beforehand.
std::size_t flat_points(const std::vector<std::size_t>& component_points) {
    std::size_t n = 0;
    for (const std::size_t k : component_points) {
        const auto steiner = static_cast<std::size_t>(std::max<long long>(
            surfacic::CAP_MIN_STEINER_POINTS, surfacic::CAP_STEINER_PER_POINT * static_cast<long long>(k)));
        n += k + steiner;
    }
    return n;
}

// Compares each point with the last one kept, not with its direct predecessor, so a run of tiny
// steps still yields a point once it has moved far enough. Points at the end that coincide with
// the first are then removed, which also opens a ring given with its first point repeated. The
// result may have fewer than three points, so callers check the size.
std::vector<Uv> dedup_ring(const std::vector<Uv>& points) {
    auto close = [](const Uv& a, const Uv& b) {
        const double du = a[0] - b[0], dv = a[1] - b[1];
        return du * du + dv * dv <= DEDUP_SQ;
    };
    std::vector<Uv> out;
    out.reserve(points.size());
    for (const auto& p : points)
        if (out.empty() || !close(out.back(), p)) out.push_back(p);
    while (out.size() > 1 && close(out.back(), out.front())) out.pop_back();
    return out;
}

// Tells whether u cross v points along the positive fixed axis: (1, 2, 0) gives 1 and (0, 2, 1)
// gives -1.
int perm_sign(int u, int v, int fixed) {
    const std::array<int, 3> t{u, v, fixed};
    return (t == std::array<int, 3>{0, 1, 2} || t == std::array<int, 3>{1, 2, 0} || t == std::array<int, 3>{2, 0, 1})
               ? 1
               : -1;
}

// Welds all patches by float coordinates and checks that their unpaired edges are exactly the
// edges of the cap outline. The stepped face can then take the place of the flat cap without
// opening a gap against the rest of the piece. Edges inside the patches must pair up in opposite
// directions; the outline itself is compared without regard to direction.
bool surfaces_close_cap(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces, const GEOSGeometry* cap_region,
                        int u_idx, int v_idx, int fixed_idx, double plane_value) {
    std::size_t corners = 0, points = 0;
    for (const auto& s : surfaces)
        if (s && s->GetPolys() && s->GetPoints()) {
            corners += 3 * static_cast<std::size_t>(s->GetPolys()->GetNumberOfCells());
            points += static_cast<std::size_t>(s->GetNumberOfPoints());
        }
    FloatPointIds ids(points + 64);
    // Each directed edge as its undirected pair and its direction: (lower, higher, higher to lower).
    std::vector<std::array<int, 3>> edges;
    edges.reserve(corners);
    std::vector<int> point_id;
    // Cleared by a cell that is not a triangle and also by a point index out of range. The visitor
    // cannot return from the outer function, so the flag is tested after each patch.
    bool triangles_only = true;
    for (const auto& s : surfaces) {
        if (!s || !s->GetPolys() || !s->GetPoints()) continue;
        const geom::PointReader reader(s->GetPoints());
        const vtkIdType np = s->GetNumberOfPoints();
        // Each point's id looked up once, when a triangle first uses it.
        point_id.assign(static_cast<std::size_t>(np), -1);
        geom::visit_cells(s->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType cells) {
            for (vtkIdType c = 0; c < cells && triangles_only; ++c) {
                if (offsets[c + 1] - offsets[c] != 3) {
                    triangles_only = false;
                    break;
                }
                int t[3];
                for (int k = 0; k < 3; ++k) {
                    const auto id = static_cast<vtkIdType>(conn[offsets[c] + k]);
                    if (id < 0 || id >= np) {
                        triangles_only = false;
                        break;
                    }
                    int& known = point_id[static_cast<std::size_t>(id)];
                    if (known < 0) {
                        double x[3];
                        reader.get(id, x);
                        known = ids.id_of({static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])});
                    }
                    t[k] = known;
                }
                if (!triangles_only) break;
                // A triangle with two corners welded, such as (a, a, b), would add a-b once each
                // way. Its two neighbours already use that edge, so the count would reach four and
                // a closed patch would be refused.
                if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
                for (int k = 0; k < 3; ++k) {
                    const int a = t[k], b = t[(k + 1) % 3];
                    edges.push_back({std::min(a, b), std::max(a, b), a < b ? 0 : 1});
                }
            }
        });
        if (!triangles_only) return false;
    }
    // Taken before the outline adds ids. Every edge index is below n, so the sort key orders pairs
    // by first then second id and stays under n*n: with n=1000, edge (2, 5) has key 2005.
    const auto n = static_cast<std::uint64_t>(ids.size());
    core::radix_sort(edges, n * n, [n](const std::array<int, 3>& e) {
        return static_cast<std::uint64_t>(e[0]) * n + static_cast<std::uint64_t>(e[1]);
    });
    // Open edges of the patch, as undirected pairs; an edge used twice must be used once each way.
    std::vector<Edge> open;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j][0] == edges[i][0] && edges[j][1] == edges[i][1]) ++j;
        // More than two uses means that sheets branch at the edge, and two uses in the same
        // direction mean that adjacent triangles face opposite ways.
        if (j - i > 2 || (j - i == 2 && edges[i][2] == edges[i + 1][2])) return false;
        if (j - i == 1) open.emplace_back(edges[i][0], edges[i][1]);
        i = j;
    }
    // The cap outline, as it is stored in the piece (float).
    std::vector<Edge> outline;
    for (const auto& part : geom::polygon_rings(cap_region)) {
        std::vector<geom::Ring> rings{part.exterior};
        rings.insert(rings.end(), part.holes.begin(), part.holes.end());
        for (const auto& r : rings) {
            std::vector<int> loop;
            for (Eigen::Index i = 0; i < r.rows(); ++i) {
                Xyz p{};
                p[static_cast<std::size_t>(u_idx)] = r(i, 0);
                p[static_cast<std::size_t>(v_idx)] = r(i, 1);
                p[static_cast<std::size_t>(fixed_idx)] = plane_value;
                // An outline point that no patch contains gets a new id, n or higher. Its edges
                // then match no open edge and the final comparison fails, so a vertex missing from
                // the patches is caught even on a straight side.
                const int id = ids.id_of({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
                // Points that become equal in float are merged here as they are in the patches,
                // otherwise the outline would hold edges from a point to itself.
                if (loop.empty() || loop.back() != id) loop.push_back(id);
            }
            while (loop.size() > 1 && loop.back() == loop.front()) loop.pop_back();
            for (std::size_t i = 0; loop.size() >= 3 && i < loop.size(); ++i)
                outline.push_back(std::minmax(loop[i], loop[(i + 1) % loop.size()]));
        }
    }
    std::sort(open.begin(), open.end());
    std::sort(outline.begin(), outline.end());
    outline.erase(std::unique(outline.begin(), outline.end()), outline.end());
    return open == outline;
}

}  // namespace detail

// The drop of the groove's sloping band, which is also the inset of its floor on each side. If
// FEMALE_FLAT_RATIO were 0.6, a 10 mm groove would give 0.5 * 0.4 * 10 = 2 mm, leaving 10 - 2 * 2
// = 6 mm flat. A width of zero or less gives no slope.
double female_extra_depth(double groove_width) {
    return groove_width > 0.0 ? 0.5 * (1.0 - FEMALE_FLAT_RATIO) * groove_width : 0.0;
}

// Depth down to the floor when the sloping band is present; build_lap_face leaves out the extra
// part when the shrunken floor has no area.
double groove_depth(double height, double groove_width) {
    return FEMALE_DEPTH_FACTOR * height + female_extra_depth(groove_width);
}

// Returns the patches that replace the cap, or nullopt when the face must stay flat. Running out
// of budget is reported by LapBudgetExceeded instead, so callers that pass a budget must be ready
// for it.
std::optional<std::vector<vtkSmartPointer<vtkPolyData>>> build_lap_face(const surfacic::ContourSet& cs,
                                                                       const GEOSGeometry* given_region, bool is_male,
                                                                       double height, const std::string& tag,
                                                                       double groove_width, LapBudget* budget,
                                                                       double min_step) {
    if (geom::is_empty(given_region)) return std::nullopt;
    const Frame f{cs.u_idx, cs.v_idx, cs.fixed_idx};
    const double z0 = cs.plane_value;
    const double s = planning::face_sign(cs.face);
    Xyz out_normal{0.0, 0.0, 0.0};
    out_normal[static_cast<std::size_t>(f.fixed)] = s;
    // Triangles are laid out for a normal along u cross v and need swapping when that opposes the
    // outward direction. Axes (0, 1, 2) with s=-1 flip; axes (0, 2, 1) with s=-1 do not, as the
    // two signs cancel.
    const bool flip = detail::perm_sign(f.u, f.v, f.fixed) * s < 0;

    const geom::GeosGeom cap = cap_region_from_cs(cs, tag);
    if (!cap) {
        logger().warning("LapJoint[", tag, "] no usable cap region: face stays flat");
        return std::nullopt;
    }
    // The pieces are stored in float: far from the origin, points of the lap curves closer than
    // a float step would fold the surfaces once stored, so the curves are snap-rounded to the
    // float grid of the cap first (the cap's own points are floats already).
    geom::FloatGrid grid = geom::float_grid_of(cap.get());
    if (min_step > 0.0) {
        // A power of two: the cap's float grid points stay on it.
        const double coarse = std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(min_step))));
        grid.u = std::max(grid.u, coarse), grid.v = std::max(grid.v, coarse);
    }
    const geom::GeosGeom snapped = geom::snap_to_grid(given_region, grid);
    // Borrowed from snapped, which must outlive every use below. All later steps use this snapped
    // region, not given_region, so that the walls, band and flats share the same vertices.
    const GEOSGeometry* lap_region = snapped.get();
    if (geom::is_empty(lap_region)) return std::nullopt;
    // Measured after snapping, which can itself push the border slightly past the cap; an excess
    // up to the limit is accepted.
    const double overflow = geom::area_of(geom::difference(lap_region, cap.get()).get());
    if (overflow > LAP_OVERFLOW_MM2) {
        logger().debug("LapJoint[", tag, "] lap region leaves the cap by ", overflow, " mm2: face stays flat");
        return std::nullopt;
    }
    const geom::GeosGeom base = geom::difference(cap.get(), lap_region);
    if (geom::is_empty(base.get())) {
        logger().debug("LapJoint[", tag, "] lap region covers the whole cap: face stays flat");
        return std::nullopt;
    }

    const auto base_comps = oriented_components(base.get());
    const auto lap = oriented_components(lap_region);
    // The lip's plateau or the groove's floor, inside a band sloping from the walls' top.
    const double slope = is_male ? (height > CHAMFER_MM ? CHAMFER_MM : 0.0) : female_extra_depth(groove_width);
    geom::GeosGeom shrunk;
    if (slope > 0.0) shrunk = geom::snap_to_grid(geom::buffer(lap_region, -slope, QUAD_SEGS).get(), grid);
    // Shrinking can leave nothing: a strip 3 mm wide with a slope of 2 mm loses 2 mm from each
    // side. The step is then built with straight walls and no band.
    const bool sloped = slope > 0.0 && !geom::is_empty(shrunk.get());
    const auto inner = sloped ? oriented_components(shrunk.get()) : std::vector<Component>{};
    // Every point the surfaces may have, before any is made: the walls', the band's, and the
    // flats' with what refinement may add.
    const std::size_t wall_points = 2 * total(ring_sizes(lap));
    spend(budget,
          detail::flat_points(ring_sizes(base_comps)) + wall_points +
              (sloped ? total(ring_sizes(lap)) + total(ring_sizes(inner)) + detail::flat_points(ring_sizes(inner))
                      : detail::flat_points(ring_sizes(lap))),
          tag);

    std::vector<vtkSmartPointer<vtkPolyData>> base_pds, walls, steps, tops;
    if (!add_flats(base_comps, f, z0, out_normal, tag, base_pds)) return std::nullopt;
    // For a lip with s=1, z0=10, height 3 and slope 0.5, the walls end at 12.5 and the plateau
    // lies at 13. For a groove with a scaled height of 3 and a slope of 1, the walls end at 7 and
    // the floor lies at 6. Without a slope both levels are equal.
    const double z_step = is_male ? z0 + s * (sloped ? height - slope : height) : z0 - s * FEMALE_DEPTH_FACTOR * height;
    const double z_end = is_male ? z0 + s * height : z_step - s * (sloped ? slope : 0.0);
    add_walls(lap, f, z0, z_step, flip, walls);
    const GEOSGeometry* end_region = lap_region;
    if (sloped) {
        auto band = band_pd(all_rings(lap), all_rings(inner), f, z_step, z_end, flip, tag,
                            band_hole_seeds(lap_region, shrunk.get()), lap_region, shrunk.get());
        if (band) {
            steps.push_back(band);
            end_region = shrunk.get();
        } else {
            // The fallback needs a second wall ring and an end flat over the full lap region,
            // which the first charge did not include. This is charged on top, so it can still
            // throw at this late point.
            spend(budget, wall_points + detail::flat_points(ring_sizes(lap)), tag);
            add_walls(lap, f, z_step, z_end, flip, steps);
        }
    }
    // The end flat must use the same rings as the top of whatever was built below it: the inner
    // ones after a band, the full lap ones after straight walls.
    if (!add_flats(end_region == lap_region ? lap : inner, f, z_end, out_normal, tag, tops)) return std::nullopt;
    if (is_male)
        logger().debug("LapJoint[", tag, "] lip height ", height, " mm, chamfer ", sloped ? slope : 0.0, " mm");
    else
        logger().debug("LapJoint[", tag, "] groove depth ", FEMALE_DEPTH_FACTOR * height, " mm, chamfer ",
                       sloped ? slope : 0.0, " mm, flat ", FEMALE_FLAT_RATIO * 100, " %, width ", groove_width, " mm");

    std::vector<vtkSmartPointer<vtkPolyData>> out;
    for (auto* list : {&base_pds, &walls, &steps, &tops})
        for (auto& pd : *list) out.push_back(pd);
    // Last guard for the whole build: vertices that differ between neighbouring patches, or are
    // lost in deduplication, show up here as unmatched edges.
    if (!detail::surfaces_close_cap(out, cap.get(), f.u, f.v, f.fixed, z0)) {
        logger().warning("LapJoint[", tag, "] the stepped surfaces do not close the face: flat cap kept");
        return std::nullopt;
    }
    return out;
}

}  // namespace morcela::lap_joint
