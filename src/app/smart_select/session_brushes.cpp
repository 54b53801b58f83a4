// The triangle and sphere brushes of the selection session: Ctrl paints, Alt erases, a drag
// with the button held is one stroke (one undo entry), shown as a light overlay until its end.

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "smart_select/camera_basis.hpp"
#include "smart_select/smart_select_session.hpp"
#include "view/brush_keys.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWheelEvent>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkInteractorStyleUser.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <chrono>
#include <cmath>

namespace morcela::smart_select {

namespace {

// Turns mouse, key and wheel events into edits of the selector's face set with a one-triangle or a
// sphere brush. Entering a mode sets brush_ and then installs observers on the interactor, and
// leaving it finishes the stroke and removes them. A press with Ctrl or Alt pushes one undo entry
// and swaps the camera style; each dab then changes _sel at once but draws only a light overlay.
// finalize_stroke, on release or on leaving the mode, drops the overlay, freezes the selection,
// redraws and emits selection_changed. painting_ tells the dab methods whether they belong to such
// a stroke or must do that closing work themselves.
const core::Logger& logger() { return core::get_logger("morcela.smart_select.brushes"); }

// Number of points on the cursor ring. The last one falls on the first, so 48 points draw 47
// segments.
constexpr int CURSOR_SEGS = 48;

QString radius_status(double r) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", r);
    return widgets::translated("extract", "Sphere r={radius:.1f}").replace(QStringLiteral("{radius:.1f}"), number);
}

// Alt+wheel arrives as a horizontal wheel on some platforms: it resizes the sphere.
class SphereWheelAltFilter : public QObject {
public:
    SphereWheelAltFilter(SmartSelectSession* session, QObject* parent) : QObject(parent), session_(session) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return QObject::eventFilter(watched, event);
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Takes only a purely horizontal turn with Alt held: a delta of (120, 0) grows the sphere
        // one step and is consumed, while (0, 120) passes on to the view and its own wheel
        // observers.
        if (!wheel->modifiers().testFlag(Qt::AltModifier) || wheel->angleDelta().y() != 0 || wheel->angleDelta().x() == 0)
            return false;
        session_->on_sphere_wheel(wheel->angleDelta().x() > 0 ? 1 : -1);
        return true;
    }

private:
    SmartSelectSession* session_;
};

}  // namespace

// Gives a unit view direction d and two unit vectors ex and ey across it, in which a circle drawn
// at the point faces the viewer. In parallel projection d is the same everywhere; in perspective
// it runs from the camera to the point. There is no result without a camera or when the camera
// sits exactly on the point.
std::optional<CameraBasis> _camera_basis(vtkRenderer* renderer, const Eigen::Vector3d& point) {
    vtkCamera* camera = renderer ? renderer->GetActiveCamera() : nullptr;
    if (!camera) return std::nullopt;
    Eigen::Vector3d d;
    if (camera->GetParallelProjection()) {
        double dop[3];
        camera->GetDirectionOfProjection(dop);
        d = Eigen::Vector3d(dop[0], dop[1], dop[2]);
    } else {
        double pos[3];
        camera->GetPosition(pos);
        d = point - Eigen::Vector3d(pos[0], pos[1], pos[2]);
    }
    if (d.norm() == 0) return std::nullopt;
    d.normalize();
    double up_raw[3];
    camera->GetViewUp(up_raw);
    Eigen::Vector3d up(up_raw[0], up_raw[1], up_raw[2]);
    Eigen::Vector3d ex = up.cross(d);
    // With the view-up vector along d the cross product vanishes, so another axis stands in: z, or
    // x when d is itself close to z. For d = (0,0,-1) and up = (0,0,1), up becomes (1,0,0), which
    // gives ex = (0,1,0) and ey = (1,0,0).
    if (ex.norm() < 1e-9) {
        up = std::abs(d.z()) < 0.9 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(1, 0, 0);
        ex = up.cross(d);
    }
    ex.normalize();
    return CameraBasis{d, ex, d.cross(ex)};
}

vtkInteractorObserver* SmartSelectSession::saved_style() const { return saved_style_.Get(); }

// ---- modes ----

void SmartSelectSession::toggle_paint_mode() {
    if (paint_mode()) return exit_paint_mode();
    if (sphere_mode()) exit_sphere_mode();
    enter_paint_mode();
}

void SmartSelectSession::toggle_sphere_mode() {
    if (sphere_mode()) return exit_sphere_mode();
    // The other brush has to be left before this one is entered: its exit sets brush_ to none and
    // removes the observers, which both modes share.
    if (paint_mode()) exit_paint_mode();
    enter_sphere_mode();
}

// Expects brush_ to be set already, because the wheel observers are added only when sphere_mode()
// holds. The tags are collected so that remove_brush_callbacks can take off exactly these
// observers.
void SmartSelectSession::install_brush_callbacks() {
    view::Plotter* plt = services_.plotter();
    vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
    if (!iren) return;
    iren->SetInteractorStyle(view::make_trackball_style());
    const auto observe = [&](unsigned long event, float priority, view::FunctionCommand::Function fn) {
        brush_observers_.push_back(view::add_function_observer(iren, event, priority, std::move(fn)));
    };
    // A move's own keys: a stroke's moves handled after Ctrl came up again still paint.
    observe(vtkCommand::MouseMoveEvent, 0.0f, [this, iren](vtkObject*, unsigned long) {
        last_mods_ = {iren->GetControlKey() != 0, iren->GetAltKey() != 0};
        brush_hover(last_mods_);
    });
    observe(vtkCommand::LeftButtonReleaseEvent, 0.0f, [this](vtkObject*, unsigned long) { brush_release(); });
    observe(vtkCommand::KeyPressEvent, 0.0f,
            [this, iren](vtkObject*, unsigned long) { brush_key(view::brush_key_name(iren)); });
    if (sphere_mode()) {
        for (const int sign : {1, -1}) {
            auto command = vtkSmartPointer<view::FunctionCommand>::New();
            // The handler needs its own command to set the abort flag. It captures a plain
            // pointer, since a smart pointer inside the command's own function would keep the
            // command alive for good.
            vtkCommand* raw = command;
            command->set_function([this, sign, raw, iren](vtkObject*, unsigned long) {
                // The wheel event's own keys: a turn handled after the key came up still resizes.
                const bool ctrl = iren->GetControlKey() != 0, alt = iren->GetAltKey() != 0;
                // Without a modifier the event is not aborted, so the wheel still zooms the
                // camera.
                if (!sphere_mode() || (!ctrl && !alt)) return;
                raw->SetAbortFlag(1);
                on_sphere_wheel(sign);
            });
            // The priority of 10 puts this observer ahead of the interactor style at its default
            // of 0; only then does the abort flag keep the same turn from zooming as well.
            brush_observers_.push_back(iren->AddObserver(
                sign > 0 ? vtkCommand::MouseWheelForwardEvent : vtkCommand::MouseWheelBackwardEvent, command, 10.0f));
        }
        if (services_.view_widget()) {
            auto* filter = new SphereWheelAltFilter(this, this);
            services_.view_widget()->installEventFilter(filter);
            wheel_filter_ = filter;
        }
    }
    // Created and connected once, then only started and stopped; a new connection at each entry
    // would run modifier_tick several times per interval.
    if (!modifier_timer_) {
        modifier_timer_ = new QTimer(this);
        modifier_timer_->setInterval(50);
        connect(modifier_timer_, &QTimer::timeout, this, [this] { modifier_tick(); });
    }
    // Starts from no keys, so a key already held on entry counts as a change at the first tick and
    // brings up the mark.
    last_mods_ = {false, false};
    modifier_timer_->start();
}

void SmartSelectSession::remove_brush_callbacks() {
    view::Plotter* plt = services_.plotter();
    if (vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr)
        for (unsigned long tag : brush_observers_) iren->RemoveObserver(tag);
    brush_observers_.clear();
    if (wheel_filter_) {
        if (services_.view_widget()) services_.view_widget()->removeEventFilter(wheel_filter_);
        // Deferred deletion keeps the filter alive until control is back in the event loop, in
        // case it is still handling an event.
        wheel_filter_->deleteLater();
    }
    if (modifier_timer_) modifier_timer_->stop();
}

void SmartSelectSession::enter_paint_mode() {
    brush_ = BrushKind::paint;
    painting_ = false;
    hover_face_ = -1;
    install_brush_callbacks();
    if (refs_.paint_btn) {
        // The button only follows the mode here. Unblocked, setChecked could emit toggled and
        // start the action again.
        const QSignalBlocker block(refs_.paint_btn);
        refs_.paint_btn->setChecked(true);
    }
    if (refs_.paint_help) refs_.paint_help->show();
    logger().debug("Paint mode ON");
}

// Does nothing outside paint mode, so callers may call it freely. An open stroke is finished
// rather than dropped: its faces stay selected and the camera style returns.
void SmartSelectSession::exit_paint_mode() {
    if (!paint_mode()) return;
    painting_ = false;
    finalize_stroke();
    restore_camera_style();
    brush_ = BrushKind::none;
    clear_paint_hover();
    remove_brush_callbacks();
    if (refs_.paint_btn) {
        const QSignalBlocker block(refs_.paint_btn);
        refs_.paint_btn->setChecked(false);
    }
    if (refs_.paint_help) refs_.paint_help->hide();
    logger().debug("Paint mode OFF");
}

// brush_ has to be set before install_brush_callbacks, which would otherwise leave out the wheel
// handling. The slider and the status line then take up the radius kept from before.
void SmartSelectSession::enter_sphere_mode() {
    brush_ = BrushKind::sphere;
    painting_ = false;
    install_brush_callbacks();
    if (refs_.sphere_btn) {
        const QSignalBlocker block(refs_.sphere_btn);
        refs_.sphere_btn->setChecked(true);
    }
    if (refs_.sphere_help) refs_.sphere_help->show();
    if (refs_.sphere_slider_row) refs_.sphere_slider_row->show();
    sync_slider_to_radius();
    set_status(radius_status(sphere_radius()));
    logger().debug("Sphere mode ON  r=", sphere_radius());
}

void SmartSelectSession::exit_sphere_mode() {
    if (!sphere_mode()) return;
    painting_ = false;
    finalize_stroke();
    restore_camera_style();
    brush_ = BrushKind::none;
    clear_sphere_actor();
    remove_brush_callbacks();
    if (refs_.sphere_btn) {
        const QSignalBlocker block(refs_.sphere_btn);
        refs_.sphere_btn->setChecked(false);
    }
    if (refs_.sphere_help) refs_.sphere_help->hide();
    if (refs_.sphere_slider_row) refs_.sphere_slider_row->hide();
    // Clears the radius text, which means nothing once the sphere is gone.
    set_status(QString());
    logger().debug("Sphere mode OFF");
}

// ---- radius ----

void SmartSelectSession::sync_slider_to_radius() {
    if (!refs_.sphere_slider) return;
    {
        // Blocked so that the whole-number slider position is not turned back into a radius, which
        // would round the value set by wheel or key.
        const QSignalBlocker block(refs_.sphere_slider);
        refs_.sphere_slider->setValue(_radius_to_slider(sphere_radius()));
    }
    if (refs_.sphere_val_lbl) refs_.sphere_val_lbl->setText(QString::number(sphere_radius(), 'f', 1));
}

// The opposite direction to sync_slider_to_radius: the slider sets the radius, and only the label
// and the status follow. The slider is not written back.
void SmartSelectSession::on_sphere_slider_changed(int value) {
    if (!sphere_mode()) return;
    sphere_radius() = _slider_to_radius(value);
    if (refs_.sphere_val_lbl) refs_.sphere_val_lbl->setText(QString::number(sphere_radius(), 'f', 1));
    set_status(radius_status(sphere_radius()));
}

void SmartSelectSession::on_sphere_wheel(int sign) {
    // Each notch multiplies or divides by the same factor, so steps feel alike at small and large
    // radii, and one notch up and one down cancel out unless a limit was hit.
    sphere_radius() = std::clamp(sphere_radius() * std::pow(SPHERE_WHEEL_FACTOR, sign), _SPHERE_RADIUS_MIN,
                                 _SPHERE_RADIUS_MAX);
    sync_slider_to_radius();
    set_status(radius_status(sphere_radius()));
    // The ring is redrawn at its last place only while it is visible; the remembered position
    // outlives the actors.
    if (!sphere_actors_.empty() && sphere_last_pos_) show_sphere_at(*sphere_last_pos_, sphere_last_erase_);
}

// ---- picking and strokes ----

std::optional<std::pair<FaceId, Eigen::Vector3d>> SmartSelectSession::_pick_surface(int x, int y) {
    view::Plotter* plt = services_.plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    if (!renderer || !selector_) return std::nullopt;
    // The depth buffer gives a world position under the pixel but no face. The locator then snaps
    // it to the nearest triangle of the selector, so the face id is in the selector's numbering.
    // Empty depth, a missing locator or no nearby face gives no hit.
    const auto world = view::zbuffer_pick(renderer, x, y);
    if (!world) return std::nullopt;
    const auto locator = pick_locator(*selector_);
    if (!locator) return std::nullopt;
    const auto hit = locator->closest_point(selector_->_pts, selector_->_faces,
                                            Eigen::Vector3d((*world)[0], (*world)[1], (*world)[2]));
    if (!hit || hit->face < 0) return std::nullopt;
    return std::make_pair(hit->face, hit->point);
}

void SmartSelectSession::brush_press(int x, int y) {
    view::Plotter* plt = services_.plotter();
    vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
    if (!iren) return;
    const bool ctrl = iren->GetControlKey() != 0;
    const bool alt = ctrl_alt().second || iren->GetAltKey() != 0;
    // Up to here nothing has changed, so a press without a key, during a scan or beside the
    // surface leaves the camera style alone and the drag still turns the view.
    if (!ctrl && !alt) return;
    if (refuse_while_scanning()) return;
    const auto hit = _pick_surface(x, y);
    if (!hit) return;
    // Dragging paints instead of turning the camera.
    saved_style_ = iren->GetInteractorStyle();
    iren->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleUser>::New());
    // Pushed once per press; the dabs that follow push nothing, which makes the whole drag a
    // single undo step.
    push_undo();
    painting_ = true;
    // Alt wins when both keys are held, as in the hover handling.
    const bool erase = alt;
    const bool sphere = sphere_mode();
    // The first dab runs from the event loop, after the press has been handled. Hit and mode are
    // copied because both may have changed by then. If the button is already up, painting_ is
    // false and the dab does the closing work itself. With this as context the call is dropped if
    // the session is destroyed first.
    QTimer::singleShot(0, this, [this, hit = *hit, erase, sphere] {
        if (sphere)
            sphere_paint_at(hit.second, erase);
        else
            paint_face(hit.first, erase);
    });
}

void SmartSelectSession::brush_release() {
    if (brush_ == BrushKind::none || !painting_) return;
    painting_ = false;
    finalize_stroke();
    restore_camera_style();
}

void SmartSelectSession::restore_camera_style() {
    // saved_style_ tells that a press has swapped the style; without it there is nothing to
    // restore. A fresh trackball style is installed and the mark cleared, so a release followed by
    // leaving the mode acts only once.
    if (!saved_style_) return;
    view::Plotter* plt = services_.plotter();
    if (vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr)
        iren->SetInteractorStyle(view::make_trackball_style());
    saved_style_ = nullptr;
}

void SmartSelectSession::brush_key(const std::string& key) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    if (k == "escape" || k == "esc") {
        // Deferred because leaving the mode removes the interactor's observers, among them the one
        // that is delivering this key.
        QTimer::singleShot(0, this, [this] {
            if (sphere_mode()) exit_sphere_mode();
            if (paint_mode()) exit_paint_mode();
        });
        return;
    }
    if (!sphere_mode()) return;
    // The "equal" and "underscore" names let the plus and minus keys work with or without Shift on
    // common layouts. Keys add or subtract a fixed step, whereas the wheel scales the radius.
    if (k == "plus" || k == "equal" || k == "kp_add")
        sphere_radius() = std::min(_SPHERE_RADIUS_MAX, sphere_radius() + _SPHERE_RADIUS_STEP);
    else if (k == "minus" || k == "underscore" || k == "kp_subtract")
        sphere_radius() = std::max(_SPHERE_RADIUS_MIN, sphere_radius() - _SPHERE_RADIUS_STEP);
    else
        return;
    sync_slider_to_radius();
    set_status(radius_status(sphere_radius()));
}

// The keys come from the caller: a mouse move passes those of its event, modifier_tick the polled
// ones, so the mark can also change while the mouse rests.
void SmartSelectSession::brush_hover(std::pair<bool, bool> keys) {
    if (brush_ == BrushKind::none) return;
    if (hooks_.pointer_busy && hooks_.pointer_busy()) return;
    try {
        view::Plotter* plt = services_.plotter();
        vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
        if (!iren) return;
        const auto [ctrl, alt] = keys;
        // During a stroke this branch is skipped: letting go of the key with the button still down
        // pauses the painting but leaves the stroke open until the release.
        if (!ctrl && !alt && !painting_) {
            clear_sphere_actor();
            clear_paint_hover();
            plt->render();
            return;
        }
        const int* pos = iren->GetEventPosition();
        const auto hit = _pick_surface(pos[0], pos[1]);
        // Beside the surface the last mark stays where it was.
        if (!hit) return;
        if (sphere_mode()) {
            show_sphere_at(hit->second, alt);
            if (painting_ && (ctrl || alt)) sphere_paint_at(hit->second, alt);
        } else if (painting_) {
            // The wire mark gives way during a stroke, where the overlay already shows the painted
            // faces.
            clear_paint_hover();
            if (ctrl || alt) paint_face(hit->first, alt);
        } else {
            show_paint_hover(hit->first, alt);
        }
    } catch (const std::exception& e) {
        logger().debug("brush hover error: ", e.what());
    }
}

void SmartSelectSession::modifier_tick() {
    if (brush_ == BrushKind::none) {
        if (modifier_timer_) modifier_timer_->stop();
        return;
    }
    const auto mods = ctrl_alt();
    // The timer polls every 50 ms, so returning on unchanged keys avoids a pick and a render at
    // each tick.
    if (mods == last_mods_) return;
    last_mods_ = mods;
    if (!mods.first && !mods.second) {
        clear_sphere_actor();
        clear_paint_hover();
        services_.render();
    } else {
        brush_hover(mods);
    }
}

void SmartSelectSession::sphere_paint_at(const Eigen::Vector3d& point, bool erase) {
    if (!selector_ || selector_->_faces.rows() == 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<FaceId> hits = sphere_faces(*selector_, point, sphere_radius());
    if (hits.empty()) return;
    // The selection itself changes with each dab; only the costly redraw, the snapshot and the
    // signal wait for the end of the stroke.
    apply_dab(*selector_, hits, erase);
    if (painting_) {
        record_stroke(hits, erase);
        logger().debug("sphere dab: ", hits.size(), " faces in ",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
        return;
    }
    // A dab outside a stroke has no finalize_stroke to follow it, so it freezes, redraws and
    // signals on its own.
    frozen_snapshot = selector_->_sel;
    has_frozen_snapshot = true;
    if (!_after_paint_change()) refresh_visuals();
    update_run_btn();
    emit selection_changed();
}

void SmartSelectSession::paint_face(FaceId face, bool erase) {
    // The upper bound matters for the queued first dab too: its face id was picked earlier and
    // must still fit the present mesh.
    if (face < 0 || !selector_ || face >= selector_->_faces.rows()) return;
    apply_dab(*selector_, {face}, erase);
    if (painting_) return record_stroke({face}, erase);
    frozen_snapshot = selector_->_sel;
    has_frozen_snapshot = true;
    if (!_after_paint_change()) refresh_visuals();
    update_run_btn();
    emit selection_changed();
}

void SmartSelectSession::record_stroke(const std::vector<FaceId>& faces, bool erase) {
    stroke_.record(faces, erase);
    refresh_stroke_overlay();
}

void SmartSelectSession::refresh_stroke_overlay() {
    view::Plotter* plt = services_.plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    if (!selector_ || !renderer) return;
    try {
        // The overlay is rebuilt from the whole stroke at each dab, one actor for added and one
        // for erased faces, so the old actors have to go first.
        for (auto& actor : stroke_actors_) renderer->RemoveActor(actor);
        stroke_actors_.clear();
        const std::pair<const FaceSet*, std::array<double, 3>> parts[] = {{&stroke_.added(), {0.2, 0.9, 0.3}},
                                                                           {&stroke_.erased(), {1.0, 0.2, 0.2}}};
        for (const auto& [set, colour] : parts) {
            if (set->empty()) continue;
            auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
            mapper->SetInputData(faces_polydata(engine_points(), selector_->_faces, *set));
            mapper->ScalarVisibilityOff();
            // The overlay lies exactly on the surface triangles. The negative offset pulls it
            // towards the viewer in depth, without which the two would flicker through each other.
            mapper->SetResolveCoincidentTopologyToPolygonOffset();
            mapper->SetResolveCoincidentTopologyPolygonOffsetParameters(-4, -4);
            mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-4, -4);
            auto actor = vtkSmartPointer<vtkActor>::New();
            actor->SetMapper(mapper);
            actor->PickableOff();
            actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
            actor->GetProperty()->SetOpacity(0.9);
            renderer->AddActor(actor);
            stroke_actors_.push_back(actor);
        }
        plt->render();
    } catch (const std::exception& e) {
        logger().warning("stroke overlay error: ", e.what());
    }
}

void SmartSelectSession::finalize_stroke() {
    // Makes a second call harmless: after a release has finished the stroke, leaving the mode
    // finds nothing to do and sends no further signal.
    if (stroke_.empty() && stroke_actors_.empty()) return;
    view::Plotter* plt = services_.plotter();
    if (vtkRenderer* renderer = plt ? plt->renderer() : nullptr)
        for (auto& actor : stroke_actors_) renderer->RemoveActor(actor);
    stroke_actors_.clear();
    stroke_.clear();
    // The overlay and the record are cleared even without a selector; only the snapshot, redraw
    // and signal need one.
    if (!selector_) return;
    frozen_snapshot = selector_->_sel;
    has_frozen_snapshot = true;
    if (!_after_paint_change()) refresh_visuals();
    update_run_btn();
    emit selection_changed();
}

// ---- hover marks ----

void SmartSelectSession::show_sphere_at(const Eigen::Vector3d& point, bool erase) {
    // Remembered before the early returns below, so that on_sphere_wheel can redraw the ring in
    // place.
    sphere_last_pos_ = point;
    sphere_last_erase_ = erase;
    clear_sphere_actor();
    view::Plotter* plt = services_.plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    if (!renderer) return;
    const auto basis = _camera_basis(renderer, point);
    if (!basis) return;
    try {
        const double r = sphere_radius();
        auto points = vtkSmartPointer<vtkPoints>::New();
        auto line = vtkSmartPointer<vtkCellArray>::New();
        line->InsertNextCell(CURSOR_SEGS);
        // d points away from the viewer, so the minus sign lifts the ring towards the camera. With
        // r = 2 it floats 3 units in front of the point, beyond the sphere's own front at 2, where
        // the surface is less likely to hide it.
        const Eigen::Vector3d lift = -1.5 * r * basis->d;
        for (int i = 0; i < CURSOR_SEGS; ++i) {
            // Dividing by CURSOR_SEGS - 1 makes the last index, 47, reach a full turn and close
            // the line.
            const double a = 2.0 * M_PI * i / (CURSOR_SEGS - 1);
            const Eigen::Vector3d p = point + lift + r * std::cos(a) * basis->ex + r * std::sin(a) * basis->ey;
            line->InsertCellPoint(points->InsertNextPoint(p.data()));
        }
        auto pd = vtkSmartPointer<vtkPolyData>::New();
        pd->SetPoints(points);
        pd->SetLines(line);
        const auto ring = [&](const std::array<double, 3>& colour, double width, double opacity) {
            auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
            mapper->SetInputData(pd);
            auto actor = vtkSmartPointer<vtkActor>::New();
            actor->SetMapper(mapper);
            actor->PickableOff();
            actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
            actor->GetProperty()->SetLineWidth(float(width));
            actor->GetProperty()->SetOpacity(opacity);
            actor->GetProperty()->LightingOff();
            renderer->AddActor(actor);
            sphere_actors_.push_back(actor);
        };
        // The wide black ring goes in first and the narrow coloured one after it, which leaves a
        // dark rim that stays readable on light surfaces. Both share the same geometry.
        ring({0, 0, 0}, 5, 0.8);
        ring(erase ? std::array<double, 3>{1.0, 0.2, 0.2} : std::array<double, 3>{0.2, 0.9, 0.3}, 2, 0.9);
        plt->render();
    } catch (const std::exception& e) {
        logger().debug("show_sphere_at error: ", e.what());
    }
}

// Removes the ring without rendering, so callers that do not draw afterwards have to render
// themselves. The last position is kept.
void SmartSelectSession::clear_sphere_actor() {
    view::Plotter* plt = services_.plotter();
    if (vtkRenderer* renderer = plt ? plt->renderer() : nullptr)
        for (auto& actor : sphere_actors_) renderer->RemoveActor(actor);
    sphere_actors_.clear();
}

void SmartSelectSession::show_paint_hover(FaceId face, bool erase) {
    if (face < 0) return clear_paint_hover();
    // Mouse moves within one triangle end here, without building a new actor or rendering.
    if (face == hover_face_ && erase == hover_erase_ && hover_actor_) return;
    view::Plotter* plt = services_.plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    if (!selector_ || !renderer || face >= selector_->_faces.rows()) return;
    clear_paint_hover();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(faces_polydata(engine_points(), selector_->_faces, FaceSet{face}));
    hover_actor_ = vtkSmartPointer<vtkActor>::New();
    hover_actor_->SetMapper(mapper);
    hover_actor_->PickableOff();
    hover_actor_->GetProperty()->SetRepresentationToWireframe();
    hover_actor_->GetProperty()->SetLineWidth(3);
    if (erase)
        hover_actor_->GetProperty()->SetColor(1.0, 0.0, 0.0);
    else
        hover_actor_->GetProperty()->SetColor(0.2, 1.0, 0.1);
    renderer->AddActor(hover_actor_);
    // Set after clear_paint_hover, which resets the face to -1; set earlier, the check above would
    // not recognise the triangle on the next move.
    hover_face_ = face;
    hover_erase_ = erase;
    plt->render();
}

void SmartSelectSession::clear_paint_hover() {
    view::Plotter* plt = services_.plotter();
    if (hover_actor_)
        if (vtkRenderer* renderer = plt ? plt->renderer() : nullptr) renderer->RemoveActor(hover_actor_);
    // Dropped even when the renderer is gone, so the next hover builds a new actor instead of
    // taking the old one as shown.
    hover_actor_ = nullptr;
    hover_face_ = -1;
}

}  // namespace morcela::smart_select
