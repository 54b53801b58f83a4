#pragma once

// The provenance of a mesh file's faces, kept beside it: its sidecar holds for each face the
// source triangle it comes from (src_tri) and, when given, the transform that brings the
// source into the mesh's frame (xform). An STL never has one.

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace morcela::core {
class TemporaryFile;
}

namespace morcela::io {

// False exactly for a ".stl" extension, in any case: an STL never carries paint.
bool carries_paint(const std::filesystem::path& mesh_path);

// <folder>/<stem>.paint.npz; for an STL <folder>/<file name>.nopaint.npz, a name
// that is never written, so every sidecar operation on an STL finds nothing.
std::filesystem::path sidecar_path(const std::filesystem::path& mesh_path);

// Writes the sidecar (stored NPZ: src_tri as int32, then xform as 4x4 float64 when
// given) and returns its path. Without src_tri the identity 0..n_faces-1 is written;
// without either, InternalError. For an STL nothing is written. Write
// failures throw core::NpyError; the previous sidecar then stays whole.
std::filesystem::path write_sidecar(const std::filesystem::path& mesh_path,
                                    const std::optional<std::vector<std::int32_t>>& src_tri,
                                    std::optional<std::size_t> n_faces = std::nullopt,
                                    const std::optional<Eigen::Matrix4d>& xform = std::nullopt);

// What write_sidecar writes, put in a temporary file beside the sidecar and flushed to disk but
// left uncommitted, so that it lands together with its mesh (core::CommitSet); none for an
// STL. Throws as write_sidecar.
std::unique_ptr<core::TemporaryFile> prepare_sidecar(const std::filesystem::path& mesh_path,
                                                     const std::optional<std::vector<std::int32_t>>& src_tri,
                                                     std::optional<std::size_t> n_faces = std::nullopt,
                                                     const std::optional<Eigen::Matrix4d>& xform = std::nullopt);

// src_tri of the mesh's sidecar; none when there is no sidecar or it cannot be read
// (then a warning is logged). Given the mesh's face count, a longer src_tri cannot be
// read: it is refused before it is inflated. A shorter one is returned as it is.
std::optional<std::vector<std::int32_t>> load_sidecar(const std::filesystem::path& mesh_path,
                                                      std::optional<std::size_t> face_count = std::nullopt);
// The sidecar's xform; none (identity) when absent or unreadable. src_tri is not read.
std::optional<Eigen::Matrix4d> load_sidecar_xform(const std::filesystem::path& mesh_path);

// Best-effort sidecar companions of mesh file operations; failures are logged.
// copy: the destination ends with the source's sidecar, or none when the source has none.
void copy_sidecar(const std::filesystem::path& src_mesh, const std::filesystem::path& dest_mesh);
// move: the source's sidecar replaces the destination's; without one, the destination's
// old sidecar is removed, as for a copy.
void move_sidecar(const std::filesystem::path& src_mesh, const std::filesystem::path& dest_mesh);
// delete: to the recycle bin when asked and possible, else removed for good.
void delete_sidecar(const std::filesystem::path& mesh_path, bool use_trash = true);

}  // namespace morcela::io
