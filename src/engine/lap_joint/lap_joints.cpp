/*
 * Digs the grooves of a box's parts first and adds the lips later, part by part, so that a lip can
 * wait for the groove across. begin_box keeps the groove surfaces under box name and part pointer,
 * join_part takes them out and finishes the piece, and box_done drops what is left. One mutex
 * guards both maps, and the parts of a box share one point budget.
 */
#include "lap_joint/lap_joints.hpp"

#include "lap_joint/lap_part.hpp"
#include "lap_joint/lap_surfaces.hpp"

#include <algorithm>

#include <optional>

namespace morcela::lap_joint {

std::vector<planning::CubeSpec> LapJoints::dispatch_order(std::vector<planning::CubeSpec> boxes) const {
    return lap_joint::dispatch_order(boxes);
}

void LapJoints::begin_box(vtkPolyData* model, const planning::CubeSpec& box, const std::vector<vtkPolyData*>& parts,
                          const std::vector<const surfacic::CapResult*>& caps) {
    planning::PerFace<int> parts_per_face{};
    // Two parts capped on the same face count as 2; the registry must know this before lap_grooves
    // publishes a verdict.
    for (const surfacic::CapResult* c : caps)
        for (planning::BoxFace face : planning::BOX_FACES)
            if (c && c->polygons[face]) ++parts_per_face[face];
    registry_.expect_parts(box.name, parts_per_face);
    const std::shared_ptr<LapBudget> budget = budget_of(box.name);
    for (std::size_t i = 0; i < parts.size() && i < caps.size(); ++i) {
        if (!caps[i]) continue;
        LapSurfaces grooves = lap_grooves(parts[i], box, *caps[i], params_, model, &registry_, budget.get());
        // Locked only to store: budget_of takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        grooves_[{box.name, parts[i]}] = std::move(grooves);
    }
}

void LapJoints::box_done(const std::string& box) {
    registry_.mark_cube_done(box);
    std::lock_guard lock(mutex_);
    std::erase_if(grooves_, [&](const auto& entry) { return entry.first.first == box; });
    // A caller still holding the shared_ptr keeps its budget alive.
    budgets_.erase(box);
}

std::shared_ptr<LapBudget> LapJoints::budget_of(const std::string& box) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<LapBudget>& budget = budgets_[box];
    if (!budget) budget = std::make_shared<LapBudget>(budget_points_);
    return budget;
}

surfacic::JointedPart LapJoints::join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box,
                                           const surfacic::CapResult& caps,
                                           const std::optional<geom::Rgb>& cap_color) {
    std::optional<LapSurfaces> grooves;
    {
        // The lock ends before lap_lips, which may wait for another box whose begin_box needs this
        // mutex.
        std::lock_guard lock(mutex_);
        if (auto it = grooves_.find({box.name, part}); it != grooves_.end()) {
            grooves = std::move(it->second);
            grooves_.erase(it);
        }
    }
    const std::shared_ptr<LapBudget> budget = budget_of(box.name);
    // Without stored grooves for this exact pointer, grooves and lips are both made here.
    LapResult lap = grooves ? lap_lips(part, box, caps, params_, cap_color, model, &registry_, std::move(*grooves),
                                       budget.get())
                            : apply_lap_to_part(part, box, caps, params_, cap_color, model, &registry_, budget.get());
    return {lap.piece, lap.lips, lap.volume_change, std::move(lap.zones)};
}

double LapJoints::reach_mm() const {
    if (!params_.usable()) return 0.0;
    // The groove is wider than the lip by the clearance: 5 mm and 0.2 mm give 5.2 mm.
    return std::max(params_.height_mm, groove_depth(params_.height_mm, params_.width_mm + params_.clearance_mm)) +
           CHAMFER_MM;
}

surfacic::PartJointsFactory lap_joints_factory(const LapParams& params, std::size_t budget_points) {
    return [params, budget_points] { return std::make_unique<LapJoints>(params, budget_points); };
}

}  // namespace morcela::lap_joint
