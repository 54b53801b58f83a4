#pragma once

// The output of one cut operation: pieces staged in a temporary folder while the bigger half
// stays on the working file, then all written at the Workzone root as <base>-NNN by
// decreasing volume; the cut body copied to _backup; an undoable record that parks the pieces
// in _backup/_undo/<stamp>/ and brings the cut body back.

#include "core/error.hpp"
#include "cut_by_plane/tenon_stock.hpp"

#include <vtkPolyData.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

// The base of a piece stem: the stem less a final "-" and three or more digits.
std::string cut_base_stem(const std::string& stem);
// Absolute enclosed volume (mm³) of a triangle mesh, to order pieces; the sum of the bounding
// box's extents when the mesh is not made of triangles.
double mesh_volume(vtkPolyData* polydata);
// Deletes a mesh file and its paint sidecar; failures are logged.
void remove_mesh_file(const std::optional<std::filesystem::path>& path);
// Moves a mesh file (parent folders made) and then its sidecar; false when src is missing or
// the move fails.
bool move_mesh_file(const std::filesystem::path& src, const std::filesystem::path& dest);

// finalize could not write every piece: the cut was rolled back (see roll_back).
class FinalizeError : public InternalError {
public:
    using InternalError::InternalError;
};

class CutOperation {
public:
    CutOperation(std::filesystem::path workzone, std::filesystem::path source_path,
                 std::optional<std::filesystem::path> backup_path, std::vector<std::filesystem::path> pieces,
                 std::filesystem::path undo_dir, std::vector<TenonBatch> tenon_batches = {});
    void undo();
    void redo();
    void purge();

    const std::vector<std::filesystem::path>& pieces() const { return pieces_; }
    const std::filesystem::path& undo_dir() const { return undo_dir_; }
    const std::filesystem::path& source_path() const { return source_path_; }
    const std::vector<TenonBatch>& tenon_batches() const { return tenon_batches_; }

private:
    std::filesystem::path workzone_;
    std::filesystem::path source_path_;
    std::optional<std::filesystem::path> backup_path_;
    std::vector<std::filesystem::path> pieces_;
    std::filesystem::path undo_dir_;
    std::vector<TenonBatch> tenon_batches_;
};

class CutOutputSession {
public:
    CutOutputSession(std::filesystem::path workzone, std::filesystem::path source_path);
    ~CutOutputSession();
    CutOutputSession(const CutOutputSession&) = delete;
    CutOutputSession& operator=(const CutOutputSession&) = delete;

    struct Noted {
        std::optional<std::filesystem::path> template_path;
        std::string label;
        double base_mm = 10.0;
        long long count = 0;
    };
    void note_tenons(const std::optional<std::filesystem::path>& template_path, double base_mm, long long count);
    // Hands the noted batches to the stock; those it accepts, for the undo.
    std::vector<TenonBatch> commit_tenons();

    std::filesystem::path stage_path(const std::string& suffix) const;
    void register_piece(const std::filesystem::path& path, double volume,
                        const std::optional<std::filesystem::path>& sidecar_from = std::nullopt);
    void add_piece(const std::filesystem::path& src_path, double volume);
    bool has_pieces() const { return !pieces_.empty(); }
    // The pieces staged so far (the working file is not among them), in staging order.
    std::vector<std::filesystem::path> staged_pieces() const;
    // Puts src (with its sidecar) and its volume in the place of a staged piece, which a later
    // step cut; false when path is not one of the staged pieces or src is of another format.
    bool restage_piece(const std::filesystem::path& path, const std::filesystem::path& src, double volume);
    std::optional<std::filesystem::path> backup_source();
    CutOperation build_operation(std::vector<std::filesystem::path> pieces, std::vector<TenonBatch> batches = {});
    int next_index() const;
    // The pieces written at the root, biggest first. Throws FinalizeError after rolling back.
    std::vector<std::filesystem::path> finalize();
    // Takes the cut back: the cut body comes back from its backup, and the working file, the
    // staged pieces and the backup this session made are removed. When the body cannot be
    // restored, the backup and the staged pieces are kept and InternalError names the backup.
    void roll_back();
    void discard_work_files();
    // Removes the temporary folder, unless a failed finalize left pieces in it.
    void close();
    // Gives up a cut whose pieces could not all be staged: the staged pieces and the backup
    // copy this session made are removed, so the Workzone is as it was before the cut.
    void abandon();

    const std::filesystem::path& workzone() const { return workzone_; }
    const std::filesystem::path& source_path() const { return source_path_; }
    const std::filesystem::path& tmp_dir() const { return tmp_dir_; }
    const std::string& work_stem() const { return work_stem_; }
    const std::string& base() const { return base_; }
    const std::optional<std::filesystem::path>& backup_path() const { return backup_path_; }
    const std::vector<Noted>& tenon_batches() const { return tenon_batches_; }

    std::optional<std::filesystem::path> work_path;
    double work_volume = 0.0;
    // What the checks of the cut's steps told: why pieces went unchecked, joints left flat.
    std::vector<std::string> unchecked;
    std::vector<std::string> check_notes;
    std::vector<std::string> cut_problems;  // what is wrong with the kept cut as a whole
    // What is wrong with a staged piece that was kept, by its staged path.
    void note_piece_problem(const std::filesystem::path& staged, const std::string& what);
    // The problems of the pieces finalize wrote, "<file name>: <what>", in writing order.
    std::vector<std::string> written_problems() const;

private:
    struct Staged {
        std::filesystem::path path;
        double volume;
    };
    std::filesystem::path workzone_;
    std::filesystem::path source_path_;
    std::string work_stem_;
    std::string base_;
    std::filesystem::path tmp_dir_;
    std::vector<Staged> pieces_;
    std::optional<std::filesystem::path> backup_path_;
    std::vector<Noted> tenon_batches_;
    bool keep_staging_ = false;
    std::vector<std::pair<std::filesystem::path, std::string>> problems_;   // staged path, what
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> written_as_;  // staged, written
};

}  // namespace morcela::cut_by_plane
