#pragma once

// Caps of one piece of the older engine turned into triangles, with pyramid tenons standing
// out of the faces shared with a neighbour box, or sockets sunk into them, each cutting its
// footprint into the cap; all welded to the piece by merging close points.

#include "core/joint_mode.hpp"
#include "cutkit/piece_judge.hpp"
#include "geom/geos_context.hpp"
#include "geom/indexed_mesh.hpp"
#include "planning/cubes.hpp"
#include "surfacic/tenons.hpp"
#include "surfacic_legacy/capping.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <optional>
#include <vector>

namespace morcela::surfacic_legacy {

using surfacic::TenonSizes;

// Smallest cap kept once the joint holes are cut (mm²).
inline constexpr double TENON_MIN_CAP_AREA = 0.5;
// Weld of caps, tenons and sockets to the piece, as a fraction of the assembly's diagonal.
inline constexpr double TENON_WELD_TOL = 1e-5;

struct TenonParams {
    // MaleFemale and FemaleFemale place joints; any other mode only caps.
    core::JointMode mode = core::JointMode::MaleFemale;
    TenonSizes sizes;
    // Cell colour of every added triangle; none on a model without colour.
    std::optional<geom::Rgb> tenon_color;
    // The model's material: a joint whose socket would break out of it is not placed; every
    // position is kept without it.
    surfacic::EnclosedPointChecker* material = nullptr;
};

struct TenonResult {
    vtkSmartPointer<vtkPolyData> piece;  // the welded piece, or the input itself
    int tenon_count = 0;                 // joint positions on the piece's positive faces
    double volume_change = 0.0;          // tenons' volume less the sockets' (mm³)
    std::vector<cutkit::Zone> zones;     // bounds of each tenon and socket
};

// The piece with its caps, tenons and sockets welded in (one winding normal per triangle).
// Both sides of a joint take their halves from one template orientation per axis (its +z
// along +X, +Y or +Z), so a tenon always meets a socket of its own half, and a loose peg
// fills both sockets of a female/female face, whatever the template's shape. A position whose
// socket the material would not hold is left out on both sides. Without a cap the piece comes
// back as it is. Failures of one position, hole or cap polygon are logged.
TenonResult apply_tenons_to_part(vtkPolyData* part, const planning::CubeSpec& box, vtkPolyData* tenon_template,
                                 const PerFace<geom::GeosGeom>& cap_polygons, const TenonParams& params);

}  // namespace morcela::surfacic_legacy
