/*
 * Keeps curves as numbered sets of files in one folder: a JSON file with the curve and its state,
 * plus PLY and DXF drawings of the polyline when there is one. Saving first looks for a stored
 * curve with the same bits and reuses its files; otherwise it takes a number above those in use
 * and writes the JSON before the drawings. The JSON starts with a pending outcome that set_outcome
 * replaces, and discard_curve_files deletes a set only if that save created it. Saving reports a
 * failure through the log and an empty result, whereas read_curve_file throws a refusal with its
 * reason.
 */
#include "spline/curve_store.hpp"

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "spline/debug_dump.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <vector>

namespace morcela::spline {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.curve_store"); }

using Points = std::vector<std::array<double, 3>>;

// The numbered files of a curve: "spline-" and three or more digits.
std::optional<int> numbered(const fs::path& file, const std::string& extension) {
    // The whole stem must match, so "spline-007" counts while "spline-12" and "spline-007-copy" do
    // not.
    static const std::regex pattern("spline-([0-9]{3,})");
    if (file.extension() != extension) return std::nullopt;
    std::smatch m;
    const std::string stem = file.stem().string();
    if (!std::regex_match(stem, m, pattern)) return std::nullopt;
    // A run of digits too long for stoll throws and is treated as no number. The limit below keeps
    // the value within an int, with room for next_index to add one.
    try {
        const long long n = std::stoll(m[1].str());
        if (n > 100000000) return std::nullopt;
        return static_cast<int>(n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A folder that cannot be opened gives an empty list, because the error code ends the loop instead
// of throwing. Directory order is unspecified, so the sort is what makes find_identical return the
// same file on every run.
std::vector<fs::path> sorted_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A list of [x, y, z]; nothing when it is not one (a missing list is empty).
std::optional<Points> read_points(const nlohmann::ordered_json& curve, const char* key) {
    Points out;
    if (!curve.is_object() || !curve.contains(key) || curve[key].is_null()) return out;
    const auto& list = curve[key];
    if (!list.is_array()) return std::nullopt;
    for (const auto& item : list) {
        if (!item.is_array() || item.size() != 3) return std::nullopt;
        std::array<double, 3> p{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (!item[k].is_number()) return std::nullopt;
            p[k] = item[k].get<double>();
        }
        out.push_back(p);
    }
    return out;
}

// Anything but a boolean true counts as open, including a missing flag.
bool closed_flag(const nlohmann::ordered_json& curve) {
    return curve.is_object() && curve.contains("closed") && curve["closed"].is_boolean() && curve["closed"].get<bool>();
}

// Bits are compared rather than values, so 0.0 and -0.0 differ and a NaN matches a NaN with the
// same bits. The size test comes first because the loop indexes both lists by the length of a.
bool same_bits(const Points& a, const Points& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k)
            if (std::bit_cast<std::uint64_t>(a[i][k]) != std::bit_cast<std::uint64_t>(b[i][k])) return false;
    return true;
}

bool identical_curves(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    if (closed_flag(a) != closed_flag(b)) return false;
    const auto pa = read_points(a, "points"), pb = read_points(b, "points");
    const auto ta = read_points(a, "tangents"), tb = read_points(b, "tangents");
    // A malformed list never matches, not even itself, so such a curve is not taken for a saved
    // one. Missing lists were read as empty and do compare equal.
    if (!pa || !pb || !ta || !tb) return false;
    return same_bits(*pa, *pb) && same_bits(*ta, *tb);
}

// The pattern must take exactly three doubles. Text longer than the buffer is cut, not written
// past its end.
std::string format_point(const std::array<double, 3>& p, const char* pattern) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, p[0], p[1], p[2]);
    return text;
}

void write_ply(const fs::path& path, const Points& line, const Points& controls) {
    const core::ClassicNumbers classic;
    std::ostringstream out;
    out << "ply\n"
        << "format ascii 1.0\n"
        << "comment Morcela cut spline\n"
        << "comment vert = courbe dessinee, gris = prolongations, bleu = points cliques\n"
        << "element vertex " << line.size() + controls.size() << "\n"
        << "property float x\nproperty float y\nproperty float z\n"
        << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    // Sizes are unsigned, so the empty case is handled apart: 0 - 1 would wrap to a huge edge
    // count.
    const std::size_t edges = line.empty() ? 0 : line.size() - 1;
    out << "element edge " << edges << "\n"
        << "property int vertex1\nproperty int vertex2\n"
        << "end_header\n";
    const auto vertex = [&](const std::array<double, 3>& p, const std::array<int, 3>& c) {
        out << format_point(p, "%.6f %.6f %.6f") << ' ' << c[0] << ' ' << c[1] << ' ' << c[2] << "\n";
    };
    // The line comes before the control points so that edge numbers are plain line indices. With 5
    // line points and 2 controls, the vertices are 0 to 4 and 5 to 6, and the edges run from 0-1
    // to 3-4. Only the first and last line points take the extension colour.
    for (std::size_t i = 0; i < line.size(); ++i)
        vertex(line[i], i == 0 || i + 1 == line.size() ? COLOR_EXTENSION : COLOR_DRAWN);
    for (const auto& p : controls) vertex(p, COLOR_CONTROL);
    for (std::size_t i = 0; i < edges; ++i) out << i << ' ' << i + 1 << "\n";
    const std::string text = out.str();
    core::write_file_atomically(path, [&](std::ostream& file) { file << text; });
}

void write_dxf(const fs::path& path, const Points& line, const Points& controls) {
    const core::ClassicNumbers classic;
    std::ostringstream out;
    // DXF alternates a group code and its value, one per line, so the items must be passed in
    // pairs.
    const auto lines = [&](std::initializer_list<const char*> items) {
        for (const char* item : items) out << item << "\n";
    };
    const auto coords = [&](const std::array<double, 3>& p) {
        char text[64];
        const char* codes[3] = {"10", "20", "30"};
        for (int k = 0; k < 3; ++k) {
            std::snprintf(text, sizeof text, "%.6f", p[std::size_t(k)]);
            out << codes[k] << "\n" << text << "\n";
        }
    };
    lines({"0", "SECTION", "2", "ENTITIES"});
    // Code 66 announces that vertices follow and flag 8 in code 70 makes it a 3D polyline. Each
    // vertex then carries the matching flag 32, and SEQEND ends the list.
    lines({"0", "POLYLINE", "8", "SPLINE_CUT", "66", "1", "70", "8"});
    for (const auto& p : line) {
        lines({"0", "VERTEX", "8", "SPLINE_CUT"});
        coords(p);
        lines({"70", "32"});
    }
    lines({"0", "SEQEND", "8", "SPLINE_CUT"});
    for (const auto& p : controls) {
        lines({"0", "POINT", "8", "SPLINE_POINTS"});
        coords(p);
    }
    lines({"0", "ENDSEC", "0", "EOF"});
    const std::string text = out.str();
    core::write_file_atomically(path, [&](std::ostream& file) { file << text; });
}

void remove_quietly(const std::optional<fs::path>& path) {
    if (!path) return;
    // Removing a file that does not exist is not an error for fs::remove, so a path that was
    // recorded but never written passes without a warning.
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) logger().warning("Spline: cannot delete ", path->string(), ": ", ec.message());
}

}  // namespace

// Three digits is a minimum width, not a limit: 7 gives "007" and 1234 stays "1234", in line with
// the three or more digits that numbered accepts.
std::string curve_stem(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "%s-%03d", PREFIX, index);
    return text;
}

// An existing folder is not an error for create_directories, so this can be called before each
// save.
std::optional<fs::path> store_root(const fs::path& workzone) {
    try {
        const fs::path root = workzone / FOLDER;
        fs::create_directories(root);
        return root;
    } catch (const std::exception& e) {
        logger().warning("Spline store unavailable in ", workzone.string(), ": ", e.what());
        return std::nullopt;
    }
}

// Returns one more than the highest number found, without filling gaps: 001 and 003 give 4, and an
// empty folder gives 1. All four extensions are looked at, so a drawing left without its JSON
// still holds its number and is not overwritten by a new set.
int next_index(const fs::path& folder) {
    int highest = 0;
    for (const auto& file : sorted_files(folder)) {
        for (const char* ext : {".json", ".ply", ".dxf", ".png"}) {
            if (const auto n = numbered(file, ext)) highest = std::max(highest, *n);
        }
        if (file.extension() == ".json" && !numbered(file, ".json")) {
            // A renamed curve file keeps its number taken.
            const auto data = load_curve(file).value_or(nullptr);
            if (data.is_object() && data.contains("format") && data.contains("index") &&
                data["index"].is_number_integer()) {
                // Read as long long and checked against the same limit as in numbered, so the cast
                // to int cannot lose anything.
                const auto n = data["index"].get<long long>();
                if (n > 0 && n <= 100000000) highest = std::max(highest, static_cast<int>(n));
            }
        }
    }
    return highest + 1;
}

// Only numbered JSON files are candidates, which lets the caller read a number from the result
// without testing it. Files that do not load or hold no curve are passed over, and the first match
// in path order is returned.
std::optional<fs::path> find_identical(const fs::path& folder, const nlohmann::ordered_json& curve) {
    for (const auto& file : sorted_files(folder)) {
        if (!numbered(file, ".json")) continue;
        const auto data = load_curve(file).value_or(nullptr);
        if (!data.is_object() || !data.contains("curve")) continue;
        if (identical_curves(data["curve"], curve)) return file;
    }
    return std::nullopt;
}

std::optional<SaveRecord> save_curve_files(const fs::path& workzone, const nlohmann::ordered_json& state,
                                           const std::optional<fs::path>& source,
                                           std::optional<double> subtriangle_area) {
    try {
        const auto folder = store_root(workzone);
        if (!folder) return std::nullopt;
        // A state without a curve is saved as an empty object. A state that is not an object makes
        // value throw, which ends in the handler below as a curve not saved.
        const nlohmann::ordered_json curve = state.value("curve", nlohmann::ordered_json::object());
        if (const auto existing = find_identical(*folder, curve)) {
            SaveRecord rec;
            rec.stem = existing->stem().string();
            rec.index = *numbered(*existing, ".json");
            rec.json = *existing;
            // Each extension is paired with the address of its field in the record, so one loop
            // fills all three. A field stays empty when its file is not on disk.
            for (auto [ext, slot] : {std::pair{".ply", &rec.ply}, std::pair{".dxf", &rec.dxf}, std::pair{".png", &rec.png}}) {
                fs::path p = *existing;
                p.replace_extension(ext);
                std::error_code ec;
                if (fs::exists(p, ec)) *slot = p;
            }
            // Keeps discard_curve_files from deleting files that belong to an earlier save.
            rec.is_new = false;
            logger().info("Spline: identical curve already saved, ", existing->filename().string(), " reused");
            return rec;
        }

        SaveRecord rec;
        rec.index = next_index(*folder);
        rec.stem = curve_stem(rec.index);
        rec.json = *folder / (rec.stem + ".json");
        const auto line = read_points(state, "line").value_or(Points{});
        const auto controls = read_points(curve, "points").value_or(Points{});

        nlohmann::ordered_json data;
        // The state is copied first so that the fields set below win over keys of the same name in
        // it, as when a state read from an older file is saved again with its former index and
        // outcome.
        for (const auto& [key, value] : state.items()) data[key] = value;
        data["format"] = FORMAT_VERSION;
        data["saved_at"] = local_time_text("%Y-%m-%dT%H:%M:%S");
        data["index"] = rec.index;
        data["source"] = source ? nlohmann::ordered_json(source->string()) : nlohmann::ordered_json(nullptr);
        data["subtriangle_area"] = subtriangle_area ? nlohmann::ordered_json(*subtriangle_area) : nlohmann::ordered_json(nullptr);
        data["outcome"] = "pending";
        data["counts"] = {{"control_points", controls.size()}, {"polyline_points", line.size()}};
        // Nothing is drawn unless the JSON was written, so a failure here leaves no drawings
        // without their curve.
        if (!core::dump_json(rec.json, data, 1)) return std::nullopt;

        if (!line.empty()) {
            const fs::path ply = *folder / (rec.stem + ".ply");
            write_ply(ply, line, controls);
            rec.ply = ply;
            const fs::path dxf = *folder / (rec.stem + ".dxf");
            write_dxf(dxf, line, controls);
            rec.dxf = dxf;
        } else if (closed_flag(curve)) {
            // A closed curve cuts with its membrane: it has no polyline to draw.
            logger().info("Spline: ", rec.stem, " is a closed curve: JSON only, no PLY or DXF");
        } else {
            logger().warning("Spline: ", rec.stem, " no polyline: neither PLY nor DXF written");
        }
        // Only the path is set here and no image is written, unlike the reuse branch above, which
        // lists an image only if it exists.
        rec.png = *folder / (rec.stem + ".png");
        rec.is_new = true;
        logger().info("Spline: curve saved in ", rec.json.string());
        return rec;
    } catch (const std::exception& e) {
        logger().warning("Spline: curve not saved: ", e.what());
        return std::nullopt;
    }
}

// Loads the whole file, changes one field and writes it all back, so the other fields are kept.
// Failures are logged and not passed on to the caller.
void set_outcome(const std::optional<fs::path>& json_path, const std::string& outcome) {
    if (!json_path) return;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(*json_path, ec)) throw std::runtime_error("file missing");
        auto data = load_curve(*json_path).value_or(nullptr);
        if (!data.is_object()) throw std::runtime_error("not a curve file");
        data["outcome"] = outcome;
        if (!core::dump_json(*json_path, data, 1)) throw std::runtime_error("not written");
    } catch (const std::exception& e) {
        logger().warning("Spline: outcome not written in ", json_path->string(), ": ", e.what());
    }
}

namespace {

// Every value within MAX_COORDINATE_MM (which no NaN is).
bool within_range(const std::vector<Vec3>& list) {
    // The limit applies to each coordinate, not to the distance: a point at 900000 on all three
    // axes passes, though it lies about 1.56 million from the origin. An empty list passes.
    return std::all_of(list.begin(), list.end(), [](const Vec3& v) { return v.cwiseAbs().maxCoeff() <= MAX_COORDINATE_MM; });
}

}  // namespace

// Either returns a curve, plane and state that passed all the checks below, or throws
// CurveFileRefused with the path and the reason; there is no partial result.
CurveFile read_curve_file(const fs::path& path) {
    std::string why;
    auto data = load_curve(path, &why);
    if (!data) throw CurveFileRefused(path, why);
    const auto refuse = [&path](const std::string& reason) { return CurveFileRefused(path, reason); };
    if (!data->contains("curve") || !(*data)["curve"].is_object()) throw refuse("it holds no curve");
    const auto& curve = (*data)["curve"];
    // Counted on the raw JSON, before from_dict builds its vectors, so an oversized list is
    // refused without being converted. A list of 1000 entries passes and one of 1001 does not.
    for (const char* key : {"points", "tangents"})
        if (curve.contains(key) && curve[key].is_array() && curve[key].size() > MAX_CURVE_POINTS)
            throw refuse("its curve holds " + std::to_string(curve[key].size()) + " " + key + ", more than the " +
                         std::to_string(MAX_CURVE_POINTS) + " a curve may have");
    CurveFile file;
    // from_dict knows nothing of the file, so its exception is turned into a refusal that carries
    // the path.
    try {
        file.curve = SplineCurve::from_dict(curve);
    } catch (const std::invalid_argument& e) {
        throw refuse(e.what());
    }
    const std::string range = std::to_string(static_cast<long long>(MAX_COORDINATE_MM)) + " mm";
    // Checked after from_dict, so tangents it had to recompute are held to the limit as well.
    if (!within_range(file.curve.points) || !within_range(file.curve.tangents))
        throw refuse("its curve reaches beyond " + range);
    const auto plane = data->contains("plane") ? CreationPlane::from_json((*data)["plane"]) : std::nullopt;
    if (!plane) throw refuse("it holds no plane");
    // The tolerance leaves room for rounding in stored axes: a length of 1.0005 is accepted and
    // 1.002 refused.
    const auto unit = [](const Vec3& axis) { return std::abs(axis.norm() - 1.0) <= 1e-3; };
    if (!within_range({plane->origin}) || !unit(plane->normal) || !unit(plane->u) || !unit(plane->v))
        throw refuse("its plane lies beyond " + range + " or its axes are not of unit length");
    file.plane = *plane;
    // Moved last because curve above is a reference into this data, and the plane is read from it
    // too.
    file.state = std::move(*data);
    return file;
}

// A record of reused files is left alone, since they were there before the save.
void discard_curve_files(const SaveRecord& saved) {
    if (!saved.is_new) return;
    remove_quietly(saved.json);
    remove_quietly(saved.ply);
    remove_quietly(saved.dxf);
    remove_quietly(saved.png);
}

}  // namespace morcela::spline
