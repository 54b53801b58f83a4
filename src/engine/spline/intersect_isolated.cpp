/*
 * Runs VTK's intersection filter in a child process, so that a crash or a hang there reaches the
 * caller as an exception. The parent writes the two meshes and the parameters into a temporary
 * folder, names it in the child's environment and polls until the child ends or the time is up.
 * The worker reads them, runs the filter, and writes the meshes first and status.json after them.
 * The parent reads the results after a normal exit, code 0 and a status of ok; the child's output
 * streams are discarded, so the folder and the exit code carry all it has to say.
 */
#include "spline/intersect_isolated.hpp"

#include "core/child_process.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/temp_folder.hpp"

#include <vtkIntersectionPolyDataFilter.h>
#include <vtkNew.h>
#include <vtkXMLPolyDataReader.h>
#include <vtkXMLPolyDataWriter.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morcela::spline {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.intersect_isolated"); }

// Only a folder of this user that nobody else may enter or read is an exchange folder.
bool private_folder(const fs::path& folder) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a folder is refused even when its target
    // would pass.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // The mask keeps the group and other bits: 0700 gives 0 and passes, 0750 gives 050 and is
    // refused.
    return (st.st_mode & 077) == 0;
}

vtkSmartPointer<vtkPolyData> read_vtp(const fs::path& path) {
    vtkNew<vtkXMLPolyDataReader> reader;
    reader->SetFileName(path.string().c_str());
    reader->Update();
    // Update does not throw on a bad file; the failure shows in the error code, valid once Update
    // has run.
    if (reader->GetErrorCode() != 0) throw std::runtime_error("cannot read " + path.filename().string());
    // The smart pointer takes its own reference, so the mesh outlives the reader destroyed on
    // return.
    vtkSmartPointer<vtkPolyData> out = reader->GetOutput();
    return out;
}

// Writes directly under the final name: each side reads the other's files after the writing is
// over, the worker once started and the parent once the worker has ended.
void write_vtp(vtkPolyData* data, const fs::path& path) {
    vtkNew<vtkXMLPolyDataWriter> writer;
    writer->SetInputData(data);
    writer->SetFileName(path.string().c_str());
    writer->SetDataModeToBinary();
    if (writer->Write() != 1) throw std::runtime_error("cannot write " + path.filename().string());
}

bool write_status(const fs::path& folder, const nlohmann::ordered_json& status) {
    return core::dump_json(folder / "status.json", status, 2);
}

}  // namespace

int run_worker() {
    const char* env_dir = std::getenv(ENV_DIR);
    const fs::path folder = env_dir ? fs::path(env_dir) : fs::path();
    std::error_code ec;
    // Without a usable folder there is nowhere to put a status, so the exit code alone tells the
    // parent.
    if (folder.empty() || !fs::is_directory(folder, ec)) return EXIT_NO_FOLDER;
    if (!private_folder(folder)) {
        logger().error("Spline intersection: the exchange folder ", folder.string(),
                       " is not a private folder of this user; nothing done");
        return EXIT_NO_FOLDER;
    }
    // This exit writes no status either; the parent then reports the bare exit code.
    if (!fs::is_regular_file(folder / "model.vtp", ec) || !fs::is_regular_file(folder / "surface.vtp", ec))
        return EXIT_NO_INPUT;
    try {
        const auto params = core::load_json(folder / "params.json", nullptr);
        if (!params.is_object()) throw std::runtime_error("params.json is missing or unreadable");
        const bool split_surface = params.value("split_surface", false);
        // The area is logged and goes no further: no filter setting receives it.
        if (params.contains("subtriangle_area") && !params["subtriangle_area"].is_null())
            logger().info("Spline intersection: sub-triangle area ", params["subtriangle_area"].dump(),
                          " asked; this VTK keeps its own");
        const auto model = read_vtp(folder / "model.vtp");
        const auto surface = read_vtp(folder / "surface.vtp");
        vtkNew<vtkIntersectionPolyDataFilter> filter;
        filter->SetInputData(0, model);
        filter->SetInputData(1, surface);
        // Output 0 holds the intersection lines, output 1 the first input split along them, and
        // output 2 the second input, split when asked.
        filter->SplitFirstOutputOn();
        filter->SetSplitSecondOutput(split_surface);
        filter->Update();
        vtkPolyData* lines = filter->GetOutput(0);
        vtkPolyData* split = filter->GetOutput(1);
        if (!lines || !split) throw std::runtime_error("the intersection gave no output");
        write_vtp(lines, folder / "lines.vtp");
        write_vtp(split, folder / "split.vtp");
        if (split_surface) write_vtp(filter->GetOutput(2), folder / "surface_split.vtp");
        // Written after the meshes, so ok means they are complete. If the status itself cannot be
        // written, the exit code reports the failure.
        if (!write_status(folder, {{"ok", true}, {"lines", lines->GetNumberOfPoints()}, {"split", split->GetNumberOfCells()}}))
            return EXIT_JOB_FAILED;
        return EXIT_DONE;
    } catch (const std::exception& e) {
        // The exception text travels in the status, and the parent puts it in its own message.
        write_status(folder, {{"ok", false}, {"error", e.what()}});
        return EXIT_JOB_FAILED;
    }
}

IntersectOutput intersect_isolated(const fs::path& program, vtkPolyData* model, vtkPolyData* surface,
                                   std::optional<double> subtriangle_area, bool split_surface, double timeout_s) {
    // Declared before the child, hence destroyed after it, and still in scope while the results
    // are read below.
    const core::TempFolder exchange("mcl_spline_");  // mode 0700
    write_vtp(model, exchange.path / "model.vtp");
    write_vtp(surface, exchange.path / "surface.vtp");
    nlohmann::ordered_json params{{"subtriangle_area", subtriangle_area ? nlohmann::ordered_json(*subtriangle_area) : nullptr},
                                  {"split_surface", split_surface}};
    if (!core::dump_json(exchange.path / "params.json", params, 2)) throw std::runtime_error("the intersection engine returned nothing");

    core::ChildOptions options;
    options.environment = core::child_environment({{ENV_FLAG, "1"}, {ENV_DIR, exchange.path.string()}});
    options.standard_output = core::ChildStream::Discarded;
    options.standard_error = core::ChildStream::Discarded;
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(std::vector<std::string>{program.string()}, options);
    } catch (const std::system_error& e) {
        // Rethrown as a plain runtime_error, which keeps the message and drops the error code.
        throw std::runtime_error(e.what());
    }

    // A steady clock, so a change of the system time neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::optional<core::ChildExit> end;
    // The poll comes before the deadline test, so a child found finished is accepted even if the
    // time has just run out. The pause below adds about 20 ms at most to a short job's answer.
    while (!(end = child->poll())) {
        if (std::chrono::steady_clock::now() > deadline) {
            child->kill();
            // Waits for the killed process to end before the exception unwinds the exchange
            // folder.
            child->wait();
            char text[160];
            std::snprintf(text, sizeof text, "the intersection engine did not answer within %.0f s", timeout_s);
            throw std::runtime_error(text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A worker that dies before writing its status leaves no file; the empty object then reads as
    // not ok.
    const auto status_json = core::load_json(exchange.path / "status.json", nlohmann::ordered_json::object());
    const bool exited = !end->signalled;
    const int code = exited ? end->code : -1;
    const bool ok = status_json.is_object() && status_json.value("ok", false) == true;
    // The worker's own error text is preferred. Failing that, a signal with code 11 reads "exit
    // code -11" and a normal exit with code 3 reads "exit code 3".
    if (!exited || code != 0 || !ok) {
        std::string detail;
        if (status_json.is_object() && status_json.contains("error") && status_json["error"].is_string())
            detail = status_json["error"].get<std::string>();
        else if (end->signalled)
            detail = "exit code -" + std::to_string(end->code);
        else
            detail = "exit code " + std::to_string(code);
        logger().error("Spline: the intersection subprocess crashed, ", detail);
        throw std::runtime_error("VTK crashed while computing the intersection (" + detail +
                                 "). This happens on some curve and mesh combinations; move a curve point slightly and try again.");
    }
    std::error_code ec;
    // Checked even after an ok status, so a missing result gets this message and not a reader
    // error.
    if (!fs::is_regular_file(exchange.path / "lines.vtp", ec) || !fs::is_regular_file(exchange.path / "split.vtp", ec))
        throw std::runtime_error("the intersection engine returned nothing");
    IntersectOutput out;
    out.lines = read_vtp(exchange.path / "lines.vtp");
    out.split = read_vtp(exchange.path / "split.vtp");
    // surface_split is left unset when it was not asked for or its file is absent, so callers must
    // test it before use.
    if (split_surface && fs::is_regular_file(exchange.path / "surface_split.vtp", ec))
        out.surface_split = read_vtp(exchange.path / "surface_split.vtp");
    return out;
}

}  // namespace morcela::spline
