/*
 * Runs an interactive triage of the separate pieces of a sewn body before the full analysis. A
 * worker thread labels each triangle with a piece; its result is classified at a size limit, and
 * the triage colours an overlay mesh that stands in for the hidden body. Limit changes, clicks and
 * context menu choices go through the same classification and recolouring, with manual choices
 * laid on top. The session exists while the result, triage, arrays and actor are set, and
 * teardown() clears them together and shows the body again. When there is nothing to sort, the
 * request goes straight to the full analysis.
 */
#include "controllers/pre_analysis_ops.hpp"

#include "controllers/analysis_launch.hpp"
#include "controllers/pre_apply.hpp"
#include "core/log.hpp"
#include "core/text_error.hpp"
#include "geom/sewing.hpp"
#include "services/progress_dialog.hpp"
#include "services/window_services.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_layers.hpp"
#include "ui/widgets/pre_analysis_panel.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/event_utils.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QTimer>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkIdList.h>
#include <vtkOpenGLState.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.pre_analysis_ops"); }

Rgba8 rgba(const Rgb8& c) { return {c[0], c[1], c[2], 255}; }

// False for a negative or out-of-range piece, so a label such as -1 can be tested directly.
bool is_set(const std::vector<std::uint8_t>& flags, std::int64_t piece) {
    return piece >= 0 && std::size_t(piece) < flags.size() && flags[std::size_t(piece)] != 0;
}

std::string one_decimal(double value) { return QString::number(value, 'f', 1).toStdString(); }

}  // namespace

// Colours are laid in layers and the order decides: debris everywhere, then body hues, then
// shells, then pieces left out, then manual drops. The result has one entry per piece number, and
// indices outside 0..n-1 are ignored.
std::vector<Rgba8> pre_piece_colors(const analyse::PreAnalysisResult& result, const analyse::Triage& triage) {
    const std::size_t n = std::size_t(std::max<std::int64_t>(result.n_pieces, 0));
    std::vector<Rgba8> colours(n, rgba(DEBRIS_RGB));
    // Body i takes the fraction i / nb of the hue range. With 4 bodies the fractions are 0, 0.25,
    // 0.5 and 0.75, so the upper end of the range is not reached.
    const std::size_t nb = std::max<std::size_t>(1, triage.bodies.size());
    for (std::size_t i = 0; i < triage.bodies.size(); ++i) {
        const auto body = triage.bodies[i];
        if (body >= 0 && std::size_t(body) < n)
            colours[std::size_t(body)] = rgba(tools::hsv_rgb8(BODY_HUE_MIN + (BODY_HUE_MAX - BODY_HUE_MIN) * double(i) / double(nb), 0.85, 0.95));
    }
    // A shell copies the colour of its host, so this has to come after the bodies have their hues.
    for (const auto& [shell, host] : triage.hosts)
        if (shell >= 0 && std::size_t(shell) < n && host >= 0 && std::size_t(host) < n)
            colours[std::size_t(shell)] = colours[std::size_t(host)];
    // The flags matter only for pieces that are not kept: a thin piece that is kept holds its
    // colour, while an unkept piece with no flag stays in the debris colour.
    for (std::size_t p = 0; p < n; ++p) {
        const auto piece = std::int64_t(p);
        if (!is_set(triage.kept, piece) &&
            (is_set(triage.inverted_out, piece) || is_set(triage.thin, piece) || is_set(triage.torn, piece)))
            colours[p] = rgba(DROPPED_RGB);
    }
    // Comes last so that a manual drop shows as dropped whatever the earlier steps painted.
    for (const auto piece : triage.manual_drop)
        if (piece >= 0 && std::size_t(piece) < n) colours[std::size_t(piece)] = rgba(DROPPED_RGB);
    return colours;
}

// The window owns the object as its QObject parent; the object name set here is the one
// pre_analysis_ops() searches for.
PreAnalysisOps::PreAnalysisOps(services::WindowServices& services, tools::AnalysisTool& analysis, QObject& window)
    : QObject(&window), services_(services), analysis_(analysis) {
    setObjectName(QStringLiteral("preAnalysisOps"));
}

// The worker is a child of this object, and destroying a QThread that still runs aborts the
// program, so it is asked to stop and waited for first.
PreAnalysisOps::~PreAnalysisOps() {
    if (worker) {
        worker->requestInterruption();
        worker->wait();
    }
}

// ---- Start and worker ----

void PreAnalysisOps::start() {
    // One worker at a time: a second request is dropped, not queued.
    if (worker && worker->isRunning()) {
        logger().info("A pre-analysis is already running: request ignored");
        return;
    }
    // Stays empty when there is no body, when its arrays are not sewn, or when reading them
    // throws; all of these fall back to the full analysis below.
    std::optional<geom::SewnArrays> sewn;
    const auto body = services_.current_file();
    if (body)
        widgets::guarded_debug(logger(), "Sewn arrays", [&] {
            if (auto shown = services_.body_arrays(*body); shown && shown->sewn) sewn = std::move(shown->arrays);
        });
    if (!sewn || sewn->num_faces() == 0) {
        emit full_analysis_requested();
        return;
    }
    // Ends any earlier session, so its overlay and panel do not stay beside the new run.
    teardown();
    QProgressDialog* dialog = services::open_progress_dialog(
        services_.window_widget(), {.label = widgets::translated("pre-analysis dialog", "Counting the pieces of the model"),
                .cancel_text = widgets::translated("analysis progress dialog", "Cancel"),
                .title = widgets::translated("pre-analysis panel", "Pre-analysis"),
                .object_name = QStringLiteral("preAnalysisProgress")});
    // Lets the dialog appear before the arrays are wrapped and the thread is started.
    QApplication::processEvents();

    // Shared and const: the worker and the view use the same arrays, and the shared pointer keeps
    // them alive for whichever finishes last.
    arrays = std::make_shared<const geom::SewnArrays>(std::move(*sewn));
    auto* w = new workers::PreAnalysisWorker(QString::fromStdString(body->string()), arrays, this);
    worker = w;
    progress = dialog;
    // Queued, so both slots run in the GUI thread although the worker emits from its own.
    connect(w, &workers::PreAnalysisWorker::progress, this, &PreAnalysisOps::on_progress, Qt::QueuedConnection);
    connect(w, &workers::PreAnalysisWorker::done, this, &PreAnalysisOps::on_done, Qt::QueuedConnection);
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    // With the worker as context, the connection ends with it. The QThread object belongs to the
    // thread that created it, so the request is made from there and only raises a flag for the
    // worker to read.
    connect(dialog, &QProgressDialog::canceled, w, [w] { w->requestInterruption(); });
    w->start();
}

void PreAnalysisOps::on_progress(const QString& text, int percent) {
    // A progress signal still queued after on_done() has cleared the dialog is ignored.
    if (!progress) return;
    progress->setLabelText(text);
    progress->setValue(std::clamp(percent, 0, 100));
}

// Decides between three outcomes: drop the result, pass on to the full analysis, or open the
// session. The arrays are released in the first two, and the members of the session are set only
// in the last.
void PreAnalysisOps::on_done(const workers::PreAnalysisResultPtr& done) {
    services::finish_progress_dialog(progress);
    progress = nullptr;
    worker = nullptr;  // deletes itself once its thread has ended
    const auto body = services_.current_file();
    if (!done || !body || body->string() != done->path) {  // cancelled, failed, or the body changed meanwhile
        arrays.reset();
        return;
    }
    // A single piece leaves nothing to sort.
    if (done->n_pieces <= 1) {
        arrays.reset();
        emit full_analysis_requested();
        return;
    }
    // Tried first without manual choices. One body with no debris goes on to the full analysis,
    // while one body with 3 debris pieces, or two bodies with none, opens the session.
    const auto first = analyse::classify(*done, DEFAULT_LIMIT_PCT);
    if (first.n_bodies() < 2 && first.n_debris == 0) {
        arrays.reset();
        emit full_analysis_requested();
        return;
    }
    result = done;
    limit_pct = DEFAULT_LIMIT_PCT;
    // Piece numbers belong to one result, so choices made on an earlier one would point at
    // unrelated pieces here.
    manual_drop.clear();
    manual_keep.clear();
    focus.reset();
    mouse_press.reset();
    // Has to precede build_visuals(), which does nothing without a triage.
    triage = classify_at(limit_pct);
    nav_index = 0;
    log_triage();
    // Each step is guarded on its own, so a failure in the view still leaves the bar and the panel
    // to be set up.
    widgets::guarded_error(logger(), "Pre-analysis view failed", [&] { build_visuals(); });
    widgets::guarded_debug(logger(), "Analysis bar", [&] { tools::toggle_analysis_bar(analysis_, true); });
    widgets::guarded_error(logger(), "Pre-analysis panel failed", [&] { ui::widgets::show_pre_analysis_panel(*this, services_.options_pane_layout()); });
}

// Classifies afresh and then lays the manual choices on top, which is why they survive a change of
// limit. The result must be set.
analyse::Triage PreAnalysisOps::classify_at(double pct) const {
    return analyse::apply_manual_choices(*result, analyse::classify(*result, pct), manual_drop, manual_keep);
}

void PreAnalysisOps::log_triage() const {
    if (!result || !triage) return;
    const auto& t = *triage;
    logger().info("Pre-analysis at ", one_decimal(t.limit_pct), " % (", QString::number(t.limit_mm, 'f', 2).toStdString(),
                  " mm): ", t.n_bodies(), " bodies, ", t.n_cavities(), " shells, ", t.n_inverted_out(), " inverted, ", t.n_thin(),
                  " thin, ", t.n_torn(), " torn; ", t.n_debris, " pieces dropped (", t.debris_tris, " triangles) of ",
                  result->n_pieces);
}

// ---- Coloured view ----

void PreAnalysisOps::build_visuals() {
    // Builds the overlay from the analysed arrays, in whose face order the labels are read, so
    // cell f of the mesh takes the colour of labels[f].
    view::Plotter* plotter = services_.plotter();
    if (!result || !triage || !arrays || !plotter) return;
    // The flag is raised only if the body was visible, so teardown() does not show a body that was
    // already hidden.
    if (vtkActor* body = services_.body_actor(); body && body->GetVisibility()) {
        body->SetVisibility(false);
        hidden_base_mesh = true;
    }
    auto poly = geom::build_polydata(arrays->points, arrays->faces);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(poly);
    // Colours are read per cell and used directly as bytes, with no lookup table, so each triangle
    // shows exactly the colour of its piece.
    mapper->SetScalarModeToUseCellData();
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
    auto a = vtkSmartPointer<vtkActor>::New();
    a->SetMapper(mapper);
    vtkProperty* prop = a->GetProperty();
    prop->EdgeVisibilityOff();
    prop->SetInterpolationToPhong();
    prop->SetAmbient(0.35);
    prop->SetDiffuse(0.6);
    prop->SetSpecular(0.05);
    prop->SetSpecularPower(20);
    actor = a;
    // Needs the actor member set just above, because recolor() and show_colors() return early
    // without it.
    recolor();
    plotter->add_actor(actor, PRE_ACTOR_NAME);
    plotter->render();
}

// Puts a copy on the mesh, not the array itself, so that cell_base is never the array the mesh
// holds and can serve again after a focus.
void PreAnalysisOps::show_colors(vtkUnsignedCharArray* colours) {
    if (!actor || !colours) return;
    auto* poly = vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput());
    if (!poly) return;
    auto copy = vtkSmartPointer<vtkUnsignedCharArray>::New();
    copy->DeepCopy(colours);
    copy->SetName("RGBA");
    poly->GetCellData()->SetScalars(copy);
    poly->Modified();
}

// Turns piece colours into one RGBA tuple per triangle and stores them as cell_base, the unfocused
// state from which focus_piece() starts and to which unfocus() returns.
void PreAnalysisOps::recolor() {
    if (!result || !triage || !actor) return;
    const auto piece_colours = pre_piece_colors(*result, *triage);
    auto base = vtkSmartPointer<vtkUnsignedCharArray>::New();
    base->SetNumberOfComponents(4);
    base->SetNumberOfTuples(vtkIdType(result->labels.size()));
    unsigned char* out = base->GetPointer(0);
    for (std::size_t f = 0; f < result->labels.size(); ++f) {
        const auto piece = result->labels[f];
        // A triangle whose label names no known piece is painted as debris.
        const Rgba8 c = piece >= 0 && std::size_t(piece) < piece_colours.size() ? piece_colours[std::size_t(piece)] : rgba(DEBRIS_RGB);
        std::copy(c.begin(), c.end(), out + 4 * f);
    }
    cell_base = base;
    show_colors(base);
}

// ---- Limit, navigation, focus ----

void PreAnalysisOps::set_limit(double pct) {
    // The order counts: the limit is clamped, the triage derived from it, and only then are the
    // colours and the panel refreshed. The focus is dropped and navigation restarts, since the
    // list of bodies may have changed.
    if (!result) return;
    limit_pct = std::clamp(pct, LIMIT_MIN_PCT, LIMIT_MAX_PCT);
    triage = classify_at(limit_pct);
    nav_index = 0;
    focus.reset();
    log_triage();
    recolor();
    widgets::guarded_error(logger(), "Pre-analysis panel refresh failed", [&] {
        if (panel_refresh) panel_refresh();
    });
    services_.render();
}

// Steps through the bodies and wraps at both ends, then focuses and frames the one reached.
void PreAnalysisOps::nav(int delta) {
    if (!triage || triage->bodies.empty()) return;
    const auto n = std::int64_t(triage->bodies.size());
    // The remainder of a negative number is negative in C++, hence the added n: from index 0 of 3
    // with delta -1, -1 + 3 gives 2, the last body.
    nav_index = ((nav_index + delta) % n + n) % n;
    focus_piece(triage->bodies[std::size_t(nav_index)], true);
}

// Highlights a piece together with the shells it hosts, and moves the camera only when frame is
// true. Clicks and menu choices pass false, so the view stays where the user put it.
void PreAnalysisOps::focus_piece(std::int64_t piece, bool frame) {
    if (!triage || !actor || !cell_base || !result) return;
    focus = piece;
    std::vector<std::uint8_t> lit(std::size_t(std::max<std::int64_t>(result->n_pieces, 0)), 0);
    if (piece >= 0 && std::size_t(piece) < lit.size()) lit[std::size_t(piece)] = 1;
    for (const auto& [shell, host] : triage->hosts)
        if (host == piece && shell >= 0 && std::size_t(shell) < lit.size()) lit[std::size_t(shell)] = 1;
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    // Starts from the unfocused colours, so the highlight of the previous piece disappears without
    // being undone.
    colours->DeepCopy(cell_base);
    unsigned char* c = colours->GetPointer(0);
    for (std::size_t f = 0; f < result->labels.size(); ++f) {
        const auto p = result->labels[f];
        if (p >= 0 && std::size_t(p) < lit.size() && lit[std::size_t(p)]) std::copy(FOCUS_RGB.begin(), FOCUS_RGB.end(), c + 4 * f);
    }
    show_colors(colours);
    if (frame && piece >= 0 && piece < result->n_pieces) {
        widgets::guarded_error(logger(), "Pre-analysis framing failed", [&] {
            vtkRenderer* renderer = services_.plotter() ? services_.plotter()->renderer() : nullptr;
            if (!renderer) return;
            const auto& lo = result->bmin[std::size_t(piece)];
            const auto& hi = result->bmax[std::size_t(piece)];
            double extent = 0.0;
            for (int k = 0; k < 3; ++k) extent = std::max(extent, hi[std::size_t(k)] - lo[std::size_t(k)]);
            // The margin is 15 % of the longest side: a piece 10 mm long gets 1.5 mm on each side.
            // The lower bound keeps the box from collapsing when the piece has no extent.
            const double pad = 0.15 * std::max(extent, 1e-6);
            double box[6];
            for (int k = 0; k < 3; ++k) {
                box[2 * k] = lo[std::size_t(k)] - pad;
                box[2 * k + 1] = hi[std::size_t(k)] + pad;
            }
            // A box with an infinite or NaN bound would spoil the camera, so the view is left as
            // it is.
            if (!std::all_of(std::begin(box), std::end(box), [](double v) { return std::isfinite(v); })) return;
            renderer->ResetCamera(box);  // keeps the view direction
            renderer->ResetCameraClippingRange();
        });
    }
    services_.render();
    widgets::guarded_error(logger(), "Pre-analysis panel refresh failed", [&] {
        if (panel_refresh) panel_refresh();
    });
}

// Puts the stored colours back without classifying again; the limit and the manual choices are
// untouched.
void PreAnalysisOps::unfocus() {
    focus.reset();
    widgets::guarded_error(logger(), "Pre-analysis recolouring failed", [&] { show_colors(cell_base); });
    services_.render();
    widgets::guarded_error(logger(), "Pre-analysis panel refresh failed", [&] {
        if (panel_refresh) panel_refresh();
    });
}

// ---- Picking ----

std::pair<std::int64_t, std::optional<std::int64_t>> PreAnalysisOps::pick_piece() {
    // Returns -1 when nothing is hit, the piece alone when it is kept or no kept piece lies near
    // it, and otherwise the nearby kept piece with the fragment as second value. Any standard
    // exception counts as no hit.
    const std::pair<std::int64_t, std::optional<std::int64_t>> none{-1, std::nullopt};
    try {
        view::Plotter* plotter = services_.plotter();
        // The locator is that of the body, not of the overlay. Its cell numbers index the labels,
        // so the body must have the triangles that were analysed, in the same order.
        vtkStaticCellLocator* locator = services_.body_cell_locator();
        if (!plotter || !locator || !result || !triage) return none;
        view::VtkView* view = plotter->widget();
        vtkRenderWindowInteractor* interactor = plotter->interactor();
        if (!view || !interactor || !view->isValid()) return none;
        const int* at = interactor->GetEventPosition();
        // The pick reads the depth buffer, so the scene is drawn first and the GL context made
        // current after it.
        plotter->render_now();
        view->makeCurrent();
        vtkGenericOpenGLRenderWindow* window = view->render_window();
        // Drops the GL state VTK has cached, which may no longer match the context, and marks the
        // window ready only for the time of the depth read.
        window->GetState()->Reset();
        window->SetReadyForRendering(true);
        const auto point = view::zbuffer_pick(plotter->renderer(), at[0], at[1]);
        window->SetReadyForRendering(false);
        if (!point) return none;
        double p[3] = {(*point)[0], (*point)[1], (*point)[2]}, closest[3];
        vtkIdType cell = -1;
        int sub = 0;
        double d2 = 0.0;
        // The depth buffer gives a point in space, not a triangle; the closest cell of the body
        // supplies the label.
        locator->FindClosestPoint(p, closest, cell, sub, d2);
        if (cell < 0 || std::size_t(cell) >= result->labels.size()) return none;
        const std::int64_t piece = result->labels[std::size_t(cell)];
        if (is_set(triage->kept, piece)) return {piece, std::nullopt};
        // A fragment, maybe glued onto a body: the kept piece with most triangles in its box.
        const auto& lo = result->bmin[std::size_t(piece)];
        const auto& hi = result->bmax[std::size_t(piece)];
        // Widened by 0.001 on each side, so that a flat fragment still has a box with volume and
        // triangles just touching it are found.
        double box[6] = {lo[0] - 1e-3, hi[0] + 1e-3, lo[1] - 1e-3, hi[1] + 1e-3, lo[2] - 1e-3, hi[2] + 1e-3};
        auto ids = vtkSmartPointer<vtkIdList>::New();
        locator->FindCellsWithinBounds(box, ids);
        std::map<std::int64_t, std::int64_t> counts;
        for (vtkIdType i = 0; i < ids->GetNumberOfIds(); ++i) {
            const vtkIdType id = ids->GetId(i);
            if (id < 0 || std::size_t(id) >= result->labels.size()) continue;
            const std::int64_t q = result->labels[std::size_t(id)];
            // Only kept pieces compete, so the fragment's own triangles are not counted.
            if (is_set(triage->kept, q)) ++counts[q];
        }
        if (counts.empty()) return {piece, std::nullopt};
        auto best = counts.begin();
        // The map is ordered by piece and the comparison is strict: with 5 triangles each for
        // pieces 2 and 7, piece 2 wins.
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;  // ties keep the lowest piece
        return {best->first, piece};
    } catch (const std::exception& e) {
        logger().debug("Pre-analysis pick failed: ", e.what());
        return none;
    }
}

// Clicking a fragment near a kept piece focuses that kept piece; the fragment itself is offered
// only in the context menu. A click on nothing clears the focus.
void PreAnalysisOps::left_click() {
    const auto [piece, fragment] = pick_piece();
    (void)fragment;
    if (piece < 0) {
        unfocus();
        return;
    }
    if (triage) {
        const auto& bodies = triage->bodies;
        const auto it = std::find(bodies.begin(), bodies.end(), piece);
        // Keeps the navigation in step, so the next nav() continues from the clicked body.
        if (it != bodies.end()) nav_index = std::int64_t(it - bodies.begin());
    }
    focus_piece(piece, false);
}

// ---- Context menu and manual choices ----

void PreAnalysisOps::remove_context_entries() {
    // Each action is taken out of its widgets at once but deleted later, so it remains a valid
    // object until control returns to the event loop.
    for (const auto& action : ctx_actions)
        if (action) {
            for (QObject* owner : action->associatedObjects())
                if (auto* widget = qobject_cast<QWidget*>(owner)) widget->removeAction(action);
            action->deleteLater();
        }
    ctx_actions.clear();
}

// Puts the entries for the piece under the cursor in front of those the menu already has. The
// previous entries go first, even when nothing is hit, so a reused menu does not gather stale
// ones.
void PreAnalysisOps::fill_context_menu(QMenu* menu) {
    remove_context_entries();
    if (!menu || !result || !triage) return;
    const auto [piece, fragment] = pick_piece();
    if (piece < 0) return;
    focus_piece(piece, false);
    const auto& t = *triage;
    const bool body = std::find(t.bodies.begin(), t.bodies.end(), piece) != t.bodies.end();
    const bool kept = is_set(t.kept, piece);
    // The first match wins: a body is named as such even though it is also kept, and a hosted
    // shell is called a shell whether it is kept or not.
    const std::string_view kind = body                  ? core::text_key("pre-analysis menu", "Large body")
                                   : t.hosts.count(piece) ? core::text_key("pre-analysis menu", "Inner shell")
                                   : kept                 ? core::text_key("pre-analysis menu", "Kept piece")
                                                          : core::text_key("pre-analysis menu", "Dropped piece");
    const auto figures = [&](std::int64_t p) -> core::TextArgs {
        return {{"tris", static_cast<long long>(result->n_tri[std::size_t(p)])}, {"mm", one_decimal(result->diag[std::size_t(p)])}};
    };
    auto title_args = figures(piece);
    title_args.emplace_back("kind", widgets::translated("pre-analysis menu", kind).toStdString());
    std::vector<QAction*> added;
    auto* title = new QAction(widgets::translated("pre-analysis menu", "{kind}: {tris} triangles, {mm} mm", title_args), menu);
    title->setEnabled(false);
    added.push_back(title);
    // The lambdas copy the piece and its state, because they run when the entry is chosen, after
    // this method has returned.
    const std::int64_t chosen = piece;
    auto* toggle = new QAction(kept ? widgets::translated("pre-analysis menu", "Drop this piece") : widgets::translated("pre-analysis menu", "Keep this piece"), menu);
    connect(toggle, &QAction::triggered, this, [this, chosen, kept] { manual(chosen, kept ? "drop" : "keep"); });
    added.push_back(toggle);
    // Offered only where a manual choice exists to be undone.
    if (manual_drop.count(piece) || manual_keep.count(piece)) {
        auto* reset = new QAction(widgets::translated("pre-analysis menu", "Undo this choice"), menu);
        connect(reset, &QAction::triggered, this, [this, chosen] { manual(chosen, "reset"); });
        added.push_back(reset);
    }
    if (fragment) {
        const std::int64_t frag = *fragment;
        auto* keep = new QAction(widgets::translated("pre-analysis menu", "Keep the fragment under the cursor ({tris} triangles, {mm} mm)", figures(frag)), menu);
        connect(keep, &QAction::triggered, this, [this, frag] { manual(frag, "keep"); });
        added.push_back(keep);
    }
    auto* separator = new QAction(menu);
    separator->setSeparator(true);
    added.push_back(separator);
    const QList<QAction*> existing = menu->actions();
    // All entries go before the same former first action, so they keep the order of the list, with
    // the separator last. With an empty menu the null pointer makes insertAction() append.
    QAction* before = existing.isEmpty() ? nullptr : existing.front();
    for (QAction* action : added) {
        menu->insertAction(before, action);
        ctx_actions.emplace_back(action);
    }
}

// Both sets are cleared of the piece first, so it is never in both. "reset" matches neither branch
// below and so hands the piece back to the automatic classification.
void PreAnalysisOps::manual(std::int64_t piece, const std::string& what) {
    if (!result) return;
    manual_drop.erase(piece);
    manual_keep.erase(piece);
    if (what == "drop") manual_drop.insert(piece);
    else if (what == "keep") manual_keep.insert(piece);
    logger().info("Pre-analysis: piece ", piece, " ", what);
    triage = classify_at(limit_pct);
    log_triage();
    recolor();
    // recolor() has just painted over any highlight, so the piece is lit again; this also
    // refreshes the panel.
    focus_piece(piece, false);
}

// ---- End ----

void PreAnalysisOps::finish(bool ask_analyze) {
    // The session is closed before the question is asked, so the body is visible again behind the
    // dialog.
    teardown();
    if (ask_analyze) ask_full_analysis();
}

void PreAnalysisOps::ask_full_analysis() {
    services::Message question;
    question.icon = QMessageBox::Question;
    question.text = widgets::translated("pre-analysis panel", "Analyze the result now?");
    question.title = widgets::translated("pre-analysis panel", "Pre-analysis");
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.default_button = QMessageBox::Yes;
    if (services_.show_message(question) == QMessageBox::Yes) emit full_analysis_requested();
}

// Can be called with no session open, as start() does. The members are cleared either way, but the
// analysis bar and the camera are touched only if something was shown.
void PreAnalysisOps::teardown() {
    // Read before the members are cleared, since it decides at the end whether the view has to be
    // restored.
    const bool shown = actor || result;
    if (view::Plotter* plotter = services_.plotter(); actor && plotter)
        widgets::guarded_debug(logger(), "Removing the pre-analysis mesh", [&] { plotter->remove_actor(PRE_ACTOR_NAME, false); });
    actor = nullptr;
    cell_base = nullptr;
    if (vtkActor* body = services_.body_actor(); hidden_base_mesh && body) body->SetVisibility(true);
    hidden_base_mesh = false;
    widgets::guarded_error(logger(), "Removing the pre-analysis panel failed", [&] { ui::widgets::hide_pre_analysis_panel(*this); });
    result.reset();
    triage.reset();
    arrays.reset();
    nav_index = 0;
    focus.reset();
    mouse_press.reset();
    remove_context_entries();
    if (!shown) return;
    widgets::guarded_debug(logger(), "Analysis bar", [&] { tools::toggle_analysis_bar(analysis_, false); });
    if (view::Plotter* plotter = services_.plotter())
        widgets::guarded_debug(logger(), "Camera reset", [&] {
            plotter->reset_camera();
            if (vtkRenderer* renderer = plotter->renderer()) renderer->ResetCameraClippingRange();
            plotter->render();
        });
}

void PreAnalysisOps::apply(const std::string& action) {
    // Keeping everything changes no triangle, so it needs neither the arrays nor the check of the
    // current body.
    if (action == "keep_all") {
        finish(true);
        return;
    }
    if (!result || !triage || !arrays) return;
    // The arrays must be those of the current body, or the files would not hold its triangles.
    const auto body = services_.current_file();
    if (!body || body->string() != result->path) {
        logger().warning("Pre-analysis apply refused: the current body is no longer ", result->path);
        teardown();
        return;
    }
    // The session may be torn down by the apply: keep what it works on alive.
    const auto kept_result = result;
    const auto kept_arrays = arrays;
    const analyse::Triage kept_triage = *triage;
    PreApplyHooks hooks;
    hooks.teardown = [this] { teardown(); };
    hooks.finish = [this](bool ask) { finish(ask); };
    hooks.ask_full_analysis = [this] { ask_full_analysis(); };
    pre_apply(services_, action, *kept_result, kept_triage, *kept_arrays, hooks);
}

// ---- Event hooks ----

bool PreAnalysisOps::key_event(QEvent* event) {
    try {
        if (!result || !event || event->type() != QEvent::KeyPress) return false;
        // Escape is consumed only while a piece is focused; otherwise false lets the event go on
        // to its other uses.
        if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape || !focus) return false;
        unfocus();
        return true;
    } catch (const std::exception& e) {
        logger().error("Pre-analysis key failed: ", e.what());
        return false;
    }
}

// Tells a click from a camera drag by comparing press and release. It returns nothing, so the
// event is only observed here.
void PreAnalysisOps::mouse_event(QEvent* event) {
    try {
        if (!result || !event) return;
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return;
        const auto at = widgets::global_pos_from_event(event);
        if (!at) return;
        const int button = int(static_cast<QMouseEvent*>(event)->button());
        if (type == QEvent::MouseButtonPress) {
            mouse_press = Press{button, at->x(), at->y()};
            return;
        }
        // Takes the press and clears it in one step, so a press serves one release at most.
        const auto press = std::exchange(mouse_press, std::nullopt);
        if (!press || press->button != button) return;
        // Measured on each axis separately; a move of exactly CLICK_MAX_PX still counts as a
        // click.
        if (std::abs(at->x() - press->x) > CLICK_MAX_PX || std::abs(at->y() - press->y) > CLICK_MAX_PX) return;
        // Deferred to the event loop, because the pick draws the scene and should not do so inside
        // the handling of the mouse event. With this object as context, the call is dropped if it
        // is destroyed first.
        if (button == int(Qt::LeftButton))
            QTimer::singleShot(0, this, [this] { widgets::guarded_error(logger(), "Pre-analysis click failed", [&] { left_click(); }); });
    } catch (const std::exception& e) {
        logger().error("Pre-analysis mouse event failed: ", e.what());
    }
}

// ---- Installation ----

PreAnalysisOps* pre_analysis_ops(QObject& window) {
    return window.findChild<PreAnalysisOps*>(QStringLiteral("preAnalysisOps"), Qt::FindDirectChildrenOnly);
}

PreAnalysisOps* install_pre_analysis(services::WindowServices& services, tools::AnalysisTool& analysis,
                                     QObject& window) {
    // A second call returns the existing object, so the signal is not connected twice and one
    // request does not start two analyses.
    if (PreAnalysisOps* ops = pre_analysis_ops(window)) return ops;
    auto* ops = new PreAnalysisOps(services, analysis, window);
    // The tool is captured by reference and must outlive the connection.
    QObject::connect(ops, &PreAnalysisOps::full_analysis_requested, ops, [&analysis] { start_analysis_thread(analysis); });
    return ops;
}

void start_pre_analysis(QObject& window) {
    if (PreAnalysisOps* ops = pre_analysis_ops(window)) ops->start();
    else logger().warning("No pre-analysis session: nothing started");
}

void close_pre_analysis(QObject& window) {
    // Does nothing without an open session, so callers need not check first.
    if (PreAnalysisOps* ops = pre_analysis_ops(window); ops && (ops->actor || ops->result)) ops->teardown();
}

bool pre_analysis_key_event(QObject& window, QEvent* event) {
    PreAnalysisOps* ops = pre_analysis_ops(window);
    // True means the key was consumed, which takes an active session that handled it; without a
    // session the key passes through.
    return ops && ops->active() && ops->key_event(event);
}

void pre_analysis_mouse_event(QObject& window, QEvent* event) {
    if (PreAnalysisOps* ops = pre_analysis_ops(window); ops && ops->active()) ops->mouse_event(event);
}

void pre_analysis_fill_context_menu(QObject& window, QMenu* menu) {
    if (PreAnalysisOps* ops = pre_analysis_ops(window)) ops->fill_context_menu(menu);
}

}  // namespace morcela::controllers
