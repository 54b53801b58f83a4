/*
 * Reads piece files into point and triangle matrices, measures them and writes them back as binary
 * STL or PLY. The volume, the areas and both writers pass through check_faces first, so a bad
 * index throws before a point is looked up or a file is touched. Each writer builds the whole file
 * in a string and hands it to the atomic write in one go. write_print_copy joins the two halves:
 * it turns a PieceMesh and picks the writer. plate_bounds stands apart and only reads a slicer
 * configuration.
 */
#include "quotation/geometry.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "quotation/json_values.hpp"

#include <vtkPolyData.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace morcela::quotation {

namespace fs = std::filesystem;

namespace {

// put copies a value's bytes as they lie in memory, while STL and the PLY header used here call
// for little-endian numbers; a big-endian build has to stop here.
static_assert(std::endian::native == std::endian::little, "the binary writers assume a little-endian machine");

void check_faces(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces) {
    // The row count is tested first because minCoeff and maxCoeff need at least one element.
    if (faces.rows() > 0 && (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("a triangle refers to a missing point");
}

// The argument's type alone sets how many bytes are added, hence the explicit casts at the calls:
// std::uint16_t{0} adds two bytes where a plain 0 would add four.
template <typename T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

}  // namespace

vtkSmartPointer<vtkPolyData> PieceMesh::polydata() const {
    geom::IndexedMesh mesh;
    mesh.V = points;
    mesh.F = faces;
    return geom::to_polydata(mesh);
}

PieceMesh read_piece(const fs::path& path) {
    PieceMesh piece;
    std::vector<geom::Rgb> colours;
    geom::IndexedMesh mesh = io::read_mesh(path, {.vertex_rgb = &colours});
    // Colours are kept only when there is one per point. Any other count leaves the piece
    // uncoloured, which write_ply accepts, whereas a mismatched list would make it throw.
    if (!colours.empty() && colours.size() == static_cast<std::size_t>(mesh.num_points())) piece.rgb = std::move(colours);
    if (mesh.num_points() == 0 || mesh.num_faces() == 0) throw InputError("empty mesh");
    piece.points = std::move(mesh.V);
    piece.faces = std::move(mesh.F);
    return piece;
}

Bounds bounds(const Eigen::MatrixX3d& points) {
    Bounds b;
    if (points.rows() == 0) return b;
    for (int k = 0; k < 3; ++k) {
        b.low[k] = points.col(k).minCoeff();
        b.high[k] = points.col(k).maxCoeff();
    }
    return b;
}

double volume_mm3(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces) {
    check_faces(points, faces);
    double sum = 0.0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const Eigen::Vector3d a = points.row(faces(f, 0)), b = points.row(faces(f, 1)), c = points.row(faces(f, 2));
        // Six times the signed volume of the tetrahedron from the origin to the triangle. Over a
        // closed, evenly wound mesh the parts outside the solid cancel, so its position does not
        // matter. The triangle (1,0,0), (0,1,0), (0,0,1) gives 1; the other three faces of that
        // corner touch the origin and give 0, so the volume is 1/6.
        sum += a.dot(b.cross(c));
    }
    return std::abs(sum) / 6.0;
}

Eigen::VectorXd triangle_areas(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces) {
    check_faces(points, faces);
    Eigen::VectorXd areas(faces.rows());
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const Eigen::Vector3d a = points.row(faces(f, 0)), b = points.row(faces(f, 1)), c = points.row(faces(f, 2));
        areas(f) = 0.5 * (b - a).cross(c - a).norm();
    }
    return areas;
}

void write_stl(const fs::path& path, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces) {
    check_faces(points, faces);
    // The triangle count is a 32-bit field in the file, so a larger count could not be stored
    // whole.
    if (static_cast<unsigned long long>(faces.rows()) > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("too many triangles for an STL file");
    std::string out;
    // 80 bytes of header and 4 of count, then 50 per triangle: twelve floats and a two-byte
    // attribute. Two triangles make 184 bytes.
    out.reserve(84 + 50 * static_cast<std::size_t>(faces.rows()));
    std::string header = "Morcela quotation print copy";
    // Pads the text to exactly 80 bytes, since readers expect the count at that offset.
    header.resize(80, ' ');
    out += header;
    put(out, static_cast<std::uint32_t>(faces.rows()));
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        float p[3][3];
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) p[k][j] = static_cast<float>(points(faces(f, k), j));
        // The normal comes from the coordinates already rounded to float, so it fits the triangle
        // as stored. One that collapses in the rounding has length 0 and gets a zero normal
        // instead of a division by zero.
        const Eigen::Vector3d a(p[0][0], p[0][1], p[0][2]), b(p[1][0], p[1][1], p[1][2]), c(p[2][0], p[2][1], p[2][2]);
        Eigen::Vector3d n = (b - a).cross(c - a);
        const double length = n.norm();
        n = length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
        for (int j = 0; j < 3; ++j) put(out, static_cast<float>(n[j]));
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) put(out, p[k][j]);
        put(out, std::uint16_t{0});
    }
    core::write_file_atomically(path, [&](std::ostream& stream) { stream.write(out.data(), std::streamsize(out.size())); });
}

void write_ply(const fs::path& path, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
               const std::vector<geom::Rgb>& rgb) {
    check_faces(points, faces);
    const bool coloured = !rgb.empty();
    if (coloured && rgb.size() != static_cast<std::size_t>(points.rows()))
        throw std::invalid_argument("one colour per point is needed");
    std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points.rows()) +
                      "\nproperty float x\nproperty float y\nproperty float z\n";
    if (coloured) out += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    out += "element face " + std::to_string(faces.rows()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        for (int j = 0; j < 3; ++j) put(out, static_cast<float>(points(i, j)));
        if (coloured)
            for (std::uint8_t c : rgb[static_cast<std::size_t>(i)]) put(out, c);
    }
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        put(out, std::uint8_t{3});
        for (int k = 0; k < 3; ++k) put(out, static_cast<std::int32_t>(faces(f, k)));
    }
    core::write_file_atomically(path, [&](std::ostream& stream) { stream.write(out.data(), std::streamsize(out.size())); });
}

Eigen::MatrixX3d write_print_copy(const PieceMesh& mesh, const fs::path& source_path, const fs::path& dest_path,
                                  const Eigen::Matrix3d& R) {
    // Points are rows, so turning each p into R p means multiplying by the transpose on the right.
    // The returned points keep double precision; only the file holds floats.
    const Eigen::MatrixX3d turned = mesh.points * R.transpose();
    if (core::is_ply_piece(source_path))
        write_ply(dest_path, turned, mesh.faces, mesh.rgb);
    else
        write_stl(dest_path, turned, mesh.faces);
    return turned;
}

std::optional<std::array<double, 4>> plate_bounds(const nlohmann::ordered_json& config) {
    if (!config.is_object() || !config.contains("printable_area") || !config["printable_area"].is_array())
        return std::nullopt;
    bool any = false;
    std::array<double, 4> b{0.0, 0.0, 0.0, 0.0};
    for (const auto& entry : config["printable_area"]) {
        std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto x = text.find('x');
        // Exactly one "x" must split the text: "220x200" is taken, "10x20x30" and "220" are passed
        // over.
        if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) continue;
        const auto px = parse_number(std::string_view(text).substr(0, x));
        const auto py = parse_number(std::string_view(text).substr(x + 1));
        if (!px || !py) continue;
        if (!any) {
            // The first corner sets both ends. Starting from the zeros would stretch a plate from
            // (10,20) to (210,220) back to the origin.
            b = {*px, *py, *px, *py};
            any = true;
        } else {
            b = {std::min(b[0], *px), std::min(b[1], *py), std::max(b[2], *px), std::max(b[3], *py)};
        }
    }
    if (!any) return std::nullopt;
    return b;
}

}  // namespace morcela::quotation
