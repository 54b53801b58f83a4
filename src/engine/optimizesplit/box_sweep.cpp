/*
 * Cuts a body into slabs along one axis, starting from a handle plane, and covers the material of
 * each slab with boxes. sweep_axis_boxes walks the slab positions and passes each range to
 * AxisSweep, which selects the faces, gets their filled mask and asks boxes_for_slab for the
 * occupied cells. The cells are kept per slab and also as a flat list of boxes, which boxes_fit
 * checks before the sweep is returned. pick_winner compares the sweeps of the three axes, and
 * build_optimize_cubes turns one sweep into named cubes. A missing plane or a bad step gives no
 * sweep, while too many slabs or an oversized box throws SweepRefused.
 */
#include "optimizesplit/box_sweep.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.box_sweep"); }

const char* const LETTERS[3] = {"X", "Y", "Z"};

// The same value must go to parallel_range_count and parallel_ranges, because the first sizes the
// per-worker arrays that the second indexes.
constexpr std::size_t MIN_FACES_PER_RANGE = 100000;

// A Rect is ordered u min, u max, v min, v max; the result is the smallest one that holds both.
Rect widened(const Rect& a, const Rect& b) {
    return {std::min(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::max(a[3], b[3])};
}

int ceil_count(double extent, double size) {
    // The tolerance keeps rounding noise from adding a piece: a quotient of 3.0000000001 gives 3,
    // not 4. An extent of zero still gives 1.
    return std::max(1, static_cast<int>(std::ceil(extent / size - 1e-9)));
}

// The running sweep of one axis.
class AxisSweep {
public:
    // The arrays, rasterizer, options and callback are held by reference and must outlive the
    // sweep; counters may be null.
    AxisSweep(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis, const SweepOptions& options,
              const StepFn& step, MaskCounters* counters)
        : arrays_(arrays), rasterizer_(rasterizer), options_(options), step_(step), counters_(counters) {
        sweep_.ai = axis;
        sweep_.dims = plane_axes(axis);
    }

    bool full() const { return n_ >= MAX_SLABS; }
    int count() const { return n_; }

    // The count goes up even when the range holds no material, so MAX_SLABS bounds the positions
    // visited rather than the slabs stored.
    void collect(double lo, double hi) {
        add_slab(lo, hi, false);
        ++n_;
        if (step_) step_();
    }

    // The tail box: one cell over the whole material of the range.
    void tail(double lo, double hi) {
        if (add_slab(lo, hi, true)) ++n_;
        if (step_) step_();
    }

    // Moves the result out, so it must be the last use of the stored sweep. The count is separate
    // and stays readable.
    Sweep take() { return std::move(sweep_); }

private:
    bool add_slab(double lo, double hi, bool single) {
        const int ai = sweep_.ai;
        const std::vector<std::int32_t> faces = [&] {
            const auto start = std::chrono::steady_clock::now();
            auto selected = slab_selection(arrays_, ai, lo, hi, true);
            if (counters_)
                counters_->select_s +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return selected;
        }();
        // An empty range stores nothing, so the indices of the stored slabs have no gaps.
        if (faces.empty()) return false;
        const std::optional<FilledMask> mask = faces_filled_mask(arrays_, rasterizer_, ai, faces, counters_);
        const FaceExtents extents(arrays_, ai, faces);
        const double m = options_.margin;
        const auto [ua, va] = sweep_.dims;
        std::map<CellKey, Rect> cells;
        if (single) {
            Rect r = extents.bounds();
            // The mask can be absent, in which case the bounds of the faces alone size the box.
            if (mask) r = widened(r, material_bbox(*mask));
            cells[{0, 0}] = {r[0] - m, r[1] + m, r[2] - m, r[3] + m};
        } else {
            cells = boxes_for_slab(mask, options_.steps[static_cast<std::size_t>(ua)],
                                   options_.steps[static_cast<std::size_t>(va)], m, options_.centered,
                                   options_.equal_pieces, extents);
        }
        if (cells.empty()) return false;
        for (const auto& [key, rect] : cells) {
            // A box stores min and max side by side per axis: for axis 2 they are entries 4 and 5.
            std::array<double, 6> box{};
            box[static_cast<std::size_t>(2 * ai)] = lo;
            box[static_cast<std::size_t>(2 * ai + 1)] = hi;
            box[static_cast<std::size_t>(2 * ua)] = rect[0];
            box[static_cast<std::size_t>(2 * ua + 1)] = rect[1];
            box[static_cast<std::size_t>(2 * va)] = rect[2];
            box[static_cast<std::size_t>(2 * va + 1)] = rect[3];
            sweep_.boxes.push_back(box);
        }
        // The cells are moved here, so the flat boxes have to be written first. Both follow slab
        // order and then key order.
        sweep_.slabs.push_back(SlabRecord{lo, hi, std::move(cells)});
        return true;
    }

    const BodyArrays& arrays_;
    MaskRasterizer& rasterizer_;
    const SweepOptions& options_;
    const StepFn& step_;
    MaskCounters* counters_;
    Sweep sweep_;
    int n_ = 0;
};

[[noreturn]] void refuse_slab_bound(int axis) {
    throw SweepRefused(SweepRefused::Kind::TooManySlabs, axis,
                       std::string("the ") + LETTERS[axis] + " sweep needs more than " + std::to_string(MAX_SLABS) +
                           " slabs");
}

}  // namespace

// The margin widens just the two outer edges: 0 to 250 with size 100 and margin 2 gives three
// pieces of 83.33, with edges -2, 83.33, 166.67 and 252. A single piece can thus reach size plus
// two margins.
std::vector<double> equal_edges(double lo, double hi, double size, double margin) {
    const double extent = hi - lo;
    const int count = ceil_count(extent, size);
    const double step = extent / count;
    std::vector<double> edges{lo - margin};
    for (int k = 1; k < count; ++k) edges.push_back(lo + k * step);
    edges.push_back(hi + margin);
    return edges;
}

// Needs ascending edges, at least two. Touching an edge does not claim the cell beyond it: with
// edges 0, 10, 20 a face from 5 to 10 gets cell 0 alone, while a face lying flat at 10 gets cell
// 1. Faces outside the grid go to the nearest end cell.
std::pair<int, int> face_cells(const std::vector<double>& edges, double fmin, double fmax) {
    const int n = static_cast<int>(edges.size()) - 1;
    int first = static_cast<int>(std::upper_bound(edges.begin(), edges.end(), fmin) - edges.begin()) - 1;
    int last = static_cast<int>(std::lower_bound(edges.begin(), edges.end(), fmax) - edges.begin()) - 1;
    first = std::clamp(first, 0, n - 1);
    last = std::max(first, std::clamp(last, 0, n - 1));
    return {first, last};
}

// Keeps a pointer to the arrays and a view of the face list without copying either, so both must
// outlive this object.
FaceExtents::FaceExtents(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces)
    : arrays_(&arrays), uv_(plane_axes(axis)), faces_(faces) {}

Rect FaceExtents::operator[](std::size_t n) const {
    // Without arrays the rectangles were supplied ready-made; otherwise each one is computed when
    // asked for.
    if (!arrays_) return given_[n];
    const auto& pts = arrays_->points();
    const auto& tri = arrays_->faces();
    // Faces and points are flat triples: face 5 has its vertex indices at 15, 16 and 17, and
    // vertex 7 has its coordinates from 21 on.
    const std::size_t base = 3 * static_cast<std::size_t>(faces_[n]);
    const auto u = static_cast<std::size_t>(uv_[0]), v = static_cast<std::size_t>(uv_[1]);
    const std::size_t a = 3 * static_cast<std::size_t>(tri[base]), b = 3 * static_cast<std::size_t>(tri[base + 1]),
                      c = 3 * static_cast<std::size_t>(tri[base + 2]);
    return {std::min({pts[a + u], pts[b + u], pts[c + u]}), std::max({pts[a + u], pts[b + u], pts[c + u]}),
            std::min({pts[a + v], pts[b + v], pts[c + v]}), std::max({pts[a + v], pts[b + v], pts[c + v]})};
}

Rect FaceExtents::bounds() const {
    const std::size_t n = size();
    // Needs at least one face. Seeding every slot with the first rectangle means that a slot no
    // worker fills cannot distort the union.
    std::vector<Rect> parts(core::parallel_range_count(n, MIN_FACES_PER_RANGE), (*this)[0]);
    core::parallel_ranges(n, MIN_FACES_PER_RANGE, [&](std::size_t begin, std::size_t end, unsigned worker) {
        Rect r = parts[worker];
        for (std::size_t k = begin; k < end; ++k) r = widened(r, (*this)[k]);
        parts[worker] = r;
    });
    Rect r = parts[0];
    for (const Rect& p : parts) r = widened(r, p);
    return r;
}

std::map<CellKey, Rect> boxes_for_slab(const std::optional<FilledMask>& mask, double size_u, double size_v,
                                       double margin, bool centered, bool equal_pieces,
                                       const FaceExtents& face_extents) {
    std::map<CellKey, Rect> cells;
    if (!mask && face_extents.size() == 0) return cells;
    // The rectangle is seeded from real data, not from zero, which would stretch it to the origin.
    Rect r = mask ? material_bbox(*mask) : face_extents[0];
    if (face_extents.size() > 0) r = widened(r, face_extents.bounds());

    std::vector<double> ue, ve;
    if (equal_pieces) {
        ue = equal_edges(r[0], r[1], size_u, margin);
        ve = equal_edges(r[2], r[3], size_v, margin);
    } else {
        double cu = r[0] - margin, cv = r[2] - margin;
        // Here the cells keep their full size and the grid may overshoot: material from 0 to 250
        // with margin 2 and size 100 needs 254 / 100, so 3 cells from -2 to 298.
        const int nu = std::max(1, static_cast<int>(std::ceil((r[1] + margin - cu) / size_u)));
        const int nv = std::max(1, static_cast<int>(std::ceil((r[3] + margin - cv) / size_v)));
        if (centered) {
            // Shifts the grid so that its middle falls on the middle of the material; the same
            // example then runs from -25 to 275, and both margins remain covered.
            cu = 0.5 * (r[0] + r[1]) - nu * size_u / 2;
            cv = 0.5 * (r[2] + r[3]) - nv * size_v / 2;
        }
        for (int i = 0; i <= nu; ++i) ue.push_back(cu + i * size_u);
        for (int j = 0; j <= nv; ++j) ve.push_back(cv + j * size_v);
    }
    const int nu = static_cast<int>(ue.size()) - 1, nv = static_cast<int>(ve.size()) - 1;
    std::vector<std::uint8_t> occupied(static_cast<std::size_t>(nu) * static_cast<std::size_t>(nv), 0);
    auto at = [&](int i, int j) -> std::uint8_t& {
        return occupied[static_cast<std::size_t>(i) * static_cast<std::size_t>(nv) + static_cast<std::size_t>(j)];
    };
    // Each range marks its own copy of the grid; the copies are merged.
    const std::size_t n = face_extents.size();
    // A copy that no worker fills stays empty and adds nothing to the merge.
    std::vector<std::vector<std::uint8_t>> marks(core::parallel_range_count(n, MIN_FACES_PER_RANGE));
    if (n > 0) core::parallel_ranges(n, MIN_FACES_PER_RANGE, [&](std::size_t begin, std::size_t end, unsigned worker) {
        auto& grid = marks[worker];
        grid.assign(occupied.size(), 0);
        for (std::size_t k = begin; k < end; ++k) {
            const Rect e = face_extents[k];
            // A face claims the cells under its bounding rectangle, so a slanted triangle can mark
            // a cell it does not cross. This errs towards an extra box, not a hole.
            const auto [i0, i1] = face_cells(ue, e[0], e[1]);
            const auto [j0, j1] = face_cells(ve, e[2], e[3]);
            for (int i = i0; i <= i1; ++i)
                for (int j = j0; j <= j1; ++j)
                    grid[static_cast<std::size_t>(i) * static_cast<std::size_t>(nv) + static_cast<std::size_t>(j)] = 1;
        }
    });
    for (const auto& grid : marks)
        for (std::size_t k = 0; k < grid.size(); ++k) occupied[k] |= grid[k];
    if (mask) {
        // A cell deep inside a solid may have no face over it, so the cells still unmarked are
        // looked up in the filled mask.
        const RectOccupancy occupancy(*mask);
        for (int i = 0; i < nu; ++i)
            for (int j = 0; j < nv; ++j)
                if (!at(i, j) && occupancy(ue[static_cast<std::size_t>(i)], ue[static_cast<std::size_t>(i) + 1],
                                           ve[static_cast<std::size_t>(j)], ve[static_cast<std::size_t>(j) + 1]))
                    at(i, j) = 1;
    }
    // Keys keep their grid position, so an empty middle column leaves {0, 0} and {2, 0} without
    // renumbering.
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j)
            if (at(i, j))
                cells[{i, j}] = {ue[static_cast<std::size_t>(i)], ue[static_cast<std::size_t>(i) + 1],
                                 ve[static_cast<std::size_t>(j)], ve[static_cast<std::size_t>(j) + 1]};
    return cells;
}

int estimate_slab_count(const std::optional<double>& anchor, double step, double bmin, double bmax,
                        const SweepOptions& options) {
    // Written as a negation so that a step that is not a number is refused too.
    if (!anchor || !(step > 0)) return 0;
    const bool forward = options.centered || !options.invert;
    const bool backward = options.centered || options.invert;
    double total = 0;
    if (forward && bmax > *anchor) total += std::ceil((bmax - *anchor) / step);
    if (backward && bmin < *anchor) total += std::ceil((*anchor - bmin) / step);
    // A one-sided sweep reports one more step for the far side of the plane, whether or not it
    // holds material. With the plane at 0, bounds -130 to 250 and step 100, a forward sweep gives
    // 3 + 1 = 4 and a centred one 3 + 2 = 5.
    if (!options.centered) total += 1;
    // Capping while the total is still a double avoids overflowing the int when the step is tiny.
    return static_cast<int>(std::min<double>(total, MAX_SLABS));
}

// Two margins are allowed on top of the step, as a single equal piece carries one at each end.
// With step 100 and margin 2 a side of 104 passes and one of 120 does not.
bool boxes_fit(const std::vector<std::array<double, 6>>& boxes, const Vec3& steps, double margin) {
    for (const auto& b : boxes)
        for (std::size_t a = 0; a < 3; ++a)
            if (b[2 * a + 1] - b[2 * a] > steps[a] + 2 * margin + 1e-6) return false;
    return true;
}

std::optional<Sweep> sweep_axis_boxes(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis,
                                      const std::optional<double>& anchor, const SweepOptions& options,
                                      const StepFn& step, MaskCounters* counters) {
    if (!anchor) {
        logger().debug("Sweep ", LETTERS[axis], ": no handle plane");
        return std::nullopt;
    }
    const double s = options.steps[static_cast<std::size_t>(axis)];
    if (!(s > 0)) {
        logger().error("Sweep ", LETTERS[axis], ": cut step ", s, " is not above 0");
        return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    const double m = options.margin;
    const double bmin = arrays.bounds()[static_cast<std::size_t>(2 * axis)];
    const double bmax = arrays.bounds()[static_cast<std::size_t>(2 * axis + 1)];
    const double a = *anchor;
    AxisSweep run(arrays, rasterizer, axis, options, step, counters);

    // A centred sweep runs this branch and the backward one; otherwise one of them runs and the
    // other side of the plane is left to the tail.
    if (options.centered || !options.invert) {
        if (!options.equal_pieces) {
            double lo = a;
            while (lo < bmax) {
                // Tested before each slab because the number of slabs is not computed in advance
                // here; the last one may reach past the body.
                if (run.full()) refuse_slab_bound(axis);
                run.collect(lo, lo + s);
                lo += s;
            }
        } else if (const double from = std::max(a, bmin); bmax > from) {
            const int count = ceil_count(bmax - from, s);
            // The whole number is known here, so the sweep is refused before any slab of this
            // direction is built.
            if (run.count() + count > MAX_SLABS) refuse_slab_bound(axis);
            const double width = (bmax - from) / count;
            // The first edge is the handle plane itself, even when the material starts farther on;
            // inner edges divide the material's extent.
            std::vector<double> edges{a};
            for (int k = 1; k < count; ++k) edges.push_back(from + k * width);
            edges.push_back(bmax + m);
            for (std::size_t k = 0; k + 1 < edges.size(); ++k) run.collect(edges[k], edges[k + 1]);
        }
    }
    if (options.centered || options.invert) {
        if (!options.equal_pieces) {
            double hi = a;
            while (hi > bmin) {
                if (run.full()) refuse_slab_bound(axis);
                run.collect(hi - s, hi);
                hi -= s;
            }
        } else if (const double to = std::min(a, bmax); to > bmin) {
            const int count = ceil_count(to - bmin, s);
            // In a centred sweep the count already includes the forward slabs, so the bound covers
            // both directions together.
            if (run.count() + count > MAX_SLABS) refuse_slab_bound(axis);
            const double width = (to - bmin) / count;
            std::vector<double> edges{a};
            for (int k = 1; k < count; ++k) edges.push_back(to - k * width);
            edges.push_back(bmin - m);
            // These edges descend from the plane, so each pair is swapped to pass the lower value
            // first. Slabs are thus stored outwards from the plane, and their index is not a
            // position along the axis.
            for (std::size_t k = 0; k + 1 < edges.size(); ++k) run.collect(edges[k + 1], edges[k]);
        }
    }
    if (!options.centered) {
        const bool below = !options.invert && a > bmin;
        const bool above = options.invert && a < bmax;
        if ((below || above) && run.full()) refuse_slab_bound(axis);
        if (below) run.tail(bmin - m, a);
        else if (above) run.tail(a, bmax + m);
        else if (step) step();
    }
    Sweep sweep = run.take();
    // The tail is not divided, so its length along the axis depends on where the plane sits, and
    // this check is what stops one that is too long.
    if (!boxes_fit(sweep.boxes, options.steps, m))
        throw SweepRefused(SweepRefused::Kind::OversizedBox, axis,
                           std::string("the ") + LETTERS[axis] +
                               " sweep makes a box larger than the printer (the part beyond its handle plane)");
    logger().info("Sweep ", LETTERS[axis], ": ", run.count(), " slabs, ", sweep.boxes.size(), " boxes in ",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return sweep;
}

// Absent sweeps are skipped, and the strict comparison gives a tie to the earlier axis: 12, 9 and
// 9 boxes pick axis 1.
std::optional<int> pick_winner(const std::array<const Sweep*, 3>& sweeps) {
    std::optional<int> best;
    for (int a = 0; a < 3; ++a)
        if (sweeps[static_cast<std::size_t>(a)] &&
            (!best || sweeps[static_cast<std::size_t>(a)]->boxes.size() <
                          sweeps[static_cast<std::size_t>(*best)]->boxes.size()))
            best = a;
    return best;
}

// Gives text such as "X 12 / Y n/a / Z 9", where n/a stands for an axis without a sweep.
std::string boxes_detail(const std::array<const Sweep*, 3>& sweeps) {
    std::string out;
    for (int a = 0; a < 3; ++a) {
        if (a > 0) out += " / ";
        out += LETTERS[a];
        out += ' ';
        const Sweep* s = sweeps[static_cast<std::size_t>(a)];
        out += s ? std::to_string(s->boxes.size()) : "n/a";
    }
    return out;
}

std::vector<planning::CubeSpec> build_optimize_cubes(const Sweep& sweep) {
    std::vector<planning::CubeSpec> out;
    const int ai = sweep.ai;
    const auto [ua, va] = sweep.dims;
    for (std::size_t k = 0; k < sweep.slabs.size(); ++k) {
        const SlabRecord& slab = sweep.slabs[k];
        for (const auto& [key, rect] : slab.cells) {
            Vec3 lo{}, hi{};
            lo[static_cast<std::size_t>(ai)] = slab.lo, hi[static_cast<std::size_t>(ai)] = slab.hi;
            lo[static_cast<std::size_t>(ua)] = rect[0], hi[static_cast<std::size_t>(ua)] = rect[1];
            lo[static_cast<std::size_t>(va)] = rect[2], hi[static_cast<std::size_t>(va)] = rect[3];
            // The name joins the slab index and the cell's two indices, as in 2.0.3, and the key
            // below uses the same three numbers, so a cube can be matched to its zones.
            const std::string name =
                std::to_string(k) + "." + std::to_string(key.first) + "." + std::to_string(key.second);
            planning::CubeSpec box = planning::CubeSpec::from_bounds(name, lo, hi);
            box.inner_cap_probe_delta = INNER_CAP_PROBE_DELTA_MM;
            const BoxKey bk{static_cast<int>(k), key.first, key.second};
            // A box without an entry keeps its default zones, and faces with an empty list are not
            // copied.
            if (const auto it = sweep.zones.tenon_zones.find(bk); it != sweep.zones.tenon_zones.end())
                for (const planning::BoxFace face : planning::BOX_FACES)
                    if (!it->second[face].empty()) box.tenon_zones[face] = it->second[face];
            if (const auto it = sweep.zones.lap_rects.find(bk); it != sweep.zones.lap_rects.end())
                box.lap_rects = it->second;
            out.push_back(std::move(box));
        }
    }
    return out;
}

}  // namespace morcela::optimizesplit
