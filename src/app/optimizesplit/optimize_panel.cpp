#include "optimizesplit/optimize_panel.hpp"

#include "controllers/printers.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/split_preparation.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/ui_helpers.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.optimize_panel"); }

constexpr char SIDE_STYLE[] = "QPushButton { padding: 2px 4px; }";

QString optimize_tip(bool legacy) {
    if (legacy)
        return ui::translated("optimize tooltips",
                              "<b>Optimize</b><br/>Not available with the legacy Split Engine 1.5.0 b4. Disable the "
                              "legacy engine in General parameters to use optimized cutting.");
    return ui::translated("optimize tooltips",
                          "<b>Optimize</b><br/>Optimized splitting mode: instead of a full grid, only two cut planes "
                          "per axis are placed, delimiting a single block the size of the printer build volume. The "
                          "planes start at the minimum of the model bounding box, or at its middle when Centered is "
                          "checked.");
}

template <typename T>
T* child(const MainWindow& win, const char* name) {
    return win.findChild<T*>(QString::fromLatin1(name));
}

bool checked(const MainWindow& win, const char* name) {
    const auto* button = child<QAbstractButton>(win, name);
    return button && button->isChecked();
}

// The PreSplit rebuilt with the new states, when in the PreSplit with a body.
void on_toggle(MainWindow& win) {
    ui::guarded_error(logger(), "PreSplit rebuild after an Optimize switch failed",
                      [&] { controllers::rebuild_presplit_if_ready(win); });
}

bool in_presplit_mode(const MainWindow& win) {
    return win.mode_manager && win.mode_manager->current_mode() == ui::modes::AppMode::PRESPLIT;
}

// The "Move Planes Step" group and its index in the panel's layout.
std::optional<int> step_group_index(const MainWindow& win) {
    if (!win.ui || !win.ui->verticalLayout_3 || !win.ui->groupBox) return std::nullopt;
    const int index = win.ui->verticalLayout_3->indexOf(win.ui->groupBox);
    if (index < 0) return std::nullopt;
    return index;
}

QPushButton* side_button(MainWindow& win, const QString& label, const char* name, const QString& tip) {
    auto* button = new QPushButton(label, &win);
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    button->setMaximumSize(84, 30);
    button->setStyleSheet(QString::fromLatin1(SIDE_STYLE));
    button->setToolTip(tip);
    return button;
}

}  // namespace

bool is_optimize_active(const MainWindow& win) { return checked(win, "btnOptimizeSplit"); }
bool is_centered_active(const MainWindow& win) { return checked(win, "btnCenteredSplit"); }
bool is_swap_active(const MainWindow& win) { return checked(win, "btnSwapSide"); }
bool is_equal_pieces_active(const MainWindow& win) { return checked(win, "chkEqualPieces"); }

bool is_presplit_context(const MainWindow& win) {
    if (!win.mode_manager) return false;
    try {
        if (win.mode_manager->current_mode() == ui::modes::AppMode::PRESPLIT) return true;
        return win.mode_manager->context().next_mode == ui::modes::AppMode::PRESPLIT;
    } catch (const std::exception& e) {
        logger().error("Mode unreadable: ", e.what());
        return false;
    }
}

void install_optimize_buttons(MainWindow& win) {
    const auto index = step_group_index(win);
    if (!index) {
        logger().error("Optimize buttons not installed: the Move Planes Step group is not in the panel");
        return;
    }
    auto* optimize = new QPushButton(ui::translated("optimize split", "Optimize"), &win);
    optimize->setObjectName(QStringLiteral("btnOptimizeSplit"));
    optimize->setCheckable(true);
    optimize->setToolTip(optimize_tip(false));
    auto* centered = new QPushButton(ui::translated("optimize split", "Centered"), &win);
    centered->setObjectName(QStringLiteral("btnCenteredSplit"));
    centered->setCheckable(true);
    centered->setEnabled(false);
    centered->setToolTip(ui::translated(
        "optimize tooltips", "<b>Centered</b><br/>Start the optimized cut planes at the middle of the model bounding box instead of "
                 "its minimum. Only available when Optimize is active."));
    auto* equal = new QCheckBox(ui::translated("optimize split", "Equal pieces"), &win);
    equal->setObjectName(QStringLiteral("chkEqualPieces"));
    equal->setToolTip(ui::translated(
        "optimize tooltips", "<b>Equal pieces</b><br/>Cut the model into pieces of the same size in each direction, instead of "
                 "full-size pieces followed by a small leftover piece. The number of pieces stays the same and no "
                 "piece is larger than the sizes set above."));
    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("horizontalLayout_optimizeSplit"));
    row->addWidget(optimize);
    row->addWidget(centered);
    win.ui->verticalLayout_3->insertLayout(*index, row);
    win.ui->verticalLayout_3->insertWidget(*index + 1, equal);

    QObject::connect(equal, &QCheckBox::toggled, &win, [&win](bool) { on_toggle(win); });
    QObject::connect(optimize, &QPushButton::toggled, &win, [&win, centered](bool on) {
        centered->setEnabled(on);
        _update_swap_enabled(win);
        on_toggle(win);
        if (in_presplit_mode(win) && win.overlay_manager)
            ui::guarded_error(logger(), "PreSplit HUD refresh after the Optimize switch failed",
                              [&] { win.overlay_manager->refresh_mode(ui::modes::AppMode::PRESPLIT); });
    });
    QObject::connect(centered, &QPushButton::toggled, &win, [&win](bool) {
        _update_swap_enabled(win);
        on_toggle(win);
    });
    update_optimize_for_legacy(win);
}

void install_side_buttons(MainWindow& win) {
    const auto index = step_group_index(win);
    if (!index) {
        logger().error("Side buttons not installed: the Move Planes Step group is not in the panel");
        return;
    }
    QGroupBox* group = win.ui->groupBox;
    ui::guarded_error(logger(), "Move Planes Step group sizes", [&] {
        group->setMaximumWidth(150);
        if (win.ui->slPlaneStep) {
            win.ui->slPlaneStep->setMaximumWidth(70);
            win.ui->slPlaneStep->setMinimumWidth(30);  // the slider gives way to the step's text
        }
        if (win.ui->lbPlaneStep)
            win.ui->lbPlaneStep->setMinimumWidth(win.ui->lbPlaneStep->sizeHint().width());
    });
    QPushButton* invert = side_button(
        win, ui::translated("optimize split", "Invert"), "btnSwapSide",
        ui::translated("optimize tooltips", "<b>Swap side</b><br/>Optimize mode, not centered: reverse the slicing direction. The slices run from the other "
        "side of the start planes, and the unsplit zone switches side too. The planes keep their current positions. "
        "Only available when Optimize is on and Centered is off."));
    invert->setEnabled(false);
    QPushButton* hide = side_button(
        win, ui::translated("optimize split", "Hide"), "btnHidePlanes",
        ui::translated("optimize tooltips", "<b>Hide planes</b><br/>Hide or show the cut planes and the cut preview boxes in the 3D view, to inspect the "
        "model itself."));
    QObject::connect(invert, &QPushButton::toggled, &win, [&win](bool) { _swap_toggled(win); });
    QObject::connect(hide, &QPushButton::clicked, &win, [&win](bool) { ui::toggle_planes_visibility(win); });
    auto* column = new QVBoxLayout;
    column->setObjectName(QStringLiteral("verticalLayout_sideButtons"));
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(invert);
    column->addWidget(hide);
    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("horizontalLayout_planeStepRow"));
    win.ui->verticalLayout_3->removeWidget(group);
    row->addWidget(group);
    row->addLayout(column);
    win.ui->verticalLayout_3->insertLayout(*index, row);
    _update_swap_enabled(win);
}

void update_optimize_for_legacy(MainWindow& win) {
    auto* optimize = child<QPushButton>(win, "btnOptimizeSplit");
    if (!optimize) return;
    bool legacy = false;
    try {
        legacy = win.general_parameters ? win.general_parameters->use_legacy_split_engine
                                        : core::get_general_parameters()->use_legacy_split_engine;
    } catch (const std::exception& e) {
        logger().error("Legacy engine setting unreadable: ", e.what());
        return;
    }
    if (legacy && optimize->isChecked()) optimize->setChecked(false);
    optimize->setEnabled(!legacy);
    optimize->setToolTip(optimize_tip(legacy));
}

void _update_swap_enabled(MainWindow& win) {
    if (auto* invert = child<QPushButton>(win, "btnSwapSide"))
        invert->setEnabled(is_optimize_active(win) && !is_centered_active(win));
}

void _swap_toggled(MainWindow& win) {
    ui::guarded_error(logger(), "Moving the handle planes to the other side failed", [&] {
        const auto bounds = ui::body_bounds(win);
        OptimizeState& st = optimize_state(win);
        if (!bounds || st.ref_planes.empty()) return;
        const double m = win.PLANE_MARGIN_MM;
        for (const auto& [letter, plane] : st.ref_planes) {
            if (!plane || std::find(win.planes.begin(), win.planes.end(), plane) == win.planes.end()) continue;
            const int a = plane->axis();
            const double lo = (*bounds)[static_cast<std::size_t>(2 * a)] - m;
            const double hi = (*bounds)[static_cast<std::size_t>(2 * a + 1)] + m;
            const double at = plane->coordinate();
            if (std::abs(at - lo) <= 1e-6) ui::move_single_plane_to(win, plane, hi);
            else if (std::abs(at - hi) <= 1e-6) ui::move_single_plane_to(win, plane, lo);
        }
    });
    refresh_silhouettes(win);
}

}  // namespace morcela::optimizesplit
