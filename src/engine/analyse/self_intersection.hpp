#pragma once

// The search for faces that cross each other (self-intersections) and faces lying on each
// other in one plane (overlaps). Broad phase: face centres within the reach of their size
// classes, region by region, boxes meeting; narrow phase: six segment-triangle tests per pair
// and a coplanar common-area test. Regions run as jobs on a pool; the search stops after a cap
// of crossings and then estimates their total.

#include "analyse/analysis_result.hpp"
#include "analyse/progress.hpp"
#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace morcela::analyse {

inline constexpr double SI_RADIUS_FLOOR_MM = 1e-6;
inline constexpr std::int64_t SI_REGION_MIN_TRIS = 5000;
inline constexpr std::int64_t SI_REGION_COUNT = 50;
inline constexpr std::int64_t SI_SLICE = 100000;
inline constexpr std::int64_t SI_CROSSINGS_CAP = 5000;
inline constexpr double SI_EPSILON = 1e-5;
inline constexpr double OVERLAP_ANGLE_DEG = 5.0;
inline constexpr double OVERLAP_PLANE_TOL_MM = 0.1;
inline constexpr double OVERLAP_MIN_AREA_MM2 = 0.01;

using Triangle = std::array<Eigen::Vector3d, 3>;

// Segment P -> P + D against triangle (C, C + e1, C + e2). A segment within EPSILON (as a
// fraction of its length times the triangle's normal) of the plane's direction counts as
// parallel; a hit needs EPSILON < t < 1 - EPSILON. t receives the segment parameter.
bool segment_triangle_hit(const Eigen::Vector3d& P, const Eigen::Vector3d& D, const Eigen::Vector3d& C,
                          const Eigen::Vector3d& e1, const Eigen::Vector3d& e2, double* t);

struct Crossing {
    int hits = 0;                  // how many of the six edge tests hit
    Eigen::Vector3d start, end;    // first and second hit point (the first twice with one hit)
};
// The six edge tests of A against B and B against A; none without a hit.
std::optional<Crossing> triangle_crossing(const Triangle& A, const Triangle& B);

struct Overlap {
    double area = 0.0;
    Eigen::Vector3d center;
};
// Faces in one plane (within the angle and plane tolerance) whose common area exceeds the
// minimum; none otherwise.
std::optional<Overlap> triangle_overlap(const Triangle& A, const Triangle& B);

// Size classes of a set of faces: level floor(log2(r / smallest r)), distinct levels numbered
// from 0 ascending. Returns the class of each face; class_count receives their number.
std::vector<std::uint16_t> si_size_classes(const std::vector<double>& floored_radii, int* class_count);

// Regions of a set: groups of at most max_tris faces by halving along the axis of widest
// spread of the centres (x, y, z per face); the regions partition [0, n).
std::vector<std::vector<std::uint32_t>> si_regions(const std::vector<double>& centers, std::int64_t max_tris);

// Estimated total of crossings after a capped search, rounded to two significant digits.
std::int64_t estimate_crossings(std::int64_t found, std::int64_t candidates, std::int64_t tested,
                                std::int64_t faces, std::int64_t searched);

struct SearchOptions {
    unsigned workers = 0;                          // 0: max_workers()
    std::int64_t cap = SI_CROSSINGS_CAP;
    std::int64_t region_min_tris = SI_REGION_MIN_TRIS;
    std::int64_t slice = SI_SLICE;
};

struct SearchStats {
    std::int64_t candidates = 0;   // pairs whose boxes meet
    std::int64_t within_reach = 0;
    std::int64_t tested = 0;
    std::int64_t faces = 0;        // faces of the searched sets
    std::int64_t faces_searched = 0;
    std::int64_t crossings_found = 0;
    std::int64_t short_ignored = 0;
    std::int64_t failed_jobs = 0;
};

// Searches the mesh (each attached cavity's faces apart, never against anything else) and
// fills the self-intersection and overlap fields of result. Progress: 20 first, then up to
// 80 as regions finish, 89 when faulty faces were found. Returns false when interrupted
// (result's fields then untouched).
bool search_self_intersections(const geom::IndexedMesh& mesh,
                               const std::vector<std::vector<std::int64_t>>& attached_cavities,
                               AnalysisResult& result, const ProgressFn& progress, const CancelFn& cancelled,
                               const SearchOptions& options = {}, SearchStats* stats = nullptr);

}  // namespace morcela::analyse
