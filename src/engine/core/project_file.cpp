/*
 * Turns a project file's JSON into ProjectData and back, and checks what the project says. Reading
 * runs from read_bounded through read_project_json to project_from_json, where a missing or badly
 * typed member keeps its default instead of failing the whole read. Well-typed values outside the
 * limits of the window's fields pass through; finding them takes a separate call to
 * project_range_problems. Paths likewise stay plain text until resolve_in_workzone turns one into
 * a location under the Workzone.
 */
#include "core/project_file.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>

namespace morcela::core {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

const Logger& logger() { return get_logger("morcela.core.project_file"); }

// A project file is a few kilobytes; anything this large is not one.
constexpr std::uintmax_t MAX_PROJECT_FILE_BYTES = std::uintmax_t{64} << 20;
constexpr const char* TOO_LARGE = "larger than 64 MiB, not a project file";

// The member key of object, or null when absent.
const ordered_json& member(const ordered_json& object, const char* key) {
    // Static because a reference is returned: the null has to outlive the call. Otherwise the
    // result points into object and is good only as long as object lives.
    static const ordered_json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Logs a member present with a value of the wrong kind; the caller takes the default.
void ignored(const char* key) { logger().debug("project member '", key, "' ignored: wrong type or range"); }

std::optional<double> to_number(const ordered_json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// An int from an integer, or from a float rounded to the nearest integer (300.0 as 300).
std::optional<int> to_int(const ordered_json& value) {
    // Unsigned goes first because is_number_integer is true for it too: 18446744073709551615 read
    // as int64_t would become -1 and pass the range test below.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
        return static_cast<int>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < INT_MIN || n > INT_MAX) return std::nullopt;
        return static_cast<int>(n);
    }
    const auto d = to_number(value);
    if (!d) return std::nullopt;
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The range test must come before
    // the cast, which is undefined for a double that does not fit an int.
    const double r = std::round(*d);
    if (r < static_cast<double>(INT_MIN) || r > static_cast<double>(INT_MAX)) return std::nullopt;
    return static_cast<int>(r);
}

// Reads member key into out when it has the kind convert accepts; logs it otherwise.
template <typename T, typename Convert>
void read_member(const ordered_json& object, const char* key, T& out, Convert convert) {
    // A JSON null is treated like an absent member, without a log entry. When convert refuses the
    // value, out is left as it was, which is how the defaults survive. For a field that is itself
    // optional, convert returns an optional of an optional: the outer one says whether the value
    // was accepted, the inner one is the field's new value.
    const ordered_json& value = member(object, key);
    if (value.is_null()) return;
    if (auto converted = convert(value)) out = std::move(*converted);
    else ignored(key);
}

std::optional<std::string> to_string(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> to_bool(const ordered_json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

// An array of exactly 3 values that convert accepts.
template <typename T>
std::optional<std::array<T, 3>> to_triple(const ordered_json& value, std::optional<T> (*convert)(const ordered_json&)) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    std::array<T, 3> v{};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto item = convert(value[k]);
        if (!item) return std::nullopt;
        v[k] = *item;
    }
    return v;
}

std::optional<std::array<double, 3>> to_vector(const ordered_json& value) { return to_triple(value, to_number); }

std::vector<ProjectPlane> to_planes(const ordered_json& value) {
    std::vector<ProjectPlane> planes;
    if (value.is_null()) return planes;
    if (!value.is_array()) {
        ignored("planes");
        return planes;
    }
    for (const ordered_json& entry : value) {
        if (!entry.is_object()) {
            ignored("planes[]");
            continue;
        }
        // An entry that is an object gives a plane even with bad members: an unreadable normal
        // stays (1, 0, 0), an unreadable position stays the origin. Entries that are not objects
        // are left out, which shifts the index of those after them.
        ProjectPlane plane;
        read_member(entry, "normal", plane.normal, to_vector);
        read_member(entry, "position", plane.position, to_vector);
        planes.push_back(plane);
    }
    return planes;
}

std::optional<LapParams> to_lap_joint(const ordered_json& value) {
    // An empty object means no lap joint, as does any other type. A single member is enough for a
    // joint, whose remaining values are then the defaults of LapParams.
    if (!value.is_object() || value.empty()) return std::nullopt;
    LapParams lap;
    read_member(value, "d1", lap.d1_mm, to_number);
    read_member(value, "width", lap.width_mm, to_number);
    read_member(value, "height", lap.height_mm, to_number);
    read_member(value, "clearance", lap.clearance_mm, to_number);
    return lap;
}

ProjectTenonTemplate to_tenon_template(const ordered_json& value) {
    ProjectTenonTemplate tenon;
    if (!value.is_object()) return tenon;
    read_member(value, "template", tenon.kind, [](const ordered_json& v) -> std::optional<TenonTemplateKind> {
        if (!v.is_string()) return std::nullopt;
        return tenon_template_kind_from_text(v.get_ref<const std::string&>());
    });
    // The first key holding a non-empty string wins, so custom_filename counts only when
    // custom_path is absent, empty or not a string. The path is kept whatever the template kind
    // is.
    for (const char* key : {"custom_path", "custom_filename"}) {
        const ordered_json& path = member(value, key);
        if (path.is_string() && !path.get_ref<const std::string&>().empty()) {
            tenon.custom_path = path.get<std::string>();
            break;
        }
    }
    read_member(value, "pyr_base", tenon.pyr_base, [](const ordered_json& v) {
        std::optional<std::optional<double>> base;
        if (auto d = to_number(v)) base.emplace(*d);
        return base;
    });
    return tenon;
}

std::optional<ProjectOptimize> to_optimize(const ordered_json& value) {
    if (!value.is_object()) return std::nullopt;
    ProjectOptimize optimize;
    read_member(value, "enabled", optimize.enabled, to_bool);
    read_member(value, "centered", optimize.centered, to_bool);
    read_member(value, "swap", optimize.swap, to_bool);
    return optimize;
}

// Whether value nests deeper than levels (a scalar or an empty container is 0 deep).
bool deeper_than(const ordered_json& value, int levels) {
    // levels counts the containers that may still be opened: [[1]] is deeper than 1 but not deeper
    // than 2. Stopping at 0 also bounds the recursion, so a value nested thousands deep costs at
    // most levels + 1 nested calls.
    if (!value.is_structured() || value.empty()) return false;
    if (levels == 0) return true;
    for (const ordered_json& item : value)
        if (deeper_than(item, levels - 1)) return true;
    return false;
}

ordered_json vector_json(const std::array<double, 3>& v) { return ordered_json::array({v[0], v[1], v[2]}); }

// The whole file, refused beyond MAX_PROJECT_FILE_BYTES.
std::string read_bounded(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw InputError(path, "cannot read the file: " + ec.message());
    if (!fs::exists(status)) throw InputError(path, "no such file");
    if (!fs::is_regular_file(status)) throw InputError(path, "not a file");
    const std::uintmax_t size = fs::file_size(path, ec);
    // A cheap refusal before anything is read. It cannot stand alone: the size may be unavailable,
    // which sets ec and skips the test, or the file may grow during the read, so the loop counts
    // again.
    if (!ec && size > MAX_PROJECT_FILE_BYTES) throw ProjectFileTooLarge(path, TOO_LARGE);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path, std::string("cannot open the file: ") + std::strerror(errno));
    std::string bytes;
    char buffer[1 << 16];
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells its bytes: 70000 bytes arrive as 65536 and then 4464. Testing read alone would lose
    // that tail.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > MAX_PROJECT_FILE_BYTES) throw ProjectFileTooLarge(path, TOO_LARGE);
    }
    if (in.bad()) throw InputError(path, "cannot read the file");
    return bytes;
}

}  // namespace

ProjectData project_from_json(const ordered_json& data) {
    if (!data.is_object()) throw InputError("the project file does not hold a JSON object");
    ProjectData project;
    read_member(data, "stl_path", project.stl_path, to_string);
    read_member(data, "x_size", project.size[0], to_int);
    read_member(data, "y_size", project.size[1], to_int);
    read_member(data, "z_size", project.size[2], to_int);
    read_member(data, "printer_index", project.printer_index, to_int);
    read_member(data, "printer_brand", project.printer_brand, to_string);
    read_member(data, "printer_model", project.printer_model, to_string);
    read_member(data, "printer_size", project.printer_size, [](const ordered_json& v) {
        std::optional<std::optional<std::array<int, 3>>> size;
        if (auto read = to_triple(v, to_int)) size.emplace(*read);
        return size;
    });
    project.planes = to_planes(member(data, "planes"));
    read_member(data, "tenon_mode", project.tenon_mode, [](const ordered_json& v) {
        std::optional<JointMode> mode;
        if (const std::optional<std::string> text = to_string(v)) mode = joint_mode_from_project_text(*text);
        return mode;
    });
    project.lap_joint = to_lap_joint(member(data, "lap_joint"));
    project.tenon_template = to_tenon_template(member(data, "tenon_template"));
    read_member(data, "morcela_version", project.morcela_version, to_string);
    project.optimize = to_optimize(member(data, "optimize"));
    // Read whether or not optimize is there, though project_to_json writes it only along with
    // optimize.
    read_member(data, "equal_pieces", project.equal_pieces, to_bool);
    // The client data is written back one level down in the project object.
    project.client = member(data, "client");
    if (deeper_than(project.client, MAX_JSON_DEPTH - 1)) {
        logger().warning("project member 'client' dropped: nested too deeply to be written back");
        project.client = nullptr;
    }
    return project;
}

ordered_json project_to_json(const ProjectData& project) {
    // ordered_json keeps the order of insertion, so the order of these statements is the member
    // order in the file.
    ordered_json data = ordered_json::object();
    data["stl_path"] = project.stl_path;
    data["x_size"] = project.size[0];
    data["y_size"] = project.size[1];
    data["z_size"] = project.size[2];
    data["printer_index"] = project.printer_index;
    data["printer_brand"] = project.printer_brand;
    data["printer_model"] = project.printer_model;
    const std::array<int, 3> printer_size = project.printer_size.value_or(std::array<int, 3>{0, 0, 0});
    data["printer_size"] = ordered_json::array({printer_size[0], printer_size[1], printer_size[2]});
    ordered_json planes = ordered_json::array();
    for (const ProjectPlane& plane : project.planes) {
        ordered_json entry = ordered_json::object();
        entry["normal"] = vector_json(plane.normal);
        entry["position"] = vector_json(plane.position);
        planes.push_back(std::move(entry));
    }
    data["planes"] = std::move(planes);
    data["tenon_mode"] = std::string(joint_mode_name(project.tenon_mode));
    if (project.lap_joint) {
        const LapParams& lap = *project.lap_joint;
        // A braced list of pairs that each start with a string becomes a JSON object here, not an
        // array.
        data["lap_joint"] = {{"d1", lap.d1_mm}, {"width", lap.width_mm}, {"height", lap.height_mm}, {"clearance", lap.clearance_mm}};
    }
    const ProjectTenonTemplate& tenon = project.tenon_template;
    ordered_json tenon_json = ordered_json::object();
    tenon_json["template"] = tenon_template_kind_text(tenon.kind);
    // A path that was read beside another template kind is not written back, whereas pyr_base is
    // written whatever the kind.
    if (tenon.kind == TenonTemplateKind::custom && tenon.custom_path) tenon_json["custom_path"] = *tenon.custom_path;
    if (tenon.pyr_base) tenon_json["pyr_base"] = *tenon.pyr_base;
    data["tenon_template"] = std::move(tenon_json);
    data["morcela_version"] = project.morcela_version;
    if (project.optimize) {
        const ProjectOptimize& optimize = *project.optimize;
        data["optimize"] = {{"enabled", optimize.enabled}, {"centered", optimize.centered}, {"swap", optimize.swap}};
        data["equal_pieces"] = project.equal_pieces;
    }
    if (!project.client.is_null()) data["client"] = project.client;
    return data;
}

ordered_json read_project_json(const fs::path& path) {
    const std::string bytes = read_bounded(path);
    ordered_json data;
    try {
        data = parse_json_text(bytes);
    } catch (const nlohmann::json::exception& error) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view text = error.what();
        // The tag is cut only when both its start and its end are found; other messages stay
        // whole.
        if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos)
            text.remove_prefix(end + 2);
        throw InputError(path, "not a JSON file: " + std::string(text));
    }
    if (!data.is_object()) throw InputError(path, "the project file does not hold a JSON object");
    return data;
}

ProjectData read_project_file(const fs::path& path) {
    const ordered_json data = read_project_json(path);
    try {
        return project_from_json(data);
    } catch (const InputError& error) {
        // project_from_json does not know the path, so its reason is thrown again with the file
        // added.
        throw InputError(path, error.reason());
    }
}

namespace {

// "<name> <value> mm is outside <low> to <high> mm" when value is out of [low, high].
template <typename T>
void check_range(std::vector<std::string>& problems, const std::string& name, T value, T low, T high) {
    // Phrased as what is accepted, so that NaN, which fails both comparisons, is reported. Both
    // limits belong to the range.
    if (value >= low && value <= high) return;
    const auto text = [](T v) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << v;
        return out.str();
    };
    problems.push_back(name + " " + text(value) + " mm is outside " + text(low) + " to " + text(high) + " mm");
}

}  // namespace

std::vector<std::string> project_range_problems(const ProjectData& project) {
    std::vector<std::string> problems;
    static const char* const size_names[] = {"x_size", "y_size", "z_size"};
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (project.size[axis] > 0)
            check_range(problems, size_names[axis], project.size[axis], CUT_SIZE_MIN_MM, CUT_SIZE_MAX_MM);
    if (project.printer_size)
        for (std::size_t axis = 0; axis < 3; ++axis)
            check_range(problems, "printer_size", (*project.printer_size)[axis], 1, PRINTER_SIZE_MAX_MM);
    if (project.tenon_template.pyr_base)
        check_range(problems, "pyr_base", *project.tenon_template.pyr_base, TENON_BASE_MIN_MM, TENON_BASE_MAX_MM);
    if (project.lap_joint) {
        const LapParams& lap = *project.lap_joint;
        check_range(problems, "lap_joint d1", lap.d1_mm, LAP_D1_MIN_MM, LAP_SIZE_MAX_MM);
        check_range(problems, "lap_joint width", lap.width_mm, LAP_WIDTH_MIN_MM, LAP_SIZE_MAX_MM);
        check_range(problems, "lap_joint height", lap.height_mm, LAP_HEIGHT_MIN_MM, LAP_SIZE_MAX_MM);
        // The lower limit is 0.0 and not 0 because check_range deduces one type T from the value
        // and both limits; an int here would not compile.
        check_range(problems, "lap_joint clearance", lap.clearance_mm, 0.0, LAP_CLEARANCE_MAX_MM);
    }
    // The first plane out of range stands for all.
    const std::size_t before = problems.size();
    // The count is tested between planes, not between axes, so the one plane reported can add up
    // to three texts: a position of (2e6, 0, -2e6) adds two.
    for (std::size_t i = 0; i < project.planes.size() && problems.size() == before; ++i)
        for (std::size_t axis = 0; axis < 3; ++axis)
            check_range(problems, "plane position", project.planes[i].position[axis], -PLANE_POSITION_MAX_MM,
                        PLANE_POSITION_MAX_MM);
    return problems;
}

namespace {

// The components of a path without empty ones (a trailing separator).
std::vector<fs::path> components(const fs::path& path) {
    // On POSIX, iterating "/w/zone/" ends with an empty part. Left in, it would be compared with a
    // real name and nothing below the folder would match.
    std::vector<fs::path> parts;
    for (const fs::path& part : path)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

std::optional<fs::path> resolve_in_workzone(const fs::path& workzone, const std::string& value) {
    // System calls take a NUL as the end of a path, so the text after it would be checked here but
    // ignored on opening.
    if (value.empty() || value.find('\0') != std::string::npos || workzone.empty()) return std::nullopt;
    const fs::path given(value);
    const fs::path candidate = (given.is_absolute() ? given : workzone / given).lexically_normal();
    std::error_code ec;
    // Both sides are resolved alike. If the Workzone were reached through a link and left
    // unresolved, its own files would begin differently and be refused.
    const fs::path base = fs::weakly_canonical(workzone, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    const auto base_parts = components(base);
    const auto parts = components(resolved);
    // Compared part by part and not as text: with the base /w/zone, "../zone2/a.stl" resolves to
    // /w/zone2/a.stl, whose part zone2 differs from zone although the text begins with /w/zone.
    // The Workzone itself, as named by ".", is accepted.
    if (parts.size() < base_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < base_parts.size(); ++i)
        if (parts[i] != base_parts[i]) return std::nullopt;
    return resolved;
}

}  // namespace morcela::core
