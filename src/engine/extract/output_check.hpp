#pragma once

// The judge's verdict on what an extraction writes (each piece and the remaining body), before
// the extraction is called done.

#include "cutkit/piece_judge.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

struct OutputVerdict {
    std::string file;  // the name the output is written under
    cutkit::PieceReport report;
};

// The box around a mesh's points widened by a thousandth of its size: where a cap changed an output.
cutkit::Zone zone_around(const geom::IndexedMesh& part);

// Closed, manifold, consistently oriented, enclosing a positive volume, and without crossing
// triangles among those meeting a zone (none tested without zones).
OutputVerdict judge_output(const geom::IndexedMesh& mesh, std::string file, std::vector<cutkit::Zone> zones);

// "<file>: <what is wrong>", none for a sound output.
std::optional<std::string> verdict_warning(const OutputVerdict& verdict);

// Signed volume of a model's faces about its box centre (mm³).
double faces_volume(const smart_select::PointArray& points, const smart_select::FaceArray& faces);

// The closed outputs' volumes (pieces, then the body last) add up to the model's and every
// piece holds material; otherwise a cap lies outside the body, and what is wrong is told
// ("the remaining body would hold ..."). Empty when they add up or an output is open (its
// volume says nothing).
std::string account_fault(const std::vector<OutputVerdict>& verdicts, double model_volume);

}  // namespace morcela::extract
