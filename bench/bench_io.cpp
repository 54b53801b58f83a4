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
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    return out;
}

}  // namespace morcela::bench
