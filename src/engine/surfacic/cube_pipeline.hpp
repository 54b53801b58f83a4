#pragma once

// The whole work of one box of a Split: clip, separate and regroup the parts, cap and
// join every cut face, close buried box faces, write the pieces and their contour records.

#include "geom/indexed_mesh.hpp"
#include "geom/kdtree.hpp"
#include "surfacic/contour_set.hpp"

#include <nlohmann/json.hpp>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class vtkSelectEnclosedPoints;

namespace morcela::lap_joint {
class LapRegistry;
}

namespace morcela::surfacic {

// Engraving glyphs; defined in surfacic/engraving_text.hpp.
struct GlyphSet;

// Pieces whose bounding-box diagonal is below this go to to-check/ (mm).
inline constexpr double DEFAULT_SMALL_PART_MAX_DIAGONAL_MM = 5.0;
// Colour of caps on a model whose surface carries no colour.
inline constexpr geom::Rgb DEFAULT_CAP_RGB = {180, 180, 180};
// Fragments vote with model vertices closer than this (mm).
inline constexpr double BODY_VOTE_RADIUS_MM = 1.0;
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
};

// Wall time per stage, summed over every box (and thread) that reports into it.
struct PipelineStats {
    enum Stage { Load, Bodies, Clip, Caps, Joints, Engrave, Write, StageCount };
    static constexpr const char* stage_name(Stage s) {
        constexpr const char* names[] = {"load", "bodies", "clip", "caps", "joints", "engrave", "write"};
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
};

// VTK's enclosed-points test on a closed surface (tolerance as a fraction of its size);
// queries are serialised by a lock because the test keeps scratch state per query.
class VtkEnclosedPointChecker final : public EnclosedPointChecker {
public:
    // Throws std::invalid_argument for a mesh without faces.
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
    bool is_single_body = true;
    const std::vector<std::int32_t>* vertex_body_ids = nullptr;
    const geom::KdTree* mesh_kdtree = nullptr;
    double small_part_max_diagonal_mm = DEFAULT_SMALL_PART_MAX_DIAGONAL_MM;
    vtkPolyData* tenon_template_pd = nullptr;
    std::string tenon_mode = "none";  // "none", "male_female", "female_female", "lap_joint"
    const std::map<std::string, double>* lap_params = nullptr;
    lap_joint::LapRegistry* lap_registry = nullptr;
    double clearance = 0.0;
    double tenon_base_mm = 10.0;
    double tenon_height_mm = 5.0;
    double tenon_scale = 1.0;
    double tenon_gap_mm = 0.0;
    double tenon_spacing_mm = 20.0;
    double tenon_margin_mm = 10.0;
    int max_tenons_per_face = 4;
    EnclosedPointChecker* enclosed_checker = nullptr;
    bool engrave_enabled = false;
    const GlyphSet* engrave_glyph_set = nullptr;
    double engrave_height_mm = 14.0;
    double engrave_depth_ratio = 0.2;
    CubeProgressCallback progress_callback;
    PipelineStats* stats = nullptr;
};

// One box of a Split (cube_data in cube_to_dict form). Per-part failures are logged and
// recorded; a failure of the clip itself (bad mesh) propagates.
CubeResult process_cube_surfacic(vtkPolyData* mesh_polydata, const nlohmann::ordered_json& cube_data,
                                 const std::filesystem::path& output_dir, const CubeOptions& options = {});

// All parts appended, only points with identical coordinates merged, collapsed faces dropped.
vtkSmartPointer<vtkPolyData> merge_vtk_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts);
// One part unchanged, otherwise the one-element list of their merge.
std::vector<vtkSmartPointer<vtkPolyData>> merge_all_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts);

// Fragments regrouped by the body of the model vertices near them (one merged part per
// body, in the order of each body's first fragment); all merged without ids or tree.
std::vector<vtkSmartPointer<vtkPolyData>> reconnect_by_body_ids(const std::vector<vtkSmartPointer<vtkPolyData>>& parts,
                                                                const std::vector<std::int32_t>* vertex_body_ids,
                                                                const geom::KdTree* mesh_kdtree);
// The body a fragment votes for, -1 when no point lies within BODY_VOTE_RADIUS_MM of a model vertex.
int vote_body_id(vtkPolyData* part, const std::vector<std::int32_t>& vertex_body_ids, const geom::KdTree& mesh_kdtree);

// Per-vertex body labels (connected through triangle edges), numbered in order of first
// point, and the number of bodies (components that hold a triangle). Nullopt when the
// cells are not all triangles.
struct BodyLabels {
    std::vector<std::int32_t> vertex_body_ids;
    int body_count = 0;
};
std::optional<BodyLabels> label_bodies(vtkPolyData* mesh);

// The colour covering the largest area (cell RGB, else the rounded mean of point RGB);
// ties go to the smallest packed value; DEFAULT_CAP_RGB without faces or colour.
geom::Rgb dominant_color(vtkPolyData* polydata);

// Probe distance beyond a box face for inner caps (mm).
double inner_cap_probe_delta(const nlohmann::ordered_json& cube_data, const Xyz& size);

// Closes box faces not reached by any cap but buried in the model with flat caps, welded to
// every part whose bounds reach the face's plane. already_capped_faces holds face names.
std::vector<vtkSmartPointer<vtkPolyData>> apply_inner_absent_caps(
    vtkPolyData* mesh_polydata, const nlohmann::ordered_json& cube_data, const Xyz& center, const Xyz& size,
    const std::vector<vtkSmartPointer<vtkPolyData>>& parts, const std::optional<geom::Rgb>& cap_color,
    EnclosedPointChecker* enclosed_checker, const std::set<std::string>& already_capped_faces);

// A whole box face as two triangles facing out of the box (cell RGB when a colour is given).
vtkSmartPointer<vtkPolyData> build_flat_cap_pd(const std::string& face_name, const Xyz& center, const Xyz& size,
                                               const std::optional<geom::Rgb>& cap_color);

// Length of the bounding-box diagonal; 0 for a null or empty mesh.
double polydata_diagonal(vtkPolyData* polydata);

// Writes the contour record of a piece (JSON indented by one space); false, logged, on failure.
bool save_contour_json(const FaceMap<FaceContour>& contours, const std::filesystem::path& filepath,
                       const nlohmann::ordered_json& cube_data, int part_index);

}  // namespace morcela::surfacic
