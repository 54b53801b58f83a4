/*
 * Views a polydata's polygons as triangles, pointing into its own arrays where their layout allows
 * and copying only where it does not. The constructor settles the point source first, then checks
 * the ids against the point count, and last keeps or fans them. The accessors pick their source by
 * which pointer is set or whether fanned_ has entries.
 */
#include "cutkit/model_surface.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <stdexcept>
#include <type_traits>

namespace morcela::cutkit {

ModelSurface::ModelSurface(vtkPolyData* model) : model_(model) {
    vtkCellArray* cells = model ? model->GetPolys() : nullptr;
    vtkPoints* points = model ? model->GetPoints() : nullptr;
    // Both counts stay 0 and the pointers null, so a caller must check triangle_count() before
    // asking for an id or a corner.
    if (!cells || !points || cells->GetNumberOfCells() == 0) return;
    vtkDataArray* data = points->GetData();
    const vtkIdType np = points->GetNumberOfPoints();
    points_ = static_cast<std::size_t>(np);
    if (auto* f = vtkFloatArray::FastDownCast(data); f && f->GetNumberOfComponents() == 3) {
        floats_ = f->GetPointer(0);
    } else if (auto* d = vtkDoubleArray::FastDownCast(data); d && d->GetNumberOfComponents() == 3) {
        doubles_ = d->GetPointer(0);
    } else {
        converted_.resize(static_cast<std::size_t>(3 * np));
        for (vtkIdType i = 0; i < np; ++i) points->GetPoint(i, converted_.data() + 3 * i);
        doubles_ = converted_.data();
    }

    const vtkIdType n = cells->GetNumberOfCells();
    // Returns true when the ids can be read in place; cell c owns conn[off[c]] up to, not
    // including, conn[off[c + 1]].
    const auto read = [&](const auto* off, const auto* conn) {
        // Whole passes without a branch to leave them early (the common case is all sound); an id
        // below 0 is a large one as unsigned.
        using Id = std::make_unsigned_t<std::remove_cv_t<std::remove_pointer_t<decltype(conn)>>>;
        bool all_triangles = true;
        // Steps of exactly 3 put triangle t's corners at 3 t, the layout id() indexes by.
        for (vtkIdType c = 0; c < n; ++c) all_triangles &= off[c + 1] == off[c] + 3;
        bool missing = false;
        for (vtkIdType j = 0; j < off[n]; ++j) missing |= static_cast<Id>(conn[j]) >= static_cast<Id>(np);
        if (missing) throw std::invalid_argument("a face refers to a missing point");
        if (all_triangles) {
            triangles_ = static_cast<std::size_t>(n);
            return true;
        }
        // A cell with offsets 10 to 15 gives (10, 11, 12), (10, 12, 13) and (10, 13, 14); one of
        // fewer than three points gives none.
        for (vtkIdType c = 0; c < n; ++c)
            for (auto j = off[c] + 1; j + 1 < off[c + 1]; ++j) {
                fanned_.push_back(conn[off[c]]);
                fanned_.push_back(conn[j]);
                fanned_.push_back(conn[j + 1]);
            }
        triangles_ = fanned_.size() / 3;
        return false;
    };
    if (cells->IsStorage64Bit()) {
        const auto* conn = cells->GetConnectivityArray64()->GetPointer(0);
        if (read(cells->GetOffsetsArray64()->GetPointer(0), conn)) ids64_ = reinterpret_cast<const std::int64_t*>(conn);
    } else {
        const auto* conn = cells->GetConnectivityArray32()->GetPointer(0);
        if (read(cells->GetOffsetsArray32()->GetPointer(0), conn)) ids32_ = reinterpret_cast<const std::int32_t*>(conn);
    }
}

}  // namespace morcela::cutkit
