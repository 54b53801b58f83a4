/*
 * Converts whole meshes to and from 3MF. One way reads a mesh, refuses it if it has no faces and
 * writes it under the input's stem; the other sends the package through the coloured import into a
 * working PLY, reads that back, drops the face colours and exports.
 */
#include "threemf/convert_3mf.hpp"

#include "io/format_error.hpp"
#include "io/mesh_conversion.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/threemf_writer.hpp"
#include "threemf/import_3mf.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <unistd.h>

namespace morcela::threemf {

namespace fs = std::filesystem;

void convert_stl_to_3mf(const fs::path& input_path, const fs::path& output_path) {
    const geom::IndexedMesh mesh = io::read_mesh(input_path);
    if (mesh.num_faces() == 0)
        throw io::FormatError(input_path, "no faces", "Mesh is empty or invalid: " + input_path.string());
    io::write_3mf(output_path, mesh, input_path.stem().string());
}

void convert_3mf_to_stl(const fs::path& input_path, const fs::path& output_path) {
    // The package goes through the import into a working PLY beside the output, removed in
    // every case.
    static std::atomic<unsigned> counter{0};
    // A bare file name has an empty parent, which would not do as a folder.
    const fs::path folder = output_path.parent_path().empty() ? fs::path(".") : output_path.parent_path();
    // The process id and the counter keep simultaneous conversions into one folder apart.
    const fs::path ply = folder / (".convert_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".ply");
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove{ply};
    ImportOptions options;
    options.keep_placement = true;
    geom::IndexedMesh mesh;
    try {
        convert_3mf_to_ply_colored(input_path, ply, options);
        mesh = io::read_ply(ply);
    } catch (const io::ThreeMfError& error) {
        // A package without triangles is an empty mesh; any other refusal stands.
        if (error.reason().find("holds no triangle") == std::string::npos) throw;
    }
    // The mesh is still empty here for a package without triangles.
    mesh.face_rgb.clear();
    io::export_mesh_as(mesh, input_path, output_path);
}

}  // namespace morcela::threemf
