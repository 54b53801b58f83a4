#pragma once

// Body files cut out of the current file by face number, as the analysis listed them: the raw
// re-read of the file (no welding, no reordering, so face numbers are the analysis's), its
// paint provenance, the groups of bodies with their cavities, hiding and archiving a source,
// and the writer of a subset of faces plus added triangles as a PLY or STL body with its
// provenance sidecar. Kept faces keep their vertices, colours and provenance as in the file.

#include "analyse/analysis_result.hpp"
#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morcela::analyse {

// The file as stored: vertices, faces in file order, a colour per vertex when the file has one.
struct RawMesh {
    Eigen::MatrixX3d V;
    Eigen::MatrixX3i F;
    std::optional<std::vector<geom::Rgb>> rgb;

    bool has_colors() const { return rgb.has_value(); }
};

// Reads a body file without processing: a PLY's vertices as stored, an STL's three points per
// triangle, faces in file order. Throws the readers' FormatError.
RawMesh load_raw_mesh(const std::filesystem::path& path);

// Paint provenance of a body: src_tri per file face and the sidecar's xform.
struct PaintSource {
    std::vector<std::int32_t> src_tri;
    std::optional<Eigen::Matrix4d> xform;
};

// The body's sidecar when it has one entry per face, else the identity when the project paint
// table has face_count faces, else none (always none for an STL).
std::optional<PaintSource> analysis_paint_source(const std::filesystem::path& body, std::int64_t face_count,
                                                 const std::optional<std::filesystem::path>& project_dir);

// One body: the skin (or a cavity without host) followed by the cavities it holds.
struct BodyGroup {
    std::vector<int> comp_ids;
    std::int64_t n_faces = 0;
};

// The bodies of an analysis in component order (residues belong to none); none when a
// component lacks its face numbers or there is no component.
std::optional<std::vector<BodyGroup>> analysis_body_groups(const AnalysisResult& result);

// Group indices by face count, largest first; equal counts keep their order.
std::vector<std::size_t> rank_groups(const std::vector<BodyGroup>& groups);

// The first free base.ext, base_2.ext, ... in folder (no piece file of that name).
std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& base, const std::string& ext);

// Renames the source to "_" + its name in its folder, with its sidecar; the new path, or none
// when it is missing, already hidden, the hidden name is taken or the move fails (logged).
std::optional<std::filesystem::path> hide_source(const std::filesystem::path& source);

// Moves the source and its sidecar into _backup beside it (named <stem>_original on a first
// archive); the new path, or none when the source does not exist. Throws when the move fails.
std::optional<std::filesystem::path> archive_source(const std::filesystem::path& source);

// Writes the faces face_ids of raw (their used vertices in ascending file order), then each
// added triangle with three vertices of its own, to target (a coloured PLY when raw has colours,
// else by the extension). Added triangles take added_rgb when it holds one colour each, else the
// dominant colour of the kept part. With paint, the sidecar holds the kept faces' src_tri and -1
// per added triangle; without, a sidecar of the target's name is removed. Throws on failure.
std::filesystem::path write_faces_file(const RawMesh& raw, std::span<const std::int64_t> face_ids,
                                       const std::vector<std::array<double, 9>>& added,
                                       const std::optional<std::vector<geom::Rgb>>& added_rgb,
                                       const std::filesystem::path& target, const std::optional<PaintSource>& paint);

// The faces and added triangles of the components comp_ids, in that order, through write_faces_file.
std::filesystem::path write_body_file(const RawMesh& raw, const std::vector<MeshComponent>& components,
                                      const std::vector<int>& comp_ids, const std::filesystem::path& target,
                                      const std::optional<PaintSource>& paint);

// "ply" for a file with colours, else "stl".
std::string body_extension(const RawMesh& raw);

}  // namespace morcela::analyse
