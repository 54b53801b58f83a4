/*
 * Files a mesh's triangles into equal-width slices along one axis and answers plane and slab
 * queries from them. The build finds the range of the coordinates, turns each point into a slice
 * number, then counts and writes the triangle entries into one flat array, with start_ marking
 * where each slice begins. Queries go through the same slice_of as the build; that shared mapping
 * is why a triangle reaching the queried plane is sure to be in the slice read. Once built, the
 * object is handed out as const and the queries only read it.
 */
#include "lap_joint/triangle_slices.hpp"

#include "core/parallel.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace morcela::lap_joint {

namespace {

// The same grain goes to parallel_range_count and parallel_ranges, because the range number w
// indexes arrays sized by that count.
constexpr std::size_t kGrain = std::size_t(1) << 15;
// About this many triangles a slice, within these bounds on the slice count.
constexpr std::size_t kTrianglesPerSlice = 4096;
// Reached at 1024 x 4096 = 4194304 triangles; beyond that the slices grow fuller instead of more
// numerous.
constexpr std::size_t kMaxSlices = 1024;
// Slices holding more than this many entries per triangle are not worth keeping.
constexpr std::size_t kMaxEntriesPerTriangle = 4;
// Above any slice number, so it can start a search for a minimum; it also bounds the cell count so
// that cell indices fit in 32 bits.
constexpr std::uint32_t kSkipped = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::size_t TriangleSlices::slice_of(double x) const {
    // Monotonic in x, so a triangle holding x lies in x's slice.
    const double t = std::floor((x - origin_) * inverse_step_);
    // Written as a negation so that NaN lands here too, along with coordinates below the origin.
    // With origin 0, inverse step 0.5 and 4 slices, 5 gives slice 2, while 8 gives 4 and is held
    // to slice 3.
    if (!(t > 0.0)) return 0;
    return t >= static_cast<double>(slices_ - 1) ? slices_ - 1 : static_cast<std::size_t>(t);
}

std::unique_ptr<const TriangleSlices> TriangleSlices::build(vtkPolyData* mesh, int axis) {
    if (!mesh || axis < 0 || axis > 2 || !mesh->GetPoints() || !mesh->GetPolys()) return nullptr;
    const vtkIdType np = mesh->GetNumberOfPoints();
    const auto n_points = static_cast<std::size_t>(np);
    const geom::PointReader reader(mesh->GetPoints());
    const auto a = static_cast<std::size_t>(axis);
    const auto cells = static_cast<std::size_t>(mesh->GetPolys()->GetNumberOfCells());
    if (cells == 0 || cells >= kSkipped) return nullptr;

    // The points' bounds on the axis.
    constexpr double inf = std::numeric_limits<double>::infinity();
    const unsigned point_ranges = core::parallel_range_count(n_points, kGrain);
    std::vector<std::array<double, 2>> range_bounds(point_ranges, {inf, -inf});
    // One char per range rather than vector<bool>, whose packed bits could not be written from
    // several threads at once.
    std::vector<char> range_finite(point_ranges, 1);
    core::parallel_ranges(n_points, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::array<double, 2> b{inf, -inf};
        bool finite = true;
        for (std::size_t i = begin; i < end; ++i) {
            double p[3];
            reader.get(static_cast<vtkIdType>(i), p);
            // Needs its own flag: std::min and std::max with NaN as second argument keep the
            // first, so the bounds alone would not show it.
            finite = finite && std::isfinite(p[a]);
            b[0] = std::min(b[0], p[a]);
            b[1] = std::max(b[1], p[a]);
        }
        range_bounds[w] = b;
        range_finite[w] = finite ? 1 : 0;
    });
    if (std::find(range_finite.begin(), range_finite.end(), 0) != range_finite.end()) return nullptr;
    double lo = inf, hi = -inf;
    for (const auto& b : range_bounds) lo = std::min(lo, b[0]), hi = std::max(hi, b[1]);

    std::unique_ptr<TriangleSlices> out(new TriangleSlices);
    // Whole division: 10000 triangles give 2 slices, and fewer than 8192 give a single one.
    out->slices_ = std::clamp<std::size_t>(cells / kTrianglesPerSlice, 1, kMaxSlices);
    out->origin_ = lo;
    out->inverse_step_ = static_cast<double>(out->slices_) / (hi - lo);
    // A mesh flat on the axis divides by zero and one without points gives a quotient that is not
    // positive; both fall back to a single slice holding everything.
    if (!(out->inverse_step_ > 0.0) || !std::isfinite(out->inverse_step_)) out->slices_ = 1, out->inverse_step_ = 1.0;
    const std::size_t slices = out->slices_;
    // Each point's slice: a triangle's slices run from its corners' lowest to their highest.
    std::vector<std::uint32_t> point_slice(n_points);
    core::parallel_ranges(n_points, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            double p[3];
            reader.get(static_cast<vtkIdType>(i), p);
            point_slice[i] = static_cast<std::uint32_t>(out->slice_of(p[a]));
        }
    });

    bool usable = false;
    geom::visit_cells(mesh->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType) {
        // A triangle's first and last slice; false for a cell that is no triangle of the mesh.
        const auto extent = [&](std::size_t c, std::uint32_t& s0, std::uint32_t& s1) {
            // Both passes below must skip the same cells, or the counted room and the written
            // entries would no longer match.
            if (offsets[c + 1] - offsets[c] != 3) return false;
            s0 = kSkipped, s1 = 0;
            for (int k = 0; k < 3; ++k) {
                const auto id = static_cast<vtkIdType>(conn[offsets[c] + k]);
                if (id < 0 || id >= np) return false;
                s0 = std::min(s0, point_slice[static_cast<std::size_t>(id)]);
                s1 = std::max(s1, point_slice[static_cast<std::size_t>(id)]);
            }
            return true;
        };
        // The entries each range gives each slice, counted, then written.
        const unsigned ranges = core::parallel_range_count(cells, kGrain);
        std::vector<std::vector<std::size_t>> counts(ranges, std::vector<std::size_t>(slices, 0));
        core::parallel_ranges(cells, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::vector<std::size_t>& count = counts[w];
            std::uint32_t s0 = 0, s1 = 0;
            for (std::size_t c = begin; c < end; ++c)
                if (extent(c, s0, s1))
                    for (std::size_t s = s0; s <= s1; ++s) ++count[s];
        });
        // Entries of slice s from range w start at cursor[w][s]: the slices in order, each
        // filled by the ranges in order, so every slice lists its triangles in ascending order.
        out->start_.assign(slices + 1, 0);
        // If two ranges give slice 0 three and two entries, their cursors there are 0 and 3, and
        // slice 1 starts at 5.
        std::vector<std::vector<std::size_t>> cursor(ranges, std::vector<std::size_t>(slices, 0));
        std::size_t total = 0;
        for (std::size_t s = 0; s < slices; ++s) {
            out->start_[s] = total;
            for (unsigned w = 0; w < ranges; ++w) {
                cursor[w][s] = total;
                total += counts[w][s];
            }
        }
        out->start_[slices] = total;
        // Leaves usable false, so the caller gets null. A triangle has at most one entry per
        // slice, so this can only happen with five slices or more.
        if (total > kMaxEntriesPerTriangle * cells + slices) return;
        out->cells_.resize(total);
        // No lock is needed: each range writes only the stretches its own counts reserved.
        core::parallel_ranges(cells, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::vector<std::size_t>& at = cursor[w];
            std::uint32_t s0 = 0, s1 = 0;
            for (std::size_t c = begin; c < end; ++c)
                if (extent(c, s0, s1))
                    for (std::size_t s = s0; s <= s1; ++s) out->cells_[at[s]++] = static_cast<std::uint32_t>(c);
        });
        usable = true;
    });
    if (!usable) return nullptr;
    return out;
}

std::vector<std::uint32_t> TriangleSlices::near_plane(double at) const {
    // slice_of stays below slices_, so start_[s + 1] exists even for a plane outside the mesh,
    // which simply reads the first or last slice.
    const std::size_t s = slice_of(at);
    return {cells_.begin() + static_cast<std::ptrdiff_t>(start_[s]), cells_.begin() + static_cast<std::ptrdiff_t>(start_[s + 1])};
}

std::vector<std::uint32_t> TriangleSlices::near_slab(double z0, double z1) const {
    const std::size_t s0 = slice_of(std::min(z0, z1)), s1 = slice_of(std::max(z0, z1));
    // Neighbouring slices lie side by side in cells_, so a single copy covers s0 to s1.
    std::vector<std::uint32_t> out(cells_.begin() + static_cast<std::ptrdiff_t>(start_[s0]),
                                   cells_.begin() + static_cast<std::ptrdiff_t>(start_[s1 + 1]));
    // A triangle crossing a slice boundary is listed in both slices, so several slices need
    // sorting and deduplicating; a single one is already ascending and unique.
    if (s1 > s0) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

}  // namespace morcela::lap_joint
