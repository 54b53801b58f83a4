#include "ui/scene_capture.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/workzone_paths.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMessageBox>
#include <QStatusBar>

#include <vtkNew.h>
#include <vtkOpenGLState.h>
#include <vtkUnsignedCharArray.h>

#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.scene_capture"); }

// The render window's front buffer after one render, top row first, without alpha.
std::optional<QImage> read_render_window(view::Plotter& plotter) {
    view::VtkView* view = plotter.widget();
    if (!view || !plotter.render_window() || !view->isValid()) return std::nullopt;
    plotter.render_now();
    view->makeCurrent();
    vtkGenericOpenGLRenderWindow* window = view->render_window();
    const int* size = window->GetSize();
    const int width = size[0];
    const int height = size[1];
    if (width <= 0 || height <= 0) return std::nullopt;
    vtkNew<vtkUnsignedCharArray> pixels;
    window->GetState()->Reset();
    window->SetReadyForRendering(true);
    const int read = window->GetRGBACharPixelData(0, 0, width - 1, height - 1, 1, pixels);
    window->SetReadyForRendering(false);
    if (read == VTK_ERROR) return std::nullopt;
    const vtkIdType expected = static_cast<vtkIdType>(width) * height * 4;
    if (pixels->GetNumberOfValues() != expected) return std::nullopt;
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull()) return std::nullopt;
    const unsigned char* data = pixels->GetPointer(0);
    for (int y = 0; y < height; ++y) {
        const unsigned char* source = data + static_cast<std::size_t>(height - 1 - y) * width * 4;
        uchar* target = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            target[3 * x] = source[4 * x];
            target[3 * x + 1] = source[4 * x + 1];
            target[3 * x + 2] = source[4 * x + 2];
        }
    }
    return image;
}

// True when every pixel has the same value.
bool is_uniform(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    const auto* first = reinterpret_cast<const quint32*>(rgba.constScanLine(0));
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(rgba.constScanLine(y));
        for (int x = 0; x < rgba.width(); ++x)
            if (row[x] != first[0]) return false;
    }
    return true;
}

// Encodes image as PNG and puts it in place of target in one rename.
void write_png(const QImage& image, const fs::path& target) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw std::runtime_error("PNG encoding failed");
    core::TemporaryFile file(target);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.commit();
}

}  // namespace

std::string snapshot_file_name(std::string_view stem, int number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(stem) + digits + ".png";
}

std::optional<QImage> capture_plotter_image(view::Plotter* plotter) {
    if (!plotter) return std::nullopt;
    try {
        if (auto image = read_render_window(*plotter)) return image;
        logger().debug("Direct read of the render window gave nothing; using the screenshot");
    } catch (const std::exception& e) {
        logger().debug("Direct read of the render window failed: ", e.what());
    }
    QImage shot;
    try {
        shot = plotter->screenshot();
    } catch (const std::exception& e) {
        logger().debug("Screenshot failed: ", e.what());
        return std::nullopt;
    }
    if (shot.isNull() || shot.width() <= 0 || shot.height() <= 0) return std::nullopt;
    QImage image = shot.convertToFormat(shot.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    image.detach();
    return image;
}

std::optional<fs::path> save_plotter_snapshot(view::Plotter* plotter, const fs::path& directory,
                                              std::string_view stem) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory)) {
        logger().warning("Cannot create the snapshot folder ", directory.string(), ": ", error.message());
        return std::nullopt;
    }
    std::optional<fs::path> target;
    for (int number = 1; number <= SNAPSHOT_MAX_NUMBER && !target; ++number) {
        const fs::path candidate = directory / snapshot_file_name(stem, number);
        if (!fs::exists(candidate, error) && !error) target = candidate;
    }
    if (!target) {
        logger().warning("Every snapshot name is taken in ", directory.string());
        return std::nullopt;
    }
    const std::optional<QImage> image = capture_plotter_image(plotter);
    if (!image || image->isNull()) {
        logger().warning("No picture of the 3D view to save");
        return std::nullopt;
    }
    try {
        write_png(*image, *target);
    } catch (const std::exception& e) {
        logger().warning("Snapshot not written: ", e.what());
        return std::nullopt;
    }
    if (!fs::exists(*target, error)) return std::nullopt;
    logger().info("Snapshot saved: ", target->string());
    return target;
}

std::optional<fs::path> resolve_workzone_root(const MainWindowOps& window) {
    if (window.project_dir() && !window.project_dir()->empty()) return window.project_dir();
    const auto& body = window.current_stl_path();
    if (!body || body->empty()) return std::nullopt;
    std::error_code error;
    if (fs::is_directory(*body, error)) return body;
    if (!body->has_parent_path()) return std::nullopt;
    return body->parent_path();
}

std::optional<fs::path> workzone_thumbnail_path(const std::optional<fs::path>& project_dir) {
    if (!project_dir || project_dir->empty()) return std::nullopt;
    return *project_dir / WORKZONE_CACHE_DIRNAME / WORKZONE_THUMBNAIL_NAME;
}

view::Plotter* active_plotter(MainWindow& window) {
    const bool explode = window.mode_manager && window.mode_manager->current_mode() == modes::AppMode::EXPLODE;
    if (explode && window.explode_widget) {
        // The Explode view owns its plotter as a child object.
        if (auto* plotter = window.explode_widget->findChild<view::Plotter*>()) return plotter;
    }
    return window.plt.get();
}

std::optional<fs::path> save_workzone_thumbnail(MainWindow& window) {
    const std::optional<fs::path> target = workzone_thumbnail_path(window.project_dir());
    if (!target) return std::nullopt;
    const std::optional<QImage> image = capture_plotter_image(active_plotter(window));
    if (!image || image->isNull()) {
        logger().info("No 3D view to capture for the workzone thumbnail");
        return std::nullopt;
    }
    // Judged on the picture itself: smooth scaling can blend a uniform picture's edges.
    const QImage thumbnail =
        is_uniform(*image) ? QImage() : image->scaledToWidth(WORKZONE_THUMBNAIL_WIDTH, Qt::SmoothTransformation);
    if (thumbnail.isNull()) {
        logger().info("The 3D view was not drawn; workzone thumbnail kept");
        return std::nullopt;
    }
    if (!core::make_folder_inside(*window.project_dir(), target->parent_path())) {
        logger().warning("Workzone thumbnail not written: ", target->parent_path().string(),
                         " cannot be made, or leads out of the Workzone through a link");
        return std::nullopt;
    }
    try {
        write_png(thumbnail, *target);
    } catch (const std::exception& e) {
        logger().info("Workzone thumbnail not written: ", e.what());
        return std::nullopt;
    }
    return target;
}

std::optional<fs::path> save_scene_snapshot(MainWindow& window) {
    const std::optional<fs::path> root = resolve_workzone_root(window);
    if (!root) {
        QMessageBox::warning(&window, window.windowTitle(), translated("", "Unable to locate the WorkZone directory."));
        return std::nullopt;
    }
    const std::optional<fs::path> path = save_plotter_snapshot(window.plt.get(), *root);
    if (!path) {
        QMessageBox::warning(&window, window.windowTitle(), translated("", "Failed to save the scene snapshot."));
        return std::nullopt;
    }
    window.statusBar()->showMessage(translated("", "Scene saved to {path}", {{"path", path->string()}}));
    return path;
}

void copy_scene_to_clipboard(MainWindow& window) {
    const std::optional<QImage> image = capture_plotter_image(window.plt.get());
    QClipboard* clipboard = QApplication::clipboard();
    if (!image || !clipboard) return;
    clipboard->setImage(*image);
    window.statusBar()->showMessage(translated("", "Scene copied to clipboard"), 5000);
}

}  // namespace morcela::ui
