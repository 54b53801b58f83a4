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
#include <vtkInteractorStyleUser.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_brush"); }

vtkRenderWindowInteractor* interactor_of(const ColorizeTool& tool) {
    view::Plotter* plt = tool.services().plotter();
    return plt ? plt->interactor() : nullptr;
}

constexpr char OVERLAY_NAME[] = "colorize_brush_overlay";
constexpr char EDGES_NAME[] = "colorize_brush_edges";

// Alt + wheel arrives as a horizontal delta on some platforms; the view reads only vertical ones.
class BrushWheelAltFilter : public QObject {
public:
    BrushWheelAltFilter(ColorizeBrush* brush, QObject* parent) : QObject(parent), brush_(brush) {}

protected:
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

vtkSmartPointer<vtkPolyData> soup_polydata(const std::vector<float>& points, const std::vector<std::uint8_t>& rgb) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToFloat();
    const vtkIdType n = vtkIdType(points.size() / 3);
    pts->SetNumberOfPoints(n);
    for (vtkIdType i = 0; i < n; ++i) pts->SetPoint(i, points[3 * i], points[3 * i + 1], points[3 * i + 2]);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    for (vtkIdType t = 0; t + 2 < n; t += 3) {
        const vtkIdType ids[3] = {t, t + 1, t + 2};
        cells->InsertNextCell(3, ids);
    }
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(n);
    std::copy(rgb.begin(), rgb.end(), colours->GetPointer(0));
    pd->SetPoints(pts);
    pd->SetPolys(cells);
    pd->GetPointData()->AddArray(colours);
    pd->GetPointData()->SetActiveScalars("RGB");
    return pd;
}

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

}  // namespace

// Owned by the tool; the session's end (cleanup) takes its observers and actors away.
ColorizeBrush::ColorizeBrush(ColorizeTool& tool) : tool_(tool) {}

ColorizeBrush::~ColorizeBrush() { wait_for_encodes(); }

double ColorizeBrush::radius() const { return ColorizeTool::brush_radius(); }

void ColorizeBrush::set_radius(double r) {
    ColorizeTool::brush_radius() = std::clamp(r, RADIUS_MIN, RADIUS_MAX);
    auto& refs = tool_.panel();
    const QString value = QString::number(radius(), 'f', 1);
    if (refs.brush_val_lbl) refs.brush_val_lbl->setText(value);
    if (refs.status) refs.status->setText(QStringLiteral("Brush r=%1mm").arg(value));
}

void ColorizeBrush::sync_slider() {
    auto& refs = tool_.panel();
    if (refs.brush_slider) {
        const QSignalBlocker block(refs.brush_slider);
        refs.brush_slider->setValue(int(std::lround(radius() * 10.0)));
    }
    if (refs.brush_val_lbl) refs.brush_val_lbl->setText(QString::number(radius(), 'f', 1));
}

std::pair<bool, bool> ColorizeBrush::ctrl_alt() const {
    if (modifiers_) return modifiers_();
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    return {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier)};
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
    last_pos_.reset();
    anchor_.reset();
    install_callbacks();
    sync_widgets(true);
    sync_slider();
    set_radius(radius());
    return true;
}

void ColorizeBrush::exit() {
    mode_ = false;
    painting_ = false;
    last_pos_.reset();
    anchor_.reset();
    if (poll_) poll_->stop();
    clear_cursor();
    remove_callbacks();
    if (vtkRenderWindowInteractor* iren = interactor_of(tool_))
        iren->SetInteractorStyle(view::make_trackball_style());
    saved_style_ = nullptr;
    sync_widgets(false);
    if (tool_.panel().status) tool_.panel().status->clear();
    render();
}

void ColorizeBrush::cleanup() {
    try {
        if (mode_) exit();
    } catch (const std::exception& e) {
        logger().debug("Brush exit failed: ", e.what());
    }
    remove_overlay();
    mode_ = false;
    wait_for_encodes();
}

void ColorizeBrush::install_callbacks() {
    remove_callbacks();
    view::Plotter* plt = tool_.services().plotter();
    vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
    if (!iren) return;
    iren->SetInteractorStyle(view::make_trackball_style());
    const auto observe = [&](unsigned long event, float priority, view::FunctionCommand::Function fn) {
        observers_.push_back(view::add_function_observer(iren, event, priority, std::move(fn)));
    };
    observe(vtkCommand::MouseMoveEvent, 0.0f, [this](vtkObject*, unsigned long) { on_move(); });
    // Ahead of the camera style, which the press replaces while a stroke runs.
    observe(vtkCommand::LeftButtonPressEvent, 1.0f, [this](vtkObject*, unsigned long) { on_press(); });
    observe(vtkCommand::LeftButtonReleaseEvent, 0.0f, [this](vtkObject*, unsigned long) { on_release(); });
    observe(vtkCommand::KeyPressEvent, 0.0f,
            [this, iren](vtkObject*, unsigned long) { on_key(view::brush_key_name(iren)); });
    try {
        for (const int sign : {1, -1}) {
            auto command = vtkSmartPointer<view::FunctionCommand>::New();
            vtkCommand* raw = command;
            command->set_function([this, sign, raw](vtkObject*, unsigned long) {
                try {
                    const auto [ctrl, alt] = ctrl_alt();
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
    if (!poll_) {
        poll_ = new QTimer(this);
        poll_->setInterval(50);
        connect(poll_, &QTimer::timeout, this, [this] { modifier_tick(); });
    }
    last_mods_ = {false, false};
    poll_->start();
}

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
    on_move();
}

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
        if (!nearest || nearest->distance2 > 0.25) return std::nullopt;
        return std::make_pair(std::int64_t(nearest->cell), *point);
    } catch (const std::exception& e) {
        logger().warning("brush pick error: ", e.what());
        return std::nullopt;
    }
}

void ColorizeBrush::on_press() {
    try {
        if (!mode_) return;
        const auto [ctrl, alt] = ctrl_alt();
        if (!ctrl && !alt) return;
        if (ctrl) {
            try {
                if (!tool_.ensure_palette_slot(tool_.current_rgb())) return;
            } catch (const std::exception& e) {
                logger().debug("Palette guard failed: ", e.what());
            }
        }
        const auto hit = pick();
        if (!hit) return;
        if (vtkRenderWindowInteractor* iren = interactor_of(tool_)) {
            // Dragging paints instead of turning the camera.
            saved_style_ = iren->GetInteractorStyle();
            iren->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleUser>::New());
        }
        painting_ = true;
        erase_ = alt && !ctrl;
        last_pos_ = anchor_;
        undo_pending_ = true;
        first_dab_ = std::make_pair(hit->second, hit->first);
        QTimer::singleShot(0, this, [this] { first_dab(); });
    } catch (const std::exception& e) {
        logger().warning("brush on_press error: ", e.what());
    }
}

void ColorizeBrush::on_move() {
    try {
        if (!mode_) return;
        const auto [ctrl, alt] = ctrl_alt();
        if (!ctrl && !alt) {
            if (cursor_shown()) {
                clear_cursor();
                render();
            }
            return;
        }
        const auto hit = pick();
        if (!hit) {
            clear_cursor();
            render();
            return;
        }
        show_cursor(hit->second, painting_ ? erase_ : (alt && !ctrl));
        if (painting_) {
            first_dab();
            dab(hit->second, hit->first);
        } else
            render();
    } catch (const std::exception& e) {
        logger().warning("brush on_move error: ", e.what());
    }
}

void ColorizeBrush::first_dab() {
    if (!painting_ || !first_dab_) return;
    const auto [point, face] = *first_dab_;
    first_dab_.reset();
    dab(point, face);
}

void ColorizeBrush::on_release() {
    if (painting_) {
        first_dab();
        if (!undo_pending_) encode_in_background();  // a stroke that changed nothing has nothing to encode
    }
    first_dab_.reset();
    undo_pending_ = false;
    painting_ = false;
    last_pos_.reset();
    if (saved_style_) {
        if (vtkRenderWindowInteractor* iren = interactor_of(tool_))
            iren->SetInteractorStyle(view::make_trackball_style());
        saved_style_ = nullptr;
    }
}

void ColorizeBrush::dab(const Eigen::Vector3d& pos, std::int64_t seed) {
    try {
        view::Plotter* plt = tool_.services().plotter();
        vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
        const auto& soup = tool_.soup();
        if (!renderer || !soup) return;
        const auto basis = smart_select::_camera_basis(renderer, pos);
        if (!basis) return;
        const colorize::FootprintMap fps = colorize::stroke_footprints(
            *soup, last_pos_, pos, colorize::ViewBasis{basis->d, basis->ex, basis->ey}, radius(), seed);
        last_pos_ = pos;
        anchor_ = pos;
        ++dabs_;
        if (!fps.empty()) {
            const std::optional<colorize::Rgb> rgb =
                erase_ ? std::nullopt : std::optional<colorize::Rgb>(tool_.current_rgb());
            std::optional<ColourUndoEntry> before;
            if (undo_pending_) before = tool_.color_undo_point();
            const std::vector<std::int64_t> grown = journal_.apply_footprints(fps, rgb);
            if (!grown.empty()) {
                if (before) tool_.push_color_undo(std::move(*before));
                undo_pending_ = false;
                rebuild_overlay(grown);
            }
        }
        render();
    } catch (const std::exception& e) {
        logger().warning("brush dab error: ", e.what());
    }
}

void ColorizeBrush::on_wheel(int sign) {
    try {
        const auto [ctrl, alt] = ctrl_alt();
        if (!mode_ || (!ctrl && !alt)) return;
        set_radius(radius() + sign * RADIUS_STEP);
        sync_slider();
        if (cursor_pos_) show_cursor(*cursor_pos_, cursor_erase_);
        render();
    } catch (const std::exception& e) {
        logger().debug("brush wheel error: ", e.what());
    }
}

void ColorizeBrush::on_key(const std::string& key_in) {
    try {
        std::string key = key_in;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key == "escape" || key == "esc") {
            exit();
            return;
        }
        double step = 0;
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

colorize::BrushRegions ColorizeBrush::get_regions() const {
    return journal_.get_regions([strings = strings_](std::int64_t face, const std::vector<colorize::JournalEntry>& entries) {
        return strings->pieces(face, entries);
    });
}

std::shared_ptr<const colorize::StrokeStrings> ColorizeBrush::encoded_strokes() {
    wait_for_encodes();
    return strings_;
}

void ColorizeBrush::wait_for_encodes() {
    for (std::future<void>& f : encodes_) f.wait();
    encodes_.clear();
}

// The journal as it is now, arranged and encoded on another thread; the encodes run one after
// the other, each skipping what the one before did.
void ColorizeBrush::encode_in_background() {
    const auto& soup = tool_.soup();
    if (!soup || !journal_.has_strokes()) return;
    std::erase_if(encodes_, [](const std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    colorize::StrokeJournal::Snapshot snap = journal_.snapshot();
    // Regions read on several threads have their envelope filled here first.
    for (const auto& fe : snap)
        for (const colorize::JournalEntry& e : fe.entries) colorize::fill_envelope(e.geom);
    const colorize::SoupView* view = &*soup;  // kept until the encodes end (cleanup waits for them)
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

void ColorizeBrush::restore(const colorize::StrokeJournal::Snapshot& snap) {
    const std::vector<std::int64_t> changed = journal_.restore(snap);
    if (!changed.empty()) rebuild_overlay(changed);
}

void ColorizeBrush::rebuild_overlay(const std::optional<std::vector<std::int64_t>>& dirty) {
    try {
        const auto& soup = tool_.soup();
        std::vector<std::int64_t> faces;
        if (dirty) {
            faces = *dirty;
        } else {
            for (const auto& [face, arrays] : cache_) faces.push_back(face);
            for (const auto& entry : journal_.snapshot()) faces.push_back(entry.face);
        }
        const bool preview = tool_.services().triangles_preview();
        const auto& table = tool_.face_rgb();
        const auto base = [&table](std::int64_t f) -> std::optional<colorize::Rgb> {
            if (f < 0 || std::size_t(f) >= table.size()) return std::nullopt;
            return table[std::size_t(f)];
        };
        for (std::int64_t f : faces) {
            std::optional<colorize::FaceArrays> arrays;
            if (soup) arrays = journal_.face_arrays(*soup, f, preview, base);
            if (arrays)
                cache_[f] = std::move(*arrays);
            else
                cache_.erase(f);
        }
        view::Plotter* plt = tool_.services().plotter();
        if (plt) {
            plt->remove_actor(OVERLAY_NAME, false);
            plt->remove_actor(EDGES_NAME, false);
        }
        overlay_ = nullptr;
        overlay_edges_ = nullptr;
        if (cache_.empty() || !plt) return;
        std::vector<float> points;
        std::vector<std::uint8_t> rgb;
        for (const auto& [face, arrays] : cache_) {
            points.insert(points.end(), arrays.points.begin(), arrays.points.end());
            rgb.insert(rgb.end(), arrays.rgb.begin(), arrays.rgb.end());
        }
        vtkSmartPointer<vtkPolyData> pd = soup_polydata(points, rgb);
        auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
        mapper->SetInputData(pd);
        mapper->SetScalarModeToUsePointFieldData();
        mapper->SelectColorArray("RGB");
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
        mapper->SetResolveCoincidentTopologyToPolygonOffset();
        mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-3.0, -3.0);
        overlay_ = vtkSmartPointer<vtkActor>::New();
        overlay_->SetMapper(mapper);
        overlay_->PickableOff();
        plt->add_actor(overlay_, OVERLAY_NAME);
        if (preview) {
            std::vector<colorize::Rgb> colours(rgb.size() / 3);
            for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
            const std::vector<colorize::Rgb> tint = colorize::_edge_tint(colours);
            auto edge = vtkSmartPointer<vtkUnsignedCharArray>::New();
            edge->SetName("RGB_EDGE");
            edge->SetNumberOfComponents(3);
            edge->SetNumberOfTuples(vtkIdType(tint.size()));
            for (std::size_t i = 0; i < tint.size(); ++i)
                for (int c = 0; c < 3; ++c) edge->SetComponent(vtkIdType(i), c, tint[i][std::size_t(c)]);
            pd->GetPointData()->AddArray(edge);
            auto edge_mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
            edge_mapper->SetInputData(pd);
            edge_mapper->SetScalarModeToUsePointFieldData();
            edge_mapper->SelectColorArray("RGB_EDGE");
            edge_mapper->SetColorModeToDirectScalars();
            edge_mapper->ScalarVisibilityOn();
            edge_mapper->SetResolveCoincidentTopologyToPolygonOffset();
            edge_mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-2.0, -20000.0);
            edge_mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-3.5, -3.5);
            overlay_edges_ = vtkSmartPointer<vtkActor>::New();
            overlay_edges_->SetMapper(edge_mapper);
            overlay_edges_->GetProperty()->SetRepresentationToWireframe();
            overlay_edges_->GetProperty()->SetLineWidth(1.0f);
            overlay_edges_->PickableOff();
            plt->add_actor(overlay_edges_, EDGES_NAME);
        }
    } catch (const std::exception& e) {
        logger().debug("brush overlay rebuild failed: ", e.what());
        overlay_ = nullptr;
        overlay_edges_ = nullptr;
    }
}

void ColorizeBrush::remove_overlay() {
    if (view::Plotter* plt = tool_.services().plotter()) {
        plt->remove_actor(OVERLAY_NAME, false);
        plt->remove_actor(EDGES_NAME, false);
    }
    overlay_ = nullptr;
    overlay_edges_ = nullptr;
    cache_.clear();
}

void ColorizeBrush::show_cursor(const Eigen::Vector3d& pos, bool erase) {
    try {
        view::Plotter* plt = tool_.services().plotter();
        vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
        if (!renderer) return;
        cursor_pos_ = pos;
        cursor_erase_ = erase;
        const auto basis = smart_select::_camera_basis(renderer, pos);
        if (!basis) return;
        const double r = radius();
        const Eigen::Vector3d lift = -1.5 * r * basis->d;
        const auto ring = [&](const Eigen::Vector3d& centre) {
            std::vector<Eigen::Vector3d> line;
            for (int k = 0; k < CURSOR_SEGS; ++k) {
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
        actors.push_back(polyline_actor(ring_line, black, 5.0, 0.8));
        actors.push_back(polyline_actor(ring_line, colour, 2.0, 0.9));
        if (anchor_ && !painting_) {
            const Eigen::Vector3d off = *anchor_ - pos;
            const Eigen::Vector2d planar(off.dot(basis->ex), off.dot(basis->ey));
            if (planar.norm() > 0.05 * r) {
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
        clear_cursor();
        for (std::size_t i = 0; i < actors.size(); ++i)
            plt->add_actor(actors[i], "colorize_brush_cursor_" + std::to_string(i));
        cursor_ = std::move(actors);
    } catch (const std::exception& e) {
        logger().warning("brush cursor error: ", e.what());
    }
}

void ColorizeBrush::clear_cursor() {
    if (view::Plotter* plt = tool_.services().plotter())
        for (std::size_t i = 0; i < cursor_.size(); ++i) plt->remove_actor("colorize_brush_cursor_" + std::to_string(i), false);
    cursor_.clear();
}

}  // namespace morcela::colorize_ui
