#pragma once

// The brush's data: the soup view of the displayed body (with a centroid index, so that a dab
// costs the same however large the body and however many strokes were made), the footprint
// of one stroke segment on every face it reaches, and the append-only stroke journal with its
// arrangement, snapshots and display triangles.

#include "colorize/brush_geometry.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class vtkPolyData;

namespace morcela::geom {
class KdTree;
}

namespace morcela::colorize {

// The displayed body as a soup of faces, built once per body.
struct SoupView {
    const void* body = nullptr;  // identity of the body object it was built from
    std::int64_t n = 0;
    Eigen::MatrixX3d points;
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> faces;
    Eigen::MatrixX3d centroids;
    Eigen::VectorXd max_edge;
    double max_edge_all = 0.0;
    std::shared_ptr<const geom::KdTree> centroid_index;

    Eigen::Vector3d vertex(std::int64_t face, int k) const { return points.row(faces(face, k)).transpose(); }
};

// None when a cell is not a triangle, or without points or cells.
std::optional<SoupView> build_soup_view(vtkPolyData* body);
std::optional<SoupView> build_soup_view(const Eigen::MatrixX3d& points,
                                        const Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3>& faces,
                                        const void* body = nullptr);

// The screen basis at the brush centre: d the unit view direction, ex and ey spanning the
// plane perpendicular to it (the window's camera basis).
struct ViewBasis {
    Eigen::Vector3d d, ex, ey;
};

// Face id to its footprint, in the map's order.
struct Footprint {
    std::int64_t face = -1;
    Region geom;
};
using FootprintMap = std::vector<Footprint>;

// The footprint of one stroke segment of radius r (mm) from p_prev (absent: a round dab) to
// p_cur, seen along basis.d; seed is the picked face (-1: none, faces are then kept by facing).
FootprintMap stroke_footprints(const SoupView& soup, const std::optional<Eigen::Vector3d>& p_prev,
                               const Eigen::Vector3d& p_cur, const ViewBasis& basis, double r, std::int64_t seed);

// Resolved regions of one face, and of the journal (faces in journal order).
struct FaceRegions {
    std::int64_t face = -1;
    std::vector<RegionPiece> pieces;  // chronological, disjoint up to the snapping grid
};
using BrushRegions = std::vector<FaceRegions>;

// Runs job(i) for every i in [0, count) on the shared workers, each taking the next item when it
// is free (a face along a stroke border costs far more than one inside it). progress(done /
// count) comes from the calling thread only, every 32 items. A region that several items read
// must have its envelope filled first (fill_envelope): GEOS fills it on first use.
void for_each_item(std::size_t count, const std::function<void(double)>& progress,
                   const std::function<void(std::size_t)>& job);
void fill_envelope(const Region& region);

// Three points per triangle (world mm) and one colour per point.
struct FaceArrays {
    std::vector<float> points;        // 3 per point
    std::vector<std::uint8_t> rgb;    // 3 per point
    std::size_t point_count() const { return points.size() / 3; }
};

inline constexpr Rgb NEUTRAL_GREY{180, 180, 180};

class StrokeJournal {
public:
    struct FaceEntries {
        std::int64_t face = -1;
        std::vector<JournalEntry> entries;
    };
    // A journal copy: same entries (regions shared), faces in journal order.
    using Snapshot = std::vector<FaceEntries>;

    // Appends each footprint with rgb (none: eraser, recorded only on faces that hold entries);
    // the faces whose sequence grew, in the map's order.
    std::vector<std::int64_t> apply_footprints(const FootprintMap& fps, const std::optional<Rgb>& rgb);

    bool has_strokes() const { return !faces_.empty(); }
    std::size_t face_count() const { return faces_.size(); }
    // Entries of one face; null when it has none.
    const std::vector<JournalEntry>* entries(std::int64_t face) const;
    // Colours of all paint entries (erased ones included), without the arrangement.
    std::vector<Rgb> journal_colors() const;
    // Every face's arrangement in journal order, faces resolving to nothing left out.
    // Boolean errors propagate. known: a face's pieces already arranged from these very
    // entries, if any (none: arranged here).
    using KnownPieces =
        std::function<std::optional<std::vector<RegionPiece>>(std::int64_t face, const std::vector<JournalEntry>& entries)>;
    BrushRegions get_regions(const KnownPieces& known = {}) const;

    Snapshot snapshot() const;
    // Replaces the journal by the snapshot's faces; returns the faces whose sequences differ
    // (by length, region identity or colour).
    std::vector<std::int64_t> restore(const Snapshot& snap);

    // Display triangles of one face; none without entries or triangles. preview: the triangles
    // preview (remainder drawn too, in base_rgb's colour of the face or neutral grey).
    std::optional<FaceArrays> face_arrays(const SoupView& soup, std::int64_t face, bool preview = false,
                                          const std::function<std::optional<Rgb>(std::int64_t)>& base_rgb = {}) const;

private:
    std::vector<FaceEntries> faces_;
    std::unordered_map<std::int64_t, std::size_t> slot_;
};

}  // namespace morcela::colorize
