#pragma once

// Names, coloured sub-meshes, cap colours and the writing of Extract's pieces and body. Colour
// lives on the triangles, so that merging points while sewing never smears one colour into
// another; each written mesh gets its paint provenance sidecar in the face order of its file.

#include "geom/indexed_mesh.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace morcela::extract {

// Numbers of numbered names run from 1 to this.
inline constexpr int MAX_INCREMENTAL_NUMBER = 9999;

// The first <folder>/<stem>_NNN<suffix> (at least three digits) whose file does not exist;
// gaps are reused and only the exact suffix is tested. Throws InputError naming the
// folder when every number up to max_number is taken (nothing may be overwritten).
std::filesystem::path next_incremental_path(const std::filesystem::path& folder, const std::string& stem,
                                            const std::string& suffix = ".stl", int max_number = MAX_INCREMENTAL_NUMBER);

// The file's stem without one trailing "_" and three or more digits ("part_0007" -> "part"),
// unless nothing would be left.
std::string base_stem(const std::filesystem::path& path);

// The chosen faces (ascending ids) with the points they use renumbered in ascending order of
// their ids, no point merged; RGB per face, and SRC_TRI when face_src is given.
geom::IndexedMesh _build_colored_mesh(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                      std::span<const smart_select::FaceId> face_ids,
                                      const std::vector<geom::Rgb>& face_rgb,
                                      const std::vector<std::int32_t>* face_src = nullptr);

// The same faces without colour, points of identical coordinates merged.
geom::IndexedMesh plain_mesh(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                             std::span<const smart_select::FaceId> face_ids);

// The most frequent colour of the chosen faces; the smaller packed value R*65536+G*256+B wins
// a tie. DEFAULT_RGB for no face.
geom::Rgb _dominant_rgb(const std::vector<geom::Rgb>& face_rgb, std::span<const smart_select::FaceId> face_ids);

// One colour on every face (replacing any other); with no_provenance every face also gets
// SRC_TRI -1. A mesh without faces is left alone.
void _colorize_cap(geom::IndexedMesh& cap, const geom::Rgb& rgb, bool no_provenance = false);

// Writes the mesh and returns the path: a per-face-colour binary PLY when it has colours
// (whatever the extension), else by the extension (binary STL for ".stl", a grey PLY for
// ".ply"). Its SRC_TRI, when it has one value per face, becomes the sidecar; otherwise a
// sidecar of that name is deleted for good. The mesh write throws; sidecar failures are logged.
std::filesystem::path _write_piece(const geom::IndexedMesh& mesh, const std::filesystem::path& path);

}  // namespace morcela::extract
