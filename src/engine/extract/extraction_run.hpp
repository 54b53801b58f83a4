#pragma once

// The files of one extraction, without the window: folders and names, the ring batch, the
// ordinary components, the backup of the source body and the rewritten body. A run that fails
// takes back what it wrote (pieces, backup, folders it created) and leaves the body file as it
// was; the body itself is replaced in one rename.

#include "extract/component_extraction.hpp"
#include "extract/ring_extraction.hpp"
#include "core/text_error.hpp"
#include "smart_select/mesh_core.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

// The folders of one source body: all beside it, named after its base stem.
struct ExtractionPaths {
    std::filesystem::path source;       // the body file
    std::filesystem::path body_folder;  // its folder
    std::string stem;                   // base_stem of the source
    std::filesystem::path results;      // extract_<stem>
    std::filesystem::path backup;       // _backup_<stem>
    std::filesystem::path debug;        // _backup_<stem>/_tenon_debug
    static ExtractionPaths for_source(const std::filesystem::path& source);
};

// The folders this run created (to remove again when it fails and they are empty).
struct CreatedFolders {
    std::vector<std::filesystem::path> created;
};
// Creates results, backup and debug folders; throws std::filesystem::filesystem_error.
CreatedFolders create_extraction_folders(const ExtractionPaths& paths);

// <stem>_original<ext> when no <stem>_original.* exists in the backup folder, else the first
// free <stem>_stepNNN<ext>; ext the source's own.
std::filesystem::path choose_backup_path(const std::filesystem::path& backup_folder, const std::string& stem,
                                         const std::filesystem::path& source);

// The working mesh: the engine's arrays, or a smooth-border re-cut of them.
struct WorkingSet {
    WorkingData data;
    const smart_select::FaceAdjacency* adj = nullptr;
    smart_select::FaceSet selection;
};

// A failure of the run whose text is translated (context "extract") and then followed by a line
// break and detail, when detail is not empty (the skip lines of a failed ring batch).
class ExtractionError : public core::TextError {
public:
    ExtractionError(std::string_view key, std::string detail_ = {})
        : TextError("extract", key), detail(std::move(detail_)) {}
    std::string detail;
};

using MeshWriter = std::function<void(const geom::IndexedMesh&, const std::filesystem::path&)>;

struct ExtractionInput {
    WorkingSet work;
    // The engine's own data when work is a smooth-border re-cut: the ring route falls back on it
    // when the re-cut is no longer a ring.
    std::optional<WorkingSet> jagged;
    bool ring_route = false;
    double inner_fraction = RING_MATCH_FRACTION;
    ExtractSettings settings;
    std::string suffix = ".stl";  // ".ply" only with face colours
    const std::vector<PreviewPatchPart>* preview = nullptr;
    StepFn step;
    // Writes the body and the ring pieces (the pieces of the ordinary components are written by
    // the component extraction); _write_piece when empty.
    MeshWriter write_mesh;
};

struct ExtractionRun {
    std::vector<std::filesystem::path> pieces;  // Extract_NNN (rings first), then enclosed pieces
    std::filesystem::path body_path;
    std::filesystem::path backup_path;
    int tiny_islands = 0;
    std::vector<std::string> ring_skips;  // "Ring k of N skipped: <why>"
    bool smooth_abandoned = false;        // the ring route went back to the jagged border
    std::vector<std::string> warnings;    // what the judge faults in the outputs, borders left open
    std::vector<std::string> notes;       // caps made otherwise than asked so that they fit, and why
    std::vector<OutputVerdict> verdicts;  // each piece, then the body
    std::vector<cutkit::Zone> changed;    // where the caps changed the body
};

// The whole extraction. Throws what the caps throw (CapEngineDied among them), InputError for
// an empty remaining body or a ring batch that failed, and write errors; before throwing it
// removes the pieces it wrote, the backup it made and the folders of created left empty.
ExtractionRun run_extraction(const ExtractionPaths& paths, const ExtractionInput& input,
                             const CreatedFolders& created = {});

}  // namespace morcela::extract
