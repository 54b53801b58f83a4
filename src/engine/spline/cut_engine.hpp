#pragma once

// The spline cut's refusal, its small mesh helpers, the cut rectangle, and the open-curve cut
// (the sheet of an extended polyline cuts the body exactly into closed pieces).

#include "core/cancelled.hpp"
#include "geom/indexed_mesh.hpp"
#include "spline/creation_plane.hpp"
#include "spline/piece_check.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::spline {

// A place where the geometry is ambiguous: one point, or a point of the cut outline with the
// place on the sheet where it should lie.
struct Defect {
    Vec3 point = Vec3::Zero();
    std::optional<Vec3> target;
};

using Segment3 = std::array<Vec3, 2>;

// One curve of a closed cut's section, for display.
struct SectionCurve {
    int index = 0;  // curve number
    std::vector<Segment3> segments;
    bool open = false;
    int surface = 0;
};

struct PatchReuse;

// The refusal of a spline cut: its message is the cause, shown as it stands.
class SplineCutError : public InputError {
public:
    explicit SplineCutError(const std::string& message, std::vector<Defect> defects = {})
        : InputError(message), defects(std::move(defects)) {}

    std::vector<Defect> defects;
    // Set by the closed cut when shifting a membrane outward may cure the refusal.
    std::optional<bool> retry_shift;
    std::optional<int> patch_index;    // the membrane to shift (default: the last one)
    std::optional<int> surface_index;  // the surface that failed
    std::shared_ptr<PatchReuse> reuse;
    std::vector<SectionCurve> section_curves;
    std::vector<Segment3> raw_segments;
    std::optional<double> shift_exhausted;  // mm: the largest shift tried
    std::optional<std::vector<SectionCurve>> original_curves;

    int patch_index_or(int last) const { return patch_index.value_or(last); }
};

// The cut rectangle in plane coordinates: centred on the mean of the eight projected corners
// of the bounds, half sizes half the projected extents times 1 + BOX_MARGIN.
inline constexpr double BOX_MARGIN = 0.2;
struct CutRectangle {
    Eigen::Vector2d center = Eigen::Vector2d::Zero();
    Eigen::Vector2d half = Eigen::Vector2d::Zero();
};
CutRectangle cut_rectangle(const std::array<double, 6>& bounds, const CreationPlane& plane);

// ---- Mesh helpers ----
using Triangles64 = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;

Eigen::MatrixX3d points_array(vtkPolyData* polydata);
// Throws SplineCutError "the clipped mesh is not triangular" when a polygon is not a triangle.
Triangles64 triangles_array(vtkPolyData* polydata);
// The point array RGB, or nothing.
std::optional<std::vector<geom::Rgb>> rgb_array(vtkPolyData* polydata);
vtkSmartPointer<vtkPolyData> make_polydata(const Eigen::MatrixX3d& points, const Triangles64& triangles,
                                           const std::vector<geom::Rgb>* colors = nullptr);
// The body itself when all its polygons are triangles, else its triangles (warning).
vtkSmartPointer<vtkPolyData> ensure_triangles(vtkPolyData* model);
// One two-point line cell per segment, each with its own points.
vtkSmartPointer<vtkPolyData> contour_polydata(const std::vector<Segment3>& segments);

// ---- The open-curve cut ----
inline constexpr bool LOCAL_ENGINE = true;
inline constexpr bool CAP_ON_BANDS = true;
inline constexpr geom::Rgb CAP_COLOR = {200, 200, 200};
inline constexpr double SUBTRIANGLE_AREA = 0.03;
inline constexpr double SUBTRIANGLE_AREA_SURFACE = 0.1;

struct SplineCutResult {
    // The connected bodies of the first half, then those of the second; closed triangle meshes
    // with point normals and, for a coloured body, the point array RGB. The body's cell arrays
    // RGB and SRC_TRI pass to the faces cut from each triangle; cap faces get CAP_COLOR and -1.
    std::vector<vtkSmartPointer<vtkPolyData>> pieces;
    // What the judge found wrong with the pieces (the user is told; the pieces are kept).
    PiecesVerdict verdict;
    // Milliseconds per phase: "sides", "cut", "cap", "assembly", "check", "total".
    std::vector<std::pair<std::string, double>> timings;
};

struct SplineCutOptions {
    std::optional<std::filesystem::path> debug_dir;  // failure dumps go there
    std::optional<nlohmann::ordered_json> state;     // the curve state written into a dump
    bool check = true;                               // the pieces judged before they are handed out
};

// Cuts the body (triangles in world coordinates, optional point RGB) along the sheet of the
// extended polyline (N >= 2 points) extruded along the plane normal. bounds is the body's box
// (xmin, xmax, ymin, ymax, zmin, zmax). Throws SplineCutError (after dumping the case when a
// debug folder is given), also when a half closed by the cap keeps more open edges than the body
// had: open pieces are never handed out as a finished cut. The pieces come in the form a file
// holds them (points rounded to float), judged (see SplineCutResult::verdict).
SplineCutResult run_spline_cut(vtkPolyData* model, const std::vector<Vec3>& line, const CreationPlane& plane,
                               const std::array<double, 6>& bounds, const SplineCutOptions& options = {});

}  // namespace morcela::spline
