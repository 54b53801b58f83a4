/*
 * Triangulates a flat contour in a child process, so that a crash in a native library ends the
 * child and not the program. The parent writes the contour to a fresh temporary folder, starts the
 * worker on it, waits under a time limit, then reads the result files. The worker, on the same
 * folder, tries the methods in rising order until one gives a result. Each side depends on the
 * order of the files: progress is written before a method runs, output before the status that
 * announces it. A folder without a usable status means the child died, whatever its exit code.
 */
#include "extract/isolated_triangulation.hpp"

#include "core/child_process.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/temp_folder.hpp"
#include "extract/core_2d.hpp"
#include "geom/ear_clip.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"

#include <vtkIdList.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolygon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace morcela::extract {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.isolated_triangulation"); }

using Triangles64 = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3>;

// The first matching type wins and derived classes take their base's name, so CapEngineDied reads
// "InternalError". Anything else, such as a JSON type error from a malformed params.json, becomes
// "RuntimeError".
std::string type_name_of(const std::exception& e) {
    if (dynamic_cast<const InputError*>(&e)) return "InputError";
    if (dynamic_cast<const InternalError*>(&e)) return "InternalError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "RuntimeError";
}

// A missing or unopenable file gives an empty string, not an exception. The parent relies on this
// when the child died before writing progress.txt.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Best effort: a failure to write is ignored.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Swallows every exception so that the worker can still return its exit code. If nothing usable
// gets written, the parent takes the child for dead.
void write_status(const fs::path& folder, const json& status) {
    try {
        write_text(folder / "status.json", core::dump_json_text(status, -1));
    } catch (const std::exception&) {
    }
}

// In Triangle's switches, p keeps the given segments, q adds inner points for better angles, and Y
// forbids new points on the outer boundary. Without Y the top's rim could gain points that the
// lateral wall lacks, leaving cracks between the two.
std::optional<TopTriangulation> method_triangle(const Eigen::MatrixX2d& v, const Eigen::MatrixX2i& s) {
    geom::TriangulateInput in;
    in.points = v;
    in.segments = s;
    const geom::TriangulateResult r = geom::triangulate(in, "pqY");
    if (r.triangles.rows() == 0) return std::nullopt;
    return TopTriangulation{r.points, r.triangles.cast<std::int64_t>(), 1};
}

// The polygon's own triangulation over its points, no point added.
std::optional<TopTriangulation> method_polygon(const Eigen::MatrixX2d& v) {
    // The outline is the rows of v in their order, closed from last to first; the segments play no
    // part here.
    const vtkIdType n = v.rows();
    if (n < 3) return std::nullopt;
    vtkNew<vtkPolygon> polygon;
    // Point ids are made equal to row numbers, so the ids that come back index the rows of v
    // directly and v can be returned unchanged as the points.
    polygon->GetPointIds()->SetNumberOfIds(n);
    polygon->GetPoints()->SetNumberOfPoints(n);
    for (vtkIdType i = 0; i < n; ++i) {
        polygon->GetPointIds()->SetId(i, i);
        polygon->GetPoints()->SetPoint(i, v(i, 0), v(i, 1), 0.0);
    }
    vtkNew<vtkIdList> ids;
    polygon->Triangulate(ids);
    const vtkIdType t = ids->GetNumberOfIds() / 3;
    if (t == 0) return std::nullopt;
    TopTriangulation out{v, Triangles64(t, 3), 2};
    for (vtkIdType k = 0; k < t; ++k)
        for (int c = 0; c < 3; ++c) out.triangles(k, c) = ids->GetId(3 * k + c);
    return out;
}

// Ear clipping of the polygon, repaired by a zero-width buffer when it is not valid.
std::optional<TopTriangulation> method_ear_cut(const Eigen::MatrixX2d& v) {
    // The zero-width buffer can split a self-crossing contour into several polygons or leave
    // nothing, hence the loop over polygons below and points rebuilt from the rings instead of
    // taken from v.
    geom::GeosGeom polygon = geom::make_polygon(v);
    if (!geom::is_valid(polygon.get())) polygon = geom::buffer(polygon.get(), 0.0, 8);
    TopTriangulation out;
    out.method = 3;
    std::vector<Eigen::Vector2d> pts;
    std::vector<Eigen::Matrix<std::int64_t, 1, 3>> tris;
    for (const auto& rings : geom::polygon_rings(polygon.get())) {
        const auto to_points = [](const geom::Ring& r) {
            std::vector<geom::Point2> out;
            for (Eigen::Index i = 0; i < r.rows(); ++i) out.push_back({r(i, 0), r(i, 1)});
            return out;
        };
        std::vector<std::vector<geom::Point2>> holes;
        for (const auto& h : rings.holes) holes.push_back(to_points(h));
        const auto exterior = to_points(rings.exterior);
        // ear_clip numbers each polygon's points from 0, exterior first and then the holes, so the
        // points must be appended in that order and its indices shifted by base. If the first
        // polygon has 10 exterior and 4 hole points, the second has base 14 and its triangle (0,
        // 1, 2) becomes (14, 15, 16).
        const auto base = std::int64_t(pts.size());
        for (const auto& p : exterior) pts.emplace_back(p[0], p[1]);
        for (const auto& h : holes)
            for (const auto& p : h) pts.emplace_back(p[0], p[1]);
        for (const auto& t : geom::ear_clip(exterior, holes)) tris.push_back({base + t[0], base + t[1], base + t[2]});
    }
    out.points.resize(Eigen::Index(pts.size()), 2);
    for (std::size_t i = 0; i < pts.size(); ++i) out.points.row(Eigen::Index(i)) = pts[i].transpose();
    out.triangles.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t i = 0; i < tris.size(); ++i) out.triangles.row(Eigen::Index(i)) = tris[i];
    if (out.points.rows() == 0) return std::nullopt;
    return out;  // also without triangles: the caller takes it as it comes
}

// code is empty exactly when timed_out is true; a child that ended by itself always has one.
struct ChildEnd {
    std::optional<long long> code;  // minus the signal number for a signal
    bool timed_out = false;
    std::string errors;             // the tail of its standard error
};

constexpr std::size_t STDERR_KEPT = 2000;

// The child gets no arguments: the two environment entries alone tell it to act as the worker and
// on which folder. A failed start throws InternalError, which triangulate_isolated lets through
// without a relaunch.
ChildEnd run_child(const fs::path& program, const fs::path& folder, double timeout_s) {
    core::ChildOptions options;
    options.environment =
        core::child_environment({{TRIANGLE_DIR_ENV, folder.string()}, {TRIANGLE_ENGINE_ENV, "1"}});
    options.standard_output = core::ChildStream::Discarded;
    options.standard_error = core::ChildStream::Captured;
    options.max_output = STDERR_KEPT;
    const std::string prog = program.string();
    // Killed when we leave before it ended.
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(std::vector<std::string>{prog}, options);
    } catch (const std::system_error& e) {
        throw InternalError("cannot start " + prog + ": " + std::strerror(e.code().value()));
    }

    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(1);
    std::optional<core::ChildExit> end;
    // The pause doubles from 1 ms (1, 2, 4, 8, 16) and then stays at 20 ms, so short jobs return
    // quickly and long ones cost little polling. The limit is tested only between pauses, so a
    // kill can come slightly late.
    while (!(end = child->poll())) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout_s) {
            // Waiting after the kill makes sure the child has ended before its error text is
            // collected and the caller reads the folder.
            child->kill();
            child->wait();
            return {std::nullopt, true, child->output()};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // The sign keeps signals apart from ordinary codes: signal 11 becomes -11, while exit code 11
    // stays 11.
    const long long code = end->signalled ? -static_cast<long long>(end->code) : end->code;
    return {code, false, child->output()};
}

// The link is specific to Linux and gives the executable's full path however the program was
// started. An unreadable link gives an empty path.
fs::path running_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

}  // namespace

// An empty label reads "cap", as in "cap: triangulation engine died (method 3, code de sortie
// 0xFFFFFFF5, attempt 1)".
CapEngineDied::CapEngineDied(const std::string& label, int method, const std::string& reason, int attempt)
    : InternalError((label.empty() ? std::string("cap") : label) + ": triangulation engine died (method " +
                          std::to_string(method) + ", " + reason + ", attempt " + std::to_string(attempt) + ")"),
      method_(method), attempt_(attempt), reason_(reason) {}

// Negative codes print as two's complement: -11 gives 0xFFFFFFF5. The longest text is 10
// characters and a terminator, which fits the buffer.
std::string describe_exit_code(std::optional<long long> code) {
    if (!code) return "none";
    if (*code < 0 || *code > 65535) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<std::uint64_t>(*code) & 0xFFFFFFFFu));
        return buf;
    }
    return std::to_string(*code);
}

// Only method 1 reads the segments. Methods 2 and 3 take the row order as the outline, so the
// vertices must already be in contour order. An unknown method gives none, just like one that
// finds no triangles.
std::optional<TopTriangulation> run_top_method(int method, const Eigen::MatrixX2d& vertices,
                                               const Eigen::MatrixX2i& segments) {
    switch (method) {
    case 1: return method_triangle(vertices, segments);
    case 2: return method_polygon(vertices);
    case 3: return method_ear_cut(vertices);
    default: return std::nullopt;
    }
}

// An orderly failure returns method 0, unreadable output throws at once, and only a death leads to
// a relaunch. Example: a child started at 1 dies in method 1, the second starts at 2; if that one
// dies in 2, CapEngineDied carries method 2 and attempt 2, and method 3 is not tried.
TopTriangulation triangulate_isolated(const Eigen::MatrixX2d& vertices, const Eigen::MatrixX2i& segments, int start,
                                      const std::string& label, const IsolatedLaunch& launch) {
    const fs::path program = launch.program.empty() ? running_program() : launch.program;
    const std::string name = label.empty() ? std::string("cap") : label;
    start = std::clamp(start, FIRST_STRATEGY, LAST_STRATEGY);
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        // A new folder for each attempt keeps the status, progress or output of a dead child from
        // being read as the next one's. Both input files must be complete before the child starts.
        core::TempFolder folder(TRIANGLE_DIR_PREFIX);
        core::write_npz(folder.path / "input.npz",
                        {{"vertices", core::npy_from_eigen(vertices)}, {"segments", core::npy_from_eigen(segments)}});
        write_text(folder.path / "params.json", core::dump_json_text(json{{"start", start}, {"attempt", attempt}}, -1));

        const auto t0 = std::chrono::steady_clock::now();
        const ChildEnd end = run_child(program, folder.path, launch.timeout_s);
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();

        // The status decides, not the way the child ended: a child that wrote a valid status and
        // then crashed or ran out of time still counts as having answered.
        json status;
        if (fs::is_regular_file(folder.path / "status.json")) {
            try {
                status = core::parse_json_text(read_text(folder.path / "status.json"));
            } catch (const std::exception& e) {
                logger().warning(name, ": child status unreadable: ", e.what());
                status = nullptr;
            }
        }
        // A status without a boolean "ok" counts as absent.
        if (!status.is_object() || !status.contains("ok") || !status["ok"].is_boolean()) status = nullptr;
        if (status.is_object() && status["ok"].get<bool>()) {
            // A missing or non-integer strategy becomes 0, which falls outside the range below and
            // returns method 0, the same as when no method worked.
            const int method = status.contains("strategy") && status["strategy"].is_number_integer()
                                   ? status["strategy"].get<int>()
                                   : 0;
            if (status.contains("notes")) logger().debug(name, ": notes ", status["notes"].dump());
            if (method < FIRST_STRATEGY || method > LAST_STRATEGY) return {};
            try {
                const auto arrays = core::read_npz(folder.path / "output.npz");
                TopTriangulation out;
                out.points = core::npy_to_eigen<Eigen::MatrixX2d>(arrays.at("vertices"));
                out.triangles = core::npy_to_eigen<Triangles64>(arrays.at("triangles"));
                out.method = method;
                // Indices are checked against the returned points, not the input, since methods 1
                // and 3 bring their own. The throw is caught just below and leaves with the cap's
                // name in front.
                for (Eigen::Index t = 0; t < out.triangles.rows(); ++t)
                    for (int c = 0; c < 3; ++c)
                        if (out.triangles(t, c) < 0 || out.triangles(t, c) >= out.points.rows())
                            throw InternalError("triangle index outside the points");
                return out;
            } catch (const std::exception& e) {
                throw InternalError(name + ": cap top output unreadable: " + e.what());
            }
        }
        if (status.is_object()) {
            // The child reported this failure itself, so there is no relaunch; the empty result
            // has method 0.
            const bool text = status.contains("error") && status["error"].is_string();
            logger().warning(name, ": cap top child failed: ", text ? status["error"].get<std::string>() : "unknown error");
            return {};
        }
        // No status: the child died.
        int died_in = start;
        // progress.txt names the last method begun. When it is missing, empty or not a number, the
        // death is put down to the method this launch started from.
        try {
            const std::string text = read_text(folder.path / "progress.txt");
            if (!text.empty()) died_in = std::stoi(text);
        } catch (const std::exception&) {
        }
        died_in = std::clamp(died_in, FIRST_STRATEGY, LAST_STRATEGY);
        const std::string& err = end.errors;
        char limit[64];
        std::snprintf(limit, sizeof limit, "delai de %.0f s depasse", launch.timeout_s);
        const std::string reason = end.timed_out ? std::string(limit) : "code de sortie " + describe_exit_code(end.code);
        logger().warning(name, ": cap top child died in method ", died_in, " (", reason, ", attempt ", attempt, ", ",
                         elapsed_ms, " ms)", err.empty() ? "" : "; stderr: ", err);
        // This test, not MAX_ATTEMPTS alone, allows a single relaunch: raising the constant would
        // not add more. died_in is at most 2 here, so the new start stays within the methods.
        if (attempt == 1 && died_in < LAST_STRATEGY) {
            start = died_in + 1;
            continue;
        }
        throw CapEngineDied(label, died_in, reason, attempt);
    }
    return {};
}

// An unset variable becomes an empty path, which run_worker_in refuses with
// TRIANGLE_EXIT_NO_FOLDER.
int run_worker() {
    const char* dir = std::getenv(TRIANGLE_DIR_ENV);
    return run_worker_in(dir ? fs::path(dir) : fs::path());
}

int run_worker_in(const fs::path& folder) {
    // Only a private folder of this user: nobody else may plant or read the exchange.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory is refused too. The mask
    // rejects any group or other permission: mode 0700 passes, 0750 leaves 050 and fails. No
    // status is written in that case.
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "cap top worker: no private exchange folder '%s'\n", folder.c_str());
        return TRIANGLE_EXIT_NO_FOLDER;
    }
    Eigen::MatrixX2d vertices;
    Eigen::MatrixX2i segments;
    int start = 1;
    // Any failure to read the input is reported through the status, so the parent sees a failed
    // cap and not a dead child. A params.json without "start" begins at method 1.
    try {
        const json params = core::parse_json_text(read_text(folder / "params.json"));
        if (params.is_object() && params.contains("start")) start = params["start"].get<int>();
        const auto arrays = core::read_npz(folder / "input.npz");
        vertices = core::npy_to_eigen<Eigen::MatrixX2d>(arrays.at("vertices"));
        segments = core::npy_to_eigen<Eigen::MatrixX2i>(arrays.at("segments"));
        // Checked before the segments reach native code, which an index outside the points could
        // make read foreign memory.
        for (Eigen::Index i = 0; i < segments.rows(); ++i)
            for (int c = 0; c < 2; ++c)
                if (segments(i, c) < 0 || segments(i, c) >= vertices.rows())
                    throw InputError("segment " + std::to_string(i) + " names a missing point");
    } catch (const std::exception& e) {
        write_status(folder, json{{"ok", false}, {"error", e.what()}, {"error_type", type_name_of(e)}});
        return TRIANGLE_EXIT_IO;
    }
    json notes = json::array();
    // A start below 1 is raised to 1; one above 3 skips the loop and reports strategy 0.
    for (int k = std::max(FIRST_STRATEGY, start); k <= LAST_STRATEGY; ++k) {
        // Written before the method runs, because a crash leaves no chance afterwards. write_text
        // closes the file on return, so the number outlives the process.
        write_text(folder / "progress.txt", std::to_string(k));
        std::optional<TopTriangulation> result;
        try {
            result = run_top_method(k, vertices, segments);
            // No triangles and an exception have the same effect: a note is kept and the next
            // method is tried.
            if (!result) notes.push_back(std::to_string(k) + ": no triangles");
        } catch (const std::exception& e) {
            notes.push_back(std::to_string(k) + ": " + type_name_of(e) + ": " + e.what());
        }
        if (!result) continue;
        try {
            // The output must be finished before the status says ok, since the parent opens
            // output.npz on the strength of that status alone.
            core::write_npz(folder / "output.npz", {{"vertices", core::npy_from_eigen(result->points)},
                                                    {"triangles", core::npy_from_eigen(result->triangles)}});
        } catch (const std::exception& e) {
            write_status(folder, json{{"ok", false}, {"error", e.what()}, {"error_type", type_name_of(e)}});
            return TRIANGLE_EXIT_IO;
        }
        write_status(folder, json{{"ok", true}, {"strategy", k}, {"notes", notes}});
        return TRIANGLE_EXIT_DONE;
    }
    // Running out of methods is still an orderly end: ok is true with strategy 0, so the parent
    // returns method 0 and does not relaunch.
    write_status(folder, json{{"ok", true}, {"strategy", 0}, {"notes", notes}});
    return TRIANGLE_EXIT_DONE;
}

}  // namespace morcela::extract
