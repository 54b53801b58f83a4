/*
 * Copies the triangles of a mesh once into a spatially sorted array, then intersects that copy
 * with planes. The constructor assigns each valid triangle to a grid cell by its centroid, sorts
 * the triangles by cell and stores their vertices in that order, cut into blocks with a box around
 * each. section() drops the blocks whose box lies clear of the plane and computes a segment for
 * each crossing triangle in the others. It reads only what the constructor stored, so a mesh
 * changed later needs a new index.
 */
#include "cut_by_plane/section_line.hpp"

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morcela::cut_by_plane {

namespace {

// About this many triangles per grid cell on average over the body's box; a surface fills few
// cells, so a non-empty one holds some hundred.
constexpr double TRIANGLES_PER_CELL = 8.0;
// Per axis. It also keeps cell numbers within the 32 bits the sort stores them in: 1024 cubed is
// 2^30.
constexpr int MAX_DIM = 1024;
// Cells holding more are split into runs of this size, each with its own box.
constexpr std::uint32_t MAX_BLOCK = 1024;

}  // namespace

SectionLineIndex::SectionLineIndex(vtkPolyData* body) {
    if (!body || !body->GetPoints() || !body->GetPolys()) return;
    vtkPoints* pts = body->GetPoints();
    const vtkIdType n_points = pts->GetNumberOfPoints();

    // Coordinates as floats, whatever the point array holds.
    vtkDataArray* data = pts->GetData();
    const float* fp = vtkFloatArray::SafeDownCast(data) ? vtkFloatArray::SafeDownCast(data)->GetPointer(0) : nullptr;
    const double* dp = vtkDoubleArray::SafeDownCast(data) ? vtkDoubleArray::SafeDownCast(data)->GetPointer(0) : nullptr;
    const auto coordinate = [&](vtkIdType id, int axis) {
        if (fp) return fp[id * 3 + axis];
        if (dp) return float(dp[id * 3 + axis]);
        return float(data->GetComponent(id, axis));
    };
    // The valid triangles' cells and centroids, in cell order.
    vtkCellArray* polys = body->GetPolys();
    // Holds positions within the polys array, counted over skipped cells too, because GetCellAtId
    // below looks the triangles up by that position.
    std::vector<vtkIdType> cells;
    std::vector<float> centroids;
    cells.reserve(std::size_t(polys->GetNumberOfCells()));
    centroids.reserve(std::size_t(polys->GetNumberOfCells()) * 3);
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                    std::numeric_limits<double>::lowest()};
    vtkIdType npts = 0;
    const vtkIdType* ids = nullptr;
    vtkIdType cell_id = 0;
    for (polys->InitTraversal(); polys->GetNextCell(npts, ids); ++cell_id) {
        if (npts != 3) continue;
        bool valid = true;
        for (int k = 0; k < 3; ++k) valid = valid && ids[k] >= 0 && ids[k] < n_points;
        if (!valid) continue;
        cells.push_back(cell_id);
        for (int a = 0; a < 3; ++a) {
            const double c = (double(coordinate(ids[0], a)) + coordinate(ids[1], a) + coordinate(ids[2], a)) / 3.0;
            centroids.push_back(float(c));
            // A centroid that is not finite stays out of the bounds, which it would ruin, but its
            // triangle is kept; cell_of puts it at index 0 on that axis.
            if (!std::isfinite(c)) continue;
            lo[a] = std::min(lo[a], c);
            hi[a] = std::max(hi[a], c);
        }
    }
    const std::size_t n = cells.size();
    if (n == 0) return;
    // Triangle numbers and block starts are 32-bit. Above this limit the index stays empty and
    // section() yields no lines.
    if (n >= std::numeric_limits<std::uint32_t>::max() / 9) return;  // beyond any body this program opens
    const auto centroid = [&](std::size_t t, int axis) { return double(centroids[t * 3 + std::size_t(axis)]); };
    double ext[3];
    double longest = 0.0;
    for (int a = 0; a < 3; ++a) {
        // No finite centroid on this axis: the bounds are still inverted and become a zero extent.
        if (lo[a] > hi[a]) lo[a] = hi[a] = 0.0;
        ext[a] = hi[a] - lo[a];
        longest = std::max(longest, ext[a]);
    }
    if (longest <= 0.0) longest = 1.0;
    double volume = 1.0;
    // A flat body would have no volume and so a cell size of 0, hence the floor of a thousandth of
    // the longest side. A 100 x 50 x 0 sheet of 8000 triangles counts as 100 * 50 * 0.1 = 500;
    // 1000 cells make the size about 0.794 and the grid 126 x 63 x 1.
    for (int a = 0; a < 3; ++a) volume *= std::max(ext[a], longest * 1e-3);
    const double grid_cells = std::max(1.0, double(n) / TRIANGLES_PER_CELL);
    const double size = std::cbrt(volume / grid_cells);
    int dim[3];
    for (int a = 0; a < 3; ++a) dim[a] = std::clamp(int(std::ceil(ext[a] / size)), 1, MAX_DIM);
    const std::size_t n_cells = std::size_t(dim[0]) * dim[1] * dim[2];

    // Numbers the cells with x running fastest, then y, then z. A centroid on the upper bound
    // computes to dim, one past the last cell, so the clamp is needed.
    const auto cell_of = [&](std::size_t t) {
        std::size_t index = 0;
        for (int a = 2; a >= 0; --a) {
            const double c = centroid(t, a);
            int i = ext[a] > 0.0 && std::isfinite(c) ? int((c - lo[a]) / ext[a] * dim[a]) : 0;
            i = std::clamp(i, 0, dim[a] - 1);
            index = index * std::size_t(dim[a]) + std::size_t(i);
        }
        return index;
    };
    // Counting sort of the triangles by cell.
    std::vector<std::uint32_t> cell(n);
    // Counts go in one place late, so that the running sum turns start[c] into the first position
    // of cell c and start[c + 1] into its end. Counts of 2, 0 and 3 give 0, 2, 2, 5.
    std::vector<std::uint32_t> start(n_cells + 1, 0);
    for (std::size_t t = 0; t < n; ++t) {
        cell[t] = std::uint32_t(cell_of(t));
        ++start[cell[t] + 1];
    }
    for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
    std::vector<std::uint32_t> order(n);
    {
        // A copy serves as the write positions, since the block loop still needs start unchanged.
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t t = 0; t < n; ++t) order[next[cell[t]]++] = std::uint32_t(t);
    }
    // The work arrays are released as soon as they are used up, to keep peak memory down while
    // points_ grows to 36 bytes per triangle.
    cell.clear();
    cell.shrink_to_fit();

    // Vertices in block order, three own vertices per triangle.
    centroids.clear();
    centroids.shrink_to_fit();
    points_.reserve(n * 9);
    for (std::size_t k = 0; k < n; ++k) {
        polys->GetCellAtId(cells[order[k]], npts, ids);
        for (int j = 0; j < 3; ++j)
            for (int a = 0; a < 3; ++a) points_.push_back(coordinate(ids[j], a));
    }
    order.clear();
    order.shrink_to_fit();

    for (std::size_t c = 0; c < n_cells; ++c) {
        // An empty cell makes no block; one of 2500 triangles makes blocks of 1024, 1024 and 452.
        for (std::uint32_t first = start[c]; first < start[c + 1]; first += MAX_BLOCK) {
            const std::uint32_t count = std::min<std::uint32_t>(MAX_BLOCK, start[c + 1] - first);
            float bmin[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::max()};
            float bmax[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                             std::numeric_limits<float>::lowest()};
            // The box is taken from the vertices, not from the grid cell: a triangle sorted by its
            // centroid may reach far out of its cell, and section() would miss it there.
            for (std::size_t k = std::size_t(first) * 9; k < (std::size_t(first) + count) * 9; k += 3)
                for (int a = 0; a < 3; ++a) {
                    bmin[a] = std::min(bmin[a], points_[k + a]);
                    bmax[a] = std::max(bmax[a], points_[k + a]);
                }
            Block block{};
            for (int a = 0; a < 3; ++a) {
                block.centre[a] = 0.5f * (bmin[a] + bmax[a]);
                block.half[a] = 0.5f * (bmax[a] - bmin[a]);
            }
            block.first = first;
            block.count = count;
            blocks_.push_back(block);
        }
    }
}

// A normal of zero or non-finite length skips the search, and out still becomes an empty section
// instead of keeping the previous one.
std::size_t SectionLineIndex::section(const std::array<double, 3>& origin, const std::array<double, 3>& normal,
                                      vtkPolyData* out) const {
    if (!out) return 0;
    double nrm[3] = {normal[0], normal[1], normal[2]};
    const double length = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
    std::vector<float> xyz;
    std::size_t tested = 0;
    if (length > 0.0 && std::isfinite(length)) {
        for (double& v : nrm) v /= length;
        const double offset = nrm[0] * origin[0] + nrm[1] * origin[1] + nrm[2] * origin[2];
        for (const Block& block : blocks_) {
            const double centre = nrm[0] * block.centre[0] + nrm[1] * block.centre[1] + nrm[2] * block.centre[2] - offset;
            // Half the box's width along the normal. For half sizes (10, 5, 2) and normal (0.6,
            // 0.8, 0) it is 6 + 4 = 10, so a block is skipped once its centre is more than about
            // 10.001 from the plane; the slack allows for rounding.
            const double reach = std::abs(nrm[0]) * block.half[0] + std::abs(nrm[1]) * block.half[1] +
                                 std::abs(nrm[2]) * block.half[2];
            if (std::abs(centre) > reach * 1.0001 + 1e-9) continue;
            tested += block.count;
            for (std::size_t t = block.first; t < std::size_t(block.first) + block.count; ++t) {
                const float* v[3];
                double d[3];
                for (int j = 0; j < 3; ++j) {
                    v[j] = &points_[t * 9 + std::size_t(j) * 3];
                    d[j] = nrm[0] * v[j][0] + nrm[1] * v[j][1] + nrm[2] * v[j][2] - offset;
                }
                const bool s0 = d[0] >= 0.0, s1 = d[1] >= 0.0, s2 = d[2] >= 0.0;
                // This also drops a triangle lying in the plane, whose three distances are all 0.
                if (s0 == s1 && s1 == s2) continue;
                // The two edges whose ends lie on different sides.
                for (int e = 0; e < 3; ++e) {
                    const int a = e, b = (e + 1) % 3;
                    if ((d[a] >= 0.0) == (d[b] >= 0.0)) continue;
                    // One distance is at least 0 and the other below 0, so the divisor is not 0.
                    // Distances of 3 and -1 give u = 0.75, three quarters of the way from a to b.
                    const double u = d[a] / (d[a] - d[b]);
                    for (int k = 0; k < 3; ++k) xyz.push_back(float(v[a][k] + u * (double(v[b][k]) - v[a][k])));
                }
            }
        }
    }
    const vtkIdType n_points = vtkIdType(xyz.size() / 3);
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(n_points);
    std::copy(xyz.begin(), xyz.end(), coords->GetPointer(0));
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    // Each crossing triangle added exactly two points, so line i uses points 2i and 2i + 1, and
    // the offsets need one closing entry: 0, 2, 4, 6 for three lines. Neighbouring triangles do
    // not share points.
    offsets->SetNumberOfValues(n_points / 2 + 1);
    connectivity->SetNumberOfValues(n_points);
    for (vtkIdType i = 0; i <= n_points / 2; ++i) offsets->SetValue(i, 2 * i);
    for (vtkIdType i = 0; i < n_points; ++i) connectivity->SetValue(i, i);
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    lines->SetData(offsets, connectivity);
    out->Initialize();
    out->SetPoints(points);
    out->SetLines(lines);
    out->Modified();
    return tested;
}

}  // namespace morcela::cut_by_plane
