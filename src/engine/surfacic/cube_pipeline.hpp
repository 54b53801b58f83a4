#pragma once

// The whole work of one box of a Split: clip, separate and regroup the parts, cap and
// join every cut face, close buried box faces, write the pieces and their contour records.

#include "core/constants.hpp"
#include "geom/indexed_mesh.hpp"
#include "geom/kdtree.hpp"
#include "planning/cubes.hpp"
#include "surfacic/box_check.hpp"
#include "surfacic/contour_set.hpp"
#include "surfacic/engraving.hpp"
#include "cutkit/face_grid.hpp"
#include "surfacic/part_joints.hpp"
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class vtkSelectEnclosedPoints;

namespace morcela::surfacic {

// Pieces whose bounding-box diagonal is below this go to to-check/ (mm).
inline constexpr double DEFAULT_SMALL_PART_MAX_DIAGONAL_MM = core::SMALL_PART_MAX_DIAGONAL_MM;
// Colour of caps on a model whose surface carries no colour.
inline constexpr geom::Rgb DEFAULT_CAP_RGB = geom::DEFAULT_RGB;
// Fragments vote with model vertices closer than this (mm).
inline constexpr double BODY_VOTE_RADIUS_MM = 1.0;
// Cell array (int32) of the body each triangle of the model belongs to; clips carry it.
inline constexpr const char* BODY_ID_ARRAY = "BODY_ID";
inline constexpr const char* CONTOURS_SUBDIR = "_surfacic_contours";
inline constexpr const char* TO_CHECK_SUBDIR = "to-check";
inline constexpr const char* NO_INTERSECTION = "no intersection";

// One box's outcome.
struct CubeResult {
    std::string cube_name;
    std::vector<std::filesystem::path> exported_files;
    std::vector<std::filesystem::path> contour_files;
    int n_parts = 0;
    int tenon_count = 0;
    std::vector<std::string> errors;
    // What the check before writing found wrong ("<piece>: <what>"); the box's pieces then lie
    // in to-check/.
    std::vector<std::string> check_failures;
};

// Wall time per stage, summed over every box (and thread) that reports into it.
struct PipelineStats {
    enum Stage { Load, Bodies, Clip, Caps, Joints, Engrave, Check, Write, StageCount };
    static constexpr const char* stage_name(Stage s) {
        constexpr const char* names[] = {"load", "bodies", "clip", "caps", "joints", "engrave", "check", "write"};
        return names[s];
    }
    std::atomic<std::int64_t> nanoseconds[StageCount] = {};
    std::atomic<std::int64_t> pieces{0};

    void add(Stage s, std::chrono::steady_clock::duration d) {
        nanoseconds[s] += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    double seconds(Stage s) const { return static_cast<double>(nanoseconds[s].load()) * 1e-9; }
};

// Answers whether a point lies inside the model. Implementations must be safe to query
// from several threads at once.
class EnclosedPointChecker {
public:
    virtual ~EnclosedPointChecker() = default;
    virtual bool is_inside(const Xyz& point) = 0;
    // Whether the point lies inside one body of the model (its faces labelled body in the
    // model's BODY_ID_ARRAY); a checker that does not tell bodies apart answers for the model.
    virtual bool is_inside(const Xyz& point, int /*body*/) { return is_inside(point); }
};

// VTK's enclosed-points test on a closed surface (tolerance as a fraction of its size);
// queries are serialised by a lock because the test keeps scratch state per query. Each
// query casts the same rays, so answers never depend on the order of the queries.
class VtkEnclosedPointChecker final : public EnclosedPointChecker {
public:
    // Throws InternalError for a mesh without faces.
    explicit VtkEnclosedPointChecker(vtkPolyData* surface, double tolerance = 1e-6);
    ~VtkEnclosedPointChecker() override;
    bool is_inside(const Xyz& point) override;

private:
    vtkSmartPointer<vtkSelectEnclosedPoints> tester_;
    vtkSmartPointer<vtkPolyData> surface_;
    std::mutex mutex_;
};

using CubeProgressCallback = std::function<void(int percent, const std::string& label)>;

// Everything process_cube_surfacic reads besides the model and the box; shared data is only read.
struct CubeOptions {
    // The model is one body: the fragments of a box are merged into one part.
    bool is_single_body = true;
    // Body of each model vertex and a k-d tree over the model's points, used to regroup the
    // fragments of a multi-body model by body; fragments are merged without them.
    const std::vector<std::int32_t>* vertex_body_ids = nullptr;
    const geom::KdTree* mesh_kdtree = nullptr;
    // Pieces whose bounding-box diagonal is below this go to to-check/ (mm).
    double small_part_max_diagonal_mm = DEFAULT_SMALL_PART_MAX_DIAGONAL_MM;
    // Caps and joints of every part; flat caps when null.
    PartJoints* joints = nullptr;
    // The model's faces binned on a grid, so that the clip looks only at those near the box.
    const cutkit::FaceGrid* face_grid = nullptr;
    // The model as the check of every box reads it; no volume account without it.
    ModelAccount model_account;
    // Inside test of the model for the caps of buried box faces; none when null.
    EnclosedPointChecker* enclosed_checker = nullptr;
    // Bounds (x min, x max, y min, ...) of each body of a model of several, numbered as its
    // labels: a body that holds a whole box without a surface in it fills a piece of its own.
    const std::vector<std::array<double, 6>>* body_bounds = nullptr;
    // The model's dominant colour, for the caps of a box lying wholly in the material; none
    // when the model has no colour or nobody computed it (it is then computed per box).
    std::optional<geom::Rgb> model_color;
    // The paint transform of the model's sidecar, carried into every piece's sidecar.
    std::optional<Eigen::Matrix4d> paint_xform;
    EngraveSettings engrave;
    CubeProgressCallback progress_callback;
    PipelineStats* stats = nullptr;
};

// One box of a Split. Per-part failures are logged and recorded; a failure of the clip itself
// (bad mesh) propagates.
CubeResult process_cube_surfacic(vtkPolyData* mesh_polydata, const planning::CubeSpec& box,
                                 const std::filesystem::path& output_dir, const CubeOptions& options = {});

// A box between its two halves: cut into parts, capped and its joints begun (which never waits
// for another box), then joined and written (where a joint may wait for the boxes across).
struct CubeStart {
    CubeResult result;
    bool ended = false;  // nothing left to do: result is the box's outcome
    std::optional<geom::Rgb> cap_color;
    std::vector<vtkSmartPointer<vtkPolyData>> parts;
    std::vector<CapResult> caps;  // one per part
    std::vector<double> joint_volume;  // one per part, once joined
    std::vector<std::vector<cutkit::Zone>> joint_zones;  // one list per part, once joined
    std::vector<int> bodies;  // one per part: the model's body it was cut from, -1 when not known
    std::size_t weight = 0;  // triangles of its parts
    // The model's volume in the box for the check, worked out beside the clip.
    std::shared_future<std::optional<double>> model_volume;
};
CubeStart start_cube(vtkPolyData* mesh_polydata, const planning::CubeSpec& box, const CubeOptions& options = {});
CubeResult finish_cube(vtkPolyData* mesh_polydata, const planning::CubeSpec& box,
                       const std::filesystem::path& output_dir, const CubeOptions& options, CubeStart start);

// All parts appended, only points with identical coordinates merged, collapsed faces dropped.
vtkSmartPointer<vtkPolyData> merge_vtk_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts);
// One part unchanged, otherwise the one-element list of their merge.
std::vector<vtkSmartPointer<vtkPolyData>> merge_all_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts);

// Fragments regrouped by the body of the model vertices near them (one merged part per
// body, in the order of each body's first fragment); all merged without ids or tree. bodies,
// when given, gets the body of each part returned (-1 where none was found).
std::vector<vtkSmartPointer<vtkPolyData>> reconnect_by_body_ids(const std::vector<vtkSmartPointer<vtkPolyData>>& parts,
                                                                const std::vector<std::int32_t>* vertex_body_ids,
                                                                const geom::KdTree* mesh_kdtree,
                                                                std::vector<int>* bodies = nullptr);
// The body a fragment votes for: the most frequent label of the model vertices within
// BODY_VOTE_RADIUS_MM of its points. A fragment cut from the middle of large triangles may have
// none near it: it takes the most frequent body of its cells (BODY_ID_ARRAY) when it carries
// them; -1 otherwise.
int vote_body_id(vtkPolyData* part, const std::vector<std::int32_t>& vertex_body_ids, const geom::KdTree& mesh_kdtree);

// Body labels: faces joined through their edges (shells touching at a point are apart), an
// inward shell joined to the smallest outward shell around it; per point (that of its first face)
// and per face, numbered in order of first point, and the number of bodies. Nullopt when the
// cells are not all triangles. edges, when given, gets the model's edges counted on the way
// (left as they were when the labels are nullopt).
struct BodyLabels {
    std::vector<std::int32_t> vertex_body_ids;  // -1 for a point no face uses
    std::vector<std::int32_t> cell_body_ids;    // each face's body
    int body_count = 0;
};
std::optional<BodyLabels> label_bodies(vtkPolyData* mesh, cutkit::ModelEdges* edges = nullptr);
// Each triangle's body (that of its first point) as the cell array BODY_ID_ARRAY of the mesh.
void set_cell_body_ids(vtkPolyData* mesh, const std::vector<std::int32_t>& vertex_body_ids);
// Each triangle's own body, from the labels of its faces.
void set_cell_body_ids(vtkPolyData* mesh, const BodyLabels& labels);

// Whether the model has colours, per face or per point.
bool has_rgb(vtkPolyData* pd);

// The colour covering the largest area (cell RGB, else the rounded mean of point RGB);
// ties go to the smallest packed value; DEFAULT_CAP_RGB without faces or colour.
geom::Rgb dominant_color(vtkPolyData* polydata);

// Distance from a box face at plane of the inner caps' probes, inside and beyond it (mm).
double inner_cap_probe_delta(double plane);

// Closes the box faces that no cap of a part reaches but that lie buried in the part's body
// (in the model when its body is not known, -1) with flat caps welded to that part, when its
// bounds reach the face's plane. capped and bodies hold one entry per part (none: nothing
// capped, body not known).
// A face whose material stops exactly at its plane (a face of the model lying in it, which the
// clip leaves to the caps) is buried too: on_model tells whether a model face of that body lies
// in the plane x[axis] = point[axis] over the point.
using OnModelFace = std::function<bool(const Xyz& point, int axis, int body)>;
std::vector<vtkSmartPointer<vtkPolyData>> apply_inner_absent_caps(
    const planning::CubeSpec& box, const std::vector<vtkSmartPointer<vtkPolyData>>& parts,
    const std::optional<geom::Rgb>& cap_color, EnclosedPointChecker* enclosed_checker,
    const std::vector<PerFace<bool>>& capped, const std::vector<int>& bodies = {}, const OnModelFace& on_model = {});

// Whether a face of the model (of body, or any when body < 0) lies in the plane x[axis] =
// point[axis], within the clip's band, over the point. The model's faces are read through grid.
bool model_face_on_plane(vtkPolyData* model, const cutkit::FaceGrid& grid, const Xyz& point, int axis, int body);

// A part without points or faces (float points), for a box filled by the material.
vtkSmartPointer<vtkPolyData> empty_part();

// A whole box face as two triangles facing out of the box (cell RGB when a colour is given).
vtkSmartPointer<vtkPolyData> build_flat_cap_pd(BoxFace face, const Xyz& center, const Xyz& size,
                                               const std::optional<geom::Rgb>& cap_color);

// Where the engraved letters lie: their (u, v) bounds on the face, as deep as they go; none when
// nothing was engraved.
std::optional<cutkit::Zone> engraving_zone(const EngraveReport& report, const planning::CubeSpec& box);

// Length of the bounding-box diagonal; 0 for a null or empty mesh.
double polydata_diagonal(vtkPolyData* polydata);

// Writes the contour record of a piece (JSON indented by one space); false, logged, on failure.
bool save_contour_json(const PerFace<std::optional<FaceContour>>& contours, const std::filesystem::path& filepath,
                       const planning::CubeSpec& box, int part_index);

}  // namespace morcela::surfacic
