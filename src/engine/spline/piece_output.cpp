/*
 * Writes the pieces of a cut to staged files and registers each with the output session. The
 * colour array found on the first piece decides the format for the whole batch, and that one
 * choice drives both the file suffix and the writer. Each piece is staged, written and registered
 * before the next begins.
 */
#include "spline/piece_output.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "io/working_ply.hpp"
#include "surfacic/piece_io.hpp"

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.piece_output"); }

}  // namespace

// Cell colours are looked up first, so a piece carrying both arrays is written per face. A null
// piece counts as uncoloured.
ColourKind colour_kind(vtkPolyData* piece) {
    if (!piece) return ColourKind::None;
    if (piece->GetCellData()->GetArray(geom::kRgbArray)) return ColourKind::Cell;
    if (piece->GetPointData()->GetArray(geom::kRgbArray)) return ColourKind::Point;
    return ColourKind::None;
}

void write_spline_piece(vtkPolyData* piece, const fs::path& path, ColourKind kind,
                        const std::optional<Eigen::Matrix4d>& paint_xform) {
    if (!piece) throw std::invalid_argument("no piece to write");
    switch (kind) {
    case ColourKind::Cell: {
        const auto written = surfacic::write_ply_cell_rgb(piece, path);
        // The sidecar is built from the mesh the writer returned, not from the input piece, so
        // that it matches the faces in the file.
        surfacic::write_piece_sidecar(written, path, paint_xform);
        break;
    }
    case ColourKind::Point:
        io::write_ply_from_polydata(piece, path);
        surfacic::write_piece_sidecar(piece, path, paint_xform);
        break;
    // Uncoloured pieces get no sidecar, and paint_xform goes unused.
    case ColourKind::None:
        surfacic::export_stl(piece, path);
        break;
    }
}

std::vector<vtkSmartPointer<vtkPolyData>> pieces_polydata(const std::vector<geom::IndexedMesh>& pieces) {
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    out.reserve(pieces.size());
    for (const auto& piece : pieces) out.push_back(geom::to_polydata(piece));
    return out;
}

void stage_spline_pieces(cut_by_plane::CutOutputSession& session, const std::vector<vtkSmartPointer<vtkPolyData>>& pieces,
                         const std::optional<Eigen::Matrix4d>& paint_xform, const PieceWriter& writer) {
    // Must come before front(), which is undefined on an empty vector.
    if (pieces.empty()) throw std::invalid_argument("no piece to write");
    const ColourKind kind = colour_kind(pieces.front());
    const std::string suffix(kind == ColourKind::None ? core::STL_SUFFIX : core::PLY_SUFFIX);
    for (const auto& piece : pieces) {
        const fs::path staged = session.stage_path(suffix);
        // An empty std::function tests false, which selects the default writer; a supplied one
        // receives the same arguments.
        if (writer) writer(piece, staged, kind, paint_xform);
        else write_spline_piece(piece, staged, kind, paint_xform);
        // The piece keeps the sidecar written from its own faces.
        session.register_piece(staged, cut_by_plane::mesh_volume(piece));
    }
    logger().info("Spline: ", pieces.size(), " piece(s) prepared in ", session.tmp_dir().string());
}

}  // namespace morcela::spline
