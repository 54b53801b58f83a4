/*
 * Turns a surface into a grid of 0 for air and 1 for solid, cuts the solid back and turns the rest
 * into a surface again. grid_over fixes the geometry, rasterize_inside fills it, mark_skin_as_air
 * and the erosions each return a new grid, and grid_surface contours the result. erode_material
 * works by a distance transform in three passes, one for each axis. The raw loops rely on one
 * unsigned byte for each point with x running fastest. Parallel ranges write separate elements,
 * except for the skin marks and their totals, which are atomic.
 */
#include "duzezorur/voxel_ops.hpp"

#include "core/parallel.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkCleanPolyData.h>
#include <vtkDataArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageDilateErode3D.h>
#include <vtkImageStencil.h>
#include <vtkPointData.h>
#include <vtkPolyDataToImageStencil.h>
#include <vtkReverseSense.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace morcela::duzezorur {

namespace {

constexpr double MERGE_TOLERANCE_MM = 1e-8;

// The cast is unchecked, so grids that come from a caller go through require_uchar first.
std::uint8_t* scalars_of(vtkImageData* image) {
    return static_cast<std::uint8_t*>(image->GetScalarPointer());
}

// An empty unsigned-char image with grid's geometry; its scalars keep grid's array name.
vtkSmartPointer<vtkImageData> same_geometry(vtkImageData* grid) {
    // The new scalars are uninitialised; each caller has to write every point before handing the
    // grid on.
    auto out = vtkSmartPointer<vtkImageData>::New();
    out->SetOrigin(grid->GetOrigin());
    out->SetSpacing(grid->GetSpacing());
    out->SetExtent(grid->GetExtent());
    out->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    vtkDataArray* in = grid->GetPointData()->GetScalars();
    out->GetPointData()->GetScalars()->SetName(in && in->GetName() ? in->GetName() : "ImageScalars");
    return out;
}

void require_uchar(vtkImageData* grid) {
    if (!grid || grid->GetScalarType() != VTK_UNSIGNED_CHAR || grid->GetNumberOfScalarComponents() != 1)
        throw std::invalid_argument("voxel grid must hold one unsigned 8-bit value per point");
}

// Lower envelope of the parabolas q -> f[q] + (x - q)^2 of one line (Felzenszwalb and
// Huttenlocher): d[x] = min over q of f[q] + (x - q)^2, exact in integers.
struct EnvelopeScratch {
    // f holds the input line and d the result. v lists the positions of the parabolas on the
    // envelope, and parabola k is the lowest from z[k] to z[k + 1], which is why z needs one entry
    // more than v.
    std::vector<std::int64_t> f, d;
    std::vector<int> v;
    std::vector<double> z;
    void resize(int n) {
        f.resize(n);
        d.resize(n);
        v.resize(n);
        z.resize(std::size_t(n) + 1);
    }
};

void envelope(EnvelopeScratch& s, int n) {
    const auto* f = s.f.data();
    // The place where the parabolas of q and p meet; with q > p, p is lower to the left of it and
    // q to the right.
    const auto cut_of = [f](int q, int p) {
        return double((f[q] + std::int64_t(q) * q) - (f[p] + std::int64_t(p) * p)) / double(2 * (q - p));
    };
    int k = 0;
    s.v[0] = 0;
    s.z[0] = -std::numeric_limits<double>::infinity();
    s.z[1] = std::numeric_limits<double>::infinity();
    for (int q = 1; q < n; ++q) {
        double cut = cut_of(q, s.v[k]);
        // The newest parabola takes over before the last one on the envelope even begins, so that
        // one is nowhere lowest and is dropped.
        while (cut <= s.z[k]) {  // never past k = 0, whose bound is minus infinity
            --k;
            cut = cut_of(q, s.v[k]);
        }
        ++k;
        s.v[k] = q;
        s.z[k] = cut;
        s.z[k + 1] = std::numeric_limits<double>::infinity();
    }
    // j only moves forward, because x and the bounds both ascend, so the readout stays linear. The
    // last bound is infinity, which stops the inner loop.
    int j = 0;
    for (int x = 0; x < n; ++x) {
        while (s.z[j + 1] < x) ++j;
        const std::int64_t dx = x - s.v[j];
        s.d[x] = dx * dx + f[s.v[j]];
    }
}

// One pass of the distance transform along an axis: lines of n values step apart, starting at
// each of the line origins; values stay capped at cap.
void envelope_pass(std::vector<std::uint32_t>& dist, const std::array<int, 3>& dims, int axis, std::uint32_t cap) {
    const int n = dims[axis];
    const std::int64_t step = axis == 0 ? 1 : axis == 1 ? dims[0] : std::int64_t(dims[0]) * dims[1];
    const int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;  // the two other axes
    const std::int64_t lines = std::int64_t(dims[a]) * dims[b];
    const std::int64_t step_a = a == 0 ? 1 : dims[0];
    const std::int64_t step_b = b == 1 ? dims[0] : std::int64_t(dims[0]) * dims[1];
    core::parallel_ranges(std::size_t(lines), 64, [&](std::size_t begin, std::size_t end, unsigned) {
        // Scratch belongs to one range, and no two lines of a pass share an element, so the ranges
        // can write dist without locks.
        EnvelopeScratch s;
        s.resize(n);
        for (std::size_t line = begin; line < end; ++line) {
            const std::int64_t ia = std::int64_t(line) % dims[a], ib = std::int64_t(line) / dims[a];
            std::uint32_t* base = dist.data() + ia * step_a + ib * step_b;
            bool any_below = false;
            for (int q = 0; q < n; ++q) {
                s.f[q] = base[q * step];
                any_below = any_below || s.f[q] < cap;
            }
            if (!any_below) continue;  // the whole line at the cap stays there
            envelope(s, n);
            // Capping after each pass loses nothing below the cap, since later passes only add
            // squares to these values.
            for (int q = 0; q < n; ++q) base[q * step] = std::uint32_t(std::min<std::int64_t>(s.d[q], cap));
        }
    });
}

}  // namespace

// Lays points from pad before the box in whole voxel steps. A 100 mm side with 80 mm padding and 3
// mm voxels has 260 / 3 = 86 whole steps and so 87 points; the last lies 258 mm from the origin,
// so the padding at the far end can be short by less than one voxel.
GridSpec grid_over(const std::array<double, 6>& bounds, double voxel, double pad) {
    if (!(voxel > 0.0) || !std::isfinite(voxel) || !std::isfinite(pad))
        throw std::invalid_argument("voxel size must be a positive number");
    GridSpec spec;
    spec.voxel = voxel;
    for (int a = 0; a < 3; ++a) {
        const double size = bounds[2 * a + 1] - bounds[2 * a];
        if (!std::isfinite(size)) throw std::invalid_argument("the model's box is not finite");
        spec.origin[a] = bounds[2 * a] - pad;
        const double steps = std::trunc((size + 2.0 * pad) / voxel);
        // The limit leaves room for the + 1 below, which would otherwise overflow int.
        if (steps > double(std::numeric_limits<int>::max() - 1)) throw std::length_error("voxel grid too large");
        spec.dims[a] = std::max(2, int(steps) + 1);
    }
    return spec;
}

// Starts from a grid full of 1 and lets the stencil write 0 outside the surface. The stencil is
// given the same origin, spacing and extent as the grid, because its spans are applied by grid
// index.
vtkSmartPointer<vtkImageData> rasterize_inside(vtkPolyData* surface, const GridSpec& spec) {
    auto filled = vtkSmartPointer<vtkImageData>::New();
    filled->SetOrigin(spec.origin.data());
    filled->SetSpacing(spec.voxel, spec.voxel, spec.voxel);
    filled->SetDimensions(spec.dims.data());
    filled->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    std::memset(scalars_of(filled), 1, std::size_t(spec.points()));

    auto stencil = vtkSmartPointer<vtkPolyDataToImageStencil>::New();
    stencil->SetInputData(surface);
    stencil->SetOutputOrigin(spec.origin[0], spec.origin[1], spec.origin[2]);
    stencil->SetOutputSpacing(spec.voxel, spec.voxel, spec.voxel);
    stencil->SetOutputWholeExtent(0, spec.dims[0] - 1, 0, spec.dims[1] - 1, 0, spec.dims[2] - 1);
    auto apply = vtkSmartPointer<vtkImageStencil>::New();
    apply->SetInputData(filled);
    apply->SetStencilConnection(stencil->GetOutputPort());
    apply->ReverseStencilOff();
    apply->SetBackgroundValue(0);
    apply->Update();
    // The smart pointer takes its own reference, so the image outlives the filter that made it.
    vtkSmartPointer<vtkImageData> inside = apply->GetOutput();
    return inside;
}

vtkSmartPointer<vtkImageData> mark_skin_as_air(vtkImageData* grid, vtkPolyData* surface, SkinMarks* marks) {
    require_uchar(grid);
    if (!surface) throw std::invalid_argument("no surface");
    if (surface->GetNumberOfStrips() > 0) throw std::invalid_argument("surface holds triangle strips");
    vtkCellArray* polys = surface->GetPolys();
    const vtkIdType n_polys = polys ? polys->GetNumberOfCells() : 0;
    if (n_polys > 0 && polys->GetNumberOfConnectivityIds() != 3 * n_polys)
        throw std::invalid_argument("surface holds polygons that are not triangles");
    // The total alone does not prove triangles: a cell of four points and one of two also hold six
    // ids together.
    geom::visit_cells(polys, [](const auto* offsets, const auto*, vtkIdType n) {
        for (vtkIdType c = 0; c < n; ++c)
            if (offsets[c + 1] - offsets[c] != 3) throw std::invalid_argument("surface holds polygons that are not triangles");
    });

    int dims[3];
    grid->GetDimensions(dims);
    double origin[3], spacing[3];
    grid->GetOrigin(origin);
    grid->GetSpacing(spacing);
    const std::int64_t nxy = std::int64_t(dims[0]) * dims[1];
    const std::int64_t total = nxy * dims[2];
    vtkSmartPointer<vtkImageData> out = same_geometry(grid);
    std::uint8_t* mark = scalars_of(out);
    // The output buffer first serves as the set of marks and is turned into the result in the last
    // loop, which saves a third grid.
    std::memset(mark, 0, std::size_t(total));

    const geom::PointReader points(surface->GetPoints());
    const vtkIdType n_points = surface->GetNumberOfPoints();
    geom::visit_cells(polys, [&](const auto* offsets, const auto* conn, vtkIdType n) {
        core::parallel_ranges(std::size_t(n), 4096, [&](std::size_t begin, std::size_t end, unsigned) {
            for (auto c = vtkIdType(begin); c < vtkIdType(end); ++c) {
                double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::infinity()};
                double hi[3] = {-lo[0], -lo[1], -lo[2]};
                bool valid = true;
                for (auto k = offsets[c]; k < offsets[c + 1]; ++k) {
                    const vtkIdType id = conn[k];
                    if (id < 0 || id >= n_points) {
                        valid = false;
                        break;
                    }
                    double p[3];
                    points.get(id, p);
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], p[a]);
                        hi[a] = std::max(hi[a], p[a]);
                    }
                }
                if (!valid) continue;
                int first[3], last[3];
                bool inside = true;
                for (int a = 0; a < 3; ++a) {
                    // Point i stands for the cube from i - 0.5 to i + 0.5, and a triangle marks
                    // the cubes that its bounding box touches. A box from 2.2 to 3.6 gives
                    // ceil(1.7) = 2 and floor(4.1) = 4, so points 2, 3 and 4. A box that ends
                    // exactly on a cube face marks both sides.
                    const double f = std::ceil((lo[a] - origin[a]) / spacing[a] - 0.5);
                    const double l = std::floor((hi[a] - origin[a]) / spacing[a] + 0.5);
                    first[a] = int(std::clamp(f, 0.0, double(dims[a] - 1)));
                    last[a] = int(std::clamp(l, 0.0, double(dims[a] - 1)));
                    inside = inside && std::isfinite(f) && std::isfinite(l) && first[a] <= last[a];
                }
                if (!inside) continue;
                for (int k = first[2]; k <= last[2]; ++k)
                    for (int j = first[1]; j <= last[1]; ++j) {
                        std::uint8_t* row = mark + std::int64_t(k) * nxy + std::int64_t(j) * dims[0];
                        // Triangles in different ranges can mark the same cube. Every store writes
                        // the same 1, so their order does not matter, but plain writes would be a
                        // data race.
                        for (int i = first[0]; i <= last[0]; ++i)
                            std::atomic_ref<std::uint8_t>(row[i]).store(1, std::memory_order_relaxed);
                    }
            }
        });
    });

    const std::uint8_t* in = scalars_of(grid);
    std::atomic<std::int64_t> touched{0}, solid{0};
    core::parallel_ranges(std::size_t(total), 1 << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        // Counted locally and added once for each range, so the threads do not contend for the
        // shared totals at every point.
        std::int64_t t = 0, s = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const bool marked = mark[i] != 0;
            t += marked;
            s += marked && in[i] != 0;
            mark[i] = marked ? 0 : in[i];
        }
        touched += t;
        solid += s;
    });
    if (marks) *marks = {touched.load(), solid.load()};
    return out;
}

// Takes the cube root of the padded volume for each target point, held between a tenth and a third
// of the wall, then rounds to half millimetres. A 200 mm cube with a 28 mm wall, 3 mm configured
// and a million points has sides of 360 mm, which gives 3.6, then 7 halves, so 3.5 mm.
double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm,
                            double target_points) {
    const double pad = std::max(80.0, thickness_mm + 2.0 * configured_voxel_mm);
    double product = 1.0;
    for (int a = 0; a < 3; ++a) product *= std::max(0.0, bounds[2 * a + 1] - bounds[2 * a]) + 2.0 * pad;
    double r = std::cbrt(product / target_points);
    r = std::clamp(r, thickness_mm / 10.0, thickness_mm / 3.0);
    // nearbyint follows the thread's rounding mode, so the mode is set for this one call and put
    // back afterwards.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double halves = std::nearbyint(r * 2.0);  // a tie goes to the even count: a whole millimetre
    std::fesetround(mode);
    return std::max(0.5, halves / 2.0);
}

// Rounded up so that the erosion spans at least the wall: 21 mm at 2.5 mm is 8.4 and becomes 9
// cubes, or 22.5 mm. Even a wall thinner than one voxel takes one cube.
int erosion_radius(double thickness_mm, double voxel_mm) {
    const double r = std::ceil(thickness_mm / voxel_mm);
    if (!std::isfinite(r) || r > 1e6) throw std::invalid_argument("erosion radius out of range");
    return std::max(1, int(r));
}

// Removes solid whose squared distance to air, in voxels, is at most r * r + r, the whole numbers
// within a ball of radius r + 0.5. With r = 10 the cap is 111: an offset of (10, 3, 1) gives 110
// and goes, (10, 3, 2) gives 113 and stays. Only air inside the grid counts, so its border does
// not erode anything.
vtkSmartPointer<vtkImageData> erode_material(vtkImageData* grid, int radius) {
    require_uchar(grid);
    if (radius < 0) throw std::invalid_argument("negative erosion radius");
    int dims3[3];
    grid->GetDimensions(dims3);
    const std::array<int, 3> dims{dims3[0], dims3[1], dims3[2]};
    const std::int64_t total = std::int64_t(dims[0]) * dims[1] * dims[2];
    // Squared distances to the nearest air point, capped just above the footprint's reach.
    const std::uint32_t cap = std::uint32_t(std::int64_t(radius) * radius + radius + 1);
    const std::uint8_t* in = scalars_of(grid);
    std::vector<std::uint32_t> dist(static_cast<std::size_t>(total));
    core::parallel_ranges(std::size_t(total), 1 << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) dist[i] = in[i] == 0 ? 0u : cap;
    });
    // Squared distance is a sum over the axes, so each pass adds one: along x first, then within
    // the xy plane, then in space.
    for (int axis = 0; axis < 3; ++axis) envelope_pass(dist, dims, axis, cap);
    vtkSmartPointer<vtkImageData> out = same_geometry(grid);
    std::uint8_t* o = scalars_of(out);
    core::parallel_ranges(std::size_t(total), 1 << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        // Only points of value 1 are eroded; any other value passes through unchanged.
        for (std::size_t i = begin; i < end; ++i) o[i] = in[i] == 1 && dist[i] >= cap ? 1 : in[i] == 1 ? 0 : in[i];
    });
    return out;
}

// The kernel is 2 * radius + 1 points wide, an odd number, so it is centred on the point: a radius
// of 10 gives 21.
vtkSmartPointer<vtkImageData> erode_material_vtk(vtkImageData* grid, int radius) {
    require_uchar(grid);
    auto erode = vtkSmartPointer<vtkImageDilateErode3D>::New();
    erode->SetInputData(grid);
    erode->SetDilateValue(0);
    erode->SetErodeValue(1);
    erode->SetKernelSize(2 * radius + 1, 2 * radius + 1, 2 * radius + 1);
    erode->Update();
    vtkSmartPointer<vtkImageData> out = erode->GetOutput();
    return out;
}

vtkSmartPointer<vtkPolyData> triangulate_and_clean(vtkPolyData* mesh) {
    auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
    triangles->SetInputData(mesh);
    triangles->PassVertsOff();
    triangles->PassLinesOff();
    auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
    clean->SetInputConnection(triangles->GetOutputPort());
    // An absolute tolerance keeps the merge distance in millimetres; a relative one would grow
    // with the size of the model.
    clean->ToleranceIsAbsoluteOn();
    clean->SetAbsoluteTolerance(MERGE_TOLERANCE_MM);
    clean->ConvertLinesToPointsOn();
    clean->ConvertPolysToLinesOff();
    clean->Update();
    vtkSmartPointer<vtkPolyData> out = clean->GetOutput();
    return out;
}

vtkSmartPointer<vtkPolyData> grid_surface(vtkImageData* grid) {
    auto contour = vtkSmartPointer<vtkFlyingEdges3D>::New();
    contour->SetInputData(grid);
    // With values of 0 and 1, a level of 0.5 puts the surface midway between an air point and a
    // solid one: between points at 30 and 33 mm it lies at 31.5.
    contour->SetValue(0, 0.5);
    contour->ComputeNormalsOff();
    contour->ComputeGradientsOff();
    contour->ComputeScalarsOff();
    contour->Update();
    return triangulate_and_clean(contour->GetOutput());
}

// Reverses the point order of each cell, which flips the side that it faces, and turns normals
// along with it if there are any. The points keep their places.
vtkSmartPointer<vtkPolyData> turned_inside_out(vtkPolyData* mesh) {
    auto reverse = vtkSmartPointer<vtkReverseSense>::New();
    reverse->SetInputData(mesh);
    reverse->ReverseCellsOn();
    reverse->ReverseNormalsOn();
    reverse->Update();
    vtkSmartPointer<vtkPolyData> out = reverse->GetOutput();
    return out;
}

}  // namespace morcela::duzezorur
