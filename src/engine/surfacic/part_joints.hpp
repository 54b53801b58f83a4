#pragma once

// What closes the clipped parts of a box once their caps are known: flat caps, pyramid tenons
// or another joint on the faces shared with a neighbour box. One object serves every box of a
// Split, from several threads at once.

#include "geom/indexed_mesh.hpp"
#include "planning/cubes.hpp"
#include "surfacic/caps.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

struct JointedPart {
    vtkSmartPointer<vtkPolyData> piece;  // the closed part; null leaves the part as it was
    int joint_count = 0;                 // joints placed on the part's positive faces
    // Volume the joints add (tenons, lips) less what they take (sockets, grooves), against the
    // part closed by flat caps, measured on the joints' own surfaces (mm³).
    double volume_change = 0.0;
    // Boxes holding the joints' own surfaces (x, y, z min then max): where the check looks for
    // crossings besides the flat caps.
    std::vector<std::array<Xyz, 2>> zones;
};

class PartJoints {
public:
    virtual ~PartJoints() = default;
    // The boxes in the order their tasks are started; unchanged unless a box must wait for others.
    virtual std::vector<planning::CubeSpec> dispatch_order(std::vector<planning::CubeSpec> boxes) const {
        return boxes;
    }
    // Whether join_part may wait for other boxes' begin_box: the runner then begins every box
    // before it joins any, so that no thread waits on a box not yet begun.
    virtual bool waits_across_boxes() const { return false; }
    // A box is about to join its parts (each with its caps, which outlive the joins); the joints
    // may start on all of them before the first join_part.
    virtual void begin_box(vtkPolyData* /*model*/, const planning::CubeSpec& /*box*/,
                           const std::vector<vtkPolyData*>& /*parts*/, const std::vector<const CapResult*>& /*caps*/) {}
    // Caps and joints of one part of a box welded to it; model is the whole model of the Split.
    virtual JointedPart join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                                  const CapResult& caps, const std::optional<geom::Rgb>& cap_color) = 0;
    // How far from a box face the joints' surfaces go, on either side of its plane (mm).
    virtual double reach_mm() const { return 0.0; }
    // The task of a box has ended, however it ended.
    virtual void box_done(const std::string& /*box*/) {}
    // The Split stops: the boxes not started never will be.
    virtual void abort() {}
};

// Makes the joints of one Split run.
using PartJointsFactory = std::function<std::unique_ptr<PartJoints>()>;

}  // namespace morcela::surfacic
