#pragma once

// The PreSplit tool: the grid of cut planes planned from the printer's build volume, the
// boxes they make, the plane drag, the printer choice and the tenon parameters of its panel.
// It owns that state; the window's PreSplit commands (controllers/presplit, presplit_planes,
// printer_ops) work on it. Optimize reaches the planes through services::PresplitPlanes.

#include "core/constants.hpp"
#include "core/material.hpp"
#include "core/tenon_template_kind.hpp"
#include "planning/cubes.hpp"
#include "services/presplit_planes.hpp"
#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <vtkProp.h>
#include <vtkSmartPointer.h>

#include <any>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QComboBox;
class QCompleter;
class QPushButton;
class QTimer;

namespace morcela::view {
struct PlaneSpec;
}

namespace morcela::ui {

class MainWindow;
class MainWindowOps;
struct PlaneSectionCache;

class PresplitTool : public QObject, public services::Tool, public services::PresplitPlanes {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::PreSplit;
    using Size3 = std::array<int, 3>;

    explicit PresplitTool(MainWindowOps& window);
    ~PresplitTool() override;

    // Open while a plane is dragged; closing cancels the drag.
    bool is_open() const override;
    void close_tool() override;

    bool presplit_context() override;
    void rebuild_presplit_if_shown() override;
    void refresh_presplit_hud() override;
    void relayout_presplit_hud() override;
    QBoxLayout* presplit_panel_layout() override;
    QWidget* plane_step_group() override;
    const std::vector<std::shared_ptr<view::PlaneSpec>>& presplit_planes() override;
    std::shared_ptr<view::PlaneSpec> add_presplit_plane(int axis, double coordinate) override;
    void remove_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane) override;
    void move_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane, double coordinate) override;
    bool presplit_planes_shown() override;
    void toggle_presplit_planes_shown() override;
    double plane_margin_mm() override;
    planning::Vec3 presplit_cut_steps() override;
    planning::Vec3 presplit_size_fields() override;
    double presplit_cell_size(int axis) override;
    void set_presplit_cell_size(int axis, double size) override;
    void set_split_boxes(std::vector<planning::CubeSpec> boxes) override;

    // ---- Planes and boxes ----
    std::vector<planning::CubeSpec> grid_cubes;
    std::vector<std::shared_ptr<view::PlaneSpec>> planes;
    std::optional<std::vector<planning::GridPlane>> pending_presplit_planes;
    std::vector<vtkSmartPointer<vtkProp>> cube_grid_actors;
    bool planes_visible = true;
    bool show_planes = true;
    bool planes_created = false;
    bool move_plane_mode = false;
    double plane_move_step_mm = 5.0;
    bool _presplit_ghost_only = false;
    // Cell size per axis of the current planes, millimetres; 0 while unknown.
    double cube_size_x = 0.0;
    double cube_size_y = 0.0;
    double cube_size_z = 0.0;
    // Sections of the current body by axis planes, made at the first cut.
    std::shared_ptr<PlaneSectionCache> _plane_sections;
    int _plane_serial = 0;  // names the planes' objects in the view
    QPointer<QTimer> _presplit_rebuild_timer;
    // HUD texts of the planning: last plane move, statistics; empty means no line.
    std::string _presplit_perf_text;
    std::string _presplit_stats_text;
    double PLANE_ALPHA = 0.0;
    double PLANE_MARGIN_MM = 0.0;
    int INTERSECTION_LINE_WIDTH = 0;
    std::map<std::string, std::string> PLANE_COLORS;
    // Leaves PreSplit when a cut-size input outside its panel changes.
    QPointer<QObject> presplit_prereq_monitor;

    // ---- Hover and drag ----
    bool _presplit_drag_active = false;
    std::shared_ptr<view::PlaneSpec> _presplit_dragged_plane;
    std::optional<std::array<double, 2>> _presplit_drag_start_display;
    std::optional<int> _presplit_drag_axis_idx;
    std::optional<double> _presplit_drag_start_axis_value;
    std::any _presplit_drag_saved_style;
    std::optional<double> _presplit_drag_depth_z;
    double _presplit_drag_grab_offset = 0.0;
    std::optional<std::string> _presplit_drag_axis_filter;
    std::shared_ptr<view::PlaneSpec> _hovered_plane;

    // ---- Printers ----
    core::Material current_material = core::Material::Filament;
    // material -> brand -> catalogue entries of its printers
    std::map<core::Material, std::map<std::string, std::vector<nlohmann::ordered_json>>> printer_sets;
    std::map<core::Material, std::map<std::string, nlohmann::ordered_json>> _custom_printers;
    std::map<core::Material, std::map<std::pair<std::string, std::string>, nlohmann::ordered_json>> _custom_printer_lookup;
    QString _custom_printer_placeholder;
    QString _custom_brand_placeholder_text;
    QString _custom_model_placeholder_text;
    QPointer<QPushButton> _custom_save_button;
    QPointer<QPushButton> _custom_delete_button;
    std::optional<std::string> _custom_editing_id;
    bool _custom_creation_active = false;
    int _custom_build_volume_max = 10000;
    bool _build_volume_spinboxes_connected = false;
    std::optional<Size3> _default_build_volume_limits;
    bool _suspend_custom_handlers = false;
    bool _skip_printer_save = false;
    std::map<QComboBox*, QPointer<QCompleter>> _printer_combo_completers;
    std::map<core::Material, std::map<std::string, std::string>> _last_printer_selections;  // material -> brand -> model
    std::optional<Size3> _current_printer_build_volume;
    std::optional<Size3> _femfem_build_volume_baseline;

    // ---- Tenons ----
    core::TenonTemplateKind tenon_template_kind = core::TenonTemplateKind::pyramide;
    std::optional<std::filesystem::path> tenon_template_project_path;
    double project_pyr_base = core::PYR_BASE;
    QPointer<QTimer> _pyr_notice_timer;
    std::optional<double> _pyr_base_focus_value;
    QPointer<QObject> _pyr_base_focus_filter;
    QPointer<QTimer> _margin_notice_timer;
    std::optional<double> _tenon_margin_focus_value;
    QPointer<QObject> _tenon_margin_focus_filter;

private:
    MainWindow& window();

    MainWindowOps& window_;
};

}  // namespace morcela::ui
