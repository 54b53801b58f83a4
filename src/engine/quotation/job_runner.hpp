#pragma once

// The unattended run over the Workzones of a Job folder without a window: each ready Workzone is
// opened from its .mcl, split, measured, optionally sliced, priced and written as
// quotation_result.json (and the Job folder's summary). A batch run drains the folder (or runs one
// .mcl) and ends with an exit code.

#include "core/project_file.hpp"
#include "quotation/result_files.hpp"
#include "quotation/slicing_queue.hpp"
#include "surfacic/engraving_text.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::quotation {

inline constexpr double SETTLE_SECONDS = 2.0;
// How often a held run asks again whether it may start the next Workzone (ms).
inline constexpr int HOLD_POLL_MS = 500;
// Distance of the outer cut planes from the model, as the window's PreSplit lays them.
inline constexpr double GRID_PLANE_MARGIN_MM = 1.0;

// A step of a Workzone that failed, with the reason written into its result.
class WorkzoneFailure : public Error {
public:
    using Error::Error;
};

// How one Workzone ended.
struct WorkzoneOutcome {
    std::string workzone;
    // Its steps succeeded, every slicing run asked for sliced, and its result was written.
    bool success = false;
    std::optional<std::string> reason;  // why not, as its result and the summary say it
    int pieces = 0;
    double seconds = 0.0;
    bool cancelled = false;  // stopped from outside: no result written
    bool result_written = false;
    // Split and measured, but the slicing asked for was not all done: "not sliced: <why>" or
    // "not all sliced: <n> of <m> slicer runs failed (<first>)", also its reason.
    std::optional<std::string> not_sliced;
};

// The standard-output line of a Workzone's end: "<workzone>: success, <n> piece(s) in <t> s",
// "<workzone>: split, not sliced: <why>; <n> piece(s) in <t> s" (or "not all sliced") when the
// slicing asked for was not all done, "<workzone>: failure: <reason>", or that it was stopped
// before its end.
std::string outcome_line(const WorkzoneOutcome& outcome);

// text as one line to print: control characters (C0, DEL, C1) as \n, \r, \t or \xNN, and bytes that
// are not UTF-8 as \xNN, so that a name from the Job folder cannot start a line of its own.
std::string printable_line(std::string_view text);

// Exit code of a batch run: 2 when nothing was processed (or a run was stopped from outside), 0
// when all succeeded, else 1.
int batch_exit_code(const std::vector<WorkzoneOutcome>& outcomes);

// Sub-folders of job that are ready (the marker), not done (no result file), not skipped and whose
// name does not begin with "." or "_", in ascending name order. Empty when job cannot be read. A
// sub-folder that is a link leading out of job is never pending: why goes to refused.
std::vector<std::filesystem::path> pending_workzones(const std::filesystem::path& job, const std::string& ready_file,
                                                     const std::set<std::string>& skip = {},
                                                     std::vector<std::string>* refused = nullptr);

// The loose-tenon file of a split results folder (first .stl of _tenon_used/ in name order):
// none without one; a file whose name carries no quantity gives a note instead.
struct TenonInfo {
    std::optional<TenonRecord> tenon;
    std::optional<std::string> note;
};
TenonInfo tenon_info(const std::filesystem::path& workzone, const std::filesystem::path& results_dir);

// The project opened for a Workzone: its file, its object and the model it names.
struct OpenedProject {
    std::filesystem::path project_file;
    nlohmann::ordered_json project;
    // Its members as the window reads them.
    core::ProjectData data;
    std::filesystem::path model;
};
// Throws WorkzoneFailure with the reason a user reads.
OpenedProject open_project(const std::filesystem::path& workzone);

// The cut sizes of a Workzone: the project's sizes capped by the printer less the margin; the
// settings block receives cut_size_max_mm, protrusion_mm, protrusion, cut_step_max_mm and, when an
// axis was lowered, cut_size_mm and cut_size_capped. none_sizes: sizes used when the project has none.
Vec3 cap_cut_sizes(const nlohmann::ordered_json& project, double bed_margin_mm, nlohmann::ordered_json& settings_block,
                   const Vec3& none_sizes = {200.0, 200.0, 200.0});
// Per axis minimum of the (capped) cut sizes and the printer less the margin; none without either.
std::optional<Vec3> fit_limit(const nlohmann::ordered_json& settings_block, double bed_margin_mm);

// What a Split of one Workzone wrote, and what of it is not sound.
struct SplitOutcome {
    std::filesystem::path results_dir;
    CutBoxes boxes;
    // "<box or piece>: <why>", of what did not reach the disk.
    std::vector<std::string> failures;
    // "<box or piece>: <what>", of what failed the check before it was written; those boxes'
    // pieces lie in to-check/.
    std::vector<std::string> check_failures;
    // Why the pieces were not checked (a model that is not closed); empty when they were.
    std::string unchecked;
};
// Runs the Split of a project's model with the given cut sizes into the Workzone, asking stop
// while it runs (true: interrupt it); throws WorkzoneFailure with the reason.
using Splitter = std::function<SplitOutcome(const OpenedProject&, const std::filesystem::path& workzone,
                                            const Vec3& cut_sizes, const std::function<bool()>& stop)>;
// The window's Split on the grid its PreSplit lays for the cut sizes (without its Optimize
// boxes): the job make_split_job builds of the project's joint, tenon and lap settings, engraved
// with glyphs (none: not engraved) and run on the engine the settings choose.
Splitter engine_splitter(int threads, std::shared_ptr<const surfacic::GlyphSet> glyphs = nullptr);

struct RunOptions {
    QuotationSettings settings;
    std::string program_version;
    Splitter splitter;
    PictureFactory pictures = offscreen_pictures;
    SlicingOptions slicing;
    // PDF writers (none: no report); they throw on failure.
    std::function<std::string(const nlohmann::ordered_json& result, const std::filesystem::path& workzone)> report;
    std::function<std::string(const nlohmann::ordered_json& batch, const std::filesystem::path& job)> batch_report;
    // The Job folder's summary kept over a run (none: read, updated and written whole at each
    // Workzone's end, its report with it).
    std::shared_ptr<BatchFile> batch_file;
    std::function<void(const std::string&)> status;  // one-line status texts
    std::function<void(const PieceEntry&, std::size_t count)> piece;  // each piece once measured
    std::function<bool()> cancelled;  // asked between slicer polls and after each step
    // Why no Workzone may start now (the window's own Split runs), none when one may; a batch
    // asks it before each Workzone and waits while it holds.
    std::function<std::optional<std::string>()> hold;
};

// Logs "Quotation: waiting before the next Workzone (<reason>)" when reason is not told yet,
// which then holds it.
void tell_wait_reason(const std::string& reason, std::string& told);

// Processes one Workzone whole and writes its result (and, with a Job folder, the summary). A
// split with pieces that did not reach the disk or failed their check is measured and priced as
// written, and the Workzone then fails with them.
WorkzoneOutcome process_workzone(const std::filesystem::path& workzone, const std::optional<std::filesystem::path>& job,
                                 const RunOptions& options);

// A batch run on a Job folder or one .mcl file; progress lines go to line. Gives the exit code.
int run_batch(const std::string& target, RunOptions options, const std::function<void(const std::string&)>& line = {});

}  // namespace morcela::quotation
