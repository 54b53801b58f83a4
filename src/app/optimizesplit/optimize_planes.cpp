/*
 * Places and tracks the Optimize handle planes and redraws the preview that belongs to the current
 * mode. refresh_silhouettes is the entry: with Optimize on it settles the handle planes and
 * refreshes the sweep's boxes, otherwise it draws the grid cells that hold material. The handles
 * in ref_planes are shared pointers into the window's plane list, which can change on its own, so
 * they are checked against that list before use. A request arriving during a running refresh only
 * sets refresh_pending, and run_unnested serves it afterwards.
 */
#include "optimizesplit/optimize_planes.hpp"

#include "core/log.hpp"
#include "optimizesplit/box_progress.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "services/presplit_planes.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "view/plane_spec.hpp"
#include "view/plotter.hpp"

#include <QTimer>

#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.optimize_planes"); }

// Indexed by axis number; the letters are the keys of ref_planes.
const char* const LETTERS[3] = {"x", "y", "z"};

void render(OptimizeTool& tool) {
    widgets::guarded_debug(logger(), "Render", [&] { tool.services.render(); });
}

// Planes match by pointer identity, not by position, and a null plane is never in the list.
bool in_list(OptimizeTool& tool, const std::shared_ptr<view::PlaneSpec>& plane) {
    const auto& planes = tool.presplit.presplit_planes();
    return plane && std::find(planes.begin(), planes.end(), plane) != planes.end();
}

// The planes of the list as handle planes when there is exactly one per axis.
void adopt_ref_planes(OptimizeTool& tool) {
    OptimizeState& st = tool._optimize_state;
    // Three handles that are all still listed are kept, even if the list holds further planes;
    // prune_extra_planes deals with those.
    bool valid = st.ref_planes.size() == 3;
    for (const auto& [letter, plane] : st.ref_planes) valid = valid && in_list(tool, plane);
    if (valid) return;
    std::array<std::vector<std::shared_ptr<view::PlaneSpec>>, 3> by_axis;
    for (const auto& plane : tool.presplit.presplit_planes())
        if (plane) by_axis[static_cast<std::size_t>(plane->axis())].push_back(plane);
    // A grid with four x planes, for example, is not adopted, and ref_planes is left as it was.
    for (const auto& list : by_axis)
        if (list.size() != 1) {
            logger().debug("Handle planes not adopted: not one plane per axis");
            return;
        }
    st.ref_planes.clear();
    for (std::size_t a = 0; a < 3; ++a) st.ref_planes[LETTERS[a]] = by_axis[a].front();
}

// Trailing interval length of an axis: the window's cell size, else the panel's size field.
double trailing_length(OptimizeTool& tool, int axis) {
    const double cell = tool.presplit.presplit_cell_size(axis);
    if (cell > 0) return cell;
    return tool.presplit.presplit_size_fields()[static_cast<std::size_t>(axis)];
}

// Turns plane positions into consecutive intervals, the last one closed by the trailing length.
// Positions 20, 0, 20 with a trailing length of 15 give 0 to 20 and 20 to 35. Only exactly equal
// positions are merged, and no positions give no intervals.
std::vector<std::array<double, 2>> axis_intervals(OptimizeTool& tool, int axis, std::vector<double> positions) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::array<double, 2>> out;
    for (std::size_t i = 0; i + 1 < positions.size(); ++i) out.push_back({positions[i], positions[i + 1]});
    if (!positions.empty()) out.push_back({positions.back(), positions.back() + trailing_length(tool, axis)});
    return out;
}

}  // namespace

std::optional<planning::Bounds> body_bounds(const OptimizeTool& tool) {
    vtkPolyData* body = tool.services.body_polydata();
    // VTK reports inverted bounds for data without points, so an empty body is treated like no
    // body.
    if (!body || body->GetNumberOfPoints() == 0) return std::nullopt;
    planning::Bounds b{};
    body->GetBounds(b.data());
    return b;
}

void build_optimize_planes(OptimizeTool& tool) {
    const auto bounds = body_bounds(tool);
    if (!bounds) return;
    const Vec3 steps = tool.presplit.presplit_cut_steps();
    // The cell sizes are recorded because trailing_length reads them later to close the last
    // interval of an axis.
    for (int a = 0; a < 3; ++a) tool.presplit.set_presplit_cell_size(a, steps[static_cast<std::size_t>(a)]);
    OptimizeState& st = tool._optimize_state;
    st.ref_planes.clear();
    const double m = tool.presplit.plane_margin_mm();
    for (int a = 0; a < 3; ++a) {
        const double lo = (*bounds)[static_cast<std::size_t>(2 * a)], hi = (*bounds)[static_cast<std::size_t>(2 * a + 1)];
        // With bounds 0 to 100 and a margin of 2, Centered gives 50, Invert gives 102 and the
        // default is -2. Centered is tested first because Invert may remain checked while greyed.
        const double position =
            is_centered_active(tool) ? (lo + hi) / 2 : is_swap_active(tool) ? hi + m : lo - m;
        st.ref_planes[LETTERS[a]] = tool.presplit.add_presplit_plane(a, position);
    }
    // The map is complete by now, so the refresh keeps these planes as handles and prunes none of
    // them.
    refresh_silhouettes(tool);
    render(tool);
}

bool ensure_ref_planes(OptimizeTool& tool) {
    adopt_ref_planes(tool);
    const OptimizeState& st = tool._optimize_state;
    // Adoption can decline without reporting it, so the result is verified here instead of
    // assumed.
    if (st.ref_planes.size() != 3) return false;
    for (const auto& [letter, plane] : st.ref_planes)
        if (!in_list(tool, plane)) return false;
    return true;
}

void prune_extra_planes(OptimizeTool& tool) {
    const OptimizeState& st = tool._optimize_state;
    // With no handles known, every plane would count as extra and the whole list would be removed.
    if (st.ref_planes.empty()) return;
    // Collected first, because removing a plane changes the list being walked.
    std::vector<std::shared_ptr<view::PlaneSpec>> extra;
    for (const auto& plane : tool.presplit.presplit_planes()) {
        bool handle = false;
        for (const auto& [letter, ref] : st.ref_planes) handle = handle || ref == plane;
        if (!handle) extra.push_back(plane);
    }
    for (const auto& plane : extra) tool.presplit.remove_presplit_plane(plane);
}

void hide_plane_cut_curves(OptimizeTool& tool) {
    for (const auto& plane : tool.presplit.presplit_planes())
        if (plane && plane->intersection_actor) plane->intersection_actor->VisibilityOff();
}

void refresh_silhouettes(OptimizeTool& tool, const std::vector<std::string>& axes) {
    (void)axes;  // the silhouette display is switched off: every axis refreshes through the boxes
    if (!is_presplit_context(tool)) return;
    // Tested before any clearing, so a nested request cannot remove boxes the running refresh is
    // still working on.
    if (OptimizeState& st = tool._optimize_state; st.refreshing) {
        // Asked while the progress box processes events: one more refresh follows this one.
        st.refresh_pending = true;
        return;
    }
    if (!is_optimize_active(tool)) {
        tool._optimize_single_plane_mode = false;
        clear_silhouettes(tool);
        // Also reached when Optimize has just been switched off, once the sweep's boxes are gone.
        refresh_standard_preview(tool);
        return;
    }
    if (!tool.services.body_polydata()) return;
    clear_standard_preview(tool);
    // Adoption comes before pruning, since pruning spares only the planes in ref_planes.
    ensure_ref_planes(tool);
    prune_extra_planes(tool);
    tool._optimize_single_plane_mode = true;
    // Without body arrays there is nothing to sweep, so the box refresh is skipped.
    if (!_ensure_cache(tool)) return;
    hide_plane_cut_curves(tool);
    refresh_cut_boxes(tool);
    render(tool);
}

void _schedule_optimize_refresh(OptimizeTool& tool, int delay_ms) {
    // Created on first use and owned by the tool, then reused.
    if (!tool._optimize_refresh_timer) {
        auto* timer = new QTimer(&tool);
        timer->setObjectName(QStringLiteral("_optimize_refresh_timer"));
        timer->setSingleShot(true);
        // The Optimize sweep (the preview of the occupied cells without it).
        QObject::connect(timer, &QTimer::timeout, &tool, [&tool] { refresh_silhouettes(tool); });
        tool._optimize_refresh_timer = timer;
    }
    // Starting a running timer restarts it: moves at 0, 200 and 400 ms with a delay of 500 give
    // one refresh, at 900 ms.
    tool._optimize_refresh_timer->start(delay_ms);
}

void clear_silhouettes(OptimizeTool& tool) {
    tool._optimize_single_plane_mode = false;
    clear_cut_boxes(tool);
    clear_standard_preview(tool);
    render(tool);
}

void clear_standard_preview(OptimizeTool& tool) {
    view::Plotter* plt = tool.services.plotter();
    for (const auto& prop : tool._standard_box_actors)
        widgets::guarded_error(logger(), "Failed to remove a preview box actor", [&] {
            if (prop && plt && plt->renderer()) plt->renderer()->RemoveViewProp(prop);
        });
    // The list is emptied even without a plotter; the wireframe is also removed by its name below.
    tool._standard_box_actors.clear();
    if (plt) widgets::guarded_debug(logger(), "Preview wireframe", [&] { plt->remove_actor(STANDARD_WIREFRAME, false); });
}

namespace {
void standard_preview(OptimizeTool& tool);
}

void refresh_standard_preview(OptimizeTool& tool) {
    // The progress box can process events during the computation, so this goes through the guard
    // against nested refreshes.
    run_unnested(tool, [&tool] { standard_preview(tool); });
}

namespace {

// Groups the plane coordinates by axis, turns them into intervals and tests every x, y, z
// combination for material. The old preview goes first, so an early return leaves no outdated
// boxes.
void standard_preview(OptimizeTool& tool) {
    clear_standard_preview(tool);
    if (is_optimize_active(tool)) return;
    if (!tool.services.body_polydata()) return _set_boxes_overlay_text(tool, "");
    std::array<std::vector<double>, 3> positions;
    for (const auto& plane : tool.presplit.presplit_planes())
        if (plane) positions[static_cast<std::size_t>(plane->axis())].push_back(plane->coordinate());
    std::array<std::vector<std::array<double, 2>>, 3> intervals;
    for (int a = 0; a < 3; ++a) {
        intervals[static_cast<std::size_t>(a)] = axis_intervals(tool, a, positions[static_cast<std::size_t>(a)]);
        // An axis without planes has no interval, hence no cells; the HUD line is emptied too.
        if (intervals[static_cast<std::size_t>(a)].empty()) return _set_boxes_overlay_text(tool, "");
    }
    const auto arrays = _ensure_cache(tool);
    if (!arrays) return;
    OptimizeState& st = tool._optimize_state;
    // Reset so that the mask count logged at the end covers this refresh alone.
    st.counters = MaskCounters{};
    std::vector<std::array<double, 6>> boxes;
    {
        // The inner scope ends the progress box before the wireframe is built.
        BoxProgress progress(tool.services.window_widget(), static_cast<int>(intervals[0].size()),
                             widgets::translated("optimize progress", "Computing cut preview..."));
        for (const auto& [x0, x1] : intervals[0]) {
            // One mask per x interval serves all its y and z cells: 4, 3 and 2 intervals need 4
            // masks for 24 cells.
            const auto mask = slab_filled_mask(*arrays, mask_rasterizer(tool), 0, x0, x1, true, &st.counters);
            // Stepping before the mask test keeps the progress moving over slabs that yield no
            // mask.
            progress.step();
            if (!mask) continue;
            const RectOccupancy occupied(*mask);
            for (const auto& [y0, y1] : intervals[1])
                for (const auto& [z0, z1] : intervals[2])
                    if (occupied(y0, y1, z0, z1)) boxes.push_back({x0, x1, y0, y1, z0, z1});
        }
    }
    if (auto actor = _boxes_wireframe(tool, boxes, STANDARD_WIREFRAME)) tool._standard_box_actors.push_back(actor);
    // New actors must follow the Hide state, or a refresh would bring hidden boxes back.
    if (!tool.presplit.presplit_planes_shown()) set_preview_boxes_visibility(tool, false);
    _set_boxes_overlay_text(tool, widgets::translated("presplit", "Parts to Print: {count}",
                                                 {{"count", static_cast<long long>(boxes.size())}})
                                      .toStdString());
    logger().debug("Standard preview: ", boxes.size(), " of ",
                   intervals[0].size() * intervals[1].size() * intervals[2].size(), " cells, ", st.counters.slabs,
                   " masks");
    render(tool);
}

}  // namespace

}  // namespace morcela::optimizesplit
