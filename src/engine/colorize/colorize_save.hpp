#pragma once

// The engine side of the Colorize Save: chooses the mode, builds the payloads, backs the body
// up, archives the paint table and its fine cache, writes the PLY soup, the table and the
// sidecars and puts them in place as one step. The window supplies progress, the fine-paint guard and the one question, and
// shows the result; every refusal and failure comes back in it.

#include "colorize/stroke_journal.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::core {
class TemporaryFile;
}

namespace morcela::colorize {

class StrokeStrings;

enum class SaveMode { None, B1, B2, C1, C2, C3, Legacy };
const char* save_mode_name(SaveMode mode);

struct SaveRequest {
    std::filesystem::path source_path;  // the session's body file (.ply or .stl)
    Eigen::MatrixX3d pts;               // displayed soup
    Eigen::MatrixX3i faces;
    std::vector<Rgb> face_rgb;          // session colours
    std::vector<Rgb> face_rgb0;         // colours at session start
    bool smooth = false;
    BrushRegions regions;               // get_regions of the journal, resolved by the caller
    std::optional<std::filesystem::path> project_dir;
    std::shared_ptr<const StrokeStrings> known;  // stroke faces encoded ahead, if any
};

struct SaveHooks {
    // (label, fraction 0..1); labels are the progress texts, untranslated.
    std::function<void(const std::string& label, double frac)> progress;
    // The fine-paint guard; false ends the Save (the guard showed its own message).
    std::function<bool()> fine_ready;
    // Asked when the body does not match its table and strokes would be lost: true for
    // "Save anyway, without the strokes".
    std::function<bool()> save_without_strokes;
};

enum class SaveOutcome {
    Nothing,        // no source or no soup: nothing done
    Refused,        // ended before anything was written; the session stays open
    Failed,         // the backup or the PLY write failed; nothing replaced, session stays open
    Saved,          // everything written
    Incomplete,     // the PLY replaced the body, but a later step failed (problems says which)
};

enum class SaveRefusal {
    None,
    BrushColours,     // too many distinct brush colours for a new table
    TableColours,     // the table's palette would overflow (update, adoption or smooth strokes)
    TableColoursOk,   // the same from colours applied with OK (smooth cut piece)
    GuardRefused,     // the fine-paint guard said no
    StrokesKept,      // the user cancelled the question: strokes would be lost
    BuildFailed,      // a payload could not be built; nothing written
};

struct SaveResult {
    SaveOutcome outcome = SaveOutcome::Nothing;
    SaveMode mode = SaveMode::None;
    SaveRefusal refusal = SaveRefusal::None;
    int count = 0;                  // colours needed (overflow refusals)
    int max = 0;                    // the filament limit
    std::vector<Rgb> colors;        // the new colours responsible (overflow refusals)
    std::string error;              // BuildFailed / Failed: the failure's text
    std::filesystem::path output;   // Saved: the written body
    std::filesystem::path backup;   // the backup copy
    std::vector<std::string> problems;  // Incomplete: steps after the PLY that failed, one line each
    bool source_removed = false;    // an STL at the Workzone root replaced by its PLY
    bool table_archived = false;
    bool table_adopted = false;     // the body was appended to the Workzone's shared table
    std::size_t pieces = 0;         // smooth modes: triangles written
    std::string smooth_fallback;    // smooth triangles asked for but not made: why (the strokes went to paint)
};

// English text of a refusal or failure, the window's message box text (without the overflow
// detail line).
std::string save_message_text(const SaveResult& result);

SaveResult run_colorize_save(const SaveRequest& request, const SaveHooks& hooks = {});

// The distinct points of a soup (exact equality, sorted) and its faces re-indexed onto them.
void index_soup(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, Eigen::MatrixX3d& verts,
                Eigen::MatrixX3i& tri);

// Binary little-endian PLY soup: three own vertices per face, the face's colour on each.
// Written through a temporary file; throws on failure (the old file stays).
void write_colorized_ply(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, const std::vector<Rgb>& face_rgb,
                         const std::filesystem::path& path);
// The same PLY staged beside path, not yet in its place.
std::unique_ptr<core::TemporaryFile> stage_colorized_ply(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                                                         const std::vector<Rgb>& face_rgb,
                                                         const std::filesystem::path& path);

}  // namespace morcela::colorize
