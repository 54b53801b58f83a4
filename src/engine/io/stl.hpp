#pragma once

// STL files, binary or ASCII, single precision as the format is.

#include "geom/indexed_mesh.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace morcela::io {

// How the triangles of an STL file get their points.
enum class StlPoints {
    Shared,       // corners of bit-identical coordinates (0 and -0 alike) share one point,
                  // numbered in order of first use
    PerTriangle,  // three points of its own per triangle, as the file stores them
};

// The triangles of an STL file in file order, each coordinate a float value. Binary when
// the file's size matches its triangle count, ASCII when it begins with "solid", binary
// otherwise (bytes past the announced triangles are ignored); an ASCII facet of more than
// three vertices is split as a fan. A file without triangles gives an empty mesh. Throws
// FormatError on a missing, truncated or malformed file and on a coordinate that is not finite.
geom::IndexedMesh read_stl(const std::filesystem::path& path, StlPoints points = StlPoints::Shared);

// The triangles of an STL file as a soup, without a mesh: storage(n) is called once with the
// triangle count and returns room for 9 n floats, which receive x, y, z of the three corners of
// each triangle in file order (coordinates exactly as read_stl gives them). Binary files are
// copied straight from the mapped file. Same checks and errors as read_stl; storage is not
// called when the file is refused before its triangles are known. A null storage for n > 0
// throws InternalError.
void read_stl_soup(const std::filesystem::path& path, const std::function<float*(std::size_t triangles)>& storage);

// The triangles of an STL file with shared points, as read_stl gives them, into room the caller
// gives: points(n) is called once with the point count and returns room for 3 n floats (x, y,
// z of each point), then triangles(m) with the triangle count, room for 3 m point indices.
// Binary files are merged straight into that room. Same checks and errors as read_stl; a null
// room for a count above 0 throws InternalError.
void read_stl_indexed(const std::filesystem::path& path, const std::function<float*(std::size_t points)>& points,
                      const std::function<std::int32_t*(std::size_t triangles)>& triangles);

// The bounds (xmin, xmax, ymin, ymax, zmin, zmax) of the triangles of an STL file, read
// without building a mesh; all 0 for a file without triangles. Throws as read_stl does.
std::array<double, 6> read_stl_bounds(const std::filesystem::path& path);

// Writes the triangles of mesh as binary STL (float coordinates, facet normals computed
// from the corners), through a temporary file renamed into place. Throws
// InternalError for a face that refers to a missing point or for more than
// 2^32-1 triangles, std::runtime_error on I/O.
void write_stl(const std::filesystem::path& path, const geom::IndexedMesh& mesh);

}  // namespace morcela::io
