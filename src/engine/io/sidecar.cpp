/*
 * Keeps a small NPZ file beside a mesh, holding the int32 array src_tri and optionally the 4x4
 * matrix xform. All functions find it through sidecar_path, and carries_paint keeps STL meshes
 * from being given one. write_sidecar and prepare_sidecar build the same arrays, but the second
 * returns a temporary file instead of a path. Both writers report failure by exceptions, whereas
 * loading, copying, moving and deleting log a warning and carry on.
 */
#include "io/sidecar.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/trash.hpp"
#include "core/utils.hpp"

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.sidecar"); }

constexpr const char* kSrcTri = "src_tri";
constexpr const char* kXform = "xform";

// Looks at the link itself, so a link whose target is gone still counts as present and can be
// replaced or removed.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The arrays of a sidecar: src_tri, or the faces' own numbers, then xform when given.
core::NpzArrays sidecar_arrays(const std::optional<std::vector<std::int32_t>>& src_tri,
                               std::optional<std::size_t> n_faces, const std::optional<Eigen::Matrix4d>& xform) {
    std::vector<std::int32_t> values;
    if (src_tri) {
        values = *src_tri;
    } else {
        // Dereferencing n_faces relies on both callers having refused the case where it and
        // src_tri are absent. The limit keeps the numbering within int32: 2147483647 faces end at
        // number 2147483646.
        if (*n_faces > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw InternalError("write_sidecar: too many faces for int32 provenance");
        values.resize(*n_faces);
        // Without src_tri each face refers to itself: 4 faces give 0, 1, 2, 3.
        std::iota(values.begin(), values.end(), 0);
    }
    core::NpzArrays arrays;  // keys sorted: src_tri before xform
    arrays.emplace(kSrcTri, core::NpyArray(values));
    if (xform) arrays.emplace(kXform, core::npy_from_eigen(*xform));
    return arrays;
}

std::string cannot_write(const fs::path& sidecar) { return "cannot write NPZ file '" + sidecar.string() + "': "; }

// Separates a missing sidecar, which gives none and is no cause for a warning, from an unreadable
// one, whose exception the loaders log.
std::optional<core::NpzArrays> read_sidecar_file(const fs::path& sidecar, const core::NpzExpect& expect) {
    if (!exists_no_follow(sidecar)) return std::nullopt;
    return core::read_npz(sidecar, expect);
}

}  // namespace

// Only ASCII letters are lowered, so the result does not depend on the locale: "part.STL" counts
// as STL. Any other extension, or none, gives true.
bool carries_paint(const fs::path& mesh_path) {
    std::string ext = mesh_path.filename().extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext != ".stl";
}

// "a/part.ply" gives "a/part.paint.npz" and "a/part.stl" gives "a/part.stl.nopaint.npz", so an STL
// never picks up the sidecar of a PLY with the same stem. Meshes that differ only in a non-STL
// extension, such as part.ply and part.obj, share one sidecar.
fs::path sidecar_path(const fs::path& mesh_path) {
    const fs::path name = mesh_path.filename();
    if (!carries_paint(mesh_path)) return mesh_path.parent_path() / (name.string() + ".nopaint.npz");
    return mesh_path.parent_path() / (name.stem().string() + ".paint.npz");
}

// src_tri wins when both it and n_faces are given, and their lengths are not compared. The path is
// returned for an STL too, so a returned path does not prove that a file exists.
fs::path write_sidecar(const fs::path& mesh_path, const std::optional<std::vector<std::int32_t>>& src_tri,
                       std::optional<std::size_t> n_faces, const std::optional<Eigen::Matrix4d>& xform) {
    if (!src_tri && !n_faces) throw InternalError("write_sidecar needs src_tri or a face count");
    const fs::path path = sidecar_path(mesh_path);
    if (!carries_paint(mesh_path)) {
        logger().info("STL never carries paint: no sidecar written for ", mesh_path.string());
        return path;
    }
    core::write_npz(path, sidecar_arrays(src_tri, n_faces, xform), /*compressed=*/false);
    return path;
}

// The caller owns the returned file and has to allow for null, which an STL gives. Nothing here
// puts the data under its final name; that is left to the holder.
std::unique_ptr<core::TemporaryFile> prepare_sidecar(const fs::path& mesh_path,
                                                     const std::optional<std::vector<std::int32_t>>& src_tri,
                                                     std::optional<std::size_t> n_faces,
                                                     const std::optional<Eigen::Matrix4d>& xform) {
    if (!src_tri && !n_faces) throw InternalError("prepare_sidecar needs src_tri or a face count");
    const fs::path path = sidecar_path(mesh_path);
    if (!carries_paint(mesh_path)) {
        logger().info("STL never carries paint: no sidecar written for ", mesh_path.string());
        return nullptr;
    }
    // Built outside the try, so the InternalError for too many faces reaches the caller unchanged
    // instead of being reworded as a write failure.
    const core::NpzArrays arrays = sidecar_arrays(src_tri, n_faces, xform);
    try {
        auto file = std::make_unique<core::TemporaryFile>(path);
        core::write_npz_into(*file, arrays, /*compressed=*/false);
        file->flush_ahead();
        return file;
    } catch (const std::runtime_error& error) {
        throw core::NpyError(cannot_write(path) + error.what());
    }
}

std::optional<std::vector<std::int32_t>> load_sidecar(const fs::path& mesh_path,
                                                      std::optional<std::size_t> face_count) {
    const fs::path path = sidecar_path(mesh_path);
    // What this builds is thrown inside the try and caught below, so a refusal reaches the caller
    // as an empty result and a warning.
    const auto refuse = [&path](const char* why) { return InputError(path, why, why); };
    try {
        core::NpzExpect expect{.names = {kSrcTri}};
        // Passed to the reader as a limit only. No equality is tested, so an array shorter than
        // the face count is still returned and the caller must compare lengths.
        if (face_count) expect.max_elements = *face_count;
        const auto arrays = read_sidecar_file(path, expect);
        if (!arrays) return std::nullopt;
        const auto it = arrays->find(kSrcTri);
        if (it == arrays->end()) throw refuse("no src_tri member");
        const core::NpyArray& a = it->second;
        if (a.ndim() != 1) throw refuse("src_tri is not a flat array");
        if (a.dtype() == core::NpyDtype::Int32) return a.as<std::int32_t>();
        if (a.dtype() != core::NpyDtype::Int64) throw refuse("src_tri is not an integer array");
        std::vector<std::int32_t> out;
        out.reserve(a.size());
        for (std::int64_t v : a.as<std::int64_t>()) {
            // One value that does not fit, such as 2147483648, refuses the whole array. Negative
            // values within int32 pass, in this branch as in the int32 one.
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                throw refuse("src_tri value out of range");
            out.push_back(static_cast<std::int32_t>(v));
        }
        return out;
    } catch (const std::exception& error) {
        logger().warning("paint sidecar unreadable: ", path.string(), " (", error.what(), ")");
        return std::nullopt;
    }
}

std::optional<Eigen::Matrix4d> load_sidecar_xform(const fs::path& mesh_path) {
    const fs::path path = sidecar_path(mesh_path);
    try {
        // 16 elements are the 4x4 matrix. The file is opened separately from load_sidecar, so a
        // bad matrix does not cost the caller src_tri.
        const auto arrays = read_sidecar_file(path, {.names = {kXform}, .max_elements = 16});
        if (!arrays) return std::nullopt;
        const auto it = arrays->find(kXform);
        // xform is optional when writing, so its absence is normal and not logged.
        if (it == arrays->end()) return std::nullopt;
        const Eigen::Matrix4d m = core::npy_to_eigen<Eigen::Matrix4d>(it->second);
        if (!m.allFinite()) throw InputError(path, "xform holds non-finite values", "xform holds non-finite values");
        return m;
    } catch (const std::exception& error) {
        logger().warning("paint sidecar transform unreadable: ", path.string(), " (", error.what(), ")");
        return std::nullopt;
    }
}

void copy_sidecar(const fs::path& src_mesh, const fs::path& dest_mesh) {
    if (!carries_paint(dest_mesh)) return;
    try {
        const fs::path from = sidecar_path(src_mesh);
        const fs::path to = sidecar_path(dest_mesh);
        if (exists_no_follow(from)) {
            // part.ply and part.obj in one folder have the same sidecar, which then already serves
            // the copy.
            if (!core::same_file(from, to)) core::copy_file_atomically(from, to);
        } else if (exists_no_follow(to)) {
            fs::remove(to);  // a copied mesh never keeps a sidecar that is not its own
        }
    } catch (const std::exception& error) {
        logger().warning("paint sidecar copy failed from ", src_mesh.string(), " to ", dest_mesh.string(), ": ",
                         error.what());
    }
}

void move_sidecar(const fs::path& src_mesh, const fs::path& dest_mesh) {
    // For an STL destination nothing is moved or removed: the source's sidecar stays where it is.
    if (!carries_paint(dest_mesh)) return;
    try {
        const fs::path from = sidecar_path(src_mesh);
        const fs::path to = sidecar_path(dest_mesh);
        // Has to come before the rest, since removing or replacing the destination would then act
        // on the source's own sidecar.
        if (core::same_file(from, to)) return;
        if (!exists_no_follow(from)) {
            if (exists_no_follow(to)) fs::remove(to);  // a moved mesh never keeps a sidecar that is not its own
            return;
        }
        std::error_code ec;
        fs::rename(from, to, ec);  // replaces the destination's sidecar
        // A rename cannot cross file systems. The copy is made first, so if it fails the source
        // still has its sidecar.
        if (ec == std::errc::cross_device_link) {
            core::copy_file_atomically(from, to);
            fs::remove(from);
        } else if (ec) {
            throw fs::filesystem_error("cannot move paint sidecar", from, to, ec);
        }
    } catch (const std::exception& error) {
        logger().warning("paint sidecar move failed from ", src_mesh.string(), " to ", dest_mesh.string(), ": ",
                         error.what());
    }
}

void delete_sidecar(const fs::path& mesh_path, bool use_trash) {
    const fs::path path = sidecar_path(mesh_path);
    try {
        if (!exists_no_follow(path)) return;
        // When the trash does not take the file, it is removed for good below. If the path is a
        // link, that removes the link and not its target.
        if (use_trash && core::move_to_trash(path)) return;
        fs::remove(path);
    } catch (const std::exception& error) {
        logger().warning("paint sidecar delete failed for ", mesh_path.string(), ": ", error.what());
    }
}

}  // namespace morcela::io
