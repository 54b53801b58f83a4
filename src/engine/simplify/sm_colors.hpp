#pragma once

// The colour steps of Simplify for a coloured PLY body: decimation colour group by colour
// group with the frontiers frozen and welded back exactly, the paint table written straight
// from the groups, the paint re-encoded after a one-block decimation, the plain colour
// transfer, and the installation of the new table.

#include "paint/paint_codec.hpp"
#include "paint/paint_table.hpp"
#include "simplify/sm_mesh.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::simplify {

// Whether the project table describes this body: it has a sidecar, or the same triangle count and
// matching geometry. The reason goes to the log.
std::pair<bool, std::string> _table_belongs_to_body(const std::filesystem::path& body_path,
                                                    const geom::IndexedMesh& body, const paint::PaintTable& table);
// Every paint string of the table is a single leaf (at most 4 characters).
bool _table_single_color_per_face(const paint::PaintTable& table);

// The colour groups of the faces, largest first (equal sizes in increasing packed colour): the
// group number of each face, the processing order, one target and size per position.
struct ColorGroups {
    std::vector<std::uint32_t> colors;  // packed colour of each group number
    std::vector<std::int32_t> group;    // per face
    std::vector<std::int64_t> order, targets, sizes;
};
ColorGroups _color_groups(const std::vector<std::uint32_t>& packed, double reduction);

struct ColorDecimation {
    geom::IndexedMesh mesh;  // float32 points, face_rgb set
    std::string tag;
    DedupStats stats;
};
// The group-by-group decimation. Throws EngineUnavailable, EngineStopped, EngineError or
// Cancelled.
ColorDecimation _decimate_by_color(const geom::IndexedMesh& mesh, const ColorReference& ref, double reduction,
                                   const IsolatedRun& run);

// A paint table's rows for the output, face for face.
struct NewTable {
    std::vector<std::string> paint_strs;
    std::vector<paint::Rgb8> base_rgb;
    std::vector<paint::Rgb8> palette;
};

// One leaf per face from its group colour. sidecar: the body's src_tri when it has one.
NewTable _direct_table_from_groups(const geom::IndexedMesh& out, const paint::PaintTable& table,
                                   const ColorReference& ref, const std::optional<std::vector<std::int32_t>>& sidecar);
// The table's paint re-encoded on the output; its dominant colours become the output's face
// colours. Throws Cancelled and the failures of the paint subsystem.
NewTable _reencode_colors(geom::IndexedMesh& out, const std::filesystem::path& tbl_path,
                          const std::optional<Eigen::Matrix4d>& xform, const paint::ProgressCallback& progress,
                          const paint::CancelProbe& cancel);
// Each output face takes the colour of the nearest reference face; false without faces.
bool _transfer_colors(geom::IndexedMesh& out, const ColorReference& ref);
// Archives the Workzone's _paint and installs the new table with the output's identity sidecar.
void _install_new_table(const NewTable& table, const geom::IndexedMesh& out, const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path);

// "" for state 0, else the one-leaf paint string ("4", "8", "0C", "DC" for 1, 2, 3, 16).
std::string _single_state_str(int state);

}  // namespace morcela::simplify
