#pragma once

// Auto mode: model files dropped at the root of the Job folder become Workzones of their own once
// they have stopped changing, with a copy of the one reference project found beside them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view MODEL_EXTENSIONS[] = {".stl", ".ply", ".3mf"};
inline constexpr std::string_view PROJECT_EXTENSION = ".mcl";

// Size in bytes and modification time in nanoseconds of a model file.
struct FileSignature {
    std::uintmax_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileSignature&) const = default;
};

// Model file name to the signature seen at the previous pass; kept by the caller between passes.
using SeenModels = std::map<std::string, FileSignature>;

struct AutoOutcome {
    std::vector<std::filesystem::path> created;  // Workzone folders, in creation order
    int waiting = 0;                             // models still changing or not movable yet
    std::vector<std::string> problems;           // texts for the log
};

// A name that does not begin with "." or "_" and ends, in any case, with a model extension.
bool is_model_file(std::string_view name);

// The first of <stem>, <stem>_2, <stem>_3, ... that does not exist in job.
std::filesystem::path unique_folder(const std::filesystem::path& job, const std::string& stem);

// One pass over the root of job_folder: every model file (a regular file, never a link) seen with
// the same signature at the previous pass is moved into a new Workzone with a copy of the
// reference project (stl_path set to the model, planes removed) and the ready marker written
// last. exclude names files never taken as models (blank entries ignored). Never throws.
AutoOutcome prepare_auto_workzones(const std::filesystem::path& job_folder, const std::string& ready_file_name,
                                   SeenModels& seen, const std::vector<std::string>& exclude = {});

// The problems of the passes, each logged as a warning "Quotation: <problem>" once: again only
// after a pass no longer finds it.
class ProblemLog {
public:
    // Logs the problems the previous pass did not find, and gives them.
    std::vector<std::string> tell(const std::vector<std::string>& problems);

private:
    std::set<std::string> last_;
};

}  // namespace morcela::quotation
