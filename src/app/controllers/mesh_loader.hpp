#pragma once

// Reading a body file and showing it as the window's current body.

#include "io/sew_cache.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStaticCellLocator.h>

#include <filesystem>
#include <optional>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// A body file as read for display.
struct BodyRead {
    vtkSmartPointer<vtkPolyData> polydata;
    bool sewing_pending = false;  // an STL read as a triangle soup, to be sewn
    std::optional<io::SourceKey> key;  // of the file, taken before it was read
    // Built with the read when given (read_body_ready): the copy the Scale tool keeps and the
    // mouse's cell locator over polydata.
    vtkSmartPointer<vtkPolyData> reference;
    vtkSmartPointer<vtkStaticCellLocator> locator;
};

// Reads a body file, on any thread: a PLY as stored (point "RGB" from vertex colours, else
// cell "RGB" from face colours); an STL from the Workzone's sewn cache when it has one of
// this very file, else as a soup of three own points per triangle. Throws io::FormatError.
BodyRead read_body_file(const std::filesystem::path& file, const std::optional<std::filesystem::path>& project_dir);

// The same, with all that the GUI thread would otherwise build or start after it done here, on
// any thread: a soup sewn (and the Workzone's sewn-mesh cache written), the copy for the Scale
// tool and the cell locator built. Shown by show_body, it starts no sewing.
BodyRead read_body_ready(const std::filesystem::path& file, const std::optional<std::filesystem::path>& project_dir);

// Reads the file off the GUI thread and makes it the displayed body; a reader failure throws.
void load_stl_into(MainWindow& win, const std::filesystem::path& file);
// Shows an already read body (the display steps of load_stl_into).
void show_body(MainWindow& win, const std::filesystem::path& file, BodyRead body);

// A static cell locator over the window's polydata, or none without one or without cells.
void build_cell_locator(MainWindow& win);
// Only the left-button release reaches the window's click hook; the camera style stays.
void attach_mouse_callbacks(MainWindow& win);

// Loads a body with its checks (no triangles, unit question when asked) and refreshes the
// window; true on success. A failure clears the body fields and, when asked, shows "STL Load
// Error". unit_saved, when given, tells whether the unit question scaled and saved the body.
bool load_stl(MainWindow& win, const std::filesystem::path& file, bool show_error_dialog = true,
              bool ask_units = true, bool* unit_saved = nullptr);
// The same with the file already read (and checked) by the caller: it is not read again.
bool load_stl(MainWindow& win, const std::filesystem::path& file, BodyRead body, bool show_error_dialog,
              bool ask_units, bool* unit_saved = nullptr);

}  // namespace morcela::controllers
