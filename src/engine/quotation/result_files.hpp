#pragma once

// The two JSON files the customer's system reads: quotation_result.json in every processed
// Workzone (written last: its presence marks the Workzone as done) and quotation_batch.json in the
// Job folder (one entry per Workzone, with totals). Both are written through a temporary file, so a
// failure never leaves a truncated file that would mark a Workzone as done for good.

#include "quotation/pieces.hpp"
#include "quotation/pricing.hpp"
#include "quotation/settings.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view RESULT_FORMAT = "morcela-quotation-result";
inline constexpr std::string_view BATCH_FORMAT = "morcela-quotation-batch";
inline constexpr int RESULT_FORMAT_VERSION = 1;
inline constexpr std::string_view REPORT_PDF_NAME = "quotation_report.pdf";
inline constexpr std::string_view BATCH_PDF_NAME = "quotation_batch.pdf";

// The slicing summary of a Workzone.
struct SlicingSummary {
    std::string status = "skipped";  // "skipped", "running", "done", "partial", "failed"
    std::optional<std::string> reason, profile, program, family, gcode_folder;
    int pieces_sliced = 0;
    int pieces_failed = 0;
    double total_time_s = 0.0;
    double total_filament_g = 0.0;
};
nlohmann::ordered_json slicing_summary_to_json(const SlicingSummary& summary);

// The loose tenon of a Split.
struct TenonRecord {
    std::string file;  // in the results folder's _tenon_used, relative to the Workzone
    long long quantity = 0;
    long long quantity_with_spares = 0;
    std::optional<TenonPrint> print;
    std::optional<std::string> plates_note;
    nlohmann::ordered_json plates_plan;  // null when no plates were planned
    nlohmann::ordered_json slicing;      // null until sliced
};

// The quantity a tenon file name carries: the whole number after a final word "x" (any case)
// before ".stl" ("default_tenon_10 x236.stl" is 236); 0 without it.
long long tenon_quantity_from_name(const std::string& file_name);
// quantity plus max(SPARE_TENON_MIN, a tenth rounded up); 0 for 0.
long long quantity_with_spares(long long quantity);

// The settings block from a project file's object: cut_size_mm, printer, tenon_mode,
// tenon_template, lap_joint, equal_pieces and optimize (the cut-size cap adds its own keys).
nlohmann::ordered_json settings_block_from_project(const nlohmann::ordered_json& project);

// What is known of one Workzone when it ends; fields stay unset where the run did not reach.
struct WorkzoneRecord {
    std::string workzone;                    // folder name
    std::filesystem::path workzone_path;
    std::optional<std::filesystem::path> job_folder;  // none for a single-project batch
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string started_at;                  // local_iso_time() when opened
    std::optional<std::string> project_file;
    std::optional<std::string> model_file;
    nlohmann::ordered_json settings;         // the settings block, null when not read
    nlohmann::ordered_json client;           // copied unchanged
    std::optional<int> cut_box_count;
    std::optional<std::string> pieces_folder;
    std::vector<PieceEntry> pieces;          // id and file when collected; the analysis's when measured
    std::vector<std::string> split_failures;  // what the split did not write
    std::vector<std::string> check_failures;  // what failed the check (those boxes' pieces in to-check/)
    std::optional<std::string> pieces_unchecked;  // why the pieces were not checked
    std::optional<TenonRecord> tenon;
    std::optional<std::string> tenon_note;
    std::optional<Vec3> fit_limit_mm;
    std::optional<Analysis> analysis;
    std::optional<SlicingSummary> slicing;   // none when slicing is off or not reached
};

// Writes a PDF report from a record and gives its file name; throws on failure.
using ReportWriter = std::function<std::string(const nlohmann::ordered_json& record)>;

// The result record: the fields in the file's order, priced, with the report's name when one was
// written (a report failure is logged and listed in analysis_errors; it never changes the status).
nlohmann::ordered_json build_result(const WorkzoneRecord& record, bool success, const std::optional<std::string>& reason,
                                    const QuotationSettings& settings, const std::string& program_version,
                                    const ReportWriter& report = {});

// Writes quotation_result.json into the Workzone; false (logged) when it could not be written.
bool write_result(const std::filesystem::path& workzone, const nlohmann::ordered_json& result);

// The Workzone's entry of the batch file, built from its result.
nlohmann::ordered_json batch_entry(const nlohmann::ordered_json& result);

// Adds (or moves to the end) the Workzone's entry in the Job folder's quotation_batch.json, sets
// the totals, writes the report and the file (an unreadable or foreign file is replaced). Gives
// the written object.
nlohmann::ordered_json update_batch(const nlohmann::ordered_json& result, const std::filesystem::path& job_folder,
                                    const QuotationSettings& settings, const std::string& program_version,
                                    const ReportWriter& report = {});

// The Job folder's quotation_batch.json over a run of many Workzones: read once (again only when
// someone else changed it), written at every Workzone's end so that a run killed at any moment
// leaves every Workzone it finished listed, and its report written when the list has doubled
// since the report was last written, and at flush; report_pdf names the report only while it
// lists every entry. A run of n Workzones so writes reports of at most 3n rows in all, where a
// report at every Workzone would write n²/2. One thread at a time.
class BatchFile {
public:
    BatchFile(std::filesystem::path job_folder, QuotationSettings settings, std::string program_version,
              ReportWriter report = {});

    // Adds (or moves to the end) the Workzone's entry and writes the file; gives the written object.
    nlohmann::ordered_json add(const nlohmann::ordered_json& result);
    // Writes the report when entries were added since it was last written, then the file naming it.
    void flush();
    // Entries listed in the report last written.
    std::size_t report_entries() const { return report_entries_; }

private:
    void load();
    void write_report();
    void write_file();

    std::filesystem::path job_, path_;
    QuotationSettings settings_;
    std::string version_;
    ReportWriter report_;
    nlohmann::ordered_json batch_;
    bool loaded_ = false;
    // The file as this object left it: another writer is seen by a change.
    struct Signature {
        bool exists = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        bool operator==(const Signature&) const = default;
    };
    static Signature signature_of(const std::filesystem::path& path);
    Signature written_;
    std::size_t report_entries_ = 0;
    bool report_current_ = false;
    nlohmann::ordered_json report_name_;
};

}  // namespace morcela::quotation
