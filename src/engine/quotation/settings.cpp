/*
 * Reads the quotation settings from JSON and writes them back. Loading starts from the defaults of
 * QuotationSettings and lets each key replace its field only when the value is usable, so one bad
 * entry does not spoil the others. The small readers at the top accept loosely typed values, such
 * as numbers given as text, and check the limits. A missing or unreadable file gives the defaults,
 * and saving reports failure by its return value.
 */
#include "quotation/settings.hpp"

#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "quotation/json_values.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.settings"); }

// Falsy values give an empty text, which read_text treats as not set. Other values that are not
// text are taken as their JSON form, so the number 12 becomes "12".
std::string text_of(const Json& v) {
    if (!truth(v)) return "";
    if (v.is_string()) return trimmed(v.get<std::string>());
    if (v.is_boolean()) return "True";
    return trimmed(v.dump());
}

// Fractions are cut toward zero, so 4.9 gives 4. Text must be a whole number: "+15" gives 15, but
// "15.0" and "15 s" give nothing.
std::optional<long long> integer_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Checked before the cast, because converting a double outside the range of long long is
        // undefined. Up to 9e15 a double also holds whole numbers exactly.
        if (!std::isfinite(d) || std::abs(d) > 9e15) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = trimmed(v.get<std::string>());
        // from_chars does not accept a leading plus sign.
        if (!s.empty() && s[0] == '+') s.erase(0, 1);
        long long out = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The end must be reached as well: from_chars succeeds on a numeric start and leaves the
        // rest unread.
        if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<double> number_of(const Json& v) {
    if (v.is_string()) return parse_number(v.get<std::string>());
    return json_number(v);
}

// Unlike the other readers, this one overwrites the field when the key is missing, with the
// fallback or else an empty text.
void read_text(const Json& d, const char* key, std::string& field, std::string_view fallback = {}) {
    field = d.contains(key) ? text_of(d[key]) : std::string();
    if (field.empty() && !fallback.empty()) field = fallback;
}

void read_int(const Json& d, const char* key, int& field, int minimum, int maximum) {
    if (!d.contains(key)) return;
    const auto v = integer_of(d[key]);
    // A value outside the range is ignored, not moved to the nearest limit: poll_seconds of 0
    // keeps the default instead of becoming 1.
    if (v && *v >= minimum && *v <= maximum) field = static_cast<int>(*v);
}

void read_number(const Json& d, const char* key, double& field, double minimum, double maximum) {
    if (!d.contains(key)) return;
    const auto v = number_of(d[key]);
    // NaN fails both comparisons, so it also leaves the field alone.
    if (v && *v >= minimum && *v <= maximum) field = *v;
}

void read_bool(const Json& d, const char* key, bool& field) {
    if (d.contains(key)) field = truth(d[key]);
}

}  // namespace

// Empty text means the default name, while nothing is returned for a name that must be refused.
// Separators and the colon are barred so that the name cannot lead to another folder or drive.
std::optional<std::string> ready_file_name_of(std::string_view text) {
    std::string name = trimmed(text);
    if (name.empty()) return std::string(DEFAULT_READY_FILE);
    if (name == "." || name == "..") return std::nullopt;
    // The cast matters where char is signed: bytes of accented letters in UTF-8 would be negative
    // there, fall below 0x20 and be refused.
    for (const char c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    return name;
}

std::string ready_file_or_default(std::string_view text) {
    return ready_file_name_of(text).value_or(std::string(DEFAULT_READY_FILE));
}

fs::path settings_path() {
    return core::get_general_parameters_storage_path().parent_path() / std::string(SETTINGS_FILENAME);
}

QuotationSettings settings_from_json(const Json& d) {
    QuotationSettings s;
    if (!d.is_object()) return s;
    read_text(d, "job_folder", s.job_folder);
    read_bool(d, "watch_enabled", s.watch_enabled);
    read_text(d, "ready_file_name", s.ready_file_name, DEFAULT_READY_FILE);
    // Checked after read_text, which has already put the default in place of an empty name, so
    // only a name with forbidden content gets the warning.
    if (!ready_file_name_of(s.ready_file_name)) {
        logger().warning("Quotation: ready file name refused (a file name without folders is needed): ",
                         s.ready_file_name);
        s.ready_file_name = DEFAULT_READY_FILE;
    }
    read_int(d, "poll_seconds", s.poll_seconds, 1, MAX_POLL_SECONDS);
    read_int(d, "time_limit_minutes", s.time_limit_minutes, 1, MAX_TIME_LIMIT_MINUTES);
    read_bool(d, "slice_enabled", s.slice_enabled);
    read_text(d, "slicer_profile", s.slicer_profile);
    read_text(d, "slicer_program", s.slicer_program);
    read_int(d, "slice_time_limit_minutes", s.slice_time_limit_minutes, 1, MAX_SLICE_TIME_LIMIT_MINUTES);
    read_bool(d, "tenon_plates", s.tenon_plates);
    read_number(d, "tall_ratio", s.tall_ratio, 1.0, MAX_TALL_RATIO);
    read_number(d, "bed_margin_mm", s.bed_margin_mm, 0.0, MAX_BED_MARGIN_MM);
    read_text(d, "currency", s.currency, DEFAULT_CURRENCY);
    read_number(d, "material_price_per_kg", s.material_price_per_kg, 0.0, MAX_RATE);
    read_number(d, "machine_rate_per_hour", s.machine_rate_per_hour, 0.0, MAX_RATE);
    read_number(d, "join_fee", s.join_fee, 0.0, MAX_RATE);
    read_number(d, "setup_fee", s.setup_fee, 0.0, MAX_FIXED_FEE);
    read_number(d, "misc_fee", s.misc_fee, 0.0, MAX_FIXED_FEE);
    read_number(d, "margin_percent", s.margin_percent, 0.0, MAX_MARGIN_PERCENT);
    read_bool(d, "write_pdf", s.write_pdf);
    return s;
}

// The keys must match those in settings_from_json: a field added to only one of the two is lost
// between saving and loading.
Json settings_to_json(const QuotationSettings& s) {
    Json d = Json::object();
    d["job_folder"] = s.job_folder;
    d["watch_enabled"] = s.watch_enabled;
    d["ready_file_name"] = s.ready_file_name;
    d["poll_seconds"] = s.poll_seconds;
    d["time_limit_minutes"] = s.time_limit_minutes;
    d["slice_enabled"] = s.slice_enabled;
    d["slicer_profile"] = s.slicer_profile;
    d["slicer_program"] = s.slicer_program;
    d["slice_time_limit_minutes"] = s.slice_time_limit_minutes;
    d["tenon_plates"] = s.tenon_plates;
    d["tall_ratio"] = s.tall_ratio;
    d["bed_margin_mm"] = s.bed_margin_mm;
    d["currency"] = s.currency;
    d["material_price_per_kg"] = s.material_price_per_kg;
    d["machine_rate_per_hour"] = s.machine_rate_per_hour;
    d["join_fee"] = s.join_fee;
    d["setup_fee"] = s.setup_fee;
    d["misc_fee"] = s.misc_fee;
    d["margin_percent"] = s.margin_percent;
    d["write_pdf"] = s.write_pdf;
    return d;
}

QuotationSettings load_settings() { return load_settings(settings_path()); }

QuotationSettings load_settings(const fs::path& path) {
    std::error_code ec;
    // No file is a normal state and gives the defaults without a warning. An error of the check
    // itself ends here too, since exists then returns false.
    if (!fs::exists(path, ec)) return {};
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open");
        std::ostringstream text;
        text << in.rdbuf();
        // Without this test a read that broke off would go on to the parser as a shortened text.
        if (in.bad()) throw std::runtime_error("cannot read");
        return settings_from_json(core::parse_json_text(text.str()));
    } catch (const std::exception& e) {
        logger().warning("Quotation: settings file unreadable: ", path.string(), " (", e.what(), ")");
        return {};
    }
}

bool save_settings(const QuotationSettings& settings) { return save_settings(settings, settings_path()); }

// The folder is created first, as it may not exist at the first save. An exception and a failed
// write both end at the error line below, with the cause of an exception in the debug log.
bool save_settings(const QuotationSettings& settings, const fs::path& path) {
    try {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        if (core::dump_json(path, settings_to_json(settings), 2)) return true;
    } catch (const std::exception& e) {
        logger().debug(e.what());
    }
    logger().error("Quotation: settings could not be saved: ", path.string());
    return false;
}

}  // namespace morcela::quotation
