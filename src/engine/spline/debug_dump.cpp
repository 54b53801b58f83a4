/*
 * Keeps curves and refused cuts on disk for diagnosis, and reads curve files back. curve_state
 * builds the JSON object that save_curve and dump_case can write. The private helpers throw when a
 * folder or file cannot be made; the public functions that write catch this, log it and return
 * nothing, so a failed dump does not hide the refusal that led to it.
 */
#include "spline/debug_dump.hpp"

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"

#include <vtkNew.h>
#include <vtkXMLPolyDataWriter.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morcela::spline {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.debug_dump"); }

// A new sub-folder named stamp, or stamp_2, stamp_3...: a second dump of the same second
// never overwrites the first.
fs::path new_case_folder(const fs::path& folder) {
    // The parents come first, because create_directory below makes a single level.
    fs::create_directories(folder);
    const std::string stamp = local_time_text("%Y%m%d_%H%M%S");
    for (int k = 1; k < 10000; ++k) {
        const fs::path candidate = folder / (k == 1 ? stamp : stamp + "_" + std::to_string(k));
        // create_directory returns false when the folder is already there, so testing the name and
        // claiming it are one step: two dumps running at once cannot share a folder. The third
        // dump of a second gets the suffix _3.
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("no free case folder for " + stamp);
}

void write_vtp(vtkPolyData* data, const fs::path& path, bool binary) {
    // VTK writes straight to its file: write beside it, then rename.
    const fs::path tmp = path.string() + ".part";
    vtkNew<vtkXMLPolyDataWriter> writer;
    writer->SetInputData(data);
    writer->SetFileName(tmp.string().c_str());
    if (binary) writer->SetDataModeToBinary();
    else writer->SetDataModeToAscii();
    if (writer->Write() != 1) {
        // The error_code form of remove does not throw, so a failed clean-up cannot replace the
        // write error reported next.
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path.string());
    }
    // The temporary file lies in the same folder, so this is a plain rename and the final name
    // does not show a half-written file.
    fs::rename(tmp, path);
}

}  // namespace

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The expanded format must fit in 63 characters plus the terminating null; beyond that
    // strftime leaves the buffer's content undefined.
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::optional<fs::path> debug_root(const fs::path& workzone) {
    try {
        const fs::path root = workzone / DEBUG_FOLDER;
        fs::create_directories(root);
        return root;
    } catch (const std::exception& e) {
        logger().warning("Spline debug folder unavailable in ", workzone.string(), ": ", e.what());
        return std::nullopt;
    }
}

nlohmann::ordered_json curve_state(const SplineCurve& curve, const std::optional<CreationPlane>& plane,
                                   const std::optional<std::vector<Vec3>>& line) {
    nlohmann::ordered_json state;
    state["curve"] = curve.to_dict();
    // An absent plane or line leaves its key out instead of writing null; a line that is present
    // but empty gives an empty array.
    if (plane) state["plane"] = plane->to_json();
    if (line) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& p : *line) list.push_back({p.x(), p.y(), p.z()});
        state["line"] = std::move(list);
    }
    return state;
}

std::optional<fs::path> save_curve(const fs::path& folder, const nlohmann::ordered_json& state, const std::string& name) {
    try {
        fs::create_directories(folder);
        const fs::path path = folder / name;
        // A false result is a failed write without an exception, and gives the same absent path as
        // the catch below.
        if (!core::dump_json(path, state, 1)) return std::nullopt;
        return path;
    } catch (const std::exception& e) {
        logger().warning("Spline curve not saved in ", folder.string(), ": ", e.what());
        return std::nullopt;
    }
}

std::optional<nlohmann::ordered_json> load_curve(const fs::path& path, std::string* why) {
    // Shared exit of the refusals: it logs the reason and hands it to the caller when asked. On
    // success why is left untouched.
    const auto refuse = [&](const std::string& reason) -> std::optional<nlohmann::ordered_json> {
        logger().warning("Spline curve file ", path.string(), ": ", reason);
        if (why) *why = reason;
        return std::nullopt;
    };
    std::error_code ec;
    // The size is tested before loading, so an oversized file is not parsed. A missing file sets
    // ec and is refused here too.
    const std::uintmax_t bytes = fs::file_size(path, ec);
    if (ec) return refuse("the file cannot be read");
    if (bytes > MAX_CURVE_FILE_BYTES)
        return refuse("the file holds " + std::to_string(bytes / 1024) + " KB, more than the " +
                      std::to_string(MAX_CURVE_FILE_BYTES / 1024) + " KB of a curve file");
    const auto data = core::load_json(path, nullptr);
    // The null default is not an object, so an unreadable file and valid JSON of another type end
    // in the same refusal.
    if (!data.is_object()) return refuse("the file is unreadable or not a JSON object");
    return data;
}

std::optional<fs::path> dump_case(const fs::path& folder, const std::string& reason,
                                  const std::optional<nlohmann::ordered_json>& state, vtkPolyData* half,
                                  vtkPolyData* intersection, const std::string& report) {
    // A step that fails leaves the folder with what was written so far. report.txt comes last, so
    // its presence means the other files given were written.
    try {
        const fs::path dir = new_case_folder(folder);
        if (state) {
            if (!core::dump_json(dir / "curve.json", *state, 1)) throw std::runtime_error("curve.json not written");
        }
        if (intersection) write_vtp(intersection, dir / "intersection.vtp", false);
        if (half) write_vtp(half, dir / "half.vtp", true);
        // The reason, an empty line, then the report's lines; no final line feed.
        std::string text = "raison : " + reason + "\n";
        if (!report.empty()) text += "\n" + report;
        core::write_file_atomically(dir / "report.txt", [&](std::ostream& out) { out << text; });
        logger().warning("Spline cut: refused case written in ", dir.string());
        return dir;
    } catch (const std::exception& e) {
        logger().warning("Spline cut: refused case not written in ", folder.string(), ": ", e.what());
        return std::nullopt;
    }
}

}  // namespace morcela::spline
