#pragma once

// A cut plane of the PreSplit and its display objects in the 3D view.

#include "planning/plane_sections.hpp"
#include "planning/planes.hpp"

#include <vtkActor.h>
#include <vtkPlane.h>
#include <vtkSmartPointer.h>

#include <optional>
#include <string>

namespace morcela::view {

// A cut plane and its display objects. The section lines come from the window's shared
// plane sectioner instead of a cutter per plane; vtk_plane only records the cut.
struct PlaneSpec {
    planning::Vec3 normal{};
    planning::Vec3 position{};
    std::string color;
    vtkSmartPointer<vtkActor> plane_actor;
    vtkSmartPointer<vtkActor> intersection_actor;
    vtkSmartPointer<vtkPlane> vtk_plane;
    bool has_cutter = false;
    planning::AxisSectionStats section{};  // of the last cut
    long long section_points = 0;
    // Names of the quad and the lines in the plotter.
    std::string quad_name;
    std::string lines_name;
    // Looks saved while highlighted, dimmed or hovered, and the drag outline.
    std::optional<double> _drag_original_alpha;
    std::optional<double> _drag_original_lw;
    std::optional<double> _dim_saved_alpha;
    std::optional<double> _dim_saved_line_alpha;
    std::optional<double> _hover_saved_alpha;
    vtkSmartPointer<vtkActor> _outline_actor;

    int axis() const { return planning::axis_of_normal(normal); }
    double coordinate() const { return position[static_cast<std::size_t>(axis())]; }
    bool operator==(const PlaneSpec& other) const {
        return normal == other.normal && position == other.position && color == other.color;
    }
};

}  // namespace morcela::view
