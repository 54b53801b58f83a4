#pragma once

// The judge's verdict on what an extraction writes (each piece and the remaining body), before
// the extraction is called done.

#include "cutkit/piece_judge.hpp"
#include "extract/cap_fit.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

struct OutputVerdict {
    std::string file;  // the name the output is written under
    cutkit::PieceReport report;  // faults of the extraction's making (the model's own edges left out)
    std::size_t model_edges = 0;  // open or shared edges the model itself has, kept by this output
};

// An output's edges by the float positions it is written with: open ones, those of three faces
// or more, those between faces turned apart, and apart those the model itself has so.
struct EdgeFaults {
    std::size_t open = 0, shared = 0, turned = 0;
    std::size_t model_own = 0;
};
EdgeFaults edge_faults(const geom::IndexedMesh& mesh, const std::set<EdgePlace>& model_faulty);

// The box around a mesh's points widened by a thousandth of its size: where a cap changed an output.
cutkit::Zone zone_around(const geom::IndexedMesh& part);

// Closed, manifold, consistently oriented, enclosing a positive volume, and without crossing
// triangles among those meeting a zone (none tested without zones). With the model, the open and
// shared edges the model itself has are not counted as faults (model_edges holds them). With
// model_elsewhere, the mesh away from the zones is the closed model's own surface, unchanged: its
// edges there are not looked at.
OutputVerdict judge_output(const geom::IndexedMesh& mesh, std::string file, std::vector<cutkit::Zone> zones,
                           const ModelFaces* model = nullptr, bool model_elsewhere = false);

// Every point on the border of the pieces (an edge of one face) lies in a zone: the body built
// from the rest of a closed model differs from it only in the zones.
bool borders_in_zones(const std::vector<geom::IndexedMesh>& pieces, const std::vector<cutkit::Zone>& zones);

// No fault of the extraction's making; the volume is not judged where the output keeps the
// model's own open edges.
bool output_sound(const OutputVerdict& verdict);
// What is wrong in a few words, on the same terms; empty when sound.
std::string output_problems(const OutputVerdict& verdict);

// "<file>: <what is wrong>", none for a sound output.
std::optional<std::string> verdict_warning(const OutputVerdict& verdict);

// Signed volume of a model's faces about its box centre (mm³).
double faces_volume(const smart_select::PointArray& points, const smart_select::FaceArray& faces);

// The closed outputs' volumes (pieces, then the body last) add up to the model's and every
// output, the body too, holds material; otherwise a cap lies outside the body, and what is wrong is told
// ("the remaining body would hold ..."). Empty when they add up or an output is open (its
// volume says nothing).
std::string account_fault(const std::vector<OutputVerdict>& verdicts, double model_volume);

}  // namespace morcela::extract
