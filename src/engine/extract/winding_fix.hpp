#pragma once

// The body file rewritten with the faces that the selection engine had to turn wound the other
// way: the displayed body's own points, colours and face order stay as they are, only the turned
// faces get their corners reversed. The previous file goes to the body's history folder; the
// new one replaces it in one rename.

#include "smart_select/face_set.hpp"

#include <vtkPolyData.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace morcela::extract {

// Per displayed face, whether to turn it: the engine mask through pick_to_face (-1: never), or
// the mask itself without a map. Throws std::runtime_error when the lengths do not fit.
smart_select::Mask faces_to_turn(std::size_t displayed_faces, const smart_select::Mask& engine_mask,
                                 const std::optional<std::vector<std::int32_t>>& pick_to_face);

// Reverses the corners of the marked triangles of polydata, in place. Throws
// std::runtime_error when a cell is not a triangle or the counts differ.
void turn_faces(vtkPolyData* polydata, const smart_select::Mask& turn);

struct WindingFix {
    std::size_t turned = 0;
    std::filesystem::path backup;  // where the previous file went
};

// Writes the corrected copy of base (binary PLY with its point colours for ".ply", binary STL
// for ".stl") beside body as <stem>_tmpfix<ext>, keeps the previous body as
// _backup_<stem>/<stem>_original<ext> (else <stem>_winding_<YYYYmmdd-HHMMSS><ext>) and renames
// the copy over the body. Throws std::runtime_error with the reason; the body is then unchanged
// and no temporary file is left.
WindingFix save_corrected_source(const std::filesystem::path& body, vtkPolyData* base, const smart_select::Mask& turn);

}  // namespace morcela::extract
