/*
 * Samples the distance to the nearest face centre on a regular grid and extracts the surface where
 * it equals R. pillow_grid sizes the grid, and build_pillow must receive that same grid with the
 * same centres, R and s. The distances are written slice by slice in parallel, then handed to
 * VTK's contour filter, whose output is copied into plain matrices.
 */
#include "offset/pillow.hpp"

#include "core/parallel.hpp"
#include "geom/polydata.hpp"

#include <vtkFlyingEdges3D.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace morcela::offset {

using Eigen::Vector3d;

// Needs at least one centre. The margin of R + 2 s on each side leaves room for the surface to
// close inside the grid: one centre with R = 6 and s = 2 spans 20 per axis, so 11 samples each and
// 1331 in all.
PillowGrid pillow_grid(const Eigen::MatrixX3d& centres, double R, double s) {
    PillowGrid g;
    g.lo = centres.colwise().minCoeff().transpose().array() - (R + 2 * s);
    const Vector3d hi = centres.colwise().maxCoeff().transpose().array() + (R + 2 * s);
    const auto count = [&](int k) { return std::int64_t(std::ceil((hi[k] - g.lo[k]) / s)) + 1; };
    g.nx = count(0);
    g.ny = count(1);
    g.nz = count(2);
    // Multiplying as doubles avoids the integer overflow that three large counts could cause.
    g.samples = double(g.nx) * double(g.ny) * double(g.nz);
    return g;
}

Pillow build_pillow(const Eigen::MatrixX3d& centres, double R, double s, const PillowGrid& grid) {
    const Vector3d& lo = grid.lo;
    const std::int64_t nx = grid.nx, ny = grid.ny, nz = grid.nz;
    // Distance changes by at most s along a grid edge, so an edge that crosses R ends below R + s.
    // Its outer end is therefore inside the band and holds a true distance, which the
    // interpolation needs.
    const double band = R + 2 * s;
    auto field = vtkSmartPointer<vtkFloatArray>::New();
    field->SetNumberOfTuples(nx * ny * nz);
    float* out = field->GetPointer(0);
    // Samples no centre reaches keep a value above R and so count as outside.
    std::fill(out, out + nx * ny * nz, float(band + s));

    // Centres sorted by z: each slice of the grid reads only those within the band and writes
    // only its own samples.
    std::vector<int> order(std::size_t(centres.rows()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return centres(a, 2) < centres(b, 2); });
    std::vector<double> zs(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) zs[i] = centres(order[i], 2);
    const double band2 = band * band;
    core::parallel_ranges(std::size_t(nz), 1, [&](std::size_t zb, std::size_t ze, unsigned) {
        for (std::size_t kz = zb; kz < ze; ++kz) {
            const double z = lo[2] + double(kz) * s;
            const auto first = std::lower_bound(zs.begin(), zs.end(), z - band) - zs.begin();
            const auto last = std::upper_bound(zs.begin(), zs.end(), z + band) - zs.begin();
            float* slice = out + std::int64_t(kz) * nx * ny;
            for (auto ci = first; ci < last; ++ci) {
                const Vector3d c = centres.row(order[std::size_t(ci)]).transpose();
                const double dz2 = (c[2] - z) * (c[2] - z);
                // The band's sphere is cut to a circle in this slice, then to a span on each row:
                // with band 10 and dz 6 the radius is 8, and a row 4.8 away spans 6.4 to each
                // side.
                const double r2 = band2 - dz2;
                if (r2 < 0) continue;
                const double r = std::sqrt(r2);
                const std::int64_t y0 = std::max<std::int64_t>(0, std::int64_t(std::ceil((c[1] - r - lo[1]) / s)));
                const std::int64_t y1 = std::min<std::int64_t>(ny - 1, std::int64_t(std::floor((c[1] + r - lo[1]) / s)));
                for (std::int64_t ky = y0; ky <= y1; ++ky) {
                    const double y = lo[1] + double(ky) * s;
                    const double ry2 = r2 - (c[1] - y) * (c[1] - y);
                    if (ry2 < 0) continue;
                    const double rx = std::sqrt(ry2);
                    const std::int64_t x0 = std::max<std::int64_t>(0, std::int64_t(std::ceil((c[0] - rx - lo[0]) / s)));
                    const std::int64_t x1 =
                        std::min<std::int64_t>(nx - 1, std::int64_t(std::floor((c[0] + rx - lo[0]) / s)));
                    float* line = slice + ky * nx;
                    const double dyz = dz2 + (c[1] - y) * (c[1] - y);
                    for (std::int64_t kx = x0; kx <= x1; ++kx) {
                        const double x = lo[0] + double(kx) * s;
                        const float d = float(std::sqrt(dyz + (c[0] - x) * (c[0] - x)));
                        // Keeping the minimum makes the result independent of the order of the
                        // centres.
                        if (d < line[kx]) line[kx] = d;
                    }
                }
            }
        }
    });

    auto image = vtkSmartPointer<vtkImageData>::New();
    // VTK expects x to vary fastest, then y, then z, which is the layout the slices were written
    // in.
    image->SetDimensions(int(nx), int(ny), int(nz));
    image->SetOrigin(lo[0], lo[1], lo[2]);
    image->SetSpacing(s, s, s);
    field->SetName("distance");
    image->GetPointData()->SetScalars(field);
    auto iso = vtkSmartPointer<vtkFlyingEdges3D>::New();
    iso->SetInputData(image);
    iso->SetValue(0, R);
    iso->ComputeNormalsOn();
    iso->ComputeScalarsOff();
    iso->Update();
    vtkPolyData* surf = iso->GetOutput();
    Pillow p;
    if (!surf || surf->GetNumberOfPolys() == 0) return p;
    const geom::IndexedMesh m = geom::from_polydata(surf);
    p.V = m.V;
    p.F = m.F;
    vtkDataArray* normals = surf->GetPointData()->GetNormals();
    // Without a normal for each surface point, N stays empty, so its row count must be checked
    // before use.
    if (normals && normals->GetNumberOfTuples() == surf->GetNumberOfPoints()) {
        p.N.resize(p.V.rows(), 3);
        for (Eigen::Index i = 0; i < p.V.rows(); ++i)
            for (int k = 0; k < 3; ++k) p.N(i, k) = normals->GetComponent(i, k);
    }
    return p;
}

}  // namespace morcela::offset
