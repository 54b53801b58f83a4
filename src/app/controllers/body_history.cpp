/*
 * Keeps two stacks of body operations on the window and steps through them by swapping the current
 * body file with the one kept in the backup. record_operation pushes an entry; undo notes where
 * the outgoing files went and moves the entry to the redo stack, and redo moves it back with a new
 * backup path. Before an entry is used, prune compares it with the current body by folder, file
 * name and mesh signature, and discards history that no longer fits. After a swap, reload shows
 * the restored body and saves the project.
 */
#include "controllers/body_history.hpp"

#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "paint/paint_layer.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/scene_capture.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>
#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONTEXT = "body history";

const core::Logger& logger() { return core::get_logger("morcela.controllers.body_history"); }

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// weakly_canonical resolves links and ".." and accepts a path whose tail does not exist. If either
// call fails, both paths are compared as text after normalising, so w/a/../b still equals w/b.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    const fs::path ra = fs::weakly_canonical(a, ec_a);
    const fs::path rb = fs::weakly_canonical(b, ec_b);
    if (ec_a || ec_b) return a.lexically_normal() == b.lexically_normal();
    return ra == rb;
}

// The folder test serves for files too. It has to work on a missing file: when an operation is
// recorded, the previous body has already been moved away, and fs::equivalent would report an
// error.
bool same_file_path(const fs::path& a, const fs::path& b) { return same_folder(a, b); }

void status(MainWindow& win, const QString& text) { ui::_emit_status_message(win, text, 5000); }

std::string failure_text(const paint::ExchangeFailure& failure) {
    using Kind = paint::ExchangeFailure::Kind;
    switch (failure.kind) {
    case Kind::NotInBackup:
        return widgets::translated(CONTEXT, "{name} is no longer in the backup folder", {{"name", failure.name}})
            .toStdString();
    case Kind::NameTaken:
        return widgets::translated(CONTEXT, "a file named {name} already exists in the workzone", {{"name", failure.name}})
            .toStdString();
    case Kind::MoveFailed:
        return widgets::translated(CONTEXT, "{name} could not be moved ({error}); every file stays where it was",
                                   {{"name", failure.name}, {"error", failure.detail}})
            .toStdString();
    }
    // Reached only for a kind outside the three cases above; the bare name is then the whole
    // message.
    return failure.name;
}

// The match is exact, case included: an operation recorded under another spelling gets no table
// exchange in reload.
bool exchanges_table(const std::string& kind) {
    return std::find(TABLE_GENERATION_KINDS.begin(), TABLE_GENERATION_KINDS.end(), kind) !=
           TABLE_GENERATION_KINDS.end();
}

// Clears both stacks and remembers why.
void drop_history(MainWindow& win, const BodyOperation& top, std::string_view why) {
    logger().info("Undo history ended (", why, ") after ", top.kind);
    // top refers into one of the two stacks, so its kind is copied before the clears destroy it.
    win._body_history_dropped = top.kind;
    win._body_undo_stack.clear();
    win._body_redo_stack.clear();
}

// Checks the top entries against the current body; see can_undo.
void prune(MainWindow& win) {
    // The folder an entry must belong to: that of the current body, or the workzone root when no
    // body is loaded.
    std::optional<fs::path> reference;
    const auto& current = win.current_stl_path();
    if (current && !current->empty())
        reference = current->parent_path();
    else
        reference = ui::resolve_workzone_root(win);

    // A foreign folder clears just the stack at hand and leaves no reason to tell. A wrong name or
    // signature ends both stacks through drop_history, so there is nothing left to check and the
    // loop returns.
    for (const bool undo_side : {true, false}) {
        std::vector<BodyOperation>& stack = undo_side ? win._body_undo_stack : win._body_redo_stack;
        if (stack.empty()) continue;
        const BodyOperation& top = stack.back();
        if (!reference || !same_folder(top.workzone, *reference)) {
            logger().info("The body left ", top.workzone.string(), ": ", undo_side ? "undo" : "redo",
                          " history cleared");
            stack.clear();
            continue;
        }
        // An undo entry needs the body its operation wrote to be current, a redo entry the body
        // from before it. With X to A to B recorded and B undone, A is current: the undo top (X to
        // A) expects after_name A and the redo top (A to B) expects before_name A, so both pass.
        const std::string& name = undo_side ? top.after_name : top.before_name;
        if (!current || current->empty() || lower(current->filename().string()) != lower(name)) {
            drop_history(win, top, "another body is current");
            return;
        }
        const auto& expected = undo_side ? top.after_sig : top.before_sig;
        // Catches a file rewritten under the same name, which the name test above lets through.
        if (paint::mesh_signature(top.workzone / name) != expected) {
            drop_history(win, top, "the body file changed");
            return;
        }
    }
}

// Shows the restored body as a click in the Workzone tree does, then saves the project.
void reload(MainWindow& win, const BodyOperation& op, const fs::path& restored, const std::string& current_stem) {
    // The table is exchanged before the body is opened below. Each step has its own guard, so a
    // failed table exchange does not keep the body from being shown.
    if (exchanges_table(op.kind))
        widgets::guarded_error(logger(), "Paint table exchange failed", [&] {
            const QString zone = QString::fromStdString(op.workzone.string());
            const QString body = QString::fromStdString(restored.string());
            const QString stem = QString::fromStdString(current_stem);
            // Goes through the sidebar when it exists, otherwise straight to the paint layer.
            if (auto* tree = qobject_cast<ui::sidebars::PrepareFilesSidebar*>(win._prepare_sidebar_widget.data()))
                tree->_restore_matching_table(zone, body, stem);
            else
                paint::restore_matching_table(op.workzone, restored, current_stem);
        });
    widgets::guarded_error(logger(), "Reloading the restored body failed",
                           [&] { ui::_on_prepare_file_activated(win, restored); });
    // Set before the save and whether or not a project file exists, so a project that cannot be
    // saved yet still counts as changed.
    win.project_modified = true;
    if (win.project_dir() && win.project_file)
        widgets::guarded_error(logger(), "Saving the project after the exchange failed", [&] { save_project(win); });
    widgets::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
}

void nothing_to_do(MainWindow& win, bool undo_side) {
    refresh_hint(win);
    if (win._body_history_dropped) {
        // Taking the reason also empties it, so it is told once; the next press with empty stacks
        // gets the plain message.
        const std::string kind = *std::exchange(win._body_history_dropped, std::nullopt);
        status(win, widgets::translated(CONTEXT, "Undo history cleared: the body was changed by {kind}.", {{"kind", kind}}));
        return;
    }
    status(win, undo_side ? widgets::translated(CONTEXT, "Nothing to undo.") : widgets::translated(CONTEXT, "Nothing to redo."));
}

bool a_tool_is_open(const MainWindow& win) {
    using services::ToolId;
    // A tool the registry does not know gives null and counts as closed.
    for (ToolId id : {ToolId::Rotate, ToolId::Scale, ToolId::Hollow, ToolId::CutByPlane, ToolId::Analysis,
                      ToolId::Extract, ToolId::Colorize})
        if (const services::Tool* tool = win.tools.tool(id); tool && tool->is_open()) return true;
    return false;
}

// True when the keyboard focus is in an input that has its own text undo, so that Ctrl+Z there
// edits the text and does not swap the body.
bool focus_keeps_its_undo() {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) ||
        qobject_cast<QAbstractSpinBox*>(focus))
        return true;
    // A line edit inside a spin box or an editable combo box has the focus for them.
    for (QWidget* w = focus; w; w = w->parentWidget())
        if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable()) return true;
    return false;
}

}  // namespace

// Call this after archiving: pairs holds (old path, backup path), and the pair whose old path is
// the previous body supplies before_backup. Without such a pair no entry is made, since undo would
// have no file to bring back. The existing stacks then stay as they are until prune compares them
// with the current body.
void record_operation(MainWindow& win, const std::string& kind, const fs::path& new_body_path,
                      const std::optional<fs::path>& previous_body_path, const std::vector<paint::MovePair>& pairs,
                      const std::vector<fs::path>& extra_paths) {
    if (!previous_body_path || previous_body_path->empty()) return;
    const auto archived = std::find_if(pairs.begin(), pairs.end(), [&](const paint::MovePair& pair) {
        return same_file_path(pair.first, *previous_body_path);
    });
    if (archived == pairs.end()) {
        logger().info("[BodyHistory] ", kind, " cannot be undone: ", previous_body_path->filename().string(),
                      " was not archived");
        return;
    }
    // The operation has already taken place on disk, so a failure here costs only its undo entry
    // and is logged.
    try {
        BodyOperation op;
        op.kind = kind;
        op.workzone = new_body_path.parent_path();
        op.before_name = previous_body_path->filename().string();
        op.before_backup = archived->second;
        op.after_name = new_body_path.filename().string();
        // The earlier body is signed where it now lies, in the backup; prune compares this with
        // the file once undo has put it back.
        op.before_sig = paint::mesh_signature(op.before_backup);
        op.after_sig = paint::mesh_signature(new_body_path);
        for (const fs::path& extra : extra_paths) op.after_extra.push_back(extra.filename().string());
        win._body_undo_stack.push_back(std::move(op));
        // Drops the oldest entries from the front: with 51 entries, end() - 50 is the second one,
        // so one is erased.
        if (win._body_undo_stack.size() > HISTORY_MAX)
            win._body_undo_stack.erase(win._body_undo_stack.begin(),
                                       win._body_undo_stack.end() - static_cast<std::ptrdiff_t>(HISTORY_MAX));
        // Redo entries start from a body that this operation has just replaced, so they can no
        // longer apply.
        win._body_redo_stack.clear();
        win._body_history_dropped.reset();
        logger().info("[BodyHistory] recorded ", kind, ": ", win._body_undo_stack.back().before_name, " -> ",
                      win._body_undo_stack.back().after_name);
    } catch (const std::exception& e) {
        logger().warning("[BodyHistory] recording ", kind, " failed: ", e.what());
    }
    refresh_hint(win);
}

// The reason is stored even when both stacks were already empty, so the next Ctrl+Z can still name
// what changed the body.
void invalidate(MainWindow& win, const std::string& kind) {
    if (!win._body_undo_stack.empty() || !win._body_redo_stack.empty())
        logger().info("Undo history ended by ", kind);
    win._body_undo_stack.clear();
    win._body_redo_stack.clear();
    win._body_history_dropped = kind;
    refresh_hint(win);
}

void clear(MainWindow& win) {
    win._body_undo_stack.clear();
    win._body_redo_stack.clear();
    // Unlike invalidate, this also forgets any earlier reason, so a later Ctrl+Z says only that
    // there is nothing to undo.
    win._body_history_dropped.reset();
    refresh_hint(win);
}

// The pointer leads into the stack and is valid only until that stack changes; undo and redo copy
// the entry before they pop it.
const BodyOperation* can_undo(MainWindow& win) {
    prune(win);
    return win._body_undo_stack.empty() ? nullptr : &win._body_undo_stack.back();
}

const BodyOperation* can_redo(MainWindow& win) {
    prune(win);
    return win._body_redo_stack.empty() ? nullptr : &win._body_redo_stack.back();
}

bool undo(MainWindow& win) {
    const BodyOperation* top = can_undo(win);
    if (!top) {
        nothing_to_do(win, true);
        return false;
    }
    BodyOperation op = *top;
    const paint::ExchangeResult result = paint::exchange_bodies(op.workzone, op.before_backup, op.before_name, op.after_name);
    // Popped whether or not the exchange worked, so a failed undo is reported once and not offered
    // again.
    win._body_undo_stack.pop_back();
    if (result.failure) {
        refresh_hint(win);
        const std::string error = failure_text(*result.failure);
        logger().warning("Undo of ", op.kind, " failed: ", error);
        status(win, widgets::translated(CONTEXT, "Cannot undo {kind}: {error}", {{"kind", op.kind}, {"error", error}}));
        return true;
    }
    op.after_backup = result.outgoing_backup;
    op.after_extra_backup.clear();
    // Of the files that were moved out, those listed as extra bodies of this operation are noted
    // with their backup paths, so that redo can bring them back along with the main body.
    for (const paint::MovePair& pair : result.pairs) {
        const std::string name = pair.first.filename().string();
        if (std::find(op.after_extra.begin(), op.after_extra.end(), name) != op.after_extra.end())
            op.after_extra_backup.emplace_back(name, pair.second);
    }
    // Without a backup of the outgoing body there is nothing to redo from, so the entry ends here
    // although the undo itself succeeded.
    if (op.after_backup)
        win._body_redo_stack.push_back(op);
    else
        logger().info(op.after_name, " was not at the root: ", op.kind, " cannot be redone");
    // The stem passed is that of the body being left, not of the restored one.
    reload(win, op, result.restored, fs::path(op.after_name).stem().string());
    status(win, widgets::translated(CONTEXT, "{kind} undone: {name} is back (CTRL + Y to redo).",
                                    {{"kind", op.kind}, {"name", op.before_name}}));
    refresh_hint(win);
    return true;
}

bool redo(MainWindow& win) {
    const BodyOperation* top = can_redo(win);
    if (!top) {
        nothing_to_do(win, false);
        return false;
    }
    BodyOperation op = *top;
    win._body_redo_stack.pop_back();
    std::string error;
    paint::ExchangeResult result;
    // undo pushes an entry only with after_backup set; this check protects the dereference below.
    if (!op.after_backup) {
        error = widgets::translated(CONTEXT, "the redone body was not kept").toStdString();
    } else {
        std::vector<paint::ExtraBody> extras;
        for (const auto& [name, path] : op.after_extra_backup) extras.push_back({name, path});
        result = paint::exchange_bodies(op.workzone, *op.after_backup, op.after_name, op.before_name, extras);
        if (result.failure) error = failure_text(*result.failure);
    }
    if (!error.empty()) {
        refresh_hint(win);
        logger().warning("Redo of ", op.kind, " failed: ", error);
        status(win, widgets::translated(CONTEXT, "Cannot redo {kind}: {error}", {{"kind", op.kind}, {"error", error}}));
        return true;
    }
    // The redone files are back in the workzone, so their backup paths no longer hold. The body
    // that just went out has a new backup path, which replaces before_backup for the next undo.
    op.after_extra_backup.clear();
    op.after_backup.reset();
    if (result.outgoing_backup) {
        op.before_backup = *result.outgoing_backup;
        win._body_undo_stack.push_back(op);
    } else {
        logger().info(op.before_name, " was not at the root: ", op.kind, " can no longer be undone");
    }
    reload(win, op, result.restored, fs::path(op.before_name).stem().string());
    status(win, widgets::translated(CONTEXT, "{kind} redone: {name} is back.", {{"kind", op.kind}, {"name", op.after_name}}));
    refresh_hint(win);
    return true;
}

void refresh_hint(MainWindow& win) {
    widgets::guarded_error(logger(), "Body history hint refresh failed", [&] {
        QWidget* panel = win.prepare_options_inner ? win.prepare_options_inner.data() : win.prepare_options_panel.data();
        if (!panel) return;
        // Built on the first call and again whenever the label pointer is null; a frame left from
        // before is removed first so that two hints do not stay in the panel.
        if (!win._body_hint_label) {
            auto* layout = qobject_cast<QBoxLayout*>(panel->layout());
            if (!layout) return;
            if (win._body_hint_frame) win._body_hint_frame->deleteLater();
            auto* frame = new QFrame(panel);
            frame->setObjectName(QStringLiteral("bodyHistoryHintFrame"));
            auto* inner = new QVBoxLayout(frame);
            inner->setContentsMargins(6, 6, 6, 6);
            inner->setSpacing(0);
            auto* label = new QLabel(frame);
            label->setObjectName(QStringLiteral("bodyHistoryHintLabel"));
            label->setWordWrap(true);
            label->setTextFormat(Qt::RichText);
            label->setText(widgets::translated(CONTEXT, "<b>CTRL + Z</b>: Undo &nbsp;·&nbsp; <b>CTRL + Y</b>: Redo"));
            inner->addWidget(label);
            // Second place in the panel, or first when the layout is empty, as min(1, 0) is 0.
            layout->insertWidget(std::min(1, layout->count()), frame);
            win._body_hint_frame = frame;
            win._body_hint_label = label;
        }
        // These calls prune, so refreshing the hint can itself end a history that no longer fits
        // the current body.
        const BodyOperation* undoable = can_undo(win);
        const BodyOperation* redoable = can_redo(win);
        QStringList tips;
        if (undoable) tips << widgets::translated(CONTEXT, "CTRL + Z undoes: {op}", {{"op", undoable->kind}});
        if (redoable) tips << widgets::translated(CONTEXT, "CTRL + Y redoes: {op}", {{"op", redoable->kind}});
        win._body_hint_label->setEnabled(undoable || redoable);
        win._body_hint_label->setToolTip(tips.join(QLatin1Char('\n')));
    });
}

bool handle_key_event(MainWindow& win, QEvent* event) {
    if (!event || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool is_undo = key->matches(QKeySequence::Undo);
    // Ctrl+Y is tested by hand because the platform's standard Redo key may be another one, such
    // as Ctrl+Shift+Z. The keypad flag is ignored; any other added modifier rules the match out.
    const bool ctrl_y = key->key() == Qt::Key_Y && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
    const bool is_redo = !is_undo && (ctrl_y || key->matches(QKeySequence::Redo));
    if (!is_undo && !is_redo) return false;
    if (!win.mode_manager || win.mode_manager->current_mode() != ui::modes::AppMode::PREPARE) return false;
    // Keys meant for a dialog or another top-level window are left to it.
    if (QApplication::activeModalWidget() || QApplication::activeWindow() != &win) return false;
    if (focus_keeps_its_undo() || a_tool_is_open(win)) return false;
    if (key->isAutoRepeat()) return true;
    // The key counts as taken even with an empty stack, because the status message has already
    // answered it.
    if (is_undo)
        undo(win);
    else
        redo(win);
    return true;
}

}  // namespace morcela::controllers
