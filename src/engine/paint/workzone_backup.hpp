#pragma once

// The Workzone archive of replaced bodies: after a body-replacing operation every other body
// of the root moves into _backup/ with its paint sidecar; paint table generations are archived
// there too. Moves only, never copies, best effort per file; no user-interface code.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::paint {

inline constexpr std::string_view BACKUP_DIR = "_backup";
inline constexpr std::string_view PAINT_ARCHIVE_PREFIX = "_paint_";
inline constexpr std::string_view OLD_PREFIX = "old_";

// (origin, destination) of one moved body.
using MovePair = std::pair<std::filesystem::path, std::filesystem::path>;

// The stem without the operation suffixes "-SIM<n>", "+Sca", "-O<n>" (upper-case O only),
// "-R<n>[-<n>...]" and "-repaired", stripped repeatedly from the end; a removal that would
// leave nothing is not made.
std::string base_stem(std::string_view stem);

// The name itself when nothing exists there, else the first free <stem>_<k><ext>, k = 2, 3, ...
std::filesystem::path free_path(const std::filesystem::path& wanted);

// A free path in <workzone>/_backup for the body: <stem>_original<ext> for an original (no
// second "_original"), else <stem><ext>. Creates _backup (one level); a failure throws.
std::filesystem::path backup_destination(const std::filesystem::path& workzone, const std::filesystem::path& body_path,
                                         bool is_original);

// Moves a body and its paint sidecar (named after the destination). When the sidecar cannot
// follow, the body goes back, so a body and its sidecar are never parted. True when moved.
bool move_body(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves every body at the root of workzone except keep_path into _backup (a stem without
// operation suffix as an original); a body that cannot move stays where it is. Returns the
// destinations; pairs, when given, receives (origin, destination) per moved body.
std::vector<std::filesystem::path> archive_previous_bodies(const std::filesystem::path& workzone,
                                                           const std::filesystem::path& keep_path,
                                                           std::vector<MovePair>* pairs = nullptr);
// The same for the folder of a body just written; never throws.
std::vector<std::filesystem::path> archive_after_op(const std::filesystem::path& new_body_path,
                                                    std::vector<MovePair>* pairs = nullptr);

// Moves a piece that lies in a sub-folder of the Workzone to the root with its sidecar; a root
// file of the same name first makes way as old_<YYYYMMDD><ext>. None when nothing was moved
// (outside the Workzone, already at the root, in _backup*, _undo or a cut-plane folder, or a
// failed move).
std::optional<std::filesystem::path> move_piece_to_root(const std::filesystem::path& workzone,
                                                        const std::filesystem::path& piece_path);

// Faces of a paint table file (rows of base_rgb); none on any failure.
std::optional<std::size_t> table_face_count(const std::filesystem::path& tbl_path);
// The _backup/_paint_* folder whose table has n_faces faces, the last modified first; none
// without one.
std::optional<std::filesystem::path> find_matching_paint_archive(const std::filesystem::path& workzone,
                                                                 std::optional<std::size_t> n_faces);
// Archives the Workzone's _paint as _backup/_paint_<current_stem> and brings archive_dir back as
// _paint. A failed step puts back what moved; true when the archive became the table.
bool swap_paint_from_archive(const std::filesystem::path& workzone, const std::filesystem::path& archive_dir,
                             const std::string& current_stem);
// Archives the current table and installs a new one for new_body_path with its identity
// sidecar; throws when the new table cannot be written, after putting the old one back.
void install_new_paint_table(const std::filesystem::path& workzone, const std::string& old_stem,
                             const std::filesystem::path& new_body_path, const Eigen::MatrixX3d& verts,
                             const Eigen::MatrixX3i& faces, const std::vector<std::string>& paint_strs,
                             const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                             const std::vector<std::array<std::uint8_t, 3>>& palette);
// Puts back the archived table whose face count is the restored body's, unless the current
// table already has it. True when a table was exchanged.
bool restore_matching_table(const std::filesystem::path& workzone, const std::filesystem::path& restored,
                            const std::string& current_stem);

// What identifies a body's mesh without its date or bytes: the lower-cased extension and the
// face count (PLY header, STL triangle count) or else the file size.
struct MeshSignature {
    std::string ext;
    std::uint64_t count = 0;
    bool operator==(const MeshSignature&) const = default;
};
std::optional<MeshSignature> mesh_signature(const std::filesystem::path& path);

// Why an exchange of bodies did not happen; the Workzone is then as it was.
struct ExchangeFailure {
    enum class Kind { NotInBackup, NameTaken, MoveFailed };
    Kind kind;
    std::string name;    // the file concerned
    std::string detail;  // the system's error of a failed move
};

struct ExchangeResult {
    std::filesystem::path restored;
    std::optional<std::filesystem::path> outgoing_backup;  // none when it was not at the root
    std::vector<MovePair> pairs;                            // the root bodies archived
    std::vector<std::string> extras_restored;               // names of the extra bodies brought back
    std::optional<ExchangeFailure> failure;
};

// An archived body to bring back with the main one.
struct ExtraBody {
    std::string name;
    std::filesystem::path backup;
};

// The exchange of undo and redo: archives every body of the root (the outgoing one under its
// usual _backup name), then brings incoming back under incoming_name, and the extras under
// theirs (one whose file is missing or whose name is taken is skipped with a warning). It checks
// incoming and its arrival name first, and when any move fails it puts every moved file back
// and reports the failure.
ExchangeResult exchange_bodies(const std::filesystem::path& workzone, const std::filesystem::path& incoming,
                               const std::string& incoming_name, const std::string& outgoing_name,
                               const std::vector<ExtraBody>& extras = {});

}  // namespace morcela::paint
