/*
 * Takes Workzones from project file to written result. run_batch finds the pending ones and gives
 * each to process_workzone, which fills one WorkzoneRecord through splitting, measuring, the tenon
 * copy and slicing. Those steps give up by throwing WorkzoneFailure; quote_into_record turns that
 * into a reason and write_outcome stores it. The result file doubles as the mark of a finished
 * Workzone, since pending_workzones passes over folders that hold one. RunOptions carries the
 * callbacks for cancelling, holding, splitting and reporting to the steps that need them.
 */
#include "quotation/job_runner.hpp"

#include "core/joint_mode.hpp"
#include "core/commit_set.hpp"
#include "core/general_parameters.hpp"
#include "core/constants.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/project_file.hpp"
#include "core/utils.hpp"
#include "quotation/auto_workzones.hpp"
#include "quotation/job_files.hpp"
#include "quotation/json_values.hpp"
#include "quotation/project_split.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"
#include "surfacic_legacy/engine_choice.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.job_runner"); }

// snprintf stops at the end of the buffer, so an extremely large value is cut short and not
// written past it.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool hidden(const std::string& name) { return name.empty() || name[0] == '.' || name[0] == '_'; }

// contains is asked first because operator[] on a const object needs the key to exist. A missing
// key, or a value that is not an object, gives null, so calls can be nested: member(member(block,
// "printer"), "size_mm") is null when either level is absent.
Json member(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : Json();
}

// The printer less the margin, none when the project's printer_size is not three positive numbers.
std::optional<Vec3> printer_limit(const Json& printer_size, double bed_margin_mm) {
    if (!printer_size.is_array() || printer_size.size() != 3) return std::nullopt;
    const double m = std::max(0.0, bed_margin_mm);
    Vec3 limit{};
    for (int a = 0; a < 3; ++a) {
        const auto v = json_number(printer_size[static_cast<std::size_t>(a)]);
        if (!v || *v <= 0) return std::nullopt;
        // X and Y lose the margin twice, Z once: 220 x 220 x 250 with a margin of 5 gives 210 x
        // 210 x 245. One axis with nothing left discards the whole limit. A negative margin was
        // raised to 0 above, so it cannot enlarge the printer.
        limit[static_cast<std::size_t>(a)] = round_to(*v - (a < 2 ? 2 * m : m), 3);
        if (limit[static_cast<std::size_t>(a)] <= 0) return std::nullopt;
    }
    return limit;
}

// All three or none: one missing, zero or negative value rejects the set, so callers do not mix
// given sizes with defaults.
std::optional<Vec3> positive_sizes(const Json& values) {
    if (!values.is_array() || values.size() != 3) return std::nullopt;
    Vec3 out{};
    for (std::size_t a = 0; a < 3; ++a) {
        const auto v = json_number(values[a]);
        if (!v || *v <= 0) return std::nullopt;
        out[a] = *v;
    }
    return out;
}

// The project's tenon base, the reference base when it names none.
double project_tenon_base(const core::ProjectData& project) {
    return project.tenon_template.pyr_base.value_or(core::PYR_BASE);
}

Json vec_json(const Vec3& v, int decimals) {
    return Json::array({round_to(v[0], decimals), round_to(v[1], decimals), round_to(v[2], decimals)});
}

}  // namespace

// The empty list is tested before all_of, which is true on an empty range and would report 0. Any
// cancelled Workzone gives 2, even beside failures; otherwise one failure among successes gives 1.
int batch_exit_code(const std::vector<WorkzoneOutcome>& outcomes) {
    if (outcomes.empty() || std::any_of(outcomes.begin(), outcomes.end(), [](const WorkzoneOutcome& o) { return o.cancelled; }))
        return 2;
    return std::all_of(outcomes.begin(), outcomes.end(), [](const WorkzoneOutcome& o) { return o.success; }) ? 0 : 1;
}

// A folder is pending while it holds the ready file and no result file. skip names folders to
// leave out although they look pending; run_batch puts those there whose result could not be
// written. Reasons for links that lead outside go to refused, which may be null.
std::vector<fs::path> pending_workzones(const fs::path& job, const std::string& ready_file_text,
                                        const std::set<std::string>& skip, std::vector<std::string>* refused) {
    const std::string ready_file = ready_file_or_default(ready_file_text);
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(job, ec), end;
    if (ec) {
        logger().warning("Quotation: job folder unreadable: ", job.string());
        return out;
    }
    // The error_code forms are used throughout, so an entry that disappears during the scan is
    // passed over and does not end the run with an exception.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (hidden(name) || skip.count(name) || !it->is_directory(ec)) continue;
        if (!fs::is_regular_file(it->path() / ready_file, ec)) continue;
        if (fs::exists(it->path() / std::string(RESULT_FILENAME), ec)) continue;
        // Only a link can lead out; the others lie in the Job folder by their place.
        if (it->is_symlink(ec))
            if (const auto why = workzone_outside_job(job, it->path())) {
                if (refused) refused->push_back(*why);
                continue;
            }
        out.push_back(it->path());
    }
    // Directory order is unspecified; sorting by name makes the processing order repeatable. Names
    // compare as text, so "part10" comes before "part2".
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

// The tenon count is taken from the file's name, not from its shape. Without a tenon file the
// result is empty and has no note; a file whose name counts zero gives a note but no tenon.
TenonInfo tenon_info(const fs::path& workzone, const fs::path& results_dir) {
    TenonInfo info;
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing _tenon_used folder sets ec, the loop does not run, and the Workzone counts as
    // having no tenon file.
    for (fs::directory_iterator it(results_dir / "_tenon_used", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file(ec) && (ext == ".stl" || ext == ".STL")) files.push_back(it->path());
    }
    if (files.empty()) return info;
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    // With several files the first by name is used, which keeps the choice the same from run to
    // run.
    const fs::path& file = files.front();
    const long long quantity = tenon_quantity_from_name(file.filename().string());
    if (quantity == 0) {
        info.note = "tenon file " + file.filename().string() +
                    " present but the split placed no tenon (lap joint, or cut faces too narrow for the tenon): ignored";
        logger().warning("Quotation: ", *info.note);
        return info;
    }
    TenonRecord t;
    t.file = workzone_relative(workzone, file);
    t.quantity = quantity;
    t.quantity_with_spares = quantity_with_spares(quantity);
    info.tenon = t;
    return info;
}

// Demands exactly one project file, then checks readability, value ranges, the stl_path entry and
// the model file in that order, so values are used only after their ranges were checked. Each of
// these refusals is a WorkzoneFailure whose text becomes the reason in the result; other
// exceptions pass through to open_into_record.
OpenedProject open_project(const fs::path& workzone) {
    std::vector<fs::path> projects;
    std::error_code ec;
    for (fs::directory_iterator it(workzone, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test demands something before the extension, so a file called just ".mcl" is
        // not a project.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mcl") == 0 && it->is_regular_file(ec))
            projects.push_back(it->path());
    }
    if (projects.empty()) throw WorkzoneFailure("no .mcl project file in the Workzone");
    if (projects.size() > 1) throw WorkzoneFailure("several .mcl files in the Workzone, only one is allowed");
    OpenedProject opened;
    opened.project_file = projects.front();
    // The window's reader and its limits: size, JSON object, and every value within its field's range.
    try {
        // The two known reader errors become reasons fit for the result. The size error is caught
        // first because it has a reason of its own to add.
        opened.project = core::read_project_json(opened.project_file);
    } catch (const core::ProjectFileTooLarge& e) {
        throw WorkzoneFailure("the .mcl file is not a readable JSON text file (" + e.reason() + ")");
    } catch (const InputError&) {
        throw WorkzoneFailure("the .mcl file is not a readable JSON text file");
    }
    opened.data = core::project_from_json(opened.project);
    const std::vector<std::string> out_of_range = core::project_range_problems(opened.data);
    if (!out_of_range.empty()) {
        std::string listed;
        for (const std::string& problem : out_of_range) listed += (listed.empty() ? "" : "; ") + problem;
        throw WorkzoneFailure("the .mcl file holds values out of range: " + listed);
    }
    const Json stl = member(opened.project, "stl_path");
    // An stl_path that is not a string is handled like a missing one; asking it for a string
    // directly would throw a JSON type error with a less helpful text.
    const std::string stl_path = stl.is_string() ? trimmed(stl.get<std::string>()) : std::string();
    if (stl_path.empty()) throw WorkzoneFailure("the .mcl file has no \"stl_path\" entry");
    const auto model = workzone_model_path(workzone, stl_path);
    if (!model) throw WorkzoneFailure("model file not found: " + stl_path);
    opened.model = *model;
    // A Save killed in its commit (Colorize) is finished first, as the window does on opening.
    for (const std::string& line : core::finish_interrupted_commits(opened.model.parent_path()))
        logger().info("Quotation: ", opened.model.filename().string(), ": ", line);
    return opened;
}

namespace {

// What the project's joint mode adds beyond a cut face, and its label: the lap joint's lip, half
// the male tenon's base, or nothing.
std::pair<double, Json> joint_protrusion(const core::ProjectData& project) {
    // Both amounts are held at zero or above because cap_cut_sizes subtracts them: a negative one
    // would make the step larger than the piece. A base of 10 gives a protrusion of 5 for the male
    // tenon.
    if (project.tenon_mode == core::JointMode::LapJoint)
        return {std::max(0.0, project.lap_joint.value_or(core::LapParams{}).height_mm), "lap joint lip"};
    if (project.tenon_mode == core::JointMode::MaleFemale)
        return {std::max(0.0, project_tenon_base(project) / 2), "male tenon"};
    return {0.0, Json()};
}

}  // namespace

// Returns the sizes to split with and notes in block the limits behind them. The early returns,
// taken when the printer gives no usable limit, leave block untouched and the wanted sizes
// uncapped. Calling it before fit_limit matters, since that reads the cut_size_mm which may be set
// here.
Vec3 cap_cut_sizes(const Json& project, double bed_margin_mm, Json& block, const Vec3& none_sizes) {
    const auto wanted_sizes = positive_sizes(Json::array(
        {member(project, "x_size"), member(project, "y_size"), member(project, "z_size")}));
    Vec3 wanted = none_sizes;
    // Project sizes are cut down to whole millimetres, 250.7 to 250. none_sizes, used when the
    // project lacks three positive sizes, is taken as it is.
    if (wanted_sizes)
        for (std::size_t a = 0; a < 3; ++a) wanted[a] = std::floor((*wanted_sizes)[a]);
    const auto limit = printer_limit(member(project, "printer_size"), bed_margin_mm);
    if (!limit) return wanted;
    const auto [protrusion, label] = joint_protrusion(core::project_from_json(project));
    Vec3 max{}, capped{}, step{};
    for (std::size_t a = 0; a < 3; ++a) {
        // The small addition keeps a limit that lies a hair under a whole number, such as
        // 209.9999999999, from dropping to 209. A limit under 1 mm becomes 0, and then no cap is
        // applied at all.
        max[a] = std::floor((*limit)[a] + 1e-9);
        if (max[a] <= 0) return wanted;
    }
    bool lowered = false;
    for (std::size_t a = 0; a < 3; ++a) {
        // Example: wanted 250 x 200 x 200 against a maximum of 210 x 210 x 245 gives 210 x 200 x
        // 200 and sets lowered. With a protrusion of 5 the steps are 205 x 195 x 195. A step does
        // not fall under 1 mm: a size of 3 with that protrusion gives 1, not -2.
        capped[a] = std::min(wanted[a], max[a]);
        lowered = lowered || capped[a] < wanted[a];
        step[a] = round_to(std::max(1.0, capped[a] - protrusion), 3);
    }
    block["cut_size_max_mm"] = vec_json(max, 3);
    block["protrusion_mm"] = round_to(protrusion, 3);
    block["protrusion"] = label;
    block["cut_step_max_mm"] = vec_json(step, 3);
    // cut_size_mm is replaced only after a reduction, with the sizes before and after kept beside
    // it. Without one the project's own entry stays, and quote_into_record fills it in if it is
    // unusable.
    if (lowered) {
        block["cut_size_mm"] = vec_json(capped, 3);
        block["cut_size_capped"] = Json{{"from_mm", vec_json(wanted, 3)}, {"to_mm", vec_json(capped, 3)},
                                        {"printer_minus_margin_mm", vec_json(*limit, 3)}};
        logger().warning("Quotation: sizes ", vec_json(wanted, 3).dump(), " of the .mcl exceed the printer minus margin: reduced to ",
                         vec_json(capped, 3).dump());
    }
    // The capped sizes go to the caller, not the steps; those are only recorded in block.
    return capped;
}

// Takes the smaller value axis by axis: a cut of 210 x 200 x 200 on a printer leaving 220 x 180 x
// 245 gives 210 x 180 x 200. With only one of the two known, that one is the limit; with neither
// there is none. The cut size is read from the record's settings, so it must be final by now.
std::optional<Vec3> fit_limit(const Json& block, double bed_margin_mm) {
    const auto cut = positive_sizes(member(block, "cut_size_mm"));
    const auto printer = printer_limit(member(member(block, "printer"), "size_mm"), bed_margin_mm);
    if (cut && printer) {
        Vec3 out{};
        for (std::size_t a = 0; a < 3; ++a) out[a] = round_to(std::min((*cut)[a], (*printer)[a]), 3);
        return out;
    }
    return cut ? cut : printer;
}

// The returned function holds its own copies of the thread count and the glyph pointer, so it can
// outlive this call and serve many Workzones. The general parameters are fetched inside it, at
// each split, so a change between two Workzones takes effect.
Splitter engine_splitter(int threads, std::shared_ptr<const surfacic::GlyphSet> glyphs) {
    return [threads, glyphs](const OpenedProject& project, const fs::path& workzone, const Vec3& sizes,
                             const std::function<bool()>& stop) {
        const core::GeneralParametersPtr settings = core::get_general_parameters();
        surfacic::SplitRequest request = project_split_request(project, workzone, sizes, threads, *settings);
        request.glyphs = glyphs;
        try {
            request.output_dir = surfacic::recreate_split_results_dir(workzone, project.model);
        } catch (const std::exception& e) {
            throw WorkzoneFailure(std::string("the split could not start: ") + e.what());
        }
        // The job the window's Split would run: tenon sizes from the settings and the project,
        // the scaled tenon copy in _tenon_used/ (named with its count after a female/female run),
        // the engraving and the engine of the settings.
        const surfacic::SplitJob job = surfacic::make_split_job(request, *settings);
        // Adapts the plain stop function to the interface the split engine expects. An empty
        // function means no interruption is asked for.
        struct Callbacks : surfacic::SplitCallbacks {
            std::function<bool()> cancelled;
            bool is_interruption_requested() override { return cancelled && cancelled(); }
        } callbacks;
        callbacks.cancelled = stop;
        const surfacic::SplitOutcome ran = surfacic_legacy::run_split_job(job, callbacks);
        // Only a fatal error throws. Failures of single boxes travel on in the outcome, so the
        // pieces that did get written are still measured and sliced before split_problems fails
        // the Workzone.
        if (ran.fatal) throw WorkzoneFailure("the split failed: " + *ran.fatal);
        SplitOutcome out;
        out.results_dir = job.output_dir;
        // Every queued box goes in, finished or not, so the count taken in record_pieces tells how
        // many were asked for and not how many were written.
        for (const auto& box : job.cube_queue) out.boxes[box.name] = {box.min, box.max};
        out.failures = ran.failures;
        // A stop is told by the caller; boxes left otherwise are a failure of their own.
        if (!ran.cancelled && ran.finished < ran.boxes)
            out.failures.push_back(std::to_string(ran.boxes - ran.finished) + " of " + std::to_string(ran.boxes) +
                                   " boxes did not finish");
        out.check_failures = ran.check_failures;
        out.unchecked = ran.unchecked;
        return out;
    };
}

namespace {

void say(const RunOptions& options, const std::string& text) {
    if (options.status) options.status(text);
}

// The Workzone's project, read into the record; the pieces of an earlier split are removed.
OpenedProject open_into_record(WorkzoneRecord& record, const fs::path& workzone) {
    OpenedProject project;
    try {
        project = open_project(workzone);
    } catch (const WorkzoneFailure&) {
        // Passed on as it is, so that the handler below does not put "unexpected error" before a
        // reason already meant for the result.
        throw;
    } catch (const std::exception& e) {
        logger().error("Quotation: unexpected error while opening ", record.workzone, ": ", e.what());
        throw WorkzoneFailure(std::string("unexpected error while opening: ") + e.what());
    }
    record.project_file = project.project_file.filename().string();
    record.client = member(project.project, "client");
    record.settings = settings_block_from_project(project.project);
    record.model_file = workzone_relative(workzone, project.model);
    // Old pieces go only once the project has opened, so a Workzone whose project cannot be read
    // keeps its earlier split.
    if (const auto old = core::find_results_dir(workzone, project.model, "split")) {
        std::string error;
        if (remove_inside(workzone, *old, &error)) logger().info("Quotation: previous split result removed: ", old->string());
    }
    return project;
}

// The Split, under the Workzone's time limit: past it, the Split is interrupted and the Workzone fails.
SplitOutcome split_within_time_limit(const WorkzoneRecord& record, const OpenedProject& project, const fs::path& workzone,
                                     const Vec3& sizes, const RunOptions& options) {
    say(options, "Quotation: splitting " + record.workzone);
    if (!options.splitter) throw WorkzoneFailure("the split did not start (see the log)");
    // A limit of zero or less counts as one minute. The deadline runs from the record's start, so
    // time spent opening the project is part of it.
    const int limit_minutes = std::max(1, options.settings.time_limit_minutes);
    const auto deadline = record.start + std::chrono::minutes(limit_minutes);
    std::atomic<bool> timed_out{false};
    // The split may ask this from several threads, hence the atomic. exchange lets just one caller
    // log the warning, and once set the flag stays set, so later calls keep answering true.
    const std::function<bool()> stop = [&] {
        if (Clock::now() >= deadline && !timed_out.exchange(true))
            logger().warning("Quotation: time limit reached, interrupting the split of ", record.workzone);
        return timed_out.load() || (options.cancelled && options.cancelled());
    };
    SplitOutcome split = options.splitter(project, workzone, sizes, stop);
    // Tested after the splitter returns, because an interrupted split comes back normally with
    // part of its boxes. A cancel from outside leaves timed_out false and passes through here;
    // process_workzone deals with it.
    if (timed_out)
        throw WorkzoneFailure("time limit of " + std::to_string(limit_minutes) + " minutes exceeded while splitting");
    return split;
}

// The split's piece files, sorted, become the record's pieces (those of to-check/ too); the tenon
// it used and what of the split is not sound are noted.
std::vector<fs::path> record_pieces(WorkzoneRecord& record, const fs::path& workzone, const SplitOutcome& split) {
    // These go into the record before the check for an empty folder, so they are still there for
    // the result when that check throws.
    record.cut_box_count = static_cast<int>(split.boxes.size());
    record.split_failures = split.failures;
    record.check_failures = split.check_failures;
    // An unchecked split is noted but does not fail the Workzone: split_problems looks at the
    // failures only.
    if (!split.unchecked.empty()) {
        record.pieces_unchecked = split.unchecked;
        logger().warning("Quotation: ", record.workzone, ": ", split.unchecked);
    }
    std::vector<fs::path> sorted = core::list_split_result_files(split.results_dir);
    if (sorted.empty())
        throw WorkzoneFailure(split.failures.empty() ? "the split wrote no piece"
                                                     : "the split wrote no piece: " + split.failures.front());
    record.pieces_folder = workzone_relative(workzone, split.results_dir);
    // The order fixes the piece numbers: ids count from 1 along this sorted list, and the same
    // list is returned for measuring.
    std::sort(sorted.begin(), sorted.end(), path_less);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        PieceEntry e;
        e.id = static_cast<int>(i) + 1;
        e.file = workzone_relative(workzone, sorted[i]);
        // Entries with only an id and a file for now. measure_pieces replaces them all with
        // measured ones; if the analysis throws, these remain, so the result still lists the
        // pieces.
        record.pieces.push_back(e);
    }
    TenonInfo tenon = tenon_info(workzone, split.results_dir);
    record.tenon = tenon.tenon;
    record.tenon_note = tenon.note;
    return sorted;
}

// Sizes, poses and pictures of the pieces; a failure is kept in the analysis's errors.
void measure_pieces(WorkzoneRecord& record, const fs::path& workzone, const OpenedProject& project, const SplitOutcome& split,
                    std::vector<fs::path> sorted, const RunOptions& options) {
    say(options, "Quotation: measuring pieces of " + record.workzone);
    // Set outside the try block, so the limit is in the record even when the analysis fails.
    record.fit_limit_mm = fit_limit(record.settings, options.settings.bed_margin_mm);
    try {
        AnalysisRequest request;
        request.workzone = workzone;
        request.piece_files = std::move(sorted);
        request.boxes = split.boxes;
        request.tenon_base_mm = project_tenon_base(project.data);
        request.tall_ratio = options.settings.tall_ratio;
        request.cut_size = record.fit_limit_mm;
        Analysis analysis = analyze_workzone(request, options.pictures);
        // The pieces live in the record from here on: the slicing fills in their blocks.
        record.pieces = std::move(analysis.pieces);
        // A moved-from vector may hold anything valid; clearing it makes sure the analysis keeps
        // no second list of pieces.
        analysis.pieces.clear();
        record.analysis = std::move(analysis);
        if (options.piece)
            for (const PieceEntry& e : record.pieces) options.piece(e, record.pieces.size());
    } catch (const std::exception& e) {
        logger().error("Quotation: piece analysis failed: ", e.what());
        // Starts from an empty Analysis that carries only the error, so no half-filled figures
        // remain. The failure does not stop the run: the tenon copy and the slicing still follow.
        record.analysis = Analysis{};
        record.analysis->errors.push_back(std::string("analysis failed: ") + e.what());
    }
}

// The tenon's print copy beside the pieces; a failure is kept in the analysis's errors.
void add_tenon_print_copy(WorkzoneRecord& record, const fs::path& workzone) {
    if (!record.tenon) return;
    try {
        // print is assigned only when the writer returns, so a failure leaves it unset.
        // measure_pieces has to run earlier, since it sets record.analysis on success and on
        // failure alike and the error below needs that place.
        record.tenon->print = write_tenon_print_copy(workzone, record.tenon->file);
        logger().info("Quotation: tenon print copy ", record.tenon->print->file, " (", record.tenon->print->rule, ")");
    } catch (const std::exception& e) {
        logger().error("Quotation: tenon print copy failed: ", e.what());
        if (record.analysis) record.analysis->errors.push_back(std::string("tenon print copy failed: ") + e.what());
    }
}

// The first lines of a list joined by "; ", and how many more there are.
std::string listed(const std::vector<std::string>& lines) {
    // Five lines a to e give "a; b; c; and 2 more", which keeps a reason readable when many boxes
    // fail.
    constexpr std::size_t shown = 3;
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i) text += (i ? "; " : "") + lines[i];
    if (lines.size() > shown) text += "; and " + std::to_string(lines.size() - shown) + " more";
    return text;
}

// Why a Workzone whose pieces are all measured still fails: its split left pieces off the disk
// or some failed their check; none when the split was sound.
std::optional<std::string> split_problems(const WorkzoneRecord& record) {
    // Asked at the very end, after measuring and slicing, so the record is as complete as it can
    // be although the Workzone fails. Both kinds of problem can occur together and are then joined
    // by "; ".
    std::string reason;
    if (!record.split_failures.empty())
        reason = "the split did not complete, " + std::to_string(record.split_failures.size()) +
                 " box(es) or piece(s) did not reach the disk: " + listed(record.split_failures);
    if (!record.check_failures.empty())
        reason += (reason.empty() ? "" : "; ") + std::to_string(record.check_failures.size()) +
                  " box(es) or piece(s) failed the check and lie in to-check/: " + listed(record.check_failures);
    if (reason.empty()) return std::nullopt;
    return reason;
}

void slice_pieces(WorkzoneRecord& record, const RunOptions& options) {
    if (!options.settings.slice_enabled) return;
    const std::function<void(const std::string&)> status = [&options](const std::string& text) { say(options, text); };
    SlicingQueue queue(record, options.settings, options.slicing, status);
    // Each step moves the queue on and tells whether work is left. The pause keeps the loop from
    // spinning while slicer runs are under way, and a cancel is noticed between two steps.
    while (queue.step()) {
        if (options.cancelled && options.cancelled()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Split, measure and slice the Workzone into its record; the reason it failed, if it did.
std::optional<std::string> quote_into_record(WorkzoneRecord& record, const fs::path& workzone, const RunOptions& options) {
    // The steps share the record and depend on their order: the settings block must exist before
    // the sizes are capped, the sizes before the split, the pieces before slicing. After an
    // exception the record keeps what earlier steps put in, and the result is built from that. A
    // WorkzoneFailure's text is used unchanged; anything else is logged and marked as unexpected.
    try {
        const OpenedProject project = open_into_record(record, workzone);
        const Vec3 sizes = cap_cut_sizes(project.project, options.settings.bed_margin_mm, record.settings);
        // cap_cut_sizes sets this entry only when it lowers a size. If the project's own entry is
        // not three positive numbers, the sizes really used are stored, so fit_limit and the
        // result have them.
        if (!record.settings["cut_size_mm"].is_array() || !positive_sizes(record.settings["cut_size_mm"]))
            record.settings["cut_size_mm"] = vec_json(sizes, 3);
        const SplitOutcome split = split_within_time_limit(record, project, workzone, sizes, options);
        std::vector<fs::path> sorted = record_pieces(record, workzone, split);
        measure_pieces(record, workzone, project, split, std::move(sorted), options);
        add_tenon_print_copy(record, workzone);
        slice_pieces(record, options);
        return split_problems(record);
    } catch (const WorkzoneFailure& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        logger().error("Quotation: unexpected error while collecting results: ", e.what());
        return std::string("unexpected error while collecting results: ") + e.what();
    }
}

// The reason of the first failed run of a slicing block (a piece, the tenon, its plates).
std::optional<std::string> first_failure(const Json& block) {
    if (!block.is_object()) return std::nullopt;
    // The block's own failure comes before those of its plates, which are searched in their order
    // by the same function.
    if (block.value("status", "") == "failure" && block["reason"].is_string()) return block["reason"].get<std::string>();
    for (const Json& plate : member(block, "plates").is_array() ? block["plates"] : Json::array())
        if (const auto reason = first_failure(plate)) return reason;
    return std::nullopt;
}

// What of the slicing asked for was not done: "not sliced: <why>" when it was skipped or every
// run failed (with the first failure), "not all sliced: <n> of <m> slicer runs failed (<first>)"
// when some failed; none when slicing was off or everything was sliced.
std::optional<std::string> slicing_gap(const WorkzoneRecord& record) {
    if (!record.slicing) return std::nullopt;
    const SlicingSummary& summary = *record.slicing;
    if (summary.status == "done") return std::nullopt;
    if (summary.status == "skipped") return "not sliced: " + summary.reason.value_or("slicing skipped");
    std::optional<std::string> first;
    // Pieces are searched first and the tenon only when none of them failed, so the detail names
    // the first failure in piece order.
    for (const PieceEntry& piece : record.pieces) {
        if (const auto reason = first_failure(piece.slicing)) {
            first = "piece " + std::to_string(piece.id) + ": " + *reason;
            break;
        }
    }
    if (!first && record.tenon)
        if (const auto reason = first_failure(record.tenon->slicing)) first = "tenon: " + *reason;
    const std::string detail = first ? " (" + *first + ")" : std::string();
    // With 0 sliced and 4 failed the text says the slicer failed on every piece; with 3 sliced and
    // 1 failed it says "1 of 4 slicer runs failed". Both end with the first failure when one was
    // found.
    if (summary.pieces_sliced == 0 && summary.pieces_failed > 0) return "not sliced: the slicer failed on every piece" + detail;
    return "not all sliced: " + std::to_string(summary.pieces_failed) + " of " +
           std::to_string(summary.pieces_sliced + summary.pieces_failed) + " slicer runs failed" + detail;
}

// The result file, the job folder's batch summary, and the outcome to report. A Workzone is a
// success only when its steps succeeded, every slicing run asked for sliced, and its result was
// written; the summary lists it as it ended, also when its result file could not be written.
WorkzoneOutcome write_outcome(const WorkzoneRecord& record, const std::optional<std::string>& step_failure,
                              const fs::path& workzone, const std::optional<fs::path>& job, const RunOptions& options) {
    // A gap is looked for only when the steps succeeded: after a step failure, that reason is the
    // one to tell. A gap then also counts as the reason, so an unsliced Workzone is not a success.
    const std::optional<std::string> gap = step_failure ? std::nullopt : slicing_gap(record);
    std::optional<std::string> reason = step_failure ? step_failure : gap;
    const QuotationSettings& settings = options.settings;
    ReportWriter report;
    // The lambda refers to options and workzone by reference, which holds because it is only
    // handed to build_result within this call. Without it, report stays empty and no PDF is asked
    // for.
    if (options.report && settings.write_pdf) report = [&](const Json& result) { return options.report(result, workzone); };
    Json result = build_result(record, !reason, reason, settings, options.program_version, report);
    const bool written = write_result(workzone, result);
    // The result in memory is corrected after the failed write, because the batch summary below is
    // fed from it. An earlier reason is kept behind the new one, after "; ".
    if (!written) {
        reason = "the result file could not be written" + (reason ? "; " + *reason : std::string());
        result["status"] = "failure";
        result["reason"] = *reason;
    }
    if (job) {
        ReportWriter batch_report;
        if (options.batch_report && settings.write_pdf)
            batch_report = [&](const Json& batch) { return options.batch_report(batch, *job); };
        try {
            // Within a folder run the BatchFile kept by run_batch takes the result; a call without
            // one updates the summary directly. An exception here is only logged, since the
            // Workzone's own result has been dealt with already and its outcome should not change.
            if (options.batch_file)
                options.batch_file->add(result);
            else
                update_batch(result, *job, settings, options.program_version, batch_report);
        } catch (const std::exception& e) {
            logger().error("Quotation: batch summary could not be written: ", e.what());
        }
    }
    WorkzoneOutcome outcome;
    outcome.workzone = record.workzone;
    outcome.success = !reason;
    outcome.reason = reason;
    outcome.pieces = static_cast<int>(record.pieces.size());
    outcome.seconds = std::chrono::duration<double>(Clock::now() - record.start).count();
    outcome.result_written = written;
    // Left unset when the result was not written: outcome_line tests not_sliced before the failure
    // reason, so setting it would hide the failed write.
    if (gap && written) outcome.not_sliced = gap;
    if (outcome.success)
        logger().info("Quotation: ", record.workzone, " done, ", outcome.pieces, " piece(s) in ", fixed(outcome.seconds, 1), " s");
    else
        logger().warning("Quotation: ", record.workzone, " FAILED after ", fixed(outcome.seconds, 1), " s: ", *reason);
    say(options, "Quotation: " + record.workzone + (outcome.success ? " success" : " failure"));
    return outcome;
}

// Waits while the options hold the next Workzone back; false when the run was cancelled meanwhile.
bool wait_while_held(const RunOptions& options) {
    // Keeps the reason last logged, so that polling writes a line only when the reason changes.
    std::string told;
    for (;;) {
        // The cancel is asked before the hold on every turn, so a cancelled run ends even if
        // nothing holds it back. Without a hold callback the first turn returns true.
        if (options.cancelled && options.cancelled()) return false;
        const std::optional<std::string> why = options.hold ? options.hold() : std::nullopt;
        if (!why) return true;
        tell_wait_reason(*why, told);
        std::this_thread::sleep_for(std::chrono::milliseconds(HOLD_POLL_MS));
    }
}

}  // namespace

// Copies valid UTF-8 as it is and writes control characters and stray bytes as escapes, so a name
// from the Job folder cannot break a line or steer a terminal. A newline becomes the two
// characters \n, the byte ff becomes \xff, and the C1 control c2 85 becomes \xc2\x85.
std::string printable_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned char c) {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_length_at(text, i);
        // U+0080 to U+009F are the C1 controls.
        const bool control = c < 0x20 || c == 0x7f || (c == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f);
        // A good character is copied whole, which keeps accented letters intact. Otherwise only
        // one byte is used up, so reading resumes right after a bad byte and the next good
        // character is not lost.
        if (length > 0 && !control) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else hex(c);
        ++i;
    }
    return out;
}

// The order of the tests matters: a cancelled or unsliced outcome also has success false and a
// reason set, so both must be told before the plain failure.
std::string outcome_line(const WorkzoneOutcome& outcome) {
    if (outcome.cancelled) return outcome.workzone + ": stopped before its end, no result written";
    const std::string pieces = std::to_string(outcome.pieces) + " piece(s) in " + fixed(outcome.seconds, 1) + " s";
    if (outcome.not_sliced) return outcome.workzone + ": split, " + *outcome.not_sliced + "; " + pieces;
    if (!outcome.success) return outcome.workzone + ": failure: " + outcome.reason.value_or("");
    return outcome.workzone + ": success, " + pieces;
}

// told belongs to the caller and must live across its polls; it starts empty, so the first reason
// gets logged.
void tell_wait_reason(const std::string& reason, std::string& told) {
    if (reason == told) return;
    logger().info("Quotation: waiting before the next Workzone (", reason, ")");
    told = reason;
}

// Fills a fresh record, then either writes it out or drops it. job is none for a Workzone quoted
// by itself, and then no batch summary is touched. Failures come back in the outcome with their
// reason.
WorkzoneOutcome process_workzone(const fs::path& workzone, const std::optional<fs::path>& job, const RunOptions& options) {
    WorkzoneRecord record;
    record.workzone = workzone.filename().string();
    record.workzone_path = workzone;
    record.job_folder = job;
    record.started_at = local_iso_time();
    logger().info("Quotation: processing Workzone ", record.workzone);
    say(options, "Quotation: processing " + record.workzone);
    const std::optional<std::string> reason = quote_into_record(record, workzone, options);
    // Asked before the reason is looked at, because a split interrupted by the cancel may itself
    // end in a failure, and writing that would mark the Workzone as finished.
    if (options.cancelled && options.cancelled()) {
        // Stopped from outside (the window closed): nothing is written, the Workzone stays pending.
        logger().warning("Quotation: ", record.workzone, " stopped before its end, no result written");
        WorkzoneOutcome stopped;
        stopped.workzone = record.workzone;
        stopped.reason = "stopped before the end";
        stopped.cancelled = true;
        return stopped;
    }
    return write_outcome(record, reason, workzone, job, options);
}

// Quotes either one Workzone, named by its .mcl file, or the pending ones of a Job folder, and
// returns the exit code. An existing result is removed in the first case and makes a Workzone be
// passed over in the second. A target that is not there leaves no outcomes, which finish turns
// into code 2. options is taken by value, so the callbacks replaced below stay unchanged for the
// caller.
int run_batch(const std::string& target_text, RunOptions options, const std::function<void(const std::string&)>& line) {
    const std::string target = trimmed(target_text);
    logger().info("Quotation: batch mode, target ", target);
    std::vector<WorkzoneOutcome> outcomes;
    // Names and reasons come from the Job folder: each stays on its own line.
    const auto say = [&](const std::string& text) {
        if (line) line(printable_line(text));
    };
    const auto finish = [&] {
        const int code = batch_exit_code(outcomes);
        logger().info("Quotation: batch finished, ", outcomes.size(), " Workzone(s), exit code ", code);
        return code;
    };
    // The earlier callback is copied before it is replaced; reaching it through options afterwards
    // would make the new one call itself. All texts still go to it, but only those about slicing
    // are also printed as lines.
    const auto status = options.status;
    options.status = [status, &say](const std::string& text) {
        if (status) status(text);
        if (text.find(", slicing ") != std::string::npos) say(text);
    };
    options.piece = [&say](const PieceEntry& e, std::size_t count) {
        // The size and the error are added only when present, giving a line such as "  piece 2 of
        // 8: name, 120.0 x 80.5 x 60.0 mm".
        std::string text = "  piece " + std::to_string(e.id) + " of " + std::to_string(count) + ": " + e.file;
        if (e.size_mm) text += ", " + fixed((*e.size_mm)[0], 1) + " x " + fixed((*e.size_mm)[1], 1) + " x " + fixed((*e.size_mm)[2], 1) + " mm";
        if (e.error) text += ", " + *e.error;
        say(text);
    };
    std::error_code ec;
    // The lower-case copy serves only to test the extension; the paths are built from target as
    // given.
    std::string lower = target;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".mcl") == 0) {
        if (!fs::is_regular_file(target, ec)) {
            logger().warning("Quotation: batch target not found: ", target);
            return finish();
        }
        const fs::path workzone = fs::absolute(target, ec).parent_path();
        const fs::path old = workzone / std::string(RESULT_FILENAME);
        // The old result goes before the work starts, so a run stopped midway leaves the Workzone
        // pending and not with figures from earlier. If it cannot be removed, the run goes on and
        // the warning tells of it.
        if (fs::exists(old, ec) && !fs::remove(old, ec))
            logger().warning("Quotation: previous result could not be removed: ", old.string());
        if (!wait_while_held(options)) return finish();
        outcomes.push_back(process_workzone(workzone, std::nullopt, options));
        say(outcome_line(outcomes.back()));
        return finish();
    }
    if (!fs::is_directory(target, ec)) {
        logger().warning("Quotation: batch job folder not found: ", target);
        return finish();
    }
    const fs::path job = fs::absolute(target, ec);
    options.settings.job_folder = job.string();
    std::set<std::string> skip;
    SeenModels seen;
    ProblemLog problems, links;
    // Models still changing at the Job root are waited for, but not for ever.
    const auto wait_until = Clock::now() + std::chrono::minutes(2);
    const std::vector<std::string> exclude{trimmed(options.settings.slicer_profile)};
    // The summary is kept over the run: written at each Workzone's end, its report when due and
    // at the end.
    ReportWriter batch_report;
    // The callback and the job path are copied into the lambda, since the shared BatchFile keeps
    // it beyond this block.
    if (options.batch_report && options.settings.write_pdf)
        batch_report = [write = options.batch_report, job](const Json& batch) { return write(batch, job); };
    options.batch_file = std::make_shared<BatchFile>(job, options.settings, options.program_version, batch_report);
    // The Workzones of one scan are taken in order before the folder is scanned again, each if
    // it is still pending: a run over n Workzones lists the folder about once, not n times.
    std::deque<fs::path> queue;
    // Asked again just before a Workzone is taken, as much time may have passed since the scan:
    // its ready file may be gone or a result may have appeared.
    const auto still_pending = [&](const fs::path& workzone) {
        return fs::is_regular_file(workzone / ready_file_or_default(options.settings.ready_file_name), ec) &&
               !fs::exists(workzone / std::string(RESULT_FILENAME), ec);
    };
    int index = 0;
    for (;;) {
        // Asked at the top of every turn, so a hold or a cancel takes effect before the folder is
        // scanned as well as before each Workzone.
        if (!wait_while_held(options)) break;
        if (queue.empty()) {
            AutoOutcome autos;
            try {
                // If this throws, autos keeps its empty default and the loop goes on with the
                // Workzones already in the folder.
                autos = prepare_auto_workzones(job, options.settings.ready_file_name, seen, exclude);
            } catch (const std::exception& e) {
                logger().error("Quotation: auto Workzones could not be prepared in ", job.string(), ": ", e.what());
            }
            problems.tell(autos.problems);
            std::vector<std::string> refused;
            const auto pending = pending_workzones(job, options.settings.ready_file_name, skip, &refused);
            for (const std::string& why : links.tell(refused)) say(why);
            if (pending.empty()) {
                // While models are still waiting, the folder is scanned again every two seconds.
                // The two minutes count from the start of the batch; once they are over, an empty
                // scan ends the run.
                if (autos.waiting > 0 && Clock::now() < wait_until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                    continue;
                }
                logger().info("Quotation: no ready Workzone left in ", job.string());
                break;
            }
            queue.assign(pending.begin(), pending.end());
        }
        const fs::path workzone = queue.front();
        queue.pop_front();
        if (!still_pending(workzone)) continue;
        // The number rises only for Workzones really processed, so entries dropped by the check
        // above leave no gap. The closing line reuses it.
        say("[" + std::to_string(++index) + "] " + workzone.filename().string() + ": processing");
        WorkzoneOutcome outcome = process_workzone(workzone, job, options);
        say("[" + std::to_string(index) + "] " + outcome_line(outcome));
        // The stopped Workzone still joins the outcomes, because batch_exit_code needs it there to
        // return 2.
        if (outcome.cancelled) {
            outcomes.push_back(std::move(outcome));
            break;
        }
        // Without a result file the Workzone would look pending at the next scan and be taken
        // again without end, so its name is skipped for the rest of this run.
        if (!fs::exists(workzone / std::string(RESULT_FILENAME), ec)) skip.insert(outcome.workzone);
        outcomes.push_back(std::move(outcome));
    }
    // A run stopped from outside ends at once: the summary lists what was done, its report waits
    // for the next run.
    if (!(options.cancelled && options.cancelled())) options.batch_file->flush();
    return finish();
}

}  // namespace morcela::quotation
