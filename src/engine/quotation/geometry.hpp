#pragma once

// Pieces as the Split wrote them, measured on their written triangles: reading, bounds, volume,
// areas, the plain print-copy writers and the plate of a slicer configuration.

#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>



namespace morcela::quotation {

using Vec3 = std::array<double, 3>;

// One piece read from its file (millimetres, model frame).
struct PieceMesh {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    std::vector<geom::Rgb> rgb;  // one colour per point (PLY pieces only); empty otherwise

    bool has_rgb() const { return !rgb.empty(); }
    // The triangles as VTK poly data, for the pictures.
    vtkSmartPointer<vtkPolyData> polydata() const;
};

// A ".ply" file (any letter case) as PLY with its point colours, anything else as STL. Throws
// InputError "empty mesh" for a file without points or triangles; reader errors propagate.
PieceMesh read_piece(const std::filesystem::path& path);

struct Bounds {
    Vec3 low{0.0, 0.0, 0.0};
    Vec3 high{0.0, 0.0, 0.0};
    Vec3 size() const { return {high[0] - low[0], high[1] - low[1], high[2] - low[2]}; }
    Vec3 centre() const { return {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2}; }
};

// Per-axis minimum and maximum (all 0 without points).
Bounds bounds(const Eigen::MatrixX3d& points);
// |sum of A . (B x C)| / 6 over the triangles.
double volume_mm3(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces);
// Half the length of (B - A) x (C - A) per triangle.
Eigen::VectorXd triangle_areas(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces);

// Binary STL under the header "Morcela quotation print copy": float points, unit normals
// computed from them (zero for a triangle without area), through a temporary file.
void write_stl(const std::filesystem::path& path, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces);
// Binary little-endian PLY with shared points, coloured per point when rgb is not empty.
void write_ply(const std::filesystem::path& path, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
               const std::vector<geom::Rgb>& rgb = {});

// Writes the piece turned by R (p becomes R p, no translation) in the format of source_path (a
// ".ply" name in any case gives a PLY with the point colours, else STL); gives the turned points.
Eigen::MatrixX3d write_print_copy(const PieceMesh& mesh, const std::filesystem::path& source_path,
                                  const std::filesystem::path& dest_path, const Eigen::Matrix3d& R);

// (min X, min Y, max X, max Y) of a slicer configuration's printable_area ("<x>x<y>" corners;
// entries that do not parse are skipped); none without a parsed corner.
std::optional<std::array<double, 4>> plate_bounds(const nlohmann::ordered_json& config);

}  // namespace morcela::quotation
