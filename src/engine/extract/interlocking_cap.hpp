#pragma once

// The interlocking cap: a frustum-shaped plug on one border loop. Its lateral wall starts on
// the loop's exact points and ends on a smaller copy of the loop lying on a plane pushed
// beyond it along the cap's direction, closed by a flat top. Sewn onto the piece and, reversed,
// onto the body, it gives one a raised rim and the other the matching recess. Also the
// per-loop parameter records the panel, previews and extraction share.

#include "extract/cap_fit.hpp"
#include "extract/isolated_triangulation.hpp"
#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::extract {

inline constexpr double INTERLOCK_DEPTH_MM = 2.0;  // default depth
inline constexpr double INTERLOCK_SCALE = 0.9;     // default top scale (a conicity of 10 %)

// The type of cut of a component or a loop.
enum class FillMode { Interlocking, Patch, Offset };
const char* fill_mode_name(FillMode mode);
// "interlocking", "patch" or "offset"; none for any other text.
std::optional<FillMode> parse_fill_mode(const std::string& text);

// The parameters of one border loop, matched to it by its centroid; absent entries fall back
// to the settings of the whole extraction.
struct LoopParams {
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();  // mean of the loop's points, mm
    std::optional<double> depth;                         // mm
    std::optional<double> conicity;                      // percent; scale = 1 - conicity / 100
    std::optional<bool> swap;
    std::optional<bool> tenon;
    std::optional<double> tenon_size;                    // percent
    std::optional<bool> tenon_invert;
    std::optional<FillMode> mode;
    std::optional<Eigen::Vector3d> direction;            // chosen direction, before Swap side
    std::optional<Eigen::Vector3d> direction_u;          // the gizmo's first axis
};

// The entry whose centroid is nearest to the loop's mean (the earlier on a tie), when within
// max(1 mm, half the loop's bounding-box diagonal); null otherwise or without entries.
const LoopParams* loop_params_for(const std::vector<LoopParams>& per_loop, const Eigen::MatrixX3d& pts);
LoopParams* loop_params_for(std::vector<LoopParams>& per_loop, const Eigen::MatrixX3d& pts);

struct AutoDirection {
    Eigen::Vector3d center;
    Eigen::Vector3d normal;  // the loop's mean-plane normal, pointing away from the piece
    Eigen::Matrix3d vh;      // principal axes as rows, by decreasing spread
};
AutoDirection auto_direction(const Eigen::MatrixX3d& pts, const Eigen::Vector3d& extract_centroid);

// The direction as a unit vector; none when absent, not finite or shorter than 1e-12.
std::optional<Eigen::Vector3d> unit_direction(const std::optional<Eigen::Vector3d>& direction);

// Two orthonormal axes across the normal, from the first row of vh with a part across it
// longer than 1e-6; throws InternalError "no in-plane axis for this direction".
std::pair<Eigen::Vector3d, Eigen::Vector3d> plane_axes(const Eigen::Vector3d& normal, const Eigen::Matrix3d& vh);

struct InterlockOptions {
    double offset_mm = INTERLOCK_DEPTH_MM;
    double scale = INTERLOCK_SCALE;
    bool swap_side = false;
    std::optional<Eigen::Vector3d> direction;
    std::string label;
    bool quiet = false;
    // Final extraction: the top is triangulated in the child process; else in this process.
    bool isolated = false;
    IsolatedLaunch launch;
};

struct InterlockCap {
    // Points 0..N-1 the loop, N..2N-1 the top ring, then any points of the top; faces: the 2N
    // lateral faces in loop order, then the top's. Not oriented (the sewing orients it). A loop
    // through one point twice gets one plug per run between the visits, each built as for a
    // loop of its own: the loop's points, then each plug's top ring and top points; all the
    // lateral faces, then the tops.
    geom::IndexedMesh mesh;
    Eigen::Index lateral_faces = 0;
    int top_method = 0;  // 1..3, 0 for the fan
};

// One cap; none on failure (logged). Throws CapEngineDied unchanged.
std::optional<InterlockCap> _build_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& extract_centroid,
                                                    const InterlockOptions& options = {});

// One loop's interlocking cap fitted against the model: as asked when it stays in the
// material, else built on the other side when that one does, else (with the piece, and no
// direction chosen by hand) along the axis its opening faces on either side, else none (the
// caller closes the loop with a patch cap). Without a model, as asked. note (when given) receives what was changed
// and why, for the user; it stays empty when the cap is as asked. Throws CapEngineDied unchanged.
std::optional<InterlockCap> fitted_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& extract_centroid,
                                                    const InterlockOptions& options, const ModelFaces* model,
                                                    std::string* note = nullptr, const geom::IndexedMesh* piece = nullptr);

// The axis the opening of a border loop of the piece faces, pointing away from the piece: the
// loop's vector area, walked as the piece walks it, turned round. None when the loop encloses next
// to nothing from every side or is not the piece's border.
std::optional<Eigen::Vector3d> opening_axis(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece);

// The caps of every border loop of the piece (largest first), per-loop entries over the
// call's values, each fitted against the model when one is given; a loop whose cap fails or fits
// on neither side gets the patch cap, or stays open (warning). One mesh with identical points
// merged; none when no loop got a cap. notes (when given) receive one line per loop whose cap
// is not as asked ("border 2 of 3 near (x, y, z): ..."). Throws CapEngineDied unchanged.
std::optional<geom::IndexedMesh> build_interlocking_assembly(const geom::IndexedMesh& piece,
                                                             const InterlockOptions& options = {},
                                                             const std::vector<LoopParams>* per_loop = nullptr,
                                                             const ModelFaces* model = nullptr,
                                                             std::vector<std::string>* notes = nullptr);

// "border k of n near (x, y, z)": where a note about one loop of a piece points.
std::string border_place(std::size_t k, std::size_t n, const Eigen::MatrixX3d& loop);

}  // namespace morcela::extract
