#pragma once

// Showing a body file as the window's current body: read off the GUI thread, displayed, checked.

#include "io/body_files.hpp"

#include <vtkObject.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <vector>

class vtkPolyData;

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Reads the file off the GUI thread and makes it the displayed body; a reader failure throws.
void load_stl_into(MainWindow& win, const std::filesystem::path& file);
// Shows an already read body (the display steps of load_stl_into).
void show_body(MainWindow& win, const std::filesystem::path& file, io::BodyRead body);

// The arrays body holds now (points, cells, point and cell data), added to held: references
// that may be given back on a pool thread (workers::release_beside) once body lets them go.
// None of them takes part in a reference loop.
void hold_arrays(vtkPolyData* body, std::vector<vtkSmartPointer<vtkObject>>& held);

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
bool load_stl(MainWindow& win, const std::filesystem::path& file, io::BodyRead body, bool show_error_dialog,
              bool ask_units, bool* unit_saved = nullptr);

}  // namespace morcela::controllers
