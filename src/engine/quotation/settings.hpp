#pragma once

// The Quotation settings: one value record kept in quotation.json beside the general settings,
// and the file names and constants the Quotation modules share.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morcela::quotation {

inline constexpr std::string_view SETTINGS_FILENAME = "quotation.json";
inline constexpr std::string_view DEFAULT_READY_FILE = "ready.txt";
inline constexpr std::string_view RESULT_FILENAME = "quotation_result.json";
inline constexpr std::string_view BATCH_FILENAME = "quotation_batch.json";
// Spare loose tenons: a tenth of the quantity rounded up, at least two.
inline constexpr double SPARE_TENON_RATIO = 0.1;
inline constexpr int SPARE_TENON_MIN = 2;

inline constexpr int DEFAULT_POLL_SECONDS = 5;
inline constexpr int DEFAULT_TIME_LIMIT_MINUTES = 60;
inline constexpr int DEFAULT_SLICE_TIME_LIMIT_MINUTES = 15;
inline constexpr double DEFAULT_TALL_RATIO = 3.0;
inline constexpr double DEFAULT_BED_MARGIN_MM = 5.0;
inline constexpr std::string_view DEFAULT_CURRENCY = "EUR";
inline constexpr double DEFAULT_MATERIAL_PRICE_PER_KG = 0.0;
inline constexpr double DEFAULT_MACHINE_RATE_PER_HOUR = 1.0;
inline constexpr double DEFAULT_JOIN_FEE = 5.0;
inline constexpr double DEFAULT_SETUP_FEE = 0.0;
inline constexpr double DEFAULT_MISC_FEE = 0.0;
inline constexpr double DEFAULT_MARGIN_PERCENT = 0.0;

// The largest values the configuration dialog takes; read from a file, a value above them gives the
// default as one below the minimum does.
inline constexpr int MAX_POLL_SECONDS = 3600;
inline constexpr int MAX_TIME_LIMIT_MINUTES = 1440;
inline constexpr int MAX_SLICE_TIME_LIMIT_MINUTES = 240;
inline constexpr double MAX_TALL_RATIO = 10.0;
inline constexpr double MAX_BED_MARGIN_MM = 50.0;
inline constexpr double MAX_RATE = 10000.0;        // material per kg, machine per hour, fee per join
inline constexpr double MAX_FIXED_FEE = 100000.0;  // setup and miscellaneous fees
inline constexpr double MAX_MARGIN_PERCENT = 1000.0;

// The settings, fields in the order of the file's keys. A change is a changed copy.
struct QuotationSettings {
    std::string job_folder;                                    // empty: not set
    bool watch_enabled = false;
    std::string ready_file_name{DEFAULT_READY_FILE};
    int poll_seconds = DEFAULT_POLL_SECONDS;                   // >= 1
    int time_limit_minutes = DEFAULT_TIME_LIMIT_MINUTES;       // >= 1, one Workzone
    bool slice_enabled = false;
    std::string slicer_profile;                                // a project 3MF
    std::string slicer_program;                                // empty: found from the profile's family
    int slice_time_limit_minutes = DEFAULT_SLICE_TIME_LIMIT_MINUTES;  // >= 1, one slicer run
    bool tenon_plates = false;
    double tall_ratio = DEFAULT_TALL_RATIO;                    // >= 1
    double bed_margin_mm = DEFAULT_BED_MARGIN_MM;              // >= 0
    std::string currency{DEFAULT_CURRENCY};
    double material_price_per_kg = DEFAULT_MATERIAL_PRICE_PER_KG;  // 0: the profile's filament cost
    double machine_rate_per_hour = DEFAULT_MACHINE_RATE_PER_HOUR;
    double join_fee = DEFAULT_JOIN_FEE;                        // per join
    double setup_fee = DEFAULT_SETUP_FEE;                      // per Workzone
    double misc_fee = DEFAULT_MISC_FEE;                        // per Workzone
    double margin_percent = DEFAULT_MARGIN_PERCENT;            // of the subtotal
    bool write_pdf = true;

    bool operator==(const QuotationSettings&) const = default;
};

// The ready marker's name from a text: trimmed, DEFAULT_READY_FILE when blank; none when it is not
// one plain file name (a path separator, ".", "..", a drive colon or a control character), which
// would name a file elsewhere than in the Workzone.
std::optional<std::string> ready_file_name_of(std::string_view text);
// The same, with DEFAULT_READY_FILE for a name refused.
std::string ready_file_or_default(std::string_view text);

// quotation.json in the folder of the general settings file.
std::filesystem::path settings_path();

// The record read from a parsed file: unknown keys ignored, a missing or unreadable value (or
// one below its minimum) at its default; anything but an object gives the defaults.
QuotationSettings settings_from_json(const nlohmann::ordered_json& data);
// The twenty keys in field order.
nlohmann::ordered_json settings_to_json(const QuotationSettings& settings);

// The settings of the file at path (settings_path() by default); the defaults when there is no
// file, and, logged, when it cannot be read or is not JSON. Never throws.
QuotationSettings load_settings();
QuotationSettings load_settings(const std::filesystem::path& path);

// Writes the whole record (folder created when missing) through a temporary file; false, and
// logged, on any failure.
bool save_settings(const QuotationSettings& settings);
bool save_settings(const QuotationSettings& settings, const std::filesystem::path& path);

}  // namespace morcela::quotation
