#pragma once

// The judge's verdict on what an extraction writes (each piece and the remaining body), before
// the extraction is called done.

#include "cutkit/piece_judge.hpp"
#include "geom/indexed_mesh.hpp"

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

}  // namespace morcela::extract
