// The Colorize Save in the window: the progress box, the fine-paint guard and the one question
// the engine may ask, every refusal and failure shown, and after a Save the session closed and
// the coloured body loaded in its place with the camera kept.

#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_tool.hpp"

#include "colorize/colorize_save.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPointer>
#include <QPushButton>

#include <vtkCamera.h>
#include <vtkRenderer.h>

namespace morcela::colorize_ui {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_save_ui"); }

QString title() { return widgets::translated("colorize", "Colorize"); }

// Blocks until the user closes the box. The text is set as plain because an error message put into
// it may hold characters such as < or &, which could otherwise be taken for rich text.
void show_box(services::WindowServices& services, QMessageBox::Icon icon, const QString& text, const char* name) {
    QMessageBox box(icon, title(), text, QMessageBox::Ok, services.window_widget());
    box.setObjectName(QString::fromLatin1(name));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Holds the view as plain numbers and no pointer to the camera, so it stays valid across the load.
// Parallel scale and view angle are both kept: the first sets the zoom of a parallel view, the
// second that of a perspective one.
struct CameraState {
    double position[3], focal[3], up[3], scale, angle;
    bool parallel;
};

// Returns nothing when there is no plotter, renderer or camera; save_impl() then leaves the view
// as the load made it.
std::optional<CameraState> keep_camera(view::Plotter* plt) {
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    vtkCamera* cam = renderer ? renderer->GetActiveCamera() : nullptr;
    if (!cam) return std::nullopt;
    CameraState s{};
    cam->GetPosition(s.position);
    cam->GetFocalPoint(s.focal);
    cam->GetViewUp(s.up);
    s.scale = cam->GetParallelScale();
    s.angle = cam->GetViewAngle();
    s.parallel = cam->GetParallelProjection() != 0;
    return s;
}

void put_camera_back(view::Plotter* plt, const CameraState& s) {
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    vtkCamera* cam = renderer ? renderer->GetActiveCamera() : nullptr;
    if (!cam) return;
    cam->SetParallelProjection(s.parallel);
    cam->SetPosition(s.position);
    cam->SetFocalPoint(s.focal);
    cam->SetViewUp(s.up);
    cam->SetParallelScale(s.scale);
    cam->SetViewAngle(s.angle);
    // The near and far planes are not among the kept values. They are computed again from what is
    // shown now, or parts of the reloaded body could be cut off.
    renderer->ResetCameraClippingRange();
    plt->render();
}

}  // namespace

// Runs save_impl() and turns a std::exception from it into a log line and a box. Nothing is
// returned: can_close() learns the outcome by asking active() afterwards, because a Save that
// wrote the body also closes the session.
void ColorizeTool::save() {
    try {
        save_impl();
    } catch (const std::exception& e) {
        // Nothing was written (the strokes are resolved before any file is touched).
        logger().error("Colorize save failed: ", e.what());
        // The box deletes itself on closing, so the pointer is cleared along with it.
        if (save_progress_) save_progress_->close();
        save_progress_ = nullptr;
        show_box(services_, QMessageBox::Critical,
                 widgets::translated("colorize", "Could not save coloured model: {error}", {{"error", std::string(e.what())}}),
                 "colorize_save_failed");
    }
    if (save_progress_) save_progress_->close();
    save_progress_ = nullptr;
}

void ColorizeTool::save_impl() {
    // Without an open session, a source path or a soup the call ends without a message. An open
    // session can lack the soup, since the start accepts a body for which build_soup_view() gave
    // none.
    if (!active() || source_path_.empty() || !soup_) return;
    // Makes the progress box at its first call and updates it on later ones. It touches widgets,
    // so it must run on the GUI thread; the job reaches it through on_gui. A std::exception is
    // only logged, so trouble with the box does not end the Save.
    const auto step = [this](const std::string& label, double frac) {
        try {
            if (!save_progress_) {
                auto* box = new QProgressDialog(services_.window_widget());
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setObjectName(QStringLiteral("colorize_save_progress"));
                box->setWindowTitle(title());
                box->setWindowModality(Qt::WindowModal);
                box->setCancelButton(nullptr);
                box->setMinimumDuration(0);
                box->setRange(0, 100);
                // Without these two settings the box would reset and hide itself on reaching 100,
                // even if the job were still at work.
                box->setAutoClose(false);
                box->setAutoReset(false);
                box->show();
                save_progress_ = box;
            }
            save_progress_->setLabelText(widgets::translated("colorize progress", label));
            // The fraction is limited to 0..1 and then cut to a whole percent: 0.257 gives 25, 1.2
            // gives 100 and -0.1 gives 0.
            save_progress_->setValue(int(100.0 * std::clamp(frac, 0.0, 1.0)));
        } catch (const std::exception& e) {
            logger().debug("Save progress: ", e.what());
        }
    };

    colorize::SaveRequest request;
    request.source_path = source_path_;
    request.smooth = smooth_;
    request.project_dir = services_.project_dir();
    step("Resolving brush strokes\u2026", 0.0);
    // Strokes and regions are read here, on the GUI thread and before the job exists, unlike the
    // tables below, which the job copies. Without a brush both fields keep their defaults.
    if (brush_) {
        request.known = brush_->encoded_strokes();
        request.regions = brush_->get_regions();
    }

    // The Save runs on a job of its own; what it asks the window (its progress, whether the
    // fine paint is ready, the one question) is asked on the GUI thread.
    QPointer<ColorizeTool> self(this);
    // Posts the call to the thread the tool lives on. When the tool is gone the call is dropped,
    // and the two asking hooks answer with their initial false. The blocking kind must not be used
    // from the GUI thread, which would wait for itself.
    const auto on_gui = [self](const std::function<void()>& call, Qt::ConnectionType type) {
        if (self) QMetaObject::invokeMethod(self.data(), call, type);
    };
    colorize::SaveHooks hooks;
    // Queued, so the job does not wait for the window to draw. Label and fraction are copied, but
    // step is held by reference and lives only in save_impl(), which therefore has to deliver the
    // pending calls before it ends.
    hooks.progress = [&on_gui, &step](const std::string& label, double frac) {
        on_gui([&step, label, frac] { step(label, frac); }, Qt::QueuedConnection);
    };
    // The job waits for the answer, so ready can be filled by reference. The GUI thread can give
    // it because it turns its event loop during run_beside().
    hooks.fine_ready = [this, &on_gui] {
        bool ready = false;
        on_gui([this, &ready] { ready = services_.fine_paint_ready(); }, Qt::BlockingQueuedConnection);
        return ready;
    };
    hooks.save_without_strokes = [this, &on_gui] {
        bool anyway = false;
        on_gui([this, &anyway] {
            QMessageBox box(QMessageBox::Warning, title(),
                            widgets::translated("colorize",
                                                "This body does not match the workzone colour file, so your brush strokes cannot be "
                                                "added to it.\n\nThis usually happens after restoring an older backup of the body.\n\n"
                                                "If you continue, the strokes will be lost. To keep them, cancel and restore a more "
                                                "recent backup of this body first."),
                            QMessageBox::NoButton, services_.window_widget());
            box.setObjectName(QStringLiteral("colorize_strokes_lost_question"));
            box.setTextFormat(Qt::PlainText);
            QPushButton* save_anyway =
                box.addButton(widgets::translated("colorize", "Save anyway, without the strokes"), QMessageBox::AcceptRole);
            box.addButton(widgets::translated("colorize", "Cancel"), QMessageBox::RejectRole);
            box.exec();
            // Only this one button counts as consent; every other way of closing the box answers
            // false.
            anyway = box.clickedButton() == save_anyway;
        }, Qt::BlockingQueuedConnection);
        return anyway;
    };

    colorize::SaveResult result;
    const colorize::SoupView& soup = *soup_;  // kept until the session stops, after the Save
    std::exception_ptr failed;
    try {
        // The tables and the soup are copied and given back on the job's thread: the GUI thread
        // turns its event loop meanwhile, user input excluded, and changes none of them.
        workers::run_beside([&] {
            request.face_rgb = face_rgb_;
            request.face_rgb0 = face_rgb0_;
            request.pts = soup.points;
            request.faces = soup.faces.cast<int>();
            result = colorize::run_colorize_save(request, hooks);
            // Frees the copied tables on the job's thread instead of at the end of save_impl() on
            // the GUI thread.
            request = colorize::SaveRequest{};
        });
    } catch (...) {
        // The exception is held back until the queued progress calls have run. Unwinding at once
        // would destroy step while they still refer to it.
        failed = std::current_exception();
    }
    // The progress it sent last, while the box is there to show it.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (failed) std::rethrow_exception(failed);
    logger().info("Colorize save: mode ", colorize::save_mode_name(result.mode));
    // Closed only after the pending progress calls were delivered: a later one would find no box
    // and open a new one.
    if (save_progress_) save_progress_->close();
    save_progress_ = nullptr;

    const core::TextArgs counts{{"count", (long long)result.count}, {"max", (long long)result.max}};
    const QString detail = overflow_detail(result.colors);
    // Nothing, Refused and Failed return from here with the session untouched, so the painting can
    // be changed and saved again. Saved and Incomplete go on to close the session and load the
    // result.
    switch (result.outcome) {
    case colorize::SaveOutcome::Nothing: return;
    case colorize::SaveOutcome::Refused:
        switch (result.refusal) {
        case colorize::SaveRefusal::BrushColours:
            show_box(services_, QMessageBox::Warning,
                     widgets::translated("colorize",
                                         "You used {count} distinct brush colours; slicers support at most {max} filaments.\n"
                                         "Please reduce the number of colours (CTRL+Z or erase) before saving.",
                                         counts) +
                         detail,
                     "colorize_save_refused");
            break;
        case colorize::SaveRefusal::TableColours:
            show_box(services_, QMessageBox::Warning,
                     widgets::translated("colorize",
                                         "The paint table would need {count} colours; slicers support at most {max} filaments.\n"
                                         "Please reduce the number of new colours (CTRL+Z or erase) before saving.",
                                         counts) +
                         detail,
                     "colorize_save_refused");
            break;
        case colorize::SaveRefusal::TableColoursOk:
            show_box(services_, QMessageBox::Warning,
                     widgets::translated("colorize",
                                         "The paint table would need {count} colours; slicers support at most {max} filaments.\n"
                                         "Please reduce the number of new colours (CTRL+Z) before saving.",
                                         counts) +
                         detail,
                     "colorize_save_refused");
            break;
        case colorize::SaveRefusal::BuildFailed:
            // A payload that could not be built is said, never saved silently in another form.
            show_box(services_, QMessageBox::Critical,
                     widgets::translated("colorize", "Could not save coloured model: {error}", {{"error", result.error}}),
                     "colorize_save_failed");
            break;
        default: break;  // the guard or the question already spoke
        }
        return;
    case colorize::SaveOutcome::Failed:
        logger().error("Colorize save failed: ", result.error);
        show_box(services_, QMessageBox::Critical,
                 widgets::translated("colorize", "Could not save coloured model: {error}", {{"error", result.error}}),
                 "colorize_save_failed");
        return;
    case colorize::SaveOutcome::Saved:
    case colorize::SaveOutcome::Incomplete: break;
    }

    widgets::guarded_error(logger(), "Dropping the body history failed", [&] { services_.end_body_history("Colorize"); });
    // The fine display is not restarted, as the body is about to be replaced. stop() also empties
    // the source path, the soup and the tables, so the lines below may rely on result but not on
    // the session's data.
    stop(false);
    sync_action_checked(false);
    // Read before the load, which may set the view anew, and put back even when the load reports
    // failure.
    const auto camera = keep_camera(services_.plotter());
    if (!services_.open_written_body(result.output))
        logger().error("Colorize: failed to reload coloured body ", result.output.string());
    if (camera) widgets::guarded_debug(logger(), "Camera", [&] { put_camera_back(services_.plotter(), *camera); });
    // One notice is shown per Save. Missing paint data comes first and hides the note on smooth
    // triangles; the status line appears only when neither applies. A Saved result that lists
    // problems gets this warning as well.
    if (result.outcome == colorize::SaveOutcome::Incomplete || !result.problems.empty()) {
        // Steps after the PLY that failed: the body is saved, but the user must know what is missing.
        QStringList lines;
        for (const std::string& p : result.problems) lines << QString::fromStdString(p);
        show_box(services_, QMessageBox::Warning,
                 widgets::translated("colorize", "The coloured model was saved, but some of its paint data could not be "
                                            "written:\n{problems}",
                                     {{"problems", lines.join(QStringLiteral("\n")).toStdString()}}),
                 "colorize_save_problems");
    } else if (!result.smooth_fallback.empty() &&
               (result.mode == colorize::SaveMode::B1 || result.mode == colorize::SaveMode::B2)) {
        // Smooth triangles were asked for; the strokes went into the paint table instead.
        show_box(services_, QMessageBox::Warning,
                 widgets::translated("colorize",
                                     "The coloured model was saved without smooth triangles ({why}); the brush strokes "
                                     "were saved as paint.",
                                     {{"why", result.smooth_fallback}}),
                 "colorize_smooth_not_made");
    } else {
        services_.show_status(
            widgets::translated("colorize", "Coloured model saved: {name}", {{"name", result.output.filename().string()}}),
            5000);
    }
}

}  // namespace morcela::colorize_ui
