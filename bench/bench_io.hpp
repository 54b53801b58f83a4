#pragma once

// The floor the file benchmarks compare against: a model read once and written once; and the
// grid of boxes the Split benchmarks cut a model into.

#include "planning/cubes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace morcela::bench {

struct ReadWrite {
    std::int64_t triangles = 0;
    double read_s = 0.0;   // the file read into a mesh by the program's reader (points shared)
    double write_s = 0.0;  // that mesh written as binary STL
    double total_s() const { return read_s + write_s; }
};

// Reads the mesh file through io::read_mesh, writes it to scratch with io::write_stl, then
// removes scratch. Throws what the reader or the writer throws.
ReadWrite read_and_write_stl(const std::filesystem::path& model, const std::filesystem::path& scratch);

// Boxes of the given size from half a millimetre below the model's minimum corner until they
// cover its bounds (read from the file without loading the model); cells, when given, gets the
// grid's size.
std::vector<planning::CubeSpec> grid_boxes(const std::array<double, 6>& bounds, const planning::Vec3& box,
                                          std::array<std::size_t, 3>* cells = nullptr);

}  // namespace morcela::bench
