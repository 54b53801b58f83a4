#include "lap_joint/lap_joints.hpp"

#include "lap_joint/lap_part.hpp"

namespace morcela::lap_joint {

std::vector<planning::CubeSpec> LapJoints::dispatch_order(std::vector<planning::CubeSpec> boxes) const {
    return lap_joint::dispatch_order(boxes);
}

surfacic::JointedPart LapJoints::join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                                           const surfacic::CapResult& caps,
                                           const std::optional<geom::Rgb>& cap_color) {
    LapResult lap = apply_lap_to_part(part, box, caps, params_, cap_color, model, &registry_);
    return {lap.piece, lap.lips};
}

surfacic::PartJointsFactory lap_joints_factory(const LapParams& params) {
    return [params] { return std::make_unique<LapJoints>(params); };
}

}  // namespace morcela::lap_joint
