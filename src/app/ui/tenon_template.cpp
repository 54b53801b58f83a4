/*
 * Lets the user choose between the pyramid tenon and a custom STL, and keeps the choice in the
 * PreSplit tool's state. Checking the Custom radio button opens a file dialog in the user's tenon
 * library, which is first completed from the shipped tenons. The chosen file is checked, copied
 * into the workzone when there is one, and only then recorded as the template. A cancelled,
 * rejected or uncopied choice puts the buttons and the state back to the pyramid.
 */
#include "ui/tenon_template.hpp"

#include "core/atomic_file.hpp"
#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "io/mesh_header.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/printer_ops.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QRadioButton>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace morcela::ui {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.tenon_template"); }

bool holds_stl(const fs::path& folder) {
    // The error_code forms make a missing or unreadable folder count as one without tenons instead
    // of throwing.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().ends_with(".stl")) return true;
    return false;
}

std::optional<fs::path> shipped_tenons() {
    for (const fs::path& candidate : {core::resource_path({"resources", "tenons"})})
        if (holds_stl(candidate)) return candidate;
    return std::nullopt;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void back_to_pyramid(MainWindow& win) {
    if (win.ui) {
        // The buttons' signals are blocked so that setting them does not run the toggled handlers
        // again. The kind is therefore set by hand below and the indicator refreshed.
        const morcela::widgets::SignalBlocker blocker{win.ui->radioButton_Custom, win.ui->radioButton_Pyramide};
        if (win.ui->radioButton_Custom) win.ui->radioButton_Custom->setChecked(false);
        if (win.ui->radioButton_Pyramide) win.ui->radioButton_Pyramide->setChecked(true);
    }
    win.presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
    refresh_custom_tenon_indicator(win);
}

void choose_custom(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    std::error_code ec;
    // The dialog starts in the first folder available: the tenon library, the project, the folder
    // of the last template, the folder of the current body, then the home folder. Asking for the
    // library also seeds it, so the shipped tenons are there when the dialog opens.
    std::optional<fs::path> start = user_tenons_dir(true);
    if (!start && win.project_dir()) start = win.project_dir();
    if (!start && presplit.tenon_template_project_path) start = presplit.tenon_template_project_path->parent_path();
    if (!start && win.current_stl_path()) start = win.current_stl_path()->parent_path();
    if (!start) start = fs::path(QDir::homePath().toStdString());
    logger().info("Custom tenon dialog: opening (start_dir=", start->string(), ")");
    QFileDialog dialog(&win, morcela::widgets::translated("file dialog title", "Select custom tenon"), QString::fromStdString(start->string()),
                       morcela::widgets::translated("file dialog title", "STL Files (*.stl);;All Files (*)"));
    dialog.setObjectName(QStringLiteral("customTenonDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    const fs::path file = chosen ? fs::path(dialog.selectedFiles().front().toStdString()) : fs::path();
    logger().info("Custom tenon dialog: closed (", chosen ? file.string() : std::string("cancelled"), ")");
    if (!chosen) return back_to_pyramid(win);

    if (const auto error = custom_tenon_error(file)) {
        // A rejected file also drops the previously stored template path, which a cancelled dialog
        // leaves in place.
        presplit.tenon_template_project_path.reset();
        win.project_modified = true;
        back_to_pyramid(win);
        // Shown after the buttons and state are back to the pyramid, since a modal box keeps
        // processing events while it is open.
        QMessageBox::warning(&win, morcela::widgets::translated("dialog title", "Custom tenon"), *error);
        return;
    }
    // Without a project folder the template stays the picked file itself, at its own place.
    fs::path used = file;
    if (const auto zone = win.project_dir()) {
        try {
            const fs::path folder = *zone / std::string(core::CUSTOM_TENON_STORAGE_DIRNAME);
            fs::create_directories(folder);
            const fs::path copy = folder / file.filename();
            // When the file was picked from the storage folder itself, source and copy are the
            // same file and must not be copied onto each other. The existence test comes first
            // because equivalent fails on a missing path.
            if (!fs::exists(copy) || !fs::equivalent(copy, file)) core::copy_file_atomically(file, copy);
            used = copy;
        } catch (const std::exception& e) {
            back_to_pyramid(win);
            QMessageBox::warning(&win, morcela::widgets::translated("dialog title", "Custom tenon"),
                                 QString::fromStdString(support::translate_text(
                                     "", "Failed to copy custom tenon:\n{error}", {{"error", std::string(e.what())}})));
            return;
        }
    }
    // Reached only after the check and the copy succeeded, so the custom kind is recorded together
    // with the path it uses.
    presplit.tenon_template_kind = core::TenonTemplateKind::custom;
    presplit.tenon_template_project_path = used;
    win.project_modified = true;
    refresh_custom_tenon_indicator(win);
}

}  // namespace

std::optional<fs::path> user_tenons_dir(bool seed) {
    const auto folder = core::user_documents_subdir({support::APP_NAME, "Tenons"});
    // Without seeding, or without a folder, the lookup result is returned as it is, and a caller
    // must handle none.
    if (!folder || !seed) return folder;
    const auto shipped = shipped_tenons();
    if (!shipped) {
        logger().warning("Custom tenons: shipped tenon library not found, ", folder->string(), " not completed");
        return folder;
    }
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*shipped, ec))
        if (entry.path().filename().string().ends_with(".stl")) files.push_back(entry.path());
    // A directory is listed in no guaranteed order; sorting makes the order of the copies
    // repeatable.
    std::sort(files.begin(), files.end());
    int copied = 0;
    try {
        for (const fs::path& file : files) {
            if (lower(file.filename().string()) == "default_tenon.stl") continue;
            const fs::path target = *folder / file.filename();
            // A file the user already has under that name is kept, which also makes repeated
            // seeding cheap.
            if (fs::exists(target)) continue;
            core::copy_file_atomically(file, target);
            ++copied;
        }
    } catch (const std::exception& e) {
        // A failed copy ends the seeding, but the folder is still returned with what it holds so
        // far.
        logger().warning("Custom tenons: could not copy the shipped tenons to ", folder->string(), ": ", e.what());
    }
    if (copied > 0) logger().info("Custom tenons: ", copied, " shipped tenon(s) copied to ", folder->string());
    return folder;
}

std::optional<QString> custom_tenon_error(const fs::path& path) {
    // The extension is compared in lower case, so "Peg.STL" is accepted.
    if (!lower(path.filename().string()).ends_with(".stl"))
        return QString::fromStdString(support::translate_text("", "Please select an STL (.stl) file."));
    const QString invalid = QString::fromStdString(support::translate_text("", "Selected file is not a valid STL file."));
    const auto head = io::read_stl_head(path);
    if (!head) return invalid;
    // A text STL is accepted on its head alone, as it has no triangle count to compare with the
    // size.
    if (head->text) return std::nullopt;
    // A binary file must be at least as long as its header plus one record for each announced
    // triangle: a count of 100 needs 100 records. Extra bytes at the end are allowed.
    if (!head->announced || io::STL_HEADER_BYTES + io::STL_RECORD_BYTES * *head->announced > head->size) return invalid;
    return std::nullopt;
}

void connect_custom_tenon_placeholder(MainWindow& win) {
    if (!win.ui || !win.ui->radioButton_Pyramide || !win.ui->radioButton_Custom) return;
    QObject::connect(win.ui->radioButton_Pyramide, &QRadioButton::toggled, &win, [&win](bool on) {
        // One click toggles both buttons, so both handlers run. The test on the stored kind, here
        // and in the Custom handler, makes whichever comes second do nothing.
        if (!on || win.presplit().tenon_template_kind == core::TenonTemplateKind::pyramide) return;
        win.presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
        win.project_modified = true;
    });
    QObject::connect(win.ui->radioButton_Custom, &QRadioButton::toggled, &win, [&win](bool on) {
        // Checking Custom does not set the kind at once; choose_custom does so after a usable file
        // was picked.
        if (on) return choose_custom(win);
        if (win.presplit().tenon_template_kind != core::TenonTemplateKind::custom) return;
        win.presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
        win.project_modified = true;
        refresh_custom_tenon_indicator(win);
    });
}

}  // namespace morcela::ui
