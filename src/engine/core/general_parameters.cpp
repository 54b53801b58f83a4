/*
 * Holds the user's settings as constant snapshots behind one atomic pointer, with a JSON file as
 * their lasting copy. Reading takes the current snapshot, and the first read loads the file under
 * g_write_mutex. Writers hold that mutex and hand a whole new set of values to commit_locked,
 * which publishes it and then writes the file. The FIELDS table drives both directions: it names
 * the JSON keys and picks the conversion rule. Loading replaces bad content by defaults and logs
 * it, while the JSON form of update_general_parameters refuses a value it cannot convert with an
 * InputError and changes nothing.
 */
#include "core/general_parameters.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace morcela::core {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using GP = GeneralParameters;

namespace {

const Logger& logger() { return get_logger("morcela.core.general_parameters"); }

// ---- Reading rules ----

struct CoercionError : InputError {
    using InputError::InputError;
};

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text. Callers that trim a temporary copy the view into a
// std::string within the same expression, before the temporary dies.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A value's text: strings as they are, null as "", anything else as its JSON text.
std::string text_form(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // Rethrown as a CoercionError so that update_general_parameters can report it with the
    // parameter's name.
    try {
        return dump_json_text(value, -1);
    } catch (const std::exception& error) {
        throw CoercionError(error.what());
    }
}

// A leading "+" dropped (from_chars takes only "-"); "" when another sign follows it.
std::string_view strip_plus(std::string_view text) {
    // "+5" becomes "5". "+-5" becomes empty, which the callers refuse; with just the plus removed,
    // it would be read as -5.
    if (!text.starts_with('+')) return text;
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return {};
    return text;
}

std::optional<long long> parse_integer(std::string_view text) {
    text = strip_plus(trim(text));
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end is compared too: "12mm"
    // and "4.0" are refused, not read as 12 and 4. A number too large for long long is reported
    // through ec.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text) {
    text = strip_plus(trim(text));
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reads "inf" and "nan" as numbers, hence the finite test. It ignores the locale,
    // so "2.5" is read everywhere and "2,5" is refused at the comma.
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

long long to_integer(const ordered_json& value) {
    // Must come before the next test, because is_number_integer() is true for unsigned numbers as
    // well and a value above the signed maximum would wrap to a negative one.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) throw CoercionError("integer too large");
        return static_cast<long long>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Fractions are cut towards zero: 4.9 gives 4 and -4.9 gives -4. The text "4.9" is refused
        // instead, since parse_integer wants the whole string to be an integer.
        const double d = std::trunc(value.get<double>());
        // 2^63 as a double; anything at or beyond it does not fit.
        if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) throw CoercionError("integer out of range");
        return static_cast<long long>(d);
    }
    if (value.is_string())
        if (auto n = parse_integer(value.get_ref<const std::string&>())) return *n;
    // Booleans, null, lists and objects end here, as does text that does not parse.
    throw CoercionError("not an integer");
}

int to_int(const ordered_json& value) {
    const long long n = to_integer(value);
    // Checked before the cast, which would otherwise change the value without notice.
    if (n < INT_MIN || n > INT_MAX) throw CoercionError("integer out of range");
    return static_cast<int>(n);
}

double to_real(const ordered_json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        // JSON text has no NaN or infinity, but a value built in memory can hold one.
        if (!std::isfinite(d)) throw CoercionError("not a finite number");
        return d;
    }
    if (value.is_string())
        if (auto d = parse_real(value.get_ref<const std::string&>())) return *d;
    throw CoercionError("not a number");
}

bool to_yes_no(const ordered_json& value, bool default_value) {
    if (value.is_null()) return default_value;
    if (value.is_boolean()) return value.get<bool>();
    // Numbers are compared by their JSON text, so 1 means yes, while 0 and 2 mean no.
    std::string text(trim(text_form(value)));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Unknown text means no, not the default; null alone gives the default.
    return text == "1" || text == "y" || text == "on" || text == "yes" || text == "true";
}

// Bad components are replaced one by one, so no CoercionError leaves here. With the default {255,
// 180, 80}, the list [300, "x", -5] gives {255, 180, 0}: clamped, default, clamped. A short list
// keeps the default for the rest, and extra items are ignored.
Rgb to_colour(const ordered_json& value, const Rgb& default_value) {
    if (!value.is_array()) return default_value;
    Rgb colour = default_value;
    for (std::size_t i = 0; i < colour.size() && i < value.size(); ++i) {
        try {
            colour[i] = static_cast<int>(std::clamp<long long>(to_integer(value[i]), 0, 255));
        } catch (const CoercionError&) {
            colour[i] = default_value[i];
        }
    }
    return colour;
}

std::vector<std::string> to_list(const ordered_json& value) {
    if (value.is_null()) return {};
    if (!value.is_array()) throw CoercionError("not a list");
    std::vector<std::string> items;
    for (const auto& item : value) {
        std::string text(trim(text_form(item)));
        // Blank items and repeats are skipped, so the first occurrence sets an item's place.
        if (text.empty() || std::find(items.begin(), items.end(), text) != items.end()) continue;
        items.push_back(std::move(text));
        // The limit counts items kept, so skipped ones do not use it up.
        if (items.size() == RECENT_WORKZONES_MAX) break;
    }
    return items;
}

// ---- Field table ----

enum class Rule { Integer, Real, Specular, Text, Language, YesNo, Colour, List, Material };

using Member = std::variant<int GP::*, double GP::*, bool GP::*, std::string GP::*, Rgb GP::*,
                            std::vector<std::string> GP::*, std::optional<Material> GP::*>;

// The rule and the member's type must agree, since read_field picks the variant's alternative by
// rule and std::get throws std::bad_variant_access on a mismatch.
struct Field {
    std::string_view name;
    Rule rule;
    Member member;
};

// The names are the keys of the settings file and their order is the order written. A member of
// GeneralParameters without a row here is neither loaded nor saved, and after a key is renamed,
// the value stored under the old one is no longer read.
const std::array<Field, 26> FIELDS{{
    {"language", Rule::Language, &GP::language},
    {"max_tenons_per_face", Rule::Integer, &GP::max_tenons_per_face},
    {"pyr_base", Rule::Real, &GP::pyr_base},
    {"resin_scale_factor", Rule::Real, &GP::resin_scale_factor},
    {"max_parallel", Rule::Integer, &GP::max_parallel},
    {"small_part_max_diagonal_mm", Rule::Real, &GP::small_part_max_diagonal_mm},
    {"part_colour", Rule::Colour, &GP::part_colour},
    {"selection_visible_colour", Rule::Colour, &GP::selection_visible_colour},
    {"selection_ghost_alpha", Rule::Real, &GP::selection_ghost_alpha},
    {"selection_specular", Rule::Specular, &GP::selection_specular},
    {"engraving_enabled", Rule::YesNo, &GP::engraving_enabled},
    {"engraving_height_mm", Rule::Real, &GP::engraving_height_mm},
    {"voxel_resolution", Rule::Real, &GP::voxel_resolution},
    {"keep_external_shell", Rule::YesNo, &GP::keep_external_shell},
    {"keep_internal_shell", Rule::YesNo, &GP::keep_internal_shell},
    {"check_updates_on_startup", Rule::YesNo, &GP::check_updates_on_startup},
    {"last_workzone_dir", Rule::Text, &GP::last_workzone_dir},
    {"recent_workzones", Rule::List, &GP::recent_workzones},
    {"last_presplit_printer_material", Rule::Material, &GP::last_presplit_printer_material},
    {"last_presplit_printer_brand", Rule::Text, &GP::last_presplit_printer_brand},
    {"last_presplit_printer_model", Rule::Text, &GP::last_presplit_printer_model},
    {"tenon_size_mm", Rule::Real, &GP::tenon_size_mm},
    {"tenon_margin_mm", Rule::Real, &GP::tenon_margin_mm},
    {"duzezorur_thickness_max_mm", Rule::Real, &GP::duzezorur_thickness_max_mm},
    {"use_legacy_split_engine", Rule::YesNo, &GP::use_legacy_split_engine},
    {"hud_text_in_panel", Rule::YesNo, &GP::hud_text_in_panel},
}};

const Field* find_field(std::string_view name) {
    for (const auto& field : FIELDS)
        if (field.name == name) return &field;
    return nullptr;
}

// Built once from the type's own member initialisers; serves as the starting point of a load and
// as the fallback for single values.
const GP& factory() {
    static const GP params;
    return params;
}

template <typename T> ordered_json json_form(const T& value) { return value; }
// Preferred over the template for this type, which has no direct JSON form; no material is written
// as "".
ordered_json json_form(const std::optional<Material>& material) {
    return material ? std::string(material_name(*material)) : std::string();
}

// Converts value by the field's rule into target; throws CoercionError.
void read_field(const Field& field, const ordered_json& value, GP& target) {
    // Conversion comes before assignment in each case, so a throw leaves the member as it was.
    // Loading depends on this to keep a field's default.
    const GP& defaults = factory();
    switch (field.rule) {
        case Rule::Integer: target.*std::get<int GP::*>(field.member) = to_int(value); break;
        case Rule::Real: target.*std::get<double GP::*>(field.member) = to_real(value); break;
        // Out of range is corrected, not refused: 0.1 becomes 0.3 and 2 becomes 1.
        case Rule::Specular: target.*std::get<double GP::*>(field.member) = std::clamp(to_real(value), 0.3, 1.0); break;
        case Rule::Text: target.*std::get<std::string GP::*>(field.member) = std::string(trim(text_form(value))); break;
        case Rule::Language: {
            std::string text(trim(text_form(value)));
            // Null and blank text both end as the default language, where the Text rule would
            // store an empty string.
            target.*std::get<std::string GP::*>(field.member) = text.empty() ? std::string(DEFAULT_LANGUAGE) : text;
            break;
        }
        case Rule::YesNo: {
            const auto member = std::get<bool GP::*>(field.member);
            // The fallback is the factory value, not the one target holds, so a null in an update
            // resets the setting.
            target.*member = to_yes_no(value, defaults.*member);
            break;
        }
        case Rule::Colour: {
            const auto member = std::get<Rgb GP::*>(field.member);
            target.*member = to_colour(value, defaults.*member);
            break;
        }
        case Rule::List: target.*std::get<std::vector<std::string> GP::*>(field.member) = to_list(value); break;
        case Rule::Material:
            target.*std::get<std::optional<Material> GP::*>(field.member) = material_from_name(text_form(value));
            break;
    }
}

// ---- File ----

fs::path config_dir() {
    // This override comes before the platform's own folder; here and below, a variable set to
    // empty text counts as unset.
    if (const char* dir = std::getenv("MORCELA_USER_CONFIG_DIR"); dir && *dir) return expand_user(dir);
    // Without a home folder the path stays empty, and the folders below become relative to the
    // working directory.
    const fs::path home = home_dir().value_or(fs::path());
#if defined(_WIN32)
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return fs::path(appdata) / CONFIG_DIR_NAME;
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return fs::path(local) / CONFIG_DIR_NAME;
    return home / "AppData" / "Roaming" / CONFIG_DIR_NAME;
#elif defined(__APPLE__)
    return home / "Library" / "Application Support" / CONFIG_DIR_NAME;
#else
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / CONFIG_DIR_NAME;
    return home / ".config" / CONFIG_DIR_NAME;
#endif
}

// Line, column and message of a parse error, from nlohmann's text when it has them.
void describe_parse_error(const nlohmann::json::parse_error& error, const std::string& text, std::size_t& line,
                          std::size_t& column, std::string& message) {
    const std::string what = error.what();
    // Each search starts at the previous marker, so an earlier ": " in the text is not taken for
    // the one before the message.
    const auto at = what.find(" at line ");
    const auto comma = what.find(", column ", at == std::string::npos ? 0 : at);
    const auto colon = what.find(": ", comma == std::string::npos ? 0 : comma);
    if (at != std::string::npos && comma != std::string::npos && colon != std::string::npos) {
        line = std::strtoul(what.c_str() + at + 9, nullptr, 10);
        column = std::strtoul(what.c_str() + comma + 9, nullptr, 10);
        message = what.substr(colon + 2);
        return;
    }
    // The reported byte may lie past the end of the text, so it is capped before it is used as a
    // position.
    const std::size_t end = std::min(error.byte, text.size());
    line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    const auto last_newline = text.rfind('\n', end == 0 ? 0 : end - 1);
    // For a newline at index 1 and an error at byte 5, the line is 2 and the column 5 - 1 - 1 = 3.
    // The tests for end == 0 keep end - 1 from wrapping round.
    column = last_newline == std::string::npos || end == 0 ? end : end - last_newline - 1;
    // Drops the bracketed exception name that the library puts in front of its messages.
    const auto bracket = what.find("] ");
    message = bracket == std::string::npos ? what : what.substr(bracket + 2);
}

GP load_from_file(const fs::path& path) {
    std::error_code ec;
    // A missing file is the normal state before the first write, so it gives the defaults without
    // a log line.
    if (!fs::is_regular_file(path, ec)) return factory();

    // Declared outside the try block because the parse error handler needs it to work out the
    // position.
    std::string text;
    ordered_json data;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open the file");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) throw std::runtime_error("read error");
        text = buffer.str();
        data = parse_json_text(text);
    } catch (const nlohmann::json::parse_error& error) {
        std::size_t line = 0, column = 0;
        std::string message;
        describe_parse_error(error, text, line, column, message);
        logger().error("Invalid JSON in general parameters (", path.string(), ") at line ", line, ", column ", column,
                       ": ", message, ". Reverting to defaults.");
        // The broken file stays on disk as it is until the next commit_locked writes over it.
        return factory();
    } catch (const std::exception& error) {
        logger().error("Failed to load general parameters from ", path.string(), ": ", error.what());
        return factory();
    }

    if (!data.is_object()) {
        logger().warning("Unexpected content in general parameters file: ", path.string());
        return factory();
    }

    // Absent keys keep their defaults. The loop goes over the table and not over the file, so
    // unknown keys are ignored, and the next write drops them.
    GP params = factory();
    for (const auto& field : FIELDS) {
        const auto it = data.find(std::string(field.name));
        if (it == data.end()) continue;
        // Caught per field, so one bad value costs that setting alone.
        try {
            read_field(field, *it, params);
        } catch (const std::exception&) {
            logger().warning("Failed to coerce general parameter '", field.name, "'");
        }
    }
    return params;
}

std::string g_write_error;  // of the last write; guarded by g_write_mutex

void persist(const GP& params) {
    const fs::path path = get_general_parameters_storage_path();
    std::error_code ec;
    // Cleared first, so a successful write also erases the error of an earlier one. Callers hold
    // g_write_mutex, and failure is recorded here, not thrown.
    g_write_error.clear();
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    if (ec) {
        g_write_error = path.string() + ": " + ec.message();
    } else if (!dump_json(path, general_parameters_to_json(params))) {
        g_write_error = path.string() + ": the file could not be written";
    }
    if (!g_write_error.empty()) logger().error("Failed to persist general parameters to ", g_write_error);
}

// ---- Store ----

std::mutex g_write_mutex;  // serialises loading and the writers
// Null until the first load. Stores happen under g_write_mutex, and a snapshot is constant once
// published, so a reader may go on using an old one while a new one takes its place.
std::atomic<GeneralParametersPtr> g_current;

GeneralParametersPtr load_locked() {
    auto params = std::make_shared<const GP>(load_from_file(get_general_parameters_storage_path()));
    g_current.store(params);
    return params;
}

GeneralParametersPtr current_locked() {
    // Looked at again under the mutex, because another thread may have loaded the file while this
    // one waited.
    if (auto params = g_current.load()) return params;
    return load_locked();
}

GeneralParametersPtr commit_locked(GP params) {
    auto snapshot = std::make_shared<const GP>(std::move(params));
    // Published before the write, so the new values hold for this run even when the file cannot be
    // written.
    g_current.store(snapshot);
    persist(*snapshot);
    return snapshot;
}

TenonDimensions dimensions_for(double base) {
    static_assert(PYR_BASE > 0.0, "the reference tenon base must be positive");
    // Zero, negative and non-finite bases fall back to the reference one.
    if (!std::isfinite(base) || base <= 0.0) base = PYR_BASE;
    const double ratio = base / PYR_BASE;
    // A base of 5 has the ratio 0.5: height 2.5, margin 5, spacing 10 and a last value of about
    // 3.54. The gap stays 0.1 because it does not scale with the base.
    return {base, PYR_H * ratio, MARGIN * ratio, SPACING_FACTOR * ratio, GAP, base / std::sqrt(2.0)};
}

}  // namespace

GeneralParametersPtr get_general_parameters() {
    // Once the settings are loaded, readers return here without taking the mutex.
    if (auto params = g_current.load()) return params;
    std::lock_guard lock(g_write_mutex);
    return current_locked();
}

GeneralParametersPtr get_default_general_parameters() {
    static const GeneralParametersPtr params = std::make_shared<const GP>(factory());
    return params;
}

GeneralParametersPtr update_general_parameters(const std::function<void(GeneralParameters&)>& change) {
    std::lock_guard lock(g_write_mutex);
    GP params = *current_locked();
    // Runs with g_write_mutex held, so change must not call a function that locks it, such as
    // another update. It works on a copy, so if it throws, nothing is published or written.
    if (change) change(params);
    return commit_locked(std::move(params));
}

GeneralParametersPtr update_general_parameters(const ordered_json& changes) {
    if (!changes.is_object()) throw InputError("general parameter changes must be a JSON object");
    // All names are checked before the first value is read, which is why find_field's result needs
    // no null test below.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        if (!find_field(it.key())) throw InputError("unknown general parameter: " + it.key());

    std::lock_guard lock(g_write_mutex);
    GP params = *current_locked();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        try {
            read_field(*find_field(it.key()), it.value(), params);
        } catch (const CoercionError& error) {
            // The values read so far are in the local copy, so throwing drops them: with a valid
            // pyr_base and a max_parallel of "x", neither changes.
            throw InputError("invalid value for general parameter '" + it.key() + "': " + error.what());
        }
    }
    return commit_locked(std::move(params));
}

GeneralParametersPtr set_general_parameters(const GeneralParameters& params) {
    std::lock_guard lock(g_write_mutex);
    // read_field's rules are not applied here; the values are stored as the caller gives them.
    return commit_locked(params);
}

std::string general_parameters_write_error() {
    std::lock_guard lock(g_write_mutex);
    // Empty when the last write succeeded or none has been made; loading does not change it.
    return g_write_error;
}

GeneralParametersPtr reset_general_parameters() {
    std::lock_guard lock(g_write_mutex);
    // Writes the defaults over the file, recent workzones included, and does not delete it.
    return commit_locked(factory());
}

GeneralParametersPtr reload_general_parameters() {
    std::lock_guard lock(g_write_mutex);
    // Nothing is written, so values that were in memory but failed to reach the file are lost
    // here.
    return load_locked();
}

// Worked out anew at each call, so a changed environment variable counts from the next load or
// write.
fs::path get_general_parameters_storage_path() { return config_dir() / "general_parameters.json"; }

ordered_json general_parameters_to_json(const GeneralParameters& params) {
    ordered_json object = ordered_json::object();
    for (const auto& field : FIELDS) {
        // visit hands over the member pointer with its real type, which selects the matching
        // json_form.
        std::visit([&](auto member) { object[std::string(field.name)] = json_form(params.*member); }, field.member);
    }
    return object;
}

TenonDimensions tenon_dimensions_from_base(double base_size) { return dimensions_for(base_size); }

TenonDimensions tenon_dimensions_from_base(std::string_view base_size) {
    // Text that is not wholly a number, such as "12mm", gives the reference base; "+12" gives 12,
    // and "-3" is parsed but then replaced in dimensions_for.
    return dimensions_for(parse_real(base_size).value_or(PYR_BASE));
}

TenonDimensions tenon_dimensions_from_base(std::optional<double> base_size) {
    return dimensions_for(base_size.value_or(PYR_BASE));
}

}  // namespace morcela::core
