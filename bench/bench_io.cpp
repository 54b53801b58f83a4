/*
 * Times one read and one binary STL write of a model as a baseline for the file benchmarks, and
 * lays out the boxes of a grid that covers given bounds.
 */
#include "bench_io.hpp"

#include "bench_clock.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"

#include <chrono>

namespace morcela::bench {

ReadWrite read_and_write_stl(const std::filesystem::path& model, const std::filesystem::path& scratch) {
    ReadWrite out;
    auto start = std::chrono::steady_clock::now();
    const geom::IndexedMesh mesh = io::read_mesh(model);
    out.read_s = seconds_since(start);
    out.triangles = mesh.F.rows();
    start = std::chrono::steady_clock::now();
    io::write_stl(scratch, mesh);
    out.write_s = seconds_since(start);
    // Removal reports through the error code instead of throwing, so a scratch file that can't be
    // deleted doesn't lose the measured times.
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    return out;
}

std::vector<planning::CubeSpec> grid_boxes(const std::array<double, 6>& bounds, const planning::Vec3& box,
                                          std::array<std::size_t, 3>* cells) {
    std::array<std::vector<double>, 3> positions;
    // Box sides must be above zero, since the loop advances by them. Bounds of 0 to 100 with a
    // side of 60 give starts at -0.5 and 59.5, covering up to 119.5; the next start lies beyond
    // 100.5.
    for (std::size_t a = 0; a < 3; ++a)
        for (double p = bounds[2 * a] - 0.5; p < bounds[2 * a + 1] + 0.5; p += box[a]) positions[a].push_back(p);
    if (cells)
        for (std::size_t a = 0; a < 3; ++a) (*cells)[a] = positions[a].size();
    return planning::generate_grid_cubes(positions, box);
}

}  // namespace morcela::bench
