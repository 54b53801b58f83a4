#pragma once

// The lap joints of a Split: a lip and groove on every cut face shared with a neighbour box,
// the faces' verdicts passed between the boxes of the run.

#include "lap_joint/lap_curves.hpp"
#include "lap_joint/lap_registry.hpp"
#include "surfacic/part_joints.hpp"

namespace morcela::lap_joint {

class LapJoints final : public surfacic::PartJoints {
public:
    explicit LapJoints(const LapParams& params) : params_(params) {}

    // Every box after the boxes across its positive faces, whose grooves its lips wait for.
    std::vector<planning::CubeSpec> dispatch_order(std::vector<planning::CubeSpec> boxes) const override;
    surfacic::JointedPart join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                                    const surfacic::CapResult& caps,
                                    const std::optional<geom::Rgb>& cap_color) override;
    void begin_box(const planning::CubeSpec& box, const planning::PerFace<int>& parts_per_face) override {
        registry_.expect_parts(box.name, parts_per_face);
    }
    void box_done(const std::string& box) override { registry_.mark_cube_done(box); }
    void abort() override { registry_.abort(); }

private:
    LapParams params_;
    LapRegistry registry_;
};

// The joints of a lap joint run, for SplitJob::lap_joints.
surfacic::PartJointsFactory lap_joints_factory(const LapParams& params);

}  // namespace morcela::lap_joint
