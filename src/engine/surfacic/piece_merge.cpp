/*
 * Turns several piece files into one, or one piece file into a file per connected body, and
 * returns the MergeEntry that lets the change be undone. merge_pieces writes the merged file first
 * and only then moves the originals it read into the undo folder. separate_pieces works on meshes
 * loaded beforehand by read_piece_bodies, and takes back everything it wrote when any step throws.
 * In both, STL carries geometry alone, while PLY also carries face colours and a sidecar with one
 * provenance value per face, so points, faces, colours and provenance must stay in step.
 */
#include "surfacic/piece_merge.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/components.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.piece_merge"); }

std::string name_of(const fs::path& path) { return path.filename().string(); }

// The first free name of base, then base_<n>, with ext, in folder.
fs::path free_name(const fs::path& folder, const std::string& base, const std::string& ext) {
    // Tries the plain name first, then counts up: with Ma.stl and Ma_1.stl present the result is
    // Ma_2.stl. The name is only looked up, not reserved, so the caller has to write the file
    // before asking for another name with the same base.
    fs::path candidate = folder / (base + ext);
    for (int n = 1; core::any_exists(candidate); ++n) candidate = folder / (base + "_" + std::to_string(n) + ext);
    return candidate;
}

// The piece's provenance when it has one entry per face; a mismatch is logged and dropped.
std::optional<std::vector<std::int32_t>> provenance_of(const fs::path& path, std::size_t faces, const char* what) {
    auto src = io::load_sidecar(path, faces);
    // Provenance is matched to faces by position, so a list of another length cannot be assigned
    // to them and is treated like no sidecar at all.
    if (src && src->size() != faces) {
        logger().warning(what, ": paint sidecar of ", path.string(), " out of sync (", src->size(), " vs ", faces,
                         " faces), ignored");
        src.reset();
    }
    return src;
}

// Adds part after what into already holds, without joining equal points. Provenance is not carried
// over here; merge_ply gathers it in a separate list.
void append(geom::IndexedMesh& into, const geom::IndexedMesh& part) {
    // The old sizes are taken before the resize, because np is also the shift for the new face
    // indices.
    const Eigen::Index np = into.V.rows(), nf = into.F.rows();
    into.V.conservativeResize(np + part.V.rows(), 3);
    into.V.bottomRows(part.V.rows()) = part.V;
    into.F.conservativeResize(nf + part.F.rows(), 3);
    // Indices in part count from its own first point. With 4 points already in into, its face (0,
    // 1, 2) becomes (4, 5, 6).
    into.F.bottomRows(part.F.rows()) = part.F.array() + static_cast<int>(np);
    into.face_rgb.insert(into.face_rgb.end(), part.face_rgb.begin(), part.face_rgb.end());
}

// Used while another error is being handled, so a failed removal is dropped and cannot hide the
// first error.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void remove_all_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The triangles of a body of mesh, with its colours and provenance.
geom::IndexedMesh body_of(const geom::IndexedMesh& mesh, const std::vector<int>& triangles) {
    // Colours and provenance below are pushed in the order of triangles, so they fit only as long
    // as body_mesh keeps its faces in that same order.
    geom::BodyMesh body = geom::body_mesh(mesh.V, mesh.F, triangles);
    geom::IndexedMesh out;
    out.V = std::move(body.V);
    out.F = std::move(body.F);
    if (mesh.has_rgb()) {
        out.face_rgb.reserve(triangles.size());
        for (int t : triangles) out.face_rgb.push_back(mesh.face_rgb[std::size_t(t)]);
    }
    if (mesh.has_src_tri()) {
        out.src_tri.reserve(triangles.size());
        for (int t : triangles) out.src_tri.push_back(mesh.src_tri[std::size_t(t)]);
    }
    return out;
}

}  // namespace

geom::IndexedMesh read_ply_piece(const fs::path& path) {
    std::vector<geom::Rgb> vertex_rgb;
    geom::IndexedMesh mesh = io::read_ply(path, &vertex_rgb);
    // Without vertex colours the face colours are emptied too, so callers can use has_rgb to tell
    // whether the file really had any.
    if (vertex_rgb.empty()) mesh.face_rgb.clear();
    // Provenance comes from the sidecar alone; callers fetch it with provenance_of.
    mesh.src_tri.clear();
    return mesh;
}

void write_ply_piece(const fs::path& path, const geom::IndexedMesh& mesh) { io::write_ply(path, mesh); }

fs::path merged_name(const fs::path& first) {
    return free_name(first.parent_path(), "M" + first.stem().string(), core::real_suffix(first));
}

fs::path body_name(const fs::path& piece, int k) {
    return free_name(piece.parent_path(), piece.stem().string() + "_b" + std::to_string(k), core::real_suffix(piece));
}

std::vector<fs::path> merge_ply(const std::vector<fs::path>& paths, const fs::path& out) {
    std::vector<fs::path> read;
    geom::IndexedMesh merged;
    merged.V.resize(0, 3);
    merged.F.resize(0, 3);
    std::vector<std::int32_t> src;
    std::size_t without = 0;
    bool any_src = false;
    for (const fs::path& path : paths) {
        geom::IndexedMesh piece;
        try {
            piece = read_ply_piece(path);
        } catch (const std::exception& error) {
            // The piece stays empty after a failed read, so the colour test below skips an
            // unreadable file and a colourless one in the same way.
            logger().debug("merge read error: ", error.what());
        }
        if (!piece.has_rgb()) {
            logger().warning("Failed to load ", path.string(), " for merge, skipping");
            continue;
        }
        const auto faces = static_cast<std::size_t>(piece.num_faces());
        if (auto own = provenance_of(path, faces, "Merge")) {
            any_src = true;
            src.insert(src.end(), own->begin(), own->end());
        } else {
            // Fills the gap so that src keeps one entry per merged face. A file of 10 faces with a
            // sidecar followed by one of 5 without gives 15 entries, the last 5 being SRC_NONE,
            // and without is 5.
            src.insert(src.end(), faces, paint::SRC_NONE);
            without += faces;
        }
        append(merged, piece);
        read.push_back(path);
    }
    if (read.size() < 2) return read;
    write_ply_piece(out, merged);
    if (any_src) {
        io::write_sidecar(out, src);
        logger().info("Merge: paint sidecar written for ", out.string(), " (", src.size(), " faces, ", without,
                      " without provenance)");
    } else {
        // A sidecar already lying under this name would otherwise be taken as belonging to the new
        // file.
        io::delete_sidecar(out, /*use_trash=*/false);
    }
    return read;
}

std::vector<fs::path> merge_stl(const std::vector<fs::path>& paths, const fs::path& out) {
    std::vector<fs::path> read;
    geom::IndexedMesh merged;
    merged.V.resize(0, 3);
    merged.F.resize(0, 3);
    for (const fs::path& path : paths) {
        try {
            // The read finishes before append changes merged, so a file that cannot be read leaves
            // no partial geometry behind.
            append(merged, io::read_stl(path, io::StlPoints::PerTriangle));
            read.push_back(path);
        } catch (const std::exception& error) {
            logger().warning("Failed to load ", path.string(), " for merge, skipping");
            logger().debug("merge read error: ", error.what());
        }
    }
    if (read.size() >= 2) io::write_stl(out, merged);
    return read;
}

MergeEntry merge_pieces(const std::vector<fs::path>& paths) {
    if (paths.size() < 2) throw MergeTooFew();
    // The first file decides the reader and writer for the whole list, which is why the pieces
    // must be of one kind.
    const bool ply = core::is_ply_piece(paths.front());
    MergeEntry entry;
    entry.backup_dir = make_undo_dir(paths.front().parent_path());
    fs::path out;
    std::vector<fs::path> read;
    try {
        out = merged_name(paths.front());
        read = ply ? merge_ply(paths, out) : merge_stl(paths, out);
    } catch (const std::exception& error) {
        // An empty out means that merged_name itself threw, so there is no name to clean up.
        if (!out.empty() && !core::any_exists(out)) io::delete_sidecar(out, /*use_trash=*/false);
        remove_all_quietly(entry.backup_dir);
        logger().error("Merge failed: ", error.what());
        throw MergeFailed(error.what());
    }
    if (read.size() < 2) {
        remove_all_quietly(entry.backup_dir);
        throw MergeTooFew();
    }
    logger().info("Merged ", read.size(), " parts into ", out.string());
    CopySlots slots;
    for (const fs::path& path : read) {
        const fs::path copy = slots.take(path);
        try {
            // The backup comes before the removal, so a file whose backup fails stays in its
            // place. The merge still stands then, and that file is left out of originals.
            backup_piece(path, entry.backup_dir, copy);
            remove_piece(path);
            entry.originals.push_back({path, copy});
        } catch (const std::exception& error) {
            logger().warning("Failed to backup/remove ", path.string(), ": ", error.what());
        }
    }
    // Only a copy name is taken for the merged file; nothing is copied to it here. It comes from
    // the same slots as the names of the originals.
    entry.created.push_back({out, slots.take(out)});
    return entry;
}

std::optional<PieceBodies> read_piece_bodies(const fs::path& path) {
    try {
        PieceBodies piece;
        piece.path = path;
        if (core::is_ply_piece(path)) {
            piece.mesh = read_ply_piece(path);
            // Caught just below, so a PLY without colours ends as a logged skip like any
            // unreadable file.
            if (!piece.mesh.has_rgb()) throw InputError(path, "no colours", "no colours");
            const auto faces = static_cast<std::size_t>(piece.mesh.num_faces());
            // Stored in the mesh so that body_of can deal it out to the bodies along with the
            // colours.
            if (auto src = provenance_of(path, faces, "Separate bodies")) piece.mesh.src_tri = std::move(*src);
        } else {
            piece.mesh = io::read_stl(path, io::StlPoints::PerTriangle);
        }
        piece.bodies = geom::split_bodies(piece.mesh.V, piece.mesh.F);
        return piece;
    } catch (const std::exception& error) {
        logger().warning("Failed to load ", path.string(), " for separation, skipping");
        logger().debug("separation read error: ", error.what());
        return std::nullopt;
    }
}

// Handles the whole plan as one unit: a failure on the third piece also undoes the first two.
MergeEntry separate_pieces(const std::vector<PieceBodies>& plan) {
    if (plan.empty()) throw MergeFailed("nothing to separate");
    MergeEntry entry;
    entry.backup_dir = make_undo_dir(plan.front().path.parent_path());
    CopySlots slots;
    std::vector<fs::path> written;
    try {
        for (const PieceBodies& piece : plan) {
            const bool ply = core::is_ply_piece(piece.path);
            std::vector<fs::path> names;
            for (std::size_t k = 0; k < piece.bodies.size(); ++k) {
                const geom::IndexedMesh body = body_of(piece.mesh, piece.bodies[k]);
                // Numbers start at 1, so the first and largest body of a.stl becomes a_b1.stl when
                // that name is free.
                const fs::path name = body_name(piece.path, static_cast<int>(k + 1));
                // Noted before the write, so the clean-up below also covers a file whose writing
                // failed halfway.
                written.push_back(name);
                if (ply) {
                    write_ply_piece(name, body);
                    if (body.has_src_tri()) io::write_sidecar(name, body.src_tri);
                    else io::delete_sidecar(name, /*use_trash=*/false);
                } else {
                    io::write_stl(name, body);
                }
                names.push_back(name);
            }
            const fs::path copy = slots.take(piece.path);
            backup_piece(piece.path, entry.backup_dir, copy);
            // Recorded after the backup and before the removal: from here on a copy exists, and
            // the clean-up can restore the original if the removal or a later piece fails.
            entry.originals.push_back({piece.path, copy});
            remove_piece(piece.path);
            std::string joined;
            for (const fs::path& name : names) joined += (joined.empty() ? "" : ", ") + name_of(name);
            logger().info("Separated ", piece.path.string(), " into ", names.size(), " bodies (", joined, ")");
        }
    } catch (const std::exception& error) {
        logger().error("Separate bodies failed: ", error.what());
        for (const fs::path& name : written) {
            remove_quietly(name);
            io::delete_sidecar(name, /*use_trash=*/false);
        }
        // Originals that are still in place need no restoring; only those already removed are
        // brought back from their copies.
        for (const SavedPiece& original : entry.originals)
            if (!core::any_exists(original.path)) restore_piece(entry.backup_dir, original.copy, original.path);
        // Must come last, since the restores above read from this folder.
        remove_all_quietly(entry.backup_dir);
        throw MergeFailed(error.what());
    }
    // Filled only once every piece is done, so originals take their copy names first and the
    // bodies get theirs afterwards.
    for (const fs::path& name : written) entry.created.push_back({name, slots.take(name)});
    return entry;
}

}  // namespace morcela::surfacic
