/*
 * Shows precise painted colours by replacing the coarse view with finer coloured triangles
 * computed on worker threads. For the current body, maybe_start_fine_display starts a worker, and
 * _on_fine_ready adds a second actor and hides the ordinary mesh; clear_fine_display undoes this
 * and raises the token that voids late results. Scene previews take another path: requests queue
 * up for a single batch worker, and results are copied into the existing actor's data if it is
 * still the same generation. The window holds all the state, and worker signals are queued to the
 * GUI thread, so the handlers need no locks.
 */
#include "controllers/paint_display.hpp"

#include "controllers/mesh_sew.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "widgets/guarded.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QMessageBox>
#include <QStatusBar>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkStaticCellLocator.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.paint_display"); }

// Placement and look of the progress line that _hud_progress keeps under PAINT_HUD_KEY.
constexpr int kHudLine = 1;
constexpr int kHudFont = 13;
constexpr view::Rgb kHudColour{1.0, 0.55, 0.1};

// Uses the steady clock because the value serves to measure intervals; a change of the system time
// would upset the redraw limit in _hud_progress.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void status(MainWindow& win, const QString& text) {
    widgets::guarded_debug(logger(), "Status bar", [&] {
        if (text.isEmpty()) win.statusBar()->clearMessage();
        else win.statusBar()->showMessage(text);
    });
}

void render(MainWindow& win) {
    if (win.plt) win.plt->render();
}

// Waits at most 2 seconds for a superseded worker, then takes it off the list. The object is
// deleted only once its thread has stopped, since destroying a running QThread aborts the program.
void release_zombie(MainWindow& win, workers::PaintDisplayWorker* worker) {
    if (!worker) return;
    worker->wait(2000);
    std::erase_if(win._paint_display_zombies, [&](const auto& z) { return z.isNull() || z == worker; });
    if (!worker->isRunning()) worker->deleteLater();
}

void release_ended_zombies(MainWindow& win) {
    // Iterates over a copy, because release_zombie erases from the window's list and would
    // invalidate the loop's iterators.
    const auto zombies = win._paint_display_zombies;
    for (const auto& z : zombies)
        if (z && !z->isRunning()) release_zombie(win, z);
    std::erase_if(win._paint_display_zombies, [](const auto& z) { return z.isNull(); });
}

// Gives the fine actor the state of the mesh it stands in for: wireframe mode, opacity and
// visibility. It therefore has to be called before that mesh is hidden, or the fine actor would
// start hidden as well.
vtkSmartPointer<vtkActor> make_fine_actor(MainWindow& win, vtkPolyData* pd) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    mapper->SetScalarModeToUsePointData();
    // The RGB bytes are used as the colours themselves, without passing through a lookup table.
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    vtkProperty* p = actor->GetProperty();
    p->SetInterpolationToPhong();
    p->SetAmbient(0.35);
    p->SetDiffuse(0.6);
    p->SetSpecular(0.05);
    p->SetSpecularPower(20.0);
    if (QAction* wireframe = win.findChild<QAction*>(QStringLiteral("actionWireframe")); wireframe && wireframe->isChecked())
        p->SetRepresentationToWireframe();
    // These values hold when the window has no ordinary mesh to copy from.
    double opacity = 1.0;
    bool visible = true;
    if (win.mesh) {
        opacity = win.mesh->GetProperty()->GetOpacity();
        visible = win.mesh->GetVisibility() != 0;
    }
    p->SetOpacity(opacity);
    actor->SetVisibility(visible);
    return actor;
}

// Draws the triangle edges in a shade that stands out from the paint beneath. Without an "RGB"
// array nothing is built, and the edge actor field stays as it was.
void build_fine_edge_actor(MainWindow& win, vtkPolyData* pd, bool visible) {
    vtkDataArray* rgb = pd->GetPointData()->GetArray("RGB");
    if (!rgb) return;
    auto edge = vtkSmartPointer<vtkUnsignedCharArray>::New();
    edge->SetName("RGB_EDGE");
    edge->SetNumberOfComponents(3);
    edge->SetNumberOfTuples(rgb->GetNumberOfTuples());
    for (vtkIdType i = 0; i < rgb->GetNumberOfTuples(); ++i) {
        const double r = rgb->GetComponent(i, 0), g = rgb->GetComponent(i, 1), b = rgb->GetComponent(i, 2);
        // Weighted brightness decides the direction: light colours are darkened, dark ones
        // lightened. A grey of 200 gives 200 * 0.55 = 110, while a grey of 100 gives 100 + 155 *
        // 0.45 = 169.75, stored as 169.
        const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
        for (int c = 0; c < 3; ++c) {
            const double v = rgb->GetComponent(i, c);
            const double out = lum >= 140 ? v * 0.55 : v + (255.0 - v) * 0.45;
            edge->SetComponent(i, c, static_cast<unsigned char>(std::clamp(out, 0.0, 255.0)));
        }
    }
    // Added beside "RGB" in the polydata shared with the surface, without becoming the active
    // scalars, so the surface keeps its own colours.
    pd->GetPointData()->AddArray(edge);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    // Selects the colours by array name. The point-data mode of the surface mapper would take the
    // active scalars, which are the paint colours.
    mapper->SetScalarModeToUsePointFieldData();
    mapper->SelectColorArray("RGB_EDGE");
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
    // Edges and faces lie at the same depth; the offsets pull the lines forward so they do not
    // flicker or vanish into the surface.
    mapper->SetResolveCoincidentTopologyToPolygonOffset();
    mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-2.0, -20000.0);
    mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2.0, -2.0);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetRepresentationToWireframe();
    actor->GetProperty()->SetLineWidth(1.0);
    // Picks pass through the edges, so clicks land on the surface.
    actor->PickableOff();
    actor->SetVisibility(visible);
    if (win.plt) win.plt->add_actor(actor, FINE_EDGE_ACTOR_NAME);
    win._paint_display_edge_actor = actor;
}

// Declared ahead because the end of one batch starts the next.
void start_preview_worker(MainWindow& win);

// Handles one item of a batch. The request is looked up by its unique key and removed before
// anything else is decided, so the same answer cannot be applied twice.
void on_preview_fine(MainWindow& win, const workers::FinePayloadPtr& payload) {
    _hud_progress(win, std::nullopt);
    if (!payload || !payload->key) return;
    const QString key = QString::fromStdString(*payload->key);
    const auto request = win._paint_preview_requests.find(key);
    if (request == win._paint_preview_requests.end()) return;
    const auto [norm, generation] = request->second;
    win._paint_preview_requests.erase(request);
    if (!payload->polydata) {
        logger().info("Fine preview of ", payload->mesh_path, ": ", payload->error.value_or(payload->cancelled ? "cancelled" : ""));
        // Forgetting the "done" mark lets a later request try again after a failure or
        // cancellation. It is removed only if it still belongs to this generation, so the mark of
        // a newer request survives.
        if (const auto done = win._paint_preview_done.find(norm); done != win._paint_preview_done.end() && done->second == generation)
            win._paint_preview_done.erase(done);
        return;
    }
    const auto shown = win._prepare_preview_meshes.find(norm);
    const auto mtime = win._prepare_preview_mtimes.find(norm);
    const std::optional<fs::file_time_type> now =
        mtime == win._prepare_preview_mtimes.end() ? std::nullopt : std::optional(mtime->second);
    // The result is applied only if the scene still shows the same actor and the recorded file
    // time is unchanged; otherwise old colours would land on a new mesh.
    if (shown == win._prepare_preview_meshes.end() || shown->second.Get() != generation.mesh || now != generation.mtime)
        return;  // replaced or rewritten since the request
    apply_fine_to_mesh(shown->second, fine_soup_polydata(*payload->polydata));
    render(win);
    logger().info("Fine preview of ", payload->mesh_path, ": ", payload->polydata->triangles(), " triangles");
}

// Requests that arrived while the batch was running have been collecting in the pending list; they
// form the next batch here.
void on_preview_worker_done(MainWindow& win) {
    _hud_progress(win, std::nullopt);
    if (win._paint_preview_worker && !win._paint_preview_worker->isRunning()) win._paint_preview_worker->deleteLater();
    win._paint_preview_worker = nullptr;
    if (!win._paint_preview_pending.empty()) start_preview_worker(win);
}

void start_preview_worker(MainWindow& win) {
    // At most one batch runs at a time. Returning here loses nothing, since the pending items stay
    // queued until the running worker finishes.
    if ((win._paint_preview_worker && win._paint_preview_worker->isRunning()) || win._paint_preview_pending.empty()) return;
    auto* worker = new workers::PaintFineBatchWorker(std::move(win._paint_preview_pending));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before new
    // requests are added.
    win._paint_preview_pending.clear();
    win._paint_preview_worker = worker;
    QObject::connect(worker, &workers::PaintFineBatchWorker::item_ready, &win,
                     [&win](const workers::FinePayloadPtr& p) { on_preview_fine(win, p); }, Qt::QueuedConnection);
    QObject::connect(worker, &workers::PaintFineBatchWorker::derive_progress, &win,
                     [&win](const QString& key, int pct) {
                         // Progress is shown only while the request is open and its actor is still
                         // in the scene, so replaced previews do not keep a percentage on screen.
                         const auto request = win._paint_preview_requests.find(key);
                         if (request == win._paint_preview_requests.end()) return;
                         const auto shown = win._prepare_preview_meshes.find(request->second.first);
                         if (shown == win._prepare_preview_meshes.end() || shown->second.Get() != request->second.second.mesh)
                             return;
                         _hud_progress(win, pct, widgets::translated("paint", "Applying painted colors... {pct}%", {{"pct", pct}}));
                     },
                     Qt::QueuedConnection);
    QObject::connect(worker, &QThread::finished, &win, [&win] { on_preview_worker_done(win); }, Qt::QueuedConnection);
    worker->start();
}

}  // namespace

// Builds a polydata in which each triangle has three points of its own, so neighbouring triangles
// can differ in colour at a common corner. The soup must hold 9 floats and 9 colour bytes per
// triangle, because the copy lengths come from its own vectors. An empty soup gives a valid
// polydata without cells.
vtkSmartPointer<vtkPolyData> fine_soup_polydata(const paint::FineSoup& soup) {
    const auto n = static_cast<vtkIdType>(soup.triangles());
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(3 * n);
    // The guard avoids a memcpy with possibly null pointers when there are no triangles.
    if (n > 0) std::memcpy(coords->GetPointer(0), soup.points.data(), soup.points.size() * sizeof(float));
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(3 * n);
    if (n > 0) std::memcpy(rgb->GetPointer(0), soup.rgb.data(), soup.rgb.size());
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    offsets->SetNumberOfTuples(n + 1);
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfTuples(3 * n);
    // Offsets have one entry more than there are triangles, the last one closing the final cell.
    // Two triangles give offsets 0, 3, 6 and connectivity 0 to 5.
    for (vtkIdType i = 0; i <= n; ++i) offsets->SetValue(i, 3 * i);
    for (vtkIdType i = 0; i < 3 * n; ++i) connectivity->SetValue(i, i);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(cells);
    pd->GetPointData()->AddArray(rgb);
    pd->GetPointData()->SetActiveScalars("RGB");
    return pd;
}

// Looks at the current worker only; superseded ones that are still ending do not count as busy.
bool fine_busy(const MainWindow& win) { return win._paint_display_worker && win._paint_display_worker->isRunning(); }

// Checks the sewing first, so the user sees one message at a time. The percentage is added once
// the worker has reported one.
bool ensure_fine_ready(MainWindow& win) {
    if (!ensure_sewn_ready(win)) return false;
    if (!fine_busy(win)) return true;
    const QString extra = win._paint_display_pct ? QStringLiteral(" (%1%)").arg(*win._paint_display_pct) : QString();
    const QString text = widgets::translated("paint",
                                             "Precise painted colors are still being computed{extra}.\nPlease wait until it "
                                             "finishes before running this command.",
                                             {{"extra", extra.toStdString()}});
    QMessageBox::information(&win, QStringLiteral("Morcela"), text);
    return false;
}

// Brings the ordinary mesh back and voids any fine computation. It does not wait for a running
// worker, which moves to the zombie list and is released when its thread finishes.
void clear_fine_display(MainWindow& win, bool do_render) {
    // Raised before anything else, so results and progress already queued by the old worker fail
    // their token check when they are delivered.
    ++win._paint_display_token;
    win._paint_display_pct.reset();
    _hud_progress(win, std::nullopt);
    release_ended_zombies(win);
    widgets::guarded_debug(logger(), "Replacing the fine paint worker", [&] {
        if (workers::PaintDisplayWorker* worker = win._paint_display_worker) {
            worker->requestInterruption();
            if (worker->isRunning()) {
                win._paint_display_zombies.emplace_back(worker);
                // Guarded because the worker may be deleted elsewhere before this queued call
                // runs; release_zombie accepts null.
                QPointer<workers::PaintDisplayWorker> guard = worker;
                QObject::connect(worker, &QThread::finished, &win, [&win, guard] { release_zombie(win, guard); },
                                 Qt::QueuedConnection);
            } else {
                // A worker that has already ended emits no further finished signal, so it is
                // scheduled for deletion directly.
                worker->deleteLater();
            }
        }
        win._paint_display_worker = nullptr;
    });
    if (win._paint_display_edge_actor) {
        win._paint_display_edge_actor = nullptr;
        if (win.plt) win.plt->remove_actor(FINE_EDGE_ACTOR_NAME, false);
    }
    if (win._paint_display_actor) {
        win._paint_display_actor = nullptr;
        if (win.plt) win.plt->remove_actor(FINE_ACTOR_NAME, false);
        // The mesh was hidden when the fine actor appeared. It is shown again only in that case,
        // which leaves its visibility alone when no fine actor existed.
        if (win.mesh) win.mesh->SetVisibility(true);
        if (do_render) render(win);
    }
}

// Clears first in every case, so a body without paint also loses the previous body's fine colours.
// A worker is started only when the file type carries paint and either a sidecar or a paint table
// exists.
void maybe_start_fine_display(MainWindow& win, const fs::path& mesh_path) {
    clear_fine_display(win);
    // The flag is consumed here even if no worker follows, so it affects one display at most and
    // cannot reach a later body.
    win._paint_display_after_import = std::exchange(win._paint_display_next_after_import, false);
    try {
        if (!io::carries_paint(mesh_path)) return;
        if (!fs::exists(io::sidecar_path(mesh_path)) && !paint::find_paint_table(mesh_path, win.project_dir())) return;
    } catch (const std::exception& e) {
        logger().debug("No fine paint for ", mesh_path.string(), ": ", e.what());
        return;
    }
    // Taken after clear_fine_display has raised it; the handlers below capture this value and
    // compare it with the window's current one.
    const int token = win._paint_display_token;
    if (!win.polydata) return;
    try {
        // The worker copies the triangles on its own thread, from a polydata of its own that
        // holds the shown arrays (a sewing landing meanwhile gives the window new ones). The
        // worker holds its only reference and drops it there: a release here, once the thread
        // runs, would start VTK's garbage collector on an object the worker may be freeing.
        auto shown = vtkSmartPointer<vtkPolyData>::New();
        shown->ShallowCopy(win.polydata);
        auto* worker = new workers::PaintDisplayWorker(mesh_path, std::move(shown), win.project_dir(), paint::DETAIL_DIVISOR,
                                                       static_cast<std::size_t>(win.n_cells));
        win._paint_display_worker = worker;
        // The token is captured by value, so this worker keeps its own number when the window
        // moves on to another body.
        QObject::connect(worker, &workers::PaintDisplayWorker::result, &win,
                         [&win, token](const workers::FinePayloadPtr& p) { _on_fine_ready(win, token, p); },
                         Qt::QueuedConnection);
        QObject::connect(worker, &workers::PaintDisplayWorker::progress, &win,
                         [&win, token](int pct) { _on_fine_progress(win, token, pct); }, Qt::QueuedConnection);
        QObject::connect(worker, &workers::PaintDisplayWorker::derive_progress, &win,
                         [&win, token](int pct) { _on_fine_derive_progress(win, token, pct); }, Qt::QueuedConnection);
        worker->start();
        status(win, widgets::translated("paint", "Rebuilding painted colors..."));
        logger().info("Fine paint display started for ", mesh_path.string(), " (", win.n_cells, " faces)");
    } catch (const std::exception& e) {
        logger().error("Fine paint display not started: ", e.what());
    }
}

QString fine_progress_text(const MainWindow& win, int pct) {
    // Only an import's first display may say it is done once: a saved painting, a repair or a
    // lost cache compute it again.
    if (win._paint_display_after_import)
        return widgets::translated("paint", "Computing precise colors... {pct}% (done only once, right after import)",
                                   {{"pct", pct}});
    return widgets::translated("paint", "Computing precise colors... {pct}%", {{"pct", pct}});
}

// Without a percentage the line is removed; with one it is drawn, using the given text or the
// default wording. Exceptions are swallowed because progress display must not interrupt the work
// it reports on.
void _hud_progress(MainWindow& win, std::optional<int> pct, const std::optional<QString>& text) {
    try {
        if (!win._overlay_engine) return;
        if (!pct) {
            win._overlay_engine->remove_text_line(PAINT_HUD_KEY);
            // Resetting the time lets the first progress of the next computation appear at once
            // instead of falling under the limit below.
            win._paint_hud_last_render = 0.0;
            win._overlay_engine->relayout_texts();
            render(win);
            return;
        }
        const double now = monotonic_seconds();
        // Limits redraws to about four per second, since each one renders the whole scene. With
        // updates at 10.00, 10.10 and 10.30 s, the first and third are drawn and the second is
        // skipped.
        if (now - win._paint_hud_last_render < 0.25) return;
        win._paint_hud_last_render = now;
        const QString line = text ? *text : fine_progress_text(win, *pct);
        win._overlay_engine->add_text_line(PAINT_HUD_KEY, line.toStdString(), kHudLine, kHudFont, kHudColour, true);
        win._overlay_engine->relayout_texts();
        render(win);
    } catch (...) {
    }
}

void _on_fine_progress(MainWindow& win, int token, int pct) {
    if (token != win._paint_display_token) return;
    // Stored even when the redraw is skipped, so ensure_fine_ready can quote the latest value.
    win._paint_display_pct = pct;
    _hud_progress(win, pct);
}

// Same token check as _on_fine_progress, but with the wording for applying stored colours. The
// percentage starts over if both phases report.
void _on_fine_derive_progress(MainWindow& win, int token, int pct) {
    if (token != win._paint_display_token) return;
    win._paint_display_pct = pct;
    _hud_progress(win, pct, widgets::translated("paint", "Applying painted colors... {pct}%", {{"pct", pct}}));
}

// Receives the worker's payload on the GUI thread. A payload without polydata clears the progress
// and leaves the ordinary mesh on display.
void _on_fine_ready(MainWindow& win, int token, const workers::FinePayloadPtr& payload) {
    // The result may arrive while the thread is still winding down. The pointer is then kept, and
    // the next clear_fine_display disposes of the worker.
    if (win._paint_display_worker && !win._paint_display_worker->isRunning()) {
        win._paint_display_worker->deleteLater();
        win._paint_display_worker = nullptr;
    }
    if (token != win._paint_display_token) return;
    status(win, QString());
    win._paint_display_pct.reset();
    _hud_progress(win, std::nullopt);
    if (!payload || !payload->polydata) {
        if (payload) logger().info("Fine paint not shown: ", payload->error.value_or(payload->cancelled ? "cancelled" : "no render"));
        return;
    }
    try {
        const auto& current = win.current_stl_path();
        // Canonical paths make different spellings of one file compare equal. If the body has
        // meanwhile moved to another path, the computation is restarted for that path instead of
        // showing this result. A failed comparison falls through to the display.
        if (current && fs::weakly_canonical(*current) != fs::weakly_canonical(fs::path(payload->mesh_path))) {
            logger().info("Fine paint of ", payload->mesh_path, " arrived for ", current->string(), ": restarted");
            maybe_start_fine_display(win, *current);
            return;
        }
    } catch (const std::exception&) {
    }
    try {
        vtkSmartPointer<vtkPolyData> pd = fine_soup_polydata(*payload->polydata);
        vtkSmartPointer<vtkActor> actor = make_fine_actor(win, pd);
        // The fine actor is added before the mesh is hidden, and both happen before the render, so
        // no frame shows an empty scene. If building the actor throws, the mesh remains visible.
        if (win.plt) win.plt->add_actor(actor, FINE_ACTOR_NAME);
        if (win.mesh) win.mesh->SetVisibility(false);
        win._paint_display_actor = actor;
        render(win);
        logger().info("Fine paint shown: ", payload->polydata->triangles(), " triangles",
                      payload->from_cache ? " (the table's render)" : "");
    } catch (const std::exception& e) {
        logger().error("Fine paint actor failed: ", e.what());
    }
}

// The timeout applies to each worker in turn, so with three running workers and 1000 ms the call
// can take about 3 seconds.
void wait_fine_display_before_exit(MainWindow& win, int timeout_ms) {
    std::vector<QPointer<workers::PaintDisplayWorker>> all{win._paint_display_worker};
    all.insert(all.end(), win._paint_display_zombies.begin(), win._paint_display_zombies.end());
    // Asked to stop before the other workers are waited for, so it can wind down during those
    // waits.
    if (win._paint_preview_worker) win._paint_preview_worker->requestInterruption();
    for (const auto& worker : all) {
        if (!worker || !worker->isRunning()) continue;
        logger().info("Exit: painted display rebuild still running, cancelling and waiting...");
        worker->requestInterruption();
        if (worker->wait(static_cast<unsigned long>(timeout_ms))) logger().info("Exit: painted display rebuild stopped");
        else logger().warning("Exit: painted display rebuild still running after ", timeout_ms, " ms");
    }
    if (win._paint_preview_worker && !win._paint_preview_worker->wait(static_cast<unsigned long>(timeout_ms)))
        logger().warning("Exit: fine preview worker still running after ", timeout_ms, " ms");
}

// Writes into the polydata the mapper already uses, so the actor keeps its identity, which the
// generation checks compare. Null arguments, another kind of mapper or a missing input leave the
// mesh unchanged.
void apply_fine_to_mesh(vtkActor* mesh, vtkPolyData* fine_pd, bool set_scalar_flags) {
    if (!mesh || !fine_pd) return;
    auto* mapper = vtkPolyDataMapper::SafeDownCast(mesh->GetMapper());
    if (!mapper) return;
    vtkPolyData* target = mapper->GetInput();
    if (!target) return;
    // Scene meshes move by their actor's position: the points stay in file coordinates.
    target->DeepCopy(fine_pd);
    target->GetPointData()->SetActiveScalars("RGB");
    mapper->SetInputData(target);
    // Callers whose mapper already shows direct point colours can leave these settings alone.
    if (set_scalar_flags) {
        mapper->SetScalarModeToUsePointData();
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    }
    target->Modified();
}

// Queues a fine preview for a scene mesh whose file has a sidecar. Repeated calls for the same
// actor and file time do nothing, so it can be called on each refresh.
void request_preview_fine(MainWindow& win, const std::string& norm, const fs::path& path, vtkActor* mesh) {
    widgets::guarded_debug(logger(), "Fine preview request", [&] {
        if (!mesh || !fs::exists(io::sidecar_path(path))) return;
        const auto mtime = win._prepare_preview_mtimes.find(norm);
        // File time and actor together identify what is on screen: a rewritten file or a replaced
        // actor makes a new generation and allows a new request.
        const MainWindow::PaintPreviewGeneration generation{
            mtime == win._prepare_preview_mtimes.end() ? std::nullopt : std::optional(mtime->second), mesh};
        if (const auto done = win._paint_preview_done.find(norm); done != win._paint_preview_done.end() && done->second == generation)
            return;
        auto* mapper = vtkPolyDataMapper::SafeDownCast(mesh->GetMapper());
        vtkPolyData* data = mapper ? mapper->GetInput() : nullptr;
        if (!data || data->GetNumberOfCells() == 0) return;
        // Marked before the work is done, so repeated calls during the computation add no
        // duplicates; on_preview_fine removes the mark if no colours come back.
        win._paint_preview_done[norm] = generation;
        // The serial number keeps two requests for the same mesh apart: an answer to the older one
        // finds its own entry and fails the generation check instead of using up the newer entry.
        const QString key = QString::fromStdString(norm) + QChar(0x1f) + QString::number(++win._paint_preview_serial);
        // Registered before the worker can start, because progress and results are ignored when
        // their key is not found.
        win._paint_preview_requests[key] = {norm, generation};
        win._paint_preview_pending.push_back({key, path, workers::copy_piece_mesh(data)});
        start_preview_worker(win);
    });
}

// The edge actor is built the first time the preview is switched on over a fine display; later
// calls toggle its visibility. Without a fine display only the flag changes.
void set_triangles_preview(MainWindow& win, bool on) {
    widgets::guarded_debug(logger(), "Triangle preview", [&] {
        win._paint_triangles_preview = on;
        if (win._paint_display_edge_actor) {
            win._paint_display_edge_actor->SetVisibility(on);
            render(win);
        } else if (on && win._paint_display_actor) {
            // The edges reuse the fine actor's polydata, so they follow the same triangles, and
            // they start hidden if that actor is hidden.
            auto* mapper = vtkPolyDataMapper::SafeDownCast(win._paint_display_actor->GetMapper());
            if (mapper && mapper->GetInput())
                build_fine_edge_actor(win, mapper->GetInput(), win._paint_display_actor->GetVisibility() != 0);
            render(win);
        }
    });
}

bool triangles_preview_on(const MainWindow& win) { return win._paint_triangles_preview; }

}  // namespace morcela::controllers
