/*
 * Works out where the cut planes of a grid lie, on plain numbers and without shared state. A new
 * grid goes from steps through grid_layout() to grid_planes(). Changes to an existing axis run on
 * its sorted coordinates: boundary_edit() names what to drop or add, apply_boundary_rule() carries
 * it out, and respaced_axis() finishes through it. For a stored configuration, config_cell_sizes()
 * and grid_config_problem() first reduce the planes to positions per axis.
 */
#include "planning/planes.hpp"

#include "core/text_format.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace morcela::planning {

namespace {

constexpr double kKeepTolerance = 1e-6;
// Keeps rounding from adding a piece: an extent / step of 2.0000000000004 still counts as 2.
constexpr double kEqualCountSlack = 1e-9;

std::size_t at(int axis) { return static_cast<std::size_t>(axis); }

// lo, lo + step, ... while not beyond hi by more than 1e-6.
std::vector<double> stepped(double lo, double hi, double step) {
    std::vector<double> out;
    // Multiplying rather than adding up keeps rounding errors from growing along the axis. step
    // must be positive, or the loop would never pass hi.
    for (long k = 0;; ++k) {
        const double value = lo + static_cast<double>(k) * step;
        if (value > hi + kKeepTolerance) break;
        out.push_back(value);
    }
    return out;
}

}  // namespace

int axis_of_normal(const Vec3& normal) {
    if (normal[0] == 1.0) return 0;
    if (normal[1] == 1.0) return 1;
    return 2;
}

Vec3 axis_normal(int axis) {
    Vec3 n{0.0, 0.0, 0.0};
    n[at(std::clamp(axis, 0, 2))] = 1.0;
    return n;
}

std::optional<int> axis_from_letter(std::string_view letter) {
    if (letter.size() != 1) return std::nullopt;
    // The cast matters because tolower is undefined for negative char values.
    switch (std::tolower(static_cast<unsigned char>(letter.front()))) {
    case 'x': return 0;
    case 'y': return 1;
    case 'z': return 2;
    default: return std::nullopt;
    }
}

std::string axis_upper_letter(int axis) { return axis == 0 ? "X" : axis == 1 ? "Y" : "Z"; }

Bounds margin_box(const Bounds& bounds, double margin) {
    Bounds box = bounds;
    for (std::size_t k = 0; k < 3; ++k) {
        box[2 * k] -= margin;
        box[2 * k + 1] += margin;
    }
    return box;
}

Vec3 cut_step_sizes(const Vec3& sizes, double protrusion) {
    // A protrusion that is not finite counts as 0. Size 200 with protrusion 12 gives a step of
    // 188; size 10 with the same protrusion gives 1.
    const double taken = std::isfinite(protrusion) ? std::max(0.0, protrusion) : 0.0;
    Vec3 steps{};
    for (std::size_t k = 0; k < 3; ++k) steps[k] = std::max(1.0, sizes[k] - taken);
    return steps;
}

GridLayout grid_layout(const Bounds& bounds, const Vec3& steps, double margin, bool equal_pieces) {
    GridLayout layout;
    const Bounds box = margin_box(bounds, margin);
    for (std::size_t k = 0; k < 3; ++k) {
        layout.cell_sizes[k] = steps[k];
        layout.quad_extent[k] = {box[2 * k], box[2 * k + 1]};
    }
    if (equal_pieces) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double lo = bounds[2 * k], hi = bounds[2 * k + 1], step = steps[k];
            const double extent = hi - lo;
            // At least one piece, even for a flat body. An extent of 250 at step 100 gives 3
            // pieces of 83.3.
            const long count = std::max(1L, static_cast<long>(std::ceil(extent / step - kEqualCountSlack)));
            const double equal = extent / static_cast<double>(count);
            std::vector<double>& positions = layout.positions[k];
            positions.push_back(lo - margin);
            // Inner planes divide the body itself, not the margin box. A body from 0 to 250 with
            // margin 5 gets planes at -5, 83.3, 166.7 and 255, so the end cells are wider by the
            // margin.
            for (long i = 1; i < count; ++i) positions.push_back(lo + static_cast<double>(i) * equal);
            positions.push_back(hi + margin);
            // A flat axis would give a cell size of 0, so it keeps the step.
            layout.cell_sizes[k] = extent > 0.0 ? equal : step;
        }
        return layout;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        const double centre = (bounds[2 * k] + bounds[2 * k + 1]) / 2.0;
        const double width = box[2 * k + 1] - box[2 * k];
        // A body from 0 to 250 with margin 5 is 260 wide; step 100 needs 3 cells, which centred on
        // 125 puts planes at -25, 75, 175 and 275. The quads then span this grid instead of the
        // margin box.
        const double n = std::max(1.0, std::ceil(width / steps[k]));
        const double lo = centre - n * steps[k] / 2.0, hi = centre + n * steps[k] / 2.0;
        layout.positions[k] = stepped(lo, hi, steps[k]);
        layout.quad_extent[k] = {lo, hi};
    }
    // Z is not centred, and the last plane may stop short of the top: from -5 to 255 at step 100
    // the planes are -5, 95 and 195.
    layout.positions[2] = stepped(box[4], box[5], steps[2]);
    return layout;
}

std::vector<GridPlane> grid_planes(const GridLayout& layout, const Bounds& bounds) {
    const Vec3 centre{(bounds[0] + bounds[1]) / 2.0, (bounds[2] + bounds[3]) / 2.0, (bounds[4] + bounds[5]) / 2.0};
    std::vector<GridPlane> planes;
    for (int axis = 0; axis < 3; ++axis)
        for (double value : layout.positions[at(axis)]) {
            GridPlane plane{axis_normal(axis), centre};
            plane.position[at(axis)] = value;
            planes.push_back(plane);
        }
    return planes;
}

// Expects ascending coordinates. For -20, -10, 50, 110, 130 with lo 0 and hi 100, indexes 0 and 4
// are removed, leaving the nearest plane beyond each end. A plane exactly at lo or hi does not
// count as beyond it.
BoundaryEdit boundary_edit(const std::vector<double>& sorted, double lo, double hi, double spacing) {
    BoundaryEdit edit;
    if (sorted.empty()) return edit;
    std::vector<std::size_t> below, above;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] < lo) below.push_back(i);
        if (sorted[i] > hi) above.push_back(i);
    }
    if (below.empty()) edit.add.push_back(sorted.front() - spacing);
    else edit.remove.insert(edit.remove.end(), below.begin(), below.end() - 1);
    if (above.empty()) edit.add.push_back(sorted.back() + spacing);
    else
        for (auto it = above.rbegin(); it + 1 != above.rend(); ++it) edit.remove.push_back(*it);
    return edit;
}

std::vector<double> apply_boundary_rule(std::vector<double> coordinates, double lo, double hi, double spacing) {
    std::sort(coordinates.begin(), coordinates.end());
    const BoundaryEdit edit = boundary_edit(coordinates, lo, hi, spacing);
    std::vector<double> out;
    // The indexes refer to the list before the edit, so survivors are copied; erasing one by one
    // would shift the later indexes.
    for (std::size_t i = 0; i < coordinates.size(); ++i)
        if (std::find(edit.remove.begin(), edit.remove.end(), i) == edit.remove.end()) out.push_back(coordinates[i]);
    out.insert(out.end(), edit.add.begin(), edit.add.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> respaced_axis(std::vector<double> coordinates, double old_step, double new_step,
                                  double fresh_first_old, double fresh_first_new, double lo, double hi) {
    constexpr double MIN_CUT_STEP_MM = 1.0;  // as the cut steps
    constexpr double MAX_PLANES = 100000.0;  // per axis: beyond, the grid is left alone
    if (coordinates.empty()) return coordinates;
    std::sort(coordinates.begin(), coordinates.end());
    const double step = std::max(MIN_CUT_STEP_MM, new_step);
    // One infinite or undefined value could keep the covering loops below from ending, so the
    // coordinates go back unchanged apart from being sorted.
    for (double value : {old_step, new_step, fresh_first_old, fresh_first_new, lo, hi, coordinates.front(), coordinates.back()})
        if (!std::isfinite(value)) return coordinates;
    if (hi < lo || (hi - lo) / step + coordinates.size() > MAX_PLANES) return coordinates;
    // Uses the clamped step, so the change matches the step laid out below. Going from 100 to 90,
    // gaps of 100 and 60 become 90 and 50.
    const double change = step - old_step;
    // The anchor: the plane nearest to where a fresh grid starts (the boundary rule may have
    // added planes before it).
    std::size_t anchor = 0;
    for (std::size_t i = 1; i < coordinates.size(); ++i)
        if (std::abs(coordinates[i] - fresh_first_old) < std::abs(coordinates[anchor] - fresh_first_old)) anchor = i;
    std::vector<double> out(coordinates.size());
    // An anchor at -20 with the old fresh start at -25 sits 5 above it; with the new start at -10
    // it moves to -5. The other planes are then placed outwards from here, each from its
    // neighbour, which keeps the list ascending.
    out[anchor] = fresh_first_new + (coordinates[anchor] - fresh_first_old);
    for (std::size_t i = anchor + 1; i < coordinates.size(); ++i)
        out[i] = out[i - 1] + std::max(MIN_CUT_STEP_MM, coordinates[i] - coordinates[i - 1] + change);
    for (std::size_t i = anchor; i-- > 0;)
        out[i] = out[i + 1] - std::max(MIN_CUT_STEP_MM, coordinates[i + 1] - coordinates[i] + change);
    // Cover [lo, hi] again: a shorter step may leave the far end uncovered, however many
    // planes that takes; then the boundary rule drops what lies beyond.
    while (!(out.back() > hi)) out.push_back(out.back() + step);
    while (!(out.front() < lo)) out.insert(out.begin(), out.front() - step);
    // Both loops leave a plane strictly beyond their end, so the rule has none to add here and
    // only removes extras.
    return apply_boundary_rule(std::move(out), lo, hi, step);
}

std::vector<std::pair<std::size_t, double>> redistribution_moves(const std::vector<double>& sorted,
                                                                 std::size_t dragged, double now,
                                                                 std::optional<double> start, double spacing) {
    std::vector<std::pair<std::size_t, double>> moves;
    if (dragged >= sorted.size()) return moves;
    // Without a start position the movement is 0 and the result is empty.
    const double movement = start ? now - *start : 0.0;
    const auto place = [&](std::size_t i, double target) {
        if (std::abs(sorted[i] - target) > kKeepTolerance) moves.emplace_back(i, target);
    };
    if (movement > kKeepTolerance) {
        // Pushed up from 200 to 230 at spacing 100, the plane at index 2 sends indexes 0 and 1 to
        // 30 and 130. The planes above it stay, and the dragged plane itself is not listed.
        for (std::size_t i = 0; i < dragged; ++i) place(i, now - spacing * static_cast<double>(dragged - i));
    } else if (movement < -kKeepTolerance) {
        for (std::size_t i = dragged + 1; i < sorted.size(); ++i)
            place(i, now + spacing * static_cast<double>(i - dragged));
    }
    return moves;
}

Vec3 config_cell_sizes(const std::vector<GridPlane>& config, const Vec3& current, const Vec3& fallback) {
    const auto positions = grid_axis_positions(config);
    Vec3 sizes = current;
    for (std::size_t k = 0; k < 3; ++k) {
        // A gap in the configuration replaces even a valid current size. The negated test below
        // also catches a size that is not a number.
        if (positions[k].size() >= 2) sizes[k] = positions[k][1] - positions[k][0];
        else if (!(sizes[k] > 0.0)) sizes[k] = fallback[k] > 0.0 ? fallback[k] : 1.0;
    }
    return sizes;
}

std::string presplit_stats_text(const std::array<AxisSectionStats, 3>& stats, std::size_t data_count,
                                std::size_t visible_count) {
    std::string text;
    for (int axis = 0; axis < 3; ++axis) {
        const AxisSectionStats& s = stats[at(axis)];
        text += core::format_text("{axis} Plane : {count} curves - {length:.1f} mm\n",
                                  {{"axis", axis_upper_letter(axis)},
                                   {"count", static_cast<long long>(s.count)},
                                   {"length", s.length}});
    }
    text += "Cubes (data)   : " + std::to_string(data_count);
    if (visible_count > 0) text += "\nCubes (visibles): " + std::to_string(visible_count);
    return text;
}

std::string plane_move_perf_text(double elapsed_ms, long long points) {
    return core::format_text("Planes moved | Time: {ms:.1f} ms | Points: {points}",
                             {{"ms", elapsed_ms}, {"points", points}});
}

std::optional<std::string> grid_config_problem(const std::vector<GridPlane>& config, const Vec3& cut_sizes) {
    // Checked before the positions are worked out. It also bounds the box product: 3000 planes
    // split evenly give 1000 * 1000 * 1000, well within 64 bits.
    if (config.size() > MAX_GRID_PLANES)
        return std::to_string(config.size()) + " cut planes, more than the " + std::to_string(MAX_GRID_PLANES) +
               " any printer could need";
    const auto positions = grid_axis_positions(config);
    std::uint64_t boxes = 1;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::vector<double>& p = positions[axis];
        // An axis without planes counts as 1, so it does not cancel the product.
        boxes *= std::max<std::uint64_t>(p.size(), 1);
        if (p.size() <= CROWDED_AXIS_GAPS) continue;
        std::vector<double> gaps;
        for (std::size_t i = 1; i < p.size(); ++i) gaps.push_back(p[i] - p[i - 1]);
        // Only the middle gap has to be in place, so a full sort is not needed. With an even
        // number of gaps this takes the upper of the two middle ones: 1, 2, 3, 4 gives 3. A median
        // lets a few close pairs pass.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        const double median = gaps[gaps.size() / 2];
        const double cut = cut_sizes[axis] > 0 ? cut_sizes[axis] : 0.0;
        // A cut of 200 demands a median gap of 10; a cut of 10 would ask for 0.5, so the 1 mm
        // minimum applies, as it does for an unknown cut.
        const double floor = std::max(MIN_MEDIAN_PLANE_GAP_MM, MIN_MEDIAN_GAP_OF_CUT * cut);
        if (median < floor)
            return std::to_string(p.size()) + " planes across " + axis_upper_letter(static_cast<int>(axis)) +
                   " lie " + core::format_text("{gap:.2f}", {{"gap", median}}) + " mm apart, far closer than a cut of " +
                   core::format_text("{cut:.0f}", {{"cut", cut}}) + " mm needs";
    }
    // Tested after the loop, so a crowded axis is reported ahead of the number of boxes.
    if (boxes > MAX_GRID_BOXES)
        return "the planes make " + std::to_string(boxes) + " boxes, more than the " + std::to_string(MAX_GRID_BOXES) +
               " any printer could need";
    return std::nullopt;
}

}  // namespace morcela::planning
