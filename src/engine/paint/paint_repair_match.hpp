#pragma once

// Carrying a body's paint table across a repair: every face after the repair is matched to a
// face before it (exactly on the float32 bits, then within a tolerance), and a new table on
// the repaired geometry copies the matched rows' strings and bases.

#include "paint/paint_codec.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

inline constexpr double TOL_MM = 0.1;
inline constexpr double CENTROID_RADIUS_MM = 0.15;
inline constexpr int K_CANDIDATES = 4;
// Vertex permutations: the first three keep the winding, the others mirror it.
inline constexpr std::array<std::array<int, 3>, 6> _PERMS = {
    {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}}};
inline constexpr int _N_ROTATIONS = 3;

struct FaceMatchStats {
    std::size_t n_after = 0, n_exact = 0, n_tolerant = 0, n_orphan = 0, n_mirror = 0;
    double tol_mm = TOL_MM;
    double res_med = 0, res_p90 = 0, res_max = 0;
};

// One entry per face after the repair; vertex k of a matched face sits where vertex
// _PERMS[perm][k] of its face before was.
struct FaceMatch {
    std::vector<std::int64_t> src;    // -1: orphan
    std::vector<std::int8_t> perm;    // -1: orphan
    std::vector<std::uint8_t> mirror;
    std::vector<float> residual;      // tolerant matches only
    FaceMatchStats stats;
};

// Throws std::invalid_argument for a face naming a missing vertex.
FaceMatch match_faces(const Eigen::MatrixX3d& v_before, const Eigen::MatrixX3i& f_before,
                      const Eigen::MatrixX3d& v_after, const Eigen::MatrixX3i& f_after, double tol_mm = TOL_MM);

struct RebuiltTable {
    Eigen::MatrixX3f verts;
    Eigen::MatrixX3i faces;  // copied faces back in their source face's vertex order
    std::vector<std::string> paint_strs;
    std::vector<Rgb8> base_rgb;
    std::vector<Rgb8> palette;
    std::size_t n_copied = 0, n_dominant = 0;
};

// The table of the repaired body. sidecar_src maps faces before to table rows (none: the
// identity). Throws core::TextError (context "paint") for provenance beyond the table or a
// paint string that does not decode.
RebuiltTable rebuild_table(const PaintTable& table, const std::optional<std::vector<std::int32_t>>& sidecar_src,
                           const FaceMatch& match, const Eigen::MatrixX3d& v_after, const Eigen::MatrixX3i& f_after,
                           const std::optional<Eigen::Matrix4d>& xform = std::nullopt);

}  // namespace morcela::paint
