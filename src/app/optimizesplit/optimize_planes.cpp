#include "optimizesplit/optimize_planes.hpp"

#include "core/log.hpp"
#include "optimizesplit/box_progress.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"

#include <QDoubleSpinBox>
#include <QSpinBox>

#include <vtkActor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.optimize_planes"); }

const char* const LETTERS[3] = {"x", "y", "z"};

void render(MainWindow& win) {
    if (win.plt) ui::guarded_debug(logger(), "Render", [&] { win.plt->render(); });
}

bool in_list(const MainWindow& win, const std::shared_ptr<planning::PlaneSpec>& plane) {
    return plane && std::find(win.planes.begin(), win.planes.end(), plane) != win.planes.end();
}

// The planes of the list as handle planes when there is exactly one per axis.
void adopt_ref_planes(MainWindow& win) {
    OptimizeState& st = optimize_state(win);
    bool valid = st.ref_planes.size() == 3;
    for (const auto& [letter, plane] : st.ref_planes) valid = valid && in_list(win, plane);
    if (valid) return;
    std::array<std::vector<std::shared_ptr<planning::PlaneSpec>>, 3> by_axis;
    for (const auto& plane : win.planes)
        if (plane) by_axis[static_cast<std::size_t>(plane->axis())].push_back(plane);
    for (const auto& list : by_axis)
        if (list.size() != 1) {
            logger().debug("Handle planes not adopted: not one plane per axis");
            return;
        }
    st.ref_planes.clear();
    for (std::size_t a = 0; a < 3; ++a) st.ref_planes[LETTERS[a]] = by_axis[a].front();
}

// Trailing interval length of an axis: the window's cell size, else the panel's size field.
double trailing_length(MainWindow& win, int axis) {
    const double cell = axis == 0 ? win.cube_size_x : axis == 1 ? win.cube_size_y : win.cube_size_z;
    if (cell > 0) return cell;
    return ui::size_fields(win)[static_cast<std::size_t>(axis)];
}

std::vector<std::array<double, 2>> axis_intervals(MainWindow& win, int axis, std::vector<double> positions) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::array<double, 2>> out;
    for (std::size_t i = 0; i + 1 < positions.size(); ++i) out.push_back({positions[i], positions[i + 1]});
    if (!positions.empty()) out.push_back({positions.back(), positions.back() + trailing_length(win, axis)});
    return out;
}

}  // namespace

void build_optimize_planes(MainWindow& win) {
    const auto bounds = ui::body_bounds(win);
    if (!bounds) return;
    const Vec3 steps = ui::cut_step_sizes(win);
    for (int a = 0; a < 3; ++a) ui::set_cell_size(win, a, steps[static_cast<std::size_t>(a)]);
    OptimizeState& st = optimize_state(win);
    st.ref_planes.clear();
    const double m = win.PLANE_MARGIN_MM;
    for (int a = 0; a < 3; ++a) {
        const double lo = (*bounds)[static_cast<std::size_t>(2 * a)], hi = (*bounds)[static_cast<std::size_t>(2 * a + 1)];
        const double position = is_centered_active(win) ? (lo + hi) / 2 : is_swap_active(win) ? hi + m : lo - m;
        st.ref_planes[LETTERS[a]] = ui::_create_plane(win, a, position);
    }
    refresh_silhouettes(win);
    render(win);
}

bool ensure_ref_planes(MainWindow& win) {
    adopt_ref_planes(win);
    const OptimizeState& st = optimize_state(win);
    if (st.ref_planes.size() != 3) return false;
    for (const auto& [letter, plane] : st.ref_planes)
        if (!in_list(win, plane)) return false;
    return true;
}

void prune_extra_planes(MainWindow& win) {
    const OptimizeState& st = optimize_state(win);
    if (st.ref_planes.empty()) return;
    std::vector<std::shared_ptr<planning::PlaneSpec>> extra;
    for (const auto& plane : win.planes) {
        bool handle = false;
        for (const auto& [letter, ref] : st.ref_planes) handle = handle || ref == plane;
        if (!handle) extra.push_back(plane);
    }
    for (const auto& plane : extra) ui::_remove_plane(win, plane);
}

void hide_plane_cut_curves(MainWindow& win) {
    for (const auto& plane : win.planes)
        if (plane && plane->intersection_actor) plane->intersection_actor->VisibilityOff();
}

void refresh_silhouettes(MainWindow& win, const std::vector<std::string>& axes) {
    (void)axes;  // the silhouette display is switched off: every axis refreshes through the boxes
    if (!is_presplit_context(win)) return;
    if (OptimizeState& st = optimize_state(win); st.refreshing) {
        // Asked while the progress box processes events: one more refresh follows this one.
        st.refresh_pending = true;
        return;
    }
    if (!is_optimize_active(win)) {
        win._optimize_single_plane_mode = false;
        clear_silhouettes(win);
        refresh_standard_preview(win);
        return;
    }
    if (!win.polydata) return;
    clear_standard_preview(win);
    ensure_ref_planes(win);
    prune_extra_planes(win);
    win._optimize_single_plane_mode = true;
    if (!_ensure_cache(win)) return;
    hide_plane_cut_curves(win);
    refresh_cut_boxes(win);
    render(win);
}

void clear_silhouettes(MainWindow& win) {
    win._optimize_single_plane_mode = false;
    clear_cut_boxes(win);
    clear_standard_preview(win);
    render(win);
}

void clear_standard_preview(MainWindow& win) {
    for (const auto& prop : win._standard_box_actors)
        ui::guarded_error(logger(), "Failed to remove a preview box actor", [&] {
            if (prop && win.plt && win.plt->renderer()) win.plt->renderer()->RemoveViewProp(prop);
        });
    win._standard_box_actors.clear();
    if (win.plt) ui::guarded_debug(logger(), "Preview wireframe", [&] { win.plt->remove_actor(STANDARD_WIREFRAME, false); });
}

namespace {
void standard_preview(MainWindow& win);
}

void refresh_standard_preview(MainWindow& win) {
    run_unnested(win, [&win] { standard_preview(win); });
}

namespace {

void standard_preview(MainWindow& win) {
    clear_standard_preview(win);
    if (is_optimize_active(win)) return;
    if (!win.polydata) return _set_boxes_overlay_text(win, "");
    std::array<std::vector<double>, 3> positions;
    for (const auto& plane : win.planes)
        if (plane) positions[static_cast<std::size_t>(plane->axis())].push_back(plane->coordinate());
    std::array<std::vector<std::array<double, 2>>, 3> intervals;
    for (int a = 0; a < 3; ++a) {
        intervals[static_cast<std::size_t>(a)] = axis_intervals(win, a, positions[static_cast<std::size_t>(a)]);
        if (intervals[static_cast<std::size_t>(a)].empty()) return _set_boxes_overlay_text(win, "");
    }
    const auto arrays = _ensure_cache(win);
    if (!arrays) return;
    OptimizeState& st = optimize_state(win);
    st.counters = MaskCounters{};
    std::vector<std::array<double, 6>> boxes;
    {
        BoxProgress progress(&win, static_cast<int>(intervals[0].size()),
                             ui::translated("optimize progress", "Computing cut preview..."));
        for (const auto& [x0, x1] : intervals[0]) {
            const auto mask = slab_filled_mask(*arrays, mask_rasterizer(win), 0, x0, x1, true, &st.counters);
            progress.step();
            if (!mask) continue;
            const RectOccupancy occupied(*mask);
            for (const auto& [y0, y1] : intervals[1])
                for (const auto& [z0, z1] : intervals[2])
                    if (occupied(y0, y1, z0, z1)) boxes.push_back({x0, x1, y0, y1, z0, z1});
        }
    }
    if (auto actor = _boxes_wireframe(win, boxes, STANDARD_WIREFRAME)) win._standard_box_actors.push_back(actor);
    if (!win.planes_visible) ui::set_preview_boxes_visibility(win, false);
    _set_boxes_overlay_text(win, ui::translated("presplit", "Parts to Print: {count}",
                                                {{"count", static_cast<long long>(boxes.size())}})
                                     .toStdString());
    logger().debug("Standard preview: ", boxes.size(), " of ",
                   intervals[0].size() * intervals[1].size() * intervals[2].size(), " cells, ", st.counters.slabs,
                   " masks");
    render(win);
}

}  // namespace

}  // namespace morcela::optimizesplit
