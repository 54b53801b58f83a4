/*
 * Keeps the optimised cut boxes in step with the body, the handle planes and the tool's options.
 * refresh_cut_boxes gets the body arrays from _ensure_cache, sweeps the axes whose memoised key
 * has changed, lets pick_winner choose among the results, and then updates the HUD line, the boxes
 * to split and the wireframe. The state shared by these steps lives in tool._optimize_state:
 * arrays, memo, winner, rasteriser and the record of what is displayed. An axis takes part only
 * while its handle plane is in the plane list. Removing the wireframe leaves the memo alone, so
 * unchanged axes need no new sweep.
 */
#include "optimizesplit/optimize_boxes.hpp"

#include "core/log.hpp"
#include "optimizesplit/box_progress.hpp"
#include "optimizesplit/offscreen_mask.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "services/presplit_planes.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "view/gl_renderer.hpp"
#include "view/plane_spec.hpp"
#include "view/plotter.hpp"

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <chrono>
#include <random>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.optimize_boxes"); }

constexpr int BOX_LINE_WIDTH = 1;
const char* const AXIS_LETTERS[3] = {"x", "y", "z"};

void render(OptimizeTool& tool) {
    widgets::guarded_debug(logger(), "Render", [&] { tool.services.render(); });
}

// Point indexes of triangle cells, from the cell array's own storage; false when a cell is
// not a triangle.
template <typename Array>
bool read_triangles(Array* offsets, Array* conn, std::vector<std::int32_t>& faces) {
    // The offsets array has one entry more than there are cells, so a single entry means no cell,
    // which counts as success with no faces.
    const vtkIdType n = offsets->GetNumberOfValues() - 1;
    if (n <= 0) return true;
    const auto* off = offsets->GetPointer(0);
    const auto* ids = conn->GetPointer(0);
    faces.resize(static_cast<std::size_t>(n) * 3);
    for (vtkIdType c = 0; c < n; ++c) {
        // On this return faces is only partly filled; read_body then discards everything.
        if (off[c + 1] - off[c] != 3) return false;
        for (vtkIdType k = 0; k < 3; ++k)
            faces[static_cast<std::size_t>(3 * c + k)] = static_cast<std::int32_t>(ids[off[c] + k]);
    }
    return true;
}

// The body's points and triangles; none when a polygon is not a triangle.
std::shared_ptr<BodyArrays> read_body(vtkPolyData* body) {
    vtkPoints* pts = body->GetPoints();
    vtkCellArray* polys = body->GetPolys();
    const vtkIdType np = pts ? pts->GetNumberOfPoints() : 0;
    std::vector<double> points(static_cast<std::size_t>(np) * 3);
    // Float and double buffers are copied in one go; other point types go through GetPoint one by
    // one. Without points np is 0, and the last branch copies nothing.
    if (auto* f = pts ? vtkFloatArray::SafeDownCast(pts->GetData()) : nullptr) {
        std::copy(f->GetPointer(0), f->GetPointer(0) + 3 * np, points.begin());
    } else if (auto* d = pts ? vtkDoubleArray::SafeDownCast(pts->GetData()) : nullptr) {
        std::copy(d->GetPointer(0), d->GetPointer(0) + 3 * np, points.begin());
    } else {
        for (vtkIdType i = 0; i < np; ++i) pts->GetPoint(i, &points[3 * static_cast<std::size_t>(i)]);
    }
    std::vector<std::int32_t> faces;
    if (polys && polys->GetNumberOfCells() > 0) {
        // VTK stores cell indexes in 32 or 64 bits, and the arrays of the matching width must be
        // asked for.
        const bool triangles = polys->IsStorage64Bit()
                                   ? read_triangles(polys->GetOffsetsArray64(), polys->GetConnectivityArray64(), faces)
                                   : read_triangles(polys->GetOffsetsArray32(), polys->GetConnectivityArray32(), faces);
        if (!triangles) return nullptr;
    }
    return std::make_shared<BodyArrays>(std::move(points), std::move(faces));
}

// Gathers the inputs a sweep is memoised under. An axis without an anchor has no key, and
// refresh_once then leaves it out of the sweeps.
std::optional<SweepKey> key_of(OptimizeTool& tool, int axis, const BodyKey& body, const Vec3& steps) {
    const auto anchor = optimize_axis_anchor(tool, axis);
    if (!anchor) return std::nullopt;
    return SweepKey{body, *anchor, steps, is_centered_active(tool), is_swap_active(tool), is_equal_pieces_active(tool)};
}

// The settings come from the key and not from the tool, so a sweep runs with the same values it is
// stored under, even if the user changes an option while the progress box processes events.
SweepOptions options_of(const SweepKey& key, double margin) {
    SweepOptions o;
    o.steps = key.steps;
    o.margin = margin;
    o.centered = key.centered;
    o.invert = key.invert;
    o.equal_pieces = key.equal_pieces;
    return o;
}

QString refusal_text(const SweepRefused& e) {
    const std::string axis = planning::axis_upper_letter(e.axis());
    if (e.kind() == SweepRefused::Kind::TooManySlabs)
        return widgets::translated("optimize progress",
                                   "The {axis} sweep would need more than {max} slabs: use larger pieces.",
                                   {{"axis", axis}, {"max", static_cast<long long>(MAX_SLABS)}});
    return widgets::translated("optimize progress",
                               "The {axis} sweep leaves a piece larger than the printer beyond its handle plane: move the "
                               "plane out of the model or use Centered.",
                               {{"axis", axis}});
}

// Removes the drawing and the winner but keeps the memo, so a later refresh with equal keys can
// pick a winner again without sweeping.
void drop_winner(OptimizeTool& tool, const std::string& hud) {
    clear_cut_boxes(tool);
    tool._optimize_state.winner.reset();
    _set_boxes_overlay_text(tool, hud);
}

// Works in three passes: find the stale axes, sweep them under a progress box, then choose and
// show the winner. The stale axes come first because the progress box needs its total before any
// sweep starts.
void refresh_once(OptimizeTool& tool) {
    services::WindowServices& window = tool.services;
    OptimizeState& st = tool._optimize_state;
    st.refusal.clear();
    if (!is_optimize_active(tool) || !window.body_polydata()) return drop_winner(tool, "");
    // This local shared pointer keeps the arrays alive through the sweeps even if the state's own
    // reference is reset meanwhile. A non-null result also means that cache_key is set, which the
    // loop below relies on.
    const std::shared_ptr<BodyArrays> arrays = _ensure_cache(tool);
    if (!arrays) return drop_winner(tool, "");
    // Reset on each run that gets this far, so the figures logged at the end cover this refresh
    // alone.
    st.counters = MaskCounters{};
    const Vec3 steps = tool.presplit.presplit_cut_steps();
    const double margin = tool.presplit.plane_margin_mm();

    std::array<std::optional<SweepKey>, 3> keys;
    std::array<bool, 3> stale{};
    int total = 0;
    for (int a = 0; a < 3; ++a) {
        const auto i = static_cast<std::size_t>(a);
        keys[i] = key_of(tool, a, *st.cache_key, steps);
        if (!keys[i]) {
            // Without a handle plane the old result must go, or it could be taken for a current
            // one.
            st.memo[i].reset();
            continue;
        }
        stale[i] = !st.memo[i] || !(st.memo[i]->key == *keys[i]);
        if (stale[i]) {
            const auto& b = arrays->bounds();
            // The bounds hold a minimum and a maximum per axis: y, with i = 1, reads b[2] and
            // b[3]. Axes that are not stale add nothing to the total.
            total += estimate_slab_count(keys[i]->anchor, steps[i], b[2 * i], b[2 * i + 1], options_of(*keys[i], margin));
        }
    }
    {
        // The enclosing block ends the box's life, and so closes it, before the winner is chosen
        // and drawn.
        BoxProgress progress(window.window_widget(), total,
                             widgets::translated("optimize progress", "Computing optimized cut boxes..."));
        for (int a = 0; a < 3; ++a) {
            const auto i = static_cast<std::size_t>(a);
            if (!keys[i] || !stale[i]) continue;
            MemoEntry entry{*keys[i], nullptr, {}};
            try {
                auto sweep = sweep_axis_boxes(*arrays, mask_rasterizer(tool), a, keys[i]->anchor,
                                              options_of(*keys[i], margin), [&] { progress.step(); }, &st.counters);
                if (sweep) entry.sweep = std::make_shared<Sweep>(std::move(*sweep));
            } catch (const SweepRefused& e) {
                logger().warning("Optimize sweep refused: ", e.what());
                entry.refused = refusal_text(e).toStdString();
            }
            // A refusal is memoised like a result, so an unchanged key neither repeats the sweep
            // nor loses its message. An axis with neither is not stored and is tried again at the
            // next refresh.
            if (entry.sweep || !entry.refused.empty()) st.memo[i] = std::move(entry);
            else st.memo[i].reset();
        }
    }

    std::array<const Sweep*, 3> sweeps{};
    std::string refused;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!keys[i] || !st.memo[i]) continue;
        // The pointer stays null for a refused axis. The first refusal in x, y, z order is kept,
        // but it is shown only when no axis wins.
        sweeps[i] = st.memo[i]->sweep.get();
        if (!st.memo[i]->refused.empty() && refused.empty()) refused = st.memo[i]->refused;
    }
    const std::optional<int> winner = pick_winner(sweeps);
    if (!winner) {
        if (!refused.empty()) {
            // No axis gives a sound plan: tell the user rather than cut part of the model away.
            st.refusal = refused;
            drop_winner(tool, widgets::translated("presplit", "No optimized plan: {reason}", {{"reason", refused}}).toStdString());
        } else {
            logger().info("Optimize: no computable axis");
            drop_winner(tool, "");
        }
        // Takes away the boxes that an earlier winner may have left for the Split.
        tool.presplit.set_split_boxes({});
        return;
    }
    const auto w = static_cast<std::size_t>(*winner);
    // The winner shares the memo's sweep, so it stays valid if that memo entry is reset later.
    st.winner = st.memo[w]->sweep;
    _set_boxes_overlay_text(tool, widgets::translated("presplit", "Parts to Print: {count} ({detail})",
                                                 {{"count", static_cast<long long>(st.winner->boxes.size())},
                                                  {"detail", boxes_detail(sweeps)}})
                                      .toStdString());
    const std::pair<int, SweepKey> shown{*winner, *keys[w]};
    // Same winner, same key and an actor still in the list: the wireframe and its random colours
    // stay, and only the boxes to split are handed over again. If the actor list is empty, the
    // drawing is rebuilt even when the key matches.
    if (st.displayed && *st.displayed == shown && !tool._optimize_box_actors.empty()) {
        tool.presplit.set_split_boxes(build_optimize_cubes(tool).value_or(std::vector<planning::CubeSpec>{}));
        return;
    }
    clear_cut_boxes(tool);
    tool.presplit.set_split_boxes(build_optimize_cubes(tool).value_or(std::vector<planning::CubeSpec>{}));
    logger().info("Optimize masks: ", st.counters.slabs, " slabs, select ", st.counters.select_s, " s, render ",
                  st.counters.render_s, " s, fill ", st.counters.fill_s, " s");
    if (auto actor = _boxes_wireframe(tool, st.winner->boxes)) tool._optimize_box_actors.push_back(actor);
    // Set after clear_cut_boxes, which resets it; the other order would make each refresh redraw.
    st.displayed = shown;
    // Done before the render, so new boxes do not appear while the planes are hidden.
    if (!tool.presplit.presplit_planes_shown()) set_preview_boxes_visibility(tool, false);
    render(tool);
}

}  // namespace

std::shared_ptr<BodyArrays> _ensure_cache(OptimizeTool& tool) {
    OptimizeState& st = tool._optimize_state;
    vtkPolyData* body = tool.services.body_polydata();
    if (!body) return nullptr;
    // The address alone would miss a body edited in place, so its VTK modification time is part of
    // the key.
    const BodyKey key{body, static_cast<unsigned long>(body->GetMTime())};
    if (st.cache_key && *st.cache_key == key && st.arrays) return st.arrays;
    const auto start = std::chrono::steady_clock::now();
    // Dropped before reading, so a body that fails leaves no arrays of the former one behind, and
    // the next call tries again.
    st.arrays.reset();
    st.cache_key.reset();
    auto arrays = read_body(body);
    if (!arrays) {
        logger().error("Optimize: the mesh is not made of triangles");
        return nullptr;
    }
    st.arrays = std::move(arrays);
    st.cache_key = key;
    logger().info("Optimize body arrays built in ",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return st.arrays;
}

// The choice is made at the first call and kept in the state; later calls return the same object.
// A failure to build or query the off-screen window ends in the processor rasteriser, so callers
// get a usable reference either way.
MaskRasterizer& mask_rasterizer(OptimizeTool& tool) {
    OptimizeState& st = tool._optimize_state;
    if (!st.rasterizer) {
        try {
            auto offscreen = std::make_unique<OffscreenMaskRasterizer>();
            // A software OpenGL draws a slab of millions of faces several times slower than
            // the processor rasteriser, which gives the same masks.
            const std::string renderer = offscreen->renderer_name();
            if (view::is_software_renderer(renderer)) {
                logger().info("Masks rasterised on the processor: OpenGL renderer \"", renderer,
                              "\" draws in software");
                offscreen->finalize();
                st.rasterizer = std::make_unique<CpuMaskRasterizer>();
            } else {
                st.rasterizer = std::move(offscreen);
                st.rasterizer_is_offscreen = true;
            }
        } catch (const std::exception& e) {
            logger().warning("Off-screen masks unavailable, rasterising on the processor: ", e.what());
            st.rasterizer = std::make_unique<CpuMaskRasterizer>();
        }
    }
    return *st.rasterizer;
}

// The rasteriser object stays in the state: only its window resources go, and the processor
// rasteriser has none to release.
void finalize_offscreen(OptimizeTool& tool) {
    OptimizeState& st = tool._optimize_state;
    if (st.rasterizer_is_offscreen)
        if (auto* offscreen = dynamic_cast<OffscreenMaskRasterizer*>(st.rasterizer.get())) offscreen->finalize();
}

void refresh_cut_boxes(OptimizeTool& tool) {
    // The progress box processes events: a request then becomes one more refresh afterwards.
    run_unnested(tool, [&tool] { refresh_once(tool); });
}

// Resetting displayed first makes the next refresh draw again even if winner and key are
// unchanged. The winner itself stays, so build_optimize_cubes still answers after this call.
void clear_cut_boxes(OptimizeTool& tool) {
    tool._optimize_state.displayed.reset();
    view::Plotter* plt = tool.services.plotter();
    for (const auto& prop : tool._optimize_box_actors)
        widgets::guarded_error(logger(), "Failed to remove an Optimize box actor", [&] {
            if (prop && plt && plt->renderer()) plt->renderer()->RemoveViewProp(prop);
        });
    tool._optimize_box_actors.clear();
    // The wireframe was added to the plotter under this name, so it is removed by name as well as
    // from the renderer.
    if (plt) widgets::guarded_debug(logger(), "Optimize wireframe", [&] { plt->remove_actor(OPTIMIZE_WIREFRAME, false); });
}

std::optional<std::vector<planning::CubeSpec>> build_optimize_cubes(OptimizeTool& tool) {
    const OptimizeState& st = tool._optimize_state;
    if (!st.winner || st.winner->slabs.empty()) return std::nullopt;
    // The qualified call reaches the overload that takes a sweep; this one only adds the check for
    // a winner with slabs.
    return optimizesplit::build_optimize_cubes(*st.winner);
}

std::optional<double> optimize_axis_anchor(OptimizeTool& tool, int axis) {
    const OptimizeState& st = tool._optimize_state;
    const auto it = st.ref_planes.find(AXIS_LETTERS[axis]);
    if (it == st.ref_planes.end() || !it->second) return std::nullopt;
    // A remembered plane counts only if it is still in the list, so a plane that was taken out
    // stops its axis from being swept.
    for (const auto& plane : tool.presplit.presplit_planes())
        if (plane == it->second) return plane->coordinate();
    return std::nullopt;
}

// Puts all boxes in one actor: eight points and twelve lines per box, with one colour per box. The
// actor is returned even when there is no plotter to add it to.
vtkSmartPointer<vtkActor> _boxes_wireframe(OptimizeTool& tool, const std::vector<std::array<double, 6>>& boxes,
                                           const std::string& name) {
    if (boxes.empty()) return nullptr;
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetNumberOfComponents(3);
    colours->SetName("Colors");
    // Seeded once and shared by later calls, so each new wireframe continues the random sequence
    // instead of repeating its colours.
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Corners are numbered by bits, and each edge joins two numbers that differ in one bit: the
    // first four pairs run along x, the next four along y, the last four along z.
    constexpr int EDGES[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto& b : boxes) {
        const vtkIdType base = points->GetNumberOfPoints();
        // A box is xmin, xmax, ymin, ymax, zmin, zmax; bits 0, 1 and 2 of c pick the maximum on x,
        // y and z. Corner 5 (binary 101) takes b[1], b[2] and b[5].
        for (int c = 0; c < 8; ++c) points->InsertNextPoint(b[c & 1 ? 1 : 0], b[c & 2 ? 3 : 2], b[c & 4 ? 5 : 4]);
        unsigned char rgb[3];
        // The 0.25 floor keeps the lines from being too dark: a draw of 0 gives 63.75, cut to 63,
        // and 0.5 gives 159.
        for (auto& channel : rgb) channel = static_cast<unsigned char>(255 * (0.25 + 0.75 * unit(generator)));
        for (const auto& e : EDGES) {
            const vtkIdType ids[2] = {base + e[0], base + e[1]};
            lines->InsertNextCell(2, ids);
            // Cell scalars need one tuple per cell, so the box's colour is repeated for each of
            // its twelve lines.
            colours->InsertNextTypedTuple(rgb);
        }
    }
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points);
    data->SetLines(lines);
    data->GetCellData()->SetScalars(colours);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    mapper->SetScalarModeToUseCellData();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetLineWidth(BOX_LINE_WIDTH);
    actor->GetProperty()->LightingOff();
    // Keeps the lines from catching picks meant for what lies behind them.
    actor->PickableOff();
    if (view::Plotter* plt = tool.services.plotter()) plt->add_actor(actor, name);
    return actor;
}

void _set_boxes_overlay_text(OptimizeTool& tool, const std::string& text) {
    // Stored outside the guard, so the new text is kept even if the HUD refresh fails.
    tool._optimize_boxes_text = text;
    widgets::guarded_error(logger(), "Failed to refresh the PreSplit HUD", [&] { tool.presplit.refresh_presplit_hud(); });
}

// Only sets the flags; the caller has to render afterwards, as refresh_once does.
void set_preview_boxes_visibility(OptimizeTool& tool, bool visible) {
    for (auto* list : {&tool._standard_box_actors, &tool._optimize_box_actors})
        for (const auto& prop : *list)
            widgets::guarded_error(logger(), "Failed to set visibility of a preview box", [&] {
                if (prop) prop->SetVisibility(visible ? 1 : 0);
            });
}

}  // namespace morcela::optimizesplit
