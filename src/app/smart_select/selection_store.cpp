/*
 * Saves the selected faces as PLY files in a folder beside the body's source file, and brings them
 * back by matching face centroids against the current mesh. A named save also gets a PNG of the
 * view under the same stem, which the browser dialog shows as its preview. The pending pair, a PLY
 * with a JSON record, has fixed names and is later either cleared or kept under a crash stem. The
 * browser works on any folder and extension; the caller supplies the load action and the naming
 * rule. File errors mostly end in the log, a status text or a message box.
 */
#include "smart_select/selection_store.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "geom/kdtree.hpp"
#include "services/window_services.hpp"
#include "smart_select/selection_file.hpp"
#include "smart_select/smart_select_session.hpp"
#include "support/app_identity.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace fs = std::filesystem;

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.selection_store"); }

QString tr_extract(const char* key) { return widgets::translated("extract", key); }

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

void status(SmartSelectSession& session, const QString& text) {
    session.set_status(text);
    session.services().show_status(text, 5000);
}

// Blocks until the user closes the box. The name becomes the Qt object name, which tells one
// warning from another whatever the language of its text.
void warn(QWidget* parent, const QString& text, const char* name) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Morcela"), text, QMessageBox::Ok, parent);
    box.setObjectName(QString::fromLatin1(name));
    box.exec();
}

// localtime_r fills a tm owned by this call instead of a shared static one. The buffer takes 63
// characters and a terminator, and the stamps made here need 15.
std::string local_stamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::optional<fs::path> source_path(const SmartSelectSession& session) { return session.services().current_file(); }

}  // namespace

// Returns nothing when the session has no source file. With create off, the returned folder may
// not exist. With create on, a failure throws, so such calls belong inside a try block, as in
// save_selection and write_pending_selection.
std::optional<fs::path> _selections_dir(const SmartSelectSession& session, bool create) {
    const auto source = source_path(session);
    if (!source || source->empty()) return std::nullopt;
    const fs::path dir = source->parent_path() / SELECTIONS_DIR;
    if (create) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    }
    return dir;
}

bool _write_preview(SmartSelectSession& session, const fs::path& png) {
    return write_view_preview(session.services().plotter(), png);
}

// Reports failure through the log and a false result, so a caller can treat the picture as
// optional.
bool write_view_preview(view::Plotter* plt, const fs::path& png) {
    try {
        if (!plt || !plt->render_window()) {
            logger().warning("[SelStore] preview: no render window");
            return false;
        }
        // Drawing comes right before the grab, so that the picture shows the scene as it is now.
        plt->render_now();
        QImage shot = plt->screenshot().convertToFormat(QImage::Format_RGB888);
        // Converting a null image gives another null image, so this one test also covers a
        // screenshot that failed.
        if (shot.isNull()) {
            logger().warning("[SelStore] preview: no render window");
            return false;
        }
        // The width equals that of the browser's picture box, and the height follows the view:
        // 1600 x 900 becomes 320 x 180.
        shot = shot.scaledToWidth(320, Qt::SmoothTransformation);
        if (!shot.save(qpath(png), "PNG")) {
            logger().warning("[SelStore] preview save failed: ", png.string());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logger().warning("[SelStore] preview error: ", e.what());
        return false;
    }
}

void save_selection(SmartSelectSession& session) {
    SmartSelector* s = session._selector();
    if (!s || s->_sel.empty()) {
        status(session, tr_extract("No selection to save"));
        return;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        // The folder is created only once there is something to save.
        const auto dir = _selections_dir(session, true);
        if (!dir) {
            status(session, tr_extract("No source file for this session"));
            return;
        }
        const std::string name = next_selection_name(*dir);
        // Faces as the body's file holds them, a tip fix's rewrite undone: the file reloads whole.
        const std::size_t n = write_selection_ply(*dir / (name + ".ply"), s->_pts, s->faces_as_ingested(), s->_sel);
        // The result is ignored on purpose: the selection is already on disk, and without a
        // picture the browser shows its no-preview text. The stem must equal the PLY's, since that
        // is how the browser finds the picture.
        _write_preview(session, *dir / (name + ".png"));
        status(session, tr_extract("Selection saved: {name}").replace(QStringLiteral("{name}"), QString::fromStdString(name)));
        logger().info("[SelStore] ", n, " faces -> ", (*dir / (name + ".ply")).string(), " (",
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), " ms)");
    } catch (const std::exception& e) {
        logger().error("[SelStore] save failed: ", e.what());
        status(session, tr_extract("Selection save FAILED (see log)"));
    }
}

// Works in three stages: read the file, match its faces to the mesh, then replace the selection.
// Each return of false comes before the last stage, so a refused file leaves the current selection
// and the undo history as they were. The browser dialog closes only on true.
bool _apply_selection(SmartSelectSession& session, const fs::path& ply) {
    SmartSelector* s = session._selector();
    if (!s || s->_pts.rows() == 0 || s->_faces.rows() == 0) return false;
    SelectionFile file;
    try {
        file = read_selection_ply(ply);
    } catch (const SelectionFileRefused& e) {
        logger().warning("[SelStore] ", ply.string(), ": ", e.what());
        if (e.kind() == SelectionFileError::not_triangles)
            warn(session.services().window_widget(), tr_extract("This file is not a triangle selection."), "selection_not_triangles");
        else
            warn(session.services().window_widget(), tr_extract("Could not read this selection file."), "selection_unreadable");
        return false;
    }
    SelectionMatch match;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The destructor gives the cursor back on every way out of this block, exceptions
        // included. The block ends before the warnings below, so no message box opens under a wait
        // cursor.
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        // Building the tree is the costly part, so it stays in the session and serves further
        // loads until the selector or its mesh revision changes.
        const std::pair<const SmartSelector*, std::uint64_t> key{s, s->mesh_revision()};
        if (!session.centroid_tree || session.centroid_tree_key != key) {
            // The selector's centroids are used only when there is one per face; otherwise they
            // are computed afresh from points and faces.
            const PointArray c = s->_centroids.rows() == s->_faces.rows() ? s->_centroids : face_centroids(s->_pts, s->_faces);
            // A face rewritten by a tip fix stands a second time as ingested: a selection saved
            // with the file's face finds it.
            Eigen::MatrixX3d points(c.rows() + Eigen::Index(s->_ingested_rows.size()), 3);
            points.topRows(c.rows()) = c;
            // Maps tree rows to face ids. The first rows are the faces themselves, and the extra
            // rows repeat the id of a rewritten face: with 100 faces of which face 7 was
            // rewritten, row 100 also maps to face 7. Rows and entries must be added in step.
            std::vector<FaceId> faces(std::size_t(c.rows()));
            for (std::size_t f = 0; f < faces.size(); ++f) faces[f] = FaceId(f);
            Eigen::Index row = c.rows();
            for (const auto& [f, corners] : s->_ingested_rows) {
                points.row(row++) = (s->_pts.row(corners[0]) + s->_pts.row(corners[1]) + s->_pts.row(corners[2])) / 3.0;
                faces.push_back(f);
            }
            session.centroid_tree = std::make_shared<geom::KdTree>(points);
            session.centroid_tree_faces = std::move(faces);
            // The key is set last, so a tree counts as current only when both it and its face map
            // are complete.
            session.centroid_tree_key = key;
        }
        match = match_selection(*session.centroid_tree, file, _MATCH_TOL_MM, &session.centroid_tree_faces);
    }
    // A file that matches faces beyond the engine would be another body's.
    if (!match.faces.empty() && match.faces.ids().back() >= FaceId(s->_faces.rows())) return false;
    if (match.refused()) {
        logger().info("[SelStore] refused ", ply.string(), ": ", match.bad, "/", match.total,
                      " beyond tolerance, max distance ", match.max_distance);
        QString text = tr_extract("{bad} of {n} faces do not match the current model (tolerance {tol} mm). Nothing was loaded.");
        text.replace(QStringLiteral("{bad}"), QString::number(qulonglong(match.bad)))
            .replace(QStringLiteral("{n}"), QString::number(qulonglong(match.total)))
            .replace(QStringLiteral("{tol}"), QStringLiteral("0.01"));
        warn(session.services().window_widget(), text, "selection_other_model");
        return false;
    }
    // The undo step has to be taken before the assignment, while the selector still holds the
    // selection about to be replaced.
    session.push_undo();
    s->_sel = match.faces;
    session.frozen_snapshot = s->_sel;
    session.has_frozen_snapshot = true;
    session.release_border_tools();
    session.refresh_visuals();
    session.update_run_btn();
    const QString name = QString::fromStdString(ply.stem().string());
    // A match may leave some faces out and still be accepted; the longer text then gives the
    // loaded, total and skipped counts. Placeholders missing from the shorter text are simply not
    // found by the replacements below.
    QString text = match.bad ? tr_extract("Selection loaded: {name} ({n}/{total} faces, {bad} skipped)")
                             : tr_extract("Selection loaded: {name} ({n} faces)");
    text.replace(QStringLiteral("{name}"), name)
        .replace(QStringLiteral("{n}"), QString::number(qulonglong(s->_sel.size())))
        .replace(QStringLiteral("{total}"), QString::number(qulonglong(match.total)))
        .replace(QStringLiteral("{bad}"), QString::number(qulonglong(match.bad)));
    status(session, text);
    logger().info("[SelStore] loaded ", ply.string(), ": ", s->_sel.size(), " faces, ", match.bad, " skipped");
    // Sent last, so listeners find the selection, the visuals and the button already up to date.
    emit session.selection_changed();
    return true;
}

void load_selection_dialog(SmartSelectSession& session) {
    // Nothing is created just for looking. Without a source file the empty path goes on to the
    // browser, which answers with its text for no saved selections.
    const auto dir = _selections_dir(session, false);
    const BrowserTexts texts{tr_extract("No saved selections found"), tr_extract("Rename selection"),
                             tr_extract("New name:"), tr_extract("A selection with this name already exists."),
                             tr_extract("Delete selection {name}?"), tr_extract("No preview")};
    browse_files_dialog(
        session.services().window_widget(), dir.value_or(fs::path()), ".ply", tr_extract("Load selection"),
        [&session](const fs::path& p) { return _apply_selection(session, p); }, texts, selection_name_rule,
        [&session](const QString& text) { status(session, text); });
}

// ---- pending pair ----

std::optional<PendingSelection> write_pending_selection(SmartSelectSession& session,
                                                        const nlohmann::ordered_json& settings) {
    // Gives back both paths only when both files are written. Nothing to write and a failed write
    // both return an empty result, and the log tells why, except for an empty selection. The PLY
    // goes first because its face count is stored in the JSON record.
    try {
        SmartSelector* s = session._selector();
        if (!s || s->_sel.empty()) return std::nullopt;
        const auto dir = _selections_dir(session, true);
        if (!dir) {
            logger().info("[SelStore] pending: no source file");
            return std::nullopt;
        }
        PendingSelection out{*dir / (std::string(PENDING_STEM) + ".ply"), *dir / (std::string(PENDING_STEM) + ".json")};
        const std::size_t n = write_selection_ply(out.ply, s->_pts, s->faces_as_ingested(), s->_sel);
        // A string key cannot be set on a JSON array or plain value, which would throw, so
        // settings that are no object are replaced by an empty one.
        nlohmann::ordered_json record = settings.is_object() ? settings : nlohmann::ordered_json::object();
        record["faces"] = n;
        core::write_file_atomically(out.json, [&](std::ostream& os) { os << record.dump(1); });
        logger().info("[SelStore] pending: ", n, " faces -> ", out.ply.string());
        return out;
    } catch (const std::exception& e) {
        logger().error("[SelStore] pending write failed: ", e.what());
        return std::nullopt;
    }
}

// The two files are removed independently, so trouble with one does not leave the other behind. A
// file that is already gone is no error for fs::remove.
void clear_pending_selection(const std::optional<PendingSelection>& pending) {
    if (!pending) return;
    for (const fs::path& p : {pending->ply, pending->json}) {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) logger().warning("[SelStore] cannot remove ", p.string(), ": ", ec.message());
    }
}

// Moves the pair from its fixed names to a time-stamped stem in the same folder, so the next
// pending write cannot overwrite it. Returns where the PLY now lies, or nothing if there was none.
std::optional<fs::path> keep_pending_selection(const std::optional<PendingSelection>& pending) {
    if (!pending) return std::nullopt;
    std::error_code ec;
    const bool has_ply = fs::exists(pending->ply, ec);
    // Two deaths within one second keep two copies: the stem gets a counter when taken.
    const std::string stem = crash_stem(pending->ply.parent_path(), local_stamp("%Y%m%d_%H%M%S"));
    std::optional<fs::path> kept;
    if (has_ply) {
        const fs::path target = pending->ply.parent_path() / (stem + ".ply");
        fs::rename(pending->ply, target, ec);
        if (ec) {
            logger().error("[SelStore] cannot keep ", pending->ply.string(), ": ", ec.message());
            // After a failed rename the selection still lies under its pending name, so that path
            // is the one returned.
            kept = pending->ply;
        } else {
            kept = target;
        }
    }
    // The record is moved under the same stem so that the pair stays recognisable. A failure here
    // is logged and does not change the result.
    if (fs::exists(pending->json, ec)) {
        fs::rename(pending->json, pending->json.parent_path() / (stem + ".json"), ec);
        if (ec) logger().error("[SelStore] cannot keep ", pending->json.string(), ": ", ec.message());
    }
    if (kept) logger().warning("[SelStore] selection kept: ", kept->string());
    return kept;
}

// ---- developer dump ----

std::vector<fs::path> _save_selection_debug(SmartSelectSession& session) {
    // A path is added only after its write has returned, so if the second file fails the caller
    // still learns of the first.
    std::vector<fs::path> written;
    SmartSelector* s = session._selector();
    if (!s || s->_sel.empty()) {
        logger().info("[SelDump] No active selection to save.");
        return written;
    }
    try {
        const auto& zone = session.services().project_dir();
        if (!zone || zone->empty()) {
            logger().info("[SelDump] No Workzone: nothing written.");
            return written;
        }
        const auto source = source_path(session);
        const std::string stem = source && !source->stem().empty() ? source->stem().string() : "mesh";
        // Beside the body when it lies in the Workzone, else at the Workzone's root.
        fs::path folder = *zone;
        if (source) {
            std::error_code ec;
            // Both paths are resolved first, so links and dot-dot parts do not spoil the
            // comparison. An error in either leaves the Workzone's root as the folder.
            const fs::path root = fs::weakly_canonical(*zone, ec);
            const fs::path here = ec ? fs::path() : fs::weakly_canonical(source->parent_path(), ec);
            // Compares whole path components, not characters. For a root /work/zone, the folder
            // /work/zone/parts runs through the root to its end and is accepted, while /work/zone2
            // differs at the second name and is not.
            const auto [end, _] = std::mismatch(root.begin(), root.end(), here.begin(), here.end());
            if (!ec && !root.empty() && end == root.end()) folder = here;
        }
        const std::string stamp = local_stamp("%Y%m%d_%H%M%S");
        const fs::path sel_path = folder / ("selection_debug_" + stem + "_" + stamp + ".ply");
        // Writes the faces as they stand now, tip fixes included, whereas save_selection writes
        // them as ingested.
        const std::size_t n = write_selection_ply(sel_path, s->_pts, s->_faces, s->_sel);
        written.push_back(sel_path);
        logger().info("[SelDump] Selection saved (", n, " faces) -> ", sel_path.string());
        // The body file holds the complement: all face ids minus the selected ones. With 10 faces
        // and a selection of 2 and 3, eight remain.
        std::vector<FaceId> all(std::size_t(s->_faces.rows()));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = FaceId(i);
        const FaceSet rest = set_difference(FaceSet::from_unsorted(std::move(all)), s->_sel);
        if (rest.empty()) {
            logger().info("[SelDump] Selection covers the whole piece, no body file written.");
            return written;
        }
        const fs::path body_path = folder / ("body_debug_" + stem + "_" + stamp + ".ply");
        const std::size_t m = write_selection_ply(body_path, s->_pts, s->_faces, rest);
        written.push_back(body_path);
        logger().info("[SelDump] Body saved (", m, " faces) -> ", body_path.string());
    } catch (const std::exception& e) {
        logger().error("[SelDump] Failed to save the selection. ", e.what());
    }
    return written;
}

// ---- browser ----

RenameResult rename_entry(const fs::path& folder, const std::string& old_stem, const std::string& typed,
                          const std::string& ext, const NameRule& rule, std::string* new_stem) {
    // The typed name is trimmed, stripped of its extension, checked, passed through the rule and
    // checked again before the disk is touched. The order matters, since each test relies on the
    // form the step before it leaves.
    std::string name = typed;
    // isspace is undefined for negative values, so the byte is taken as unsigned char; UTF-8 names
    // contain such bytes.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!name.empty() && blank(name.back())) name.pop_back();
    name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
    // A user may type the extension as well: Lid.PLY with .ply becomes Lid. Only the typed tail is
    // lowered, so ext must be given in lower case.
    if (name.size() >= ext.size()) {
        std::string tail = name.substr(name.size() - ext.size());
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tail == ext) name.resize(name.size() - ext.size());
    }
    if (!is_plain_file_name(name)) return RenameResult::invalid;
    if (rule) {
        // The rule may reject the name or return a changed one, so its answer must pass the
        // plain-name check again.
        const auto ruled = rule(name);
        if (!ruled || !is_plain_file_name(*ruled)) return RenameResult::invalid;
        name = *ruled;
    }
    // Must come before the existence test, which would otherwise find the entry's own file and
    // report the name as taken.
    if (name == old_stem) return RenameResult::same;
    const fs::path target = folder / (name + ext);
    // The new name is one plain file name: the file stays in its folder.
    if (target.parent_path() != folder || target.filename() != fs::path(name + ext)) return RenameResult::invalid;
    std::error_code ec;
    // A rename can silently replace an existing file, hence the test before it.
    if (fs::exists(target, ec)) return RenameResult::exists;
    fs::rename(folder / (old_stem + ext), target, ec);
    if (ec) {
        logger().error("Rename failed: ", ec.message());
        return RenameResult::failed;
    }
    const fs::path old_png = folder / (old_stem + ".png");
    // The picture follows its entry as an extra: if it cannot be moved, that is logged and the
    // result is still renamed. When the entries are themselves PNG files, the rename above has
    // already moved it.
    if (ext != ".png" && fs::exists(old_png, ec)) {
        fs::rename(old_png, folder / (name + ".png"), ec);
        if (ec) logger().warning("Rename of the picture failed: ", ec.message());
    }
    if (new_stem) *new_stem = name;
    logger().info("Renamed ", old_stem, " -> ", name);
    return RenameResult::renamed;
}

namespace {

// Lists the files with this extension, oldest first, and the dialog relies on that order to
// preselect the newest. A folder that is missing or cannot be read gives an empty list. The
// extension must be lower case, as names are lowered before the comparison.
std::vector<fs::path> list_files(const fs::path& folder, const std::string& ext) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        // A separate error code for each entry, so a file that cannot be examined does not end the
        // loop over the folder.
        std::error_code tec;
        if (!it->is_regular_file(tec)) continue;
        // If the time cannot be read, the library returns the smallest time, which puts the file
        // at the start of the list.
        found.emplace_back(fs::last_write_time(it->path(), tec), it->path());
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

// Runs a modal list of files with a picture, and load, delete and rename actions. The lambdas
// capture local variables by reference, which holds because the dialog runs and ends inside this
// call.
void browse_files_dialog(QWidget* parent, const fs::path& folder, const std::string& ext, const QString& title,
                         const std::function<bool(const fs::path&)>& on_load, const BrowserTexts& texts,
                         const NameRule& name_rule, const std::function<void(const QString&)>& status_fn) {
    const auto say = [&](const QString& text) {
        if (status_fn) status_fn(text);
    };
    // With nothing to show, the text goes to the status function and no dialog opens.
    if (folder.empty() || list_files(folder, ext).empty()) {
        say(texts.empty);
        return;
    }
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("file_browser"));
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* row = new QHBoxLayout;
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("file_browser_list"));
    list->setMinimumWidth(140);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* picture = new QLabel(&dialog);
    picture->setFixedSize(320, 240);
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet(QStringLiteral("border: 1px solid #555;"));
    row->addWidget(list);
    row->addWidget(picture);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* load = new QPushButton(widgets::translated("extract", "Load"), &dialog);
    auto* remove = new QPushButton(widgets::translated("extract", "Delete"), &dialog);
    auto* cancel = new QPushButton(widgets::translated("extract", "Cancel"), &dialog);
    load->setObjectName(QStringLiteral("file_browser_load"));
    remove->setObjectName(QStringLiteral("file_browser_delete_btn"));
    buttons->addWidget(load);
    buttons->addWidget(remove);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Items show the name without its extension, so the path is put together again here.
    const auto path_of = [&](QListWidgetItem* item) { return folder / (item->text().toStdString() + ext); };
    // Rebuilds the list from disk and selects the given name, or the last and therefore newest
    // entry when the name is empty or not found. Once no files are left it reports that and closes
    // the dialog.
    const auto refresh = [&](const QString& current) {
        list->clear();
        const auto files = list_files(folder, ext);
        for (const fs::path& f : files) {
            const std::string name = f.filename().string();
            list->addItem(QString::fromStdString(name.substr(0, name.size() - ext.size())));
        }
        if (files.empty()) {
            say(texts.empty);
            dialog.reject();
            return;
        }
        const auto found = current.isEmpty() ? QList<QListWidgetItem*>{} : list->findItems(current, Qt::MatchExactly);
        list->setCurrentItem(found.isEmpty() ? list->item(list->count() - 1) : found.first());
    };
    // Connected before the first refresh, so the initial selection already loads its picture. The
    // item can be null, for example while the list is emptied; the no-preview text is shown then,
    // as it is for a missing picture.
    QObject::connect(list, &QListWidget::currentItemChanged, &dialog, [&](QListWidgetItem* item) {
        QPixmap pixmap;
        if (item) pixmap.load(qpath(folder / (item->text().toStdString() + ".png")));
        if (pixmap.isNull())
            picture->setText(texts.no_preview);
        else
            picture->setPixmap(pixmap.scaled(picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    });
    const auto do_load = [&] {
        // A load that is refused leaves the dialog open, so the user can choose another entry.
        if (QListWidgetItem* item = list->currentItem(); item && on_load(path_of(item))) dialog.accept();
    };
    const auto do_delete = [&] {
        QListWidgetItem* item = list->currentItem();
        if (!item) return;
        QString question = texts.delete_question;
        question.replace(QStringLiteral("{name}"), item->text());
        QMessageBox ask(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No, &dialog);
        // Pressing Enter without reading keeps the file.
        ask.setDefaultButton(QMessageBox::No);
        ask.setObjectName(QStringLiteral("file_browser_delete"));
        if (ask.exec() != QMessageBox::Yes) return;
        std::error_code ec;
        const fs::path file = path_of(item);
        fs::remove(file, ec);
        // On failure the entry stays in the list, since its file may still exist, and its picture
        // is left alone.
        if (ec) {
            logger().error("Delete failed: ", ec.message());
            warn(&dialog, widgets::translated("extract", "Delete FAILED (see log)"), "file_browser_failed");
            return;
        }
        // The item's text is needed here, before refresh clears the list and deletes the item. A
        // missing picture is no error.
        fs::remove(folder / (item->text().toStdString() + ".png"), ec);
        refresh({});
    };
    const auto do_rename = [&] {
        QListWidgetItem* item = list->currentItem();
        if (!item) return;
        bool ok = false;
        const QString typed = QInputDialog::getText(&dialog, texts.rename_title, texts.rename_prompt, QLineEdit::Normal,
                                                    item->text(), &ok);
        if (!ok) return;
        // Filled by rename_entry only on success, with the final name after trimming and the rule,
        // so refresh can select the entry under its new name.
        std::string stem;
        switch (rename_entry(folder, item->text().toStdString(), typed.toStdString(), ext, name_rule, &stem)) {
            case RenameResult::renamed: refresh(QString::fromStdString(stem)); break;
            case RenameResult::same: break;
            case RenameResult::invalid: warn(&dialog, widgets::translated("extract", "Invalid name."), "file_browser_invalid"); break;
            case RenameResult::exists: warn(&dialog, texts.exists, "file_browser_exists"); break;
            case RenameResult::failed:
                warn(&dialog, widgets::translated("extract", "Rename FAILED (see log)"), "file_browser_failed");
                break;
        }
    };
    QObject::connect(load, &QPushButton::clicked, &dialog, do_load);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, do_load);
    QObject::connect(remove, &QPushButton::clicked, &dialog, do_delete);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::customContextMenuRequested, &dialog, [&](const QPoint& at) {
        QListWidgetItem* item = list->itemAt(at);
        if (!item) return;
        // Rename and delete act on the current item, so the one under the pointer must become
        // current first.
        list->setCurrentItem(item);
        QMenu menu(&dialog);
        QAction* rename_action = menu.addAction(widgets::translated("extract", "Rename"));
        QAction* delete_action = menu.addAction(widgets::translated("extract", "Delete"));
        // The position is relative to the list's viewport, so the viewport does the mapping.
        // Dismissing the menu returns null, which matches neither action.
        QAction* chosen = menu.exec(list->viewport()->mapToGlobal(at));
        if (chosen == rename_action) do_rename();
        if (chosen == delete_action) do_delete();
    });
    refresh({});
    // The first refresh may find that the files have vanished since the check above. Its reject
    // has no effect on a dialog that is not yet running, so the count decides whether to open it.
    if (list->count() > 0) dialog.exec();
}

}  // namespace morcela::smart_select
