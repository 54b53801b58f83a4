#pragma once

// Background sewing of the displayed body and the Workzone's sewn-mesh cache.

#include "geom/sewing.hpp"
#include "io/sew_cache.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// <Workzone>/_cache/<cache name of the file as it is now> for the window's Workzone; none
// without one or when the file cannot be examined.
std::optional<std::filesystem::path> cache_path(const MainWindow& win, const std::filesystem::path& stl_path);

// Starts sewing the displayed polydata pd of stl_path in the background; key is the file's
// key when it was read (none: no cache is written).
void start_sewing(MainWindow& win, const std::filesystem::path& stl_path, vtkPolyData* pd,
                  std::optional<io::SourceKey> key);
// Forgets any sewing in flight: its result will be dropped.
void clear_sewing(MainWindow& win);
// A sewing worker runs or its result waits to be put in place.
bool sew_busy(const MainWindow& win);
// True when no sewing runs; else tells the user to wait and gives false.
bool ensure_sewn_ready(MainWindow& win);
// After a project write: refreshes the cache of the current STL body in the background when
// it does not match; true when a writer was started.
bool write_cache_from_display(MainWindow& win);
// Copies of the displayed sewn mesh when path is the current STL body and no sewing runs.
std::optional<geom::SewnArrays> sewn_arrays_for(MainWindow& win, const std::filesystem::path& path);
// The displayed arrays of a PLY body, unsewn as shown, and whether its points carry "RGB".
struct DisplayArrays {
    geom::SewnArrays arrays;
    bool has_rgb = false;
};
std::optional<DisplayArrays> display_arrays_for(MainWindow& win, const std::filesystem::path& path);
// Waits for the sewing worker, the superseded ones and the cache writers to end.
void wait_sew_worker_before_exit(MainWindow& win);

}  // namespace morcela::controllers
