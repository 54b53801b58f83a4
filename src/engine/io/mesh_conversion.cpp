/*
 * Writes whole meshes in the type that the output's extension names. export_mesh reads the input
 * and hands the mesh to export_mesh_as, which picks the writer. write_trimesh_ply_colored stands
 * apart: it takes its colours per vertex from the caller and shares only the working PLY writer
 * with the others.
 */
#include "io/mesh_conversion.hpp"

#include "core/error.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"
#include "io/obj.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "io/threemf_writer.hpp"
#include "io/working_ply.hpp"

#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <string>

namespace morcela::io {

namespace fs = std::filesystem;

void write_trimesh_ply_colored(const geom::IndexedMesh& mesh, const std::vector<geom::Rgb>& vertex_rgb,
                               const fs::path& output_path) {
    if (static_cast<Eigen::Index>(vertex_rgb.size()) != mesh.num_points())
        throw InternalError("write_trimesh_ply_colored: one colour per vertex is needed");
    // Eigen's minCoeff and maxCoeff need at least one coefficient, so a mesh without faces must
    // skip them.
    if (mesh.num_faces() > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.num_points()))
        throw InternalError("write_trimesh_ply_colored: a face refers to a missing vertex");
    // Only vertices and faces are copied, so colours the mesh itself carries cannot mix with
    // vertex_rgb.
    geom::IndexedMesh plain;
    plain.V = mesh.V;
    plain.F = mesh.F;
    auto polydata = geom::to_polydata(plain, geom::PointPrecision::Float);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName(geom::kRgbArray);
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(static_cast<vtkIdType>(vertex_rgb.size()));
    // Tuple i is the colour of vertex i, which is why the counts were compared first.
    for (std::size_t i = 0; i < vertex_rgb.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb->SetTypedComponent(static_cast<vtkIdType>(i), c, vertex_rgb[i][std::size_t(c)]);
    polydata->GetPointData()->AddArray(rgb);
    write_ply_from_polydata(polydata, output_path);
}

namespace {

void check_output_type(const fs::path& output_path) {
    const std::string ext = core::real_suffix(output_path);
    if (ext != ".stl" && ext != ".obj" && ext != ".ply" && ext != ".3mf")
        throw FormatError(output_path, "cannot write this file type (" + ext + ")");
}

}  // namespace

void export_mesh(const fs::path& input_path, const fs::path& output_path) {
    // Checked before the read, so a type that cannot be written fails without loading a large
    // input.
    check_output_type(output_path);
    export_mesh_as(read_mesh(input_path), input_path, output_path);
}

void export_mesh_as(const geom::IndexedMesh& mesh, const fs::path& input_path, const fs::path& output_path) {
    // Repeated here because callers can come in directly with a mesh of their own.
    check_output_type(output_path);
    const std::string ext = core::real_suffix(output_path);
    // Tested before any writer runs, so an empty mesh does not replace an existing output file.
    if (mesh.num_faces() == 0)
        throw FormatError(input_path, "no faces", "Mesh is empty or invalid: " + input_path.string());
    if (ext == ".stl") {
        write_stl(output_path, mesh);
    } else if (ext == ".obj") {
        write_obj(output_path, mesh);
    } else if (ext == ".3mf") {
        // The object in the 3MF is named after the input file: "part.stl" gives "part".
        write_3mf(output_path, mesh, input_path.stem().string());
    } else if (mesh.has_rgb()) {
        write_ply(output_path, mesh);
    } else {
        // Only ".ply" can get here, as check_output_type refused the rest. Without colours the
        // vertices stay shared, and their coordinates are stored as floats.
        geom::IndexedMesh plain;
        plain.V = mesh.V;
        plain.F = mesh.F;
        write_ply_from_polydata(geom::to_polydata(plain, geom::PointPrecision::Float), output_path);
    }
}

}  // namespace morcela::io
