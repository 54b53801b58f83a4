/*
 * Captures the 3D view as a workzone thumbnail, as a snapshot file or onto the clipboard. The
 * thumbnail follows the view in use, including the Explode view, and is written into the cache
 * folder of the project; snapshot and clipboard read the main plotter. The thumbnail reports its
 * failures to the log and leaves the earlier picture in place when nothing was drawn, while the
 * snapshot tells the user in a message box.
 */
#include "ui/scene_capture.hpp"

#include "core/log.hpp"
#include "core/workzone_paths.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/plotter.hpp"
#include "view/plotter_image.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QStatusBar>

#include <system_error>

namespace fs = std::filesystem;

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.scene_capture"); }

// True when every pixel has the same value.
bool is_uniform(const QImage& image) {
    // The conversion gives four bytes per pixel, so a pixel can be compared as one 32-bit number.
    // Rows are fetched one by one because scan lines need not follow each other without gaps in
    // general.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    const auto* first = reinterpret_cast<const quint32*>(rgba.constScanLine(0));
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(rgba.constScanLine(y));
        for (int x = 0; x < rgba.width(); ++x)
            if (row[x] != first[0]) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> resolve_workzone_root(const MainWindowOps& window) {
    // The project folder comes first, then the body's path. With no project, a body at
    // /work/part.stl gives /work, a body path that is itself a folder gives that folder, and a
    // bare part.stl gives nothing.
    if (window.project_dir() && !window.project_dir()->empty()) return window.project_dir();
    const auto& body = window.current_stl_path();
    if (!body || body->empty()) return std::nullopt;
    std::error_code error;
    // The error_code form does not throw for a path that cannot be examined; it answers false and
    // the parent folder is used.
    if (fs::is_directory(*body, error)) return body;
    if (!body->has_parent_path()) return std::nullopt;
    return body->parent_path();
}

std::optional<fs::path> workzone_thumbnail_path(const std::optional<fs::path>& project_dir) {
    // Only composes the path: neither the folder nor the picture has to exist yet.
    if (!project_dir || project_dir->empty()) return std::nullopt;
    return *project_dir / WORKZONE_CACHE_DIRNAME / WORKZONE_THUMBNAIL_NAME;
}

view::Plotter* active_plotter(MainWindow& window) {
    const bool explode = window.mode_manager && window.mode_manager->current_mode() == modes::AppMode::EXPLODE;
    if (explode && window.explode().explode_widget) {
        // The Explode view owns its plotter as a child object.
        if (auto* plotter = window.explode().explode_widget->findChild<view::Plotter*>()) return plotter;
    }
    // Also reached in Explode mode when its widget has no plotter child, so the main view stands
    // in.
    return window.plt.get();
}

std::optional<fs::path> save_workzone_thumbnail(MainWindow& window) {
    const std::optional<fs::path> target = workzone_thumbnail_path(window.project_dir());
    if (!target) return std::nullopt;
    const std::optional<QImage> image = view::capture_plotter_image(active_plotter(window));
    if (!image || image->isNull()) {
        logger().info("No 3D view to capture for the workzone thumbnail");
        return std::nullopt;
    }
    // Judged on the picture itself: smooth scaling can blend a uniform picture's edges.
    const QImage thumbnail =
        is_uniform(*image) ? QImage() : image->scaledToWidth(WORKZONE_THUMBNAIL_WIDTH, Qt::SmoothTransformation);
    // A null thumbnail marks a uniform picture, or scaling that gave nothing. Returning before any
    // write keeps the previous file.
    if (thumbnail.isNull()) {
        logger().info("The 3D view was not drawn; workzone thumbnail kept");
        return std::nullopt;
    }
    // The project folder can be dereferenced here because a target path exists only for a project
    // folder that is set and not empty. The cache folder has to be made before the picture is
    // written into it.
    if (!core::make_folder_inside(*window.project_dir(), target->parent_path())) {
        logger().warning("Workzone thumbnail not written: ", target->parent_path().string(),
                         " cannot be made, or leads out of the Workzone through a link");
        return std::nullopt;
    }
    try {
        view::write_png(thumbnail, *target);
    } catch (const std::exception& e) {
        logger().info("Workzone thumbnail not written: ", e.what());
        return std::nullopt;
    }
    return target;
}

std::optional<fs::path> save_scene_snapshot(MainWindow& window) {
    const std::optional<fs::path> root = resolve_workzone_root(window);
    if (!root) {
        QMessageBox::warning(&window, window.windowTitle(), morcela::widgets::translated("", "Unable to locate the WorkZone directory."));
        return std::nullopt;
    }
    const std::optional<fs::path> path = view::save_plotter_snapshot(window.plt.get(), *root);
    if (!path) {
        QMessageBox::warning(&window, window.windowTitle(), morcela::widgets::translated("", "Failed to save the scene snapshot."));
        return std::nullopt;
    }
    window.statusBar()->showMessage(morcela::widgets::translated("", "Scene saved to {path}", {{"path", path->string()}}));
    return path;
}

void copy_scene_to_clipboard(MainWindow& window) {
    const std::optional<QImage> image = view::capture_plotter_image(window.plt.get());
    QClipboard* clipboard = QApplication::clipboard();
    // Without a picture or a clipboard nothing happens, and the status bar stays silent too.
    if (!image || !clipboard) return;
    clipboard->setImage(*image);
    window.statusBar()->showMessage(morcela::widgets::translated("", "Scene copied to clipboard"), 5000);
}

}  // namespace morcela::ui
