#pragma once

// Body files as the window and its tools read and write them, on any thread: a body read for
// display (from the Workzone's sewn-mesh cache when it holds the very file), the cache's path,
// and a body written as the file type its piece kind names.

#include "io/sew_cache.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStaticCellLocator.h>

#include <filesystem>
#include <optional>

namespace morcela::io {

// A body file as read for display.
struct BodyRead {
    vtkSmartPointer<vtkPolyData> polydata;
    bool sewing_pending = false;  // an STL read as a triangle soup, to be sewn
    std::optional<SourceKey> key;  // of the file, taken before it was read
    // Built after the read when asked (add_display_helpers): the copy the Scale tool keeps and the
    // mouse's cell locator over polydata.
    vtkSmartPointer<vtkPolyData> reference;
    vtkSmartPointer<vtkStaticCellLocator> locator;
};

// Reads a body file: a PLY as stored (point "RGB" from vertex colours, else cell "RGB" from
// face colours); an STL from the Workzone's sewn cache when it has one of this very file, else
// as a soup of three own points per triangle. Throws FormatError.
BodyRead read_body_file(const std::filesystem::path& file, const std::optional<std::filesystem::path>& project_dir);

// The copy for the Scale tool and the cell locator of a body read already sewn; nothing for a
// soup or a body without cells. The bounds of any body (keep_bounds).
void add_display_helpers(BodyRead& body);

// The bounds of polydata worked out now, on the calling thread, and kept by it until it
// changes: its points' and its cells' (those the view's camera reset and first frame read).
void keep_bounds(vtkPolyData* polydata);

// <Workzone>/_cache/<cache name of the file as it is now>; none without a Workzone or when
// the file cannot be examined.
std::optional<std::filesystem::path> cache_path(const std::optional<std::filesystem::path>& project_dir,
                                                const std::filesystem::path& stl_path);
// The same for a file whose key is known; none without a Workzone or a key.
std::optional<std::filesystem::path> cache_path(const std::optional<std::filesystem::path>& project_dir,
                                                const std::optional<SourceKey>& key);

// The sewn polydata from the Workzone's cache of this very file, or null. A key taken already
// names the cache without examining the file again.
vtkSmartPointer<vtkPolyData> try_load_cache(const std::optional<std::filesystem::path>& project_dir,
                                            const std::filesystem::path& stl_path,
                                            const std::optional<SourceKey>& key = std::nullopt);

// Writes a body to path as the file type that kind names: a PLY piece as the working PLY (with
// its face colours, three own vertices per face, when it has only those), else binary STL.
// Through a temporary file; throws on failure.
void write_body_file(vtkPolyData* polydata, const std::filesystem::path& path, const std::filesystem::path& kind);

}  // namespace morcela::io
