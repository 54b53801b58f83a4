#pragma once

// The decimation child: the program re-run with ENV_FLAG set decimates the mesh of an exchange
// folder, in one block or colour group by colour group, and writes the result back there. The
// exchange files are shared with the parent side (sm_isolated).

#include "core/error.hpp"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace morcela::simplify {

inline constexpr std::string_view ENV_FLAG = "MORCELA_SIMPLIFY_ENGINE";
inline constexpr std::string_view ENV_DIR = "MORCELA_SIMPLIFY_DIR";
inline constexpr std::string_view INPUT_FILE = "input.npz";
inline constexpr std::string_view PROGRESS_FILE = "progress.txt";
inline constexpr std::string_view OUTPUT_FILE = "output.npz";
inline constexpr std::string_view STATUS_FILE = "status.json";
// Kept for the protocol; the edge-collapse decimator has no aggressiveness schedule.
inline constexpr int AGGRESSIVENESS = 7;

// Exit codes of the child.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_NO_FOLDER = 2;
inline constexpr int EXIT_UNAVAILABLE = 3;
inline constexpr int EXIT_JOB_ERROR = 4;
inline constexpr int EXIT_ESCAPED = 5;  // set by the entry point

using FacesI64 = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3>;

// One decimated group: its own points and faces indexing them.
struct Decimated {
    Eigen::MatrixX3d points;
    FacesI64 faces;
};

// input.npz.
struct EngineInput {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    bool single = true;
    std::vector<std::int32_t> group;   // one per face; empty when single
    std::vector<std::int64_t> order;   // group numbers in processing order; empty when single
    std::vector<std::int64_t> targets; // one per position of order; one value when single
    bool preserve_border = false;
};

// Writes input.npz (stored, through a temporary file). Throws core::NpyError.
void write_input(const std::filesystem::path& path, const EngineInput& input);
// Reads and checks input.npz: shapes, face indices, group and target counts. Throws core::NpyError.
EngineInput read_input(const std::filesystem::path& path);
// Writes output.npz from the groups in order. Throws core::NpyError.
void write_output(const std::filesystem::path& path, const std::vector<Decimated>& groups);
// Reads output.npz and cuts it into groups by its offsets; every offset and face index is
// checked. Throws core::NpyError.
std::vector<Decimated> read_output(const std::filesystem::path& path);

// "k n" into progress.txt through progress.txt.tmp; failures ignored.
void _write_progress(const std::filesystem::path& folder, std::size_t k, std::size_t n);
// status.json; failures ignored.
void _write_status(const std::filesystem::path& folder, const nlohmann::json& payload);

// The decimation as the child uses it.
using Decimator = std::function<Decimated(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                          std::int64_t target, bool preserve_border)>;
// Raised when the decimation library cannot be loaded.
class DecimatorUnavailable : public InternalError {
public:
    using InternalError::InternalError;
};
using DecimatorLoader = std::function<Decimator()>;
// The program's decimator: meshoptimizer's vertex collapse, the edge collapse where that result is
// less closed than its input.
Decimator load_decimator();

// The child's job on the folder named by ENV_DIR; returns the exit code.
int run_worker(const DecimatorLoader& loader = load_decimator);

}  // namespace morcela::simplify
