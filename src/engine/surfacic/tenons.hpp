#pragma once

// Pyramid tenons: every cap of a piece triangulated once, with male tenons standing out of
// the faces shared with a neighbour box, or sockets sunk into them, welded to the piece.

#include "geom/indexed_mesh.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/piece_closing.hpp"

#include <nlohmann/json.hpp>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

inline constexpr double DEFAULT_TENON_BASE_MM = 10.0;
inline constexpr double DEFAULT_TENON_HEIGHT_MM = 5.0;

struct TenonParams {
    std::string tenon_mode = "male_female";  // "none", "male_female", "female_female"
    double clearance = 0.0;
    double tenon_base_mm = 10.0;
    double tenon_height_mm = 5.0;
    double tenon_scale = 1.0;
    double tenon_gap_mm = 0.0;
    double spacing_mm = 20.0;
    double margin_mm = 10.0;
    int max_per_face = 4;
    std::optional<geom::Rgb> tenon_color;
    PieceMerge piece_merge = PieceMerge::Auto;  // how the weld treats the piece's own points
};

struct TenonResult {
    vtkSmartPointer<vtkPolyData> piece;  // welded piece (the input itself when nothing was added)
    int tenon_count = 0;                 // positions placed on the piece's positive faces
};

// The tenon template read from an STL file, its bounds computed once so that concurrent
// readers never trigger their lazy computation. Throws std::runtime_error
// "Empty or unreadable tenon STL: <path>" when it holds no point.
vtkSmartPointer<vtkPolyData> load_tenon_template(const std::filesystem::path& path);

// Caps, tenons and sockets of one piece; cube_data is the box dictionary (cube_to_dict form).
TenonResult apply_tenons_to_part(vtkPolyData* part_pd, const nlohmann::ordered_json& cube_data,
                                 vtkPolyData* tenon_template_pd, const CapResult& caps, const TenonParams& params,
                                 const std::vector<vtkSmartPointer<vtkPolyData>>& extra_pds = {});

namespace detail {

// Rotations about X, then Y, then Z (degrees) that carry the template's +z axis onto each
// face's outward normal (inward for negativeZ), in the order of FACE_NAMES.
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
std::vector<Xyz> positions_from_zones(const nlohmann::ordered_json& zones, const GEOSGeometry* cap_polygon,
                                      const FaceFrame& frame, double plane_value, double spacing, double margin,
                                      double half_base, int max_per_face);

// A private copy of the template scaled (sxy, sxy, sz), turned for the face and moved to
// position, with double points. Empty (no point) when the result is not a valid mesh.
vtkSmartPointer<vtkPolyData> transform_tenon(vtkPolyData* tenon_template, const Xyz& position,
                                             const std::string& face_name, double sxy, double sz);

// The triangles of a placed copy on one side of the face plane (outward or inward), cut
// exactly at the plane and left open there; points merged within 1e-5 of its diagonal.
// Empty on invalid input or when nothing is left.
vtkSmartPointer<vtkPolyData> clip_half(vtkPolyData* placed, const std::string& face_name, double plane_value,
                                       bool keep_outward);

// The cross-section of a half at the face plane: its open boundary edges within 0.001 mm of
// the plane chained into a polygon in (u, v). Null when there is none or it has no area.
geom::GeosGeom get_exact_footprint(vtkPolyData* half, const std::string& face_name, double plane_value);

// A copy whose triangles are wound consistently and turned so that their area-weighted normals
// add up along direction.
vtkSmartPointer<vtkPolyData> orient_pd_normals(vtkPolyData* mesh, const Xyz& direction);

// The outer ring of every polygon part of the footprints, without the closing point.
std::vector<std::vector<Uv>> footprint_rings(const std::vector<geom::GeosGeom>& footprints);

}  // namespace detail

}  // namespace morcela::surfacic
