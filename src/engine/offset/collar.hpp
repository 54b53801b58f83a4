#pragma once

// The collar that joins the kept sheet to the patch's exact border, and the cap sewn from both.

#include "geom/indexed_mesh.hpp"
#include "offset/border.hpp"
#include "offset/cut_chain.hpp"
#include "offset/guide.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace morcela::offset {

// A rim that could not be stitched: its point count and its centre.
struct CollarOrphan {
    std::size_t count = 0;
    Eigen::Vector3d centre;
};

struct Collar {
    std::vector<Tri3> strip;
    std::vector<CollarOrphan> orphans;  // largest first
};

// Each loop of the final cut fin zipped to the border loop of the patch (PV, PF, face normals
// fn) nearest to it, facing out like the patch; a small closed border loop without a loop of its
// own closed by a fan. A border loop claimed twice, or too far from its loop, is an orphan.
Collar stitch_collar(const Eigen::MatrixX3d& PV, const Eigen::MatrixX3i& PF, const Eigen::MatrixX3d& fn,
                     const BorderLoops& bl, const Chained& fin, double R);

// The kept side of the surface (V, F) cut by fin (green) and the collar (rose), points welded
// by their coordinates to 4 decimals; faces collapsed by the weld are dropped.
geom::IndexedMesh sew_cap(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const Chained& fin,
                          const std::vector<char>& kept, const std::vector<Tri3>& collar);

}  // namespace morcela::offset
