#include "controllers/split_launch.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/io.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/optional_operations.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/widgets/multi_progress_dialog.hpp"
#include "workers/engraving_glyphs.hpp"
#include "workers/split_worker.hpp"

#include <QAction>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>

#include <algorithm>
#include <string>

namespace morcela::controllers {

namespace fs = std::filesystem;
using ui::widgets::MultiProgressDialog;
using workers::DynamicBatchWorker;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.split_launch"); }

constexpr char TITLE_CTX[] = "split dialog title";

QString title(const char* text) { return ui::translated(TITLE_CTX, text); }
QString text(const char* message) { return QString::fromStdString(support::_(message)); }

bool checked(const QRadioButton* button) { return button && button->isChecked(); }
double value_of(const QDoubleSpinBox* box, double fallback) { return box ? box->value() : fallback; }

std::string joint_mode_of(const ui::Ui_MainWindow& form) {
    if (checked(form.radioButton_NoTenon)) return "none";
    if (checked(form.radioButton_LapJoint)) return "lap_joint";
    if (checked(form.radioButton_MaleFem)) return "male_female";
    return "female_female";
}

lap_joint::LapParams lap_params_of(const ui::Ui_MainWindow& form) {
    lap_joint::LapParams p;
    p.d1_mm = value_of(form.doubleSpinBox_LapD1, p.d1_mm);
    p.width_mm = value_of(form.doubleSpinBox_LapWidth, p.width_mm);
    p.height_mm = value_of(form.doubleSpinBox_LapHeight, p.height_mm);
    p.clearance_mm = value_of(form.doubleSpinBox_LapClearance, p.clearance_mm);
    return p;
}

void set_split_enabled(MainWindow& win, bool enabled) {
    if (win.ui && win.ui->actionSplit_Part_2) win.ui->actionSplit_Part_2->setEnabled(enabled);
}

// The Optimize boxes and their joint zones; without Optimize the grid stands.
bool prepare_split_cubes(MainWindow& win, QString& why) {
    bool optimize = false;
    if (win.optional_ops.is_optimize_active)
        ui::guarded_debug(logger(), "Optimize state", [&] { optimize = win.optional_ops.is_optimize_active(); });
    if (!optimize) return true;
    if (!win.optional_ops.prepare_split_cubes) return false;
    try {
        return win.optional_ops.prepare_split_cubes(&why);
    } catch (const std::exception& e) {
        logger().error("Optimized cut preparation failed: ", e.what());
        return false;
    }
}

// The engraving glyphs of the user settings, built here on the GUI thread.
void configure_engraving(DynamicBatchWorker& worker) {
    const auto params = core::get_general_parameters();
    const bool on = params->engraving_enabled;
    const double height = params->engraving_height_mm;
    std::optional<surfacic::GlyphSet> glyphs;
    if (on) {
        try {
            glyphs = workers::build_glyph_set(height);
        } catch (const std::exception& e) {
            logger().error("Engraving glyph build failed; disabling engraving: ", e.what());
        }
    }
    const bool active = on && glyphs.has_value();
    worker.set_engraving(active, std::move(glyphs), height, surfacic::ENGRAVE_DEPTH_RATIO);
    logger().info("Engraving: enabled=", active ? "true" : "false", " height_mm=", height,
                  " depth_ratio=", surfacic::ENGRAVE_DEPTH_RATIO);
}

// Closes the progress window of a Split that could not start.
void abandon_launch(MainWindow& win, const QString& why) {
    if (auto* dialog = win._split_dialog.data()) {
        dialog->accept();
        dialog->deleteLater();
    }
    win._split_dialog = nullptr;
    set_split_enabled(win, true);
    ui::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
    QMessageBox::warning(&win, title("Split"), why);
}

}  // namespace

void generate_split_models(MainWindow& win) {
    if (win._split_worker) {
        logger().warning("A Split is already running");
        return;
    }
    if (!win.ui) return;
    if (win.optional_ops.ensure_fine_ready && !win.optional_ops.ensure_fine_ready()) return;
    if (!win.mesh || !win.polydata) {
        QMessageBox::warning(&win, title("No model loaded"), text("Please load an STL first."));
        return;
    }
    if (!win.project_dir()) {
        try {
            if (!prompt_save_project_for_split(win)) return;
        } catch (const std::exception& e) {
            logger().error("Project save wizard failed: ", e.what());
            return;
        }
    }
    if (!win.current_stl_path() || !win.project_dir()) return;
    if (win.grid_cubes.empty()) {
        // An Optimize plan refused for a reason says so; otherwise there is no plan yet.
        QString why;
        if (!prepare_split_cubes(win, why) && !why.isEmpty()) {
            QMessageBox::warning(&win, title("Split"), text("Optimized cut preparation failed.") + "\n\n" + why);
            return;
        }
        if (win.grid_cubes.empty()) {
            QMessageBox::information(&win, title("PreSplit required"), text("Enable PreSplit before splitting."));
            return;
        }
    }
    const fs::path model = *win.current_stl_path();
    if (const auto previous = core::find_results_dir(*win.project_dir(), model, "split");
        previous && core::has_split_result_files(*previous)) {
        const QString question = text("A split result already exists for this model.") + "\n" +
                                 text("Splitting again will DELETE the previous result and replace it.") + "\n" +
                                 text("Do you want to continue?");
        const auto answer = QMessageBox::warning(&win, title("Split"), question,
                                                 QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Yes) return;
    }

    const ui::Ui_MainWindow& form = *win.ui;
    const std::string mode = joint_mode_of(form);
    const double clearance = value_of(form.doubleSpinBox_Clearance, 0.0);
    std::optional<lap_joint::LapParams> lap;
    if (mode == "lap_joint") lap = lap_params_of(form);

    if (QString why; !prepare_split_cubes(win, why)) {
        QString message = text("Optimized cut preparation failed.") + "\n" + text("Please rebuild the PreSplit and try again.");
        if (!why.isEmpty()) message += "\n\n" + why;
        QMessageBox::warning(&win, title("Split"), message);
        return;
    }
    const int boxes = static_cast<int>(win.grid_cubes.size());
    const int workers = std::clamp(core::get_general_parameters()->max_parallel, 1, MAX_SPLIT_WORKERS);

    auto* dialog = new MultiProgressDialog(workers, boxes, &win);
    dialog->setObjectName(QStringLiteral("splitProgressDialog"));
    dialog->show();
    win._split_dialog = dialog;
    set_split_enabled(win, false);

    workers::SplitContext ctx;
    ctx.project_dir = win.project_dir();
    ctx.model_path = model;
    ctx.grid_cubes = win.grid_cubes;
    ctx.project_pyr_base = win.project_pyr_base;
    ctx.tenon_template_kind = win.tenon_template_kind;
    ctx.tenon_template_project_path = win.tenon_template_project_path;
    DynamicBatchWorker* worker = nullptr;
    try {
        worker = new DynamicBatchWorker(ctx, mode, clearance, workers,
                                        win.current_material.empty() ? "filament" : win.current_material, lap, &win);
    } catch (const std::exception& e) {
        logger().error("Split not started: ", e.what());
        abandon_launch(win, text("The Split could not prepare its results folder.") + "\n" +
                                QString::fromStdString(e.what()));
        return;
    }
    win.results_dir = worker->output_dir();
    win._split_worker = worker;
    configure_engraving(*worker);

    QObject::connect(
        worker, &DynamicBatchWorker::progress, &win,
        [&win](int step, const QString& label) { _on_overall(win, step, label); }, Qt::QueuedConnection);
    QObject::connect(
        worker, &DynamicBatchWorker::thread_progress, &win,
        [&win](int bar, int pct, const QString& label) { _on_thread(win, bar, pct, label); }, Qt::QueuedConnection);
    QObject::connect(dialog, &MultiProgressDialog::cancel_requested, &win, [&win] { _on_cancel(win); });
    QObject::connect(
        worker, &DynamicBatchWorker::split_finished, &win, [&win] { _on_finished(win); }, Qt::QueuedConnection);

    workers::track_split_worker(worker);
    worker->start();
}

void _on_overall(MainWindow& win, int step, const QString& label) {
    if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data())) dialog->set_overall(step, label);
}

void _on_thread(MainWindow& win, int bar, int percent, const QString& label) {
    if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data()))
        dialog->set_thread(bar, percent, label);
}

void _on_cancel(MainWindow& win) {
    logger().info("Split: cancel requested by user, waiting for in-flight cubes");
    if (QThread* worker = win._split_worker.data()) worker->requestInterruption();
}

void _on_finished(MainWindow& win) {
    QThread* worker = win._split_worker.data();
    if (!worker) {
        logger().info("Split: finished received again, ignored");
        return;
    }
    bool cancelled = false;
    ui::guarded_error(logger(), "Closing the Split progress window failed", [&] {
        if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data())) {
            cancelled = dialog->isCanceled();
            if (!cancelled && dialog->overall_bar()) dialog->set_overall(dialog->overall_bar()->maximum());
            dialog->accept();
            dialog->deleteLater();
        }
    });
    win._split_dialog = nullptr;
    set_split_enabled(win, true);
    if (cancelled) {
        logger().info("Split cancelled: partial result on disk, explode mode not entered");
    } else {
        ui::guarded_error(logger(), "Post-split model handling failed", [&] { _post_split_models(win); });
    }
    // Deleted once its thread has really ended.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished()) worker->deleteLater();
    win._split_worker = nullptr;
    ui::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
}

void _post_split_models(MainWindow& win) {
    try {
        if (win.project_dir() && win.current_stl_path()) {
            const auto found = core::find_results_dir(*win.project_dir(), *win.current_stl_path());
            if (found && core::has_split_result_files(*found)) {
                win.results_dir = found;
                win._explode_chosen_root = found;  // the new result, not a folder chosen before
                QWidget* tree = nullptr;
                ui::guarded_debug(logger(), "Explode side tree", [&] { tree = win.get_explode_sidebar(); });
                if (tree) {
                    const QString project = QString::fromStdString(win.project_dir()->string());
                    const QString source = QString::fromStdString(win.current_stl_path()->string());
                    ui::guarded_debug(logger(), "set_project_dir", [&] { ui::invoke_offered(tree, "set_project_dir", project); });
                    ui::guarded_debug(logger(), "set_split_source_path",
                                      [&] { ui::invoke_offered(tree, "set_split_source_path", source); });
                }
                enter_explode_mode(win);
            }
        }
    } catch (const std::exception& e) {
        logger().error("Explode auto-enter skipped due to error: ", e.what());
    }
    ui::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
}

void install_split_operations(MainWindow& win) {
    win.optional_ops.generate_split_models = [&win] { generate_split_models(win); };
}

}  // namespace morcela::controllers
