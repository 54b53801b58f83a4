/*
 * Gives the contour walks one way to read a mesh through small non-owning views, each a pointer
 * with strides. The VTK helpers point a view straight at double or float arrays and fall back to a
 * copy in the caller's storage for other types. Both the mesh and that storage must therefore
 * outlive the view and stay unresized. The remaining helpers hash coordinate bits and compute
 * cross products.
 */
#pragma once

// Points, triangles and cell normals of a mesh read in place, whatever their layout (VTK arrays
// of doubles or floats, 32- or 64-bit ids, Eigen matrices, flat spans), for the contour walks.

#include "surfacic/contour_set.hpp"

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace morcela::surfacic::detail {

// Spreads every input bit over the whole word, so keys that differ in a few bits land far apart in
// a hash table. Each step can be inverted, so two different inputs never meet before the cast; 0
// stays 0.
inline std::size_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}

// Bit pattern of a coordinate for exact comparison or hashing: equal numbers give equal bits once
// the two zeros are made one.
inline std::uint64_t double_bits(double x) {
    x += 0.0;  // -0.0 -> 0.0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <typename T> struct PointsView {
    const T* data = nullptr;
    std::int64_t count = 0;
    // Strides count elements, not bytes. Coordinate 1 of point 2 is data[7] with these defaults;
    // in a column-major matrix of 10 rows (strides 1 and 10) it is data[12].
    std::int64_t point_stride = 3;
    std::int64_t coord_stride = 1;
    double at(std::int64_t i, int k) const { return static_cast<double>(data[i * point_stride + k * coord_stride]); }
};

template <typename I> struct TrianglesView {
    const I* data = nullptr;
    std::int64_t count = 0;
    std::int64_t tri_stride = 3;
    std::int64_t corner_stride = 1;
    // Widens ids to 64 bits whatever the stored type; neither t nor k is checked against the
    // bounds.
    std::int64_t at(std::int64_t t, int k) const {
        return static_cast<std::int64_t>(data[t * tri_stride + k * corner_stride]);
    }
};

// At most one of the two pointers is needed, and d wins when both are set. Check present() before
// at(), which otherwise reads through a null pointer.
struct NormalsView {
    const double* d = nullptr;
    const float* f = nullptr;
    std::int64_t tri_stride = 3;
    std::int64_t comp_stride = 1;
    bool present() const { return d != nullptr || f != nullptr; }
    Xyz at(std::int64_t t) const {
        Xyz n{};
        for (int k = 0; k < 3; ++k) {
            const std::int64_t i = t * tri_stride + k * comp_stride;
            n[static_cast<std::size_t>(k)] = d ? d[i] : static_cast<double>(f[i]);
        }
        return n;
    }
};

// Calls f with a PointsView of the polydata's points; copies only unusual array types.
template <typename F> auto with_points(vtkPoints* points, std::vector<double>& storage, F&& f) {
    // f is instantiated for both double and float views and must return the same type for each, as
    // the return type is deduced from all the returns.
    vtkDataArray* data = points->GetData();
    const std::int64_t n = points->GetNumberOfPoints();
    if (data && data->GetNumberOfComponents() == 3) {
        if (auto* d = vtkDoubleArray::FastDownCast(data)) return f(PointsView<double>{d->GetPointer(0), n});
        if (auto* s = vtkFloatArray::FastDownCast(data)) return f(PointsView<float>{s->GetPointer(0), n});
    }
    storage.resize(static_cast<std::size_t>(3 * n));
    for (std::int64_t i = 0; i < n; ++i) points->GetPoint(i, storage.data() + 3 * i);
    return f(PointsView<double>{storage.data(), n});
}

// Cell normals of the polydata when it carries one triple per cell.
inline NormalsView cell_normals_view(vtkPolyData* piece, std::vector<double>& storage) {
    vtkDataArray* normals = piece->GetCellData() ? piece->GetCellData()->GetNormals() : nullptr;
    // One tuple per cell lets a cell id index the normals directly; anything else yields an empty
    // view, whose present() is false.
    if (!normals || normals->GetNumberOfComponents() != 3 || normals->GetNumberOfTuples() != piece->GetNumberOfCells())
        return {};
    if (auto* d = vtkDoubleArray::FastDownCast(normals)) return NormalsView{d->GetPointer(0), nullptr};
    if (auto* s = vtkFloatArray::FastDownCast(normals)) return NormalsView{nullptr, s->GetPointer(0)};
    const vtkIdType n = normals->GetNumberOfTuples();
    storage.resize(static_cast<std::size_t>(3 * n));
    for (vtkIdType i = 0; i < n; ++i) normals->GetTuple(i, storage.data() + 3 * i);
    return NormalsView{storage.data(), nullptr};
}

// For two edges of a triangle the length is twice its area, and zero when they are parallel; x
// cross y gives +z.
inline Xyz cross(const Xyz& a, const Xyz& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace morcela::surfacic::detail
