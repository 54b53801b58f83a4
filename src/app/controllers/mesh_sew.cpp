/*
 * Replaces the displayed triangle soup with its sewn mesh without blocking the GUI, and keeps a
 * disk cache of the result. start_sewing hands the triangles to a worker thread, whose queued
 * completion puts the sewn content, the reference body and the cell locator into the window
 * together. The shared state lives in the window: a token that marks outdated results, the current
 * worker, superseded workers that are still ending, and the cache writers. clear_sewing raises the
 * token, so a completion that arrives after it is dropped. At exit the threads still held are
 * interrupted and waited for.
 */
#include "controllers/mesh_sew.hpp"

#include "controllers/mesh_loader.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "geom/polydata.hpp"
#include "io/body_files.hpp"
#include "io/sew_cache.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"
#include "workers/mesh_sew_worker.hpp"

#include <QMessageBox>
#include <QStatusBar>

#include <vtkCellArray.h>
#include <vtkPointData.h>
#include <vtkStaticCellLocator.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.mesh_sew"); }

// The key ties the line added by show_progress_text to its removal there and in clear_sewing, so
// they must all use this one.
constexpr char SEW_HUD_KEY[] = "sew_progress";
constexpr int SEW_HUD_LINE = 1;
constexpr int SEW_HUD_FONT = 13;
constexpr view::Rgb SEW_HUD_COLOUR{1.0, 0.55, 0.1};  // orange

// An empty text takes the message away, any other text shows it in the status bar and over the 3D
// view. Exceptions end here in the debug log, so a display problem cannot stop the sewing steps
// around the call.
void show_progress_text(MainWindow& win, const QString& text) {
    try {
        win.statusBar()->showMessage(text);
        if (win._overlay_engine) {
            if (text.isEmpty()) {
                win._overlay_engine->remove_text_line(SEW_HUD_KEY);
            } else {
                win._overlay_engine->add_text_line(SEW_HUD_KEY, text.toStdString(), SEW_HUD_LINE, SEW_HUD_FONT,
                                                   SEW_HUD_COLOUR, true);
            }
            win._overlay_engine->relayout_texts();
        }
        if (win.plt) win.plt->render();
    } catch (const std::exception& e) {
        logger().debug("Sewing progress text: ", e.what());
    }
}

// Writes the cache file on its own thread. The shared pointer keeps the arrays alive for the
// writer after the window has dropped them, and the key names the source file state that the cache
// stands for.
void start_cache_writer(MainWindow& win, std::shared_ptr<const geom::SewnArrays> sewn, const fs::path& stl_path,
                        const fs::path& cache_file, std::optional<io::SourceKey> key) {
    auto* writer = new workers::CacheWriteWorker(std::move(sewn), stl_path, cache_file, key);
    QObject::connect(writer, &QThread::finished, writer, &QObject::deleteLater, Qt::QueuedConnection);
    // Writers delete themselves when finished, which leaves null guarded pointers in the list;
    // they are swept here so the list does not grow with each save.
    std::erase_if(win._mesh_sew_cache_writers, [](const auto& w) { return w.isNull(); });
    win._mesh_sew_cache_writers.emplace_back(writer);
    writer->start();
}

// Runs on the GUI thread through the queued connection of start_sewing. The worker may already be
// deleted by then and arrive as null, which ends in the "no result" branch.
void on_sewing_done(MainWindow& win, workers::MeshSewWorker* worker, std::uint64_t token) {
    if (token != win._mesh_sew_token) return;  // a body replaced or cleared since
    std::optional<workers::SewResult> result;
    if (worker) result = worker->take_result();
    // Cleared before the result is applied, because sew_busy reads this pointer: from here on the
    // window counts as not sewing.
    win._mesh_sew_worker = nullptr;
    // Still writing the cache: waited for at exit like a superseded worker.
    if (worker && worker->isRunning()) win._mesh_sew_zombies.emplace_back(worker);
    show_progress_text(win, QString());
    if (!result) {
        logger().warning("Sewing gave no result: the body stays unsewn");
        return;
    }
    if (!win.polydata) return;
    // What the window lets go of here, freed on a pool thread when this ends: the soup's arrays
    // and the sewn arrays (a cache writer keeps its own reference).
    struct Released {
        std::vector<vtkSmartPointer<vtkObject>> arrays;
        std::shared_ptr<const geom::SewnArrays> sewn;
        ~Released() {
            try {
                workers::release_beside(std::pair(std::move(arrays), std::move(sewn)));
            } catch (...) {
                // Freed here then.
            }
        }
    } soup;
    try {
        // The worker built all three: the same object stays displayed with the sewn content,
        // which holds the file's triangles as they are.
        const bool on_disk = body_matches_disk(win);
        // Takes references to the soup's arrays before ShallowCopy replaces them. Without this the
        // copy would drop the last references and free large arrays on the GUI thread.
        hold_arrays(win.polydata, soup.arrays);
        win.polydata->ShallowCopy(result->polydata);
        win.polydata->Modified();
        // The answer was taken before the swap and is noted again after Modified(), since sewing
        // changes how the triangles are stored but not the body itself.
        if (on_disk) note_body_on_disk(win);
        win.n_cells = win.polydata->GetNumberOfCells();
        win.tools.get<tools::ScaleTool>()->scale_reference_polydata = result->reference;
        win.cell_locator = result->locator;
        if (win.plt) win.plt->render();
        logger().info("Sewn ", result->stl_path.string(), ": ", win.polydata->GetNumberOfPoints(), " points, ",
                      win.n_cells, " triangles in ", result->elapsed, " s");
    } catch (const std::exception& e) {
        logger().error("Applying the sewn mesh failed: ", e.what());
        return;
    }
    try {
        // A save may have placed the body into a Workzone while it was sewn: the file written
        // there holds the same triangles in the same order, so the sewn mesh is its cache.
        const auto& body = win.current_stl_path();
        // Two cases: a body that now lives at another path gets a cache under that file's own key,
        // while an unchanged path needs a writer only when the worker did not write the cache
        // itself.
        if (body && !core::same_file(*body, result->stl_path)) {
            if (core::is_stl_piece(*body)) {
                // The key in the result belongs to the file that was read, so the newly written
                // file has to be examined for its own.
                const auto key = io::source_key(*body);
                if (auto cache = io::cache_path(win.project_dir(), key))
                    start_cache_writer(win, result->sewn, *body, *cache, key);
            }
        } else if (!result->cache_written) {
            if (auto cache = io::cache_path(win.project_dir(), result->key))
                start_cache_writer(win, result->sewn, result->stl_path, *cache, result->key);
        }
    } catch (const std::exception& e) {
        logger().warning("Cache writer not started: ", e.what());
    }
    // Moved last, after a cache writer may have taken its own reference, so that the release on
    // the pool thread covers the sewn arrays too.
    soup.sewn = std::move(result->sewn);
}

}  // namespace

std::optional<fs::path> cache_path(const MainWindow& win, const fs::path& stl_path) {
    return io::cache_path(win.project_dir(), stl_path);
}

// Must run on the GUI thread. The worker's input is taken from pd before the thread starts, and
// the counts are read early for the log line.
void start_sewing(MainWindow& win, const fs::path& stl_path, vtkPolyData* pd, std::optional<io::SourceKey> key) {
    clear_sewing(win);
    // Read after clear_sewing has raised it, so this run owns the newest token. If clear_sewing
    // moves it from 4 to 5, a late completion carrying 4 is ignored.
    const std::uint64_t token = win._mesh_sew_token;
    const vtkIdType corners = pd->GetNumberOfPoints(), triangles = pd->GetNumberOfCells();
    auto* worker = new workers::MeshSewWorker(workers::SewInput::of(pd), stl_path,
                                              io::cache_path(win.project_dir(), key), key);
    win._mesh_sew_worker = worker;
    // The guarded pointer turns null if the worker deletes itself before this queued call is
    // delivered; a raw pointer would dangle.
    QObject::connect(worker, &workers::MeshSewWorker::done, &win,
                     [&win, guard = QPointer<workers::MeshSewWorker>(worker), token] {
                         on_sewing_done(win, guard.data(), token);
                     },
                     Qt::QueuedConnection);
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater, Qt::QueuedConnection);
    worker->start();
    // Setting the text after start() is fine even for a very quick worker: its completion is
    // queued to this thread, so it runs later and clears the text.
    show_progress_text(win, widgets::translated("mesh", "Preparing mesh... (done once per file)"));
    logger().info("Sewing ", stl_path.string(), ": ", corners, " corners, ", triangles, " triangles");
}

// Does not block: the worker is asked to stop and left to end by itself, while the raised token
// already makes its result void. Calling it with no sewing in flight still raises the token.
void clear_sewing(MainWindow& win) {
    ++win._mesh_sew_token;
    if (win._overlay_engine) {
        try {
            win._overlay_engine->remove_text_line(SEW_HUD_KEY);
            win._overlay_engine->relayout_texts();
        } catch (const std::exception& e) {
            logger().debug("Sewing HUD line: ", e.what());
        }
    }
    std::erase_if(win._mesh_sew_zombies, [](const auto& w) { return w.isNull(); });
    QPointer<workers::MeshSewWorker> worker = std::exchange(win._mesh_sew_worker, nullptr);
    if (!worker) return;
    worker->requestInterruption();
    // It deletes itself when its thread ends; until then it is kept as a zombie.
    if (worker->isRunning()) win._mesh_sew_zombies.push_back(worker);
    win.statusBar()->clearMessage();
}

// Busy until the completion has put the sewn mesh in place (or given up), not merely until the
// worker's thread has ended.
bool sew_busy(const MainWindow& win) { return !win._mesh_sew_worker.isNull(); }

// A gate for commands that need the sewn mesh: the caller should give up on false, as nothing is
// retried once the sewing ends.
bool ensure_sewn_ready(MainWindow& win) {
    if (!sew_busy(win)) return true;
    QMessageBox::information(&win, QStringLiteral("Morcela"),
                             widgets::translated("mesh",
                                                 "The mesh is still being prepared (its points are being sewn, done once "
                                                 "per file).\nPlease wait until the message at the bottom left of the "
                                                 "window disappears, then run this command again."));
    return false;
}

// False covers both "nothing to do" and failure. The cheap conditions come first, then the file is
// examined, and the arrays are copied only when the existing cache does not match.
bool write_cache_from_display(MainWindow& win) {
    try {
        const auto& body = win.current_stl_path();
        // A body left unsewn (no cell locator) has no sewn arrays to cache.
        if (!body || !core::is_stl_piece(*body) || sew_busy(win) || !win.project_dir() || !win.cell_locator)
            return false;
        const auto key = io::source_key(*body);
        const auto cache = io::cache_path(win.project_dir(), key);
        if (!cache || io::cache_matches(*cache, *body)) return false;
        auto sewn = sewn_arrays_for(win, *body);
        if (!sewn) return false;
        // The copy is moved into shared ownership, so the display may change while the writer is
        // still working.
        start_cache_writer(win, std::make_shared<const geom::SewnArrays>(std::move(*sewn)), *body, *cache, key);
        return true;
    } catch (const std::exception& e) {
        logger().warning("Cache refresh after the save failed: ", e.what());
        return false;
    }
}

namespace {

// Copies of the displayed triangles when path is the current body; none otherwise.
std::optional<geom::SewnArrays> shown_arrays(MainWindow& win, const fs::path& path) {
    const auto& body = win.current_stl_path();
    if (!body || !core::same_file(path, *body)) return std::nullopt;
    if (!win.polydata || win.polydata->GetNumberOfCells() == 0) return std::nullopt;
    try {
        geom::UnsewnArrays arrays = geom::unsewn_arrays(win.polydata);
        // Three indices per cell are required, so two cells must give 6. Any other count means the
        // display is not purely triangles and cannot be handed on as such.
        if (arrays.conn.size() != 3 * static_cast<std::size_t>(win.polydata->GetNumberOfCells())) return std::nullopt;
        return geom::SewnArrays{std::move(arrays.points), std::move(arrays.conn)};
    } catch (const std::exception& e) {
        logger().debug("Arrays of the display: ", e.what());
        return std::nullopt;
    }
}

}  // namespace

// While a sewing is pending the display still holds the unsewn soup, so nothing is returned rather
// than arrays that are not sewn.
std::optional<geom::SewnArrays> sewn_arrays_for(MainWindow& win, const fs::path& path) {
    if (!core::is_stl_piece(path) || sew_busy(win)) return std::nullopt;
    return shown_arrays(win, path);
}

// PLY bodies are given without asking sew_busy, because the arrays are wanted as shown, sewn or
// not.
std::optional<DisplayArrays> display_arrays_for(MainWindow& win, const fs::path& path) {
    if (!core::is_ply_piece(path)) return std::nullopt;
    auto arrays = shown_arrays(win, path);
    if (!arrays) return std::nullopt;
    vtkDataArray* rgb = win.polydata->GetPointData()->GetArray(geom::kRgbArray);
    return DisplayArrays{std::move(*arrays), rgb != nullptr && rgb->GetNumberOfComponents() >= 3};
}

// Blocks without a time limit. The interruption is requested first so that the wait can be short,
// and each thread object is deleted here because a pending deleteLater may not be delivered during
// exit.
void wait_sew_worker_before_exit(MainWindow& win) {
    auto wait = [](QThread* thread) {
        if (!thread) return;
        try {
            thread->requestInterruption();
            if (thread->isRunning()) {
                logger().info("Exit waits for the sewing of the mesh to end");
                thread->wait();
            }
            delete thread;  // its thread has ended: the pending deleteLater goes with it
        } catch (const std::exception& e) {
            logger().warning("Exit wait for a sewing thread: ", e.what());
        }
    };
    // Each member is emptied before its threads are waited for, so the window no longer refers to
    // objects that are being deleted.
    wait(std::exchange(win._mesh_sew_worker, nullptr));
    for (auto& zombie : std::exchange(win._mesh_sew_zombies, {})) wait(zombie);
    for (auto& writer : std::exchange(win._mesh_sew_cache_writers, {})) wait(writer);
}

}  // namespace morcela::controllers
