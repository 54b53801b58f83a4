#pragma once

// Merging piece files of one kind into one file and separating a piece file into one file per
// body. Both keep the kind (binary STL, or per-face-colour PLY with its paint sidecar), write
// the new files beside the originals and set the originals aside in an undo folder.

#include "core/error.hpp"
#include "geom/indexed_mesh.hpp"
#include "surfacic/merge_history.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace morcela::surfacic {

// A failure of a merge or separation after which the files are as they were.
class MergeFailed : public InternalError {
public:
    using InternalError::InternalError;
};
// Fewer than two of the files to merge could be read.
class MergeTooFew : public MergeFailed {
public:
    MergeTooFew() : MergeFailed("Could not load enough meshes to merge.") {}
};

// A PLY piece: points, triangles and the colour of each triangle (its first vertex's), empty
// colours when the vertices carry none. Throws io::FormatError.
geom::IndexedMesh read_ply_piece(const std::filesystem::path& path);
// A per-face-colour PLY piece, through a temporary file.
void write_ply_piece(const std::filesystem::path& path, const geom::IndexedMesh& mesh);

// M<stem of first><ext>, else M<stem>_<n><ext> for the first free n, in first's folder.
std::filesystem::path merged_name(const std::filesystem::path& first);
// <stem>_b<k><ext>, else <stem>_b<k>_<n><ext> for the first free n, in the file's folder.
std::filesystem::path body_name(const std::filesystem::path& piece, int k);

// The files merged into out, file after file (a PLY's sidecar too: SRC_NONE for the triangles
// of a file without one); files that cannot be read are skipped. Returns the files read;
// nothing is written with fewer than 2.
std::vector<std::filesystem::path> merge_ply(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& out);
std::vector<std::filesystem::path> merge_stl(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& out);

// A merge of existing pieces of one kind (at least 2) into merged_name(first), the files read
// set aside in a new undo folder of the first file's folder. Returns the entry to record.
// Files that cannot be read are skipped. Throws MergeTooFew when fewer than 2 files can be
// read, MergeFailed when the merged file cannot be written (originals untouched, undo folder
// removed in both cases).
MergeEntry merge_pieces(const std::vector<std::filesystem::path>& paths);

// A piece read for separation with its bodies (largest first).
struct PieceBodies {
    std::filesystem::path path;
    geom::IndexedMesh mesh;  // with face colours and provenance for a PLY
    std::vector<std::vector<int>> bodies;
};
// None, logged, when the file cannot be read (or is a PLY without colours).
std::optional<PieceBodies> read_piece_bodies(const std::filesystem::path& path);

// One file per body of every planned piece (each with at least 2 bodies), the originals set
// aside in a new undo folder of the first piece's folder. Returns the entry to record. Throws
// MergeFailed after undoing what was done (bodies removed, originals back, undo folder gone).
MergeEntry separate_pieces(const std::vector<PieceBodies>& plan);

}  // namespace morcela::surfacic
