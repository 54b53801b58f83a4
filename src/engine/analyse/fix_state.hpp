#pragma once

// The states of a "Try to fix" session and their history, and the Save that writes the shown
// repair as the new body. A state is kept as a diff against the welded file it was computed
// from (removed face numbers, added vertices and faces), and every state of a session shares
// one copy of that file, so the history costs the size of the repairs, not of the body: a
// 5-million-face body is held once however many tries and undos there are. The full arrays are
// built only when a state is shown.

#include "analyse/analysis_result.hpp"
#include "analyse/body_files.hpp"
#include "analyse/try_fix.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::analyse {

// The current file welded by identical points (faces in file order, so the analysis's face
// numbers hold), with the welded vertex colours and the file's per-face colours.
struct FixBase {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    Eigen::MatrixX3d V;
    Eigen::MatrixX3i F;
    std::optional<std::vector<Rgba>> colors;             // per welded vertex
    std::optional<std::vector<geom::Rgb>> face_rgb;       // per file face
};

// Reads and welds the file. Throws the readers' errors.
std::shared_ptr<const FixBase> load_full_mesh_for_fix(const std::filesystem::path& path);
// The same, reusing cached when the file's size and modification time are unchanged.
std::shared_ptr<const FixBase> load_full_mesh_for_fix(const std::filesystem::path& path,
                                                      const std::shared_ptr<const FixBase>& cached);

// One repair: the base less the removed faces, plus the added vertices and faces.
struct FixState {
    std::string layer;  // "foldovers" or "pinched"
    std::int64_t left = 0;
    std::shared_ptr<const FixBase> base;
    std::vector<std::int64_t> removed;  // file faces not kept, ascending
    Eigen::MatrixX3d added_vertices;    // after the base's vertices
    std::optional<std::vector<Rgba>> added_vertex_colors;
    Eigen::MatrixX3i added_faces;       // into base vertices, then the added ones
    std::optional<std::vector<geom::Rgb>> added_rgb;  // one per added face

    std::int64_t face_count() const;  // kept + added
    std::vector<std::uint8_t> keep_mask() const;
};

// A state as full arrays, for the display: kept faces first, then the added ones.
struct FixView {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
    std::optional<std::vector<Rgba>> colors;         // per vertex
    std::optional<std::vector<geom::Rgb>> face_rgb;  // preview colour per face
};
FixView materialise(const FixState& state);

// The state of an engine result over base; the added colours follow the layer's rule.
FixState state_from_result(const std::shared_ptr<const FixBase>& base, const FixResult& result, const std::string& layer);

// Undo and redo of the shown state; none stands for the analysis itself.
class FixHistory {
public:
    const std::optional<FixState>& current() const { return current_; }
    bool can_undo() const { return !undo_.empty(); }
    bool can_redo() const { return !redo_.empty(); }
    bool can_save() const { return current_.has_value(); }
    // Pushes the shown state and shows state; the redo entries go.
    void push(FixState state);
    // False when there is nothing to step to.
    bool undo();
    bool redo();
    void clear();
    // The newest base any entry holds (reused by the next try while the file is unchanged).
    std::shared_ptr<const FixBase> newest_base() const;

private:
    std::optional<FixState> current_;
    std::vector<std::optional<FixState>> undo_;
    std::vector<std::optional<FixState>> redo_;
};

// How a try ended.
struct TryOutcome {
    enum class Status { fixed, none_to_fix, nothing_fixed, failed };
    Status status = Status::failed;
    std::int64_t fixed = 0;
    std::int64_t left = 0;
    std::int64_t moved_faces = 0;  // unpinch only
    std::optional<FixState> state;
    std::string error;  // with failed
};

// The foldover repair of the analysed foldover faces on the file as it is on disk.
TryOutcome try_fix_foldovers(const std::filesystem::path& body, const AnalysisResult& result,
                             const std::shared_ptr<const FixBase>& cached = nullptr);
// The unpinch, its pinched points found again on the welded file.
TryOutcome try_unpinch(const std::filesystem::path& body, const AnalysisResult& result,
                       const std::shared_ptr<const FixBase>& cached = nullptr);

// What Save modifications wrote.
struct FixSaveOutcome {
    std::filesystem::path output;  // <stem>.ply (coloured) or <stem>.stl beside the body
    std::filesystem::path backup;  // _backup_<stem>/<stem>_original<ext> or <stem>_prefix<ext>
    std::int64_t kept = 0;
    std::int64_t added = 0;
    bool provenance = false;
};

// Writes the shown repair: copies the body (and its sidecar) into _backup_<stem>/, then writes
// the kept faces exactly as in the file and the repair triangles with vertices of their own.
// Throws when the file no longer matches the state ("repair state out of sync (...)") or on
// any read or write failure; the body is then untouched (the backup copy may exist).
FixSaveOutcome save_fix(const FixState& state, const std::filesystem::path& body,
                        const std::optional<std::filesystem::path>& project_dir);

}  // namespace morcela::analyse
