#pragma once

// The judge of a plane cut's pieces before they are written: each piece as it will land on
// disk (closed, manifold, oriented, not crossing itself near its cut faces), and the material of
// each side, less what its joints add or take, against the body's own on that side.

#include "cut_by_plane/lap_cut.hpp"
#include "cutkit/float_points.hpp"
#include "cutkit/piece_judge.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

// The piece as a file holds it: points rounded to float, equal ones merged, the faces that
// collapse dropped (with their cell data). Null when no face is left. With bands, only points
// within them may meet another (the rest are the body's own, distinct points): the merge runs
// only when two of those are equal once rounded.
vtkSmartPointer<vtkPolyData> as_written(vtkPolyData* piece, const std::vector<cutkit::Band>& bands = {});

// The body a cut is judged against, read once per cut: its surface, the grid of its faces and
// why it cannot be judged (empty when it can: only a closed, manifold, oriented body).
struct CheckedBody {
    vtkSmartPointer<vtkPolyData> mesh;
    std::unique_ptr<cutkit::ModelSurface> surface;
    std::unique_ptr<cutkit::FaceGrid> grid;
    std::unique_ptr<cutkit::FloatPointSet> points;  // the body's points as a file holds them
    double volume = 0.0;
    std::string unchecked;
};
// mesh in world coordinates, as the cut reads it; it must outlive the result. Without
// with_points the set of its points is left out (only made_zones reads it).
CheckedBody checked_body(vtkSmartPointer<vtkPolyData> mesh, bool with_points = true);

// One piece of a cut, in world coordinates as it will be written.
struct CutPiece {
    std::string label;
    vtkSmartPointer<vtkPolyData> piece;
    // Where the cut made its triangles: its faces' planes (with their joints' reach) and other
    // places; the check widens them by the rounding of a written point.
    std::vector<cutkit::Band> bands;
    std::vector<cutkit::Zone> zones;
    // The material of the body it should hold (mm³), when known, and what its joints add less
    // what they take.
    std::optional<double> expected_volume;
    double joint_volume = 0.0;
};

struct CutVerdict {
    std::vector<cutkit::PieceReport> reports;  // one per piece, when judged
    std::vector<std::string> problems;         // "<piece>: <what>"
    std::string unchecked;                     // why the pieces were not judged
    bool sound() const { return problems.empty(); }
    // The problems on one line each.
    std::string text() const;
};

// Judges the pieces of one cut of the body: each piece, each known share of material, and the
// pieces' material together (less their joints) against the body's less removed, the material
// the cut takes away on purpose (a slit), known within slack (mm³).
CutVerdict check_cut(const CheckedBody& body, const std::vector<CutPiece>& pieces, double removed = 0.0,
                     double slack = 0.0);

// The boxes around the triangles of a piece that no face of the body has a corner of, one per
// connected group of them (one box for all beyond 16 groups), widened by margin (mm): where a cut
// along a curved surface made its faces. None when there are none.
std::vector<cutkit::Zone> made_zones(const CheckedBody& body, vtkPolyData* piece, double margin);

}  // namespace morcela::cut_by_plane
