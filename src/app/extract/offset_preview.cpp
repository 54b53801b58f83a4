/*
 * Shows the offset cap of the current selection over the faded scene and keeps it in step with the
 * Offset and Resolution values. Entering takes a copy of the selection mesh, and each rebuild
 * hands that mesh to a worker thread whose result comes back through a queued signal to on_built,
 * where actors are drawn or a warning is given. The pointer to the current worker decides whether
 * a result still counts: leaving clears it and parks the worker in a list until its thread ends.
 * Scene and widget changes happen on the receiving side, not in the worker.
 */
#include "extract/offset_preview.hpp"

#include "core/log.hpp"
#include "geom/point_merge.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_select_session.hpp"
#include "smart_select/smooth_border_display.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QDoubleSpinBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <vtkActor.h>
#include <vtkAppendPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkSphereSource.h>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.offset_preview"); }

constexpr const char* PATCH_ACTOR = "extract_offset_preview_patch";
constexpr const char* CAP_ACTOR = "extract_offset_preview_cap";
constexpr const char* MARKER_ACTOR = "extract_offset_preview_markers";

void set_visible(QWidget* widget, bool on) {
    if (widget) widget->setVisible(on);
}

}  // namespace

OffsetPreview::OffsetPreview(ModePreviews& previews)
    : previews_(previews), factory_([](geom::IndexedMesh patch, double value,
                                                           std::optional<double> step, QObject* parent) {
          return new OffsetPreviewWorker(std::move(patch), value, step, parent);
      }) {}

// The workers are created with this object as parent, and destroying a QThread that still runs
// aborts the program, so the threads must end first.
OffsetPreview::~OffsetPreview() { wait_worker(); }

bool OffsetPreview::active() const { return previews_.state().offset_preview_active; }

// The spin box wins while the panel exists, because the state only receives the value when the
// preview is confirmed. Without a panel the stored offset is used.
double OffsetPreview::offset_value() {
    if (QDoubleSpinBox* spin = previews_.panel().offset_spin) return spin->value();
    return previews_.state().offset;
}

void OffsetPreview::set_ui(bool on) {
    PreviewPanelRefs& p = previews_.panel();
    set_visible(p.run_btn, !on);
    // The parameter block stays visible after leaving when the fill mode is offset, since it then
    // belongs to the normal panel as well.
    set_visible(p.offset_params, on || previews_.state().fill_mode == "offset");
    set_visible(p.offset_ok, on);
    set_visible(p.offset_cancel, on);
    previews_.set_pressed(on);
}

bool OffsetPreview::enter() {
    view::Plotter* plt = previews_.plotter();
    if (!plt) return false;
    // An empty selection is refused before anything is faded or hidden, so a false return leaves
    // scene and panel as they were.
    patch_ = previews_.preview_mesh();
    if (!patch_ || patch_->num_faces() == 0) {
        patch_.reset();
        return false;
    }
    fade_.fade(plt);
    fade_.add(plt, mesh_actor(*patch_, std::array<double, 3>{1.0, 0.65, 0.0}, OFFSET_PREVIEW_EXTRACT_ALPHA), PATCH_ACTOR);
    cap_shown_ = false;
    markers_ = 0;
    // Must be set before rebuild, which returns at once while the preview is inactive.
    previews_.state().offset_preview_active = true;
    if (QWidget* block = previews_.panel().interlock_params) {
        // The visibility is remembered rather than assumed, so exit brings the block back only if
        // it was showing here.
        saved_interlock_visible_ = block->isVisible();
        block->hide();
    }
    set_ui(true);
    rebuild();
    plt->render();
    return true;
}

void OffsetPreview::clear_build_actors() {
    view::Plotter* plt = previews_.plotter();
    fade_.remove(plt, CAP_ACTOR);
    // Marker actors are named by a running number, so two batches are removed as names ending in 0
    // and 1. The counter may only be reset after this loop.
    for (int i = 0; i < marker_batches_; ++i) fade_.remove(plt, MARKER_ACTOR + std::to_string(i));
    marker_batches_ = 0;
    cap_shown_ = false;
    markers_ = 0;
}

void OffsetPreview::rebuild() {
    view::Plotter* plt = previews_.plotter();
    if (!patch_ || !plt || !active()) return;
    if (worker_) {
        // One build at a time; the values of this edit are built once it ends.
        logger().info("Offset preview: a build is running, one more is queued");
        queued_ = true;
        return;
    }
    queued_ = false;
    clear_build_actors();
    plt->render();
    // Recorded at the start, because the spin box may move on while the worker computes.
    built_offset_ = offset_value();
    const double step = previews_.state().offset_resolution;

    auto* dialog = new QProgressDialog(widgets::translated("extract progress", "Building offset..."),
                                       widgets::translated("extract", "Cancel"), 0, 0, previews_.window_widget());
    dialog->setObjectName(QStringLiteral("extract_offset_progress"));
    dialog->setWindowTitle(ModePreviews::title());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog_ = dialog;
    // The timer may fire after its build has ended and another has begun. Comparing with the
    // current dialog keeps an old timer from opening the new build's dialog too early.
    QPointer<QProgressDialog> guard(dialog);
    QTimer::singleShot(OFFSET_DIALOG_DELAY_MS, this, [this, guard] {
        if (guard && guard == dialog_) guard->show();
    });

    // A resolution of zero or less is passed as no value, which lets the engine choose its step.
    OffsetPreviewWorker* worker = factory_(*patch_, built_offset_, step > 0 ? std::optional(step) : std::nullopt, this);
    worker_ = worker;
    connect(worker, &OffsetPreviewWorker::progress, this, &OffsetPreview::on_progress, Qt::QueuedConnection);
    connect(
        worker, &OffsetPreviewWorker::built, this,
        [this, worker](const OffsetResultPtr& result) { on_built(worker, result); }, Qt::QueuedConnection);
    // Cancel only asks the worker to stop. The cleanup still runs through on_built when the
    // interrupted result arrives.
    connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    worker->start();
}

void OffsetPreview::on_progress(const QString& stage) {
    if (dialog_) dialog_->setLabelText(widgets::translated("offset progress", stage.toStdString()));
}

void OffsetPreview::dismiss_dialog() {
    QPointer<QProgressDialog> dialog = dialog_;
    dialog_ = nullptr;
    if (!dialog) return;
    dialog->reset();
    dialog->hide();
    dialog->deleteLater();
}

void OffsetPreview::add_markers(const std::vector<Eigen::Vector3d>& centres, double radius) {
    if (centres.empty()) return;
    try {
        auto append = vtkSmartPointer<vtkAppendPolyData>::New();
        std::size_t n = 0;
        for (const Eigen::Vector3d& c : centres) {
            // With nine centres the loop stops after eight spheres, and the count added below is
            // capped at the same eight.
            if (n++ == OFFSET_MAX_MARKERS) break;
            auto sphere = vtkSmartPointer<vtkSphereSource>::New();
            sphere->SetCenter(c.x(), c.y(), c.z());
            sphere->SetRadius(radius);
            sphere->SetThetaResolution(16);
            sphere->SetPhiResolution(12);
            append->AddInputConnection(sphere->GetOutputPort());
        }
        append->Update();
        auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
        mapper->SetInputData(append->GetOutput());
        auto actor = vtkSmartPointer<vtkActor>::New();
        actor->SetMapper(mapper);
        actor->GetProperty()->SetColor(1.0, 0.0, 0.0);
        actor->GetProperty()->LightingOff();
        actor->PickableOff();
        fade_.add(previews_.plotter(), actor, MARKER_ACTOR + std::to_string(marker_batches_++));
        markers_ += std::min(centres.size(), OFFSET_MAX_MARKERS);
    } catch (const std::exception& e) {
        logger().warning("Offset preview markers failed: ", e.what());
    }
}

// Takes the end of a build. The worker pointer is compared first, so the result of a preview that
// was left, or left and entered again, cannot draw into the current one.
void OffsetPreview::on_built(OffsetPreviewWorker* worker, const OffsetResultPtr& result) {
    // The worker has ended (its last act was this signal): it may go once its thread is done.
    auto release = [this, worker] {
        std::erase_if(finishing_, [worker](const QPointer<OffsetPreviewWorker>& w) { return !w || w == worker; });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        // The thread may have finished before the connection above was made, and that signal would
        // then be missed. If both paths call deleteLater, the object is still deleted once.
        if (worker->isFinished()) worker->deleteLater();
    };
    if (worker != worker_) {
        logger().info("Offset preview: result of a left preview dropped");
        release();
        return;
    }
    dismiss_dialog();
    // Cleared before the drawing below, otherwise the queued rebuild at the end would find a build
    // under way and only queue itself again.
    worker_ = nullptr;
    release();
    view::Plotter* plt = previews_.plotter();
    if (!active() || !plt) {
        logger().info("Offset preview: result ignored, the preview was left");
        return;
    }
    if (!result->ok) {
        const QString message = QString::fromStdString(result->message).trimmed();
        // A cancellation is reported either by the flag or by the message text. Both end quietly,
        // without a warning or markers.
        if (result->cancelled() || message.compare(QStringLiteral("canceled"), Qt::CaseInsensitive) == 0) {
            logger().info("Offset preview build canceled");
        } else {
            QString text;
            // A translatable key comes first, then the engine's plain message, then a general
            // hint, so the user never gets an empty warning.
            if (!result->key.empty())
                text = widgets::translated("offset", result->key, result->args);
            else if (!message.isEmpty())
                text = message;
            else
                text = widgets::translated("extract", "Offset failed. Reduce the Offset value.");
            if (result->works_at)
                text += "\n" + widgets::translated("extract",
                                                   "An Offset of {value:g} mm works for this selection: set Offset to "
                                                   "{value:g} mm and preview again.",
                                                   {{"value", *result->works_at}});
            previews_.warn(text, "extract_offset_failed");
            add_markers(result->diag.orphan_rings, OFFSET_ORPHAN_MARKER_MM);
        }
    } else if (result->cap) {
        auto actor = mesh_actor(*result->cap, std::nullopt, 1.0);
        fade_.add(plt, actor, CAP_ACTOR);
        cap_shown_ = true;
        add_markers(result->diag.open_ends, OFFSET_OPEN_END_MARKER_MM);
    }
    plt->render();
    if (queued_ && active()) rebuild();
}

// The worker is detached and the preview actors are removed before the scene is restored. The
// extraction runs last, when the preview is already inactive and the panel is back to normal.
void OffsetPreview::exit(bool confirmed) {
    view::Plotter* plt = previews_.plotter();
    stop_worker();
    fade_.remove_all(plt);
    patch_.reset();
    cap_shown_ = false;
    markers_ = 0;
    marker_batches_ = 0;
    previews_.state().offset_preview_active = false;
    fade_.restore(plt);
    if (QWidget* block = previews_.panel().interlock_params; block && saved_interlock_visible_)
        block->setVisible(*saved_interlock_visible_);
    saved_interlock_visible_.reset();
    set_ui(false);
    if (plt) plt->render();
    if (confirmed) {
        previews_.state().offset = offset_value();
        previews_.run_confirmed({ConfirmedBy::offset, {}});
    }
}

// Does not block. Clearing the current worker makes on_built treat its late result as foreign,
// while the list keeps track of the thread for wait_worker.
void OffsetPreview::stop_worker() {
    queued_ = false;
    if (worker_) {
        worker_->requestInterruption();
        finishing_.push_back(worker_);
        worker_ = nullptr;
    }
    dismiss_dialog();
}

void OffsetPreview::wait_worker() {
    stop_worker();
    for (QPointer<OffsetPreviewWorker>& w : finishing_)
        if (w) {
            w->requestInterruption();
            w->wait();
        }
}

}  // namespace morcela::extract_ui
