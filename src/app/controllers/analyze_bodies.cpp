#include "controllers/analyze_bodies.hpp"

#include "analyse/multibody.hpp"
#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/scene_capture.hpp"
#include "ui/ui_helpers.hpp"

#include <QApplication>
#include <QMessageBox>

#include <algorithm>

#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analyze_bodies"); }

// The body history's name for these actions.
constexpr const char* HISTORY_KIND = "Analyze";

QString title() { return ui::translated("analysis multibody title", "Multiple bodies detected"); }

void box(ui::MainWindow& win, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox message(icon, title, text, QMessageBox::Ok, &win);
    message.setTextFormat(Qt::PlainText);
    message.exec();
}

void export_error(ui::MainWindow& win, const AnalyzeHooks& hooks, const std::string& error) {
    hooks.prompts.show_critical(win, title(),
                                ui::translated("analysis multibody export error", "Unable to export split bodies: {error}",
                                               {{"error", error}}));
}

std::string stale_text() {
    return ui::translated("analysis multibody stale", "The analysis must be run again before applying this action.").toStdString();
}

struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The current file read again and checked against the analysis; none after a reported failure
// or without a current file.
std::optional<analyse::RawMesh> reload_raw(ui::MainWindow& win, const analyse::AnalysisResult& result,
                                           const AnalyzeHooks& hooks) {
    const auto current = win.current_stl_path();
    if (!current || current->empty()) return std::nullopt;
    analyse::RawMesh raw;
    try {
        WaitCursor wait;
        raw = analyse::load_raw_mesh(*current);
    } catch (const std::exception& e) {
        logger().error("Re-reading ", current->string(), " failed: ", e.what());
        export_error(win, hooks, e.what());
        return std::nullopt;
    }
    if (raw.F.rows() != result.face_count) {
        export_error(win, hooks,
                     ui::translated("analysis multibody file changed",
                                    "The file has {now} faces but {then} were analysed. Run the analysis again.",
                                    {{"now", static_cast<long long>(raw.F.rows())}, {"then", static_cast<long long>(result.face_count)}})
                         .toStdString());
        return std::nullopt;
    }
    return raw;
}

void call(const std::function<void()>& fn, const char* what) {
    if (fn) ui::guarded_error(logger(), what, fn);
}

// The body history pointed at files that were renamed or rewritten: it ends here.
void end_history(ui::MainWindow& win) {
    ui::guarded_error(logger(), "Dropping the body history failed", [&] { invalidate(win, HISTORY_KIND); });
}

bool load_new_body(ui::MainWindow& win, const fs::path& body, const AnalyzeHooks& hooks) {
    bool loaded = false;
    ui::guarded_error(logger(), "Loading the new body failed", [&] { loaded = load_stl_from_path(win, body, true, true, false); });
    if (loaded) call(hooks.start_analysis, "Starting the analysis failed");
    return loaded;
}

}  // namespace

bool AnalyzePrompts::ask(ui::MainWindow& win, const QString& title, const QString& text) const {
    if (confirm) return confirm(title, text);
    QMessageBox message(QMessageBox::Warning, title, text, QMessageBox::Ok | QMessageBox::Cancel, &win);
    message.setTextFormat(Qt::PlainText);
    return message.exec() == QMessageBox::Ok;
}

void AnalyzePrompts::show_critical(ui::MainWindow& win, const QString& title, const QString& text) const {
    if (critical) return critical(title, text);
    box(win, QMessageBox::Critical, title, text);
}

void AnalyzePrompts::show_warning(ui::MainWindow& win, const QString& title, const QString& text) const {
    if (warning) return warning(title, text);
    box(win, QMessageBox::Warning, title, text);
}

void AnalyzePrompts::show_information(ui::MainWindow& win, const QString& title, const QString& text) const {
    if (information) return information(title, text);
    box(win, QMessageBox::Information, title, text);
}

BodyActionReport apply_multibody_action(ui::MainWindow& win, const analyse::AnalysisResult& result,
                                        analyse::MultiBodyAction action, int count, const AnalyzeHooks& hooks) {
    BodyActionReport report;
    const auto groups = analyse::analysis_body_groups(result);
    if (!groups) {
        export_error(win, hooks, stale_text());
        return report;
    }
    if (groups->empty()) return report;
    const bool every = action == analyse::MultiBodyAction::all || action == analyse::MultiBodyAction::sort_color;
    if (every && groups->size() > 50 &&
        !hooks.prompts.ask(win, title(),
                           ui::translated("analysis multibody confirm message",
                                          "This will export {count} bodies into separate files. This may take a while. Do you want to continue?",
                                          {{"count", static_cast<long long>(groups->size())}})))
        return report;

    const auto zone = ui::resolve_workzone_root(win);
    std::error_code ec;
    if (zone) fs::create_directories(*zone, ec);
    if (!zone || !fs::is_directory(*zone, ec)) {
        hooks.prompts.show_warning(win, win.windowTitle(), ui::translated("", "Unable to locate the WorkZone directory."));
        return report;
    }
    const auto raw = reload_raw(win, result, hooks);
    if (!raw) return report;
    const fs::path current = *win.current_stl_path();
    const auto paint_src = analyse::analysis_paint_source(current, raw->F.rows(), win.project_dir());
    const auto selected = analyse::select_groups(*groups, action, count);
    std::string stem = current.stem().string();
    if (stem.empty()) stem = "model";
    const QString no_files = ui::translated("", "No files were created.");
    const auto saved_text = [&](std::size_t n) {
        return ui::translated("analysis multibody export success", "Saved {count} split bodies to the WorkZone.",
                              {{"count", static_cast<long long>(n)}});
    };

    if (action == analyse::MultiBodyAction::sort_color) {
        call(hooks.teardown, "Closing the analysis display failed");
        const fs::path results = core::results_dir_for(*zone, current, "color");
        analyse::BodyExport out;
        {
            WaitCursor wait;
            out = analyse::write_bodies_by_colour(*raw, result, *groups, selected, results, stem, paint_src);
        }
        report.written = out.written;
        if (out.written.empty()) {
            export_error(win, hooks, no_files.toStdString());
            return report;
        }
        report.done = true;
        report.results_dir = results;
        ui::_emit_status_message(win, saved_text(out.written.size()));
        win._explode_chosen_root = results;
        win.results_dir = results;
        ui::guarded_error(logger(), "Failed to switch to Explode after color sort", [&] { enter_explode_mode(win); });
        return report;
    }

    fs::path folder = current.parent_path();
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) folder = *zone;
    analyse::BodyExport out;
    {
        WaitCursor wait;
        out = analyse::write_split_bodies(*raw, result, *groups, selected, folder, stem, paint_src);
    }
    report.written = out.written;
    if (out.written.empty()) {
        export_error(win, hooks, no_files.toStdString());
        return report;
    }
    report.done = true;
    report.hidden = analyse::hide_source(current);
    logger().info("Multi-body ", analyse::multibody_action_key(action), ": ", out.written.size(), " body file(s) written",
                  report.hidden ? ", source hidden as " + report.hidden->filename().string() : std::string());
    ui::_emit_status_message(win, saved_text(out.written.size()));
    call(hooks.teardown, "Closing the analysis display failed");
    end_history(win);
    report.loaded = load_new_body(win, out.written.front(), hooks);
    return report;
}

BodyActionReport delete_analysis_body(ui::MainWindow& win, const analyse::AnalysisResult& result, int component,
                                      const AnalyzeHooks& hooks) {
    BodyActionReport report;
    if (!hooks.prompts.ask(win, title(),
                           ui::translated("analysis delete body confirm",
                                          "Remove the focused body from the piece? The original is moved to the backup folder (use Restore to bring it back).")))
        return report;
    const auto current = win.current_stl_path();
    if (!current || current->empty()) return report;
    const auto& comps = result.components;
    const bool stale = comps.empty() || component < 0 || std::size_t(component) >= comps.size() ||
                       std::any_of(comps.begin(), comps.end(), [](const analyse::MeshComponent& c) { return !c.face_ids; });
    if (stale) {
        export_error(win, hooks, stale_text());
        return report;
    }
    const auto raw = reload_raw(win, result, hooks);
    if (!raw) return report;
    const fs::path source = *current;
    const auto paint_src = analyse::analysis_paint_source(source, raw->F.rows(), win.project_dir());
    analyse::DeleteOutcome out;
    {
        WaitCursor wait;
        out = analyse::delete_component(*raw, result, component, source, paint_src);
    }
    report.archived = out.archived;
    switch (out.status) {
    case analyse::DeleteOutcome::Status::stale: export_error(win, hooks, stale_text()); return report;
    case analyse::DeleteOutcome::Status::nothing_left: return report;
    case analyse::DeleteOutcome::Status::write_failed:
        // The source stays in _backup, where Restore finds it.
        end_history(win);
        export_error(win, hooks, ui::translated("", "No files were created.").toStdString());
        return report;
    case analyse::DeleteOutcome::Status::done: break;
    }
    report.done = true;
    report.written = {*out.kept};
    report.removed = out.removed;
    logger().info("Deleted component ", component, " of ", source.filename().string(), "; kept body ",
                  out.kept->filename().string());
    ui::_emit_status_message(win, ui::translated("analysis delete body success",
                                                 "Removed 1 body; kept piece updated in the WorkZone."));
    call(hooks.teardown, "Closing the analysis display failed");
    end_history(win);
    report.loaded = load_new_body(win, *out.kept, hooks);
    return report;
}

}  // namespace morcela::controllers
