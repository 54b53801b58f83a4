#pragma once

// What a tool of the PreSplit (Optimize) reaches of its cut planes, its panel and its HUD.
// The PreSplit tool implements it.

#include "planning/cubes.hpp"

#include <memory>
#include <vector>

class QBoxLayout;
class QWidget;

namespace morcela::view {
struct PlaneSpec;
}

namespace morcela::services {

class PresplitPlanes {
public:
    virtual ~PresplitPlanes() = default;

    // PreSplit is the current mode or the one being entered.
    virtual bool presplit_context() = 0;
    // Builds PreSplit's planes and boxes again when PreSplit is the current mode with a body.
    virtual void rebuild_presplit_if_shown() = 0;
    // Rewrites the text lines of PreSplit's HUD.
    virtual void refresh_presplit_hud() = 0;
    // Lays PreSplit's HUD out again when PreSplit is the current mode.
    virtual void relayout_presplit_hud() = 0;
    // The layout of PreSplit's options panel and its "Move Planes Step" group; null before
    // the form is built.
    virtual QBoxLayout* presplit_panel_layout() = 0;
    virtual QWidget* plane_step_group() = 0;
    // The cut planes in the view, in their order.
    virtual const std::vector<std::shared_ptr<view::PlaneSpec>>& presplit_planes() = 0;
    // Adds a plane across the body's margin box at coordinate on axis (0 X, 1 Y, 2 Z).
    virtual std::shared_ptr<view::PlaneSpec> add_presplit_plane(int axis, double coordinate) = 0;
    virtual void remove_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane) = 0;
    // Moves a plane to a coordinate of its axis, no limit applied.
    virtual void move_presplit_plane(const std::shared_ptr<view::PlaneSpec>& plane, double coordinate) = 0;
    // The planes and preview boxes are shown (Hide flips it).
    virtual bool presplit_planes_shown() = 0;
    virtual void toggle_presplit_planes_shown() = 0;
    // The margin (mm) between the body and the outermost planes.
    virtual double plane_margin_mm() = 0;
    // The cut steps per axis: the size fields less the joint's protrusion.
    virtual planning::Vec3 presplit_cut_steps() = 0;
    // The X, Y, Z size fields (0 for a missing one).
    virtual planning::Vec3 presplit_size_fields() = 0;
    // The cell size of an axis of the current planes; 0 while unknown.
    virtual double presplit_cell_size(int axis) = 0;
    virtual void set_presplit_cell_size(int axis, double size) = 0;
    // The boxes a Split cuts.
    virtual void set_split_boxes(std::vector<planning::CubeSpec> boxes) = 0;
};

}  // namespace morcela::services
