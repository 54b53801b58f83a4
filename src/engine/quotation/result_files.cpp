/*
 * Builds the result record of a Workzone and gathers such records into the Job folder's batch
 * file. build_result turns a WorkzoneRecord into JSON, adds the pricing and then the report, and
 * write_result stores it. batch_entry cuts that JSON down to one row, which BatchFile lists and
 * totals. BatchFile keeps the batch in memory between calls and compares the file's signature to
 * learn whether it must read again. Failures of pricing or of a report are logged and recorded,
 * and don't stop the record from being written.
 */
#include "quotation/result_files.hpp"

#include "core/joint_mode.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "quotation/job_files.hpp"
#include "quotation/json_values.hpp"
#include "quotation/slicer_bridge.hpp"
#include "quotation/slicer_profile.hpp"

#include <cctype>
#include <cmath>
#include <regex>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.result_files"); }

// Null stands for a missing key and for a parent that is not an object, so lookups can be chained
// without checks. The contains test must come first: operator[] on a const object requires the key
// to exist.
Json member(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : Json();
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json size_or_null(const std::optional<Vec3>& v) { return v ? Json::array({(*v)[0], (*v)[1], (*v)[2]}) : Json(); }

// Anything but a number counts as 0, so an entry without print figures adds nothing to the batch
// totals.
double number_in(const Json& object, const char* key) {
    const Json v = member(object, key);
    return v.is_number() && !v.is_boolean() ? v.get<double>() : 0.0;
}

}  // namespace

Json slicing_summary_to_json(const SlicingSummary& s) {
    Json d = Json::object();
    d["status"] = s.status;
    d["reason"] = optional_text(s.reason);
    d["profile"] = optional_text(s.profile);
    d["program"] = optional_text(s.program);
    d["family"] = optional_text(s.family);
    d["gcode_folder"] = optional_text(s.gcode_folder);
    d["pieces_sliced"] = s.pieces_sliced;
    d["pieces_failed"] = s.pieces_failed;
    d["total_time_s"] = round_to(s.total_time_s, 1);
    // A skipped slicing has no duration to show, so the text is null while the numeric totals keep
    // their values.
    d["total_time_text"] = s.status == "skipped" ? Json() : Json(format_duration(s.total_time_s));
    d["total_filament_g"] = round_to(s.total_filament_g, 2);
    return d;
}

// The x must start the name or follow a character other than a letter, digit or underscore. So
// "pin x12.stl" gives 12, while "box12.stl" and "pin_x12.stl" give 0.
long long tenon_quantity_from_name(const std::string& file_name) {
    static const std::regex quantity_re("(?:^|[^A-Za-z0-9_])[xX]([0-9]+)\\.[sS][tT][lL]$");
    std::smatch m;
    if (!std::regex_search(file_name, m, quantity_re)) return 0;
    try {
        // The pattern accepts any number of digits, and stoll throws when they exceed a long long;
        // such a name counts as carrying no quantity.
        return std::stoll(m[1].str());
    } catch (const std::exception&) {
        return 0;
    }
}

long long quantity_with_spares(long long quantity) {
    if (quantity <= 0) return 0;
    // A tenth rounded up, in whole numbers (30 gives 3, never 4 through 30 * 0.1).
    const long long per = std::llround(1.0 / SPARE_TENON_RATIO);
    // Adding per - 1 before the whole division rounds up: with per at 10, 31 gives 40 / 10 = 4,
    // and 30 gives 39 / 10 = 3.
    const long long tenth = (quantity + per - 1) / per;
    return quantity + std::max<long long>(SPARE_TENON_MIN, tenth);
}

// Takes the project file's raw JSON, so each value may be missing or of the wrong type. The block
// keeps the same keys in every case: an absent size becomes null in its place among the three, an
// absent switch becomes false, and a tenon_mode that is not text becomes the name of FemaleFemale.
Json settings_block_from_project(const Json& project) {
    Json d = Json::object();
    Json cut = Json::array();
    for (const char* key : {"x_size", "y_size", "z_size"}) {
        const Json v = member(project, key);
        cut.push_back(v.is_number() && !v.is_boolean() ? v : Json());
    }
    d["cut_size_mm"] = std::move(cut);
    d["printer"] = Json{{"brand", member(project, "printer_brand")},
                        {"model", member(project, "printer_model")},
                        {"size_mm", member(project, "printer_size")}};
    const Json mode = member(project, "tenon_mode");
    d["tenon_mode"] =
        mode.is_string() ? mode : Json(std::string(core::joint_mode_name(core::JointMode::FemaleFemale)));
    d["tenon_template"] = member(project, "tenon_template");
    const Json lap = member(project, "lap_joint");
    d["lap_joint"] = lap.is_object() ? lap : Json();
    d["equal_pieces"] = truth(member(project, "equal_pieces"));
    const Json optimize = member(project, "optimize");
    d["optimize"] = Json{{"enabled", truth(member(optimize, "enabled"))},
                         {"centered", truth(member(optimize, "centered"))},
                         {"swap", truth(member(optimize, "swap"))}};
    return d;
}

// Expects a record that may have stopped at any stage: what was not reached is written as null or
// as an empty list, so readers find the same top-level keys after a failure as after a success.
Json build_result(const WorkzoneRecord& r, bool success, const std::optional<std::string>& reason,
                  const QuotationSettings& settings, const std::string& program_version, const ReportWriter& report) {
    Json d = Json::object();
    d["format"] = RESULT_FORMAT;
    d["format_version"] = RESULT_FORMAT_VERSION;
    d["morcela_version"] = program_version;
    d["workzone"] = r.workzone;
    d["workzone_path"] = r.workzone_path.string();
    d["project_file"] = optional_text(r.project_file);
    d["model_file"] = optional_text(r.model_file);
    d["status"] = success ? "success" : "failure";
    // A reason is dropped on success, even when the caller passes one.
    d["reason"] = success ? Json() : optional_text(reason);
    d["started_at"] = r.started_at;
    d["finished_at"] = local_iso_time();
    // Measured on the steady clock, so a change of the system time during the run does not distort
    // the duration, though it can show between started_at and finished_at.
    d["duration_seconds"] =
        round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count(), 1);
    d["settings"] = r.settings;
    d["cut_box_count"] = r.cut_box_count ? Json(*r.cut_box_count) : Json();
    d["pieces_folder"] = optional_text(r.pieces_folder);
    // The measured pieces of the analysis replace the collected ones, unless the analysis is
    // absent or lists none. Both choices are members of r, so the reference copies nothing.
    const std::vector<PieceEntry>& pieces = r.analysis && !r.analysis->pieces.empty() ? r.analysis->pieces : r.pieces;
    d["piece_count"] = pieces.size();
    Json entries = Json::array();
    for (const PieceEntry& e : pieces) entries.push_back(piece_entry_to_json(e));
    d["pieces"] = std::move(entries);
    d["split_failures"] = r.split_failures;
    d["check_failures"] = r.check_failures;
    d["pieces_unchecked"] = optional_text(r.pieces_unchecked);
    if (r.tenon) {
        Json t = Json::object();
        t["file"] = r.tenon->file;
        t["quantity"] = r.tenon->quantity;
        t["quantity_with_spares"] = r.tenon->quantity_with_spares;
        if (r.tenon->print) t["print"] = tenon_print_to_json(*r.tenon->print);
        if (r.tenon->plates_note) t["plates_note"] = *r.tenon->plates_note;
        if (!r.tenon->plates_plan.is_null()) t["plates_plan"] = r.tenon->plates_plan;
        if (!r.tenon->slicing.is_null()) t["slicing"] = r.tenon->slicing;
        d["tenon"] = std::move(t);
    } else {
        d["tenon"] = nullptr;
    }
    d["tenon_note"] = optional_text(r.tenon_note);
    d["client"] = r.client;
    const Analysis* a = r.analysis ? &*r.analysis : nullptr;
    d["model_size_mm"] = a ? size_or_null(a->model_size_mm) : Json();
    d["total_volume_mm3"] = a && a->total_volume_mm3 ? Json(*a->total_volume_mm3) : Json();
    d["join_count"] = a && a->join_count ? Json(*a->join_count) : Json();
    d["tenon_sockets"] = a && a->tenon_sockets ? Json(*a->tenon_sockets) : Json();
    d["print_folder"] = a ? optional_text(a->print_folder) : Json();
    d["pictures_folder"] = a ? optional_text(a->pictures_folder) : Json();
    d["overview_picture"] = a ? optional_text(a->overview_picture) : Json();
    d["overview_picture_back"] = a ? optional_text(a->overview_picture_back) : Json();
    d["fit_limit_mm"] = size_or_null(r.fit_limit_mm);
    d["pieces_not_fitting"] = a ? Json(a->pieces_not_fitting) : Json::array();
    d["analysis_errors"] = a ? Json(a->errors) : Json::array();
    d["slicing"] = r.slicing ? slicing_summary_to_json(*r.slicing) : Json();

    // Pricing has its own try block so that a failure here costs only the pricing block, not the
    // whole record.
    try {
        std::optional<SlicingTotals> totals;
        if (r.slicing)
            totals = SlicingTotals{r.slicing->status, r.slicing->total_filament_g, r.slicing->total_time_s,
                                   r.slicing->pieces_failed};
        std::optional<double> profile_price;
        std::error_code ec;
        // The error_code form keeps an unreachable path from throwing; the profile price then
        // stays unset, as it does without a profile.
        if (!settings.slicer_profile.empty() && fs::is_regular_file(settings.slicer_profile, ec))
            profile_price = read_profile_filament_cost(settings.slicer_profile);
        d["pricing"] = pricing_to_json(
            compute_pricing(totals, a && a->join_count ? a->join_count : std::nullopt, settings, profile_price));
    } catch (const std::exception& e) {
        logger().error("Quotation: pricing failed (", e.what(), ")");
        d["pricing"] = pricing_failure_json(e.what());
    }
    // Set before the report is made, so the writer receives a record with all its keys, report_pdf
    // being null at that moment. The writer has to run last because it shows everything above,
    // pricing included.
    d["report_pdf"] = nullptr;
    if (settings.write_pdf && report) {
        try {
            d["report_pdf"] = report(d);
        } catch (const std::exception& e) {
            logger().error("Quotation: PDF report failed (", e.what(), ")");
            // The status was set earlier and stays as it is; the failure is only listed among the
            // errors.
            d["analysis_errors"].push_back(std::string("pdf report: ") + e.what());
        }
    }
    return d;
}

bool write_result(const fs::path& workzone, const Json& result) {
    const fs::path path = workzone / std::string(RESULT_FILENAME);
    if (core::dump_json(path, result, 2)) return true;
    logger().error("Quotation: result file could not be written, Workzone skipped: ", path.string());
    return false;
}

// Keys missing from the result are copied as null, so the first ten are present in every entry.
Json batch_entry(const Json& result) {
    Json e = Json::object();
    for (const char* key : {"workzone", "status", "reason", "model_file", "piece_count", "join_count",
                            "duration_seconds", "started_at", "finished_at", "report_pdf"})
        e[key] = member(result, key);
    const Json slicing = member(result, "slicing");
    const Json status = member(slicing, "status");
    // Print time and filament are given only when some slicing was completed. In other entries
    // these keys are absent, and the totals read them as 0.
    if (status == "done" || status == "partial") {
        e["print_time_s"] = member(slicing, "total_time_s");
        e["print_time_text"] = member(slicing, "total_time_text");
        e["filament_g"] = member(slicing, "total_filament_g");
    }
    const Json pricing = member(result, "pricing");
    e["selling_price"] = member(pricing, "selling_price");
    e["currency"] = member(pricing, "currency");
    e["price_complete"] = member(pricing, "complete");
    return e;
}

// Uses a BatchFile for one call only, so the file is read again each time. Its report count starts
// at 0, so add tries the report at once and no flush is needed.
Json update_batch(const Json& result, const fs::path& job_folder, const QuotationSettings& settings,
                  const std::string& program_version, const ReportWriter& report) {
    BatchFile batch(job_folder, settings, program_version, report);
    return batch.add(result);
}

// path_ is built from job_, which relies on job_ being declared before path_ in the class: members
// are initialized in declaration order, whatever the order written here.
BatchFile::BatchFile(fs::path job_folder, QuotationSettings settings, std::string program_version, ReportWriter report)
    : job_(std::move(job_folder)), path_(job_ / std::string(BATCH_FILENAME)), settings_(std::move(settings)),
      version_(std::move(program_version)), report_(std::move(report)) {}

// Any error gives the default signature with exists false, so a half-read one is never returned
// and two failed readings compare equal.
BatchFile::Signature BatchFile::signature_of(const fs::path& path) {
    Signature out;
    std::error_code ec;
    out.size = fs::file_size(path, ec);
    if (ec) return {};
    out.time = fs::last_write_time(path, ec);
    if (ec) return {};
    out.exists = true;
    return out;
}

void BatchFile::load() {
    // Kept in memory while the file is as this object left it (also when it could not be written).
    if (loaded_ && signature_of(path_) == written_) return;
    batch_ = core::load_json(path_, nullptr);
    // A missing, unreadable or foreign file starts a new batch. Checking that workzones is an
    // array here lets the code below and add loop over it without further tests.
    if (!batch_.is_object() || !batch_.contains("workzones") || !batch_["workzones"].is_array()) {
        batch_ = Json::object();
        batch_["format"] = BATCH_FORMAT;
        batch_["format_version"] = RESULT_FORMAT_VERSION;
        batch_["job_folder"] = job_.string();
        batch_["workzones"] = Json::array();
    }
    // Only objects are entries.
    Json kept = Json::array();
    for (Json& e : batch_["workzones"])
        if (e.is_object()) kept.push_back(std::move(e));
    batch_["workzones"] = std::move(kept);
    loaded_ = true;
    // What the last report listed is unknown after a reading. With the count at 0, the next add
    // tries the report whatever the length of the list.
    report_current_ = false;
    report_entries_ = 0;
}

// The order matters: load first, to take in another writer's changes, then the entry, the totals,
// the report, and the file last, since it names the report.
Json BatchFile::add(const Json& result) {
    load();
    const Json entry = batch_entry(result);
    // A Workzone processed again moves to the end, listed once. (No reference into batch_ is
    // kept: adding a key may move its members.)
    {
        Json& entries = batch_["workzones"];
        // erase gives the iterator after the removed entry, so the loop steps forward only when it
        // keeps one.
        for (auto it = entries.begin(); it != entries.end();)
            it = member(*it, "workzone") == entry["workzone"] ? entries.erase(it) : it + 1;
        entries.push_back(entry);
    }
    const Json& entries = batch_["workzones"];
    long long succeeded = 0, pieces = 0;
    double filament = 0.0, time = 0.0;
    // Totals are summed afresh over the whole list, so a Workzone processed again is not counted
    // twice.
    for (const Json& e : entries) {
        if (member(e, "status") == "success") ++succeeded;
        pieces += static_cast<long long>(number_in(e, "piece_count"));
        filament += number_in(e, "filament_g");
        time += number_in(e, "print_time_s");
    }
    const std::size_t count = entries.size();
    batch_["summary"] = Json{{"workzones", count},
                             {"succeeded", succeeded},
                             {"failed", static_cast<long long>(count) - succeeded},
                             {"pieces", pieces},
                             {"filament_g", round_to(filament, 2)},
                             {"print_time_s", round_to(time, 1)}};
    batch_["morcela_version"] = version_;
    batch_["updated_at"] = local_iso_time();
    report_current_ = false;
    // With one new Workzone per call, reports come at 1, 2, 4, 8 entries and so on: after the one
    // at 4, 5 to 7 stay below 2 * 4. A failed report leaves report_entries_ unchanged, so the next
    // add tries again.
    if (count >= 2 * report_entries_) write_report();
    // Null while the last report lacks an entry, so the file does not point to an outdated list.
    batch_["report_pdf"] = report_current_ ? report_name_ : Json();
    write_file();
    return batch_;
}

// Call it at the end of a run: add may have left the last entries without a report. It does
// nothing before the first add, or when the report is current. If the report fails, the file stays
// as add wrote it.
void BatchFile::flush() {
    if (!loaded_ || report_current_ || !settings_.write_pdf || !report_) return;
    write_report();
    if (!report_current_) return;
    batch_["report_pdf"] = report_name_;
    write_file();
}

void BatchFile::write_report() {
    if (!settings_.write_pdf || !report_) return;
    // The report works on a copy whose report_pdf is null, so it does not show the name of an
    // earlier report.
    Json shown = batch_;
    shown["report_pdf"] = nullptr;
    try {
        report_name_ = report_(shown);
        // Reached only when the writer did not throw; otherwise the flag stays false and the name
        // is not used.
        report_current_ = true;
        report_entries_ = batch_["workzones"].size();
    } catch (const std::exception& e) {
        logger().error("Quotation: batch PDF report failed (", e.what(), ")");
    }
}

void BatchFile::write_file() {
    core::dump_json(path_, batch_, 2);
    // Taken after the write, so that load does not mistake this object's own change for another
    // writer's.
    written_ = signature_of(path_);
}

}  // namespace morcela::quotation
