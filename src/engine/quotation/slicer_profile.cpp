/*
 * Opens a project 3MF as a zip archive and takes from it what the slicing packages and cost
 * figures need: settings, application name, thumbnails, plate size and filament price.
 * read_slicer_profile is the strict path and throws when the settings are missing or malformed,
 * while profile_family, read_profile_plate and read_profile_filament_cost answer "unknown" or none
 * instead. Nothing read is kept between calls: each of these functions opens the archive again, so
 * none has to run before another.
 */
#include "quotation/slicer_profile.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/zip_reader.hpp"
#include "quotation/geometry.hpp"
#include "quotation/json_values.hpp"
#include "threemf/export_workzone_3mf.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.slicer_profile"); }

// The settings part parsed; none when it is missing or unreadable.
std::optional<Json> settings_of(const fs::path& profile_path) {
    // One catch covers opening, reading and parsing, which is what keeps read_profile_plate and
    // read_profile_filament_cost from throwing on a damaged file.
    try {
        core::ZipReader zip(profile_path);
        const auto text = zip.read(std::string(SETTINGS_ENTRY));
        if (!text) return std::nullopt;
        Json settings = core::parse_json_text(*text);
        if (!settings.is_object()) return std::nullopt;
        return settings;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// A byte that starts no well-formed sequence becomes one U+FFFD and the scan moves on by that
// single byte, so "a", FF, "b" gives "a", U+FFFD, "b" and a zero length cannot stall the loop.
std::string utf8_replaced(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t length = utf8_length_at(bytes, i)) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A plain text search, not an XML parse: the name must follow name= in double quotes, and the text
// comes back raw, with entities left undecoded. A head that ends inside the element gives none.
std::optional<std::string> metadata_text(std::string_view xml_head, std::string_view name) {
    const std::string needle = "name=\"" + std::string(name) + "\"";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = xml_head.find("<metadata", from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t close = xml_head.find('>', at);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = xml_head.substr(at, close - at);
        // Moving on before the test lets a self-closing or differently named element be skipped
        // without finding it again.
        from = close;
        if (tag.find(needle) == std::string_view::npos || tag.ends_with("/")) continue;
        const std::size_t end = xml_head.find("</metadata>", close);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(xml_head.substr(close + 1, end - close - 1));
    }
}

std::optional<double> first_setting_number(const Json& settings, const std::string& key) {
    if (!settings.is_object() || !settings.contains(key)) return std::nullopt;
    // A copy, because the list case overwrites it with its own first element: ["1.75", "1.80"]
    // becomes "1.75" and then 1.75.
    Json value = settings[key];
    if (value.is_array()) {
        if (value.empty()) return std::nullopt;
        value = value[0];
    }
    if (const auto v = json_number(value)) return v;
    if (value.is_string()) return parse_number(value.get<std::string>());
    return std::nullopt;
}

SlicerProfile read_slicer_profile(const fs::path& profile_path) {
    core::ZipReader zip(profile_path);
    SlicerProfile profile;
    const auto text = zip.read(std::string(SETTINGS_ENTRY));
    if (!text) throw SlicingError("the profile 3MF has no project settings (save it from Bambu Studio or OrcaSlicer)");
    try {
        profile.settings = core::parse_json_text(*text);
        // Caught just below, so a part holding a list or a number ends in the same SlicingError as
        // one that does not parse.
        if (!profile.settings.is_object()) throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
        throw SlicingError(std::string("the profile settings are not readable: ") + e.what());
    }
    // Keys are collected first and erased afterwards, since erasing during the walk would
    // invalidate the iteration.
    for (const auto& [key, value] : profile.settings.items())
        if (threemf::is_unsafe_setting_key(key)) profile.dropped_keys.push_back(key);
    if (profile.dropped_keys.empty()) {
        profile.settings_text = *text;
    } else {
        for (const std::string& key : profile.dropped_keys) {
            profile.settings.erase(key);
            logger().warning("Quotation: slicer setting ", key, " of the profile names a program to run: left out");
        }
        // Dumped again only when a key was erased, so that settings_text and settings keep
        // describing the same content.
        profile.settings_text = core::dump_json_text(profile.settings, 4);
    }
    if (const auto head = zip.read_head(std::string(MODEL_ENTRY), 4000)) {
        if (auto app = metadata_text(utf8_replaced(*head), "Application")) {
            const std::string t = trimmed(*app);
            if (!t.empty()) profile.application = t;
        }
    }
    std::vector<std::pair<std::string, std::string>> thumbnails;
    for (std::string_view name : PROFILE_THUMBNAILS)
        if (auto bytes = zip.read(std::string(name))) thumbnails.emplace_back(std::string(name), std::move(*bytes));
    if (thumbnails.size() == PROFILE_THUMBNAILS.size()) profile.thumbnails = std::move(thumbnails);
    return profile;
}

std::string profile_family(const fs::path& profile_path) {
    try {
        core::ZipReader zip(profile_path);
        std::string app;
        if (const auto head = zip.read_head(std::string(MODEL_ENTRY), 4000))
            app = metadata_text(utf8_replaced(*head), "Application").value_or("");
        std::transform(app.begin(), app.end(), app.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Orca is tested first, so an archive whose Application says Bambu but whose slice info
        // carries OrcaSlicer-Version still counts as orca. With neither name, the mere presence of
        // a settings part makes it bambu.
        if (app.find("orca") != std::string::npos) return "orca";
        if (const auto info = zip.read_head(std::string(SLICE_INFO_ENTRY), 2000))
            if (info->find("OrcaSlicer-Version") != std::string::npos) return "orca";
        if (app.find("bambu") != std::string::npos || zip.has(std::string(SETTINGS_ENTRY))) return "bambu";
        return "unknown";
    } catch (const std::exception&) {
        logger().warning("Quotation: profile 3MF unreadable: ", profile_path.string());
        return "unknown";
    }
}

std::optional<std::array<double, 3>> read_profile_plate(const fs::path& profile_path) {
    const auto settings = settings_of(profile_path);
    if (!settings) return std::nullopt;
    const auto area = plate_bounds(*settings);
    const double height = first_setting_number(*settings, "printable_height").value_or(0.0);
    // The negated comparison also refuses a NaN height, which height <= 0.0 would let through.
    if (!area || !(height > 0.0)) return std::nullopt;
    return std::array<double, 3>{(*area)[2] - (*area)[0], (*area)[3] - (*area)[1], height};
}

std::optional<double> read_profile_filament_cost(const fs::path& profile_path) {
    const auto settings = settings_of(profile_path);
    if (!settings) return std::nullopt;
    const double cost = first_setting_number(*settings, "filament_cost").value_or(0.0);
    // A missing, zero or negative price ends as none, so no caller can take it for free filament.
    if (!(cost > 0.0)) return std::nullopt;
    return cost;
}

}  // namespace morcela::quotation
