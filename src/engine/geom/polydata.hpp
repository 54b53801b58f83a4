#pragma once

#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"
#include "geom/indexed_mesh.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDataSetAttributes.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace morcela::geom {

// Names of the per-face arrays every component carries through.
inline constexpr const char* kRgbArray = "RGB";
inline constexpr const char* kSrcTriArray = "SRC_TRI";

// Precision of the points of a polydata made from arrays.
enum class PointPrecision { Double, Float };

// Triangles with double (or float) points; RGB (3 x uint8) and SRC_TRI (int32) become cell arrays.
vtkSmartPointer<vtkPolyData> to_polydata(const IndexedMesh& mesh, PointPrecision precision = PointPrecision::Double);

// The triangles of a polydata as arrays, with its RGB and SRC_TRI cell arrays when
// present. Vertex and line cells are skipped; a polygon that is not a triangle, a
// strip or an index outside the points is refused with std::invalid_argument.
IndexedMesh from_polydata(vtkPolyData* polydata);

// The points of a polydata as rows (none for null).
Eigen::MatrixX3d point_matrix(vtkPolyData* polydata);

// Unit normals of each triangle's own winding, as a float "Normals" array (zero for a
// triangle of no area, the first three points of other cells).
vtkSmartPointer<vtkFloatArray> winding_normals(vtkPolyData* polydata);

// An id list holding ids (for batch copies of attribute tuples).
vtkSmartPointer<vtkIdList> id_list(const std::vector<vtkIdType>& ids);

// The distinct ids under n that a list holds (ids at or above n are not counted), ascending,
// and each one's index there. Linear when the list is a good share of n, else by a radix sort
// of the list: a piece costs as much as itself, not as the whole model.
class UsedIds {
public:
    UsedIds(std::span<const vtkIdType> ids, vtkIdType n);
    const std::vector<vtkIdType>& ascending() const { return used_; }
    // The index of id among the used ones; -1 when not used.
    vtkIdType local(vtkIdType id) const;
    // Each id of the list this was built from (ids, same length) replaced by local(id); an id at
    // or above n by beyond + (id - n) when beyond is given.
    void relabel(std::span<vtkIdType> ids, std::optional<vtkIdType> beyond = std::nullopt) const;

private:
    std::vector<vtkIdType> used_;
    core::FillBuffer<vtkIdType> dense_;     // per id under n, when the list is long enough
    std::vector<vtkIdType> local_at_;       // per entry of the list, otherwise
    vtkIdType n_ = 0;
    bool sorted_ = false;  // local_at_ holds the answers
};

// out gets every array of in, with tuple k taken from tuple from[k], and the same attribute
// roles (scalars, normals...).
void gather_attributes(vtkDataSetAttributes* in, vtkDataSetAttributes* out, std::span<const vtkIdType> from);
inline void gather_attributes(vtkDataSetAttributes* in, vtkDataSetAttributes* out, const std::vector<vtkIdType>& from) {
    gather_attributes(in, out, std::span<const vtkIdType>(from));
}

// A cell array from its offsets (cells + 1 entries) and connectivity, both copied.
vtkSmartPointer<vtkCellArray> make_cell_array(const std::vector<vtkIdType>& offsets,
                                              const std::vector<vtkIdType>& connectivity);

// A cell array of n triangles, with 32-bit storage when the ids fit (half the memory of VTK's
// default); corner(t, k) gives corner k of triangle t and is called from several threads.
template <typename F>
vtkSmartPointer<vtkCellArray> triangle_cells(vtkIdType n, F&& corner) {
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    const auto fill = [&](auto offsets, auto connectivity) {
        offsets->SetNumberOfValues(n + 1);
        connectivity->SetNumberOfValues(3 * n);
        auto* off = offsets->GetPointer(0);
        auto* conn = connectivity->GetPointer(0);
        using Id = std::remove_pointer_t<decltype(off)>;
        core::parallel_ranges(std::size_t(n), std::size_t(1) << 16, [&](std::size_t begin, std::size_t end, unsigned) {
            for (auto t = static_cast<vtkIdType>(begin); t < static_cast<vtkIdType>(end); ++t) {
                off[t] = static_cast<Id>(3 * t);
                for (int k = 0; k < 3; ++k) conn[3 * t + k] = static_cast<Id>(corner(t, k));
            }
        });
        off[n] = static_cast<Id>(3 * n);
        cells->SetData(offsets, connectivity);
    };
    if (3 * n < vtkIdType(std::numeric_limits<std::int32_t>::max()))
        fill(vtkSmartPointer<vtkTypeInt32Array>::New(), vtkSmartPointer<vtkTypeInt32Array>::New());
    else
        fill(vtkSmartPointer<vtkTypeInt64Array>::New(), vtkSmartPointer<vtkTypeInt64Array>::New());
    return cells;
}

// Calls f(offsets, connectivity, cell count) with the typed arrays of a cell array; nothing
// for a null or empty one.
template <typename F>
void visit_cells(vtkCellArray* cells, F&& f) {
    if (!cells || cells->GetNumberOfCells() == 0) return;
    if (cells->IsStorage64Bit())
        f(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0),
          cells->GetNumberOfCells());
    else
        f(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0),
          cells->GetNumberOfCells());
}

// The bounds of a piece's points (xmin, xmax, ymin, ymax, zmin, zmax), as vtkPoints::GetBounds
// gives them, computed on the calling thread: VTK's run on its thread pool, whose threads then
// spin and take the cores of the split's own threads. For a model, whose bounds VTK computes once
// and keeps, GetBounds serves better.
void point_bounds(vtkPoints* points, double bounds[6]);

// Reads point coordinates without touching the points object's caches, so that threads may
// share the points.
class PointReader {
public:
    explicit PointReader(vtkPoints* points) : points_(points) {
        if (!points) return;
        if (auto* f = vtkFloatArray::FastDownCast(points->GetData())) floats_ = f->GetPointer(0);
        else if (auto* d = vtkDoubleArray::FastDownCast(points->GetData())) doubles_ = d->GetPointer(0);
    }
    void get(vtkIdType id, double x[3]) const {
        if (floats_) {
            for (int k = 0; k < 3; ++k) x[k] = floats_[3 * id + k];
        } else if (doubles_) {
            for (int k = 0; k < 3; ++k) x[k] = doubles_[3 * id + k];
        } else {
            points_->GetData()->GetTuple(id, x);  // rare point types: slower, still safe to share
        }
    }

private:
    vtkPoints* points_;
    const float* floats_ = nullptr;
    const double* doubles_ = nullptr;
};

}  // namespace morcela::geom
