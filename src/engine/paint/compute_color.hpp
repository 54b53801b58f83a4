#pragma once

// The bridge to the optional outside compute_color helper: finding it, running it on an
// exchange folder with progress and cancel, and its dominant-state request. Every caller
// computes the same result in-process when this gives nothing.

#include "paint/paint_codec.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::paint {

// The helper's path, looked up anew: none when MORCELA_COMPUTE_COLOR_EXE is "0"; its value
// only when it is an absolute path to a regular executable file; else compute_color beside
// the running program or in its _internal folder.
std::optional<std::filesystem::path> compute_color_exe();

// A fresh private folder under the system's temporary folder, removed with the object.
struct ExchangeFolder {
    explicit ExchangeFolder(const char* prefix);
    ~ExchangeFolder();
    ExchangeFolder(const ExchangeFolder&) = delete;
    ExchangeFolder& operator=(const ExchangeFolder&) = delete;
    std::filesystem::path dir;
};

struct ProcessOutcome {
    int exit_code = -1;  // 128 + signal number when the process died of a signal
    std::string error_text;
};

// Runs exe with in_path and out_path. Lines "P <f>" of its standard output report progress;
// the cancel probe is asked at each line and while waiting, and a cancel kills the process and
// throws Cancelled. Throws std::runtime_error when the process cannot start.
ProcessOutcome run_compute_color_process(const std::filesystem::path& exe, const std::filesystem::path& in_path,
                                         const std::filesystem::path& out_path, const ProgressCallback& progress,
                                         const CancelProbe& cancel);

// The dominant state of each triangle by the helper: local vertices, faces, one paint string
// per face, the palette and the colour target (<= 0: no cap). None, with a warning, when the
// helper is absent, fails or answers badly; its exchange folder is always removed.
std::optional<std::vector<std::int32_t>> dominant_states_via_exe(
    const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces, const std::vector<std::string_view>& paint,
    const std::vector<Rgb8>& palette, double target, const ProgressCallback& progress, double prog_base,
    double prog_span, const CancelProbe& cancel, const std::optional<std::filesystem::path>& exe = std::nullopt);

}  // namespace morcela::paint
