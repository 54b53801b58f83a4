/*
 * Bins a model's polygons by their bounds into a uniform grid, kept as one array of offsets and
 * one of face ids, and answers box queries from it. The constructor goes over the faces twice,
 * first to count the entries of each cell and then to place them; both passes take their cells
 * from face_bounds and cell_of, so the counts fit the places exactly. Queries map their corners
 * through the same cell_of, which is why a face and a box that overlap share a cell. The queries
 * change no member.
 */
#include "cutkit/face_grid.hpp"

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace morcela::cutkit {

namespace {

constexpr std::size_t kGrain = 1 << 15;

// Calls f(face, bmin, bmax) for the faces [begin, end) of a cell array, with their bounds.
template <typename F>
void face_bounds(vtkCellArray* cells, vtkPoints* points, std::size_t begin, std::size_t end, F&& f) {
    // Plain three-component float or double arrays are read through a raw pointer; other point
    // data goes through the slower GetTuple. Floats widen to double exactly, so the bounds are the
    // same by either way.
    const vtkIdType np = points->GetNumberOfPoints();
    vtkDataArray* data = points->GetData();
    auto* float_array = vtkFloatArray::FastDownCast(data);
    const float* floats = float_array && float_array->GetNumberOfComponents() == 3 ? float_array->GetPointer(0) : nullptr;
    auto* double_array = vtkDoubleArray::FastDownCast(data);
    const double* doubles =
        double_array && double_array->GetNumberOfComponents() == 3 ? double_array->GetPointer(0) : nullptr;
    // Generic because a vtkCellArray keeps its offsets and ids in either 32 or 64 bits; the
    // storage is chosen once, outside the loops.
    const auto visit = [&](const auto* off, const auto* conn) {
        double p[3], bmin[3], bmax[3];
        for (std::size_t c = begin; c < end; ++c) {
            // The bounds start inverted, so the first point sets both. A face with no points keeps
            // them infinite, and cell_of sends both ends to cell 0, where the face is listed.
            for (int k = 0; k < 3; ++k) bmin[k] = std::numeric_limits<double>::infinity(), bmax[k] = -bmin[k];
            for (auto j = off[c]; j < off[c + 1]; ++j) {
                const auto id = static_cast<vtkIdType>(conn[j]);
                // Checked before the id is used as an index into the raw arrays.
                if (id < 0 || id >= np) throw std::invalid_argument("a face refers to a missing point");
                if (floats) {
                    const float* q = floats + 3 * id;
                    p[0] = q[0], p[1] = q[1], p[2] = q[2];
                } else if (doubles) {
                    const double* q = doubles + 3 * id;
                    p[0] = q[0], p[1] = q[1], p[2] = q[2];
                } else {
                    data->GetTuple(id, p);
                }
                for (int k = 0; k < 3; ++k) bmin[k] = std::min(bmin[k], p[k]), bmax[k] = std::max(bmax[k], p[k]);
            }
            f(c, bmin, bmax);
        }
    };
    if (cells->IsStorage64Bit())
        visit(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0));
    else
        visit(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0));
}

}  // namespace

FaceGrid::FaceGrid(vtkPolyData* model) {
    vtkCellArray* cells = model ? model->GetPolys() : nullptr;
    faces_ = cells ? static_cast<std::size_t>(cells->GetNumberOfCells()) : 0;
    // Two zero offsets describe the single empty cell that the default dims_ of 1 x 1 x 1 stand
    // for.
    if (faces_ == 0 || !model->GetPoints()) {
        faces_ = 0;
        cell_begin_.assign(2, 0);
        return;
    }
    // ids_ holds face numbers in 32 bits.
    if (faces_ > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("too many faces to bin");
    double b[6];
    model->GetPoints()->GetBounds(b);
    double extent[3];
    // A flat model has no extent along some axis; the floor keeps the volume and the divisions by
    // extent below from meeting zero.
    for (int k = 0; k < 3; ++k) extent[k] = std::max(b[2 * k + 1] - b[2 * k], 1e-9);
    const double volume = extent[0] * extent[1] * extent[2];
    const double target_cells = std::max(1.0, static_cast<double>(faces_) / 2.0);
    // The edge of a cube such that about faces / 2 of them fill the bounds. For 2000 faces in a 10
    // x 10 x 10 box the target is 1000 cells, step is 1 and each axis gets 10 cells.
    const double step = std::cbrt(volume / target_cells);
    for (int k = 0; k < 3; ++k) {
        // Rounded up, with at least one cell on an axis. The cap of 1024 limits the grid to 2^30
        // cells however thin the model is, since a tiny volume makes step tiny too.
        dims_[k] = static_cast<int>(std::clamp(std::ceil(extent[k] / step), 1.0, 1024.0));
        cells_per_unit_[k] = dims_[k] / extent[k];
        origin_[k] = b[2 * k];
    }
    const std::size_t n_cells = std::size_t(dims_[0]) * dims_[1] * dims_[2];

    // Count, then place, each face in every cell its bounds reach.
    std::vector<std::atomic<std::uint32_t>> fill(n_cells + 1);
    const auto cell_range = [&](const double* bmin, const double* bmax, std::array<int, 3>& lo, std::array<int, 3>& hi) {
        lo = cell_of(bmin);
        hi = cell_of(bmax);
    };
    // The numbering, z fastest, must stay the same as in faces_near, faces_along and faces_at,
    // which work out cell numbers for themselves.
    const auto each_cell = [&](const std::array<int, 3>& lo, const std::array<int, 3>& hi, auto&& g) {
        for (int x = lo[0]; x <= hi[0]; ++x)
            for (int y = lo[1]; y <= hi[1]; ++y)
                for (int z = lo[2]; z <= hi[2]; ++z) g((std::size_t(x) * dims_[1] + y) * dims_[2] + z);
    };
    vtkPoints* points = model->GetPoints();
    core::parallel_ranges(faces_, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        face_bounds(cells, points, begin, end, [&](std::size_t, const double* bmin, const double* bmax) {
            std::array<int, 3> lo{}, hi{};
            cell_range(bmin, bmax, lo, hi);
            // Counted one slot up, so that the loop below can write the start of cell c into
            // fill[c] after that slot's count has been read. Relaxed order is enough, as only the
            // totals matter.
            each_cell(lo, hi, [&](std::size_t c) { fill[c + 1].fetch_add(1, std::memory_order_relaxed); });
        });
    });
    cell_begin_.resize(n_cells + 1);
    cell_begin_[0] = 0;
    // Counts of 2, 0 and 3 give cell_begin_ 0, 2, 2, 5, and leave 0, 2, 2 in fill as the next free
    // place of each cell.
    for (std::size_t c = 0; c < n_cells; ++c) {
        cell_begin_[c + 1] = cell_begin_[c] + fill[c + 1].load(std::memory_order_relaxed);
        fill[c].store(cell_begin_[c], std::memory_order_relaxed);
    }
    ids_.resize(cell_begin_[n_cells]);
    core::parallel_ranges(faces_, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        face_bounds(cells, points, begin, end, [&](std::size_t face, const double* bmin, const double* bmax) {
            std::array<int, 3> lo{}, hi{};
            cell_range(bmin, bmax, lo, hi);
            each_cell(lo, hi, [&](std::size_t c) {
                // fetch_add gives each entry a place of its own, so threads never write the same
                // one. The order inside a cell depends on their timing, so readers must not rely
                // on it.
                ids_[fill[c].fetch_add(1, std::memory_order_relaxed)] = static_cast<std::uint32_t>(face);
            });
        });
    });
}

std::vector<vtkIdType> FaceGrid::faces_near(const Xyz& lo, const Xyz& hi) const {
    std::vector<vtkIdType> out;
    if (faces_ == 0) return out;
    // One cell of slack on each side keeps faces whose bounds touch the query's edge.
    std::array<int, 3> a = cell_of(lo.data()), z = cell_of(hi.data());
    for (int k = 0; k < 3; ++k) a[k] = std::max(0, a[k] - 1), z[k] = std::min(dims_[k] - 1, z[k] + 1);
    auto for_each_cell = [&](auto&& f) {
        for (int x = a[0]; x <= z[0]; ++x)
            for (int y = a[1]; y <= z[1]; ++y)
                for (int w = a[2]; w <= z[2]; ++w) f((std::size_t(x) * dims_[1] + y) * dims_[2] + w);
    };
    // Counts a face once for each visited cell that lists it, so it can exceed the number of
    // distinct faces.
    std::size_t listed = 0;
    for_each_cell([&](std::size_t c) { listed += cell_begin_[c + 1] - cell_begin_[c]; });
    // With 8000 faces, 1000 entries or more take this branch; with fewer than 8 faces the
    // threshold is 0 and it is always taken. Marking also drops the repeats.
    if (listed >= faces_ / 8) {
        // A large share of the model: marked, then read in order, rather than sorted.
        std::vector<char> near(faces_, 0);
        for_each_cell([&](std::size_t c) {
            for (std::uint32_t i = cell_begin_[c]; i < cell_begin_[c + 1]; ++i) near[ids_[i]] = 1;
        });
        out.reserve(std::min(listed, faces_));
        for (std::size_t f = 0; f < faces_; ++f)
            if (near[f]) out.push_back(vtkIdType(f));
        return out;
    }
    out.reserve(listed);
    for_each_cell([&](std::size_t c) {
        for (std::uint32_t i = cell_begin_[c]; i < cell_begin_[c + 1]; ++i) out.push_back(ids_[i]);
    });
    // Sorting gives the promised ascending order and brings repeats together, which unique needs.
    core::radix_sort(out, faces_, [](vtkIdType f) { return static_cast<std::uint64_t>(f); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace morcela::cutkit
