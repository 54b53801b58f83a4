/*
 * Sends a mesh path to the reader its extension calls for. mesh_format makes that choice for both
 * readers below it, and the contents are not looked at there, so a missing or unknown extension is
 * read as STL.
 */
#include "io/mesh_file.hpp"

#include "core/piece_files.hpp"
#include "io/obj.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

#include <string>

namespace morcela::io {

MeshFormat mesh_format(const std::filesystem::path& path) {
    const std::string suffix = core::real_suffix(path);
    if (suffix == core::PLY_SUFFIX) return MeshFormat::Ply;
    if (suffix == ".obj") return MeshFormat::Obj;
    return MeshFormat::Stl;
}

geom::IndexedMesh read_mesh(const std::filesystem::path& path, const MeshReadOptions& options) {
    const MeshFormat format = mesh_format(path);
    if (format == MeshFormat::Ply) return read_ply(path, options.vertex_rgb);
    // Colours left from an earlier read would otherwise pass for this file's.
    if (options.vertex_rgb) options.vertex_rgb->clear();
    if (format == MeshFormat::Obj) return read_obj(path);
    return read_stl(path, options.stl_points);
}

std::array<double, 6> read_mesh_bounds(const std::filesystem::path& path) {
    if (mesh_format(path) == MeshFormat::Stl) return read_stl_bounds(path);
    const geom::IndexedMesh mesh = read_mesh(path);
    std::array<double, 6> b{};
    bool any = false;
    // Goes through the faces, so vertices that no face uses do not widen the bounds.
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) {
                const double v = mesh.V(mesh.F(f, k), a);
                if (!any || v < b[2 * a]) b[2 * a] = v;
                if (!any || v > b[2 * a + 1]) b[2 * a + 1] = v;
                // Set only after the third axis, so the first corner fills all six values: (5, 6,
                // 7) gives 5, 5, 6, 6, 7, 7. Set any sooner, y and z would be compared with the
                // initial 0.
                any = any || a == 2;
            }
    return b;
}

}  // namespace morcela::io
