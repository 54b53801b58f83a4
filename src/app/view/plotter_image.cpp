/*
 * Takes pictures of a plotter's view and saves them as numbered PNG files. save_plotter_snapshot
 * picks a free name, gets the picture from capture_plotter_image and hands both to write_png. The
 * capture first reads VTK's own pixels and, if that yields nothing, converts the widget's
 * screenshot. Reading needs a live OpenGL context, so the order of rendering, making the context
 * current and reading matters.
 */
#include "view/plotter_image.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QBuffer>

#include <vtkNew.h>
#include <vtkOpenGLState.h>
#include <vtkUnsignedCharArray.h>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.plotter_image"); }

// The render window's front buffer after one render, top row first, without alpha.
std::optional<QImage> read_render_window(Plotter& plotter) {
    VtkView* view = plotter.widget();
    // render_window() turns null once the renderer is destroyed, so it is tested before the view
    // is touched. isValid() is false until the widget has its OpenGL context.
    if (!view || !plotter.render_window() || !view->isValid()) return std::nullopt;
    // Rendering first makes the pixels match the present scene; the context is then made current
    // because the read below issues OpenGL calls.
    plotter.render_now();
    view->makeCurrent();
    vtkGenericOpenGLRenderWindow* window = view->render_window();
    const int* size = window->GetSize();
    const int width = size[0];
    const int height = size[1];
    if (width <= 0 || height <= 0) return std::nullopt;
    vtkNew<vtkUnsignedCharArray> pixels;
    // Qt also draws in this context, so VTK's record of the OpenGL state is refreshed before it
    // reads.
    window->GetState()->Reset();
    window->SetReadyForRendering(true);
    const int read = window->GetRGBACharPixelData(0, 0, width - 1, height - 1, 1, pixels);
    // Switched back before the result is tested, so the early returns below cannot leave the flag
    // on.
    window->SetReadyForRendering(false);
    if (read == VTK_ERROR) return std::nullopt;
    // Four bytes per pixel: 800 x 600 must give 1,920,000 values. Widening the first factor makes
    // the whole product use vtkIdType.
    const vtkIdType expected = static_cast<vtkIdType>(width) * height * 4;
    if (pixels->GetNumberOfValues() != expected) return std::nullopt;
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull()) return std::nullopt;
    const unsigned char* data = pixels->GetPointer(0);
    for (int y = 0; y < height; ++y) {
        // VTK's first row is the bottom one and QImage's is the top, so with height 600 row 0 is
        // read from row 599.
        const unsigned char* source = data + static_cast<std::size_t>(height - 1 - y) * width * 4;
        // scanLine is needed because QImage pads rows to 4 bytes: 5 RGB pixels fill 15 bytes but
        // take 16.
        uchar* target = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            target[3 * x] = source[4 * x];
            target[3 * x + 1] = source[4 * x + 1];
            target[3 * x + 2] = source[4 * x + 2];
        }
    }
    return image;
}

}  // namespace

std::string snapshot_file_name(std::string_view stem, int number) {
    std::string digits = std::to_string(number);
    // The length test also guards the unsigned subtraction, which would wrap for longer numbers. 7
    // becomes "007".
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(stem) + digits + ".png";
}

std::optional<QImage> capture_plotter_image(Plotter* plotter) {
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
    // convertToFormat may return shared data when the format already fits; detaching gives the
    // caller its own pixels.
    image.detach();
    return image;
}

std::optional<fs::path> save_plotter_snapshot(Plotter* plotter, const fs::path& directory,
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
        // exists() also returns false when the check itself fails, so error is tested too and such
        // a name is not taken as free. Gaps are filled: with 001 and 003 present, 002 is chosen.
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

void write_png(const QImage& image, const fs::path& target) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoding happens in memory before the temporary file is made, so a failed encoding leaves
    // target untouched.
    if (!image.save(&buffer, "PNG")) throw std::runtime_error("PNG encoding failed");
    core::TemporaryFile file(target);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.commit();
}

}  // namespace morcela::view
