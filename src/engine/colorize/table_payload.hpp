#pragma once

// What a Colorize session puts into the project paint table: paint strings of brushed faces,
// the palette and the colour each face shows in the written PLY. Pure computation; the Save
// writes what these functions return.

#include "colorize/stroke_journal.hpp"
#include "core/error.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morcela::colorize {

inline constexpr int MAX_FILAMENTS = 16;
inline constexpr double TARGET_BORDER_MM = 0.0625;
inline constexpr int _MAX_DEPTH = 10;

using Progress = std::function<void(double)>;

// More colours than the slicers' filament limit: n the palette size needed, colors the new
// colours responsible.
class PaletteOverflow : public InputError {
public:
    PaletteOverflow(int n, std::vector<Rgb> colors);
    int n;
    std::vector<Rgb> colors;
};

// Tree depth of a brushed face: ceil(log2(edge / target)) clamped to 1.._MAX_DEPTH.
int face_depth(double edge_mm, double target_mm = TARGET_BORDER_MM);

// The longest edge of a face given by its corners (mm).
double longest_edge(const std::array<Eigen::Vector3d, 3>& corners);

// The string of one stroke face encoded by itself (over state 0) and the state covering the
// most of it (0: the base colour); pieces whose colour has no state are left out.
struct EncodedFace {
    std::string str;
    int dominant = 0;
};
std::optional<EncodedFace> encode_stroke_face(const std::vector<RegionPiece>& pieces, const std::map<Rgb, int>& state_of,
                                              double edge_mm, double target_mm = TARGET_BORDER_MM);

class StrokeStrings;

struct NewTablePayload {
    std::vector<std::string> strings;  // one per soup face, "" unpainted
    std::vector<Rgb> palette;
    std::vector<Rgb> ply_rgb;          // one per soup face
};

// A new table for a body without one. Throws PaletteOverflow beyond max_filaments stroke colours.
// known: strings encoded ahead (none: every stroke face encoded here).
NewTablePayload build_new_table_payload(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                                        const std::vector<Rgb>& face_rgb, const BrushRegions& regions,
                                        int max_filaments = MAX_FILAMENTS, double target_mm = TARGET_BORDER_MM,
                                        const Progress& progress = {}, const StrokeStrings* known = nullptr);

// Sampled faces with provenance are their whole table triangles (or sub-regions of them when
// allow_subregion); never throws.
bool faces_match_whole(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                       const std::vector<std::int32_t>& src_tri, const paint::PaintTable& table,
                       const std::optional<Eigen::Matrix4d>& xform = std::nullopt, int n_samples = 64,
                       double tol = 0.001, bool allow_subregion = false);

struct AdoptedFaces {
    std::vector<std::int64_t> fids;
    std::vector<std::string> strs;
    std::vector<Rgb> base;
    std::vector<std::array<Eigen::Vector3d, 3>> pts;  // table coordinates
    bool empty() const { return fids.empty(); }
};

struct UpdatePayload {
    std::vector<std::string> strings;  // one per table triangle
    std::vector<Rgb> palette;
    std::vector<Rgb> ply_rgb;          // one per soup face
    std::vector<std::int64_t> changed; // increasing
    AdoptedFaces adopted;
};

// The update of an existing table. Throws PaletteOverflow, and std::invalid_argument when the
// provenance or the colours are not one per soup face.
UpdatePayload build_table_update_payload(const paint::PaintTable& table, const std::vector<std::int32_t>& src_tri,
                                         const std::vector<Rgb>& face_rgb, const std::vector<Rgb>& face_rgb0,
                                         const BrushRegions& regions, const Eigen::MatrixX3d& pts,
                                         const Eigen::MatrixX3i& faces, int max_filaments = MAX_FILAMENTS,
                                         double target_mm = TARGET_BORDER_MM,
                                         const std::optional<Eigen::Matrix4d>& xform = std::nullopt,
                                         const Progress& progress = {});

struct ExtendedTable {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
    std::vector<std::string> strings;
    std::vector<Rgb> base;
    std::vector<std::int32_t> src_tri;       // one per soup face
    std::vector<std::int64_t> new_ids;
};

// The table with the adopted faces appended (existing rows never move).
ExtendedTable extend_table_with_adopted(const paint::PaintTable& table, const std::vector<std::string>& strings,
                                        const std::vector<std::int32_t>& src_tri, const AdoptedFaces& adopted);

struct AdoptionPayload {
    std::vector<Rgb> palette;  // the table's, grown by the new stroke colours
    std::vector<Rgb> ply_rgb;  // one per soup face
    AdoptedFaces adopted;      // every soup face, in order, with its string and session colour
};

// A body without a place in an existing (shared) table, appended to it whole: its stroke faces
// encoded with the table's palette grown by the new stroke colours. Throws PaletteOverflow.
AdoptionPayload build_adoption_payload(const paint::PaintTable& table, const Eigen::MatrixX3d& pts,
                                       const Eigen::MatrixX3i& faces, const std::vector<Rgb>& face_rgb,
                                       const BrushRegions& regions, int max_filaments = MAX_FILAMENTS,
                                       double target_mm = TARGET_BORDER_MM, const Progress& progress = {},
                                       const StrokeStrings* known = nullptr);

// The distinct colours of the stroke pieces, in order of first appearance.
std::vector<Rgb> stroke_colours(const BrushRegions& regions);

// The table's strings as a vector ("" for unpainted rows).
std::vector<std::string> table_strings(const paint::PaintTable& table);

}  // namespace morcela::colorize
