/*
 * Holds the PreSplit state and serves the tool and plane interfaces, handing the work on planes to
 * free functions that take the main window. Those functions get at the state through the tool's
 * public fields, so a change to a field here can affect them too. The constructor fills the texts
 * and display values once; plain getters then read the fields directly. The tool counts as open
 * while a plane drag is running, and closing it cancels that drag.
 */
#include "ui/presplit_tool.hpp"

#include "controllers/printers.hpp"
#include "support/display_constants.hpp"
#include "support/i18n.hpp"
#include "ui/body_sections.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/presplit_planes.hpp"
#include "view/plane_spec.hpp"

#include <QBoxLayout>
#include <QGroupBox>
#include <QTimer>

namespace morcela::ui {

PresplitTool::PresplitTool(MainWindowOps& window) : window_(window) {
    // Both materials get an entry at once, so a lookup by material finds an empty map before the
    // printer sets have been built.
    _custom_printers = {{core::Material::Filament, {}}, {core::Material::Resin, {}}};
    _custom_printer_lookup = {{core::Material::Filament, {}}, {core::Material::Resin, {}}};
    _custom_printer_placeholder = QString::fromStdString(support::pgettext("printer selection", "Custom…"));
    _custom_brand_placeholder_text = QString::fromStdString(support::pgettext("printer selection", "Brand name"));
    _custom_model_placeholder_text = QString::fromStdString(support::pgettext("printer selection", "Model name"));

    PLANE_ALPHA = support::PLANE_ALPHA;
    PLANE_MARGIN_MM = support::PLANE_MARGIN_MM;
    INTERSECTION_LINE_WIDTH = support::INTERSECTION_LINE_WIDTH;
    for (const auto& colour : support::PLANE_COLORS) PLANE_COLORS[std::string(colour.axis)] = std::string(colour.name);
}

PresplitTool::~PresplitTool() = default;

// The cast is unchecked: the object passed to the constructor must really be a MainWindow, or
// every forwarded call works on the wrong type.
MainWindow& PresplitTool::window() { return static_cast<MainWindow&>(window_); }

bool PresplitTool::is_open() const { return _presplit_drag_active; }

void PresplitTool::close_tool() { _cancel_plane_drag(window()); }

bool PresplitTool::presplit_context() {
    MainWindow& win = window();
    if (!win.mode_manager) return false;
    // The target of a mode switch counts as well, so the context already holds while the change
    // into PreSplit is still under way.
    return win.mode_manager->current_mode() == modes::AppMode::PRESPLIT ||
           win.mode_manager->context().next_mode == modes::AppMode::PRESPLIT;
}

void PresplitTool::rebuild_presplit_if_shown() { controllers::rebuild_presplit_if_ready(window()); }

void PresplitTool::refresh_presplit_hud() { window().refresh_presplit_overlays(); }

void PresplitTool::relayout_presplit_hud() {
    MainWindow& win = window();
    // Stricter than presplit_context: a pending switch is not enough here, PreSplit must be the
    // current mode before its overlay is refreshed.
    if (win.mode_manager && win.mode_manager->current_mode() == modes::AppMode::PRESPLIT && win.overlay_manager)
        win.overlay_manager->refresh_mode(modes::AppMode::PRESPLIT);
}

QBoxLayout* PresplitTool::presplit_panel_layout() { return window().ui ? window().ui->verticalLayout_3 : nullptr; }

QWidget* PresplitTool::plane_step_group() { return window().ui ? window().ui->groupBox : nullptr; }

const std::vector<std::shared_ptr<view::PlaneSpec>>& PresplitTool::presplit_planes() { return planes; }

std::shared_ptr<view::PlaneSpec> PresplitTool::add_presplit_plane(int axis, double coordinate) {
    return _create_plane(window(), axis, coordinate);
}

void PresplitTool::remove_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane) {
    _remove_plane(window(), plane);
}

void PresplitTool::move_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane, double coordinate) {
    move_single_plane_to(window(), plane, coordinate);
}

bool PresplitTool::presplit_planes_shown() { return planes_visible; }

void PresplitTool::toggle_presplit_planes_shown() { toggle_planes_visibility(window()); }

double PresplitTool::plane_margin_mm() { return PLANE_MARGIN_MM; }

planning::Vec3 PresplitTool::presplit_cut_steps() { return cut_step_sizes(window()); }

planning::Vec3 PresplitTool::presplit_size_fields() { return size_fields(window()); }

double PresplitTool::presplit_cell_size(int axis) {
    // Axis 0 is X and 1 is Y; any other number falls through to Z, so callers must keep to 0..2.
    return axis == 0 ? cube_size_x : axis == 1 ? cube_size_y : cube_size_z;
}

void PresplitTool::set_presplit_cell_size(int axis, double size) { set_cell_size(window(), axis, size); }

void PresplitTool::set_split_boxes(std::vector<planning::CubeSpec> boxes) { grid_cubes = std::move(boxes); }

}  // namespace morcela::ui
