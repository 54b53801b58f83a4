#pragma once

// Hollowing of a closed body: the body's own skin is kept and a closed inner shell is added at
// a chosen wall thickness, found on a voxel grid (inside test, skin marked as air, material
// eroded by the wall, iso-surface of what remains). Plain functions on files with a progress
// callback and a cancel probe tested between steps.

#include "core/constants.hpp"
#include "core/cancelled.hpp"
#include "core/text_error.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace morcela::duzezorur {

inline constexpr double DEFAULT_THICKNESS_MM = core::DEFAULT_THICKNESS_MM;  // 28
inline constexpr double DEFAULT_VOXEL_MM = 3.0;
inline constexpr double DEFAULT_PADDING_MM = 80.0;
inline constexpr int MIN_CAVITY_FACES = 50;  // smaller cavity pieces are crumbs
inline constexpr int DUZEZORUR_MAX_STEP = 8;

// Catalogue contexts of the engine's texts.
inline constexpr char MESSAGE_CONTEXT[] = "duzezorur";
inline constexpr char PROGRESS_CONTEXT[] = "duzezorur progress";

// A refusal or failure, with the message shown to the user. translated() tells whether the
// interface translates key() in MESSAGE_CONTEXT; other messages are shown as they are.
class DuzeZorurError : public core::TextError {
public:
    explicit DuzeZorurError(const std::string& message) : core::TextError("", message) {}
    DuzeZorurError(std::string_view key, core::TextArgs args)
        : core::TextError(MESSAGE_CONTEXT, key, std::move(args)), translated_(true) {}
    bool translated() const noexcept { return translated_; }

private:
    bool translated_ = false;
};

// Step 0..DUZEZORUR_MAX_STEP and its English label (translated in PROGRESS_CONTEXT).
using ProgressFn = std::function<void(int step, const std::string& label)>;
using CancelFn = std::function<bool()>;

enum class ErosionKernel {
    DistanceTransform,  // exact squared distances: the same voxels as VTK's kernel, in linear time
    Vtk,                // VTK's dilate/erode filter (reference; slow for large radii)
};

// The wall a shell received: the distances from the inner shell's points to the body's skin
// (mm). The voxels round it up: never thinner than asked, often a voxel thicker.
struct WallThickness {
    double min_mm = 0.0;
    double max_mm = 0.0;
    std::size_t points = 0;  // inner shell points measured
};
inline constexpr std::size_t WALL_SAMPLE_POINTS = 20000;

struct ShellOptions {
    double thickness_mm = DEFAULT_THICKNESS_MM;  // wall thickness
    double voxel_mm = DEFAULT_VOXEL_MM;          // grid spacing
    double pad_mm = DEFAULT_PADDING_MM;          // air around the model's box (at least thickness + 2 voxels)
    // Kept copies (binary STL): the outer voxel skin turned inward, the inner shell as computed.
    std::optional<std::filesystem::path> external_shell_path;
    std::optional<std::filesystem::path> internal_shell_path;
    ProgressFn progress;
    CancelFn check_cancel;
    ErosionKernel erosion = ErosionKernel::DistanceTransform;
    // Receives the wall as built (generate_shell only); left as it is when it cannot be measured.
    std::optional<WallThickness>* wall = nullptr;
};

// The whole job: reads input (STL or PLY), writes its skin followed by the inner shell turned
// inward under a new name in output_path's folder (<stem>+She_<t>mm, then _02, _03, ...) and
// returns that name. A PLY input gives a PLY (its colours kept, the shell in the dominant
// colour), anything else output_path's extension (STL without one). Throws DuzeZorurError or
// Cancelled; nothing of a failed run is left but the kept copies already written.
std::filesystem::path generate_shell(const std::filesystem::path& input_path,
                                     const std::filesystem::path& output_path, const ShellOptions& options = {});

// Steps 0 to 6 only: the cavity surface (facing outward, as extracted) written to output_path
// as binary STL, replacing a file there; options.external_shell_path receives the outer
// voxel skin. Throws as generate_shell does.
void generate_internal_shell(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                             const ShellOptions& options = {});

// The wall between a skin and the cavity inside it: the distance to the skin of the cavity's
// points, at most `samples` of them evenly spread. Nothing without a skin face or a cavity point.
std::optional<WallThickness> measure_wall(vtkPolyData* skin, vtkPolyData* cavity,
                                          std::size_t samples = WALL_SAMPLE_POINTS);

// The input as geometry: triangles only, points within 1e-8 mm merged.
vtkSmartPointer<vtkPolyData> read_geometry(const std::filesystem::path& path);
// The input as its reader gives it, faces in file order, a PLY's vertex colours as point "RGB".
vtkSmartPointer<vtkPolyData> read_with_colors(const std::filesystem::path& path);

// The colour covering the largest area (each triangle the rounded mean of its corners' point
// "RGB"); ties go to the smallest 65536 r + 256 g + b; (180, 180, 180) without colours or faces.
std::array<unsigned char, 3> dominant_color(vtkPolyData* mesh);

}  // namespace morcela::duzezorur
