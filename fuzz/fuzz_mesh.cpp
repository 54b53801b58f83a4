// Any bytes read as a mesh file of the suffix MESH_SUFFIX (".stl", ".ply" or ".obj"): a mesh
// or io::FormatError, nothing else.
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, MESH_SUFFIX);
    try {
        morcela::io::read_mesh(path);
    } catch (const morcela::io::FormatError&) {
    }
    return 0;
}
