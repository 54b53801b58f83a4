#include "ui/widgets/explode_view.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "io/mesh_polydata.hpp"
#include "support/i18n.hpp"
#include "ui/guarded.hpp"
#include "ui/icon_provider.hpp"
#include "ui/main_window_ops.hpp"
#include "ui/scene_capture.hpp"
#include "ui/theme_loader.hpp"
#include "ui/ui_helpers.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"
#include "view/vtk_view.hpp"
#include "workers/piece_read_ahead.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkInteractorStyle.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace morcela::ui::widgets {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.widgets.explode_view"); }

constexpr char RGB_ARRAY[] = "RGB";
constexpr char QT_CONTEXT[] = "ExplodeViewWidget";
constexpr int HUD_FONT = 13;
constexpr int LABEL_FONT = 14;
constexpr int PANEL_COUNT_LINE = 10;
constexpr char PANEL_COUNT_KEY[] = "explode_parts_count";

// HUD buttons: key, icon, tooltip.
struct HudButton {
    const char* key;
    const char* icon;
    const char* tooltip;
};
constexpr HudButton HUD_BUTTONS[] = {
    {"explode_step_out", "explode.png", "Explode (increase spacing)"},
    {"explode_step_in", "reduce.png", "Tighten (decrease spacing)"},
    {"explode_toggle_labels", "labels.png", "Toggle labels"},
    {"explode_toggle_multicolor", "multicolor.png", "Toggle multicolor"},
    {"explode_reset", "reset.png", "Reset view"},
};

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string str(const QString& text) { return text.toStdString(); }

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

QString qtr(const char* text) { return QCoreApplication::translate(QT_CONTEXT, text); }

bool isclose(double a, double b) { return std::abs(a - b) <= 1e-08 + 1e-05 * std::abs(b); }

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

view::Rgb to_unit(const core::Rgb& c) { return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0}; }

// The theme's colours, with the view's own fallback when the theme cannot be read.
ViewportColors theme_colours() {
    try {
        return get_viewport_colors();
    } catch (const std::exception& e) {
        logger().debug("theme colours unavailable: ", e.what());
    }
    ViewportColors fallback;
    fallback.bg = "white";
    fallback.text_color = "black";
    fallback.text_bg = "white";
    fallback.text_alpha = 0.3;
    fallback.label_fg = {1.0, 1.0, 1.0};
    fallback.label_bg = {0.0, 0.0, 0.0};
    fallback.label_bg_opacity = 1.0;
    return fallback;
}

view::Rgb colour_or(const std::string& text, const view::Rgb& fallback) {
    try {
        if (const auto rgb = view::parse_colour(text)) return *rgb;
    } catch (const std::exception&) {
    }
    return fallback;
}

void guarded(const char* what, const std::function<void()>& step) { guarded_debug(logger(), what, step); }

vtkPolyDataMapper* mapper_of(vtkActor* actor) {
    return actor ? vtkPolyDataMapper::SafeDownCast(actor->GetMapper()) : nullptr;
}

void set_uniform_colour(vtkActor* actor, const core::Rgb& colour) {
    if (vtkPolyDataMapper* mapper = mapper_of(actor)) mapper->ScalarVisibilityOff();
    const view::Rgb c = to_unit(colour);
    actor->GetProperty()->SetColor(c[0], c[1], c[2]);
}

// The display size of the render widget's pixels: its fractional device pixel ratio.
double pixel_ratio(const QWidget* widget) {
    const double ratio = widget ? widget->devicePixelRatioF() : 1.0;
    return ratio > 0.0 ? ratio : 1.0;
}

}  // namespace

// ---- Module functions ----

QString _normalize_path(const QString& path) {
    if (path.isEmpty()) return {};
    try {
        std::error_code error;
        const fs::path absolute = fs::absolute(to_path(path), error);
        if (error) return path;
        return QString::fromStdString(absolute.lexically_normal().string());
    } catch (const std::exception&) {
        return path;
    }
}

vtkSmartPointer<vtkPolyData> _load_piece_mesh(const fs::path& path) {
    // A piece that a Split just wrote was read while the Split cut the others.
    if (auto mesh = workers::piece_read_ahead().take(path)) return mesh;
    try {
        return io::read_mesh_polydata(path, io::StlPoints::Shared);
    } catch (const std::exception& e) {
        logger().debug("piece not read: ", path.string(), ": ", e.what());
        return nullptr;
    }
}

QString _piece_label(const QString& path) {
    const fs::path file = to_path(path);
    const auto parsed = core::parse_split_result_name(file.filename());
    if (!parsed) return QString::fromStdString(file.stem().string());
    const auto& [base, number] = *parsed;
    QString lower = QString::fromStdString(base).toLower();
    if (lower == "extract" || lower == "cut") return QString::fromStdString(number);
    for (fs::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (const auto kind = core::result_dir_kind(folder.filename())) {
            if (*kind == "color") return QString::fromStdString(number);
            break;
        }
        if (folder == folder.root_path() || folder.parent_path() == folder) break;
    }
    return QString::fromStdString(base + "_" + number);
}

int tenon_count_in(const fs::path& results_root) {
    try {
        if (results_root.empty()) return 0;
        std::error_code error;
        fs::path folder = results_root / "_tenon_used";
        if (!fs::is_directory(folder, error)) folder = results_root / "tenon_used";
        if (!fs::is_directory(folder, error)) return 0;
        static const QRegularExpression pattern(QStringLiteral("\\bx(\\d+)\\.stl$"),
                                                QRegularExpression::CaseInsensitiveOption);
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (core::real_suffix(entry.path()) != core::STL_SUFFIX) continue;
            const auto match = pattern.match(QString::fromStdString(entry.path().filename().string()));
            if (match.hasMatch()) return match.captured(1).toInt();
        }
    } catch (const std::exception& e) {
        logger().debug("tenon count: ", e.what());
    }
    return 0;
}

std::optional<fs::path> _resolve_explode_icon(const QString& name) {
    try {
        const auto root = icons_root();
        if (!root) return std::nullopt;
        const fs::path folder = *root / "explode";
        std::error_code error;
        if (!fs::is_directory(folder, error)) return std::nullopt;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (QString::fromStdString(entry.path().filename().string()).compare(name, Qt::CaseInsensitive) == 0)
                return entry.path();
    } catch (const std::exception& e) {
        logger().debug("explode icon ", str(name), ": ", e.what());
    }
    return std::nullopt;
}

// ---- Construction and disposal ----

ExplodeViewWidget::ExplodeViewWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("explodeView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    vtk_widget_ = new view::VtkView(this);
    vtk_widget_->setObjectName(QStringLiteral("explodeRenderWidget"));
    layout->addWidget(vtk_widget_);
    setWindowTitle(translated("explode view window", "Explode View"));

    plt_ = new view::Plotter(vtk_widget_, this);
    guarded("Explode scene", [&] {
        const ViewportColors colours = theme_colours();
        const view::Rgb bg = colour_or(colours.bg, {1.0, 1.0, 1.0});
        plt_->set_background(bg[0], bg[1], bg[2]);
        view::hook_plotter_user_mode(*plt_);
        plt_->interactor()->SetInteractorStyle(view::make_trackball_style());
        axes_widget_ = vtkSmartPointer<vtkCameraOrientationWidget>::New();
        axes_widget_->SetParentRenderer(plt_->renderer());
        axes_widget_->SetInteractor(plt_->interactor());
        axes_widget_->SetAnimate(false);
        axes_widget_->On();
        if (vtkRenderer* corner = axes_widget_->GetDefaultRenderer()) corner->SetViewport(0.82, 0.78, 0.99, 0.99);
    });
    // The fine-paint worker of painted pieces stops here at application exit.
    if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _stop_fine_worker(); });

    guarded("First show", [&] { plt_->show(); });
    refresh_general_parameters();

    guarded("Label observers", [&] {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) { _update_all_labels(); });
        vtkRenderWindowInteractor* interactor = plt_->interactor();
        for (unsigned long event : {vtkCommand::InteractionEvent, vtkCommand::MouseWheelForwardEvent,
                                    vtkCommand::MouseWheelBackwardEvent})
            interactor_observers_.push_back(interactor->AddObserver(event, command));
        if (vtkRenderWindow* window = plt_->render_window())
            render_observer_ = window->AddObserver(vtkCommand::StartEvent, command);
    });
    _ensure_key_observer();
    vtk_widget_->installEventFilter(this);
}

ExplodeViewWidget::~ExplodeViewWidget() {
    destroying_ = true;
    _stop_fine_worker_on_destruction();
    dispose();
}

QWidget* ExplodeViewWidget::overlay_view_widget() const { return vtk_widget_; }

void ExplodeViewWidget::dispose() {
    if (disposed_) return;
    disposed_ = true;
    guarded("Dispose observers", [&] {
        vtkRenderWindowInteractor* interactor = plt_ ? plt_->interactor() : nullptr;
        if (interactor) {
            for (unsigned long tag : interactor_observers_) interactor->RemoveObserver(tag);
            if (_vtk_keypress_observer_id) interactor->RemoveObserver(*_vtk_keypress_observer_id);
        }
        if (render_observer_ && plt_)
            if (vtkRenderWindow* window = plt_->render_window()) window->RemoveObserver(*render_observer_);
    });
    interactor_observers_.clear();
    render_observer_.reset();
    _vtk_keypress_observer_id.reset();
    guarded("Dispose HUD", [&] {
        if (_overlay_engine) {
            _overlay_engine->clear();
            _overlay_engine->detach();
        }
    });
    guarded("Dispose axes", [&] {
        if (axes_widget_) axes_widget_->Off();
    });
    if (vtk_widget_) vtk_widget_->removeEventFilter(this);
}


// ---- Pieces ----

ExplodeViewWidget::Piece* ExplodeViewWidget::find_piece(const QString& normalized) {
    const int i = index_of(normalized);
    return i < 0 ? nullptr : &pieces_[static_cast<std::size_t>(i)];
}

const ExplodeViewWidget::Piece* ExplodeViewWidget::find_piece(const QString& normalized) const {
    const int i = index_of(normalized);
    return i < 0 ? nullptr : &pieces_[static_cast<std::size_t>(i)];
}

int ExplodeViewWidget::index_of(const QString& normalized) const {
    for (std::size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i].normalized == normalized) return static_cast<int>(i);
    return -1;
}

QStringList ExplodeViewWidget::normalized_paths() const {
    QStringList out;
    for (const Piece& piece : pieces_) out << piece.normalized;
    return out;
}

std::optional<Vec3> ExplodeViewWidget::piece_position(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? std::optional<Vec3>(piece->position) : std::nullopt;
}

std::optional<Vec3> ExplodeViewWidget::unit_offset(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? std::optional<Vec3>(piece->unit_offset) : std::nullopt;
}

std::optional<Vec3> ExplodeViewWidget::reset_position(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? std::optional<Vec3>(piece->init_pos) : std::nullopt;
}

vtkActor* ExplodeViewWidget::piece_actor(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? piece->actor.Get() : nullptr;
}

std::optional<core::Rgb> ExplodeViewWidget::palette_colour(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? piece->palette : std::nullopt;
}

bool ExplodeViewWidget::is_painted(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece && piece->painted;
}

vtkTextActor* ExplodeViewWidget::piece_label_actor(const QString& path) const {
    const Piece* piece = find_piece(_normalize_path(path));
    return piece ? piece->label.Get() : nullptr;
}

QStringList ExplodeViewWidget::selected_paths() const {
    QStringList out;
    for (const QString& path : _selected_paths) out << path;
    return out;
}

void ExplodeViewWidget::set_piece_position(const QString& path, const Vec3& position) {
    if (Piece* piece = find_piece(_normalize_path(path))) place_piece(*piece, position);
}

// The translation is the actor's: the points stay where the file put them, so a step
// costs no upload of the meshes.
void ExplodeViewWidget::place_piece(Piece& piece, const Vec3& position) {
    piece.position = position;
    if (piece.actor) piece.actor->SetPosition(position[0], position[1], position[2]);
}

bool ExplodeViewWidget::is_visible(const Piece& piece) const {
    const auto it = _visibility_by_path.find(piece.normalized);
    if (it != _visibility_by_path.end()) return it->second;
    return piece.actor && piece.actor->GetVisibility();
}

std::optional<ExplodeViewWidget::Piece> ExplodeViewWidget::read_piece(const QString& path) {
    vtkSmartPointer<vtkPolyData> mesh = _load_piece_mesh(to_path(path));
    if (!mesh || mesh->GetNumberOfPoints() == 0) return std::nullopt;
    Piece piece;
    piece.path = path;
    piece.normalized = _normalize_path(path);
    if (piece.normalized.isEmpty()) piece.normalized = path;
    piece.mesh = mesh;
    piece.painted = mesh->GetPointData()->GetArray(RGB_ARRAY) != nullptr;
    // Vertex centroid: the mean of the points.
    const vtkIdType n = mesh->GetNumberOfPoints();
    double sum[3] = {0.0, 0.0, 0.0};
    double p[3];
    for (vtkIdType i = 0; i < n; ++i) {
        mesh->GetPoint(i, p);
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
    }
    piece.centroid = {sum[0] / n, sum[1] / n, sum[2] / n};
    return piece;
}

void ExplodeViewWidget::add_piece_to_scene(Piece& piece) {
    view::MeshStyle style;
    if (piece.painted) {
        style.rgb_points = RGB_ARRAY;
    } else {
        style.colour = to_unit(YELLOW);
    }
    style.opacity = 1.0;
    piece.actor = plt_->add_mesh(piece.mesh, "piece:" + str(piece.normalized), style);
    if (!piece.actor) throw std::runtime_error("the piece has no actor");
    vtkProperty* property = piece.actor->GetProperty();
    property->SetAmbient(0.3);
    property->SetDiffuse(0.7);
    property->SetSpecular(0.05);
    _path_by_actor_id[piece.actor] = piece.normalized;
    _visibility_by_path[piece.normalized] = true;
}

QStringList ExplodeViewWidget::load_all_final_stl(const QString& results_root) {
    QStringList loaded;
    try {
        _ensure_key_observer();
        clear_scene();
        std::error_code error;
        if (results_root.isEmpty() || !fs::is_directory(to_path(results_root), error)) {
            show_empty_message(results_root);
            return {};
        }
        const auto started = std::chrono::steady_clock::now();
        const std::vector<fs::path> files = core::list_split_result_files(to_path(results_root));
        // STL pieces are read side by side (painted pieces, read with their paint, one by one);
        // the scene takes them in order on this thread.
        std::vector<std::optional<Piece>> read(files.size());
        core::parallel_ranges(files.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i)
                if (!core::is_ply_piece(files[i])) read[i] = read_piece(QString::fromStdString(files[i].string()));
        });
        for (std::size_t i = 0; i < files.size(); ++i) {
            const QString path = QString::fromStdString(files[i].string());
            std::optional<Piece> piece = core::is_ply_piece(files[i]) ? read_piece(path) : std::move(read[i]);
            if (!piece || find_piece(piece->normalized)) continue;
            try {
                add_piece_to_scene(*piece);
            } catch (const std::exception& e) {
                logger().debug("piece not shown: ", files[i].string(), ": ", e.what());
                continue;
            }
            pieces_.push_back(std::move(*piece));
            loaded << path;
        }
        _set_pieces_loaded(static_cast<int>(pieces_.size()));
        _detect_tenon_count(results_root);
        if (pieces_.empty()) {
            show_empty_message(results_root);
            return {};
        }
        _assign_multicolors();
        _prepare_vectors();
        _apply_all_piece_appearances();
        _refresh_picker();
        guarded("Clipping range", [&] { plt_->renderer()->ResetCameraClippingRange(); });
        force_render();
        _request_fine_paint();
        logger().debug("explode: ", pieces_.size(), " pieces loaded in ",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                       " ms");
    } catch (const std::exception& e) {
        logger().error("Explode view load failed: ", e.what());
    }
    return loaded;
}

void ExplodeViewWidget::_assign_multicolors() {
    for (std::size_t i = 0; i < pieces_.size(); ++i) pieces_[i].palette = MULTICOLOR_PALETTE[i % MULTICOLOR_PALETTE.size()];
}

void ExplodeViewWidget::_prepare_vectors() {
    const std::size_t n = pieces_.size();
    Vec3 g{0.0, 0.0, 0.0};
    for (Piece& piece : pieces_) {
        piece.center0 = add(piece.centroid, piece.position);
        for (int a = 0; a < 3; ++a) g[a] += piece.center0[a];
    }
    if (n) for (double& v : g) v /= static_cast<double>(n);

    std::array<std::vector<double>, 3> extents;
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any_bounds = false;
    for (const Piece& piece : pieces_) {
        double b[6];
        piece.mesh->GetBounds(b);
        if (!(b[0] <= b[1] && b[2] <= b[3] && b[4] <= b[5])) continue;
        any_bounds = true;
        for (int a = 0; a < 3; ++a) {
            extents[a].push_back(b[2 * a + 1] - b[2 * a]);
            lo[a] = std::min(lo[a], b[2 * a] + piece.position[a]);
            hi[a] = std::max(hi[a], b[2 * a + 1] + piece.position[a]);
        }
    }
    Vec3 scale{0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        const double typical = extents[a].empty() ? 0.0 : median(extents[a]);
        scale[a] = typical > 1e-06 ? 1.0 / typical : 0.0;
    }
    for (Piece& piece : pieces_) {
        for (int a = 0; a < 3; ++a) piece.unit_offset[a] = (piece.center0[a] - g[a]) * scale[a];
        piece.init_pos = piece.position;
    }
    if (any_bounds) {
        const double d = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
        if (std::isfinite(d) && d > 0.0) step_mm_ = std::max(10.0, d / 50.0);
    }
}

void ExplodeViewWidget::explode_step(int sign) {
    if (pieces_.empty()) return;
    guarded("Explode step", [&] {
        const double step = step_mm_ * sign;
        for (Piece& piece : pieces_) {
            Vec3 next = piece.position;
            for (int a = 0; a < 3; ++a) next[a] += piece.unit_offset[a] * step;
            place_piece(piece, next);
        }
        _apply_all_piece_appearances(false);
        _update_all_labels();
    });
    force_render();
}

bool ExplodeViewWidget::_reset_piece_positions() {
    bool moved = false;
    for (Piece& piece : pieces_) {
        bool same = true;
        for (int a = 0; a < 3; ++a) same = same && isclose(piece.position[a], piece.init_pos[a]);
        if (same) continue;
        place_piece(piece, piece.init_pos);
        moved = true;
    }
    if (moved) _update_all_labels();
    return moved;
}

void ExplodeViewWidget::reset_view() {
    guarded("Reset pieces", [&] { _reset_piece_positions(); });
    // The camera refit that the standard "r" of a VTK view gives, done directly.
    _reset_camera_view();
}

void ExplodeViewWidget::_reset_camera_view() {
    guarded("Camera reset", [&] {
        vtkRenderer* renderer = plt_->renderer();
        if (!renderer) return;
        renderer->ResetCamera();
        renderer->ResetCameraClippingRange();
    });
    force_render();
}

core::Rgb ExplodeViewWidget::_get_piece_color(const QString& normalized) const {
    if (_selected_paths.count(normalized)) return HIGHLIGHT_COLOR;
    if (_multicolor) {
        const Piece* piece = find_piece(normalized);
        return piece && piece->palette ? *piece->palette : YELLOW;
    }
    return YELLOW;
}

void ExplodeViewWidget::_restore_vertex_colors(Piece& piece) {
    vtkPolyDataMapper* mapper = mapper_of(piece.actor);
    if (!mapper || !piece.mesh->GetPointData()->GetArray(RGB_ARRAY)) return;
    vtkDataArray* active = piece.mesh->GetPointData()->GetScalars();
    if (!active || !active->GetName() || std::string(active->GetName()) != RGB_ARRAY)
        piece.mesh->GetPointData()->SetActiveScalars(RGB_ARRAY);
    mapper->SetScalarModeToUsePointFieldData();
    mapper->SelectColorArray(RGB_ARRAY);
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
}

void ExplodeViewWidget::_apply_piece_appearance(const QString& normalized) {
    Piece* piece = find_piece(normalized);
    if (!piece || !piece->actor) return;
    guarded("Piece appearance", [&] {
        const bool visible = is_visible(*piece);
        const auto ghost = _ghost_by_path.find(normalized);
        const bool ghosted = ghost != _ghost_by_path.end() && ghost->second;
        const bool selected = _selected_paths.count(normalized) > 0;
        if (piece->painted && !selected && !_multicolor) _restore_vertex_colors(*piece);
        else set_uniform_colour(piece->actor, _get_piece_color(normalized));
        double opacity = BASE_ALPHA;
        if (!visible) opacity = 0.0;
        else if (ghosted) opacity = HIGHLIGHT_GHOST_ALPHA;
        else if (selected) opacity = HIGHLIGHT_ALPHA;
        piece->actor->GetProperty()->SetOpacity(opacity);
        piece->actor->SetVisibility(visible);
        if (piece->label) {
            const bool shown = labels_visible_ && visible;
            piece->label->SetInput(shown ? str(piece->label_text).c_str() : "");
            piece->label->SetVisibility(shown);
        }
    });
}

void ExplodeViewWidget::_apply_all_piece_appearances(bool render) {
    for (const Piece& piece : pieces_) _apply_piece_appearance(piece.normalized);
    _update_count_label();
    if (render) force_render();
}

void ExplodeViewWidget::set_piece_visible(const QString& path, bool visible) {
    const QString normalized = _normalize_path(path);
    if (normalized.isEmpty()) return;
    _visibility_by_path[normalized] = visible;
    _apply_piece_appearance(normalized);
    request_render();
}

void ExplodeViewWidget::set_piece_ghosted(const QString& path, bool ghosted) {
    const QString normalized = _normalize_path(path);
    if (normalized.isEmpty()) return;
    if (ghosted) _ghost_by_path[normalized] = true;
    else _ghost_by_path.erase(normalized);
    _apply_piece_appearance(normalized);
    request_render();
}

void ExplodeViewWidget::replace_selection(std::set<QString> selection, bool emit_signal) {
    if (selection == _selected_paths) return;
    _selected_paths = std::move(selection);
    _apply_all_piece_appearances();
    if (emit_signal) _emit_selection_change();
}

void ExplodeViewWidget::set_selected_paths(const QStringList& paths) {
    std::set<QString> selection;
    for (const QString& path : paths)
        if (!path.isEmpty()) selection.insert(_normalize_path(path));
    replace_selection(std::move(selection), false);
}

void ExplodeViewWidget::toggle_multicolor() {
    const auto started = std::chrono::steady_clock::now();
    _multicolor = !_multicolor;
    _apply_all_piece_appearances();
    _show_toggles_hint();
    _refresh_multicolor_button_indicator();
    logger().debug("explode: multicolour ", _multicolor ? "on" : "off", " in ",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), " ms");
}

void ExplodeViewWidget::remove_pieces(const QStringList& paths) {
    if (paths.isEmpty()) return;
    QString parent_folder;
    bool removed = false;
    for (const QString& path : paths) {
        parent_folder = QString::fromStdString(to_path(path).parent_path().string());
        const QString normalized = _normalize_path(path);
        const int i = index_of(normalized);
        if (i < 0) continue;
        Piece& piece = pieces_[static_cast<std::size_t>(i)];
        guarded("Piece removal", [&] {
            if (!plt_->remove_actor("piece:" + str(normalized), false) && piece.actor) piece.actor->VisibilityOff();
            if (piece.label && !plt_->remove_actor("label:" + str(normalized), false)) piece.label->VisibilityOff();
        });
        _path_by_actor_id.erase(piece.actor.Get());
        _visibility_by_path.erase(normalized);
        _ghost_by_path.erase(normalized);
        _selected_paths.erase(normalized);
        pieces_.erase(pieces_.begin() + i);
        removed = true;
    }
    if (!removed) return;
    _set_pieces_loaded(static_cast<int>(pieces_.size()));
    _prepare_vectors();
    _update_all_labels();
    _apply_labels_visibility(false);
    _update_count_label();
    _refresh_picker();
    if (pieces_.empty()) show_empty_message(parent_folder);
    else hide_empty_message();
    force_render();
}

void ExplodeViewWidget::add_piece(const QString& path) {
    try {
        std::error_code error;
        if (path.isEmpty() || !fs::is_regular_file(to_path(path), error)) return;
        if (find_piece(_normalize_path(path))) return;
        std::optional<Piece> piece = read_piece(path);
        if (!piece) return;
        add_piece_to_scene(*piece);
        pieces_.push_back(std::move(*piece));
        Piece& added = pieces_.back();
        added.palette = MULTICOLOR_PALETTE[(pieces_.size() - 1) % MULTICOLOR_PALETTE.size()];
        added.label_text = _piece_label(path);
        added.label = _make_label(added, added.label_text);
        _set_pieces_loaded(static_cast<int>(pieces_.size()));
        _prepare_vectors();
        _update_all_labels();
        _apply_labels_visibility(false);
        _apply_all_piece_appearances();
        _refresh_picker();
        _update_count_label();
        hide_empty_message();
        force_render();
        if (added.painted) _schedule_fine_paint_for(added.normalized);
    } catch (const std::exception& e) {
        logger().debug("add piece ", str(path), ": ", e.what());
    }
}

void ExplodeViewWidget::clear_scene() {
    ++_fine_generation;
    guarded("Fine paint stop", [&] {
        if (_fine_worker) _fine_worker->requestInterruption();
        _fine_total = 0;
        _fine_done = 0;
        _fine_pending.clear();
        _fine_outstanding.clear();
        _update_fine_loading_hud();
    });
    guarded("Clear texts", [&] {
        hide_empty_message();
        clear_labels();
        hide_results_message();
        remove_fallback(Fallback::Toggles);
    });
    guarded("Clear pieces", [&] {
        for (const Piece& piece : pieces_) plt_->remove_actor("piece:" + str(piece.normalized), false);
    });
    pieces_.clear();
    _path_by_actor_id.clear();
    _visibility_by_path.clear();
    _ghost_by_path.clear();
    _selected_paths.clear();
    guarded("Pick list", [&] {
        if (_picker) _picker->InitializePickList();
    });
    _pieces_loaded = 0;
    force_render();
}

void ExplodeViewWidget::refresh_general_parameters() {
    guarded("Settings", [&] {
        const core::GeneralParametersPtr params = core::get_general_parameters();
        if (!params) return;
        HIGHLIGHT_COLOR = params->selection_visible_colour;
        HIGHLIGHT_GHOST_ALPHA = params->selection_ghost_alpha;
        YELLOW = params->part_colour;
    });
    _apply_all_piece_appearances(false);
    force_render();
}

void ExplodeViewWidget::apply_theme() {
    guarded("Theme", [&] {
        const ViewportColors colours = theme_colours();
        const view::Rgb bg = colour_or(colours.bg, {1.0, 1.0, 1.0});
        if (vtkRenderer* renderer = plt_->renderer()) renderer->SetBackground(bg[0], bg[1], bg[2]);
        if (_overlay_engine) _overlay_engine->refresh_text_colors();
        for (auto& [which, actor] : fallbacks_) style_fallback(which, actor);
    });
    force_render();
}

void ExplodeViewWidget::force_render() {
    guarded("Render", [&] {
        if (plt_) plt_->render();
    });
}

// The view's own update gathers the requests made before it paints into one frame.
void ExplodeViewWidget::request_render() {
    _update_count_label();
    force_render();
}

// ---- HUD ----

view::OverlayLayoutEngine* ExplodeViewWidget::_ensure_overlay_engine() {
    try {
        if (!_overlay_engine) _overlay_engine = std::make_unique<view::OverlayLayoutEngine>(this);
        _overlay_engine->attach(plt_->renderer(), plt_->interactor());
        if (!_overlay_engine->attached()) throw std::runtime_error("no renderer to attach to");
        return _overlay_engine.get();
    } catch (const std::exception& e) {
        logger().debug("explode HUD engine unavailable: ", e.what());
        _overlay_engine.reset();
        return nullptr;
    }
}

std::vector<std::string> ExplodeViewWidget::help_lines() const {
    std::vector<std::string> lines{
        str(translated("explode view help overlay", " Explode mode")),
        str(translated("explode view help overlay", " e / t : Explode / Tighten")),
        str(translated("explode view help overlay", " Pieces loaded: {count}", {{"count", (long long)_pieces_loaded}})),
    };
    if (_tenon_count > 0)
        lines.push_back(
            str(translated("explode view help overlay", " Tenons (fem/fem): {count}", {{"count", (long long)_tenon_count}})));
    return lines;
}

std::string ExplodeViewWidget::toggles_text() const {
    const auto state = [](const char* context, bool on) { return str(translated(context, on ? "ON" : "OFF")); };
    return str(translated("explode view toggles hint", " l : Labels {labels}  |  m : Colors {colors}",
                          {{"labels", state("explode view labels toggle state", labels_visible_)},
                           {"colors", state("explode view multicolor toggle state", _multicolor)}}));
}

void ExplodeViewWidget::configure_hud() {
    view::OverlayLayoutEngine* engine = _overlay_engine.get();
    if (!engine) return;
    engine->clear();
    engine->configure_grid(1, 5, 30, 6, 10, 34);
    engine->configure_text_column(34);
    _results_overlay_active = false;
    const std::function<void()> actions[] = {
        [this] { explode_step(1); },
        [this] { explode_step(-1); },
        [this] { toggle_labels_visibility(); },
        [this] { toggle_multicolor(); },
        [this] { reset_view(); },
    };
    for (int row = 0; row < 5; ++row) {
        const HudButton& button = HUD_BUTTONS[row];
        const auto icon = _resolve_explode_icon(QString::fromLatin1(button.icon));
        if (!icon) {
            if (std::string(button.icon) == "multicolor.png") {
                std::string names;
                guarded("Icon listing", [&] {
                    std::error_code error;
                    if (const auto root = icons_root())
                        for (const auto& entry : fs::directory_iterator(*root / "explode", error))
                            names += (names.empty() ? "" : ", ") + entry.path().filename().string();
                });
                const auto root = icons_root();
                logger().warning("multicolor.png not found in ", root ? (*root / "explode").string() : std::string(),
                                 " — available icons: ", names);
            }
            continue;
        }
        auto action = actions[row];
        engine->add_image_button(button.key, icon->string(), row, 0,
                                 [action] { guarded("HUD action", action); }, 30,
                                 str(translated("explode hud tooltip", button.tooltip)));
        if (row == 2) _refresh_labels_button_indicator();
        if (row == 3) _refresh_multicolor_button_indicator();
    }
}

void ExplodeViewWidget::show_help() {
    guarded("Show help", [&] {
        remove_fallback(Fallback::Help);
        if (_ensure_overlay_engine()) {
            configure_hud();
            _help_overlay_active = true;
            _update_help_overlay_texts();
            _show_toggles_hint();
        } else {
            _help_overlay_active = false;
            std::string text;
            for (const std::string& line : help_lines()) text += line + "\n";
            show_fallback(Fallback::Help, text);
            _show_toggles_hint();
        }
    });
    force_render();
}

void ExplodeViewWidget::hide_help() {
    guarded("Hide help", [&] {
        if (_help_overlay_active && _overlay_engine) _overlay_engine->clear();
        _help_overlay_active = false;
        remove_fallback(Fallback::Help);
    });
    force_render();
}

void ExplodeViewWidget::_update_help_overlay_texts() {
    if (!_overlay_engine || !_help_overlay_active) return;
    guarded("Help lines", [&] {
        const int b = hud_line_base();
        const char* keys[] = {"explode_help_title", "explode_help_controls", "explode_help_pieces", "explode_help_tenons"};
        const std::vector<std::string> lines = help_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            _overlay_engine->add_text_line(keys[i], lines[i], b + static_cast<int>(i), HUD_FONT);
        if (_tenon_count <= 0) _overlay_engine->remove_text_line("explode_help_tenons");
    });
}

void ExplodeViewWidget::_refresh_help_label_text() {
    if (_overlay_engine && _help_overlay_active) {
        _update_help_overlay_texts();
        force_render();
        return;
    }
    if (fallbacks_.count(Fallback::Help)) {
        std::string text;
        for (const std::string& line : help_lines()) text += line + "\n";
        show_fallback(Fallback::Help, text);
    }
}

void ExplodeViewWidget::_set_pieces_loaded(int count) {
    _pieces_loaded = std::max(0, count);
    _refresh_help_label_text();
}

void ExplodeViewWidget::_detect_tenon_count(const QString& results_root) {
    _tenon_count = 0;
    if (results_root.isEmpty()) return;
    _tenon_count = tenon_count_in(to_path(results_root));
}

void ExplodeViewWidget::_show_toggles_hint() {
    guarded("Toggles line", [&] {
        remove_fallback(Fallback::Toggles);
        const std::string text = toggles_text();
        if (_overlay_engine && _help_overlay_active) {
            _overlay_engine->remove_text_line("explode_labels_hint");
            _overlay_engine->remove_text_line("explode_multicolor_hint");
            const int index = hud_line_base() + (_tenon_count > 0 ? 4 : 3);
            _overlay_engine->add_text_line("explode_toggles_hint", text, index, HUD_FONT);
            _refresh_labels_button_indicator();
            _refresh_multicolor_button_indicator();
        } else {
            show_fallback(Fallback::Toggles, text);
        }
    });
    force_render();
}

void ExplodeViewWidget::show_labels_toggle_hint(bool) { _show_toggles_hint(); }

void ExplodeViewWidget::_refresh_labels_button_indicator() {
    if (!_overlay_engine || !_help_overlay_active) return;
    if (labels_visible_) _overlay_engine->set_button_highlight("explode_toggle_labels", true, {0.9, 0.9, 0.9}, 0.25);
    else _overlay_engine->set_button_highlight("explode_toggle_labels", false, {0.4, 0.4, 0.4}, 0.15);
}

void ExplodeViewWidget::_refresh_multicolor_button_indicator() {
    if (!_overlay_engine || !_help_overlay_active) return;
    if (_multicolor) _overlay_engine->set_button_highlight("explode_toggle_multicolor", true, {0.9, 0.9, 0.9}, 0.25);
    else _overlay_engine->set_button_highlight("explode_toggle_multicolor", false, {0.4, 0.4, 0.4}, 0.15);
}

void ExplodeViewWidget::show_results_message(const QString& results_dir) {
    guarded("Results line", [&] {
        remove_fallback(Fallback::Results);
        std::error_code error;
        fs::path folder = fs::weakly_canonical(fs::absolute(to_path(results_dir)), error);
        if (error) folder = to_path(results_dir);
        results_text_ = translated("explode view results overlay", "Results saved to: {path}",
                                   {{"path", folder.string()}});
        if (_overlay_engine && _help_overlay_active) {
            _overlay_engine->add_text_line("explode_results_path", str(results_text_), 0, HUD_FONT);
            _results_overlay_active = true;
            _show_toggles_hint();
            _update_help_overlay_texts();
        } else {
            show_fallback(Fallback::Results, str(results_text_));
        }
    });
    force_render();
}

void ExplodeViewWidget::hide_results_message() {
    guarded("Hide results line", [&] {
        if (_overlay_engine) {
            _overlay_engine->remove_text_line("explode_results_path");
            _results_overlay_active = false;
            if (_help_overlay_active) {
                _show_toggles_hint();
                _update_help_overlay_texts();
            }
        }
        remove_fallback(Fallback::Results);
    });
    force_render();
}

void ExplodeViewWidget::show_count() {
    guarded("Show count", [&] {
        remove_fallback(Fallback::Count);
        _count_visible = true;
        _update_count_label();
    });
    force_render();
}

void ExplodeViewWidget::hide_count() {
    guarded("Hide count", [&] {
        _count_visible = false;
        if (auto* owner = dynamic_cast<view::OverlayOwner*>(window()); owner && owner->offers_hud_panel())
            owner->hud_panel_remove_line(PANEL_COUNT_KEY);
        remove_fallback(Fallback::Count);
    });
    force_render();
}

void ExplodeViewWidget::_update_count_label() {
    if (!_count_visible && !fallbacks_.count(Fallback::Count)) return;
    guarded("Count", [&] {
        const long long total = static_cast<long long>(pieces_.size());
        long long visible = 0;
        for (const Piece& piece : pieces_) visible += is_visible(piece) ? 1 : 0;
        QString text;
        if (total == 0) text = translated("explode view parts counter", "Parts: 0");
        else if (visible != total)
            text = translated("explode view parts counter", "Parts: {visible}/{total}",
                              {{"visible", visible}, {"total", total}});
        else
            text = QString::fromStdString(core::format_text(
                support::ngettext("Part: {count}", "Parts: {count}", static_cast<long>(total)), {{"count", total}}));
        count_text_ = text;
        const core::GeneralParametersPtr params = core::get_general_parameters();
        auto* owner = dynamic_cast<view::OverlayOwner*>(window());
        if (params && params->hud_text_in_panel && owner && owner->offers_hud_panel()) {
            remove_fallback(Fallback::Count);
            owner->hud_panel_set_line(PANEL_COUNT_KEY, str(text), PANEL_COUNT_LINE);
        } else {
            show_fallback(Fallback::Count, str(text));
        }
    });
}

void ExplodeViewWidget::show_empty_message(const QString& results_root) {
    guarded("Empty message", [&] {
        remove_fallback(Fallback::Empty);
        hide_count();
        const std::string text =
            str(translated("explode view empty message", "No split result STL files found.")) + "\n" +
            str(translated("explode view empty message", "Directory: {path}", {{"path", str(results_root)}})) + "\n" +
            str(translated("explode view empty message", "Generate splits to use the Explode View."));
        show_fallback(Fallback::Empty, text);
        plt_->renderer()->ResetCameraClippingRange();
    });
    force_render();
}

void ExplodeViewWidget::hide_empty_message() {
    remove_fallback(Fallback::Empty);
    force_render();
}

std::optional<QString> ExplodeViewWidget::fallback_text(const std::string& which) const {
    static const std::map<std::string, Fallback> names{{"help", Fallback::Help},
                                                       {"toggles", Fallback::Toggles},
                                                       {"count", Fallback::Count},
                                                       {"results", Fallback::Results},
                                                       {"empty", Fallback::Empty}};
    const auto name = names.find(which);
    if (name == names.end()) return std::nullopt;
    const auto it = fallbacks_.find(name->second);
    if (it == fallbacks_.end() || !it->second) return std::nullopt;
    return QString::fromUtf8(it->second->GetInput() ? it->second->GetInput() : "");
}

void ExplodeViewWidget::style_fallback(Fallback which, vtkTextActor* actor) const {
    if (!actor) return;
    const ViewportColors colours = theme_colours();
    vtkTextProperty* prop = actor->GetTextProperty();
    const view::Rgb fg = colour_or(colours.text_color, {0.0, 0.0, 0.0});
    const view::Rgb bg = colour_or(colours.text_bg, {1.0, 1.0, 1.0});
    prop->SetColor(fg[0], fg[1], fg[2]);
    prop->SetBackgroundColor(bg[0], bg[1], bg[2]);
    const double alpha = colours.text_alpha > 0.0 ? colours.text_alpha : 0.7;
    const bool own_alpha = which == Fallback::Count || which == Fallback::Empty;
    prop->SetBackgroundOpacity(own_alpha ? alpha : 0.7);
}

// Fallback texts: help, toggles and results stack down from the top-left corner; the counter
// sits in the bottom-left corner and the empty message in the middle, clear of the HUD.
void ExplodeViewWidget::show_fallback(Fallback which, const std::string& text) {
    guarded("Fallback text", [&] {
        vtkSmartPointer<vtkTextActor>& actor = fallbacks_[which];
        const bool fresh = !actor;
        if (fresh) actor = vtkSmartPointer<vtkTextActor>::New();
        actor->SetInput(text.c_str());
        vtkTextProperty* prop = actor->GetTextProperty();
        const double ratio = pixel_ratio(vtk_widget_);
        prop->SetFontSize(static_cast<int>(std::lround(HUD_FONT * ratio)));
        if (which == Fallback::Help || which == Fallback::Toggles) prop->SetFontFamilyToCourier();
        prop->SetJustificationToLeft();
        prop->SetVerticalJustificationToTop();
        actor->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        double x = 0.005, y = 0.995;
        switch (which) {
            case Fallback::Help: y = 0.995; break;
            case Fallback::Toggles: y = 0.93; break;
            case Fallback::Results: y = 0.86; break;
            case Fallback::Count:
                y = 0.01;
                prop->SetVerticalJustificationToBottom();
                break;
            case Fallback::Empty:
                x = 0.5;
                y = 0.5;
                prop->SetJustificationToCentered();
                prop->SetVerticalJustificationToCentered();
                break;
        }
        actor->SetPosition(x, y);
        actor->PickableOff();
        style_fallback(which, actor);
        if (fresh) plt_->renderer()->AddActor2D(actor);
    });
    force_render();
}

void ExplodeViewWidget::remove_fallback(Fallback which) {
    const auto it = fallbacks_.find(which);
    if (it == fallbacks_.end()) return;
    guarded("Fallback removal", [&] {
        if (plt_ && plt_->renderer() && it->second) plt_->renderer()->RemoveActor2D(it->second);
    });
    fallbacks_.erase(it);
}

// ---- Labels ----

vtkSmartPointer<vtkTextActor> ExplodeViewWidget::_make_label(const Piece& piece, const QString& text) {
    const ViewportColors colours = theme_colours();
    auto label = vtkSmartPointer<vtkTextActor>::New();
    label->SetInput(str(text).c_str());
    vtkTextProperty* prop = label->GetTextProperty();
    prop->SetColor(colours.label_fg.data());
    prop->SetBackgroundColor(colours.label_bg.data());
    prop->SetBackgroundOpacity(colours.label_bg_opacity);
    prop->BoldOn();
    prop->SetFontSize(static_cast<int>(std::lround(LABEL_FONT * pixel_ratio(vtk_widget_))));
    prop->SetJustificationToCentered();
    prop->SetVerticalJustificationToCentered();
    label->PickableOff();
    label->GetPositionCoordinate()->SetCoordinateSystemToDisplay();
    plt_->add_actor(label, "label:" + str(piece.normalized));
    return label;
}

void ExplodeViewWidget::build_labels(const QStringList& files) {
    const auto started = std::chrono::steady_clock::now();
    guarded("Labels", [&] {
        clear_labels();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            Piece& piece = pieces_[i];
            const QString file = i < static_cast<std::size_t>(files.size()) ? files[static_cast<int>(i)] : piece.path;
            piece.label_text = _piece_label(file);
            piece.label = _make_label(piece, piece.label_text);
        }
        _update_all_labels();
        _apply_labels_visibility(false);
        logger().debug("explode: ", pieces_.size(), " labels in ",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                       " ms");
        if (!pieces_.empty()) show_count();
        plt_->renderer()->ResetCameraClippingRange();
    });
    force_render();
}

void ExplodeViewWidget::finalize_after_camera_set(const QStringList& files) { build_labels(files); }

void ExplodeViewWidget::clear_labels() {
    guarded("Clear labels", [&] {
        for (Piece& piece : pieces_) {
            if (piece.label) plt_->remove_actor("label:" + str(piece.normalized), false);
            piece.label = nullptr;
            piece.label_text.clear();
        }
    });
    hide_help();
    hide_count();
    remove_fallback(Fallback::Toggles);
}

void ExplodeViewWidget::_update_all_labels() {
    if (!plt_) return;
    vtkRenderer* renderer = plt_->renderer();
    if (!renderer) return;
    guarded("Label positions", [&] {
        for (Piece& piece : pieces_) {
            if (!piece.label) continue;
            const Vec3 anchor = add(piece.center0, {piece.position[0] - piece.init_pos[0],
                                                     piece.position[1] - piece.init_pos[1],
                                                     piece.position[2] - piece.init_pos[2]});
            renderer->SetWorldPoint(anchor[0], anchor[1], anchor[2], 1.0);
            renderer->WorldToDisplay();
            const double* display = renderer->GetDisplayPoint();
            piece.label->SetDisplayPosition(static_cast<int>(std::lround(display[0])),
                                            static_cast<int>(std::lround(display[1])));
        }
    });
}

void ExplodeViewWidget::_apply_labels_visibility(bool render) {
    for (Piece& piece : pieces_) {
        if (!piece.label) continue;
        const bool shown = labels_visible_ && is_visible(piece);
        piece.label->SetInput(shown ? str(piece.label_text).c_str() : "");
        piece.label->SetVisibility(shown);
    }
    if (render) force_render();
}

void ExplodeViewWidget::toggle_labels_visibility() {
    const auto started = std::chrono::steady_clock::now();
    labels_visible_ = !labels_visible_;
    _apply_labels_visibility();
    _show_toggles_hint();
    _refresh_labels_button_indicator();
    logger().debug("explode: labels ", labels_visible_ ? "on" : "off", " in ",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), " ms");
}

// ---- Picking and selection ----

void ExplodeViewWidget::_ensure_picker() {
    if (_picker) return;
    _picker = vtkSmartPointer<vtkCellPicker>::New();
    _picker->SetTolerance(0.001);
    _picker->PickFromListOn();
}

void ExplodeViewWidget::_refresh_picker() {
    guarded("Pick list", [&] {
        _ensure_picker();
        _picker->InitializePickList();
        for (const Piece& piece : pieces_)
            if (piece.actor) _picker->AddPickList(piece.actor);
    });
}

std::optional<std::array<double, 2>> ExplodeViewWidget::_qt_to_vtk_display_coords(const QPointF& local_pos) const {
    if (!vtk_widget_) return std::nullopt;
    const double r = pixel_ratio(vtk_widget_);
    return std::array<double, 2>{local_pos.x() * r, (vtk_widget_->height() - local_pos.y()) * r};
}

std::optional<QString> ExplodeViewWidget::_pick_normalized_path(std::optional<QPointF> local_pos,
                                                                std::optional<QPoint> global_pos) {
    try {
        if (!local_pos && global_pos && vtk_widget_) local_pos = QPointF(vtk_widget_->mapFromGlobal(*global_pos));
        if (!local_pos) return std::nullopt;
        const auto display = _qt_to_vtk_display_coords(*local_pos);
        if (!display || !plt_->renderer()) return std::nullopt;
        _ensure_picker();
        if (!_picker->Pick((*display)[0], (*display)[1], 0.0, plt_->renderer())) return std::nullopt;
        const auto it = _path_by_actor_id.find(_picker->GetActor());
        if (it == _path_by_actor_id.end()) return std::nullopt;
        return it->second;
    } catch (const std::exception& e) {
        logger().debug("pick failed: ", e.what());
        return std::nullopt;
    }
}

void ExplodeViewWidget::_apply_selection_from_pick(const std::optional<QString>& normalized,
                                                   Qt::KeyboardModifiers modifiers, bool clear_on_empty,
                                                   bool preserve_if_selected) {
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    std::set<QString> next = _selected_paths;
    if (!normalized) {
        if (ctrl || shift || !clear_on_empty) return;
        next.clear();
    } else if (ctrl) {
        if (!next.erase(*normalized)) next.insert(*normalized);
    } else if (shift) {
        next.insert(*normalized);
    } else if (!(preserve_if_selected && next.count(*normalized))) {
        next = {*normalized};
    }
    replace_selection(std::move(next), true);
}

QStringList ExplodeViewWidget::selection_payload() const {
    QStringList out;
    for (const QString& normalized : _selected_paths) {
        const Piece* piece = find_piece(normalized);
        out << (piece && !piece->path.isEmpty() ? piece->path : normalized);
    }
    return out;
}

void ExplodeViewWidget::_emit_selection_change() { emit selection_changed(selection_payload()); }

void ExplodeViewWidget::_emit_context_menu_request(const QPoint& global_pos) {
    const QStringList selection = selection_payload();
    if (!selection.isEmpty()) emit context_menu_requested(global_pos, selection);
}

void ExplodeViewWidget::_emit_delete_request() {
    const QStringList selection = selection_payload();
    if (!selection.isEmpty()) emit delete_requested(selection);
}

void ExplodeViewWidget::_emit_status_message(const QString& text, int timeout_ms) {
    guarded("Status message", [&] {
        auto* main = qobject_cast<QMainWindow*>(window());
        if (!main) return;
        if (auto* bar = main->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly))
            bar->showMessage(text, timeout_ms);
    });
}

// ---- Scene menu ----

QMenu* ExplodeViewWidget::_ensure_scene_context_menu() {
    if (_scene_context_menu) return _scene_context_menu;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("explodeSceneMenu"));
    connect(menu->addAction(qtr("Copy Scene")), &QAction::triggered, this, [this] { copy_scene_to_clipboard(); });
    connect(menu->addAction(qtr("Save Scene")), &QAction::triggered, this, [this] { save_scene_snapshot(); });
    _scene_context_menu = menu;
    return menu;
}

void ExplodeViewWidget::_show_scene_context_menu(std::optional<QPoint> global_pos, std::optional<QPointF> local_pos) {
    try {
        const QPoint global = global_pos.value_or(QCursor::pos());
        if (!local_pos && vtk_widget_) local_pos = QPointF(vtk_widget_->mapFromGlobal(global));
        const std::optional<QString> picked = _pick_normalized_path(local_pos, global);
        if (picked) {
            _apply_selection_from_pick(picked, Qt::NoModifier, false, true);
            _emit_context_menu_request(global);
            return;
        }
        _ensure_scene_context_menu()->exec(global);
    } catch (const std::exception& e) {
        logger().debug("scene menu failed: ", e.what());
    }
}

void ExplodeViewWidget::copy_scene_to_clipboard() {
    guarded("Copy Scene", [&] {
        const std::optional<QImage> image = capture_plotter_image(plt_);
        if (!image || image->isNull()) return;
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return;
        clipboard->setImage(*image);
        _emit_status_message(qtr("Scene copied to clipboard"));
    });
}

void ExplodeViewWidget::save_scene_snapshot() {
    std::optional<fs::path> root;
    guarded("Workzone", [&] {
        if (const auto* main = dynamic_cast<const MainWindowOps*>(window())) root = resolve_workzone_root(*main);
    });
    const QString title = window() ? window()->windowTitle() : windowTitle();
    if (!root) {
        QMessageBox::warning(this, title, qtr("Unable to locate the WorkZone directory."));
        return;
    }
    std::optional<fs::path> written;
    guarded("Save Scene", [&] { written = save_plotter_snapshot(plt_, *root, "View"); });
    if (!written) {
        QMessageBox::warning(this, title, qtr("Failed to save the scene snapshot."));
        return;
    }
    _emit_status_message(qtr("Scene saved to {path}").replace(QStringLiteral("{path}"),
                                                               QString::fromStdString(written->string())));
}

// ---- Input ----

void ExplodeViewWidget::_ensure_key_observer() {
    guarded("Key observer", [&] {
        vtkRenderWindowInteractor* interactor = plt_ ? plt_->interactor() : nullptr;
        if (!interactor) return;
        if (key_command_ && interactor->HasObserver(vtkCommand::KeyPressEvent, key_command_)) return;
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) { _on_vtk_key_press(); });
        key_command_ = command;
        _vtk_keypress_observer_id = interactor->AddObserver(vtkCommand::KeyPressEvent, command, 1.0f);
    });
}

void ExplodeViewWidget::_on_vtk_key_press() {
    guarded("VTK key", [&] {
        vtkRenderWindowInteractor* interactor = plt_->interactor();
        const char* sym = interactor ? interactor->GetKeySym() : nullptr;
        if (!sym || (std::string(sym) != "r" && std::string(sym) != "R")) return;
        if (_reset_piece_positions()) force_render();
    });
}

bool ExplodeViewWidget::handle_key(QKeyEvent* event) {
    const int key = event->key();
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (key) {
        case Qt::Key_R:
            guarded("Reset pieces", [&] {
                if (_reset_piece_positions()) force_render();
                // The view's "r": the camera refits the visible scene.
                _reset_camera_view();
            });
            return false;
        case Qt::Key_M:
            toggle_multicolor();
            return true;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            _emit_delete_request();
            return true;
        case Qt::Key_Z:
            if (!ctrl) return false;
            if (shift) emit redo_requested();
            else emit undo_requested();
            return true;
        case Qt::Key_Y:
            if (!ctrl) return false;
            emit redo_requested();
            return true;
        default: return false;
    }
}

void ExplodeViewWidget::post_label_update() {
    if (label_update_posted_) return;
    label_update_posted_ = true;
    QTimer::singleShot(0, this, [this] {
        label_update_posted_ = false;
        _update_all_labels();
        force_render();
    });
}

void ExplodeViewWidget::_scene_context_schedule_long_press(std::uint64_t token) {
    const int ms = std::max(0, static_cast<int>(_scene_context_press_threshold_s * 1000.0));
    QTimer::singleShot(ms, this, [this, token] { _scene_context_try_show_menu(token, nullptr); });
}

void ExplodeViewWidget::_scene_context_try_show_menu(std::uint64_t token, QEvent* event) {
    if (!_scene_context_press_info || _scene_context_press_info->token != token || _scene_context_press_info->triggered)
        return;
    if (_scene_context_press_info->moved) return;
    std::optional<QPointF> local = _scene_context_press_info->pos;
    std::optional<QPoint> global = _scene_context_press_info->global;
    if (event && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        local = mouse->position();
        global = mouse->globalPosition().toPoint();
    }
    if (!local && global && vtk_widget_) local = QPointF(vtk_widget_->mapFromGlobal(*global));
    if (!global && local && vtk_widget_) global = vtk_widget_->mapToGlobal(local->toPoint());
    _scene_context_press_info->triggered = true;
    guarded("Long press release", [&] {
        if (vtk_widget_ && local && global)
            QCoreApplication::postEvent(vtk_widget_, new QMouseEvent(QEvent::MouseButtonRelease, *local, QPointF(*global),
                                                                     Qt::RightButton, Qt::NoButton, Qt::NoModifier));
        if (vtkRenderWindowInteractor* interactor = plt_->interactor()) {
            if (local)
                if (const auto display = _qt_to_vtk_display_coords(*local))
                    interactor->SetEventInformation(static_cast<int>((*display)[0]), static_cast<int>((*display)[1]), 0, 0);
            interactor->RightButtonReleaseEvent();
        }
    });
    _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
    _show_scene_context_menu(global, local);
    _scene_context_press_info.reset();
}

bool ExplodeViewWidget::eventFilter(QObject* obj, QEvent* ev) {
    if (destroying_ || disposed_ || obj != vtk_widget_ || !ev) return QWidget::eventFilter(obj, ev);
    try {
        switch (ev->type()) {
            case QEvent::KeyPress:
                if (handle_key(static_cast<QKeyEvent*>(ev))) return true;
                break;
            case QEvent::Resize:
                post_label_update();
                if (_overlay_engine)
                    QTimer::singleShot(0, this, [this] {
                        guarded("HUD relayout", [&] {
                            if (!_overlay_engine) return;
                            _overlay_engine->relayout();
                            // Lines by their index again (a relayout stacks them in order of addition).
                            if (_results_overlay_active)
                                _overlay_engine->add_text_line("explode_results_path", str(results_text_), 0, HUD_FONT);
                            _update_help_overlay_texts();
                            if (_help_overlay_active) _show_toggles_hint();
                        });
                    });
                break;
            case QEvent::FocusIn:
            case QEvent::Enter:
            case QEvent::Wheel: post_label_update(); break;
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(ev);
                if (mouse->button() == Qt::RightButton) {
                    _scene_context_menu_block_until = 0.0;
                    PressRecord record;
                    record.time = monotonic_s();
                    record.pos = mouse->position();
                    record.global = mouse->globalPosition().toPoint();
                    record.token = ++next_token_;
                    _scene_context_press_info = record;
                    _scene_context_schedule_long_press(record.token);
                } else {
                    _scene_context_press_info.reset();
                }
                break;
            }
            case QEvent::MouseMove: {
                if (!_scene_context_press_info) break;
                auto* mouse = static_cast<QMouseEvent*>(ev);
                if (!mouse->buttons().testFlag(Qt::RightButton)) {
                    _scene_context_press_info.reset();
                    break;
                }
                if (_scene_context_press_info->pos) {
                    const QPointF d = mouse->position() - *_scene_context_press_info->pos;
                    if (std::abs(d.x()) > _scene_context_move_tolerance_px ||
                        std::abs(d.y()) > _scene_context_move_tolerance_px)
                        _scene_context_press_info->moved = true;
                }
                _scene_context_press_info->global = mouse->globalPosition().toPoint();
                break;
            }
            case QEvent::MouseButtonRelease: {
                post_label_update();
                auto* mouse = static_cast<QMouseEvent*>(ev);
                if (mouse->button() == Qt::LeftButton) {
                    // A click that a HUD button took selects nothing.
                    bool on_button = false;
                    if (_overlay_engine && _help_overlay_active)
                        if (const auto display = _qt_to_vtk_display_coords(mouse->position()))
                            for (const auto& box : _overlay_engine->hitboxes())
                                if (box && box->rect[0] <= (*display)[0] && (*display)[0] <= box->rect[2] &&
                                    box->rect[1] <= (*display)[1] && (*display)[1] <= box->rect[3])
                                    on_button = true;
                    if (!on_button)
                        _apply_selection_from_pick(_pick_normalized_path(mouse->position(),
                                                                         mouse->globalPosition().toPoint()),
                                                   mouse->modifiers(), true);
                    return false;
                }
                if (mouse->button() != Qt::RightButton || !_scene_context_press_info) break;
                _scene_context_press_info->global = mouse->globalPosition().toPoint();
                if (!_scene_context_press_info->moved) {
                    if (monotonic_s() - _scene_context_press_info->time >= _scene_context_press_threshold_s) {
                        _scene_context_try_show_menu(_scene_context_press_info->token, ev);
                    } else {
                        const PressRecord record = *_scene_context_press_info;
                        _scene_context_press_info.reset();
                        _show_scene_context_menu(record.global, record.pos);
                        _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
                    }
                } else {
                    _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
                }
                _scene_context_press_info.reset();
                break;
            }
            case QEvent::ContextMenu: {
                auto* menu_event = static_cast<QContextMenuEvent*>(ev);
                if (menu_event->reason() == QContextMenuEvent::Mouse) {
                    const double now = monotonic_s();
                    if (_scene_context_menu_block_until > 0.0 && now < _scene_context_menu_block_until) {
                        _scene_context_menu_block_until = 0.0;
                        return true;
                    }
                    _scene_context_menu_block_until = 0.0;
                    if (_scene_context_press_info) return true;
                }
                _show_scene_context_menu(menu_event->globalPos(), QPointF(menu_event->pos()));
                return true;
            }
            default: break;
        }
    } catch (const std::exception& e) {
        logger().debug("explode event: ", e.what());
    }
    return QWidget::eventFilter(obj, ev);
}

}  // namespace morcela::ui::widgets
