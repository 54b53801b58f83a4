#pragma once

// The judge of a spline cut's pieces before they are handed out: each piece as a file will hold
// it (points rounded to float, equal ones merged, faces that collapse dropped), closed, manifold,
// oriented, not crossing itself where the cut made faces, and their volumes adding up to the
// body's. A cut along a drawn curve is kept when its pieces fail: the verdict goes with them so
// that the user is told which file and what is wrong.

#include "cut_by_plane/cut_check.hpp"
#include "geom/indexed_mesh.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <string>
#include <vector>

namespace morcela::spline {

struct PiecesVerdict {
    std::vector<std::string> pieces;  // per piece: what is wrong with it, empty when sound
    std::vector<std::string> cut;     // what is wrong with the cut as a whole (its volumes)
    std::string unchecked;            // why the pieces were not judged (a body that is not closed)
    bool sound() const;
};

// The pieces are replaced by their written form and judged against the body; a slit (a pre-cut)
// takes material away that is not accounted for.
PiecesVerdict check_spline_pieces(const cut_by_plane::CheckedBody& body,
                                  std::vector<vtkSmartPointer<vtkPolyData>>& pieces, bool slit = false);
PiecesVerdict check_spline_pieces(const cut_by_plane::CheckedBody& body, std::vector<geom::IndexedMesh>& pieces,
                                  bool slit = false);

}  // namespace morcela::spline
