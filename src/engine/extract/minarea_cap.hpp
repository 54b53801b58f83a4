#pragma once

// The bridge to the two outside cap engines: minarea_fill (a minimum-area cap over the loop's
// own points, repaired where it crosses the wall) and cap_smooth (that cap remeshed, smoothed
// and draped against the wall). They may be absent: a missing or failing minarea_fill raises
// MinareaUnavailable, a failed smoothing comes back as a note with the unsmoothed cap. The
// loop's points are never moved and no point is added on the border.

#include "core/cancelled.hpp"
#include "core/text_error.hpp"
#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

inline constexpr int N_MAX_BOUNDARY = 8000;
// A run of an outside engine is stopped after this long (seconds).
inline constexpr double OUTSIDE_ENGINE_TIME_LIMIT_S = 600.0;
inline constexpr const char* MINAREA_EXE_ENV = "MORCELA_MINAREA_EXE";
inline constexpr const char* CAP_SMOOTH_EXE_ENV = "MORCELA_CAP_SMOOTH_EXE";
// Options given to cap_smooth after its file arguments.
extern const std::vector<std::string> SMOOTH_ARGS;

class MinareaUnavailable : public InternalError {
public:
    using InternalError::InternalError;
};

// The executables: the variable's path, else beside the program, else in its _internal
// folder; none when the variable is "0" or nothing exists.
std::optional<std::filesystem::path> minarea_exe();
std::optional<std::filesystem::path> cap_smooth_exe();

// Called about every 0.05 s while an engine runs; true cancels.
using EnginePump = std::function<bool()>;
// The engine's stage, a text of context "extract progress".
using EngineProgress = std::function<void(const core::LocalText&)>;

struct OutsideCap {
    Eigen::MatrixX3d V;  // the used wall points (increasing wall index), then created points
    Eigen::MatrixX3i F;
    std::optional<std::string> note;  // why the cap was not smoothed
    std::optional<double> deep_max;   // mm, from a smoothed cap
};

// The smoothed cap of the loop against the wall. Throws MinareaUnavailable and Cancelled.
OutsideCap build_smooth_cap(const Eigen::MatrixX3d& boundary_pts, const geom::IndexedMesh& wall_mesh,
                            const EnginePump& pump = {}, const std::string& label = "",
                            const EngineProgress& progress = {}, double time_limit_s = OUTSIDE_ENGINE_TIME_LIMIT_S);
// The minimum-area cap alone (no note, no depth).
OutsideCap build_minarea_cap(const Eigen::MatrixX3d& boundary_pts, const geom::IndexedMesh& wall_mesh,
                             const EnginePump& pump = {}, const std::string& label = "",
                             double time_limit_s = OUTSIDE_ENGINE_TIME_LIMIT_S);

// What the user is told when an outside cap engine is not installed: which one, and that the
// built-in caps are offered instead (context "extract"). None when both are there.
struct CapEngineNotice {
    std::string engine;  // "minarea_fill" or "cap_smooth"
    core::LocalText message;
};
std::optional<CapEngineNotice> missing_cap_engine_notice();

// The stage of an engine's standard-error line (context "extract progress").
core::LocalText _stage_text(const std::string& line);
// The last non-empty trimmed line of the last 4096 bytes of a text.
std::string _last_stderr_line(const std::string& text);

}  // namespace morcela::extract
