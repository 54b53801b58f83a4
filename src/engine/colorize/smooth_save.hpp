#pragma once

// The Save with smooth triangles: the brush strokes re-triangulated into pieces of one colour
// each, written as the body with the paint table and sidecar that go with them. A body without
// table gets a new one on the pieces (or joins the Workzone's shared one); a body whose faces
// are the whole triangles of its own table gets the table regenerated on the pieces, verbatim
// strings kept; a cut piece keeps its table and points its stroke pieces nowhere.

#include "colorize/colorize_save.hpp"
#include "colorize/smooth_strings.hpp"
#include "colorize/staged_paint.hpp"
#include "colorize/table_payload.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::colorize {

struct SmoothSave {
    SaveMode mode = SaveMode::None;  // C1, C2 or C3
    std::filesystem::path table_file;  // C2, C3: the body's table; C1: the shared table the pieces join
    std::optional<paint::PaintTable> table;
    std::optional<std::vector<std::int32_t>> src_tri;  // C2, C3: the body's provenance
    std::optional<Eigen::Matrix4d> xform;
    SmoothResult pieces;
    Eigen::MatrixX3i piece_faces;                // three consecutive points per piece
    std::vector<Rgb> ply_rgb;                    // one per piece
    std::optional<SmoothStrings> strings;        // C2
    std::optional<UpdatePayload> ok_payload;     // C3 with faces recoloured with OK
    std::vector<Rgb> palette;                    // C3: the palette grown by the stroke colours
    std::optional<AdoptionPayload> adoption;     // C1 beside a shared table
};

// A palette overflow of a smooth Save; ok_colours when colours applied with OK caused it.
class SmoothOverflow : public PaletteOverflow {
public:
    SmoothOverflow(const PaletteOverflow& e, bool ok_colours) : PaletteOverflow(e), ok_colours(ok_colours) {}
    bool ok_colours;
};

// One flag per face: its session colour differs from its start colour (all false when the
// start colours do not match the faces).
std::vector<bool> ok_changed_faces(const std::vector<Rgb>& face_rgb, const std::vector<Rgb>& face_rgb0);

// The smooth mode of a body: C1 without table; C2 when every face has provenance, is the whole
// triangle it names, the table holds no row of another body and no other piece file of the
// Workzone (a piece split from the body) points at its rows; C3 when the faces are whole
// triangles or sub-regions of them (a cut piece); None when the sidecar does not have one entry per face or the body does not match
// its table (read failures included, logged). Fills the table, sidecar and xform it read.
SaveMode choose_smooth_mode(const SaveRequest& request, const std::optional<std::filesystem::path>& table_file,
                            SmoothSave& out);

// The pieces and the payloads of the chosen mode. Returns false (with the reason in why) when
// the strokes could not be re-triangulated or the pieces' strings built: the Save then goes on
// without smooth triangles. Throws SmoothOverflow past the filament limit and other errors when
// a payload that would be needed cannot be built.
using StepProgress = std::function<void(const std::string& label, double base, double span, double fraction)>;
bool build_smooth_save(const SaveRequest& request, const std::vector<bool>& ok_changed, SmoothSave& save,
                       const StepProgress& progress, std::string& why);

// The output's sidecar and the paint table of the mode, staged to land with the PLY, and the
// fine-cache refresh that follows them. project_dir: the Workzone (C1). old_digest: the
// table's digest before the Save. Throws when one of them cannot be written (nothing landed).
StagedPaint stage_smooth_paint(const SmoothSave& save, const std::filesystem::path& output,
                               const std::optional<std::filesystem::path>& project_dir, const std::string& old_digest,
                               const std::function<void(const std::string& label, double frac)>& step);

// The 16-colour palette of a regenerated table: palette, then the distinct colours by
// decreasing count (ties by colour), each appended when absent, until it is full.
std::vector<Rgb> fill_palette(std::vector<Rgb> palette, const std::vector<Rgb>& colours);

}  // namespace morcela::colorize
