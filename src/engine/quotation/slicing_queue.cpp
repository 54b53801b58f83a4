/*
 * Slices the pieces and the tenon of one workzone with an external slicer, several runs at a time,
 * and writes the results into the record. The constructor checks the profile and program, prepares
 * the gcode folder and fills queue_. The caller then repeats step() until it returns false: each
 * call collects ended runs from running_ and starts queued items in the free slots. An ended run
 * is retried, failed or turned into a JSON block, which goes straight to its piece or tenon, or is
 * first merged when bodies or plates share one block. Totals build up in summary_ until finish()
 * closes them.
 */
#include "quotation/slicing_queue.hpp"

#include "core/log.hpp"
#include "quotation/geometry.hpp"
#include "quotation/job_files.hpp"
#include "quotation/json_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.slicing_queue"); }

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The last five non-blank lines of a run's output, joined by " | ".
std::string last_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(utf8_replaced(output));
    for (std::string line; std::getline(in, line);)
        if (!trimmed(line).empty()) lines.push_back(trimmed(line));
    // Keeps the tail, where a failing program usually says why: of 8 lines, the first 3 are
    // dropped.
    if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : " | ") + l;
    return out;
}

// A missing key, a null or a block that is not an object counts as 0, so sums can go on without
// checking each figure.
double number(const Json& block, const char* key) {
    const auto v = block.is_object() && block.contains(key) ? json_number(block[key]) : std::nullopt;
    return v.value_or(0.0);
}

std::string joined(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the result is then 1.
int default_slicer_runs() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// One started item with its work folder and process. The item travels with the run because
// end_item needs its details, and a retry moves it back into queue_.
struct SlicingQueue::Running {
    Item item;
    fs::path folder;
    std::unique_ptr<SlicerRun> run;
};

SlicingQueue::SlicingQueue(WorkzoneRecord& record, const QuotationSettings& settings, SlicingOptions options,
                           SlicingStatus status)
    : record_(record),
      settings_(settings),
      options_(options),
      status_(std::move(status)),
      summary_(record.slicing.emplace()) {
    // Limits given in the options replace the settings' limit entirely; otherwise the minutes are
    // raised to at least 1, so a setting of 0 does not kill every run at its first poll.
    limits_ = options_.limits.value_or(
        SlicerRunLimits{std::chrono::minutes(std::max(1, settings.slice_time_limit_minutes)), SLICE_EXIT_GRACE});
    options_.max_parallel = std::max(1, options_.max_parallel);
    const std::string profile = trimmed(settings.slicer_profile);
    if (!profile.empty()) summary_.profile = profile;
    std::error_code ec;
    if (profile.empty() || !fs::is_regular_file(profile, ec)) {
        summary_.reason = "slicer profile (project 3MF) not set or not found";
        logger().info("Quotation: slicing skipped, ", *summary_.reason);
        // With done_ set here, step() returns false at once and finish() does not run, so the
        // summary keeps the reason and gets no totals.
        done_ = true;
        return;
    }
    profile_ = profile;
    const ProgramChoice choice = resolve_program(settings.slicer_program, profile_, options_.platform);
    summary_.family = choice.family;
    if (!choice.program) {
        summary_.reason = missing_program_reason(settings.slicer_program, choice.family, options_.platform);
        logger().info("Quotation: slicing skipped, ", *summary_.reason);
        if (const char* path = std::getenv("PATH"); path && options_.platform == Platform::Linux)
            logger().info("Quotation: the PATH searched: ", path);
        done_ = true;
        return;
    }
    program_ = *choice.program;
    summary_.program = program_.string();
    const fs::path workzone = record_.workzone_path;
    gcode_dir_ = workzone / GCODE_DIRNAME;
    std::string error;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // existing and is removed; plain exists() would follow it and report nothing there.
    if (fs::exists(fs::symlink_status(gcode_dir_, ec)) && !remove_inside(workzone, gcode_dir_, &error))
        logger().warning("Quotation: gcode folder could not be emptied: ", error);
    fs::create_directories(gcode_dir_, ec);
    summary_.gcode_folder = std::string(GCODE_DIRNAME);

    for (std::size_t i = 0; i < record_.pieces.size(); ++i) {
        const PieceEntry& piece = record_.pieces[i];
        Item item;
        // The index into record_.pieces, which target() uses to find the block; the piece's id
        // appears just in labels and may differ from it.
        item.piece = static_cast<int>(i);
        // The file prepared for printing is preferred over the piece's own file; a piece with
        // neither is left out of the queue and of the totals.
        if (piece.print && !piece.print->file.empty())
            item.input = workzone / piece.print->file;
        else if (!piece.file.empty())
            item.input = workzone / piece.file;
        else
            continue;
        // Taken from the piece's own file even when the print file is sliced, so the outputs carry
        // the piece's name.
        item.stem = fs::path(piece.file).stem().string();
        item.label = "piece " + std::to_string(piece.id);
        // A single body needs no separate handling: the piece is then sliced from item.input and
        // no check for missing bodies is made.
        if (piece.print && piece.print->bodies.size() > 1) {
            for (const BodyPrint& b : piece.print->bodies) item.bodies.push_back(workzone / b.file);
            item.label += " (" + std::to_string(item.bodies.size()) + " bodies)";
        }
        queue_.push_back(std::move(item));
    }

    if (record_.tenon) {
        TenonRecord& tenon = *record_.tenon;
        const fs::path input = workzone / (tenon.print ? tenon.print->file : tenon.file);
        // Spares win over the plain quantity, and 1 is the floor: quantity 20 with 22 including
        // spares gives 22, and both at 0 give 1.
        const long long quantity =
            tenon.quantity_with_spares > 0 ? tenon.quantity_with_spares : tenon.quantity > 0 ? tenon.quantity : 1;
        bool planned = false;
        if (settings.tenon_plates) {
            std::optional<std::array<double, 2>> plate;
            std::string source;
            try {
                // The profile's plate comes first because the slicer runs with that profile; the
                // printer size in the record is used when the profile gives none or cannot be
                // read.
                if (const auto p = read_profile_plate(profile_)) plate = std::array<double, 2>{(*p)[0], (*p)[1]}, source = "slicer profile";
            } catch (const std::exception& e) {
                logger().warning("Quotation: profile plate unreadable: ", e.what());
            }
            if (!plate) {
                const Json size = record_.settings.is_object() && record_.settings.contains("printer")
                                      ? record_.settings["printer"].value("size_mm", Json())
                                      : Json();
                if (size.is_array() && size.size() >= 2) {
                    const auto x = json_number(size[0]), y = json_number(size[1]);
                    // Both sides must be positive numbers, otherwise the plate stays unknown and
                    // no plan is made.
                    if (x && y && *x > 0 && *y > 0) plate = std::array<double, 2>{*x, *y}, source = "printer of the .mcl";
                }
            }
            std::optional<std::array<double, 2>> footprint;
            if (tenon.print) {
                // The prepared print file already has its size recorded; without one the mesh is
                // read and its bounds give the width and depth.
                footprint = std::array<double, 2>{tenon.print->size_mm[0], tenon.print->size_mm[1]};
            } else {
                try {
                    const Bounds b = bounds(read_piece(workzone / tenon.file).points);
                    footprint = std::array<double, 2>{b.size()[0], b.size()[1]};
                } catch (const std::exception& e) {
                    logger().warning("Quotation: tenon footprint unreadable: ", e.what());
                }
            }
            const double margin = std::max(0.0, settings.bed_margin_mm);
            // Starts without plates, so an unknown plate or footprint ends in the same fallback as
            // a tenon that does not fit.
            TenonPlates plan;
            if (plate && footprint) plan = plan_tenon_plates(*plate, margin, *footprint, quantity);
            if (plan.plates.empty()) {
                tenon.plates_note = std::string("tenon plates requested but ") +
                                    (plate ? "not even one tenon fits the usable plate" : "no plate size is known") +
                                    ": single tenon sliced and multiplied";
                logger().warning("Quotation: ", *tenon.plates_note);
            } else {
                // Turns off the single tenon item below; otherwise the tenons would be counted
                // twice, once by plate and once by multiplier.
                planned = true;
                Json counts = Json::array();
                for (const auto& p : plan.plates) counts.push_back(p.size());
                tenon.plates_plan = Json{{"plate_mm", {round_to((*plate)[0], 2), round_to((*plate)[1], 2)}},
                                         {"plate_source", source},
                                         {"bed_margin_mm", margin},
                                         {"gap_mm", TENON_GAP_MM},
                                         {"tenon_footprint_mm", {round_to((*footprint)[0], 3), round_to((*footprint)[1], 3)}},
                                         {"capacity_per_plate", plan.capacity},
                                         {"plate_count", plan.plates.size()},
                                         {"tenons_per_plate", counts}};
                logger().info("Quotation: tenon plates: ", plan.plates.size(), " plate(s) for ", quantity, " tenons (",
                              plan.capacity, " per plate at most, plate ", fixed((*plate)[0], 0), " x ",
                              fixed((*plate)[1], 0), " mm from the ", source, ")");
                // Kept for store(), which compares it with the number of plates ended to know when
                // the tenon's block is complete.
                tenon_plates_ = static_cast<int>(plan.plates.size());
                for (std::size_t p = 0; p < plan.plates.size(); ++p) {
                    Item item;
                    item.input = input;
                    item.plate_index = static_cast<int>(p) + 1;
                    item.stem = "tenons_plate_" + std::to_string(item.plate_index);
                    // The centres do two jobs: build_piece_3mf places one tenon on each, and
                    // store() recognises a plate item by this list not being empty.
                    item.centres = plan.plates[p];
                    item.tenon_count = static_cast<long long>(plan.plates[p].size());
                    item.label = "tenon plate " + std::to_string(item.plate_index) + " (" +
                                 std::to_string(item.tenon_count) + " tenons)";
                    queue_.push_back(std::move(item));
                }
            }
        }
        // Without plates one tenon is sliced and the totals are multiplied: 600 s for one tenon
        // and a quantity of 22 add 13200 s to the summary, while the tenon's block keeps 600 s.
        if (!planned) {
            Item item;
            item.input = input;
            item.stem = "tenon";
            item.multiplier = quantity;
            item.label = "tenon";
            queue_.push_back(std::move(item));
        }
    }

    total_ = static_cast<int>(queue_.size());
    summary_.status = "running";
    logger().info("Quotation: slicing ", total_, " file(s) with ", program_.string());
    // With nothing to slice the queue is closed here, so done() is already true before any step().
    if (queue_.empty()) finish();
}

// Defined here because Running is incomplete outside this file, and destroying the pointers in
// running_ needs its full type.
SlicingQueue::~SlicingQueue() = default;

bool SlicingQueue::done() const { return done_; }

// Does one round without waiting for any slicer to end. Ended runs are collected first, so their
// slots, and any retry or lone body that end_item puts back in the queue, can be used in the same
// round.
bool SlicingQueue::step() {
    if (done_) return false;
    for (auto it = running_.begin(); it != running_.end();) {
        if (const auto outcome = (*it)->run->poll()) {
            // Taken out of running_ before end_item sees it, so the slot is free whatever end_item
            // decides; erase gives the next valid iterator.
            std::unique_ptr<Running> ended = std::move(*it);
            it = running_.erase(it);
            end_item(*ended, *outcome);
        } else {
            ++it;
        }
    }
    // start_item adds nothing to running_ when the preparation fails, so the loop goes on to the
    // next item instead of leaving a slot idle.
    while (static_cast<int>(running_.size()) < options_.max_parallel && !queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        start_item(std::move(item));
    }
    // Both must be empty: a retry or a lone body still waiting in queue_ means results are yet to
    // come.
    if (running_.empty() && queue_.empty()) finish();
    return !done_;
}

void SlicingQueue::run_to_end(std::chrono::milliseconds poll_every) {
    while (step()) std::this_thread::sleep_for(poll_every);
}

// Prepares the item's work folder and input package, then starts the slicer in it. A failed
// preparation is recorded through fail_item and no process is started.
void SlicingQueue::start_item(Item item) {
    const fs::path folder = gcode_dir_ / ("_" + item.stem);
    std::error_code ec;
    std::string error;
    // A first try may have left files here; old results would make the new run look complete
    // before it has written anything.
    if (fs::exists(fs::symlink_status(folder, ec))) remove_inside(gcode_dir_, folder, &error);
    fs::create_directories(folder, ec);
    try {
        // The returned info stays with the item because end_item needs its filament diameter to
        // read the result.
        item.info = build_piece_3mf(profile_, item.input, folder / INPUT_3MF_NAME, item.stem, item.centres, item.bodies);
    } catch (const std::exception& e) {
        logger().warning("Quotation: piece could not be prepared for the slicer: ", item.input.string(), ": ", e.what());
        fail_item(item, std::string("the piece could not be prepared for the slicer: ") + e.what(), folder, {});
        return;
    }
    // Must be built before the item is moved into running below, since it looks at the item's
    // bodies.
    const auto command = slicer_command(program_, summary_.family.value_or(""), folder / INPUT_3MF_NAME, folder,
                                        !item.bodies.empty());
    // Numbers are given at the first start and kept for a retry, so the status text does not count
    // beyond total_.
    if (item.number == 0) item.number = ++index_;
    if (status_)
        status_("Quotation: " + record_.workzone + ", slicing " + item.label + " (" + std::to_string(item.number) +
                " of " + std::to_string(total_) + ")");
    logger().info("Quotation: slicing ", item.label, " (", item.input.filename().string(), ")");
    auto running = std::make_unique<Running>();
    running->item = std::move(item);
    running->folder = folder;
    // The constructor launches the process. A program that cannot be started raises nothing here;
    // the next step() gets that outcome and end_item records the failure.
    running->run = std::make_unique<SlicerRun>(command, folder, limits_);
    running_.push_back(std::move(running));
}

// Turns an ended run into a result in a fixed order: start failure, time limit, retry, reading,
// keeping the outputs, and then storing. Each early return has either recorded a failure or put
// work back in queue_, so the item is not lost.
void SlicingQueue::end_item(Running& r, const SlicerRunOutcome& outcome) {
    Item& item = r.item;
    if (!outcome.started) {
        fail_item(item, "the slicer program could not be started: " + program_.string(), r.folder, {});
        return;
    }
    if (outcome.timed_out) {
        // Reaching the limit is not a failure by itself: a slicer that wrote everything but stayed
        // open has a usable result, and the code goes on to read it.
        if (!result_complete(r.folder, false)) {
            fail_item(item, "time limit of " + std::to_string(std::max(1, settings_.slice_time_limit_minutes)) +
                                " minutes exceeded",
                      r.folder, outcome.output);
            return;
        }
        logger().info("Quotation: ", item.label, ": time limit reached but the slicer result is complete, used");
    }
    // The flag travels with the item, so a second bad ending falls through to the reading below
    // and is recorded as a failure if nothing can be read.
    if (!item.retried && worth_retry(outcome, r.folder, options_.platform)) {
        item.retried = true;
        logger().warning("Quotation: slicer left no result for ", item.label, " (", exit_text(outcome, limits_),
                         "), retrying once");
        std::string error;
        remove_inside(gcode_dir_, r.folder, &error);
        // Goes to the front, so the retry comes before items still waiting. The item is moved from
        // here, and r must not be used for it afterwards.
        queue_.push_front(std::move(item));
        return;
    }
    SliceResult result;
    try {
        // Read before finalize_outputs, which moves the files out of this folder.
        result = read_slice_result(r.folder, item.info.filament_diameter_mm, outcome.exit_code, options_.platform);
    } catch (const SlicingError& e) {
        fail_item(item, std::string(e.what()) + " (" + exit_text(outcome, limits_) + ")", r.folder, outcome.output);
        return;
    } catch (const std::exception& e) {
        logger().warning("Quotation: slicer result unreadable for ", item.label, ": ", e.what());
        fail_item(item, std::string("slicer result unreadable: ") + e.what(), r.folder, outcome.output);
        return;
    }
    std::vector<int> missing;
    if (!item.bodies.empty()) {
        // No value means the slicer named no objects, so nothing can be concluded and missing
        // stays empty; an empty list means all bodies were found.
        if (const auto m = missing_bodies(item.stem, static_cast<int>(item.bodies.size()), result.object_names))
            missing = *m;
        else
            logger().info("Quotation: ", item.label, ": the slicer gave no object names, sliced bodies could not be checked");
    }
    MovedOutputs moved;
    try {
        moved = finalize_outputs(r.folder, gcode_dir_, item.stem);
    } catch (const std::exception& e) {
        fail_item(item, std::string("slicer outputs could not be kept: ") + e.what(), r.folder, outcome.output);
        return;
    }
    // Gives a path starting at the gcode folder, or JSON null when the slicer wrote no such file.
    const auto in_gcode = [](const std::optional<std::string>& name) {
        return name ? Json(std::string(GCODE_DIRNAME) + "/" + *name) : Json();
    };
    Json block = Json::object();
    block["status"] = "success";
    block["reason"] = nullptr;
    block["input"] = workzone_relative(record_.workzone_path, item.input);
    // The figures in the block are for one copy; the quantity is stored beside them and applied
    // when count() adds to the totals.
    block["quantity"] = item.multiplier;
    block["sliced_3mf"] = in_gcode(moved.sliced_3mf);
    block["gcode_file"] = in_gcode(moved.gcode_file);
    Json files = Json::array();
    for (const std::string& f : moved.gcode_files) files.push_back(std::string(GCODE_DIRNAME) + "/" + f);
    block["gcode_files"] = files;
    block["result_file"] = in_gcode(moved.result_file);
    block["slicing_seconds"] = round_to(outcome.seconds, 1);
    block["exit_code"] = outcome.exit_code ? Json(*outcome.exit_code) : Json();
    block["retried"] = item.retried;
    const auto stopped = stop_text(outcome, limits_);
    block["slicer_stopped"] = stopped ? Json(*stopped) : Json();
    const Json figures = slice_result_to_json(result);
    // Copied last, so a figure with the same key as an entry above replaces it.
    for (const auto& [key, value] : figures.items()) block[key] = value;

    // A body sliced alone has no block of its own in the record: its figures are added to those of
    // its piece.
    if (item.body > 0) {
        merge_body(item, std::move(block));
        return;
    }
    if (!missing.empty()) {
        // The piece has figures for part of its bodies, so it stays "running" and is not counted
        // until merge_body has received the last missing one.
        block["status"] = "running";
        block["missing_bodies"] = missing;
        block["bodies_sliced_alone"] = Json::array();
        target(item) = std::move(block);
        // The countdown merge_body works with; it has to be set before any of these bodies can
        // end.
        bodies_pending_[item.piece] = static_cast<int>(missing.size());
        // Each push goes to the front, so walking backwards keeps the bodies in order: for missing
        // 2 and 4, body 4 is pushed first, then 2, and 2 starts first.
        for (auto n = missing.rbegin(); n != missing.rend(); ++n) {
            Item body;
            body.piece = item.piece;
            // Body numbers start at 1 and the list at 0, so body 2 is bodies[1].
            body.input = item.bodies[static_cast<std::size_t>(*n - 1)];
            body.stem = item.stem + "_body_" + std::to_string(*n);
            body.multiplier = item.multiplier;
            body.label = item.label + ", body " + std::to_string(*n) + " alone";
            // A number above 0 sends the result to merge_body. The body's own bodies list is left
            // empty, so it is not checked for missing bodies in turn.
            body.body = *n;
            queue_.push_front(std::move(body));
        }
        // The lone bodies are extra runs with their own numbers, so the total in the status text
        // grows with them.
        total_ += static_cast<int>(missing.size());
        logger().info("Quotation: ", item.label, ": ", missing.size() == 1 ? "body " : "bodies ", joined(missing),
                      " left out by the slicer, sliced alone next");
        return;
    }
    logger().info("Quotation: ", item.label, " sliced in ", fixed(outcome.seconds, 0), " s: ", format_duration(result.time_s),
                  ", ", fixed(result.filament_g, 1), " g",
                  result.plate_count() > 1 ? ", " + std::to_string(result.plate_count()) + " plates" : std::string());
    store(item, std::move(block));
}

// Records a failure with the same destination as a success, so the counts and the pending bodies
// stay right. The folder may be absent or half filled, and trouble in tidying it is logged without
// changing the reason.
void SlicingQueue::fail_item(const Item& item, const std::string& reason, const fs::path& folder,
                             const std::string& output) {
    logger().warning("Quotation: slicing failed for ", item.label, ": ", reason);
    if (!output.empty()) logger().warning("Quotation: slicer output (last lines): ", last_lines(output));
    Json block = Json::object();
    block["status"] = "failure";
    block["reason"] = reason;
    block["input"] = workzone_relative(record_.workzone_path, item.input);
    block["quantity"] = item.multiplier;
    block["retried"] = item.retried;
    std::error_code ec;
    if (fs::exists(folder, ec)) {
        try {
            const MovedOutputs moved = finalize_outputs(folder, gcode_dir_, item.stem);
            if (moved.result_file) block["result_file"] = std::string(GCODE_DIRNAME) + "/" + *moved.result_file;
        } catch (const std::exception& e) {
            logger().warning("Quotation: slicer outputs could not be tidied: ", e.what());
        }
    }
    // A failed body must reach merge_body too; otherwise its piece would wait for it and stay
    // "running".
    if (item.body > 0)
        merge_body(item, std::move(block));
    else
        store(item, std::move(block));
}

// Tenon items leave their piece index unset, so a piece index of 0 or more means a piece and
// anything else the tenon. The tenon branch relies on record_.tenon being present, which holds
// because tenon items are queued just when it is.
Json& SlicingQueue::target(const Item& item) {
    if (item.piece >= 0) return record_.pieces[static_cast<std::size_t>(item.piece)].slicing;
    return record_.tenon->slicing;
}

// Counts one block and scales its time and filament by the quantity: 600 s with a multiplier of 3
// adds 1800 s. The number of blocks grows by 1 whatever the multiplier.
void SlicingQueue::count(const Json& block, long long multiplier) {
    if (block.value("status", "") == "success") {
        ++summary_.pieces_sliced;
        summary_.total_time_s += number(block, "time_s") * static_cast<double>(multiplier);
        summary_.total_filament_g += number(block, "filament_g") * static_cast<double>(multiplier);
    } else {
        ++summary_.pieces_failed;
    }
}

// Puts a finished block in the record. A piece or single tenon gets it directly; a plate is added
// to a shared block that sums all the tenon's plates.
void SlicingQueue::store(const Item& item, Json block) {
    count(block, item.multiplier);
    if (item.centres.empty()) {
        block["mode"] = "single";
        target(item) = std::move(block);
        return;
    }
    block["plate_index"] = item.plate_index;
    block["tenon_count"] = item.tenon_count;
    Json& plates = target(item);
    // Whichever plate ends first creates the shared block; with parallel runs that need not be
    // plate 1.
    if (plates.is_null())
        plates = Json{{"status", "running"}, {"mode", "plates"}, {"plate_count", tenon_plates_},
                      {"tenon_count", 0},    {"plates_sliced", 0}, {"plates_failed", 0},
                      {"time_s", 0.0},       {"time_text", format_duration(0)}, {"filament_g", 0.0},
                      {"plates", Json::array()}};
    // A failed plate adds neither time nor tenons, so tenon_count tells how many tenons the summed
    // figures cover.
    if (block["status"] == "success") {
        plates["plates_sliced"] = plates["plates_sliced"].get<int>() + 1;
        plates["tenon_count"] = plates["tenon_count"].get<long long>() + item.tenon_count;
        const double time = round_to(number(plates, "time_s") + number(block, "time_s"), 1);
        plates["time_s"] = time;
        plates["time_text"] = format_duration(time);
        plates["filament_g"] = round_to(number(plates, "filament_g") + number(block, "filament_g"), 2);
    } else {
        plates["plates_failed"] = plates["plates_failed"].get<int>() + 1;
    }
    plates["plates"].push_back(std::move(block));
    // Compares the number of plates ended, not the plate index, because plates can end in any
    // order. With 3 plates, 2 sliced and 1 failed, the status becomes "partial".
    if (static_cast<int>(plates["plates"].size()) >= tenon_plates_) {
        const int sliced = plates["plates_sliced"].get<int>(), failed = plates["plates_failed"].get<int>();
        plates["status"] = failed == 0 ? "success" : sliced > 0 ? "partial" : "failure";
    }
}

// Adds one body sliced alone to its piece's block and closes the piece when the last pending body
// is in. The piece is counted in the summary there and not before, so it counts once however many
// extra runs it took.
void SlicingQueue::merge_body(const Item& item, Json block) {
    Json& piece = target(item);
    block["body"] = item.body;
    if (block["status"] == "success") {
        // Unlike time and grams, these figures become null when either side is unknown, since a
        // partial length or volume would pass for the full one: 1.2 and 0.8 give 2.0, 1.2 and null
        // give null.
        const auto sum = [&](const char* key, int decimals) {
            const auto a = json_number(piece.value(key, Json())), b = json_number(block.value(key, Json()));
            piece[key] = a && b ? Json(round_to(*a + *b, decimals)) : Json();
        };
        piece["time_s"] = round_to(number(piece, "time_s") + number(block, "time_s"), 1);
        piece["time_text"] = format_duration(number(piece, "time_s"));
        piece["filament_g"] = round_to(number(piece, "filament_g") + number(block, "filament_g"), 2);
        sum("filament_m", 3);
        sum("filament_cm3", 2);
        // Support in one body is enough for the piece, and a body without it does not clear the
        // flag.
        if (block.value("support_used", Json()) == Json(true)) piece["support_used"] = true;
        for (const auto& f : block.value("gcode_files", Json::array())) piece["gcode_files"].push_back(f);
        // Each run takes at least one plate even when no count is given: a piece on 1 plate and a
        // body on 1 more give 2.
        piece["plate_count"] = std::max(1, piece.value("plate_count", 1)) + std::max(1, block.value("plate_count", 1));
        for (Json plate : block.value("plates", Json::array())) {
            // Plates of the separate runs end up in one list, so each is marked with the body it
            // belongs to.
            plate["body"] = item.body;
            piece["plates"].push_back(std::move(plate));
        }
        logger().info("Quotation: ", item.label, " sliced alone: ", block.value("time_text", ""), ", ",
                      fixed(number(block, "filament_g"), 1), " g");
    }
    // Moved last, since everything above still reads the block. Failed bodies are kept in the list
    // too, for the reasons gathered below.
    piece["bodies_sliced_alone"].push_back(std::move(block));
    // Other bodies of this piece are still queued or running; the one that brings the count to 0
    // does the closing.
    if (--bodies_pending_[item.piece] > 0) return;
    std::string reasons;
    for (const Json& b : piece["bodies_sliced_alone"])
        if (b["status"] != "success")
            reasons += (reasons.empty() ? "" : "; ") + std::string("body ") + std::to_string(b["body"].get<int>()) +
                       " could not be sliced alone: " + b.value("reason", "");
    const std::string piece_label = "piece " + std::to_string(record_.pieces[static_cast<std::size_t>(item.piece)].id);
    if (!reasons.empty()) {
        // One failed body fails the whole piece, as its figures would be too low; count() then
        // adds none of them to the totals.
        piece["status"] = "failure";
        piece["reason"] = reasons;
        logger().warning("Quotation: piece ", piece_label, " failed: ", reasons);
    } else {
        piece["status"] = "success";
        piece["reason"] = nullptr;
        logger().info("Quotation: piece ", piece_label, " complete with ", piece["bodies_sliced_alone"].size(),
                      " body(ies) sliced alone: ", piece.value("time_text", ""), ", ", fixed(number(piece, "filament_g"), 1), " g");
    }
    piece["mode"] = "single";
    // Must follow the status set above, which decides whether the piece counts as sliced or
    // failed.
    count(piece, item.multiplier);
}

void SlicingQueue::finish() {
    if (done_) return;
    done_ = true;
    // No failure gives "done", also for an empty queue; 3 sliced and 1 failed give "partial", and
    // failures alone give "failed".
    summary_.status = summary_.pieces_failed == 0 ? "done" : summary_.pieces_sliced > 0 ? "partial" : "failed";
    // Rounded once at the end, so that rounding errors do not add up over the items.
    summary_.total_time_s = round_to(summary_.total_time_s, 1);
    summary_.total_filament_g = round_to(summary_.total_filament_g, 2);
    logger().info("Quotation: slicing ", summary_.status, ", ", summary_.pieces_sliced, " sliced, ", summary_.pieces_failed,
                  " failed, total ", format_duration(summary_.total_time_s), ", ", fixed(summary_.total_filament_g, 1), " g");
}

}  // namespace morcela::quotation
