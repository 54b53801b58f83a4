// The Workzone tree's restores: a body brought back from its history folder (copied, the
// current body saved first as a step) or from the body archive (exchanged by moves), with the
// project paint table following it.
#include "ui/sidebars/prepare_files.hpp"

#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"
#include "paint/workzone_backup.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>

namespace morcela::ui::sidebars {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.prepare_restore"); }


QString title() { return translated("prepare sidebar dialog title", "Restore backup"); }
fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }
QString to_text(const fs::path& path) { return QString::fromStdString(path.string()); }

// Replaces every occurrence of the name in braces. With name "count" and value "3", "holds {count}
// pieces" becomes "holds 3 pieces", and a text without the placeholder comes back unchanged. Calls
// can be nested when an inserted value is itself a filled text.
QString filled(QString text, const char* name, const QString& value) {
    return text.replace(QStringLiteral("{%1}").arg(QLatin1String(name)), value);
}

// Anything but Yes counts as a refusal, so closing the box with Escape leaves the files untouched.
bool ask_yes(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, title(), text, QMessageBox::Yes | QMessageBox::No, parent);
    return box.exec() == QMessageBox::Yes;
}

// Shown after the body is already in place: a paint table that cannot follow does not undo the
// body's restore.
void warn_table_missing(QWidget* parent) {
    QMessageBox::warning(parent, title(),
                         translated("",
                                    "The body was restored, but its saved paint table could not be put back. Detailed "
                                    "colours may be missing."));
}

}  // namespace

// Asks before a table shared by several pieces is replaced. The step name is passed when the
// current colours were saved beforehand, and then the text says where to find them; the archive
// exchange makes no step and passes none.
bool PrepareFilesSidebar::ask_replace_colours(int pieces, const QString& lead,
                                              const std::optional<QString>& step_name) {
    QString text =
        lead + filled(translated("",
                                 "\n\nThis workzone holds {count} pieces that share the same painted colours. "
                                 "Restoring these colours replaces the current ones for every piece."),
                      "count", QString::number(pieces));
    if (step_name)
        text += filled(translated("",
                                  "\n\nYour current colours are not lost: they are saved as \"{name}\", which you can "
                                  "restore at any time."),
                       "name", *step_name);
    QMessageBox box(QMessageBox::Question, title(), text, QMessageBox::NoButton, this);
    QPushButton* restore = box.addButton(translated("", "Restore the saved colours"), QMessageBox::AcceptRole);
    box.addButton(translated("", "Keep the current colours"), QMessageBox::RejectRole);
    box.exec();
    // Both buttons are custom ones, so the answer is read from the clicked button rather than from
    // the result of exec. Dismissing the box ends on the reject button and keeps the current
    // colours.
    return box.clickedButton() == restore;
}

// ---- History folder ----

void PrepareFilesSidebar::_restore_backup(const QString& backup) {
    // Runs in a fixed order: confirm, save the current body and its table as a step, copy the
    // backup over the body, drop a body of the other extension, put the paint table back, then
    // announce the result. A failure in one of the two body copies ends the restore at that point.
    const QFileInfo file(backup);
    const QString folder_name = QFileInfo(file.absolutePath()).fileName();
    // The name of the folder holding the backup chooses the kind of restore: the body archive
    // exchanges bodies by moves, while a folder with the history prefix copies.
    if (folder_name == QString::fromUtf8(paint::BACKUP_DIR.data(), qsizetype(paint::BACKUP_DIR.size())))
        return _restore_backup_exchange(backup);
    const QString prefix = QStringLiteral("_backup_");
    // A file in some other folder is ignored without a message.
    if (!folder_name.startsWith(prefix)) return;
    // The folder name gives the stem and the backup gives the extension. A file "old.stl" in
    // "_backup_vase" is thus restored as "vase.stl" beside that folder, whatever the backup's own
    // name is.
    const QString stem = folder_name.mid(prefix.size());
    const fs::path history = to_path(file.absolutePath());
    const fs::path zone = history.parent_path();
    const QString ext = file.suffix().isEmpty() ? QString() : QStringLiteral(".") + file.suffix();
    const fs::path body = zone / (stem + ext).toStdString();

    if (!ask_yes(this, filled(translated("",
                                         "Restore \"{name}\" as the current body?\nThe current body will be saved as a "
                                         "new backup step."),
                              "name", file.fileName())))
        return;

    // The current body is kept as a step before anything is overwritten.
    std::optional<QString> step_name;
    // Stays empty when there is no current file on disk. The removal of a leftover body further
    // down depends on it, so a body is removed only once a copy of it exists.
    std::optional<fs::path> step_copy;
    const QString current = current_stl_path_;
    if (!current.isEmpty() && QFileInfo(current).isFile()) {
        const QFileInfo info(current);
        // The step takes the extension of the current body, not that of the backup, because its
        // content is in the current body's format.
        const std::string current_ext = info.suffix().isEmpty() ? std::string() : "." + info.suffix().toStdString();
        const fs::path copy = paint::next_step_copy_path(history, stem.toStdString(), current_ext);
        try {
            paint::copy_with_times(to_path(current), copy);
        } catch (const std::exception& e) {
            // Stopping here keeps the promise of the message: the body in the workzone has not
            // been written yet.
            logger().warning("Restore: the current body could not be saved as a step: ", e.what());
            QMessageBox::critical(
                this, title(),
                filled(translated("",
                                  "Could not save the current body as a backup step: {error}\nNothing "
                                  "was restored."),
                       "error", QString::fromStdString(e.what())));
            return;
        }
        step_copy = copy;
        step_name = QString::fromStdString(copy.stem().string());
        morcela::widgets::guarded_debug(logger(), "Step sidecar", [&] { io::copy_sidecar(to_path(current), copy); });
        // The table must be archived with the step before _restore_paint_table can replace it,
        // otherwise the colours promised under the step's name would be gone.
        paint::archive_current_table(zone, copy);
    }

    try {
        // A copy, not a move: the backup stays in the history folder and can be restored again.
        paint::copy_with_times(to_path(backup), body);
    } catch (const std::exception& e) {
        QMessageBox::critical(
            this, title(),
            filled(translated("", "Could not restore backup: {error}"), "error", QString::fromStdString(e.what())));
        return;
    }
    morcela::widgets::guarded_debug(logger(), "Restored sidecar", [&] { io::copy_sidecar(to_path(backup), body); });

    // A body of the same stem but the other extension: its content is in the step copy.
    if (step_copy) {
        const QFileInfo previous(current);
        // With "vase.ply" current and "vase.stl" restored, both would remain in the workzone root,
        // so the old one goes. The comparison ignores case because "vase.STL" and "vase.stl" can
        // be one file on a case-insensitive disk, namely the one just written. A current body
        // outside the workzone root is left alone.
        if (QDir(previous.absolutePath()) == QDir(to_text(zone)) && previous.completeBaseName() == stem &&
            previous.suffix().toLower() != file.suffix().toLower()) {
            std::error_code ec;
            // The error_code form reports a failure without throwing. The sidecar is deleted only
            // if the removal gave no error, so a body that stays keeps its sidecar.
            fs::remove(to_path(previous.absoluteFilePath()), ec);
            if (ec)
                logger().warning("Restore: previous body not removed from the workzone root");
            else
                io::delete_sidecar(to_path(previous.absoluteFilePath()), false);
        }
    }
    _restore_paint_table(backup, to_text(zone), to_text(body), step_name);
    // Emitted last, so that directly connected slots find the body in place and the paint table
    // already dealt with.
    emit file_activated(to_text(body));
}

void PrepareFilesSidebar::_archive_current_table(const QString& workzone, const QString& copy) {
    paint::archive_current_table(to_path(workzone), to_path(copy));
}

void PrepareFilesSidebar::_restore_paint_table(const QString& backup, const QString& workzone, const QString& body,
                                               const std::optional<QString>& step_name) {
    // A backup without an archived table changes no colours and shows no message.
    if (!QFileInfo(to_text(paint::archived_table_path(to_path(backup)))).isFile()) return;
    try {
        const int pieces = _count_split_pieces(workzone, body);
        // Without split pieces the table goes back unasked. A refusal leaves the current table in
        // place beside the restored body.
        if (pieces > 0 && !ask_replace_colours(pieces,
                                               translated("",
                                                          "This backup also contains the colours that were saved "
                                                          "with it."),
                                               step_name))
            return;
        paint::restore_archived_table(to_path(backup), to_path(workzone));
    } catch (const std::exception& e) {
        logger().warning("Restore: paint table not put back: ", e.what());
        warn_table_missing(this);
    }
}

int PrepareFilesSidebar::_count_split_pieces(const QString& workzone, const QString& body) {
    return paint::count_split_pieces(to_path(workzone), to_path(body));
}

// ---- Body archive ----

void PrepareFilesSidebar::_restore_backup_exchange(const QString& backup) {
    // The counterpart of the history restore for the body archive: the bodies change places by
    // moves, so no step copy is made.
    const QFileInfo file(backup);
    const fs::path zone = to_path(file.absolutePath()).parent_path();
    const fs::path destination = zone / file.fileName().toStdString();
    // Checked before the question and before the first move, so a name clash leaves both folders
    // as they were. The clash can be with the current body itself when it has the same file name.
    if (QFileInfo::exists(to_text(destination))) {
        QMessageBox::warning(
            this, title(),
            filled(translated("", "A file named \"{name}\" already exists in the workzone."), "name", file.fileName()));
        return;
    }
    if (!ask_yes(this, filled(translated("",
                                         "Restore \"{name}\" as the current body?\nThe current body will be moved to "
                                         "the backup folder."),
                              "name", file.fileName())))
        return;
    // Remembered for _restore_matching_table, which hands it to the swap of the paint tables.
    const QString previous_stem =
        current_stl_path_.isEmpty() ? QString() : QFileInfo(current_stl_path_).completeBaseName();
    paint::archive_previous_bodies(zone, to_path(file.absoluteFilePath()));
    // A failed move is reported by the return value, so the message is built here instead of
    // coming from an exception.
    if (!paint::move_body(to_path(file.absoluteFilePath()), destination)) {
        QMessageBox::critical(
            this, title(),
            filled(translated("", "Could not restore backup: {error}"), "error",
                   filled(translated("", "\"{name}\" could not be moved to the workzone."), "name", file.fileName())));
        return;
    }
    _restore_matching_table(to_text(zone), to_text(destination), previous_stem);
    emit file_activated(to_text(destination));
}

// Finds a table for the restored body by its number of faces, since an exchanged body brings no
// table of its own.
void PrepareFilesSidebar::_restore_matching_table(const QString& workzone, const QString& restored,
                                                  const QString& previous_stem) {
    const fs::path zone = to_path(workzone);
    const fs::path body = to_path(restored);
    const bool has_table = QFileInfo(to_text(paint::table_path(zone))).isFile();
    try {
        // The sidecar's size stands for the body's face count. Without a sidecar there is nothing
        // to compare, and the current table stays.
        const auto src = io::load_sidecar(body);
        if (!src) return;
        const std::size_t faces = src->size();
        // An equal count is taken as a fit: for a body of 12,000 faces and a table of 12,000,
        // nothing is swapped.
        if (has_table && paint::table_face_count(paint::table_path(zone)) == faces) return;
        const auto archive = paint::find_matching_paint_archive(zone, faces);
        if (!archive) {
            // The user is warned only when a table exists but has the wrong size; a project
            // without a table has no colours to miss.
            if (has_table) warn_table_missing(this);
            return;
        }
        const int pieces = _count_split_pieces(workzone, restored);
        if (pieces > 0 &&
            !ask_replace_colours(pieces, translated("", "This backup uses the colours that were saved with it."),
                                 std::nullopt))
            return;
        // With no current body before the exchange, the restored body's own stem is used instead.
        const std::string stem = previous_stem.isEmpty() ? body.stem().string() : previous_stem.toStdString();
        if (!paint::swap_paint_from_archive(zone, *archive, stem)) warn_table_missing(this);
    } catch (const std::exception& e) {
        logger().warning("Restore: paint table not matched: ", e.what());
        warn_table_missing(this);
    }
}

}  // namespace morcela::ui::sidebars
