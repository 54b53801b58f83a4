#pragma once

// Saved selections on disk: the triangle PLY of a selection (the used engine points and the
// selected faces, no merging, winding kept), its checked reading, the match of a read file onto
// an engine by face centroids, and the file names of the selections folder.

#include "core/error.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::geom {
class KdTree;
}

namespace morcela::smart_select {

inline constexpr double _MATCH_TOL_MM = 0.01;
inline constexpr double _MATCH_MAX_BAD_FRACTION = 0.2;
inline constexpr const char* SELECTIONS_DIR = "_selections";
inline constexpr const char* PENDING_STEM = "_Sel_extract_pending";

// Writes the selected faces (ascending) over their used points (ascending engine point order,
// re-indexed) as binary little-endian PLY, through a temporary file. Returns the face count.
// Ids outside the faces are ignored; throws std::runtime_error on I/O.
std::size_t write_selection_ply(const std::filesystem::path& path, const PointArray& points, const FaceArray& faces,
                                const FaceSet& selection);

struct SelectionFile {
    PointArray points;
    FaceArray faces;
};

// Why a selection file was refused.
enum class SelectionFileError { unreadable, not_triangles };

class SelectionFileRefused : public InputError {
public:
    SelectionFileRefused(SelectionFileError kind, const std::string& why) : InputError(why), kind_(kind) {}
    SelectionFileError kind() const { return kind_; }

private:
    SelectionFileError kind_;
};

// Reads a PLY selection (ASCII or binary, either byte order). Every count is checked against the
// file's size and every index against the vertex count; coordinates must be finite. An element
// declared twice, faces before their vertices, a face with two index lists or data beyond the
// declared elements make the file unreadable. Throws
// SelectionFileRefused: not_triangles when a face is not a triangle or there is none,
// unreadable for anything else.
SelectionFile read_selection_ply(const std::filesystem::path& path);

// The centroids of faces (mean of the three corners).
PointArray face_centroids(const PointArray& points, const FaceArray& faces);

struct SelectionMatch {
    FaceSet faces;          // engine faces matched by the matching file triangles
    std::size_t total = 0;  // file triangles
    std::size_t bad = 0;    // file triangles farther than the tolerance
    double max_distance = 0.0;
    // More than _MATCH_MAX_BAD_FRACTION of the triangles miss: the file is another model's.
    bool refused() const { return double(bad) > _MATCH_MAX_BAD_FRACTION * double(total); }
};

// Matches every file triangle to the engine face of nearest centroid (tree over the engine's
// face centroids). tree_faces, when given, is the engine face of each tree point (a face may
// stand there twice: as it is and as ingested); otherwise a point is the face of its index.
SelectionMatch match_selection(const geom::KdTree& engine_centroids, const SelectionFile& file,
                               double tolerance = _MATCH_TOL_MM, const std::vector<FaceId>* tree_faces = nullptr);

// "_Sel_NNN": one more than the highest number among the folder's "_Sel_<digits>.ply" files
// (letter case ignored), at least three digits; 1 when none or the folder cannot be listed.
std::string next_selection_name(const std::filesystem::path& folder);

// A name the user typed for a selection, as its file stem: trimmed, a typed ".ply" (any case)
// dropped, "_" put in front; nothing for an empty name, "_" alone, ".", "..", a name ending in
// a dot or a space, or one holding a path separator, a control character or one of \ / : * ? " < > |.
std::optional<std::string> selection_name_rule(const std::string& typed);
// The same checks without the "_" rule and the extension (any browser's file names).
bool is_plain_file_name(const std::string& name);

// The crash copies of a pending pair kept at local time stamp ("%Y%m%d_%H%M%S"): the stem
// "_Sel_crash_<stamp>", or "_Sel_crash_<stamp>_<k>" (k = 2, 3, ...) when a file of that stem
// and any extension exists in the folder already.
std::string crash_stem(const std::filesystem::path& folder, const std::string& stamp);

}  // namespace morcela::smart_select
