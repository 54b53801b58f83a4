#pragma once

// The voxel steps of hollowing: the grid over a body's box, the inside test, the skin marked
// as air, the erosion of the material and the iso-surface of what is left.

#include <vtkImageData.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>

namespace morcela::duzezorur {

// A regular grid of points, x fastest: index i + nx (j + ny k). Point k of an axis stands
// for the cube [origin + (k - 1/2) voxel, origin + (k + 1/2) voxel].
struct GridSpec {
    std::array<double, 3> origin{};
    double voxel = 1.0;
    std::array<int, 3> dims{2, 2, 2};
    std::int64_t points() const { return std::int64_t(dims[0]) * dims[1] * dims[2]; }
};

// The grid over bounds (xmin, xmax, ymin, ymax, zmin, zmax) with pad around it: origin at the
// box minimum minus pad, max(2, trunc((size + 2 pad) / voxel) + 1) points per axis.
GridSpec grid_over(const std::array<double, 6>& bounds, double voxel, double pad);

// 1 inside the closed surface, 0 outside (an unsigned-char image on spec).
vtkSmartPointer<vtkImageData> rasterize_inside(vtkPolyData* surface, const GridSpec& spec);

// How many points the skin marking touched, and how many of them were material.
struct SkinMarks {
    std::int64_t touched = 0;
    std::int64_t solid_to_air = 0;
};

// A copy of grid in which every point whose cube meets the bounding box of a triangle of
// surface is air. Throws std::invalid_argument when surface holds a cell that is not a triangle.
vtkSmartPointer<vtkImageData> mark_skin_as_air(vtkImageData* grid, vtkPolyData* surface, SkinMarks* marks = nullptr);

// The advised voxel size (mm) for a model box and a thickness: a grid near target_points
// points with the padding of a run at configured_voxel, kept within [t / 10, t / 3], rounded to
// 0.5 mm (halves to the whole millimetre), at least 0.5.
double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm,
                            double target_points = 10'000'000.0);

// The erosion radius in grid points of a wall thickness: max(1, ceil(thickness / voxel)).
int erosion_radius(double thickness_mm, double voxel_mm);

// Material (1) that keeps no air (0) within the ellipsoidal footprint of 2r + 1 points per
// axis, as VTK's dilate/erode filter shapes it: the offsets d with |d|^2 <= r^2 + r. Points
// outside the grid count as neither.
// erode_material gets it from an exact squared distance transform (linear in the points);
// erode_material_vtk runs VTK's dilate/erode kernel (time grows with r^3), kept as reference.
vtkSmartPointer<vtkImageData> erode_material(vtkImageData* grid, int radius);
vtkSmartPointer<vtkImageData> erode_material_vtk(vtkImageData* grid, int radius);

// The iso-surface at 0.5 of a grid, triangulated and cleaned (points within 1e-8 mm merged).
vtkSmartPointer<vtkPolyData> grid_surface(vtkImageData* grid);

// Triangles only, points within 1e-8 mm merged, degenerate lines turned into points.
vtkSmartPointer<vtkPolyData> triangulate_and_clean(vtkPolyData* mesh);

// The same mesh with every triangle's winding reversed and its normals negated.
vtkSmartPointer<vtkPolyData> turned_inside_out(vtkPolyData* mesh);

}  // namespace morcela::duzezorur
