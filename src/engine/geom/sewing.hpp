#pragma once

// Sewing: the exact merge of the corners of a triangle soup (an STL read without merging).

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <span>
#include <vector>

namespace morcela::geom {

// A sewn mesh: points as float x, y, z per point; faces as three point ids per face, one
// face per input triangle in input order.
struct SewnArrays {
    std::vector<float> points;        // 3 p values
    std::vector<std::int64_t> faces;  // 3 m values

    std::size_t num_points() const { return points.size() / 3; }
    std::size_t num_faces() const { return faces.size() / 3; }
};

// Merges the points of bit-identical coordinates (-0 and +0 alike, the kept coordinate +0).
// points holds x, y, z per point, conn three point ids per triangle. Every triangle is kept
// in its place, also one whose corners collapse onto one point; every point stays present
// (an unused one too), numbered in order of first appearance in points. Linear time.
// Throws std::invalid_argument when points or conn is not a multiple of 3 long, or when
// conn refers to a missing point; a NaN coordinate merges only with the same bits.
SewnArrays sew_arrays(std::span<const float> points, std::span<const std::int64_t> conn);

// Copies of a triangle polydata's arrays as sewing takes them: its points as floats and the
// point ids of its polygons, three per triangle (vertex and line cells are left out; null
// gives empty arrays). Throws std::invalid_argument when a polygon is not a triangle or the
// polydata has triangle strips.
struct UnsewnArrays {
    std::vector<float> points;
    std::vector<std::int64_t> conn;
};
UnsewnArrays unsewn_arrays(vtkPolyData* polydata);

// A triangle polydata of its own arrays: float points, one triangle cell per face (64-bit
// ids). Throws std::invalid_argument for the errors sew_arrays refuses.
vtkSmartPointer<vtkPolyData> build_polydata(std::span<const float> points, std::span<const std::int64_t> faces);

}  // namespace morcela::geom
