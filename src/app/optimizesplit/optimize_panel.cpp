/*
 * Adds the Optimize controls to the PreSplit panel and turns their toggles into plane and preview
 * updates. The tool keeps each control in a QPointer, and the state queries read those, so the
 * other Optimize code sees a control only as on or off. Optimize, Centered and Equal pieces
 * rebuild the PreSplit, while Invert moves the existing handle planes and refreshes the sweep.
 * install_optimize_buttons must run before install_side_buttons: the latter takes the step group
 * out of the panel's own layout, and the former could then no longer find its index.
 */
#include "optimizesplit/optimize_panel.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "services/presplit_planes.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "view/plane_spec.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.optimize_panel"); }

constexpr char SIDE_STYLE[] = "QPushButton { padding: 2px 4px; }";

// The legacy variant explains why the button is greyed; update_optimize_for_legacy changes the tip
// together with the enabled state.
QString optimize_tip(bool legacy) {
    if (legacy)
        return widgets::translated("optimize tooltips",
                                   "<b>Optimize</b><br/>Not available with the legacy Split Engine 1.5.0 b4. Disable the "
                                   "legacy engine in General parameters to use optimized cutting.");
    return widgets::translated("optimize tooltips",
                               "<b>Optimize</b><br/>Optimized splitting mode: instead of a full grid, only two cut planes "
                               "per axis are placed, delimiting a single block the size of the printer build volume. The "
                               "planes start at the minimum of the model bounding box, or at its middle when Centered is "
                               "checked.");
}

// A QPointer becomes null when its widget is deleted, so a control reads as off before
// installation and after its destruction.
bool checked(const QPointer<QAbstractButton>& button) { return button && button->isChecked(); }

// The PreSplit rebuilt with the new states, when in the PreSplit with a body.
void on_toggle(OptimizeTool& tool) {
    widgets::guarded_error(logger(), "PreSplit rebuild after an Optimize switch failed",
                      [&] { tool.presplit.rebuild_presplit_if_shown(); });
}

// The "Move Planes Step" group and its index in the panel's layout.
std::optional<int> step_group_index(OptimizeTool& tool) {
    QBoxLayout* panel = tool.presplit.presplit_panel_layout();
    QWidget* group = tool.presplit.plane_step_group();
    if (!panel || !group) return std::nullopt;
    // indexOf looks only at the layout's direct items. A group nested in an inner row gives -1,
    // which the callers see as "not in the panel".
    const int index = panel->indexOf(group);
    if (index < 0) return std::nullopt;
    return index;
}

QPushButton* side_button(OptimizeTool& tool, const QString& label, const char* name, const QString& tip) {
    // The window is the first parent, so the button has an owner before it enters a layout.
    auto* button = new QPushButton(label, tool.services.window_widget());
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    button->setMaximumSize(84, 30);
    button->setStyleSheet(QString::fromLatin1(SIDE_STYLE));
    button->setToolTip(tip);
    return button;
}

}  // namespace

// These queries report the check mark, not the enabled state. Centered and Invert can stay checked
// while greyed, so a caller that depends on the mode must also test the other switches, as
// _update_swap_enabled does.
bool is_optimize_active(const OptimizeTool& tool) { return checked(tool.optimize_button); }
bool is_centered_active(const OptimizeTool& tool) { return checked(tool.centered_button); }
bool is_swap_active(const OptimizeTool& tool) { return checked(tool.swap_button); }
bool is_equal_pieces_active(const OptimizeTool& tool) { return checked(tool.equal_pieces_box); }

bool is_presplit_context(const OptimizeTool& tool) {
    try {
        return tool.presplit.presplit_context();
    } catch (const std::exception& e) {
        // An unreadable mode counts as outside the PreSplit, which makes refresh_silhouettes
        // return without touching planes or boxes.
        logger().error("Mode unreadable: ", e.what());
        return false;
    }
}

void install_optimize_buttons(OptimizeTool& tool) {
    const auto index = step_group_index(tool);
    // Leaving before any widget is created keeps the control pointers null, so every Optimize
    // query stays false.
    if (!index) {
        logger().error("Optimize buttons not installed: the Move Planes Step group is not in the panel");
        return;
    }
    QWidget* parent = tool.services.window_widget();
    QBoxLayout* panel = tool.presplit.presplit_panel_layout();
    auto* optimize = new QPushButton(widgets::translated("optimize split", "Optimize"), parent);
    optimize->setObjectName(QStringLiteral("btnOptimizeSplit"));
    optimize->setCheckable(true);
    optimize->setToolTip(optimize_tip(false));
    auto* centered = new QPushButton(widgets::translated("optimize split", "Centered"), parent);
    centered->setObjectName(QStringLiteral("btnCenteredSplit"));
    centered->setCheckable(true);
    // Optimize starts unchecked, so Centered starts greyed; the toggle handler below keeps the two
    // in step.
    centered->setEnabled(false);
    centered->setToolTip(widgets::translated(
        "optimize tooltips", "<b>Centered</b><br/>Start the optimized cut planes at the middle of the model bounding box instead of "
                 "its minimum. Only available when Optimize is active."));
    auto* equal = new QCheckBox(widgets::translated("optimize split", "Equal pieces"), parent);
    equal->setObjectName(QStringLiteral("chkEqualPieces"));
    equal->setToolTip(widgets::translated(
        "optimize tooltips", "<b>Equal pieces</b><br/>Cut the model into pieces of the same size in each direction, instead of "
                 "full-size pieces followed by a small leftover piece. The number of pieces stays the same and no "
                 "piece is larger than the sizes set above."));
    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("horizontalLayout_optimizeSplit"));
    row->addWidget(optimize);
    row->addWidget(centered);
    // Each insertion pushes the step group down. With the group at index 3, the row takes 3, Equal
    // pieces takes 4 and the group ends at 5.
    panel->insertLayout(*index, row);
    panel->insertWidget(*index + 1, equal);
    // The pointers are set before the connections and the legacy update, because both read the
    // controls through the tool.
    tool.optimize_button = optimize;
    tool.centered_button = centered;
    tool.equal_pieces_box = equal;

    // Passing the tool as context object ends the connection when the tool is destroyed, so the
    // captured reference cannot outlive it.
    QObject::connect(equal, &QCheckBox::toggled, &tool, [&tool](bool) { on_toggle(tool); });
    QObject::connect(optimize, &QPushButton::toggled, &tool, [&tool, centered](bool on) {
        // Switching Optimize off greys Centered but leaves its check mark, so the choice is still
        // there when Optimize comes back on. Enabling rules are settled before the rebuild, and
        // the HUD is laid out after it.
        centered->setEnabled(on);
        _update_swap_enabled(tool);
        on_toggle(tool);
        widgets::guarded_error(logger(), "PreSplit HUD refresh after the Optimize switch failed",
                          [&] { tool.presplit.relayout_presplit_hud(); });
    });
    QObject::connect(centered, &QPushButton::toggled, &tool, [&tool](bool) {
        _update_swap_enabled(tool);
        on_toggle(tool);
    });
    // The legacy engine may already be selected when the panel is built.
    update_optimize_for_legacy(tool);
}

void install_side_buttons(OptimizeTool& tool) {
    const auto index = step_group_index(tool);
    if (!index) {
        logger().error("Side buttons not installed: the Move Planes Step group is not in the panel");
        return;
    }
    // Both pointers are non-null here, since step_group_index returned an index.
    QWidget* group = tool.presplit.plane_step_group();
    QBoxLayout* panel = tool.presplit.presplit_panel_layout();
    QPushButton* invert = side_button(
        tool, widgets::translated("optimize split", "Invert"), "btnSwapSide",
        widgets::translated("optimize tooltips", "<b>Swap side</b><br/>Optimize mode, not centered: reverse the slicing direction. The slices run from the other "
        "side of the start planes, and the unsplit zone switches side too. The planes keep their current positions. "
        "Only available when Optimize is on and Centered is off."));
    invert->setEnabled(false);
    QPushButton* hide = side_button(
        tool, widgets::translated("optimize split", "Hide"), "btnHidePlanes",
        widgets::translated("optimize tooltips", "<b>Hide planes</b><br/>Hide or show the cut planes and the cut preview boxes in the 3D view, to inspect the "
        "model itself."));
    tool.swap_button = invert;
    tool.hide_button = hide;
    QObject::connect(invert, &QPushButton::toggled, &tool, [&tool](bool) { _swap_toggled(tool); });
    // Hide listens to clicked, which setChecked does not emit, so setting its check mark from code
    // does not switch the planes. Invert listens to toggled and reacts to both.
    QObject::connect(hide, &QPushButton::clicked, &tool, [&tool](bool) { tool.presplit.toggle_presplit_planes_shown(); });
    auto* column = new QVBoxLayout;
    column->setObjectName(QStringLiteral("verticalLayout_sideButtons"));
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(invert);
    column->addWidget(hide);
    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("horizontalLayout_planeStepRow"));
    // The group leaves its slot before the new row takes it. With the group at index 5, removal
    // moves the next item up to 5, and inserting the row at 5 pushes it back to 6.
    panel->removeWidget(group);
    row->addWidget(group);
    row->addLayout(column);
    panel->insertLayout(*index, row);
    _update_swap_enabled(tool);
}

void update_optimize_for_legacy(OptimizeTool& tool) {
    QAbstractButton* optimize = tool.optimize_button;
    if (!optimize) return;
    bool legacy = false;
    try {
        const core::GeneralParametersPtr params = tool.services.general_parameters();
        // The window's parameters win; the application-wide ones serve when the window has none.
        legacy = params ? params->use_legacy_split_engine : core::get_general_parameters()->use_legacy_split_engine;
    } catch (const std::exception& e) {
        logger().error("Legacy engine setting unreadable: ", e.what());
        // After a failed read the button keeps its current state and tip.
        return;
    }
    // Unchecking emits toggled, so the handler greys Centered and Invert and rebuilds the PreSplit
    // without Optimize.
    if (legacy && optimize->isChecked()) optimize->setChecked(false);
    optimize->setEnabled(!legacy);
    optimize->setToolTip(optimize_tip(legacy));
}

void _update_swap_enabled(OptimizeTool& tool) {
    // Only the enabled state changes. A checked Invert stays checked while greyed, which is why
    // build_optimize_planes tests Centered first.
    if (tool.swap_button) tool.swap_button->setEnabled(is_optimize_active(tool) && !is_centered_active(tool));
}

// Mirrors only planes still at a default side. With x bounds 0 to 100 and a margin of 2, the sides
// are -2 and 102: a plane at -2 goes to 102, one at 102 goes to -2, and one dragged to 40 stays.
void _swap_toggled(OptimizeTool& tool) {
    widgets::guarded_error(logger(), "Moving the handle planes to the other side failed", [&] {
        const auto bounds = body_bounds(tool);
        OptimizeState& st = tool._optimize_state;
        if (!bounds || st.ref_planes.empty()) return;
        const double m = tool.presplit.plane_margin_mm();
        const auto& planes = tool.presplit.presplit_planes();
        for (const auto& [letter, plane] : st.ref_planes) {
            // The map can still hold a plane that has left the window's list; such a plane must
            // not be moved.
            if (!plane || std::find(planes.begin(), planes.end(), plane) == planes.end()) continue;
            const int a = plane->axis();
            // Bounds are stored as min and max pairs per axis, so axis 1 uses entries 2 and 3.
            const double lo = (*bounds)[static_cast<std::size_t>(2 * a)] - m;
            const double hi = (*bounds)[static_cast<std::size_t>(2 * a + 1)] + m;
            const double at = plane->coordinate();
            // The tolerance absorbs rounding in the stored coordinate.
            if (std::abs(at - lo) <= 1e-6) tool.presplit.move_presplit_plane(plane, hi);
            else if (std::abs(at - hi) <= 1e-6) tool.presplit.move_presplit_plane(plane, lo);
        }
    });
    // The early return above leaves only the lambda, so the sweep is refreshed even when no plane
    // moved.
    refresh_silhouettes(tool);
}

}  // namespace morcela::optimizesplit
