#pragma once

// The lap joints of a Split: a lip and groove on every cut face shared with a neighbour box,
// the faces' verdicts passed between the boxes of the run.

#include "lap_joint/lap_curves.hpp"
#include "lap_joint/lap_part.hpp"
#include "lap_joint/lap_registry.hpp"
#include "surfacic/part_joints.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morcela::lap_joint {

class LapJoints final : public surfacic::PartJoints {
public:
    // budget_points: the points each box's lap surfaces may have (see LapBudget).
    explicit LapJoints(const LapParams& params, std::size_t budget_points = LAP_BOX_BUDGET_POINTS)
        : params_(params), budget_points_(budget_points) {}

    // Every box after the boxes across its positive faces, whose grooves its lips wait for.
    std::vector<planning::CubeSpec> dispatch_order(std::vector<planning::CubeSpec> boxes) const override;
    // A lip waits for the groove across, which the box across digs when it begins.
    bool waits_across_boxes() const override { return true; }
    surfacic::JointedPart join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                                    const surfacic::CapResult& caps,
                                    const std::optional<geom::Rgb>& cap_color) override;
    // Every part's grooves, each face's verdict given, before any lip of the box waits.
    void begin_box(vtkPolyData* model, const planning::CubeSpec& box, const std::vector<vtkPolyData*>& parts,
                   const std::vector<const surfacic::CapResult*>& caps) override;
    void box_done(const std::string& box) override;
    void abort() override { registry_.abort(); }
    double reach_mm() const override;
    const LapParams& params() const { return params_; }

private:
    // The box's budget, made when first asked for.
    std::shared_ptr<LapBudget> budget_of(const std::string& box);

    LapParams params_;
    std::size_t budget_points_;
    LapRegistry registry_;
    std::mutex mutex_;
    std::map<std::pair<std::string, vtkPolyData*>, LapSurfaces> grooves_;  // per box and part, until joined
    std::map<std::string, std::shared_ptr<LapBudget>> budgets_;            // per box, until done
};

// The joints of a lap joint run, for SplitJob::lap_joints.
surfacic::PartJointsFactory lap_joints_factory(const LapParams& params,
                                               std::size_t budget_points = LAP_BOX_BUDGET_POINTS);

}  // namespace morcela::lap_joint
