#pragma once

// The brush's data: the soup view of the displayed body (with a centroid index, so that a dab
// costs the same however large the body and however many strokes were made), the footprint
// of one stroke segment on every face it reaches, and the stroke journal of what each face
// shows, with its snapshots and display triangles.

#include "colorize/brush_geometry.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// What the brush painted in this session, face by face: the pieces each face shows (every dab
// painted over them at once), not the dabs, so that a dab costs the same however many strokes
// came before it. A face's record never changes once made: a dab makes a new one, so that a
// snapshot shares every record and undo finds the faces that differ by identity.
class StrokeJournal {
public:
    struct FacePieces {
        std::int64_t face = -1;
        std::vector<RegionPiece> pieces;  // chronological, disjoint up to the snapping grid
        std::vector<Rgb> colours;         // every colour painted here, erased or covered ones too
        std::string fault;                // a dab whose boolean operation failed (the Save refuses)
    };
    using Record = std::shared_ptr<const FacePieces>;
    // The journal at one moment: faces in journal order (of their first dab).
    using Snapshot = std::vector<Record>;

    // Paints each footprint over its face with rgb (none: the eraser, recorded only on faces
    // that hold strokes of this session); the faces that show something else now, in the map's
    // order.
    std::vector<std::int64_t> apply_footprints(const FootprintMap& fps, const std::optional<Rgb>& rgb);

    // True once a dab was recorded, also when everything was erased since.
    bool has_strokes() const { return !faces_.empty(); }
    std::size_t face_count() const { return faces_.size(); }
    // What a face shows; null when no dab reached it.
    const std::vector<RegionPiece>* pieces(std::int64_t face) const;
    // A face's record (shared, never changed); null when no dab reached it.
    Record record(std::int64_t face) const;
    // Colours of all paint dabs (erased or covered ones included).
    std::vector<Rgb> journal_colors() const;
    // Every face's pieces in journal order, faces that show nothing left out; throws when a dab
    // could not be painted over a face.
    BrushRegions get_regions() const;

    Snapshot snapshot() const { return faces_; }
    // Replaces the journal by the snapshot's faces; returns the faces whose pieces differ.
    std::vector<std::int64_t> restore(const Snapshot& snap);

    // Display triangles of one face; none without pieces. preview: the triangles preview
    // (remainder drawn too, in base_rgb's colour of the face or neutral grey).
    std::optional<FaceArrays> face_arrays(const SoupView& soup, std::int64_t face, bool preview = false,
                                          const std::function<std::optional<Rgb>(std::int64_t)>& base_rgb = {}) const;
    // The same from a record, on any thread.
    static std::optional<FaceArrays> face_arrays(const SoupView& soup, const FacePieces& record, bool preview = false,
                                                 const std::function<std::optional<Rgb>(std::int64_t)>& base_rgb = {});

private:
    Snapshot faces_;
    std::unordered_map<std::int64_t, std::size_t> slot_;
};

}  // namespace morcela::colorize
