/*
 * Turns closed rings given in the (u, v) coordinates of a plane into flat triangulated vtkPolyData
 * facing a chosen side. Rings are stripped of near-repeated points, checked and if need be
 * repaired through GEOS, triangulated with one seed point per hole, then placed in 3D at the
 * plane's value on the fixed axis. A contour set first has its loops sorted into regions and the
 * holes they own, and yields one cap per region; a GEOS polygon yields a single cap for all its
 * parts. A cap that cannot be made comes back null, and a hole without a seed refuses the whole
 * cap rather than being covered.
 */
#include "surfacic/cap_triangulation.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/ear_clip.hpp"
#include "geom/triangle_wrapper.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace morcela::surfacic {
namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.cap_triangulation"); }

// Held against squared distances, so the limit is 1e-7 in length.
constexpr double kDuplicateSq = 1e-14;       // consecutive ring points closer than this are one
constexpr double kMergeScale = 1e10;         // input points equal at 10 decimals are merged
constexpr double kMinTriangleArea = 1e-10;   // mm²
constexpr std::size_t kMaxHairlinePoints = 2000;  // longest rings ear-clipped (a tenth of a second)

// One connected part of a cap. Its rings are stored open, the last point not repeating the first,
// because append_ring adds the closing segment itself.
struct Region {
    std::vector<Uv> exterior;
    std::vector<std::vector<Uv>> holes;
};

double sq_dist(const Uv& a, const Uv& b) {
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return du * du + dv * dv;
}

// Measures from the last point kept, not the last one read, so a run of tiny steps is kept again
// once it has moved far enough. The second loop also opens a ring that repeats its first point at
// the end: (0,0), (5e-8,0), (1,0), (1,1), (0,0) becomes (0,0), (1,0), (1,1). The result can have
// fewer than three points, which callers must test.
std::vector<Uv> dedupe_ring(const std::vector<Uv>& ring) {
    std::vector<Uv> out;
    out.reserve(ring.size());
    for (const Uv& p : ring)
        if (out.empty() || sq_dist(p, out.back()) > kDuplicateSq) out.push_back(p);
    while (out.size() > 1 && sq_dist(out.back(), out.front()) < kDuplicateSq) out.pop_back();
    return out;
}

bool ring_finite(const std::vector<Uv>& ring) {
    for (const Uv& p : ring)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    return true;
}

std::string format_area(double a) {
    char buf[64];
    const core::ClassicNumbers classic;
    std::snprintf(buf, sizeof buf, "%.2f", a);
    return buf;
}

// Hashes the bit patterns, and 0.0 and -0.0 compare equal but differ in bits. Keys must therefore
// have + 0.0 applied first, or two equal keys could land in different buckets and not be merged.
struct PairHash {
    std::size_t operator()(const std::pair<double, double>& p) const noexcept {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, &p.first, sizeof a);
        std::memcpy(&b, &p.second, sizeof b);
        return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull + (a << 6) + (a >> 2)));
    }
};

// Points equal at 10 decimals become one (the first keeps its place); segments are
// renumbered, collapsed ones dropped, repeated ones kept once.
struct MergedInput {
    // Points and segments are filled by merge_input; the hole seeds are added afterwards by
    // triangulate_region, since they are not vertices and take no part in the merging.
    geom::TriangulateInput input;
    bool merged_any = false;
};

MergedInput merge_input(const std::vector<Uv>& points, const std::vector<std::pair<int, int>>& segments) {
    MergedInput out;
    std::unordered_map<std::pair<double, double>, int, PairHash> index;
    index.reserve(points.size() * 2);
    std::vector<int> remap(points.size());
    std::vector<Uv> kept;
    kept.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        // + 0.0 folds -0.0 into 0.0
        const std::pair<double, double> key{std::nearbyint(points[i][0] * kMergeScale) + 0.0,
                                            std::nearbyint(points[i][1] * kMergeScale) + 0.0};
        auto [it, inserted] = index.try_emplace(key, static_cast<int>(kept.size()));
        if (inserted) kept.push_back(points[i]);
        else out.merged_any = true;
        remap[i] = it->second;
    }
    out.input.points.resize(static_cast<Eigen::Index>(kept.size()), 2);
    for (std::size_t i = 0; i < kept.size(); ++i)
        out.input.points.row(static_cast<Eigen::Index>(i)) << kept[i][0], kept[i][1];
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::pair<int, int>> segs;
    segs.reserve(segments.size());
    for (const auto& [a0, b0] : segments) {
        const int a = remap[static_cast<std::size_t>(a0)], b = remap[static_cast<std::size_t>(b0)];
        if (a == b) continue;
        // The smaller index goes in the high half and the larger in the low half, so direction
        // does not matter: 3-7 and 7-3 give the same key, and an edge shared by two rings is
        // passed on once.
        const std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | static_cast<std::uint32_t>(std::max(a, b));
        if (seen.insert(key).second) segs.emplace_back(a, b);
    }
    out.input.segments.resize(static_cast<Eigen::Index>(segs.size()), 2);
    for (std::size_t k = 0; k < segs.size(); ++k)
        out.input.segments.row(static_cast<Eigen::Index>(k)) << segs[k].first, segs[k].second;
    return out;
}

// Indices are offset by the points already present: a ring of 3 added after 4 points gives
// segments 4-5, 5-6 and 6-4. The modulo makes the closing segment, so a ring that repeated its
// first point would get a segment of no length.
void append_ring(const std::vector<Uv>& ring, std::vector<Uv>& points, std::vector<std::pair<int, int>>& segments) {
    const int start = static_cast<int>(points.size());
    const int n = static_cast<int>(ring.size());
    points.insert(points.end(), ring.begin(), ring.end());
    for (int i = 0; i < n; ++i) segments.emplace_back(start + i, start + (i + 1) % n);
}

// GEOS point-on-surface when the ring's polygon contains it; computed tells whether one came out.
std::optional<Uv> surface_seed(const std::vector<Uv>& ring, bool& computed) {
    computed = false;
    try {
        GEOSContextHandle_t ctx = geom::geos_context();
        geom::GeosGeom poly = geom::make_polygon(to_ring(ring));
        geom::GeosGeom pt(GEOSPointOnSurface_r(ctx, poly.get()));
        if (!pt || GEOSisEmpty_r(ctx, pt.get()) != 0) return std::nullopt;
        double x = 0.0, y = 0.0;
        if (!GEOSGeomGetX_r(ctx, pt.get(), &x) || !GEOSGeomGetY_r(ctx, pt.get(), &y)) return std::nullopt;
        // Set before the containment test, so that seed_for_hole can word its warning by whether
        // GEOS gave no point at all or one outside the ring.
        computed = true;
        // GEOS answers 2 on an error, hence the comparison with 1. A point on the boundary is not
        // contained either, so a seed accepted here lies strictly inside.
        if (GEOSContains_r(ctx, poly.get(), pt.get()) == 1) return Uv{x, y};
    } catch (const geom::GeosError& e) {
        logger().debug("Caps: hole seed by point-on-surface failed: ", e.what());
    }
    return std::nullopt;
}

// Tries GEOS first and falls back to the largest triangle of the ring. computed describes the GEOS
// attempt alone; the fallback leaves it as it was.
std::optional<Uv> find_hole_seed(const std::vector<Uv>& ring, bool& computed) {
    if (auto s = surface_seed(ring, computed)) return s;
    return detail::hole_seed_by_triangulation(ring);
}

// Seed of one hole, or none after the warning: the caller then refuses the cap.
std::optional<Uv> seed_for_hole(const std::vector<Uv>& ring) {
    bool computed = false;
    if (auto s = find_hole_seed(ring, computed)) return s;
    const int n = static_cast<int>(ring.size());
    if (!computed)
        logger().warning("Caps: no seed found for a hole (ring of ", n, " points), the hole is NOT cut into the cap");
    else
        logger().warning("Caps: hole seed outside its ring (ring of ", n,
                         " points, area=", format_area(std::abs(signed_area_2d(ring))), "), the hole is NOT cut into the cap");
    return std::nullopt;
}

// The region as valid parts: unchanged when valid (or when GEOS cannot build it), else
// repaired with every part kept (repaired is then set). Empty means absent.
std::vector<Region> valid_regions(std::vector<Uv> exterior, std::vector<std::vector<Uv>> holes,
                                  bool* repaired = nullptr) {
    std::vector<Region> out;
    geom::GeosGeom poly;
    try {
        std::vector<geom::Ring> hole_rings;
        hole_rings.reserve(holes.size());
        for (const auto& h : holes) hole_rings.push_back(to_ring(h));
        poly = geom::make_polygon(to_ring(exterior), hole_rings);
    } catch (const geom::GeosError& e) {
        logger().debug("Caps: cap region not built (", e.what(), "), rings used as given");
    }
    // A null poly means the GEOS polygon could not be built; the rings then go on as they are and
    // the triangulator decides.
    if (!poly || geom::is_valid(poly.get())) {
        out.push_back({std::move(exterior), std::move(holes)});
        return out;
    }
    logger().debug("Caps: invalid cap region (", geom::invalid_reason(poly.get()), "), repairing");
    // Set before the repair is tried, so even when the repair leaves nothing triangulate_rings
    // knows the rings were invalid and still tries to ear-clip them.
    if (repaired) *repaired = true;
    // make_valid keeps every part (a zero buffer drops one lobe of a bow-tie).
    geom::GeosGeom fixed;
    try {
        fixed = geom::make_valid(poly.get());
    } catch (const geom::GeosError& e) {
        logger().debug("Caps: make_valid failed (", e.what(), "), trying a zero buffer");
        fixed.reset(GEOSBuffer_r(geom::geos_context(), poly.get(), 0.0, 8));
    }
    // Written as a negated comparison so that a NaN area is refused along with zero.
    if (!fixed || GEOSisEmpty_r(geom::geos_context(), fixed.get()) != 0 || !(geom::area(fixed.get()) > 0.0)) {
        logger().debug("Caps: repaired cap region is empty");
        return out;
    }
    for (const geom::PolygonRings& part : geom::polygon_rings(fixed.get())) {
        Region r;
        // The repair makes new rings, so they are cleaned again to keep Region's form. A part
        // whose outer ring falls under three points goes together with its holes; a hole that does
        // so goes alone.
        r.exterior = dedupe_ring(from_ring(part.exterior));
        if (r.exterior.size() < 3) continue;
        for (const geom::Ring& h : part.holes) {
            std::vector<Uv> ring = dedupe_ring(from_ring(h));
            if (ring.size() >= 3) r.holes.push_back(std::move(ring));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The two failures are treated differently by triangulate_regions: empty skips that part and keeps
// the others, no_seed refuses the whole cap, because a triangulation lacking the seed would fill
// the hole.
enum class PartStatus { ok, empty, no_seed };

struct PartResult {
    PartStatus status = PartStatus::empty;
    geom::TriangulateResult result;
};

// Whether the points Triangle added keep every triangle turned counter-clockwise once stored
// as floats: far from the origin a float step can exceed a small triangle's height.
bool sound_in_float(const geom::TriangulateResult& r, Eigen::Index given_points) {
    // Added points come after the given ones, so a row count no higher than given_points means
    // there is nothing new to test.
    if (r.points.rows() <= given_points) return true;
    auto at = [&r](int i, int k) { return static_cast<double>(static_cast<float>(r.points(i, k))); };
    for (Eigen::Index t = 0; t < r.triangles.rows(); ++t) {
        const int a = r.triangles(t, 0), b = r.triangles(t, 1), c = r.triangles(t, 2);
        // Twice the signed area, worked out on the coordinates as they will be stored. Near 100000
        // a float step is 0.0078125, so corners 0.003 apart can fall on the same value and leave 0
        // here; a result of zero, below zero or NaN fails the whole triangulation.
        const double twice =
            (at(b, 0) - at(a, 0)) * (at(c, 1) - at(a, 1)) - (at(b, 1) - at(a, 1)) * (at(c, 0) - at(a, 0));
        if (!(twice > 0.0)) return false;
    }
    return true;
}

// Gathers the outer ring and the holes into one point list and one segment list, then merges them
// together, so a hole touching the outline shares its vertex with it. The status stays empty until
// triangles exist, which is why the early returns after a refused triangulation do not set it.
PartResult triangulate_region(const Region& region) {
    PartResult out;
    std::vector<Uv> points;
    std::vector<std::pair<int, int>> segments;
    append_ring(region.exterior, points, segments);
    std::vector<Uv> seeds;
    for (const auto& hole : region.holes) {
        std::optional<Uv> seed = seed_for_hole(hole);
        if (!seed) {
            out.status = PartStatus::no_seed;
            return out;
        }
        seeds.push_back(*seed);
        append_ring(hole, points, segments);
    }
    MergedInput merged = merge_input(points, segments);
    // Tested only after a merge: otherwise the outer ring alone brings at least three points and
    // three segments.
    if (merged.merged_any && (merged.input.segments.rows() < 3 || merged.input.points.rows() < 3)) {
        logger().debug("Caps: too few points left after merging coincident ones");
        return out;
    }
    // Triangle removes material outward from a seed until it meets segments. A seed outside its
    // hole would eat into the cap itself, which is why seeds are checked against their ring before
    // they get here.
    merged.input.holes.resize(static_cast<Eigen::Index>(seeds.size()), 2);
    for (std::size_t h = 0; h < seeds.size(); ++h)
        merged.input.holes.row(static_cast<Eigen::Index>(h)) << seeds[h][0], seeds[h][1];
    // The quality refinement may add points in proportion to the outline, never more: on
    // needles and slivers it would otherwise run away (memory and time).
    const long long steiner = std::max<long long>(CAP_MIN_STEINER_POINTS, CAP_STEINER_PER_POINT * merged.input.points.rows());
    try {
        // Triangle's switches: p respects the segments, q refines for better angles, Y puts no new
        // points on the boundary, and S limits how many points may be added. Without Y the rim of
        // the cap would gain points that the surface it closes does not have, and the two would no
        // longer match edge to edge.
        out.result = geom::triangulate(merged.input, "pqYS" + std::to_string(steiner));
    } catch (const geom::TriangulateError& e) {
        // Refinement refuses a point lying on a segment it does not end (rings touching
        // mid-edge); without refinement such a point simply splits the segment.
        logger().debug("Caps: quality triangulation refused (", e.what(), "), retrying without refinement");
        try {
            out.result = geom::triangulate(merged.input, "pY");
        } catch (const geom::TriangulateError& e2) {
            logger().debug("Caps: triangulation refused: ", e2.what());
            return out;
        }
    }
    // The refined result is given up as a whole, since leaving out just the folded triangles would
    // open gaps in the cap.
    if (!sound_in_float(out.result, merged.input.points.rows())) {
        logger().debug("Caps: refined triangles fold once stored as floats, triangulating the outline alone");
        try {
            out.result = geom::triangulate(merged.input, "pY");
        } catch (const geom::TriangulateError& e) {
            logger().debug("Caps: triangulation refused: ", e.what());
            return out;
        }
    }
    if (out.result.triangles.rows() > 0) out.status = PartStatus::ok;
    return out;
}

// Makes one cap from the regions. A single part goes straight to build_vtk_cap; several are first
// joined into one point list, with their triangles renumbered.
vtkSmartPointer<vtkPolyData> triangulate_regions(const std::vector<Region>& regions, int u_idx, int v_idx,
                                                 int fixed_idx, double fixed_val, const Xyz& outward_normal) {
    std::vector<geom::TriangulateResult> parts;
    for (const Region& r : regions) {
        PartResult part = triangulate_region(r);
        if (part.status == PartStatus::no_seed) return nullptr;  // never cover a hole
        if (part.status == PartStatus::ok) parts.push_back(std::move(part.result));
    }
    if (parts.empty()) {
        logger().debug("Caps: triangulation gave no triangle");
        return nullptr;
    }
    if (parts.size() == 1)
        return build_vtk_cap(parts[0].points, parts[0].triangles, u_idx, v_idx, fixed_idx, fixed_val, outward_normal);

    // Parts may touch at a vertex: coincident points become one.
    std::unordered_map<std::pair<double, double>, int, PairHash> index;
    std::vector<Uv> points;
    std::vector<std::array<int, 3>> tris;
    for (const auto& part : parts) {
        std::vector<int> remap(static_cast<std::size_t>(part.points.rows()));
        for (Eigen::Index i = 0; i < part.points.rows(); ++i) {
            // Unlike in merge_input the coordinates are not rounded, so only exactly equal points
            // of two parts are joined. The index spans the parts while remap belongs to one: if
            // point 0 of the second part equals point 5 of the list, remap[0] is 5 and its
            // triangles use that vertex.
            const std::pair<double, double> key{part.points(i, 0) + 0.0, part.points(i, 1) + 0.0};
            auto [it, inserted] = index.try_emplace(key, static_cast<int>(points.size()));
            if (inserted) points.push_back({part.points(i, 0), part.points(i, 1)});
            remap[static_cast<std::size_t>(i)] = it->second;
        }
        for (Eigen::Index t = 0; t < part.triangles.rows(); ++t)
            tris.push_back({remap[static_cast<std::size_t>(part.triangles(t, 0))],
                            remap[static_cast<std::size_t>(part.triangles(t, 1))],
                            remap[static_cast<std::size_t>(part.triangles(t, 2))]});
    }
    Eigen::MatrixX2d P(static_cast<Eigen::Index>(points.size()), 2);
    for (std::size_t i = 0; i < points.size(); ++i) P.row(static_cast<Eigen::Index>(i)) << points[i][0], points[i][1];
    Eigen::MatrixX3i T(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t)
        T.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
    return build_vtk_cap(P, T, u_idx, v_idx, fixed_idx, fixed_val, outward_normal);
}

// Finite rings without repeated points; none when a coordinate is not finite or the exterior
// has under 3 points.
std::optional<Region> clean_rings(const std::vector<Uv>& exterior_in, const std::vector<std::vector<Uv>>& holes_in) {
    if (!ring_finite(exterior_in)) return std::nullopt;
    Region r;
    r.exterior = dedupe_ring(exterior_in);
    if (r.exterior.size() < 3) return std::nullopt;
    for (const auto& h : holes_in) {
        // A hole with a non-finite point refuses the whole region, as leaving it out would cover
        // an opening of unknown shape. A hole that shrinks below three points encloses no area and
        // is simply dropped.
        if (!ring_finite(h)) return std::nullopt;
        std::vector<Uv> ring = dedupe_ring(h);
        if (ring.size() >= 3) r.holes.push_back(std::move(ring));
    }
    return r;
}

// The form used for GEOS polygons. It does not ask whether a repair took place, so these caps go
// without the ear-clipping attempt. An empty list stands both for unusable rings and for a repair
// that left nothing.
std::vector<Region> prepare_region(const std::vector<Uv>& exterior_in, const std::vector<std::vector<Uv>>& holes_in) {
    std::optional<Region> r = clean_rings(exterior_in, holes_in);
    if (!r) return {};
    return valid_regions(std::move(r->exterior), std::move(r->holes));
}

// Rings that cross by a hair (sheets of the model microns apart, cut points rounded)
// ear-clipped over their own points, so the cap still meets every edge of the piece along
// them. Null when they cross for real: triangles turned over by more than a thousandth of
// the area, as in a bow-tie, are left to the repair.
vtkSmartPointer<vtkPolyData> hairline_crossing_cap(const Region& r, int u_idx, int v_idx, int fixed_idx,
                                                   double fixed_val, const Xyz& outward_normal) {
    // Exterior first, then the holes in order: the triangle indices returned by the ear clipping
    // are read against this list, so the order must not change.
    std::vector<Uv> points(r.exterior);
    for (const auto& h : r.holes) points.insert(points.end(), h.begin(), h.end());
    const auto tris = geom::ear_clip(r.exterior, r.holes, kMaxHairlinePoints);
    if (tris.empty()) return nullptr;
    double turned = 0.0, kept = 0.0;
    for (const auto& t : tris) {
        const Uv &a = points[std::size_t(t[0])], &b = points[std::size_t(t[1])], &c = points[std::size_t(t[2])];
        const double twice = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        (twice < 0.0 ? turned : kept) += std::abs(twice);
    }
    // Both sums are doubled areas, which leaves their ratio unchanged. With kept = 2000 up to 2
    // may be turned over: 1.5 passes, 3 is refused. The negated forms refuse NaN too.
    if (!(kept > 0.0) || !(turned <= 1e-3 * kept)) return nullptr;
    Eigen::MatrixX2d P(static_cast<Eigen::Index>(points.size()), 2);
    for (std::size_t i = 0; i < points.size(); ++i) P.row(static_cast<Eigen::Index>(i)) << points[i][0], points[i][1];
    Eigen::MatrixX3i T(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t) T.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
    logger().debug("Caps: rings crossing by a hair, ear-clipped");
    // Thin and slightly turned triangles must stay here: filtered by area, or turned one by one,
    // they would leave rim edges without their matching triangle.
    return build_vtk_cap(P, T, u_idx, v_idx, fixed_idx, fixed_val, outward_normal, CapWinding::as_given);
}

// The three indices must be 0, 1 and 2 in some order. build_vtk_cap uses them as offsets into each
// point's coordinates, so a repeated one would leave a coordinate unwritten and one out of range
// would write outside the point.
bool valid_frame(int u_idx, int v_idx, int fixed_idx) {
    auto ok = [](int i) { return i >= 0 && i <= 2; };
    return ok(u_idx) && ok(v_idx) && ok(fixed_idx) && u_idx != v_idx && u_idx != fixed_idx && v_idx != fixed_idx;
}

}  // namespace

// Counts the edges crossed by a ray from the point towards +u; an odd count means inside. An edge
// counts when just one of its ends is above the point, so a vertex at the ray's height is not
// counted twice and a horizontal edge never reaches the division. For (1,1) in the square (0,0),
// (2,0), (2,2), (0,2), the right side crosses at u = 2 and counts, the left at u = 0 does not:
// inside. An empty ring gives false.
bool point_in_ring(const Uv& point, const std::vector<Uv>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Uv& a = ring[i];
        const Uv& b = ring[j];
        if ((a[1] > point[1]) != (b[1] > point[1])) {
            const double u_at = (b[0] - a[0]) * (point[1] - a[1]) / (b[1] - a[1]) + a[0];
            if (point[0] < u_at) inside = !inside;
        }
    }
    return inside;
}

namespace detail {

// Triangulates the ring as if it were solid and takes the centroid of its largest triangle, which
// keeps the seed well away from the edges. For the ring (0,0), (4,0), (4,3) there is one triangle
// of area 6, and the seed is about (2.67, 1).
std::optional<Uv> hole_seed_by_triangulation(const std::vector<Uv>& ring_in) {
    if (!ring_finite(ring_in)) return std::nullopt;
    const std::vector<Uv> ring = dedupe_ring(ring_in);
    if (ring.size() < 3) return std::nullopt;
    std::vector<Uv> points;
    std::vector<std::pair<int, int>> segments;
    append_ring(ring, points, segments);
    MergedInput merged = merge_input(points, segments);
    if (merged.input.points.rows() < 3) return std::nullopt;
    geom::TriangulateResult r;
    try {
        r = geom::triangulate(merged.input, "p");
    } catch (const geom::TriangulateError& e) {
        logger().debug("Caps: hole ring not triangulated: ", e.what());
        return std::nullopt;
    }
    double best = 0.0;
    Uv centroid{};
    for (Eigen::Index t = 0; t < r.triangles.rows(); ++t) {
        const Eigen::Vector2d a = r.points.row(r.triangles(t, 0)), b = r.points.row(r.triangles(t, 1)),
                              c = r.points.row(r.triangles(t, 2));
        const double area = 0.5 * std::abs((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x());
        if (area > best) {
            best = area;
            centroid = {(a.x() + b.x() + c.x()) / 3.0, (a.y() + b.y() + c.y()) / 3.0};
        }
    }
    // A ring that crosses itself can have triangles in places the even-odd test calls outside, so
    // the centroid is checked before it is handed out.
    if (!(best > 0.0) || !point_in_ring(centroid, ring)) return std::nullopt;
    return centroid;
}

}  // namespace detail

// Cleans the ring and looks for a seed as the triangulation does, but without a warning when there
// is none: what a missing seed means is left to the caller, and triangulate_contourset makes do
// with the mean of the vertices.
std::optional<Uv> hole_seed(const std::vector<Uv>& ring_in) {
    if (!ring_finite(ring_in)) return std::nullopt;
    const std::vector<Uv> ring = dedupe_ring(ring_in);
    if (ring.size() < 3) return std::nullopt;
    bool computed = false;
    return find_hole_seed(ring, computed);
}

// Checks the input, winds the triangles towards outward_normal, then writes points, cells and
// normals into new arrays. Only the side outward_normal points to matters: the stored normal is
// exactly plus or minus the fixed axis, even for a tilted input. Null when the frame, a coordinate
// or an index is unusable, or when no triangle is left.
vtkSmartPointer<vtkPolyData> build_vtk_cap(const Eigen::MatrixX2d& points_2d, const Eigen::MatrixX3i& triangles,
                                           int u_idx, int v_idx, int fixed_idx, double fixed_val,
                                           const Xyz& outward_normal, CapWinding winding) {
    const Eigen::Index np = points_2d.rows(), nt = triangles.rows();
    if (np == 0 || nt == 0 || !valid_frame(u_idx, v_idx, fixed_idx)) return nullptr;
    if (!points_2d.allFinite() || !std::isfinite(fixed_val)) {
        logger().debug("Caps: cap point is not finite");
        return nullptr;
    }
    if (triangles.minCoeff() < 0 || triangles.maxCoeff() >= np) {
        logger().debug("Caps: cap triangle refers to a missing point");
        return nullptr;
    }

    // A counter-clockwise (u, v) triangle faces e_u x e_v, which is +-e_fixed.
    Xyz eu{0, 0, 0}, ev{0, 0, 0};
    eu[static_cast<std::size_t>(u_idx)] = 1.0;
    ev[static_cast<std::size_t>(v_idx)] = 1.0;
    const Xyz ccw_normal{eu[1] * ev[2] - eu[2] * ev[1], eu[2] * ev[0] - eu[0] * ev[2], eu[0] * ev[1] - eu[1] * ev[0]};
    // The sign depends on the frame, not just on the normal. With u = 0 and v = 2 the cross
    // product is (0,-1,0), so an outward normal of (0,1,0) gives -1 and counter-clockwise
    // triangles must be reversed; with u = 0 and v = 1 it is (0,0,1). A normal lying in the plane
    // counts as +1.
    const double facing = ccw_normal[0] * outward_normal[0] + ccw_normal[1] * outward_normal[1] +
                                      ccw_normal[2] * outward_normal[2] < 0.0
                              ? -1.0
                              : 1.0;

    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfValues(3 * nt);
    vtkIdType* conn = connectivity->GetPointer(0);
    vtkIdType kept = 0;
    for (Eigen::Index t = 0; t < nt; ++t) {
        const int i0 = triangles(t, 0), i1 = triangles(t, 1), i2 = triangles(t, 2);
        const double ax = points_2d(i1, 0) - points_2d(i0, 0), ay = points_2d(i1, 1) - points_2d(i0, 1);
        const double bx = points_2d(i2, 0) - points_2d(i0, 0), by = points_2d(i2, 1) - points_2d(i0, 1);
        const double twice = ax * by - ay * bx;
        bool flip = facing < 0.0;
        // as_given reverses the triangles together or not at all, keeping their orientation
        // relative to one another, and skips just those that repeat a corner.
        if (winding == CapWinding::as_given) {
            if (i0 == i1 || i1 == i2 || i0 == i2) continue;
        } else {
            if (!(0.5 * std::abs(twice) > kMinTriangleArea)) continue;
            // Here the triangle's own turn decides, so mixed input comes out facing one way: with
            // facing at -1 a counter-clockwise triangle is reversed and a clockwise one is left
            // alone.
            flip = (twice > 0.0) != (facing > 0.0);
        }
        conn[3 * kept] = i0;
        conn[3 * kept + 1] = flip ? i2 : i1;
        conn[3 * kept + 2] = flip ? i1 : i2;
        ++kept;
    }
    if (kept == 0) {
        logger().debug("Caps: every cap triangle is degenerate");
        return nullptr;
    }
    // Skipped triangles left spare room at the end. Resizing may move the storage, so conn must
    // not be used from here on.
    connectivity->Resize(3 * kept);
    connectivity->SetNumberOfValues(3 * kept);
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    // One more entry than there are cells: cell c runs from off[c] to off[c + 1], so the last
    // entry is the length of the connectivity, 3 * kept.
    offsets->SetNumberOfValues(kept + 1);
    vtkIdType* off = offsets->GetPointer(0);
    for (vtkIdType c = 0; c <= kept; ++c) off[c] = 3 * c;
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    polys->SetData(offsets, connectivity);

    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(np);
    float* c = coords->GetPointer(0);
    const float fixed = static_cast<float>(fixed_val);
    // Points are written even when their triangles were skipped, which keeps the indices in the
    // connectivity valid without renumbering.
    for (Eigen::Index i = 0; i < np; ++i) {
        c[3 * i + u_idx] = static_cast<float>(points_2d(i, 0));
        c[3 * i + v_idx] = static_cast<float>(points_2d(i, 1));
        c[3 * i + fixed_idx] = fixed;
    }
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);

    const float n[3] = {static_cast<float>(facing * ccw_normal[0]), static_cast<float>(facing * ccw_normal[1]),
                        static_cast<float>(facing * ccw_normal[2])};
    auto make_normals = [&n](vtkIdType count) {
        auto arr = vtkSmartPointer<vtkFloatArray>::New();
        arr->SetName("Normals");
        arr->SetNumberOfComponents(3);
        arr->SetNumberOfTuples(count);
        float* p = arr->GetPointer(0);
        for (vtkIdType i = 0; i < count; ++i)
            for (int k = 0; k < 3; ++k) p[3 * i + k] = n[k];
        return arr;
    };

    auto cap = vtkSmartPointer<vtkPolyData>::New();
    cap->SetPoints(points);
    cap->SetPolys(polys);
    cap->GetPointData()->SetNormals(make_normals(np));
    cap->GetCellData()->SetNormals(make_normals(kept));
    return cap;
}

// When the rings are invalid, ear clipping gets the first try on the cleaned rings, since a repair
// puts new points where they cross. The test for empty regions has to come after it: a failed
// repair also leaves the list empty, yet the ear clipping may still give a cap. The rings are
// passed to valid_regions as copies because they are needed again here.
vtkSmartPointer<vtkPolyData> triangulate_rings(const std::vector<Uv>& exterior, const std::vector<std::vector<Uv>>& holes,
                                               int u_idx, int v_idx, int fixed_idx, double fixed_val,
                                               const Xyz& outward_normal) {
    if (!valid_frame(u_idx, v_idx, fixed_idx)) return nullptr;
    const std::optional<Region> rings = clean_rings(exterior, holes);
    if (!rings) return nullptr;
    bool repaired = false;
    const std::vector<Region> regions = valid_regions(rings->exterior, rings->holes, &repaired);
    if (repaired)
        if (auto cap = hairline_crossing_cap(*rings, u_idx, v_idx, fixed_idx, fixed_val, outward_normal)) return cap;
    if (regions.empty()) return nullptr;
    return triangulate_regions(regions, u_idx, v_idx, fixed_idx, fixed_val, outward_normal);
}

// Cleans and checks the polygon's parts one by one and gathers what is left into a single cap. A
// part with unusable rings is passed over, but a hole without a seed in one part refuses the cap
// for all of them. GEOS errors end in the catch as null; the polygon is read and not taken over.
vtkSmartPointer<vtkPolyData> vtk_cdt_cap(const GEOSGeometry* polygon, int u_idx, int v_idx, int fixed_idx,
                                         double fixed_val, const Xyz& outward_normal) {
    if (!polygon || !valid_frame(u_idx, v_idx, fixed_idx)) return nullptr;
    try {
        std::vector<Region> regions;
        for (const geom::PolygonRings& part : geom::polygon_rings(polygon)) {
            std::vector<std::vector<Uv>> holes;
            for (const geom::Ring& h : part.holes) holes.push_back(from_ring(h));
            for (Region& r : prepare_region(from_ring(part.exterior), holes)) regions.push_back(std::move(r));
        }
        if (regions.empty()) {
            logger().debug("Caps: polygon cap has no usable region");
            return nullptr;
        }
        auto cap = triangulate_regions(regions, u_idx, v_idx, fixed_idx, fixed_val, outward_normal);
        if (!cap) logger().debug("Caps: polygon cap gave no triangle");
        return cap;
    } catch (const std::exception& e) {
        logger().debug("Caps: polygon cap failed: ", e.what());
        return nullptr;
    }
}

// Sorts the loops into material and holes, gives each hole its region, then triangulates region by
// region. The caps follow the order of the outer loops, and a region that gives none is left out,
// so the list can be shorter than the number of regions. A broken or empty contour set gives an
// empty list.
std::vector<vtkSmartPointer<vtkPolyData>> triangulate_contourset(const ContourSet& cs, const Xyz& outward_normal) {
    std::vector<vtkSmartPointer<vtkPolyData>> caps;
    if (cs.broken || cs.loops.empty()) return caps;

    // Per loop: its area and, when needed, a point strictly inside it (else its vertex mean).
    struct Info {
        const ExactLoop* loop;
        // Absolute, so the direction in which a loop is drawn does not affect the nesting tests.
        double area;
        std::optional<Uv> inside_point;
        // Starts from the loop's own flag and is raised for islands below.
        bool outer;
    };
    std::vector<Info> info;
    info.reserve(cs.loops.size());
    for (const ExactLoop& loop : cs.loops)
        info.push_back({&loop, std::abs(signed_area_2d(loop.coords_2d)), std::nullopt, !loop.is_hole});
    // Works the point out on first use and stores it, since one loop may be tested against many
    // others. If no seed is found, the mean of the vertices stands in; the max keeps the division
    // valid for a loop without points.
    auto point_of = [](Info& i) -> const Uv& {
        if (!i.inside_point) {
            i.inside_point = hole_seed(i.loop->coords_2d);
            if (!i.inside_point) {
                Uv mean{0.0, 0.0};
                const auto n = static_cast<double>(std::max<std::size_t>(1, i.loop->coords_2d.size()));
                for (const Uv& q : i.loop->coords_2d) {
                    mean[0] += q[0] / n;
                    mean[1] += q[1] / n;
                }
                i.inside_point = mean;
            }
        }
        return *i.inside_point;
    };
    // Loop a lies inside loop b (loops do not cross).
    auto inside = [&](Info& a, const Info& b) {
        // The area test is needed as well as the cheaper one to run: the point chosen in a large
        // loop can fall inside a small loop it surrounds, which would put each inside the other.
        // Loops of equal area are inside neither way.
        return &a != &b && a.area < b.area && point_in_ring(point_of(a), b.loop->coords_2d);
    };
    // An island inside a hole comes flagged as a hole: at an even nesting depth it is material.
    const auto flagged = std::count_if(cs.loops.begin(), cs.loops.end(), [](const ExactLoop& l) { return l.is_hole; });
    // An island flagged as a hole needs another flagged loop around it, so with fewer than two
    // there is nothing to look for.
    if (flagged >= 2) {
        for (Info& h : info) {
            if (h.outer) continue;
            // Only a loop inside another hole can be an island.
            if (std::none_of(info.begin(), info.end(), [&](const Info& o) { return o.loop->is_hole && inside(h, o); }))
                continue;
            // Counts the loops around this one, whatever their kind. With an outline of area 100,
            // a hole of 50 in it and a loop of 10 in that hole, the last has depth 2 and becomes
            // material; a loop inside it has depth 3 and stays a hole. The tests read the original
            // flags and areas, not outer, so the order of the loops does not change the outcome.
            const auto depth = std::count_if(info.begin(), info.end(), [&](const Info& o) { return inside(h, o); });
            if (depth >= 2 && depth % 2 == 0) h.outer = true;
        }
    }

    // info is complete by now and no longer grows, so pointers to its elements stay valid.
    std::vector<Info*> outers, holes;
    for (Info& i : info) (i.outer ? outers : holes).push_back(&i);
    // With one outer region it takes every hole; else the innermost region holding a hole does.
    std::vector<const Info*> owner(holes.size(), outers.size() == 1 ? outers.front() : nullptr);
    // The smallest region around a hole wins: a hole of area 5 inside regions of 100 and 20 goes
    // to the one of 20. A hole found inside none keeps a null owner and is cut from no cap.
    if (outers.size() > 1)
        for (std::size_t k = 0; k < holes.size(); ++k)
            for (const Info* o : outers)
                if (inside(*holes[k], *o) && (!owner[k] || o->area < owner[k]->area)) owner[k] = o;
    for (const Info* outer : outers) {
        std::vector<std::vector<Uv>> own_holes;
        for (std::size_t k = 0; k < holes.size(); ++k)
            if (owner[k] == outer) own_holes.push_back(holes[k]->loop->coords_2d);
        auto cap = triangulate_rings(outer->loop->coords_2d, own_holes, cs.u_idx, cs.v_idx, cs.fixed_idx,
                                     cs.plane_value, outward_normal);
        if (cap && cap->GetNumberOfCells() > 0) caps.push_back(cap);
    }
    return caps;
}

}  // namespace morcela::surfacic
