#pragma once

// VTK's polydata intersection in a child process of the program's own executable: if VTK dies,
// only the child falls. The meshes travel through files in a private exchange folder.

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>

namespace morcela::spline {

inline constexpr const char* ENV_FLAG = "MORCELA_SPLINE_INTERSECT";
inline constexpr const char* ENV_DIR = "MORCELA_SPLINE_DIR";
inline constexpr double TIMEOUT_S = 600.0;

// Exit codes of the child.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_NO_FOLDER = 2;    // no folder, or one that is not private to this user
inline constexpr int EXIT_NO_INPUT = 3;     // model.vtp or surface.vtp missing
inline constexpr int EXIT_JOB_FAILED = 4;   // a failed status is written when possible

// The child role: reads and writes only the exchange folder named by MORCELA_SPLINE_DIR.
int run_worker();

struct IntersectOutput {
    vtkSmartPointer<vtkPolyData> lines;
    vtkSmartPointer<vtkPolyData> split;
    vtkSmartPointer<vtkPolyData> surface_split;  // with split_surface only
};

// Runs the child (program: the executable to start) on the two meshes and waits at most
// timeout_s. Throws std::runtime_error with the message to show.
IntersectOutput intersect_isolated(const std::filesystem::path& program, vtkPolyData* model, vtkPolyData* surface,
                                   std::optional<double> subtriangle_area, bool split_surface,
                                   double timeout_s = TIMEOUT_S);

}  // namespace morcela::spline
