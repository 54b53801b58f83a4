#pragma once

// Pyramid tenons: every cap of a piece triangulated once, with male tenons standing out of
// the faces shared with a neighbour box, or sockets sunk into them, welded to the piece.

#include "core/constants.hpp"
#include "core/joint_mode.hpp"
#include "geom/indexed_mesh.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/part_joints.hpp"
#include "surfacic/piece_closing.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

class EnclosedPointChecker;

// Size of the tenon template (mm): a template is scaled by the wanted size over these.
inline constexpr double DEFAULT_TENON_BASE_MM = core::PYR_BASE;
inline constexpr double DEFAULT_TENON_HEIGHT_MM = core::PYR_H;

// The pyramid tenons of a Split: sizes in millimetres and how many a face may take.
struct TenonSizes {
    // Side of the tenon's square base.
    double base_mm = DEFAULT_TENON_BASE_MM;
    // Height of the tenon above the face.
    double height_mm = DEFAULT_TENON_HEIGHT_MM;
    // Factor on base and height (0.5 for resin printers).
    double scale = 1.0;
    // Added to base and height of a socket, so that a tenon slides in.
    double gap_mm = 0.0;
    // Grid step of the tenon positions on a face; must be above 0.
    double spacing_mm = core::SPACING_FACTOR;
    // Distance kept between a tenon and the edge of its cap.
    double margin_mm = core::MARGIN;
    // Most tenons on one face, unless a box sets its own limit.
    int max_per_face = core::MAX_TENONS_PER_FACE;
    // Sockets are moved this far into the piece.
    double clearance_mm = 0.0;
};

struct TenonParams {
    // MaleFemale or FemaleFemale place tenons and sockets; any other mode only caps.
    core::JointMode mode = core::JointMode::MaleFemale;
    TenonSizes sizes;
    // Cell colour of the added caps and tenons; none on a model without colour.
    std::optional<geom::Rgb> tenon_color;
    // How the weld treats the piece's own points.
    PieceMerge piece_merge = PieceMerge::Auto;
    // Cell normals on the welded piece; off when another weld follows and computes its own.
    bool normals = true;
    // The model's material, when known: a tenon and its socket go only where the material
    // fills the socket's room and a wall beyond it, so a socket never breaks through a thin
    // piece. Both boxes of a face ask the same questions, so they agree.
    EnclosedPointChecker* material = nullptr;
    // The model's body the piece belongs to (its faces' BODY_ID_ARRAY): the room is looked for in
    // that body's material alone; -1 for the whole model's.
    int body = -1;
};

struct TenonResult {
    vtkSmartPointer<vtkPolyData> piece;  // welded piece (the input itself when nothing was added)
    int tenon_count = 0;                 // positions placed on the piece's positive faces
    double volume_change = 0.0;          // tenons' volume less the sockets' (mm³)
    std::vector<std::array<Xyz, 2>> zones;  // bounds of each tenon and socket
};

// The tenon template read from an STL file, its bounds computed once so that concurrent
// readers never trigger their lazy computation. Throws InputError
// "Empty or unreadable tenon STL: <path>" when it holds no point.
vtkSmartPointer<vtkPolyData> load_tenon_template(const std::filesystem::path& path);

// Caps, tenons and sockets of one piece of the box, welded to it; the extra meshes are welded too.
TenonResult apply_tenons_to_part(vtkPolyData* part_pd, const planning::CubeSpec& box, vtkPolyData* tenon_template_pd,
                                 const CapResult& caps, const TenonParams& params,
                                 const std::vector<vtkSmartPointer<vtkPolyData>>& extra_pds = {});

// Flat caps, with pyramid tenons and sockets on the faces shared with a neighbour when the mode
// asks for them (and a template is given).
class TenonJoints final : public PartJoints {
public:
    TenonJoints(core::JointMode mode, const TenonSizes& sizes, vtkSmartPointer<vtkPolyData> tenon_template,
                EnclosedPointChecker* material = nullptr);
    JointedPart join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                          const CapResult& caps, const std::optional<geom::Rgb>& cap_color) override;
    double reach_mm() const override;

private:
    core::JointMode mode_;
    TenonSizes sizes_;
    vtkSmartPointer<vtkPolyData> template_;
    EnclosedPointChecker* material_;
};

namespace detail {

// Rotations about X, then Y, then Z (degrees) that carry the template's +z axis onto each
// face's outward normal (inward for negativeZ), in the order of BOX_FACES.
inline constexpr std::array<Xyz, 6> FACE_EULER_DEG = {
    Xyz{0.0, 90.0, 0.0}, Xyz{0.0, -90.0, 0.0}, Xyz{-90.0, 0.0, 0.0},
    Xyz{90.0, 0.0, 0.0}, Xyz{0.0, 0.0, 0.0},  Xyz{0.0, 0.0, 0.0}};

// One closed ring (not repeated at its end) chained from 2D segments whose ends are keyed
// by coordinates rounded to 4 decimals: the ring holding the first segment. nullopt when
// fewer than 3 distinct points chain.
std::optional<std::vector<Uv>> chain_segments_2d(const std::vector<std::array<Uv, 2>>& segments);

// At most n candidates spread apart: all of them when there are at most n, else the four
// extreme corners (u+v, u-v, -u+v, -u-v) then farthest-point picks, preferring candidates at
// least min_separation from the chosen ones.
std::vector<Uv> select_spread_positions(const std::vector<Uv>& candidates, int n, double min_separation);

// Tenon positions on one polygon of a face: grid points at absolute multiples of the spacing
// inside the polygon shrunk by the margin whose disc of 1.05 half base the polygon holds,
// then spread. 3D points with the fixed axis at plane_value.
std::vector<Xyz> generate_positions_on_face(const GEOSGeometry* polygon, const FaceFrame& frame, double plane_value,
                                            double spacing, double margin, double half_base, int max_per_face);

// Positions from the joint zones of one face ({shell, holes} in (u, v)), each zone gridded
// on its own, kept when strictly inside the piece's cap polygon.
std::vector<Xyz> positions_from_zones(const std::vector<planning::JointZone>& zones, const GEOSGeometry* cap_polygon,
                                      const FaceFrame& frame, double plane_value, double spacing, double margin,
                                      double half_base, int max_per_face);

// A private copy of the template scaled (sxy, sxy, sz), turned for the face and moved to
// position, with double points. Empty (no point) when the result is not a valid mesh.
vtkSmartPointer<vtkPolyData> transform_tenon(vtkPolyData* tenon_template, const Xyz& position, BoxFace face,
                                             double sxy, double sz);

// The triangles of a placed copy on one side of the face plane (outward or inward), cut
// exactly at the plane and left open there; points merged within 1e-5 of its diagonal.
// Empty on invalid input or when nothing is left.
vtkSmartPointer<vtkPolyData> clip_half(vtkPolyData* placed, BoxFace face, double plane_value, bool keep_outward);

// The cross-section of a half at the face plane: its open boundary edges within 0.001 mm of
// the plane chained into a polygon in (u, v). Null when there is none or it has no area.
geom::GeosGeom get_exact_footprint(vtkPolyData* half, BoxFace face, double plane_value);

// A copy whose triangles are wound consistently and turned so that their area-weighted normals
// add up along direction.
vtkSmartPointer<vtkPolyData> orient_pd_normals(vtkPolyData* mesh, const Xyz& direction);

// The outer ring of every polygon part of the footprints, without the closing point.
std::vector<std::vector<Uv>> footprint_rings(const std::vector<geom::GeosGeom>& footprints);

// Whether the model's material fills the room of a socket at position on the face, and a wall
// beyond it: under the footprint's centre and corners, halfway down and past the bottom. The
// socket lies on the +axis side of the plane with a tenon, on both sides without one.
bool socket_has_room(EnclosedPointChecker& material, const Xyz& position, const FaceFrame& frame, double plane_value,
                     const TenonSizes& sizes, core::JointMode mode, int body = -1);

}  // namespace detail

}  // namespace morcela::surfacic
