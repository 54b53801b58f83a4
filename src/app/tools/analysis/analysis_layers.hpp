#pragma once

// The scene objects of a displayed analysis: the bodies (one merged mesh with a colour per
// component), and one group of actors per defect layer. Every layer is a single poly data
// filled from the result's flat arrays in one copy; no object per segment, point or face.

#include "analyse/analysis_result.hpp"

#include <vtkActor.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class vtkProp;

namespace morcela::tools {

// The layer keys, in display order.
inline constexpr std::array<const char*, 9> ANALYSIS_LAYER_KEYS{
    "bodies", "open_edges", "non_manifold", "pinched", "self_intersections",
    "si_segments", "foldovers", "overlaps", "collisions"};

inline constexpr char ANALYSIS_BODY_GREY[] = "#f0f0f0";
inline constexpr double ANALYSIS_BODY_EDGE_WIDTH = 0.5;

using Rgb8 = std::array<std::uint8_t, 3>;

// "#rrggbb" or a colour name of the 3D view ("red", "orange"...) as 0..1 RGB; black when unknown.
std::array<double, 3> analysis_colour(const std::string& name);

// One line actor for N segments (rows: start x, y, z, end x, y, z), unlit.
vtkSmartPointer<vtkActor> _segments_actor(const analyse::SegmentArray& segments, const std::string& colour,
                                          double line_width);
// One actor drawing the points, size in pixels.
vtkSmartPointer<vtkActor> points_actor(const analyse::PointArray& points, const std::string& colour, double point_size);
// A face set in one colour; edge_width 0 draws no edges.
vtkSmartPointer<vtkActor> faces_actor(const analyse::MeshComponent& faces, const std::string& colour, double edge_width);
// The halo of a face layer: the neighbouring faces, opaque at the vertices they share with the
// faulty faces (inner) and fading to transparent elsewhere. Marked as a halo.
vtkSmartPointer<vtkActor> _halo_actor(const analyse::MeshComponent& halo, const std::vector<std::uint8_t>& inner,
                                      const Rgb8& rgb);
// True for an actor made by _halo_actor.
bool is_analysis_halo(vtkProp* prop);

// The bodies of a result as one actor, with what the navigation needs of it.
struct BodiesScene {
    vtkSmartPointer<vtkActor> actor;  // null without components
    // Several components only: RGBA per cell as built, components by face count (largest
    // first, ties in result order), and the cell range [start, end) of each, in that order.
    std::vector<std::uint8_t> base_colors;
    std::vector<int> order;
    std::vector<std::pair<vtkIdType, vtkIdType>> cell_ranges;
};
BodiesScene build_bodies_scene(const std::vector<analyse::MeshComponent>& components);
// HSV (hue in turns) to RGB, each channel the integer part of 255 times its component.
Rgb8 hsv_rgb8(double h, double s, double v);
// RGB of component i of n: HSV (i / n, 0.85, 0.95).
Rgb8 body_colour(std::size_t i, std::size_t n);

// The defect layers' actors in drawing order, each with its layer key. A failure of one actor
// is logged and leaves it out.
std::vector<std::pair<std::string, vtkSmartPointer<vtkActor>>> build_defect_layers(const analyse::AnalysisResult& result);

// The most frequent (R, G, B) of rows of at least three bytes (stride bytes apart); on equal
// counts the smallest packed R*65536+G*256+B. {0,0,0} for no rows.
Rgb8 _most_frequent_rgb(const std::vector<std::uint8_t>& rgb, std::size_t stride = 3);
// One colour per face from per-vertex colours (three bytes per vertex): the colour held by at
// least two corners, the first corner's when all differ. Throws std::out_of_range on a bad index.
std::vector<Rgb8> _faces_rgb(const std::vector<Rgb8>& vertex_rgb, const analyse::FaceArray& faces);

}  // namespace morcela::tools
