/*
 * Finds the slicer program for a profile, builds its command line, and turns the files a run
 * leaves in its output folder into a SliceResult. resolve_program and slicer_command serve the
 * start of a run; result_complete, read_slice_result and finalize_outputs work on the folder
 * afterwards, and finalize_outputs must come last because it moves the files away and removes the
 * folder. Figures come from result.json when it exists, otherwise from the sliced 3MF, with the
 * plate G-code filling in a missing total. Failures the slicer reports are thrown as SlicingError,
 * while malformed values in result.json raise std::runtime_error. The file names passed to the
 * slicer and those looked up later are the same constants, so they must change together.
 */
#include "quotation/slicer_bridge.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/zip_reader.hpp"
#include "quotation/job_files.hpp"
#include "quotation/json_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.slicer_bridge"); }

// 64 x 1048576 = 67108864 bytes, given as the limit for every entry read from a sliced 3MF here.
constexpr std::size_t kPartLimit = std::size_t{64} << 20;

// Keyed by the signed code. An exit status taken from the system must go through slicer_code
// first, or a failure reported as 206 would not find its entry under -50.
const std::map<long long, std::string_view>& known_exit_codes() {
    static const std::map<long long, std::string_view> table{
        {-2, "invalid command line parameters"},
        {-5, "invalid settings file"},
        {-24, "3MF file version not accepted by this slicer"},
        {-50, "no object fully inside the plate"},
        {-52, "object partly outside the plate"},
        {-58, "slicer time limit exceeded"},
        {-100, "slicing failed"},
    };
    return table;
}

// A JSON number (never a boolean), else 0.
double number_or_zero(const Json& v) { return json_number(v).value_or(0.0); }

bool is_number(const Json& v) { return json_number(v).has_value(); }

// A top-level figure of result.json: 0 when absent; a value that is not a number is an error.
double top_level(const Json& doc, const char* key, bool percent = false) {
    // An explicit null counts as absent, so only a value that is present and unusable reaches the
    // throw at the end.
    if (!doc.contains(key) || doc[key].is_null()) return 0.0;
    const Json& v = doc[key];
    if (is_number(v)) return number_or_zero(v);
    if (v.is_string()) {
        std::string text = trimmed(v.get<std::string>());
        // Only a caller that asks for a percentage gets the sign removed: "15%" gives 15 for the
        // infill, while the same text as a layer height is an error.
        if (percent && !text.empty() && text.back() == '%') text.pop_back();
        if (const auto n = parse_number(text)) return *n;
    }
    throw std::runtime_error(std::string("result.json: ") + key + " is not a number");
}

// A whole count read from the slicer's files: none when it is not finite or beyond any real count.
std::optional<long long> whole_count(double v) {
    // The range test comes before the cast because converting a double that does not fit a long
    // long is undefined. The cast then drops any fraction, so 2.9 gives 2.
    if (!std::isfinite(v) || std::abs(v) > 1e9) return std::nullopt;
    return static_cast<long long>(v);
}

// Both tests are needed: a folder can carry the execute permission too, and a plain file on the
// PATH need not be runnable. A path that does not exist gives false without throwing.
bool executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// %NAME% references replaced by the variables that are set; unset ones kept as they are.
std::string expand_references(const std::string& text) {
    // Copies the text in stretches: what precedes a reference, then its value, then on from after
    // the closing sign. With X set to 1, "a%X%b" gives "a1b". A substituted value is not scanned
    // again, so a percent sign inside it starts no new reference.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t open = text.find('%', i);
        if (open == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::size_t close = text.find('%', open + 1);
        // A single % with no partner is ordinary text, and the rest is copied unchanged.
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        // "%%" has an empty name and is kept as it stands. An unset name is also written back with
        // its signs, which lets detect_slicer_program recognise a candidate that cannot be
        // resolved.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        out += value ? std::string(value) : text.substr(open, close - open + 1);
        i = close + 1;
    }
    return out;
}

// The folders of PATH in their order, which is also the search order; an unset PATH gives an empty
// list. The separator follows the platform argument, not the system this was built for.
std::vector<fs::path> path_folders(Platform platform) {
    std::vector<fs::path> out;
    const char* path = std::getenv("PATH");
    if (!path) return out;
    const char separator = platform == Platform::Windows ? ';' : ':';
    std::stringstream in(path);
    // An empty entry would mean the working folder: programs are never taken from there.
    for (std::string dir; std::getline(in, dir, separator);)
        if (!dir.empty()) out.emplace_back(dir);
    return out;
}

// A candidate as a path of this system: Windows separators become ours on other systems.
fs::path candidate_path(std::string text) {
#ifndef _WIN32
    std::replace(text.begin(), text.end(), '\\', '/');
#endif
    return fs::path(text);
}

// &amp; has to be the last entry. "&amp;lt;" stands for the text "&lt;"; decoding the ampersand
// first would leave an entity for the next pass to turn into "<". The search also resumes after
// each replacement, so "&amp;amp;" becomes "&amp;" and is not decoded twice.
std::string unescape_xml(std::string text) {
    static const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// What the sliced 3MF tells.
struct Sliced3mf {
    std::vector<SlicePlate> plates;
    std::optional<bool> support_used;
    std::optional<double> used_m;
    std::optional<double> used_g;
    std::vector<std::string> warnings;
    std::optional<double> layer_height, infill;
    std::optional<long long> walls;
};

// The sum of the first capture group over all matches. It stays empty when nothing matched or
// parsed, so callers can tell "not stated" from a stated 0.
std::optional<double> sum_attribute(const std::string& text, const std::regex& re) {
    std::optional<double> sum;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        if (const auto v = parse_number((*it)[1].str())) sum = sum.value_or(0.0) + *v;
    return sum;
}

// The number in the first value attribute that directly follows the given key. The key is pasted
// into the pattern as it is, so it must hold no regular expression characters. A missing key and a
// value that is not a number both give none.
std::optional<double> key_value(const std::string& text, const std::string& key) {
    const std::regex re("key=\"" + key + "\"\\s*value=\"([^\"]*)\"");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return parse_number(m[1].str());
}

// Cuts the slice information into one section per plate, then scans the whole text for the figures
// that cover all plates. It throws when the slice information entry is missing, but a bad settings
// entry only leaves the layer height, infill and walls unset.
Sliced3mf read_sliced_3mf(const fs::path& path) {
    core::ZipReader zip(path);
    const auto info = zip.read(std::string(SLICE_INFO_ENTRY), kPartLimit);
    if (!info) throw std::runtime_error("no slice information");
    const std::string text = utf8_replaced(*info);
    static const std::regex used_g_re("used_g=\"([0-9.]+)\"");
    static const std::regex used_m_re("used_m=\"([0-9.]+)\"");
    static const std::regex object_re("<object [^>]*>");
    static const std::regex name_re("name=\"([^\"]*)\"");
    static const std::regex warning_re("<warning msg=\"([^\"]*)\"");
    static const std::regex support_re("key=\"support_used\"\\s*value=\"([^\"]*)\"");
    Sliced3mf out;
    std::size_t at = text.find("<plate>");
    while (at != std::string::npos) {
        // 7 is the length of "<plate>", so the search continues behind the current tag. A section
        // runs to the next tag, or to the end of the text for the last plate.
        const std::size_t next = text.find("<plate>", at + 7);
        const std::string section = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        SlicePlate plate;
        // Plates are numbered by position from 1, not by any index in the file, the same way
        // read_slice_result numbers the plates of result.json.
        plate.index = static_cast<int>(out.plates.size()) + 1;
        plate.time_s = key_value(section, "prediction").value_or(0.0);
        double weight = key_value(section, "weight").value_or(0.0);
        // Written as a negation so that a NaN takes the fallback along with zero and negative
        // weights. The fallback adds up the used_g of the filaments listed in this plate's section
        // alone.
        if (!(weight > 0.0))
            if (const auto g = sum_attribute(section, used_g_re)) weight = *g;
        plate.filament_g = weight;
        for (auto it = std::sregex_iterator(section.begin(), section.end(), object_re); it != std::sregex_iterator(); ++it) {
            // Counted before the skipped test: a skipped object adds to the number of objects but
            // not to the names. With three objects and one skipped, objects is 3 and object_names
            // holds at most two.
            ++plate.objects;
            const std::string tag = it->str();
            if (tag.find("skipped=\"true\"") != std::string::npos) continue;
            std::smatch m;
            if (std::regex_search(tag, m, name_re)) plate.object_names.push_back(unescape_xml(m[1].str()));
        }
        out.plates.push_back(std::move(plate));
        at = next;
    }
    bool any_support = false;
    // Three outcomes: one "true" on any plate gives true, entries without a "true" give false, and
    // no entry at all leaves the value unset, meaning unknown.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), support_re); it != std::sregex_iterator(); ++it) {
        std::string v = trimmed((*it)[1].str());
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        any_support = true;
        if (v == "true") out.support_used = true;
    }
    if (any_support && !out.support_used) out.support_used = false;
    out.used_m = sum_attribute(text, used_m_re);
    out.used_g = sum_attribute(text, used_g_re);
    // The set drops a message repeated on several plates and leaves the rest in alphabetical
    // order.
    std::set<std::string> warnings;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), warning_re); it != std::sregex_iterator(); ++it)
        if (!(*it)[1].str().empty()) warnings.insert(unescape_xml((*it)[1].str()));
    out.warnings.assign(warnings.begin(), warnings.end());
    try {
        if (const auto settings_text = zip.read(std::string(SETTINGS_ENTRY), kPartLimit)) {
            const Json settings = core::parse_json_text(*settings_text);
            out.layer_height = first_setting_number(settings, "layer_height");
            if (settings.is_object() && settings.contains("sparse_infill_density")) {
                Json density = settings["sparse_infill_density"];
                // The density may be a list, in which case its first value is used, and either a
                // number or text such as "15%", which gives 15.
                if (density.is_array() && !density.empty()) density = density[0];
                if (density.is_string()) {
                    std::string t = trimmed(density.get<std::string>());
                    if (!t.empty() && t.back() == '%') t.pop_back();
                    out.infill = parse_number(t);
                } else if (is_number(density)) {
                    out.infill = number_or_zero(density);
                }
            }
            if (const auto walls = first_setting_number(settings, "wall_loops")) out.walls = whole_count(*walls);
        }
    } catch (const std::exception&) {
        // A settings part that does not parse gives no settings figures.
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
    return out;
}

}  // namespace

// Tests for the start of the name, not for "win" anywhere in it, since "darwin" contains those
// letters. Any name not recognised counts as Linux.
Platform platform_of(std::string_view name) {
    if (name.starts_with("win")) return Platform::Windows;
    if (name == "darwin") return Platform::MacOS;
    return Platform::Linux;
}

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

// Candidates in order of preference. An entry with a path separator is checked as a full path, a
// bare name is searched on the PATH. A family other than these two gives an empty list, which
// missing_program_reason answers with the advice to set the program by hand.
std::vector<std::string> slicer_candidates(const std::string& family, Platform platform) {
    if (family == "bambu") {
        switch (platform) {
        case Platform::Windows:
            return {R"(%ProgramFiles%\Bambu Studio\bambu-studio.exe)", R"(%ProgramW6432%\Bambu Studio\bambu-studio.exe)"};
        case Platform::MacOS: return {"/Applications/BambuStudio.app/Contents/MacOS/BambuStudio"};
        case Platform::Linux: return {"bambu-studio", "BambuStudio"};
        }
    }
    if (family == "orca") {
        switch (platform) {
        case Platform::Windows:
            return {R"(%ProgramFiles%\OrcaSlicer\orca-slicer.exe)", R"(%ProgramW6432%\OrcaSlicer\orca-slicer.exe)",
                    R"(%LOCALAPPDATA%\Programs\OrcaSlicer\orca-slicer.exe)"};
        case Platform::MacOS: return {"/Applications/OrcaSlicer.app/Contents/MacOS/OrcaSlicer"};
        case Platform::Linux: return {"orca-slicer", "OrcaSlicer"};
        }
    }
    return {};
}

std::optional<fs::path> detect_slicer_program(const std::string& family, Platform platform) {
    for (const std::string& candidate : slicer_candidates(family, platform)) {
        const std::string expanded = expand_references(candidate);
        // A sign left after expansion means a variable is not set here, so the path cannot exist
        // as meant.
        if (expanded.find('%') != std::string::npos) continue;
        if (expanded.find('/') != std::string::npos || expanded.find('\\') != std::string::npos) {
            const fs::path path = candidate_path(expanded);
            std::error_code ec;
            // Relative paths are refused because they would be looked up from the working folder.
            // That also rules out a drive path such as C:/... on a system where a leading slash is
            // what makes a path absolute.
            if (path.is_absolute() && fs::is_regular_file(path, ec)) return path;
            continue;
        }
        // For a bare name the whole PATH is searched before the next candidate is tried, so the
        // order of names outranks the order of folders.
        for (const fs::path& dir : path_folders(platform))
            if (executable_file(dir / expanded)) return dir / expanded;
    }
    return std::nullopt;
}

// A configured program that exists wins, even for an unknown family. A blank or missing one falls
// back to detection, which needs a known family. The family is filled in on every return, so the
// caller can pass it to missing_program_reason when no program was found.
ProgramChoice resolve_program(const std::string& configured, const fs::path& profile_path, Platform platform) {
    ProgramChoice choice;
    choice.family = profile_family(profile_path);
    const std::string given = trimmed(configured);
    std::error_code ec;
    if (!given.empty() && fs::is_regular_file(fs::path(given), ec)) {
        choice.program = fs::path(given);
        return choice;
    }
    if (choice.family == "unknown") return choice;
    choice.program = detect_slicer_program(choice.family, platform);
    return choice;
}

// Meant for use after resolve_program found nothing: any configured text that is not blank is
// reported as not existing without a new check. For orca on Linux with nothing configured, the
// text ends in "looked for orca-slicer, OrcaSlicer on the PATH".
std::string missing_program_reason(const std::string& configured, const std::string& family, Platform platform) {
    std::string reason = "no slicer program found for this profile (" + family + ")";
    const std::string given = trimmed(configured);
    if (!given.empty()) reason += "; the configured program " + given + " does not exist";
    const std::vector<std::string> candidates = slicer_candidates(family, platform);
    if (candidates.empty()) return reason + "; set the slicer program in the Quotation configuration";
    reason += "; looked for " + join(candidates, ", ");
    if (platform == Platform::Linux) reason += " on the PATH";
    return reason;
}

// One list item per argument, so a path with spaces remains a single argument without quoting. The
// export name is given without a folder and must stay OUTPUT_3MF_NAME, the name the reading
// functions look for in out_dir.
std::vector<std::string> slicer_command(const fs::path& program, const std::string& /*family*/, const fs::path& input_3mf,
                                        const fs::path& out_dir, bool arrange) {
    return {program.string(), "--allow-newer-file", "--debug", "2", "--arrange", arrange ? "1" : "0",
            "--slice", "0", "--export-3mf", std::string(OUTPUT_3MF_NAME), "--outputdir", out_dir.string(),
            input_3mf.string()};
}

// Undoes the two ways a negative code gets wrapped. As an unsigned 32-bit value, -50 arrives as
// 4294967246, and subtracting 4294967296 restores it. As an 8-bit exit status, it arrives as 206,
// and 206 - 256 = -50. The second step is left out on Windows, where statuses are not cut to 8
// bits. Other values pass unchanged.
std::optional<long long> slicer_code(long long exit_code, Platform platform) {
    if (exit_code > 2147483647LL) return exit_code - 4294967296LL;
    if (platform != Platform::Windows && exit_code >= 128 && exit_code <= 255) return exit_code - 256;
    return exit_code;
}

std::optional<std::string> describe_exit_code(long long exit_code, Platform platform) {
    const auto code = slicer_code(exit_code, platform);
    // slicer_code returns a value on every path, so the dereference needs no test.
    const auto it = known_exit_codes().find(*code);
    if (it == known_exit_codes().end()) return std::nullopt;
    return std::string(it->second);
}

std::optional<std::string> describe_exit_code(const Json& exit_code, Platform platform) {
    if (exit_code.is_number_integer()) return describe_exit_code(exit_code.get<long long>(), platform);
    if (exit_code.is_number_float()) {
        const double d = exit_code.get<double>();
        // Only whole values count, so -50.0 is looked up and -50.5 is not. The bound keeps the
        // cast to long long defined.
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 1e15)
            return describe_exit_code(static_cast<long long>(d), platform);
        return std::nullopt;
    }
    if (exit_code.is_string()) {
        const std::string text = trimmed(exit_code.get<std::string>());
        long long v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The number has to fill the whole trimmed text: from_chars alone would accept the leading
        // digits of "50 objects".
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return describe_exit_code(v, platform);
    }
    return std::nullopt;
}

// Tells whether a folder holds a finished run. The flag only decides what a missing result file
// means; one that exists must state a return_code of 0 either way. This is stricter than
// read_slice_result, which accepts a result file without a return_code. Any exception while
// reading counts as not complete.
bool result_complete(const fs::path& out_dir, bool require_result_file) {
    try {
        std::error_code ec;
        const fs::path result = out_dir / RESULT_NAME;
        if (fs::exists(result, ec)) {
            const Json doc = core::load_json(result, nullptr);
            if (!doc.is_object() || !doc.contains("return_code") || !is_number(doc["return_code"]) ||
                doc["return_code"].get<double>() != 0.0)
                return false;
        } else if (require_result_file) {
            return false;
        }
        const fs::path sliced = out_dir / OUTPUT_3MF_NAME;
        if (!fs::exists(sliced, ec)) return false;
        core::ZipReader zip(sliced);
        const auto info = zip.read(std::string(SLICE_INFO_ENTRY), kPartLimit);
        // The entry alone is not enough: a prediction key shows that a print time was written for
        // a plate.
        return info && info->find("key=\"prediction\"") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

// Print time in seconds and filament weight in grams from the comments of a G-code file, each
// unset when its marker is not found. Only the two ends of the file are read, which keeps the cost
// bounded for very large files.
std::pair<std::optional<double>, std::optional<double>> gcode_stats(const fs::path& gcode) {
    std::string text;
    try {
        std::ifstream in(gcode, std::ios::binary);
        if (!in) return {};
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::uintmax_t>(in.tellg());
        in.seekg(0);
        std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 65536)), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        text = head;
        if (size > 65536) {
            // The tail is the last 524288 bytes but never starts inside the head. A file of 600000
            // bytes is read again from 75712, one of 100000 bytes from 65536, so no byte is read
            // twice.
            const std::uintmax_t from = std::max<std::uintmax_t>(65536, size > 524288 ? size - 524288 : 0);
            std::string tail(static_cast<std::size_t>(size - from), '\0');
            in.seekg(static_cast<std::streamoff>(from));
            in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
            text += "\n" + tail;
        }
    } catch (const std::exception&) {
        return {};
    }
    text = utf8_replaced(text);
    std::optional<double> time, grams;
    // The markers are in order of preference and the first one present decides, wherever it stands
    // in the text. A total time therefore wins over a model-only time.
    for (std::string_view marker :
         {"; total estimated time: ", "; model printing time: ", "; estimated printing time (normal mode) = "}) {
        const std::size_t at = text.find(marker);
        if (at == std::string::npos) continue;
        const std::size_t from = at + marker.size();
        // The value also ends at a semicolon, because another marker can follow on the same line
        // and parse_duration would add its time to this one.
        const std::size_t end = text.find_first_of("\n;", from);
        time = parse_duration(std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from));
        break;
    }
    for (std::string_view marker : {"; total filament weight [g] : ", "; total filament used [g] = "}) {
        const std::size_t at = text.find(marker);
        if (at == std::string::npos) continue;
        static const std::regex number_re("^\\s*([0-9]+(?:\\.[0-9]*)?)");
        const std::string rest = text.substr(at + marker.size(), 64);
        std::smatch m;
        if (std::regex_search(rest, m, number_re)) grams = parse_number(m[1].str());
        break;
    }
    return {time, grams};
}

// Reads result.json first and gives up if it reports an error, then the sliced 3MF, and finally
// derives the volume and checks the figures. The exit code is consulted only when neither file
// exists, as it is then the only clue to what went wrong.
SliceResult read_slice_result(const fs::path& out_dir, double filament_diameter_mm, std::optional<long long> exit_code,
                              Platform platform) {
    std::error_code ec;
    const fs::path result_path = out_dir / RESULT_NAME;
    const fs::path sliced_path = out_dir / OUTPUT_3MF_NAME;
    const bool has_result = fs::exists(result_path, ec);
    const bool has_sliced = fs::exists(sliced_path, ec);
    std::optional<Json> doc;
    if (has_result) {
        try {
            std::ifstream in(result_path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            if (!in) throw std::runtime_error("cannot read the file");
            doc = core::parse_json_text(bytes.str());
        } catch (const std::exception& e) {
            throw SlicingError(std::string("the slicer result file is not readable: ") + e.what());
        }
        if (!doc->is_object()) throw SlicingError("the slicer result file is not readable: not a JSON object");
        const Json& code = doc->contains("return_code") ? (*doc)["return_code"] : Json();
        // A missing or null return_code counts as success; a value that is not a number counts as
        // failure.
        const bool zero = code.is_null() || (is_number(code) && code.get<double>() == 0.0);
        if (!zero) {
            const Json& error = doc->contains("error_string") ? (*doc)["error_string"] : Json();
            // The slicer's own message is preferred, then the known meaning of the code, then the
            // bare code.
            if (error.is_string() && !error.get<std::string>().empty()) throw SlicingError(error.get<std::string>());
            if (const auto text = describe_exit_code(code, platform)) throw SlicingError(*text);
            throw SlicingError("slicer error " + (code.is_string() ? code.get<std::string>() : code.dump()));
        }
    } else if (!has_sliced) {
        if (exit_code)
            if (const auto text = describe_exit_code(*exit_code, platform)) throw SlicingError(*text);
        throw SlicingError("the slicer wrote no result file");
    }

    std::optional<Sliced3mf> sliced;
    if (has_sliced) {
        try {
            // A sliced 3MF that cannot be read is logged and not fatal: result.json carries the
            // main figures by itself, and without it the G-code is still tried below.
            sliced = read_sliced_3mf(sliced_path);
        } catch (const std::exception& e) {
            logger().warning("Quotation: sliced 3MF unreadable: ", sliced_path.string(), " (", e.what(), ")");
        }
    }

    SliceResult r;
    if (doc) {
        const Json& plates = doc->contains("sliced_plates") ? (*doc)["sliced_plates"] : Json();
        // A return_code of 0 with no plates is still a failure, since there would be nothing to
        // price.
        if (!plates.is_array() || plates.empty()) {
            const Json& error = doc->contains("error_string") ? (*doc)["error_string"] : Json();
            if (error.is_string() && !error.get<std::string>().empty()) throw SlicingError(error.get<std::string>());
            throw SlicingError("the slicer sliced no plate");
        }
        for (const Json& p : plates) {
            if (!p.is_object()) throw std::runtime_error("result.json: a sliced plate is not an object");
            SlicePlate plate;
            plate.index = static_cast<int>(r.plates.size()) + 1;
            // The total time is preferred and the main time is the fallback. Keys are matched
            // exactly, so their spelling here must not be corrected.
            if (p.contains("total_predication") && is_number(p["total_predication"]))
                plate.time_s = number_or_zero(p["total_predication"]);
            else if (p.contains("main_predication") && is_number(p["main_predication"]))
                plate.time_s = number_or_zero(p["main_predication"]);
            if (p.contains("filaments") && p["filaments"].is_array())
                for (const Json& f : p["filaments"])
                    if (f.is_object() && f.contains("total_used_g") && is_number(f["total_used_g"]))
                        plate.filament_g += number_or_zero(f["total_used_g"]);
            if (p.contains("warning_message") && p["warning_message"].is_string()) {
                const std::string w = trimmed(p["warning_message"].get<std::string>());
                // Repeated warnings are dropped and the rest keep the order in which the plates
                // gave them.
                if (!w.empty() && std::find(r.warnings.begin(), r.warnings.end(), w) == r.warnings.end())
                    r.warnings.push_back(w);
            }
            const Json& objects = p.contains("objects") && p["objects"].is_array() ? p["objects"] : Json::array();
            // Only the first object of the first plate that has one is measured. The list is
            // created even if that object has no bbox, so later plates do not fill it and it can
            // be present but empty.
            if (!r.on_plate_mm && !objects.empty() && objects[0].is_object()) {
                r.on_plate_mm.emplace();
                const Json& box = objects[0].contains("bbox") ? objects[0]["bbox"] : Json();
                if (box.is_object())
                    for (const char* key : {"x", "y", "z", "width", "depth", "height"})
                        if (box.contains(key) && is_number(box[key])) r.on_plate_mm->emplace_back(key, number_or_zero(box[key]));
            }
            if (p.contains("feature_type_times") && p["feature_type_times"].is_object())
                for (const auto& item : p["feature_type_times"].items()) {
                    const std::string& feature = item.key();
                    const Json& seconds = item.value();
                    if (!is_number(seconds)) continue;
                    // Times of the same feature are added over all plates: 60 s on one plate and
                    // 30 s on another give one entry of 90. A linear search in a vector keeps the
                    // order of first appearance.
                    auto it = std::find_if(r.feature_times_s.begin(), r.feature_times_s.end(),
                                           [&](const auto& e) { return e.first == feature; });
                    if (it == r.feature_times_s.end())
                        r.feature_times_s.emplace_back(feature, number_or_zero(seconds));
                    else
                        it->second += number_or_zero(seconds);
                }
            // Counts every entry, named or not, so object_names can be shorter than this number.
            plate.objects = static_cast<int>(objects.size());
            for (const Json& o : objects)
                if (o.is_object() && o.contains("name") && o["name"].is_string())
                    plate.object_names.push_back(o["name"].get<std::string>());
            r.time_s += plate.time_s;
            r.filament_g += plate.filament_g;
            r.plates.push_back(std::move(plate));
        }
        r.layer_height_mm = top_level(*doc, "layer_height");
        r.infill_percent = top_level(*doc, "sparse_infill_density", true);
        const auto walls = whole_count(top_level(*doc, "wall_loops"));
        // An absent wall_loops reads as 0 and passes; only a figure beyond 1e9 either way ends
        // here.
        if (!walls) throw std::runtime_error("result.json: wall_loops is out of range");
        r.wall_loops = *walls;
        r.result_source = "result.json";
    } else {
        if (sliced) {
            r.plates = sliced->plates;
            for (const SlicePlate& p : r.plates) {
                r.time_s += p.time_s;
                r.filament_g += p.filament_g;
            }
            r.warnings = sliced->warnings;
            r.layer_height_mm = sliced->layer_height.value_or(0.0);
            r.infill_percent = sliced->infill.value_or(0.0);
            r.wall_loops = sliced->walls.value_or(0);
        }
        r.result_source = "sliced 3MF";
        // The G-code fills only the totals that are still missing, each on its own. The per-plate
        // figures are not changed, so their sum can be lower than the total.
        if (!(r.time_s > 0.0) || !(r.filament_g > 0.0)) {
            const auto [time, grams] = gcode_stats(out_dir / PLATE_GCODE_NAME);
            if (!(r.time_s > 0.0) && time) r.time_s = *time;
            if (!(r.filament_g > 0.0) && grams) r.filament_g = *grams;
        }
    }
    if (sliced) {
        // Runs for both sources: result.json gives no filament length or support flag here, so
        // these come from the 3MF, while a weight already found is kept.
        if (!(r.filament_g > 0.0) && sliced->used_g) r.filament_g = *sliced->used_g;
        r.filament_m = sliced->used_m;
        r.support_used = sliced->support_used;
    }
    if (r.filament_m) {
        const double radius = filament_diameter_mm / 2.0;
        // Metres times 1000 is the length in mm, times the cross-section is mm3, divided by 1000
        // is cm3. For a 1.75 mm filament the radius is 0.875, and 10 m give about 24.05 cm3.
        r.filament_cm3 = *r.filament_m * 1000.0 * std::numbers::pi * radius * radius / 1000.0;
    }
    for (const SlicePlate& p : r.plates) r.object_names.insert(r.object_names.end(), p.object_names.begin(), p.object_names.end());
    // The figures a price is made of: a negative or endless time or weight is no result.
    const auto sound = [](double v) { return std::isfinite(v) && v >= 0.0; };
    bool figures = sound(r.time_s) && sound(r.filament_g) && (!r.filament_m || sound(*r.filament_m)) &&
                   (!r.filament_cm3 || sound(*r.filament_cm3));
    // The plates are checked one by one because a sum can hide a bad one: -5 s and 20 s add up to
    // a plausible 15 s.
    for (const SlicePlate& p : r.plates) figures = figures && sound(p.time_s) && sound(p.filament_g);
    if (!figures) throw SlicingError("the slicer result holds a negative or endless time or weight");
    return r;
}

// Rounds only here, so the SliceResult keeps its full precision. Every key is written each time,
// with null for a figure that is not known, and the ordered JSON type keeps the keys in the order
// they are set below.
Json slice_result_to_json(const SliceResult& r) {
    const auto optional = [](const std::optional<double>& v, int decimals) { return v ? Json(round_to(*v, decimals)) : Json(); };
    Json d = Json::object();
    d["time_s"] = round_to(r.time_s, 1);
    d["time_text"] = format_duration(r.time_s);
    d["filament_g"] = round_to(r.filament_g, 2);
    d["filament_m"] = optional(r.filament_m, 3);
    d["filament_cm3"] = optional(r.filament_cm3, 2);
    d["support_used"] = r.support_used ? Json(*r.support_used) : Json();
    d["layer_height_mm"] = round_to(r.layer_height_mm, 3);
    d["infill_percent"] = round_to(r.infill_percent, 1);
    d["wall_loops"] = r.wall_loops;
    d["warning"] = join(r.warnings, "; ");
    if (r.on_plate_mm) {
        Json box = Json::object();
        for (const auto& [key, value] : *r.on_plate_mm) box[key] = round_to(value, 3);
        d["on_plate_mm"] = std::move(box);
    } else {
        d["on_plate_mm"] = nullptr;
    }
    Json features = Json::object();
    for (const auto& [feature, seconds] : r.feature_times_s) features[feature] = round_to(seconds, 1);
    d["feature_times_s"] = std::move(features);
    d["plate_count"] = r.plate_count();
    Json plates = Json::array();
    // Each inner pair begins with a string, which makes the JSON library build an object from the
    // braces and not an array.
    for (const SlicePlate& p : r.plates)
        plates.push_back(Json{{"index", p.index},
                              {"time_s", round_to(p.time_s, 1)},
                              {"time_text", format_duration(p.time_s)},
                              {"filament_g", round_to(p.filament_g, 2)},
                              {"objects", p.objects},
                              {"object_names", p.object_names}});
    d["plates"] = std::move(plates);
    d["object_names"] = r.object_names;
    d["result_source"] = r.result_source;
    return d;
}

// Looks for the exact names "<piece> body 1" to "<piece> body N" and returns the numbers not
// found. An empty list means every body is there; none means the slicer gave no names, so nothing
// can be said. With two bodies and only "Leg body 1" listed, the result for "Leg" is 2.
std::optional<std::vector<int>> missing_bodies(const std::string& piece_name, int body_count,
                                               const std::vector<std::string>& object_names) {
    if (object_names.empty()) return std::nullopt;
    std::vector<int> missing;
    for (int n = 1; n <= body_count; ++n) {
        const std::string name = piece_name + " body " + std::to_string(n);
        if (std::find(object_names.begin(), object_names.end(), name) == object_names.end()) missing.push_back(n);
    }
    return missing;
}

// Moves the outputs of a run from work_dir to gcode_dir under names built from stem, then has the
// work folder removed. A file that is absent or cannot be moved leaves its field unset and does
// not stop the others. Anything to be read from work_dir must be read before this call.
MovedOutputs finalize_outputs(const fs::path& work_dir, const fs::path& gcode_dir, const std::string& stem) {
    MovedOutputs moved;
    // Checked before any folder is touched: stem becomes part of every target name, and a
    // separator in it would place files outside gcode_dir.
    if (stem.empty() || stem == "." || stem == ".." || stem.find_first_of("/\\") != std::string::npos ||
        stem.find('\0') != std::string::npos)
        throw std::invalid_argument("not a plain output name: " + stem);
    std::error_code ec;
    fs::create_directories(gcode_dir, ec);
    const auto move = [&](const fs::path& from, const std::string& name) -> std::optional<std::string> {
        std::error_code e;
        // symlink_status looks at the entry itself, so a link is not moved even when it points to
        // a regular file.
        if (fs::symlink_status(from, e).type() != fs::file_type::regular) return std::nullopt;
        // The target is cleared first, so an output of an earlier run with the same stem does not
        // stand in the way of the rename.
        remove_inside(gcode_dir, gcode_dir / name);
        fs::rename(from, gcode_dir / name, e);
        if (e) {
            logger().warning("Quotation: slicer output could not be moved: ", from.string(), " (", e.message(), ")");
            return std::nullopt;
        }
        return name;
    };
    moved.sliced_3mf = move(work_dir / OUTPUT_3MF_NAME, stem + ".gcode.3mf");
    moved.result_file = move(work_dir / RESULT_NAME, stem + ".slice.json");
    std::vector<std::pair<long long, fs::path>> plates;
    static const std::regex plate_re("plate_([0-9]+)\\.gcode");
    // The plates are collected first and moved afterwards, so the folder does not change while it
    // is being listed. The pattern must match the whole name, and a number too large for a long
    // long is passed over.
    for (const fs::directory_entry& entry : fs::directory_iterator(work_dir, ec)) {
        std::smatch m;
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, m, plate_re)) continue;
        long long n = 0;
        const std::string digits = m[1].str();
        if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc())
            plates.emplace_back(n, entry.path());
    }
    // Sorted by number, which puts plate_2 before plate_10; by name it would be the other way
    // round. The first file moved becomes gcode_file.
    std::sort(plates.begin(), plates.end());
    for (const auto& [n, path] : plates) {
        // A single plate gets the plain stem whatever its number; with several, each name carries
        // its own, as in stem_plate_2.gcode.
        const std::string name = plates.size() == 1 ? stem + ".gcode" : stem + "_plate_" + std::to_string(n) + ".gcode";
        if (auto done = move(path, name)) moved.gcode_files.push_back(*done);
    }
    if (!moved.gcode_files.empty()) moved.gcode_file = moved.gcode_files.front();
    std::string why;
    if (!remove_inside(gcode_dir, work_dir, &why)) logger().debug(why);
    return moved;
}

// Rounds to whole seconds before splitting, so 59.6 becomes "1m 0s" and never "60s". 3725 gives
// "1h 2m 5s"; leading units that are zero are left out, later ones are kept. A value that is not
// finite gives "0s".
std::string format_duration(double seconds) {
    // Past a hundred years of printing the figure is nonsense anyway; the clamp keeps it defined.
    const long long total = std::isfinite(seconds) ? std::llrint(std::clamp(seconds, -3.2e9, 3.2e9)) : 0;
    const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

// Adds up every number followed by a unit letter and ignores the text between. "1d 2h 3m 4s" is
// 86400 + 7200 + 180 + 4 = 93784. Text without such a part gives 0, which read_slice_result treats
// as no time found.
double parse_duration(std::string_view text) {
    static const std::regex part_re("([0-9]+(?:\\.[0-9]+)?)\\s*([dhms])");
    const std::string s(text);
    double total = 0.0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), part_re); it != std::sregex_iterator(); ++it) {
        const double v = parse_number((*it)[1].str()).value_or(0.0);
        const char unit = (*it)[2].str()[0];
        total += v * (unit == 'd' ? 86400.0 : unit == 'h' ? 3600.0 : unit == 'm' ? 60.0 : 1.0);
    }
    return total;
}

}  // namespace morcela::quotation
