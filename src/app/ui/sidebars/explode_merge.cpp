// Merge, separation, undo and redo of the results tree's pieces. The file work runs on a
// thread of its own (large pieces take seconds) while the window keeps drawing.

#include "ui/sidebars/explode_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "surfacic/piece_merge.hpp"
#include "ui/sidebars/explode_files_model.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"

#include <QFileInfo>
#include <QMessageBox>

#include <filesystem>

namespace morcela::ui::sidebars {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.explode_merge"); }

// From this many files on, a question lists them in a dialog of its own.
constexpr int LIST_DIALOG_FROM = 5;

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
QString from_path(const fs::path& path) { return QString::fromStdString(path.string()); }

// The paths that are existing piece files, in the given order.
std::vector<fs::path> existing_pieces(const QStringList& paths) {
    // Empty paths, folders and files that have vanished since the selection drop out here, so
    // callers must count the result and not the paths they passed in. Relative paths become
    // absolute.
    std::vector<fs::path> out;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!path.isEmpty() && info.isFile() && core::is_piece_file(to_path(info.fileName())))
            out.push_back(to_path(info.absoluteFilePath()));
    }
    return out;
}

QString merge_title() { return translated("explode sidebar dialog title", "Merge parts"); }
QString separate_title() { return translated("explode sidebar dialog title", "Separate bodies"); }

}  // namespace

// True only for a clear Yes. No is the default button, so pressing Enter does not start the work,
// and closing the box counts as No. Four lines still fit in the message box; five go to the list
// dialog.
bool ExplodeFilesSidebar::ask(const QString& title, const QString& message, const QStringList& lines) {
    if (lines.size() >= LIST_DIALOG_FROM) return _confirm_delete_paths(title, message, lines);
    QMessageBox box(QMessageBox::Question, title, message + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Runs in a fixed order: filter the paths, check the formats, ask, announce the start, merge in
// the background, then record the result. Leaving before the announcement touches no file and
// sends no signal.
void ExplodeFilesSidebar::_merge_paths(const QStringList& paths) {
    const std::vector<fs::path> pieces = existing_pieces(paths);
    if (pieces.size() < 2) return;
    // The first piece sets the format and the others must agree with it. One PLY piece among STL
    // pieces ends the merge before the user is asked.
    const bool ply = core::is_ply_piece(pieces.front());
    for (const fs::path& piece : pieces)
        if (core::is_ply_piece(piece) != ply) {
            logger().warning("Merge: mixed STL / PLY selection, nothing done");
            return;
        }
    QStringList names;
    for (const fs::path& piece : pieces) names << QString::fromStdString(piece.filename().string());
    const QString text = translated("explode sidebar merge confirmation",
                                    "Merge the following {count} parts into one?\nOriginal files will be backed up "
                                    "(undo available).")
                             .replace(QStringLiteral("{count}"), QString::number(pieces.size()));
    if (!ask(merge_title(), text, names)) return;
    // Sent after consent and before the file work, so that listeners can react while the pieces
    // are still in place.
    emit merge_starting();
    // Stays empty when the background call throws, which is how the code below recognises a
    // failure.
    std::optional<surfacic::MergeEntry> entry;
    QString failure;
    bool too_few = false;
    try {
        // The worker gets its own copy of the list. An exception from the merge is expected to
        // surface at this call, where the handlers turn it into a message.
        entry = workers::call_in_background<surfacic::MergeEntry>(
            this, merge_title(), translated("explode sidebar progress", "Merging parts..."),
            [pieces] { return surfacic::merge_pieces(pieces); });
    } catch (const surfacic::MergeTooFew&) {
        too_few = true;
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    if (!entry) {
        logger().warning("Merge failed");
        QMessageBox::warning(this, merge_title(),
                             too_few ? translated("explode sidebar merge error", "Could not load enough meshes to merge.")
                                     : translated("explode sidebar merge error", "Merge failed: {error}")
                                           .replace(QStringLiteral("{error}"), failure));
        return;
    }
    // The entry is moved out and must not be read after this.
    _record_history(std::move(*entry));
}

// Works in two background passes: the first reads the pieces and plans, the second separates what
// the user has confirmed. Only pieces with two or more bodies enter the plan.
void ExplodeFilesSidebar::_separate_bodies(const QStringList& paths) {
    const std::vector<fs::path> pieces = existing_pieces(paths);
    if (pieces.empty()) return;
    std::vector<surfacic::PieceBodies> plan;
    int single = 0;
    // The lambda fills plan and single by reference and both are read right after, so this relies
    // on the call returning only when the work is done.
    workers::run_in_background(this, separate_title(), translated("explode sidebar progress", "Finding bodies..."),
                               [&] {
                                   for (const fs::path& piece : pieces) {
                                       auto read = surfacic::read_piece_bodies(piece);
                                       // An unreadable piece is passed over without being counted.
                                       // With three files holding one body, four bodies and
                                       // unreadable data, single is 1 and the plan has one entry,
                                       // so the question names one file.
                                       if (!read) continue;
                                       if (read->bodies.size() < 2) ++single;
                                       else plan.push_back(std::move(*read));
                                   }
                               });
    // Nothing to separate. If single is 0 here, not one piece could be read, which is a warning
    // and not mere information.
    if (plan.empty()) {
        if (single == 1)
            QMessageBox::information(this, separate_title(),
                                     translated("explode sidebar separate info",
                                                "This file has only one body: nothing to separate."));
        else if (single > 1)
            QMessageBox::information(this, separate_title(),
                                     translated("explode sidebar separate info",
                                                "These files have only one body: nothing to separate."));
        else
            QMessageBox::warning(this, separate_title(),
                                 translated("explode sidebar separate error", "Could not read the selected files."));
        return;
    }
    QStringList lines;
    for (const auto& piece : plan)
        lines << translated("explode sidebar separate list", "{name}  ({count} bodies)")
                     .replace(QStringLiteral("{name}"), QString::fromStdString(piece.path.filename().string()))
                     .replace(QStringLiteral("{count}"), QString::number(piece.bodies.size()));
    const QString text = translated("explode sidebar separate confirmation",
                                    "Separate the following {count} file(s) into their bodies?\nOriginal files will "
                                    "be backed up (undo available).")
                             .replace(QStringLiteral("{count}"), QString::number(plan.size()));
    // Refusing drops the plan, and merge_starting is not sent.
    if (!ask(separate_title(), text, lines)) return;
    emit merge_starting();
    std::optional<surfacic::MergeEntry> entry;
    QString failure;
    try {
        // The plan is captured by reference and not copied; it lives in this function, which waits
        // for the result.
        entry = workers::call_in_background<surfacic::MergeEntry>(
            this, separate_title(), translated("explode sidebar progress", "Separating bodies..."),
            [&plan] { return surfacic::separate_pieces(plan); });
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    if (!entry) {
        logger().warning("Separate bodies failed");
        QMessageBox::warning(this, separate_title(),
                             translated("explode sidebar separate error", "Separate bodies failed: {error}")
                                 .replace(QStringLiteral("{error}"), failure));
        // No announce_change() follows on this path, so the tree is brought up to date here.
        refresh();
        return;
    }
    _record_history(std::move(*entry));
}

// Shared end of merging and separating. Originals count as removed and created files as added: two
// pieces merged into one give two removed paths and one added.
void ExplodeFilesSidebar::_record_history(surfacic::MergeEntry entry) {
    surfacic::PieceChange change;
    for (const auto& original : entry.originals) change.removed.push_back(original.path);
    for (const auto& created : entry.created) change.added.push_back(created.path);
    // The change is built before this line because the entry is moved into the history and its
    // lists can no longer be relied on.
    history_.record(std::move(entry));
    announce_change(change);
}

// Also used by undo and redo. States are cleared first, then the tree is read again, and the
// signals come last, so listeners meet a model that already shows the new files.
void ExplodeFilesSidebar::announce_change(const surfacic::PieceChange& change) {
    QStringList removed;
    for (const fs::path& path : change.removed) {
        removed << from_path(path);
        files_->clear_check_state(from_path(path));
        files_->clear_ghost_state(from_path(path));
    }
    // Files that come back take their default states, as the view shows them.
    for (const fs::path& path : change.added) {
        files_->clear_check_state(from_path(path));
        files_->clear_ghost_state(from_path(path));
    }
    // The tree shows the change at once, whether the file watcher tells or not.
    QStringList folders;
    for (const auto* side : {&change.removed, &change.added})
        for (const fs::path& path : *side) folders << from_path(path.parent_path());
    // Pieces often share a folder, and one new listing of it is enough.
    folders.removeDuplicates();
    proxy_->relist(folders);
    refresh();
    // Removals are reported before additions, so a path found in both lists ends up as present.
    // Removed paths go out as one list, added ones one by one.
    if (!removed.isEmpty()) emit paths_deleted(removed);
    for (const fs::path& path : change.added) emit paths_merged(from_path(path));
}

void ExplodeFilesSidebar::undo_merge() {
    // Tested before the signal, so an empty history does not make listeners prepare for a change
    // that will not come.
    if (!history_.can_undo()) return;
    emit merge_starting();
    // Stays empty if the guarded call fails or the history returns no change; in both cases
    // nothing is announced.
    std::optional<surfacic::PieceChange> change;
    morcela::widgets::guarded_error(logger(), "Undo", [&] {
        change = workers::call_in_background<std::optional<surfacic::PieceChange>>(
            this, translated("explode sidebar dialog title", "Undo"), translated("explode sidebar progress", "Restoring parts..."),
            [this] { return history_.undo(); });
    });
    if (change) announce_change(*change);
}

// Mirrors undo_merge(). The change goes straight to announce_change() and not through
// _record_history(), so a redo adds no new entry from here.
void ExplodeFilesSidebar::redo_merge() {
    if (!history_.can_redo()) return;
    emit merge_starting();
    std::optional<surfacic::PieceChange> change;
    morcela::widgets::guarded_error(logger(), "Redo", [&] {
        change = workers::call_in_background<std::optional<surfacic::PieceChange>>(
            this, translated("explode sidebar dialog title", "Redo"), translated("explode sidebar progress", "Restoring parts..."),
            [this] { return history_.redo(); });
    });
    if (change) announce_change(*change);
}

}  // namespace morcela::ui::sidebars
