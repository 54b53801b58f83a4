#include "io/mesh_file.hpp"

#include "core/piece_files.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

namespace morcela::io {

geom::IndexedMesh read_mesh(const std::filesystem::path& path) {
    if (core::real_suffix(path) == core::PLY_SUFFIX) return read_ply(path);
    return read_stl(path);
}

}  // namespace morcela::io
