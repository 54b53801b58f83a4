#pragma once

// One strip of the smooth-border rebuild: the chain along which the kept faces of one side meet
// the band of a loop (vertex ids of the mesh, kept region on the left), and the zipper that
// spans triangles between that chain and the guide line, laying at each step the triangle with
// the shorter diagonal. Reduced-border vertices keep their mesh ids and guide points are shared
// by both strips of a loop, so everything closes without welding by distance.

#include "core/text_error.hpp"
#include "smart_select/smooth_border_band.hpp"

#include <Eigen/Core>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace morcela::smart_select {

inline constexpr int RESCUE_LOOKAHEAD = 6;
inline constexpr double RABOT_COPLANAR = 0.5;
inline constexpr std::size_t FAN_MIN_TRIS = 12;
inline constexpr double FAN_MAX_FRACTION = 0.25;
inline constexpr int PIVOT_MAX_TURNS = 64;

using VertexIds = std::vector<std::int64_t>;

struct ChainResult {
    std::vector<VertexIds> loops;           // closed chains, kept region on the left
    std::optional<core::LocalText> reason;  // why the chaining failed
    std::optional<std::int64_t> blocking;   // the vertex where it failed
};

// kept: faces of the side outside every band; band: this loop's band; band_union: every band.
ChainResult _chain_reduced_border(const FaceArray& faces, const Mask& kept, const Mask& band, const Mask& band_union,
                                  const EdgeTable& table);

using Strip = std::vector<std::array<std::int64_t, 3>>;
struct StripMeasures {
    Eigen::Vector3d start_b_xyz = Eigen::Vector3d::Zero(), start_c_xyz = Eigen::Vector3d::Zero();
    long used_b = 0, used_c = 0, nb = 0, nc = 0;
    long max_count = 0;
    std::int64_t max_id = -1;
    long tail = 0, rabots = 0, rabots_refused = 0;
};
struct Zipped {
    Strip strip;
    StripMeasures measures;
};
using RabotCheck = std::function<bool(const Eigen::Vector3d& centroid)>;

// The strip between border b and guide line c, both running with the kept region on their
// left; none when either has fewer than 3 points.
std::optional<Zipped> _zipper(const std::vector<Eigen::Vector3d>& b_xyz, const VertexIds& b_ids,
                              const std::vector<Eigen::Vector3d>& c_xyz, const VertexIds& c_ids,
                              const RabotCheck& rabot_ok = {});

// A strip gathering too many of its triangles on one point.
bool is_fan(const Zipped& z);

struct AreasNormals {
    std::vector<double> areas;
    std::vector<Eigen::Vector3d> normals;
};
AreasNormals _tri_areas_normals(const std::vector<std::array<Eigen::Vector3d, 3>>& tris);

}  // namespace morcela::smart_select
