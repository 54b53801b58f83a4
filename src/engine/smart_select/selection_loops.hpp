#pragma once

// The border loops of a face selection as the border tools use them: exact engine points and
// vertex ids, oriented so that the selection lies on the left of the loop seen from the side the
// face normals point to (every link is a directed edge of a selected face). The outer border of
// a selection part and the border of a hole in it run opposite ways.

#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <vector>

namespace morcela::smart_select {

struct SelectionLoop {
    PointArray points;                // k >= 3 points, the first not repeated at the end
    FaceId owner = -1;                // a selected face carrying the link that fixed the direction
    std::vector<VertexId> vertex_ids;
};

// The loops of the selected faces, largest enclosed area first; closed loops under
// DEGENERATE_LOOP_AREA are left out, chains that do not close (a broken border: an edge of
// three or more faces, twins, a flipped face) are kept and their positions appended to
// open_out. Empty for an empty selection or one without border. Ids outside the faces are
// ignored.
std::vector<SelectionLoop> _selection_loops(const PointArray& points, const FaceArray& faces, const FaceSet& selection,
                                            std::vector<int>* open_out = nullptr);

}  // namespace morcela::smart_select
