/*
 * Turns the mouse, wheel and key events of the VTK interactor into brush strokes on the body and
 * shows the painted faces as an overlay. The press and the moves queue dabs, drain() merges them
 * into segments for the painter thread, and take_painted() collects the results, pushes the undo
 * steps and fills the overlay blocks. flush_overlay() turns the changed blocks into VTK data at
 * the start of the next frame. The methods that read the journal call settle() first, so that dabs
 * still queued are in it. The painter and the background encodes read the tool's soup in place, so
 * both must have ended before it goes away.
 */
#include "colorize/colorize_brush.hpp"

#include "colorize/colorize_tool.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "smart_select/camera_basis.hpp"
#include "view/brush_keys.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QWheelEvent>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_brush"); }

vtkRenderWindowInteractor* interactor_of(const ColorizeTool& tool) {
    view::Plotter* plt = tool.services().plotter();
    return plt ? plt->interactor() : nullptr;
}

const std::string OVERLAY_NAME = "colorize_brush_overlay_";
const std::string EDGES_NAME = "colorize_brush_edges_";
// Faces of one overlay block: a dab redraws the few blocks around it, whatever was painted elsewhere.
constexpr int OVERLAY_BLOCK_BITS = 12;
// The low 12 bits of a face number are its slot and the rest is its block's key: face 10000 lies
// in block 2, slot 1808, since 2 * 4096 + 1808 = 10000.
constexpr std::int64_t OVERLAY_BLOCK_MASK = (std::int64_t(1) << OVERLAY_BLOCK_BITS) - 1;
// The face of a queued release that follows every dab of its stroke, and of a segment that
// paints nothing.
constexpr std::int64_t END_ONLY = -2;

// Alt + wheel arrives as a horizontal delta on some platforms; the view reads only vertical ones.
class BrushWheelAltFilter : public QObject {
public:
    BrushWheelAltFilter(ColorizeBrush* brush, QObject* parent) : QObject(parent), brush_(brush) {}

protected:
    // Takes only Alt turns with a horizontal delta and no vertical one; other wheel events go on
    // to the widget. Returning true ends the event here, so the view does not see it as well.
    // Exceptions are caught because they must not travel through Qt's event dispatch.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return QObject::eventFilter(watched, event);
        try {
            auto* wheel = static_cast<QWheelEvent*>(event);
            if (!wheel->modifiers().testFlag(Qt::AltModifier) || wheel->angleDelta().y() != 0 ||
                wheel->angleDelta().x() == 0)
                return false;
            brush_->on_wheel(wheel->angleDelta().x() > 0 ? 1 : -1);
            return true;
        } catch (const std::exception& e) {
            logger().warning("brush ALT wheel filter error: ", e.what());
            return false;
        }
    }

private:
    ColorizeBrush* brush_;
};

// Expects three floats and three colour bytes per point, so rgb must be at least as long as the
// points it goes with. Eighteen floats give 6 points and 2 triangles, with offsets 0, 3, 6 and
// connectivity 0 to 5. No point is shared between triangles, which lets each corner keep its own
// colour.
vtkSmartPointer<vtkPolyData> soup_polydata(const std::vector<float>& points, const std::vector<std::uint8_t>& rgb) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    const vtkIdType n = vtkIdType(points.size() / 3);
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(n);
    std::copy(points.begin(), points.begin() + 3 * n, coords->GetPointer(0));
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetData(coords);
    // Triangle t uses points 3t, 3t + 1, 3t + 2.
    const vtkIdType tris = n / 3;
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    // One entry more than there are triangles: the last offset closes the last cell.
    offsets->SetNumberOfValues(tris + 1);
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfValues(3 * tris);
    vtkIdType* off = offsets->GetPointer(0);
    vtkIdType* con = connectivity->GetPointer(0);
    for (vtkIdType t = 0; t <= tris; ++t) off[t] = 3 * t;
    for (vtkIdType i = 0; i < 3 * tris; ++i) con[i] = i;
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(n);
    std::copy(rgb.begin(), rgb.begin() + 3 * n, colours->GetPointer(0));
    pd->SetPoints(pts);
    pd->SetPolys(cells);
    pd->GetPointData()->AddArray(colours);
    pd->GetPointData()->SetActiveScalars("RGB");
    return pd;
}

// Draws one connected line through the given points, in order. Lighting is off so that the colour
// shows as given, and the actor is not pickable so that the cell picker in pick() cannot land on
// the cursor.
vtkSmartPointer<vtkActor> polyline_actor(const std::vector<Eigen::Vector3d>& line, const std::array<double, 3>& colour,
                                         double width, double opacity) {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->InsertNextCell(vtkIdType(line.size()));
    for (const Eigen::Vector3d& p : line) cells->InsertCellPoint(pts->InsertNextPoint(p.x(), p.y(), p.z()));
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetLines(cells);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->SetLineWidth(float(width));
    actor->GetProperty()->SetOpacity(opacity);
    actor->GetProperty()->LightingOff();
    actor->PickableOff();
    return actor;
}

// A mapper drawing the named point colours as they are, pulled toward the camera by offset.
vtkSmartPointer<vtkPolyDataMapper> direct_colour_mapper(const char* array, double offset) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    // The array is chosen by name and not by the active scalars, so the fill and the edges can
    // share one polydata, each with its own colours.
    mapper->SetScalarModeToUsePointFieldData();
    mapper->SelectColorArray(array);
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
    mapper->SetResolveCoincidentTopologyToPolygonOffset();
    mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(offset, offset);
    return mapper;
}

}  // namespace

// Owned by the tool; the session's end (cleanup) takes its observers and actors away.
ColorizeBrush::ColorizeBrush(ColorizeTool& tool) : tool_(tool) {}

// The frame observer calls back into this object and the encodes hold a plain pointer to the soup,
// so both are ended here, after the painter, while everything they use still exists.
ColorizeBrush::~ColorizeBrush() {
    if (painter_) painter_->stop();
    unwatch_frames();
    wait_for_encodes();
}

double ColorizeBrush::radius() const { return ColorizeTool::brush_radius(); }

// The value is clamped before it is stored and then read back for the labels, so they show the
// radius in force and not the one asked for. It is kept by ColorizeTool, outside this object.
void ColorizeBrush::set_radius(double r) {
    ColorizeTool::brush_radius() = std::clamp(r, RADIUS_MIN, RADIUS_MAX);
    auto& refs = tool_.panel();
    const QString value = QString::number(radius(), 'f', 1);
    if (refs.brush_val_lbl) refs.brush_val_lbl->setText(value);
    if (refs.status) refs.status->setText(QStringLiteral("Brush r=%1mm").arg(value));
}

// The slider counts tenths: a radius of 2.5 stands at 25. Rounding absorbs the small errors that
// repeated steps leave in the radius, and the blocked signals keep this move from being taken for
// one by the user.
void ColorizeBrush::sync_slider() {
    auto& refs = tool_.panel();
    if (refs.brush_slider) {
        const QSignalBlocker block(refs.brush_slider);
        refs.brush_slider->setValue(int(std::lround(radius() * 10.0)));
    }
    if (refs.brush_val_lbl) refs.brush_val_lbl->setText(QString::number(radius(), 'f', 1));
}

// The keys as they are now, from modifiers_ when that source is set and from the window system
// otherwise. The poll needs this because it runs without an event; handlers of an event use
// event_ctrl_alt() instead.
std::pair<bool, bool> ColorizeBrush::ctrl_alt() const {
    if (modifiers_) return modifiers_();
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    return {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier)};
}

// The keys as the interactor recorded them with its latest event. They can differ from ctrl_alt()
// when the event is handled late.
std::pair<bool, bool> ColorizeBrush::event_ctrl_alt() const {
    vtkRenderWindowInteractor* iren = interactor_of(tool_);
    if (!iren) return {false, false};
    return {iren->GetControlKey() != 0, iren->GetAltKey() != 0};
}

void ColorizeBrush::render() {
    if (view::Plotter* plt = tool_.services().plotter()) plt->render();
}

void ColorizeBrush::toggle() {
    if (mode_)
        exit();
    else
        enter();
}

// Brings the panel in line with the mode. Signals are blocked on the buttons, so setting them does
// not set off their handlers and change the mode again. A panel without some of the widgets is
// fine: each is checked first.
void ColorizeBrush::sync_widgets(bool on) {
    auto& refs = tool_.panel();
    if (refs.brush_btn) {
        const QSignalBlocker block(refs.brush_btn);
        refs.brush_btn->setChecked(on);
    }
    if (on && refs.mode_paint) {
        const QSignalBlocker block(refs.mode_paint);
        refs.mode_paint->setChecked(true);
    }
    if (!on && refs.mode_select) {
        const QSignalBlocker block(refs.mode_select);
        refs.mode_select->setChecked(true);
    }
    if (refs.brush_slider_row) refs.brush_slider_row->setVisible(on);
    if (refs.brush_help) refs.brush_help->setVisible(on);
}

// Returns false, with the button set back, when there is no soup to paint on. The session's other
// modes are left first; a failure there does not keep the brush from starting.
bool ColorizeBrush::enter() {
    if (!tool_.soup()) {
        logger().debug("Brush: the body gives no soup");
        sync_widgets(false);
        return false;
    }
    if (auto* session = tool_.session()) {
        try {
            session->exit_paint_mode();
            session->exit_sphere_mode();
        } catch (const std::exception&) {
        }
    }
    mode_ = true;
    painting_ = false;
    anchor_.reset();
    install_callbacks();
    sync_widgets(true);
    sync_slider();
    // Storing the current radius again clamps it and fills the label and the status line.
    set_radius(radius());
    return true;
}

// Settles first, so that dabs still queued are painted and their undo step is pushed before the
// mode ends. The painter, the journal and the overlay stay: the strokes remain visible and can be
// read or restored after the brush is put down.
void ColorizeBrush::exit() {
    settle();
    mode_ = false;
    painting_ = false;
    anchor_.reset();
    if (poll_) poll_->stop();
    clear_cursor();
    remove_callbacks();
    if (vtkRenderWindowInteractor* iren = interactor_of(tool_))
        iren->SetInteractorStyle(view::make_trackball_style());
    sync_widgets(false);
    if (tool_.panel().status) tool_.panel().status->clear();
    render();
}

// Ends the session's use of the brush. A failing exit() is only logged, because the steps after it
// must run all the same: the painter and the encodes read the soup and have to be finished when
// this returns.
void ColorizeBrush::cleanup() {
    try {
        if (mode_) exit();
    } catch (const std::exception& e) {
        logger().debug("Brush exit failed: ", e.what());
    }
    // A drain whose timer is already set then finds nothing to post.
    pending_.clear();
    if (painter_) painter_->stop();
    remove_overlay();
    mode_ = false;
    wait_for_encodes();
}

// Starts by removing what an earlier call installed, so calling it twice does not handle an event
// twice. Without an interactor nothing is installed, the key poll included.
void ColorizeBrush::install_callbacks() {
    remove_callbacks();
    view::Plotter* plt = tool_.services().plotter();
    vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
    if (!iren) return;
    iren->SetInteractorStyle(view::make_trackball_style());
    const auto observe = [&](unsigned long event, float priority, view::FunctionCommand::Function fn) {
        observers_.push_back(view::add_function_observer(iren, event, priority, std::move(fn)));
    };
    // Ahead of the camera style: the press, moves and release of a stroke stop there, so the
    // drag moves no camera (no style is swapped in and out, which drew a frame each time).
    const auto observe_stroke = [&](unsigned long event, std::function<bool()> handle) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // The handler captures the command as a plain pointer: a smart pointer inside the
        // command's own function would keep the command alive for ever.
        vtkCommand* raw = command;
        command->set_function([this, raw, handle = std::move(handle)](vtkObject*, unsigned long) {
            if (!handle()) return;
            raw->SetAbortFlag(1);
            // The stroke asks for its own frames.
            if (view::Plotter* plotter = tool_.services().plotter())
                if (view::VtkView* widget = plotter->widget()) widget->event_taken();
        });
        observers_.push_back(iren->AddObserver(event, command, 1.0f));
    };
    // A move belongs to the brush only while a stroke is being painted. Otherwise it updates the
    // cursor and goes on to the camera style.
    observe_stroke(vtkCommand::MouseMoveEvent, [this] {
        const bool stroke = painting_;
        on_move();
        return stroke;
    });
    // The flag is read after on_press(), which sets it only when the press has a key held and hits
    // the body. A press that starts no stroke is left to the camera.
    observe_stroke(vtkCommand::LeftButtonPressEvent, [this] {
        on_press();
        return painting_;
    });
    // The flag is read before on_release() clears it, so the release that ends a stroke is kept
    // from the camera style, which never saw the press.
    observe_stroke(vtkCommand::LeftButtonReleaseEvent, [this] {
        const bool stroke = painting_;
        on_release();
        return stroke;
    });
    observe(vtkCommand::KeyPressEvent, 0.0f,
            [this, iren](vtkObject*, unsigned long) { on_key(view::brush_key_name(iren)); });
    try {
        for (const int sign : {1, -1}) {
            auto command = vtkSmartPointer<view::FunctionCommand>::New();
            vtkCommand* raw = command;
            command->set_function([this, sign, raw](vtkObject*, unsigned long) {
                try {
                    // The wheel event's own keys: a turn handled after the key came up still resizes.
                    const auto [ctrl, alt] = event_ctrl_alt();
                    // A turn without Ctrl or Alt is not aborted and reaches the camera as usual.
                    // The priority of 10 puts this handler ahead of the stroke observers and the
                    // style.
                    if (!mode_ || (!ctrl && !alt)) return;
                    raw->SetAbortFlag(1);
                    on_wheel(sign);
                } catch (const std::exception& e) {
                    logger().warning("brush wheel cb error: ", e.what());
                }
            });
            observers_.push_back(iren->AddObserver(
                sign > 0 ? vtkCommand::MouseWheelForwardEvent : vtkCommand::MouseWheelBackwardEvent, command, 10.0f));
        }
    } catch (const std::exception& e) {
        logger().warning("brush wheel observers failed: ", e.what());
    }
    if (QWidget* widget = tool_.services().view_widget()) {
        auto* filter = new BrushWheelAltFilter(this, this);
        widget->installEventFilter(filter);
        wheel_filter_ = filter;
    }
    // A key pressed or let go while the mouse rests brings no move event, so the keys are also
    // polled, twenty times a second. The timer is made once and reused each time the brush is
    // entered.
    if (!poll_) {
        poll_ = new QTimer(this);
        poll_->setInterval(50);
        connect(poll_, &QTimer::timeout, this, [this] { modifier_tick(); });
    }
    // Starting from no keys makes a Ctrl or Alt already held on entry count as a change at the
    // first tick, which shows the cursor at once.
    last_mods_ = {false, false};
    poll_->start();
}

// Undoes install_callbacks() except for the poll, which exit() stops. It may be called when
// nothing is installed. The filter is deleted later and not on the spot, so that it outlives an
// event it may be handling.
void ColorizeBrush::remove_callbacks() {
    view::Plotter* plt = tool_.services().plotter();
    if (vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr)
        for (unsigned long tag : observers_) iren->RemoveObserver(tag);
    observers_.clear();
    if (wheel_filter_) {
        if (QWidget* widget = tool_.services().view_widget()) widget->removeEventFilter(wheel_filter_);
        wheel_filter_->deleteLater();
    }
    wheel_filter_ = nullptr;
}

// Acts only when the keys differ from the last ones seen, by the poll or by a mouse event. With
// both keys up the anchor goes too, so a straight stroke can continue an earlier one only while a
// key stays down. Any other change is handled like a move at the current position.
void ColorizeBrush::modifier_tick() {
    if (!mode_) {
        if (poll_) poll_->stop();
        return;
    }
    const auto mods = ctrl_alt();
    if (mods == last_mods_) return;
    last_mods_ = mods;
    if (!mods.first && !mods.second) {
        anchor_.reset();
        clear_cursor();
        render();
        return;
    }
    move_with(mods);
}

// Gives the body face under the mouse and the point hit, or nothing. The depth buffer is asked
// first and the cell picker only when that finds no point. The point returned is the one picked,
// not its projection on the face.
std::optional<std::pair<std::int64_t, Eigen::Vector3d>> ColorizeBrush::pick() {
    try {
        view::Plotter* plt = tool_.services().plotter();
        vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
        vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
        if (!renderer || !iren) return std::nullopt;
        const int* pos = iren->GetEventPosition();
        std::optional<Eigen::Vector3d> point;
        if (const auto world = view::zbuffer_pick(renderer, pos[0], pos[1]))
            point = Eigen::Vector3d((*world)[0], (*world)[1], (*world)[2]);
        if (!point) {
            auto picker = vtkSmartPointer<vtkCellPicker>::New();
            picker->SetTolerance(0.001);
            if (picker->Pick(pos[0], pos[1], 0, renderer) && picker->GetCellId() >= 0) {
                double p[3];
                picker->GetPickPosition(p);
                point = Eigen::Vector3d(p[0], p[1], p[2]);
            }
        }
        if (!point) return std::nullopt;
        const auto nearest = tool_.services().nearest_body_cell({point->x(), point->y(), point->z()});
        // What was hit may be something other than the body. The limit is on the squared distance,
        // so it stands for half a unit: a point 0.4 away gives 0.16 and passes, one 0.6 away gives
        // 0.36 and is refused.
        if (!nearest || nearest->distance2 > 0.25) return std::nullopt;
        return std::make_pair(std::int64_t(nearest->cell), *point);
    } catch (const std::exception& e) {
        logger().warning("brush pick error: ", e.what());
        return std::nullopt;
    }
}

// Starts a stroke when Ctrl or Alt is held and the mouse is on the body. In the other cases
// painting_ stays as it was and nothing is queued.
void ColorizeBrush::on_press() {
    try {
        if (!mode_) return;
        // The keys of the press itself: the keyboard may have moved on since it was made.
        last_mods_ = event_ctrl_alt();
        const auto [ctrl, alt] = last_mods_;
        if (!ctrl && !alt) return;
        if (ctrl) {
            try {
                // Painting needs a palette slot for the current colour, and a refusal ends the
                // press here. An exception from the check is only logged and the stroke goes on.
                // Erasing needs no slot.
                if (!tool_.ensure_palette_slot(tool_.current_rgb())) return;
            } catch (const std::exception& e) {
                logger().debug("Palette guard failed: ", e.what());
            }
        }
        const auto hit = pick();
        if (!hit) return;
        painting_ = true;
        // Ctrl wins when both keys are held. The choice is kept for the whole stroke: changing
        // keys halfway does not turn paint into eraser.
        erase_ = alt && !ctrl;
        // The press's dab waits in the queue with the moves, so that the press returns at once;
        // a straight stroke starts from the anchor.
        PendingDab first;
        first.pos = hit->second;
        first.face = hit->first;
        first.starts = true;
        // Copied before queue_dab() moves the anchor to this press. With Ctrl held, a click at A
        // and then one at B therefore paints the straight line from A to B.
        first.from = anchor_;
        first.erase = erase_;
        first.rgb = tool_.current_rgb();
        queue_dab(first);
    } catch (const std::exception& e) {
        logger().warning("brush on_press error: ", e.what());
    }
}

void ColorizeBrush::on_move() {
    // The poll takes it from the event's keys: Ctrl seen up at its next tick (as after a quick
    // Ctrl+click it never saw) takes the cursor and the anchor away.
    last_mods_ = event_ctrl_alt();
    move_with(last_mods_);
}

void ColorizeBrush::move_with(std::pair<bool, bool> keys) {
    try {
        if (!mode_) return;
        const auto [ctrl, alt] = keys;
        // Letting go of both keys during a stroke pauses it: no dabs are queued, but painting_
        // stays set until the button comes up, and pressing a key again resumes the stroke.
        if (!ctrl && !alt) {
            if (cursor_shown()) {
                clear_cursor();
                render();
            }
            return;
        }
        const auto hit = pick();
        // Off the body there is no dab. If the stroke comes back onto it, the next segment starts
        // from the last queued position, so the gap is bridged in a straight line.
        if (!hit) {
            clear_cursor();
            render();
            return;
        }
        // During a stroke the cursor shows what the stroke does, whatever the keys say now.
        show_cursor(hit->second, painting_ ? erase_ : (alt && !ctrl));
        if (painting_) {
            PendingDab next;
            next.pos = hit->second;
            next.face = hit->first;
            next.erase = erase_;
            next.rgb = tool_.current_rgb();
            queue_dab(next);
        }
        render();
    } catch (const std::exception& e) {
        logger().warning("brush on_move error: ", e.what());
    }
}

// Marks the end of the stroke, which take_painted() needs to start the encode. If dabs are still
// queued the last one carries the mark; otherwise a dab that paints nothing is queued for it.
void ColorizeBrush::on_release() {
    if (painting_) {
        if (!pending_.empty()) {
            pending_.back().ends = true;
        } else {
            // Every dab of the stroke is posted already: its end follows them.
            PendingDab end;
            end.ends = true;
            end.face = END_ONLY;
            queue_dab(end);
        }
    }
    painting_ = false;
}

// Makes and starts the painter at its first use, and gives null while there is no soup. The
// painter keeps a reference to the soup, not a copy.
BrushPainter* ColorizeBrush::painter() {
    if (painter_) return painter_;
    const auto& soup = tool_.soup();
    if (!soup) return nullptr;
    painter_ = new BrushPainter(*soup, this);
    // painted() is emitted on the painter's thread; the queued connection runs take_painted() on
    // this object's thread, where widgets and VTK may be touched.
    connect(painter_, &BrushPainter::painted, this, &ColorizeBrush::take_painted, Qt::QueuedConnection);
    painter_->start();
    return painter_;
}

void ColorizeBrush::queue_dab(const PendingDab& dab) {
    pending_.push_back(dab);
    // The end mark carries no position of its own, so it must not move the anchor.
    if (dab.face != END_ONLY) anchor_ = dab.pos;
    // One timer serves all the dabs queued until it fires.
    if (drain_posted_) return;
    drain_posted_ = true;
    // After the events already queued: the moves that came while the GUI thread was busy join
    // this drain.
    QTimer::singleShot(0, this, [this] {
        drain_posted_ = false;
        drain();
    });
}

// Posts the queued dabs to the painter in order. The positions of one stroke queued since the
// last drain are merged: the path through them is kept within a twentieth of the radius by
// segments of at most twice the radius, each painted as one capsule, so that a frame slower
// than the mouse costs the painted length, not the number of moves.
void ColorizeBrush::drain() {
    if (pending_.empty()) return;
    BrushPainter* worker = painter();
    view::Plotter* plt = tool_.services().plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    // With nowhere to paint, the dabs are dropped but still counted as handled, so the count of
    // positions does not fall behind.
    if (!worker || !renderer) {
        dabs_ += pending_.size();
        pending_.clear();
        return;
    }
    const bool preview = tool_.services().triangles_preview();
    // Read once for the whole drain and not when a dab is queued: dabs waiting while the wheel
    // turns are painted at the new size.
    const double r = radius();
    while (!pending_.empty()) {
        if (pending_.front().face == END_ONLY) {
            // A release after every dab of its stroke was posted.
            BrushPainter::Segment end;
            end.stroke = stroke_;
            // The end is no mouse position, so it adds nothing to the count of dabs. Its radius
            // stays at zero, which makes the painter skip the footprints.
            end.dabs = 0;
            end.ends = true;
            end.seed = END_ONLY;
            pending_.pop_front();
            ++in_flight_;
            worker->post(end);
            continue;
        }
        if (pending_.front().starts) {
            // Numbers go up at the first dab of a stroke, so the segments and the end mark that
            // follow share its number, and the painter can tell by it when to take a new undo
            // snapshot.
            ++stroke_;
            stroke_from_ = pending_.front().from;
        }
        // The run of one stroke: up to its end or the next stroke's start.
        std::size_t run = 1;
        while (run < pending_.size() && !pending_[run - 1].ends && !pending_[run].starts && pending_[run].face != END_ONLY) ++run;
        // The number of positions this segment takes in. The first is taken however far away it
        // is, so a long straight stroke from the anchor remains one capsule; the limits below
        // apply only to merging further ones.
        std::size_t take = 1;
        // A stroke that starts without an anchor starts with a round dab at the press.
        const std::optional<Eigen::Vector3d> origin = stroke_from_;
        const auto basis = origin ? smart_select::_camera_basis(renderer, *origin) : std::nullopt;
        if (basis && run > 1) {
            // Positions are compared in two coordinates measured from the origin of the segment,
            // so the tolerance and the length limit ignore differences in the remaining direction.
            const auto planar = [&](const Eigen::Vector3d& p) {
                const Eigen::Vector3d q = p - *origin;
                return Eigen::Vector2d(q.dot(basis->ex), q.dot(basis->ey));
            };
            // The farthest position the segment from where the stroke stands reaches while
            // passing within the tolerance of every position before it.
            const Eigen::Vector2d a(0, 0);
            // With r = 10 the tolerance is 0.5 and the longest merged segment 20. Positions (5,
            // 0), (10, 0.3) and (18, 0) become one segment to (18, 0), as the first two lie 0 and
            // 0.3 from it. A fourth at (25, 0) is beyond 20 and waits for the next segment.
            for (std::size_t k = 1; k < run; ++k) {
                const Eigen::Vector2d b = planar(pending_[k].pos);
                if ((b - a).norm() > 2.0 * r) break;
                const Eigen::Vector2d ab = b - a;
                const double len2 = ab.squaredNorm();
                bool within = true;
                for (std::size_t m = 0; m < k && within; ++m) {
                    const Eigen::Vector2d c = planar(pending_[m].pos);
                    // Clamping measures to the segment and not to the endless line. With r = 10,
                    // going out to (8, 0) and back to (3, 0) gives a distance of 5, so the turning
                    // point is not lost. A segment of zero length is measured from its start.
                    const double t = len2 > 0 ? std::clamp((c - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
                    within = (a + t * ab - c).norm() <= 0.05 * r;
                }
                if (!within) break;
                take = k + 1;
            }
        }
        // A copy, because the entry is popped next. Only the last position taken can carry the end
        // mark, since a run stops right after one.
        const PendingDab last = pending_[take - 1];
        for (std::size_t k = 0; k < take; ++k) pending_.pop_front();
        const auto at = smart_select::_camera_basis(renderer, last.pos);
        BrushPainter::Segment segment;
        segment.stroke = stroke_;
        segment.from = stroke_from_;
        segment.to = last.pos;
        segment.seed = last.face;
        segment.radius = r;
        segment.rgb = last.erase ? std::nullopt : std::optional<colorize::Rgb>(last.rgb);
        segment.dabs = take;
        segment.ends = last.ends;
        // The triangles preview needs other display arrays than the painter makes, so there the
        // painter only reports the changed faces and rebuild_overlay() does the rest.
        segment.arrays = !preview;
        // Moved on even when this segment cannot be painted, so the next one starts where the
        // mouse was.
        stroke_from_ = last.pos;
        if (!at) {
            // No view basis here: the positions count, nothing is painted.
            segment.seed = END_ONLY;
            segment.radius = 0.0;
        } else {
            segment.basis = colorize::ViewBasis{at->d, at->ex, at->ey};
        }
        ++in_flight_;
        worker->post(std::move(segment));
    }
}

// The painter's results: the stroke's undo step before its first change, the overlay of the
// faces that changed.
void ColorizeBrush::take_painted() {
    if (!painter_) return;
    std::vector<std::int64_t> recompute;
    bool drawn = false;
    for (BrushPainter::Result& result : painter_->take_results()) {
        // The minimum keeps the unsigned count from wrapping below zero.
        in_flight_ -= std::min(in_flight_, std::size_t(1));
        dabs_ += result.dabs;
        if (result.dabs > 0) ++segments_;
        painter_seconds_ += result.seconds;
        // The undo step pairs the tool's face colours with the journal from before the stroke. The
        // painter sends that snapshot only with the stroke's first change, so a stroke gives one
        // step, and none when it changes nothing.
        if (result.before) {
            ColourUndoEntry before;
            before.table = tool_.face_rgb();
            before.journal = std::make_shared<const colorize::StrokeJournal::Snapshot>(std::move(*result.before));
            tool_.push_color_undo(std::move(before));
        }
        // Remembered beyond this call, because a stroke's changes and its end may arrive in
        // different batches.
        if (!result.changed.empty()) changed_stroke_ = result.stroke;
        if (result.arrays) {
            for (auto& [face, arrays] : result.faces) {
                block_of(face).set(std::size_t(face & OVERLAY_BLOCK_MASK), std::move(arrays));
                drawn = true;
            }
        } else {
            // Faces of several results are gathered and rebuilt in one go after the loop.
            recompute.insert(recompute.end(), result.changed.begin(), result.changed.end());
        }
        // A stroke that changed nothing has nothing to encode.
        if (result.ends && changed_stroke_ == result.stroke) encode_in_background();
    }
    if (!recompute.empty()) rebuild_overlay(recompute);
    if (drawn) {
        overlay_dirty_ = true;
        watch_frames();
        render();
    }
}

// Brings the journal, the undo steps and the overlay blocks up to date with every dab queued so
// far, and blocks the calling thread meanwhile. A drain timer or painted() signal still on its way
// then finds nothing left to do.
void ColorizeBrush::settle() {
    drain();
    if (!painter_) return;
    painter_->wait_idle();
    take_painted();
}

bool ColorizeBrush::has_strokes() {
    settle();
    return painter_ && painter_->with_journal([](const colorize::StrokeJournal& j) { return j.has_strokes(); });
}

// Settles like the other readers, so a colour used only by dabs still waiting is listed too.
// Without a painter nothing has been painted and the list is empty.
std::vector<colorize::Rgb> ColorizeBrush::journal_colors() {
    settle();
    if (!painter_) return {};
    return painter_->with_journal([](const colorize::StrokeJournal& j) { return j.journal_colors(); });
}

colorize::StrokeJournal::Snapshot ColorizeBrush::snapshot() {
    settle();
    if (!painter_) return {};
    return painter_->with_journal([](const colorize::StrokeJournal& j) { return j.snapshot(); });
}

void ColorizeBrush::on_wheel(int sign) {
    try {
        if (!mode_) return;
        set_radius(radius() + sign * RADIUS_STEP);
        sync_slider();
        // No mouse move comes with a wheel turn, so the cursor is redrawn at its last position to
        // show the new size.
        if (cursor_pos_) show_cursor(*cursor_pos_, cursor_erase_);
        render();
    } catch (const std::exception& e) {
        logger().debug("brush wheel error: ", e.what());
    }
}

void ColorizeBrush::on_key(const std::string& key_in) {
    try {
        std::string key = key_in;
        // The cast to unsigned char matters: std::tolower is undefined for negative values other
        // than EOF.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key == "escape" || key == "esc") {
            // exit() removes the observer this call comes from, so nothing but the return follows.
            exit();
            return;
        }
        double step = 0;
        // The equal and underscore keys count too, since on many layouts they share a key with
        // plus and minus and differ only by Shift. A step left at zero means the key is not for
        // the brush.
        if (key == "plus" || key == "equal" || key == "kp_add") step = RADIUS_STEP;
        if (key == "minus" || key == "underscore" || key == "kp_subtract") step = -RADIUS_STEP;
        if (step == 0) return;
        set_radius(radius() + step);
        sync_slider();
        if (cursor_pos_) show_cursor(*cursor_pos_, cursor_erase_);
        render();
    } catch (const std::exception& e) {
        logger().debug("brush key error: ", e.what());
    }
}

colorize::BrushRegions ColorizeBrush::get_regions() {
    settle();
    if (!painter_) return {};
    return painter_->with_journal([](const colorize::StrokeJournal& j) { return j.get_regions(); });
}

// The order matters: settling may collect the end of a stroke and start one more encode, which the
// wait then includes. The object returned is the one the encodes write to, so a later stroke adds
// to it.
std::shared_ptr<const colorize::StrokeStrings> ColorizeBrush::encoded_strokes() {
    settle();
    wait_for_encodes();
    return strings_;
}

// Blocks until the background encodes are done. Afterwards none of them reads the soup any longer.
void ColorizeBrush::wait_for_encodes() {
    for (std::future<void>& f : encodes_) f.wait();
    encodes_.clear();
}

// The journal as it is now, encoded on another thread; the encodes run one after the other,
// each skipping what the one before did.
void ColorizeBrush::encode_in_background() {
    const auto& soup = tool_.soup();
    if (!soup || !painter_) return;
    // Only finished futures are dropped. Destroying an unfinished one from std::async would block
    // this thread until its encode ended.
    std::erase_if(encodes_, [](const std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // Every region of the journal has its envelope filled when it is made: threads may read it.
    colorize::StrokeJournal::Snapshot snap =
        painter_->with_journal([](const colorize::StrokeJournal& j) { return j.snapshot(); });
    if (snap.empty()) return;
    const colorize::SoupView* view = &*soup;  // kept until the encodes end (cleanup waits for them)
    // The async policy makes it start at once; a deferred task would run only when waited for. The
    // snapshot is moved in and the string store is shared, so neither depends on what the brush
    // does next.
    encodes_.push_back(std::async(std::launch::async, [strings = strings_, snap = std::move(snap), view] {
        try {
            strings->encode(snap, [view](std::int64_t f) {
                return std::array<Eigen::Vector3d, 3>{view->vertex(f, 0), view->vertex(f, 1), view->vertex(f, 2)};
            });
        } catch (const std::exception& e) {
            logger().debug("strokes not encoded ahead: ", e.what());
        }
    }));
}

// Settles first: a segment painted after the journal is replaced would land on top of the restored
// state. painter() makes a painter if there is none yet, because the journal lives in it.
void ColorizeBrush::restore(const colorize::StrokeJournal::Snapshot& snap) {
    settle();
    if (!painter() ) return;
    const std::vector<std::int64_t> changed =
        painter_->with_journal([&snap](colorize::StrokeJournal& j) { return j.restore(snap); });
    // A stroke still held after an undo takes a new undo step at its next change.
    painter_->restart_stroke();
    if (!changed.empty()) rebuild_overlay(changed);
}

// Works out the display of the given faces again, or of all faces when no list is given. It only
// fills the blocks; the VTK data follow at the next frame or the next call of overlay().
void ColorizeBrush::rebuild_overlay(const std::optional<std::vector<std::int64_t>>& dirty) {
    try {
        const auto& soup = tool_.soup();
        std::vector<std::int64_t> faces;
        if (dirty) {
            faces = *dirty;
        } else {
            // The faces now on show are included so that those the journal no longer holds get
            // cleared, and the journal's own faces are added for those not drawn yet. A face found
            // in both is set twice, to the same result.
            for (const auto& [key, block] : blocks_)
                for (std::size_t slot = 0; slot < block.faces.size(); ++slot)
                    if (block.faces[slot].point_count()) faces.push_back((key << OVERLAY_BLOCK_BITS) + std::int64_t(slot));
            if (painter_)
                for (const auto& record : painter_->with_journal([](const colorize::StrokeJournal& j) { return j.snapshot(); }))
                    faces.push_back(record->face);
        }
        const bool preview = tool_.services().triangles_preview();
        const auto& table = tool_.face_rgb();
        // The face's colour in the tool's table, or none for a number outside it.
        const auto base = [&table](std::int64_t f) -> std::optional<colorize::Rgb> {
            if (f < 0 || std::size_t(f) >= table.size()) return std::nullopt;
            return table[std::size_t(f)];
        };
        std::vector<colorize::StrokeJournal::Record> records;
        if (painter_)
            painter_->with_journal([&](const colorize::StrokeJournal& j) {
                // One record per face, in the same order, so the index pairs them below. Only this
                // lookup holds the painter's lock; the triangles are worked out after it is
                // released.
                for (std::int64_t f : faces) records.push_back(j.record(f));
                return 0;
            });
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const std::int64_t f = faces[i];
            // Left empty when there is no record or no soup, which clears the slot.
            std::optional<colorize::FaceArrays> arrays;
            if (soup && i < records.size() && records[i])
                arrays = colorize::StrokeJournal::face_arrays(*soup, *records[i], preview, base);
            block_of(f).set(std::size_t(f & OVERLAY_BLOCK_MASK), std::move(arrays));
        }
        if (faces.empty() && dirty) return;
        overlay_dirty_ = true;
        watch_frames();
    } catch (const std::exception& e) {
        logger().debug("brush overlay rebuild failed: ", e.what());
    }
}

// Replaces the display of one face and keeps the number of slots that hold points. With 3 painted,
// filling an empty slot gives 4, replacing a filled one 3 + 1 - 1 = 3, and clearing one 2. The
// slots are allocated at the first call, 4096 per block.
void ColorizeBrush::OverlayBlock::set(std::size_t slot, std::optional<colorize::FaceArrays> arrays) {
    if (faces.empty()) faces.resize(std::size_t(1) << OVERLAY_BLOCK_BITS);
    colorize::FaceArrays& at = faces[slot];
    const bool was = at.point_count() > 0;
    at = arrays ? std::move(*arrays) : colorize::FaceArrays{};
    const bool now = at.point_count() > 0;
    painted = painted + (now ? 1 : 0) - (was ? 1 : 0);
    dirty = true;
}

// Creates the block when it is missing. One that ends up with nothing painted is removed by
// flush_overlay().
ColorizeBrush::OverlayBlock& ColorizeBrush::block_of(std::int64_t face) { return blocks_[face >> OVERLAY_BLOCK_BITS]; }

// Flushes first, so the actor is up to date without waiting for a frame. With several blocks the
// first one that has an actor is given, and null when nothing is painted.
vtkActor* ColorizeBrush::overlay() {
    flush_overlay();
    for (const auto& [key, block] : blocks_)
        if (block.actor) return block.actor;
    return nullptr;
}

// Installs the observer once. Changes made between two frames then cost one rebuild per block,
// however many results brought them.
void ColorizeBrush::watch_frames() {
    if (frame_observer_) return;
    view::Plotter* plt = tool_.services().plotter();
    vtkRenderWindow* window = plt ? plt->render_window() : nullptr;
    if (!window) return;
    // Ahead of every other observer of the frame's start: the blocks are part of this frame.
    frame_observer_ = view::add_function_observer(window, vtkCommand::StartEvent, 10.0f,
                                                  [this](vtkObject*, unsigned long) { flush_overlay(); });
    // Kept so that the observer is later removed from the window it was added to.
    watched_window_ = window;
}

void ColorizeBrush::unwatch_frames() {
    if (!frame_observer_) return;
    // The window may be gone already (the brush ends with the main window).
    if (vtkRenderWindow* window = watched_window_) window->RemoveObserver(frame_observer_);
    frame_observer_ = 0;
    watched_window_ = nullptr;
}

// Rebuilds the blocks marked dirty and leaves the others as they are. The flags are cleared before
// the work, so a failure is logged once and not again at each frame; the next change marks the
// block anew.
void ColorizeBrush::flush_overlay() {
    if (!overlay_dirty_) return;
    overlay_dirty_ = false;
    try {
        view::Plotter* plt = tool_.services().plotter();
        const bool preview = tool_.services().triangles_preview();
        for (auto it = blocks_.begin(); it != blocks_.end();) {
            OverlayBlock& block = it->second;
            const std::string name = OVERLAY_NAME + std::to_string(it->first);
            const std::string edges_name = EDGES_NAME + std::to_string(it->first);
            if (!block.dirty) {
                ++it;
                continue;
            }
            block.dirty = false;
            // A block with nothing left to show gives up its actors and its slots. The iterator
            // comes from erase(), which is why the loop header does not advance it.
            if (block.painted == 0 || !plt) {
                if (plt) {
                    plt->remove_actor(name, false);
                    plt->remove_actor(edges_name, false);
                }
                it = blocks_.erase(it);
                continue;
            }
            // Counts floats. A point has three floats and three colour bytes, so the same number
            // serves to reserve both arrays.
            std::size_t count = 0;
            for (const colorize::FaceArrays& arrays : block.faces) count += arrays.points.size();
            std::vector<float> points;
            std::vector<std::uint8_t> rgb;
            points.reserve(count);
            rgb.reserve(count);
            for (const colorize::FaceArrays& arrays : block.faces) {
                points.insert(points.end(), arrays.points.begin(), arrays.points.end());
                rgb.insert(rgb.end(), arrays.rgb.begin(), arrays.rgb.end());
            }
            vtkSmartPointer<vtkPolyData> pd = soup_polydata(points, rgb);
            // The actor is made once per block and kept; later rebuilds only give its mapper new
            // data.
            if (!block.actor) {
                vtkSmartPointer<vtkPolyDataMapper> mapper = direct_colour_mapper("RGB", -3.0);
                block.actor = vtkSmartPointer<vtkActor>::New();
                block.actor->SetMapper(mapper);
                block.actor->PickableOff();
                plt->add_actor(block.actor, name, false);
            }
            block.actor->GetMapper()->SetInputDataObject(pd);
            // In the triangles preview the same triangles are drawn a second time as lines, in a
            // tint worked out from the fill colours.
            if (preview) {
                std::vector<colorize::Rgb> colours(rgb.size() / 3);
                for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
                const std::vector<colorize::Rgb> tint = colorize::_edge_tint(colours);
                auto edge = vtkSmartPointer<vtkUnsignedCharArray>::New();
                edge->SetName("RGB_EDGE");
                edge->SetNumberOfComponents(3);
                edge->SetNumberOfTuples(vtkIdType(tint.size()));
                // Copies whole entries as raw bytes, which holds only while colorize::Rgb is
                // exactly three bytes with no padding.
                std::memcpy(edge->GetPointer(0), tint.data(), tint.size() * 3);
                pd->GetPointData()->AddArray(edge);
                if (!block.edges) {
                    // The offset is stronger than the fill's -3.0, so the lines come out in front
                    // of their own triangles.
                    vtkSmartPointer<vtkPolyDataMapper> edge_mapper = direct_colour_mapper("RGB_EDGE", -3.5);
                    edge_mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-2.0, -20000.0);
                    block.edges = vtkSmartPointer<vtkActor>::New();
                    block.edges->SetMapper(edge_mapper);
                    block.edges->GetProperty()->SetRepresentationToWireframe();
                    block.edges->GetProperty()->SetLineWidth(1.0f);
                    block.edges->PickableOff();
                    plt->add_actor(block.edges, edges_name, false);
                }
                block.edges->GetMapper()->SetInputDataObject(pd);
            } else if (block.edges) {
                // Reached only for a dirty block. After the preview is switched, rebuild_overlay()
                // has to run for all faces, or blocks that did not change keep their old look.
                plt->remove_actor(edges_name, false);
                block.edges = nullptr;
            }
            ++it;
        }
    } catch (const std::exception& e) {
        logger().debug("brush overlay rebuild failed: ", e.what());
    }
}

// Takes the overlay off the plotter and forgets its blocks, but leaves the journal alone: a
// rebuild without a list brings the painted faces back.
void ColorizeBrush::remove_overlay() {
    if (view::Plotter* plt = tool_.services().plotter())
        for (const auto& [key, block] : blocks_) {
            plt->remove_actor(OVERLAY_NAME + std::to_string(key), false);
            plt->remove_actor(EDGES_NAME + std::to_string(key), false);
        }
    blocks_.clear();
    overlay_dirty_ = false;
    unwatch_frames();
}

void ColorizeBrush::show_cursor(const Eigen::Vector3d& pos, bool erase) {
    try {
        view::Plotter* plt = tool_.services().plotter();
        vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
        if (!renderer) return;
        // Remembered before anything can fail, since a radius change redraws the cursor from here.
        cursor_pos_ = pos;
        cursor_erase_ = erase;
        const auto basis = smart_select::_camera_basis(renderer, pos);
        if (!basis) return;
        const double r = radius();
        // Moves all cursor lines off the picked point by one and a half radii, 3 units for a
        // radius of 2. The rings and the side lines use the same shift, so they meet.
        const Eigen::Vector3d lift = -1.5 * r * basis->d;
        const auto ring = [&](const Eigen::Vector3d& centre) {
            std::vector<Eigen::Vector3d> line;
            for (int k = 0; k < CURSOR_SEGS; ++k) {
                // Dividing by one less than the number of points makes the last fall on the first
                // and closes the ring: 5 points would stand at 0, 90, 180, 270 and 360 degrees.
                const double a = 2.0 * M_PI * k / (CURSOR_SEGS - 1);
                line.push_back(centre + lift + r * (std::cos(a) * basis->ex + std::sin(a) * basis->ey));
            }
            return line;
        };
        const Rgb8 cur = tool_.current_rgb();
        const std::array<double, 3> colour =
            erase ? std::array<double, 3>{1.0, 0.2, 0.2}
                  : std::array<double, 3>{cur[0] / 255.0, cur[1] / 255.0, cur[2] / 255.0};
        const std::array<double, 3> black{0.0, 0.0, 0.0};
        std::vector<vtkSmartPointer<vtkActor>> actors;
        const auto ring_line = ring(pos);
        // A wide black line under a narrow coloured one outlines the ring, so it can be seen on a
        // body of the same colour.
        actors.push_back(polyline_actor(ring_line, black, 5.0, 0.8));
        actors.push_back(polyline_actor(ring_line, colour, 2.0, 0.9));
        // Between strokes, an anchor means the next press will paint a straight line from it, and
        // this draws that line's outline: a ring at the anchor and two sides.
        if (anchor_ && !painting_) {
            const Eigen::Vector3d off = *anchor_ - pos;
            const Eigen::Vector2d planar(off.dot(basis->ex), off.dot(basis->ey));
            // With the anchor almost under the mouse the direction between them means nothing, so
            // the outline is left out.
            if (planar.norm() > 0.05 * r) {
                // The planar offset turned by a right angle and scaled to the radius: (3, 4) with
                // a radius of 10 gives (-8, 6). Added and subtracted, it places the two sides.
                const Eigen::Vector2d perp = Eigen::Vector2d(-planar.y(), planar.x()).normalized() * r;
                const Eigen::Vector3d o = perp.x() * basis->ex + perp.y() * basis->ey;
                const auto anchor_ring = ring(*anchor_);
                const std::vector<Eigen::Vector3d> side_a{*anchor_ + lift + o, pos + lift + o};
                const std::vector<Eigen::Vector3d> side_b{*anchor_ + lift - o, pos + lift - o};
                for (const auto* line : {&anchor_ring, &side_a, &side_b}) {
                    actors.push_back(polyline_actor(*line, black, 4.0, 0.6));
                    actors.push_back(polyline_actor(*line, colour, 1.0, 0.8));
                }
            }
        }
        // Must come before cursor_ is replaced, because the old count tells which names to remove.
        // Going from 8 actors to 2 without it would leave six old lines on screen.
        clear_cursor();
        for (std::size_t i = 0; i < actors.size(); ++i)
            plt->add_actor(actors[i], "colorize_brush_cursor_" + std::to_string(i));
        cursor_ = std::move(actors);
    } catch (const std::exception& e) {
        logger().warning("brush cursor error: ", e.what());
    }
}

// The names are built again from the index, so they have to match the ones show_cursor() gives.
// The last position is kept.
void ColorizeBrush::clear_cursor() {
    if (view::Plotter* plt = tool_.services().plotter())
        for (std::size_t i = 0; i < cursor_.size(); ++i) plt->remove_actor("colorize_brush_cursor_" + std::to_string(i), false);
    cursor_.clear();
}

}  // namespace morcela::colorize_ui
