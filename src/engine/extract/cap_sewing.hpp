#pragma once

// The cap of one border loop (the harmonic patch on the loop's exact points), the way it must
// wind to match the piece it closes, and the sewing of a cap onto the extracted piece and its
// reversed copy onto the body. Caps are welded by merging identical points only.

#include "geom/indexed_mesh.hpp"
#include "smart_select/selection_components.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

// Plane tolerance of the ring test, relative to the smaller loop's size, and the share of the
// smaller loop's points that must lie inside the larger one.
inline constexpr double CONCENTRIC_PLANE_TOL = 0.1;
inline constexpr double CONCENTRIC_INSIDE_SHARE = 0.9;

enum class FlipVerdict { Flip, NoFlip, Undecided };

// Reverses every face, (a, b, c) -> (a, c, b).
void reverse_faces(geom::IndexedMesh& mesh);
// Mean of the unit face normals (zero normals of degenerate faces included).
Eigen::Vector3d average_normal(const geom::IndexedMesh& mesh);
// The meshes one after the other; RGB and SRC_TRI kept only when every part has them.
geom::IndexedMesh append_meshes(const std::vector<const geom::IndexedMesh*>& parts);

// Compares the cap's border with the piece's: its border points are matched to piece border
// points of identical coordinates (lowest id), else to the nearest piece point (logged); the
// first cap border edge (by ascending key) whose match is a piece border edge decides: the
// same direction means the cap must turn.
FlipVerdict _cap_needs_flip(const geom::IndexedMesh& cap, const geom::IndexedMesh& piece);

struct BuiltCap {
    geom::IndexedMesh mesh;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();  // average face normal after orientation
};

// The harmonic patch of the loop, identical points merged, turned to wind like the piece (the
// other way with orient_opposite). None when no patch could be built (logged).
std::optional<BuiltCap> _build_one_cap(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece,
                                       const std::string& label = "", bool orient_opposite = false);

// The faces whose corners are not three distinct points dropped (with their colours and
// provenance; points untouched), with a warning naming the label.
geom::IndexedMesh _drop_degenerate_cells(geom::IndexedMesh mesh, const std::string& label);

// Faces from first_added on that lie on the same three points as an earlier face, dropped
// together with it: the two make a sheet of no volume (a cap triangle laid on a face the border
// went round on two sides). Colours and provenance follow; points stay. Unchanged when every face
// before first_added would go.
geom::IndexedMesh _drop_cancelling_faces(geom::IndexedMesh mesh, Eigen::Index first_added, const std::string& label);

// Each closed shell wound consistently and outward; separate shells inside another one (a
// cavity) keep the winding they came with. Only windings change.
geom::IndexedMesh _orient_outward(geom::IndexedMesh mesh, const std::string& label);

// The faces from first_cap on (caps) wound like the faces before it that they meet, when those
// are a closed model's own, wound consistently and outward: only the faces on the caps' points
// are looked at, and the others keep their winding. None when that does not settle it (cap
// faces joined to no face of the model, or in a shell that does not reach past the caps' points,
// or model faces that would have to turn): the whole is then to be oriented by _orient_outward.
// Only windings change.
std::optional<geom::IndexedMesh> _orient_caps_like_model(geom::IndexedMesh mesh, Eigen::Index first_cap,
                                                          const std::string& label);

struct SewnMeshes {
    geom::IndexedMesh piece;
    geom::IndexedMesh body;
    bool sewn = false;  // false: both came back as given (the failure is logged)
};

// The cap turned away from the piece, appended to it, and its reversed copy (coloured with
// body_rgb when given) appended to the body; identical points merged, cap faces cancelling a
// face they lie on and degenerate faces dropped, both oriented outward.
SewnMeshes _sew_cap_onto_meshes(const geom::IndexedMesh& piece, const geom::IndexedMesh& body,
                                const geom::IndexedMesh& cap, const std::optional<geom::Rgb>& body_rgb = std::nullopt);

// True when a loop lies as a ring inside a strictly larger one: near its mean plane (median
// distance within CONCENTRIC_PLANE_TOL of the smaller loop's box diagonal) and with 90 % of its
// points inside its projection. Failures are logged and give false.
bool _has_concentric_loops(const std::vector<smart_select::BoundaryLoop>& loops);

}  // namespace morcela::extract
