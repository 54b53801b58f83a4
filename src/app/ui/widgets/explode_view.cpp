/*
 * Reads split result files into pieces, shows them in a VTK view of its own and moves them apart
 * or back together. Loading reads the meshes, gives each accepted piece an actor, then computes
 * the direction vectors that explode_step follows. The normalized path is the shared key: the
 * piece list, the visibility, ghost and selection records and the plotter's actor names use it.
 * Setters change those records first and then have the appearance derived from them again.
 * Movement changes the actor's position and never the mesh, so bounds and centroids need the
 * position added.
 */
#include "ui/widgets/explode_view.hpp"
#include "ui/widgets/explode_view_shared.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "io/mesh_polydata.hpp"
#include "support/i18n.hpp"
#include "ui/main_window_ops.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"
#include "view/viewport_colors.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"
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
using namespace explode_view_detail;

// ---- Module functions ----

QString _normalize_path(const QString& path) {
    if (path.isEmpty()) return {};
    try {
        std::error_code error;
        // The path is cleaned as text only: from /work, "a/../b.stl" becomes "/work/b.stl". Links
        // are not followed, and a file that is already deleted still gives the same key, which
        // remove_pieces needs.
        const fs::path absolute = fs::absolute(to_path(path), error);
        if (error) return path;
        return QString::fromStdString(absolute.lexically_normal().string());
    } catch (const std::exception&) {
        return path;
    }
}

// A null result means that the file could not be read; read_piece turns it into "no piece", so one
// bad file does not end a whole load.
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

// A name that does not parse is shown by its stem. Base "Cut" with number "7" gives "7"; base
// "leg" with number "7" gives "leg_7", or just "7" when the nearest recognised result folder is of
// kind "color".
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
            // The nearest recognised folder decides, so a "color" folder further up has no effect.
            break;
        }
        // The parent of a root path is the root itself, so without this test the climb would not
        // end.
        if (folder == folder.root_path() || folder.parent_path() == folder) break;
    }
    return QString::fromStdString(base + "_" + number);
}

// The count is taken from a file name, not by counting files: "pin x12.stl" gives 12. The first
// match in directory order wins, and a missing folder, no match or an exception gives 0.
int tenon_count_in(const fs::path& results_root) {
    try {
        if (results_root.empty()) return 0;
        std::error_code error;
        fs::path folder = results_root / "_tenon_used";
        if (!fs::is_directory(folder, error)) folder = results_root / "tenon_used";
        if (!fs::is_directory(folder, error)) return 0;
        // The \b wants the x to start a word, so a letter, digit or underscore directly before it
        // prevents a match.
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

// Names are compared without regard to case, so the icon is found on case-sensitive file systems
// too. The result is empty when the icon root, the folder or the file is missing.
std::optional<fs::path> _resolve_explode_icon(const QString& name) {
    try {
        const auto root = morcela::widgets::icons_root();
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
    setWindowTitle(morcela::widgets::translated("explode view window", "Explode View"));

    // The plotter is built on vtk_widget_, so that widget has to exist first; the scene setup
    // below then goes through plt_.
    plt_ = new view::Plotter(vtk_widget_, this);
    guarded("Explode scene", [&] {
        const view::ViewportColors colours = theme_colours();
        const view::Rgb bg = colour_or(colours.bg, {1.0, 1.0, 1.0});
        plt_->set_background(bg[0], bg[1], bg[2]);
        view::hook_plotter_user_mode(*plt_);
        plt_->interactor()->SetInteractorStyle(view::make_trackball_style());
        axes_widget_ = vtkSmartPointer<vtkCameraOrientationWidget>::New();
        axes_widget_->SetParentRenderer(plt_->renderer());
        // The interactor has to be set before On(), because VTK cannot enable a widget that has
        // none.
        axes_widget_->SetInteractor(plt_->interactor());
        axes_widget_->SetAnimate(false);
        axes_widget_->On();
        // Viewport values are fractions counted from the lower left, so the axes take the upper
        // right corner: 17 % of the width and 21 % of the height.
        if (vtkRenderer* corner = axes_widget_->GetDefaultRenderer()) corner->SetViewport(0.82, 0.78, 0.99, 0.99);
    });
    // The fine-paint worker of painted pieces stops here at application exit.
    if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _stop_fine_worker(); });

    guarded("First show", [&] { plt_->show(); });
    refresh_general_parameters();

    guarded("Label observers", [&] {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // One command serves all the observers below. It holds a plain this, so dispose must
        // remove them before the widget goes away.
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
    // The flag is raised and the worker stopped before dispose takes the view apart.
    destroying_ = true;
    _stop_fine_worker_on_destruction();
    dispose();
}

QWidget* ExplodeViewWidget::overlay_view_widget() const { return vtk_widget_; }

void ExplodeViewWidget::dispose() {
    // The destructor calls dispose as well, so a second call after an explicit one has to return
    // here.
    if (disposed_) return;
    disposed_ = true;
    guarded("Dispose observers", [&] {
        vtkRenderWindowInteractor* interactor = plt_ ? plt_->interactor() : nullptr;
        if (interactor) {
            // The tags are removed while the interactor can still be reached; the lists are
            // cleared only afterwards, because they hold the tags.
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
    // The argument must already be normalized. The pointer goes into the pieces_ vector, so it
    // must not be kept across a push_back or erase.
    const int i = index_of(normalized);
    return i < 0 ? nullptr : &pieces_[static_cast<std::size_t>(i)];
}

const ExplodeViewWidget::Piece* ExplodeViewWidget::find_piece(const QString& normalized) const {
    const int i = index_of(normalized);
    return i < 0 ? nullptr : &pieces_[static_cast<std::size_t>(i)];
}

int ExplodeViewWidget::index_of(const QString& normalized) const {
    // A linear search; -1 stands for "not loaded", and callers test for it before they index.
    for (std::size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i].normalized == normalized) return static_cast<int>(i);
    return -1;
}

QStringList ExplodeViewWidget::normalized_paths() const {
    QStringList out;
    for (const Piece& piece : pieces_) out << piece.normalized;
    return out;
}

// Like the other lookups by path here, this normalizes the argument itself, so a relative spelling
// finds the piece too. An unknown path gives an empty result.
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
    // The set is sorted, so the paths come in string order and not in the order in which they were
    // selected.
    QStringList out;
    for (const QString& path : _selected_paths) out << path;
    return out;
}

void ExplodeViewWidget::set_piece_position(const QString& path, const Vec3& position) {
    // An unknown path is ignored. No frame is rendered and no label is updated here.
    if (Piece* piece = find_piece(_normalize_path(path))) place_piece(*piece, position);
}

// The translation is the actor's: the points stay where the file put them, so a step
// costs no upload of the meshes.
void ExplodeViewWidget::place_piece(Piece& piece, const Vec3& position) {
    piece.position = position;
    if (piece.actor) piece.actor->SetPosition(position[0], position[1], position[2]);
}

bool ExplodeViewWidget::is_visible(const Piece& piece) const {
    // The recorded flag wins over the actor's own state, because _apply_piece_appearance sets the
    // actor from this answer. The actor is asked only when no flag is recorded.
    const auto it = _visibility_by_path.find(piece.normalized);
    if (it != _visibility_by_path.end()) return it->second;
    return piece.actor && piece.actor->GetVisibility();
}

// Builds a piece without an actor and without changing the widget, since load_all_final_stl calls
// it from parallel ranges. The scene part is left to add_piece_to_scene.
std::optional<ExplodeViewWidget::Piece> ExplodeViewWidget::read_piece(const QString& path) {
    vtkSmartPointer<vtkPolyData> mesh = _load_piece_mesh(to_path(path));
    // Turning away empty meshes here also keeps the division by n below from dividing by zero.
    if (!mesh || mesh->GetNumberOfPoints() == 0) return std::nullopt;
    Piece piece;
    piece.path = path;
    piece.normalized = _normalize_path(path);
    // The key must not be empty, since the records and actor names are built on it.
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
    // Each vertex counts the same, so finely meshed areas pull the centroid: x values 0, 0 and 3
    // give 1, not the box centre 1.5.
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
    // The name "piece:" plus the key is how remove_pieces and clear_scene find the actor again, so
    // the three places must agree.
    piece.actor = plt_->add_mesh(piece.mesh, "piece:" + str(piece.normalized), style);
    // Thrown before the maps below are filled, so a piece without an actor leaves no entries; the
    // callers catch it and do not add the piece to pieces_.
    if (!piece.actor) throw std::runtime_error("the piece has no actor");
    vtkProperty* property = piece.actor->GetProperty();
    property->SetAmbient(0.3);
    property->SetDiffuse(0.7);
    property->SetSpecular(0.05);
    // Keyed by the actor's address, so the entry has to go when the piece does.
    _path_by_actor_id[piece.actor] = piece.normalized;
    _visibility_by_path[piece.normalized] = true;
}

// Replaces the scene with the pieces of one results folder. It returns the paths that were taken
// in; after an exception that is the list as far as it had come.
QStringList ExplodeViewWidget::load_all_final_stl(const QString& results_root) {
    QStringList loaded;
    try {
        _ensure_key_observer();
        // Cleared before the folder is checked, so a missing folder leaves an empty view with a
        // message and not the previous pieces.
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
            // Skips files that were unreadable or had no points, and a second file whose
            // normalized path is already loaded.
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
        // The palette has to be assigned before the appearances are applied, because
        // _get_piece_color reads it.
        _assign_multicolors();
        _prepare_vectors();
        _apply_all_piece_appearances();
        _refresh_picker();
        guarded("Clipping range", [&] { plt_->renderer()->ResetCameraClippingRange(); });
        force_render();
        // Asked for after the first frame, so the pieces are drawn before finer paint is
        // requested.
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
    // Colours follow the load order and start again when the palette runs out: with 8 colours,
    // piece index 8 gets colour 0.
    for (std::size_t i = 0; i < pieces_.size(); ++i) pieces_[i].palette = MULTICOLOR_PALETTE[i % MULTICOLOR_PALETTE.size()];
}

// Computes where each piece goes per explode step: its centre's distance from the mean centre,
// divided per axis by the typical piece size. For three pieces 50 wide with x centres 0, 50 and
// 100, the mean is 50 and the offsets are -1, 0 and 1, so a step of 10 moves the outer two 10
// outwards and leaves the middle one. Every change to pieces_ needs a new run, since the mean and
// the medians depend on all pieces.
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
    // Starting from inverted infinities lets the first valid bounds replace both ends.
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any_bounds = false;
    for (const Piece& piece : pieces_) {
        double b[6];
        piece.mesh->GetBounds(b);
        // VTK reports inverted bounds for a mesh without extent data, and NaN fails the
        // comparisons too; neither may enter the medians or the total box.
        if (!(b[0] <= b[1] && b[2] <= b[3] && b[4] <= b[5])) continue;
        any_bounds = true;
        for (int a = 0; a < 3; ++a) {
            extents[a].push_back(b[2 * a + 1] - b[2 * a]);
            // Mesh bounds ignore the actor's position, so it is added here. The extents above need
            // no such correction, because a shift cancels out in max minus min.
            lo[a] = std::min(lo[a], b[2 * a] + piece.position[a]);
            hi[a] = std::max(hi[a], b[2 * a + 1] + piece.position[a]);
        }
    }
    Vec3 scale{0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        // The median keeps one large piece from setting the scale: widths 10, 12 and 200 give 12,
        // where the mean would be 74.
        const double typical = extents[a].empty() ? 0.0 : median(extents[a]);
        // When the pieces are flat along an axis, the scale is 0: nothing is divided by a tiny
        // number and the pieces do not move along that axis.
        scale[a] = typical > 1e-06 ? 1.0 / typical : 0.0;
    }
    for (Piece& piece : pieces_) {
        for (int a = 0; a < 3; ++a) piece.unit_offset[a] = (piece.center0[a] - g[a]) * scale[a];
        // The positions at this moment become the ones _reset_piece_positions returns to.
        piece.init_pos = piece.position;
    }
    if (any_bounds) {
        const double d = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
        // A fiftieth of the scene diagonal, but at least 10: a diagonal of 2000 gives 40, and 300
        // would give 6 and is raised to 10. Without a usable diagonal the previous step stays.
        if (std::isfinite(d) && d > 0.0) step_mm_ = std::max(10.0, d / 50.0);
    }
}

// Each step adds the same vector times the sign, so steps of +1 and -1 cancel out apart from
// rounding. The vectors are not recomputed between steps, which keeps the movement along a
// straight line.
void ExplodeViewWidget::explode_step(int sign) {
    if (pieces_.empty()) return;
    guarded("Explode step", [&] {
        const double step = step_mm_ * sign;
        for (Piece& piece : pieces_) {
            Vec3 next = piece.position;
            for (int a = 0; a < 3; ++a) next[a] += piece.unit_offset[a] * step;
            place_piece(piece, next);
        }
        // Passing false holds back the frame, so that positions, appearances and labels show
        // together in the single render below.
        _apply_all_piece_appearances(false);
        _update_all_labels();
    });
    force_render();
}

bool ExplodeViewWidget::_reset_piece_positions() {
    bool moved = false;
    for (Piece& piece : pieces_) {
        bool same = true;
        // Compared with a tolerance, because steps out and back leave rounding errors; a piece
        // that is close enough counts as not moved.
        for (int a = 0; a < 3; ++a) same = same && isclose(piece.position[a], piece.init_pos[a]);
        if (same) continue;
        place_piece(piece, piece.init_pos);
        moved = true;
    }
    if (moved) _update_all_labels();
    return moved;
}

void ExplodeViewWidget::reset_view() {
    // The pieces go back first, because the camera is then fitted to the bounds they have at that
    // moment.
    guarded("Reset pieces", [&] { _reset_piece_positions(); });
    // The camera refit that the standard "r" of a VTK view gives, done directly.
    _reset_camera_view();
}

// Refits the camera and leaves the pieces where they are, so an exploded layout stays exploded;
// zoom_whole_scene relies on this too.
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
    // Selection comes before the palette, and the palette before the common part colour. A piece
    // without a palette entry also gets the part colour.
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
    // The active array is changed only when it is a different one, so the mesh is not touched
    // needlessly.
    if (!active || !active->GetName() || std::string(active->GetName()) != RGB_ARRAY)
        piece.mesh->GetPointData()->SetActiveScalars(RGB_ARRAY);
    mapper->SetScalarModeToUsePointFieldData();
    mapper->SelectColorArray(RGB_ARRAY);
    // Direct scalars are taken as the colours themselves; otherwise VTK may send them through a
    // lookup table.
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
}

// Derives the whole look of one piece from the recorded state, so calling it again changes
// nothing. Code that changes visibility, ghosting, selection or multicolour has to update its
// record first and then come here.
void ExplodeViewWidget::_apply_piece_appearance(const QString& normalized) {
    Piece* piece = find_piece(normalized);
    if (!piece || !piece->actor) return;
    guarded("Piece appearance", [&] {
        const bool visible = is_visible(*piece);
        const auto ghost = _ghost_by_path.find(normalized);
        const bool ghosted = ghost != _ghost_by_path.end() && ghost->second;
        const bool selected = _selected_paths.count(normalized) > 0;
        // The paint shows only while the piece is unselected and multicolour is off; otherwise one
        // uniform colour covers it.
        if (piece->painted && !selected && !_multicolor) _restore_vertex_colors(*piece);
        else set_uniform_colour(piece->actor, _get_piece_color(normalized));
        double opacity = BASE_ALPHA;
        // Hidden beats ghosted, and ghosted beats selected. A piece that is both ghosted and
        // selected thus has the highlight colour with the ghost opacity.
        if (!visible) opacity = 0.0;
        else if (ghosted) opacity = HIGHLIGHT_GHOST_ALPHA;
        else if (selected) opacity = HIGHLIGHT_ALPHA;
        piece->actor->GetProperty()->SetOpacity(opacity);
        piece->actor->SetVisibility(visible);
        if (piece->label) {
            // A label needs both the general switch and a visible piece, so hiding a piece hides
            // its label as well.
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
    // The flag is stored even if no such piece is loaded, but add_piece_to_scene sets it to true
    // when the piece arrives.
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
    // An unchanged selection causes neither a redraw nor a signal.
    if (selection == _selected_paths) return;
    _selected_paths = std::move(selection);
    _apply_all_piece_appearances();
    if (emit_signal) _emit_selection_change();
}

void ExplodeViewWidget::set_selected_paths(const QStringList& paths) {
    std::set<QString> selection;
    for (const QString& path : paths)
        if (!path.isEmpty()) selection.insert(_normalize_path(path));
    // No signal is emitted for a selection set from outside, so a caller that also listens for
    // changes is not called back.
    replace_selection(std::move(selection), false);
}

void ExplodeViewWidget::toggle_multicolor() {
    const auto started = std::chrono::steady_clock::now();
    // Flipped before the appearances are applied, since they read it. Painted pieces lose their
    // paint while it is on and get it back from the mesh's colour array afterwards.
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
        // Taken from the last path in the list, loaded or not; it is used only for the message
        // shown when no piece is left.
        parent_folder = QString::fromStdString(to_path(path).parent_path().string());
        const QString normalized = _normalize_path(path);
        const int i = index_of(normalized);
        if (i < 0) continue;
        Piece& piece = pieces_[static_cast<std::size_t>(i)];
        guarded("Piece removal", [&] {
            // If the plotter does not remove the actor, hiding it still takes the piece off the
            // screen.
            if (!plt_->remove_actor("piece:" + str(normalized), false) && piece.actor) piece.actor->VisibilityOff();
            if (piece.label && !plt_->remove_actor("label:" + str(normalized), false)) piece.label->VisibilityOff();
        });
        // The maps are cleaned before the erase below, which ends the life of the piece that the
        // reference points to.
        _path_by_actor_id.erase(piece.actor.Get());
        _visibility_by_path.erase(normalized);
        _ghost_by_path.erase(normalized);
        _selected_paths.erase(normalized);
        pieces_.erase(pieces_.begin() + i);
        removed = true;
    }
    if (!removed) return;
    _set_pieces_loaded(static_cast<int>(pieces_.size()));
    // The remaining pieces have a new mean centre and new medians, so their offsets are computed
    // again.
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
        // A piece that is already loaded is left as it is, with its position and selection.
        if (find_piece(_normalize_path(path))) return;
        std::optional<Piece> piece = read_piece(path);
        if (!piece) return;
        add_piece_to_scene(*piece);
        pieces_.push_back(std::move(*piece));
        // The label is made from the stored piece, not from the local one that was moved from.
        // This reference holds as long as nothing more is added to pieces_ or erased from it.
        Piece& added = pieces_.back();
        // The same rule as in _assign_multicolors: the third piece has index 2 and gets palette
        // entry 2.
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
        // This only sets a flag and does not wait, so the worker may still be running while the
        // lists below are emptied.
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
        // The actor names are built from the pieces, so this has to run before pieces_ is cleared.
        for (const Piece& piece : pieces_) plt_->remove_actor("piece:" + str(piece.normalized), false);
    });
    pieces_.clear();
    _path_by_actor_id.clear();
    _visibility_by_path.clear();
    _ghost_by_path.clear();
    _selected_paths.clear();
    guarded("Pick list", [&] {
        // The pick list refers to actors of its own accord, so it is emptied along with the scene.
        if (_picker) _picker->InitializePickList();
    });
    _pieces_loaded = 0;
    force_render();
}

void ExplodeViewWidget::refresh_general_parameters() {
    guarded("Settings", [&] {
        const core::GeneralParametersPtr params = core::get_general_parameters();
        // Without parameters the current colours and opacity stay in use.
        if (!params) return;
        HIGHLIGHT_COLOR = params->selection_visible_colour;
        HIGHLIGHT_GHOST_ALPHA = params->selection_ghost_alpha;
        YELLOW = params->part_colour;
    });
    // The actors hold copies of the colours, so new settings show only after the appearances are
    // applied again.
    _apply_all_piece_appearances(false);
    force_render();
}

void ExplodeViewWidget::apply_theme() {
    guarded("Theme", [&] {
        const view::ViewportColors colours = theme_colours();
        // White is the fallback when the theme gives no background, as in the constructor.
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
    // The callers apply the appearance of a single piece, which does not refresh the count label
    // the way _apply_all_piece_appearances does.
    _update_count_label();
    force_render();
}

}  // namespace morcela::ui::widgets
