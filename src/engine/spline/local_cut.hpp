#pragma once

// The band cutter: a triangle body cut exactly by the sheet of an open curve (the extended
// polyline extruded along the creation plane's normal), band by band, with no meshed sheet.
// Crossings shared by two triangles are computed once from the same inputs, fold points once
// per triangle and fold; output vertices are identified on the micron grid.

#include "geom/geos_context.hpp"
#include "spline/cut_engine.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace morcela::spline {

inline constexpr int WELD_DECIMALS = 6;
inline constexpr double PLANE_TOLERANCE = 1e-9;  // relative to the body's diagonal
inline constexpr double SNAP_TOLERANCE = 1e-9;

using Tri64 = std::array<std::int64_t, 3>;

// Output vertices identified by their coordinates rounded to WELD_DECIMALS; a point is stored
// unrounded the first time its key is met.
class Vertices {
public:
    explicit Vertices(bool with_colors) : with_colors_(with_colors) {}
    std::int64_t add(const Vec3& p, const std::optional<geom::Rgb>& color = std::nullopt);
    std::optional<std::int64_t> find(const Vec3& p) const;
    // Appends a point whose key the caller knows to be new, without indexing it: a later add or
    // find does not see it. For the many body points of a cut, keyed in bulk.
    std::int64_t append(const Vec3& p, const std::optional<geom::Rgb>& color = std::nullopt);
    // The rounded key of a point, as a 64-bit hash (equal keys, equal hashes).
    static std::uint64_t key_hash(const Vec3& p);
    static bool same_key(const Vec3& a, const Vec3& b);
    std::size_t size() const { return points_.size(); }
    bool with_colors() const { return with_colors_; }
    const std::vector<Vec3>& points() const { return points_; }
    const std::vector<geom::Rgb>& colors() const { return colors_; }
    void reserve(std::size_t n) {
        points_.reserve(n);
        index_.reserve(n);
        if (with_colors_) colors_.reserve(n);
    }

private:
    struct Key {
        std::int64_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = std::uint64_t(k.x) * 0x9E3779B97F4A7C15ull;
            h ^= (std::uint64_t(k.y) + 0x7F4A7C159E3779B9ull) + (h << 6) + (h >> 2);
            h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
            h ^= (std::uint64_t(k.z) + 0x94D049BB133111EBull) + (h << 6) + (h >> 2);
            return std::size_t(h ^ (h >> 31));
        }
    };
    static Key key_of(const Vec3& p);
    bool with_colors_;
    std::vector<Vec3> points_;
    std::vector<geom::Rgb> colors_;
    std::unordered_map<Key, std::int64_t, KeyHash> index_;
};

// A half of the cut body: only the vertices it uses, in increasing order of output id.
struct HalfMesh {
    Eigen::MatrixX3d points;
    std::vector<Tri64> triangles;
    std::vector<geom::Rgb> colors;  // per point; empty for an uncoloured body
    std::vector<std::int64_t> parents;  // per triangle: the body triangle it comes from, -1 for a cap triangle
    vtkSmartPointer<vtkPolyData> to_polydata() const;
};

struct LocalCutStats {
    long split = 0, intact = 0, coplanar = 0, grazed = 0, empty = 0, barren = 0, profile = 0;
    long degenerate = 0;  // zone triangles dropped: their corners fell on fewer than three vertices
    double area_gap = 0.0, snap_gap = 0.0, seconds = 0.0;
    std::string describe() const;  // "split 3, intact 10, ..."
};

struct BandCut {
    std::optional<HalfMesh> left, right;
    std::vector<Segment3> contour;  // in the order the segments were produced
    LocalCutStats stats;
};

// The cut on arrays: points, triangles, optional point colours. left_region is the polygon in
// plane coordinates whose side is "left". Throws SplineCutError.
BandCut band_cut(const Eigen::MatrixX3d& points, const Triangles64& triangles, const std::vector<geom::Rgb>* colors,
                 const std::vector<Vec3>& line, const CreationPlane& plane, const GEOSGeometry* left_region);

// The outline band_cut gives for the same inputs (same segments, same bits), without cutting the
// halves: what a preview draws. Throws SplineCutError for a curve without length.
std::vector<Segment3> band_contour(const Eigen::MatrixX3d& points, const Triangles64& triangles,
                                   const std::vector<Vec3>& line, const CreationPlane& plane);

struct LocalCutResult {
    vtkSmartPointer<vtkPolyData> left, right;  // null when a half has no triangle
    vtkSmartPointer<vtkPolyData> contour;
    LocalCutStats stats;
};
LocalCutResult run_local_spline_cut(vtkPolyData* model, const std::vector<Vec3>& line, const CreationPlane& plane,
                                    const GEOSGeometry* left_region);

// Point-in-polygon for many points: crossing counts over the edges of the polygon's rings,
// binned by ordinate.
class RegionTest {
public:
    explicit RegionTest(const GEOSGeometry* region);
    bool inside(const Eigen::Vector2d& p) const;

private:
    struct Edge {
        double x0, y0, x1, y1;
    };
    std::vector<Edge> edges_;
    std::vector<std::vector<std::uint32_t>> bins_;
    double y0_ = 0.0, step_ = 1.0;
};

// Edges used by one triangle only, as that triangle walks them.
std::vector<std::array<std::int64_t, 2>> open_edges(std::int64_t n_points, const std::vector<Tri64>& triangles);

}  // namespace morcela::spline
