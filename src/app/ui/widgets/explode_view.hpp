#pragma once

// The Explode view: the pieces of one results folder, moved apart from their common centre
// step by step, with labels, counts, a HUD, selection and a context menu.

#include "core/constants.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/layout_engine.hpp"

#include <QMenu>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class vtkActor;
class vtkCameraOrientationWidget;
class vtkCellPicker;
class vtkCommand;
class vtkPolyData;
class vtkTextActor;

namespace morcela::paint {
struct FinePayload;
}
namespace morcela::workers {
class PaintFineBatchWorker;
}

namespace morcela::view {
class Plotter;
class VtkView;
}  // namespace morcela::view

namespace morcela::ui::widgets {

using Vec3 = std::array<double, 3>;

// Colours of the pieces in multicolour mode, by load index modulo 12.
inline constexpr const auto& MULTICOLOR_PALETTE = core::MULTICOLOR_PALETTE;
inline constexpr core::Rgb DEFAULT_PART_COLOUR = core::PART_VISIBLE_COLOR;

// The key of a piece: its absolute path, lexically normalised (case kept on this system);
// the path unchanged when it cannot be made absolute; empty for an empty path.
QString _normalize_path(const QString& path);

// One piece file read for display: a PLY keeps its per-vertex colours as the point array
// "RGB"; an STL's identical corners share one point. Null when the file cannot be read.
vtkSmartPointer<vtkPolyData> _load_piece_mesh(const std::filesystem::path& path);

// The label of a piece file: "<base>_<n>", the number alone for Extract and cut pieces and
// for pieces of a colour results folder, the whole stem when it is not a piece name.
QString _piece_label(const QString& path);

// The loose-tenon count in the "x<N>.stl" name of the results folder's tenon stock; 0 when none.
int tenon_count_in(const std::filesystem::path& results_root);

// The icon file of the Explode HUD named name (letter case ignored), or none.
std::optional<std::filesystem::path> _resolve_explode_icon(const QString& name);

class ExplodeViewWidget : public QWidget, public view::OverlayOwner, public ExplodeViewApi {
    Q_OBJECT

public:
    explicit ExplodeViewWidget(QWidget* parent = nullptr);
    ~ExplodeViewWidget() override;

    QWidget* overlay_view_widget() const override;

    // ---- Scene (loading, steps, reset, appearance) ----
    Q_INVOKABLE QStringList load_all_final_stl(const QString& results_root) override;
    Q_INVOKABLE void explode_step(int sign) override;
    Q_INVOKABLE void _reset_camera_view() override;
    Q_INVOKABLE void clear_scene() override;
    Q_INVOKABLE void refresh_general_parameters() override;
    Q_INVOKABLE void apply_theme() override;
    Q_INVOKABLE void force_render();
    Q_INVOKABLE void request_render();
    Q_INVOKABLE void dispose() override;
    // Detaches a fine-paint worker that still runs (the Explode mode keeps it until it ends);
    // null when none runs. Later results of it are dropped.
    Q_INVOKABLE QObject* release_fine_worker() override;

    // ---- HUD, labels, counts and messages ----
    Q_INVOKABLE void show_help() override;
    Q_INVOKABLE void hide_help() override;
    Q_INVOKABLE void show_results_message(const QString& results_dir) override;
    Q_INVOKABLE void hide_results_message() override;
    Q_INVOKABLE void show_count();
    Q_INVOKABLE void hide_count();
    Q_INVOKABLE void show_empty_message(const QString& results_root);
    Q_INVOKABLE void hide_empty_message();
    Q_INVOKABLE void finalize_after_camera_set(const QStringList& files) override;
    Q_INVOKABLE void build_labels(const QStringList& files);
    Q_INVOKABLE void clear_labels();
    Q_INVOKABLE void toggle_labels_visibility() override;
    Q_INVOKABLE void show_labels_toggle_hint(bool on);

    // ---- Scene menu ----
    Q_INVOKABLE void copy_scene_to_clipboard();
    Q_INVOKABLE void save_scene_snapshot();

    bool eventFilter(QObject* obj, QEvent* ev) override;

    // ---- Read access (tests, the window) ----
    view::Plotter* plotter() const { return plt_; }
    view::VtkView* vtk_widget() const { return vtk_widget_; }
    view::OverlayLayoutEngine* overlay_engine() const { return _overlay_engine.get(); }
    int piece_count() const { return static_cast<int>(pieces_.size()); }
    // Normalised paths in load order.
    QStringList normalized_paths() const;
    std::optional<Vec3> piece_position(const QString& path) const;
    std::optional<Vec3> unit_offset(const QString& path) const;
    std::optional<Vec3> reset_position(const QString& path) const;
    vtkActor* piece_actor(const QString& path) const;
    std::optional<core::Rgb> palette_colour(const QString& path) const;
    bool is_painted(const QString& path) const;
    // The label actor and text of a piece (the text is empty while hidden).
    vtkTextActor* piece_label_actor(const QString& path) const;
    QStringList selected_paths() const;
    double step_mm() const { return step_mm_; }
    bool multicolor() const { return _multicolor; }
    bool labels_visible() const { return labels_visible_; }
    int pieces_loaded() const { return _pieces_loaded; }
    int tenon_count() const { return _tenon_count; }
    // Fine paint of painted pieces: the current worker, the counts of its request, the generation.
    QThread* fine_worker() const;
    std::pair<int, int> fine_counts() const { return {_fine_done, _fine_total}; }
    int fine_generation() const { return _fine_generation; }
    bool help_overlay_active() const { return _help_overlay_active; }
    bool results_overlay_active() const { return _results_overlay_active; }
    // The text of a fallback 2D text ("help", "toggles", "count", "results", "empty"), or none.
    std::optional<QString> fallback_text(const std::string& which) const;
    // The counter's text as last written (to the view or to the panel).
    QString count_text() const { return count_text_; }
    QMenu* scene_context_menu() const { return _scene_context_menu; }
    void set_piece_position(const QString& path, const Vec3& position);
    // Display coordinates of a widget position (logical pixels); none without a widget.
    std::optional<std::array<double, 2>> _qt_to_vtk_display_coords(const QPointF& local_pos) const;
    std::optional<QString> _pick_normalized_path(std::optional<QPointF> local_pos,
                                                 std::optional<QPoint> global_pos = std::nullopt);
    void _apply_selection_from_pick(const std::optional<QString>& normalized, Qt::KeyboardModifiers modifiers,
                                    bool clear_on_empty = false, bool preserve_if_selected = false);
    void _show_scene_context_menu(std::optional<QPoint> global_pos, std::optional<QPointF> local_pos);
    void _update_all_labels();

    static constexpr double BASE_ALPHA = 1.0;
    static constexpr double HIGHLIGHT_ALPHA = 1.0;
    core::Rgb YELLOW = core::PART_VISIBLE_COLOR;
    core::Rgb HIGHLIGHT_COLOR = core::SELECTION_VISIBLE_COLOR;
    double HIGHLIGHT_GHOST_ALPHA = core::SELECTION_GHOST_ALPHA;

    // Right-button gesture.
    double _scene_context_press_threshold_s = 0.5;
    double _scene_context_menu_consume_window_s = 0.5;
    double _scene_context_move_tolerance_px = 2.0;
    double _scene_context_menu_block_until = 0.0;

public slots:
    void set_piece_visible(const QString& path, bool visible) override;
    void set_piece_ghosted(const QString& path, bool ghosted) override;
    void set_selected_paths(const QStringList& paths) override;
    void remove_pieces(const QStringList& paths);
    void add_piece(const QString& path);
    void reset_view();
    void toggle_multicolor();

signals:
    void selection_changed(const QStringList& paths);
    void context_menu_requested(const QPoint& global_pos, const QStringList& paths);
    void delete_requested(const QStringList& paths);
    void undo_requested();
    void redo_requested();

private:
    struct Piece {
        QString normalized;
        QString path;  // as the caller or the listing gave it
        vtkSmartPointer<vtkPolyData> mesh;
        vtkSmartPointer<vtkActor> actor;
        Vec3 centroid{};     // mean of the points, at position (0, 0, 0)
        Vec3 position{};     // translation of the piece
        Vec3 unit_offset{};  // motion for a step of 1 mm
        Vec3 init_pos{};     // reset position
        Vec3 center0{};      // centroid when the vectors were last computed
        std::optional<core::Rgb> palette;
        bool painted = false;
        vtkSmartPointer<vtkTextActor> label;
        QString label_text;
    };
    struct PressRecord {
        double time = 0.0;
        std::optional<QPointF> pos;
        std::optional<QPoint> global;
        bool moved = false;
        std::uint64_t token = 0;
        bool triggered = false;
    };
    enum class Fallback { Help, Toggles, Count, Results, Empty };

    Piece* find_piece(const QString& normalized);
    const Piece* find_piece(const QString& normalized) const;
    int index_of(const QString& normalized) const;
    std::optional<Piece> read_piece(const QString& path);
    void add_piece_to_scene(Piece& piece);
    void place_piece(Piece& piece, const Vec3& position);
    bool is_visible(const Piece& piece) const;

    void _prepare_vectors();
    bool _reset_piece_positions();
    void _apply_piece_appearance(const QString& normalized);
    void _apply_all_piece_appearances(bool render = true);
    void _assign_multicolors();
    core::Rgb _get_piece_color(const QString& normalized) const;
    void _restore_vertex_colors(Piece& piece);

    // HUD
    view::OverlayLayoutEngine* _ensure_overlay_engine();
    void configure_hud();
    void _update_help_overlay_texts();
    void _refresh_help_label_text();
    void _set_pieces_loaded(int count);
    void _detect_tenon_count(const QString& results_root);
    void _update_count_label();
    void _show_toggles_hint();
    void _refresh_labels_button_indicator();
    void _refresh_multicolor_button_indicator();
    std::string toggles_text() const;
    std::vector<std::string> help_lines() const;
    int hud_line_base() const { return _results_overlay_active ? 1 : 0; }
    void _apply_labels_visibility(bool render = true);
    vtkSmartPointer<vtkTextActor> _make_label(const Piece& piece, const QString& text);
    void show_fallback(Fallback which, const std::string& text);
    void remove_fallback(Fallback which);
    void style_fallback(Fallback which, vtkTextActor* actor) const;
    void _update_fine_loading_hud();
    void _request_fine_paint(const std::optional<QStringList>& only = std::nullopt);
    void _schedule_fine_paint_for(const QString& normalized);
    void _flush_pending_fine_paint();
    void _apply_fine_item(int generation, const std::shared_ptr<const paint::FinePayload>& payload);
    void _stop_fine_worker();
    void _stop_fine_worker_on_destruction();

    // Input
    void _refresh_picker();
    void _ensure_picker();
    void _ensure_key_observer();
    void _on_vtk_key_press();
    bool handle_key(QKeyEvent* event);
    void post_label_update();
    void _scene_context_schedule_long_press(std::uint64_t token);
    void _scene_context_try_show_menu(std::uint64_t token, QEvent* event);
    QMenu* _ensure_scene_context_menu();
    void _emit_status_message(const QString& text, int timeout_ms = 5000);
    void _emit_selection_change();
    void _emit_context_menu_request(const QPoint& global_pos);
    void _emit_delete_request();
    QStringList selection_payload() const;
    void replace_selection(std::set<QString> selection, bool emit_signal);

    view::VtkView* vtk_widget_ = nullptr;
    view::Plotter* plt_ = nullptr;
    vtkSmartPointer<vtkCameraOrientationWidget> axes_widget_;
    std::vector<Piece> pieces_;
    std::map<vtkActor*, QString> _path_by_actor_id;
    std::map<QString, bool> _visibility_by_path;
    std::map<QString, bool> _ghost_by_path;
    std::set<QString> _selected_paths;
    double step_mm_ = 10.0;
    bool _multicolor = false;
    bool labels_visible_ = true;
    bool disposed_ = false;
    bool destroying_ = false;

    // HUD state
    std::unique_ptr<view::OverlayLayoutEngine> _overlay_engine;
    bool _help_overlay_active = false;
    bool _results_overlay_active = false;
    QString results_text_;
    int _pieces_loaded = 0;
    int _tenon_count = 0;
    bool _count_visible = false;
    QString count_text_;
    std::map<Fallback, vtkSmartPointer<vtkTextActor>> fallbacks_;

    // Fine paint of painted pieces
    int _fine_generation = 0;
    QPointer<workers::PaintFineBatchWorker> _fine_worker;
    int _fine_total = 0;
    int _fine_done = 0;
    QStringList _fine_pending;
    std::set<QString> _fine_outstanding;  // keys of the current request without a result yet

    // Input state
    vtkSmartPointer<vtkCellPicker> _picker;
    std::optional<PressRecord> _scene_context_press_info;
    std::uint64_t next_token_ = 0;
    QPointer<QMenu> _scene_context_menu;
    vtkSmartPointer<vtkCommand> key_command_;
    std::optional<unsigned long> _vtk_keypress_observer_id;
    std::vector<unsigned long> interactor_observers_;
    std::optional<unsigned long> render_observer_;
    bool label_update_posted_ = false;
};

}  // namespace morcela::ui::widgets
