/*
 * Gives the rest of the window a plane sectioner for its current body and turns the sections it
 * yields into polydata. plane_sectioner compares the body's pointer and modification stamp with
 * the cache kept on the presplit tool and calls make_plane_section_cache when either differs. The
 * builder aims spans at VTK's own arrays where their layout allows and at vectors inside the cache
 * otherwise, so the cache keeps both the body and the copies alive beside the sectioner.
 * fill_section uses no cache.
 */
#include "ui/body_sections.hpp"

#include "core/log.hpp"
#include "ui/main_window.hpp"

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <span>
#include <type_traits>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.body_sections"); }

}  // namespace

std::shared_ptr<PlaneSectionCache> make_plane_section_cache(vtkPolyData* body) {
    if (!body || body->GetNumberOfPoints() == 0 || !body->GetPoints()) return nullptr;
    auto fresh = std::make_shared<PlaneSectionCache>();
    fresh->source = body;
    // The later of the two stamps: a body at 40 with points at 52 stores 52. plane_sectioner works
    // out the same value to compare, so both formulas must stay alike.
    fresh->mtime = std::max<unsigned long>(body->GetMTime(), body->GetPoints()->GetMTime());
    planning::MeshArrays arrays;
    vtkDataArray* coords = body->GetPoints()->GetData();
    const auto n_points = static_cast<std::size_t>(body->GetNumberOfPoints());
    if (auto* f = vtkFloatArray::SafeDownCast(coords)) {
        arrays.points = std::span<const float>(f->GetPointer(0), 3 * n_points);
    } else if (auto* d = vtkDoubleArray::SafeDownCast(coords)) {
        arrays.points = std::span<const double>(d->GetPointer(0), 3 * n_points);
    } else {
        // Other coordinate types are converted to float; y of point 2 lands at index 7. The span
        // is taken after the resize, and the vector must not grow afterwards.
        fresh->points.resize(3 * n_points);
        for (std::size_t i = 0; i < n_points; ++i) {
            double p[3];
            coords->GetTuple(static_cast<vtkIdType>(i), p);
            for (std::size_t k = 0; k < 3; ++k) fresh->points[3 * i + k] = static_cast<float>(p[k]);
        }
        arrays.points = std::span<const float>(fresh->points);
    }
    vtkCellArray* polys = body->GetPolys();
    const vtkIdType n_cells = polys ? polys->GetNumberOfCells() : 0;
    // Connectivity read in place when every cell is a triangle, in either storage width.
    bool in_place = false;
    const auto take = [&](auto* offsets, auto* connectivity) {
        using Value = std::remove_pointer_t<decltype(connectivity->GetPointer(0))>;
        using Index = std::conditional_t<sizeof(Value) == 8, std::int64_t, std::int32_t>;
        static_assert(sizeof(Value) == sizeof(Index));
        const Value* offset = offsets->GetPointer(0);
        // The id total alone proves nothing: a quad and a two-point cell also hold 6 ids in 2
        // cells, but their offsets 0, 4, 6 fail here at c = 1.
        for (vtkIdType c = 0; c <= n_cells; ++c)
            if (offset[c] != 3 * c) return;
        arrays.triangles = std::span<const Index>(reinterpret_cast<const Index*>(connectivity->GetPointer(0)),
                                                  static_cast<std::size_t>(3 * n_cells));
        in_place = true;
    };
    if (polys && n_cells > 0 && polys->GetNumberOfConnectivityIds() == 3 * n_cells) {
        if (polys->IsStorage64Bit()) take(polys->GetOffsetsArray64(), polys->GetConnectivityArray64());
        else take(polys->GetOffsetsArray32(), polys->GetConnectivityArray32());
    }
    if (!in_place) {
        if (polys) {
            const vtkIdType* ids = nullptr;
            vtkIdType n = 0;
            fresh->triangles.reserve(static_cast<std::size_t>(3 * n_cells));
            auto it = vtk::TakeSmartPointer(polys->NewIterator());
            for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
                it->GetCurrentCell(n, ids);
                // Cuts each polygon into a fan around its first corner: corners 0 1 2 3 give (0,
                // 1, 2) and (0, 2, 3). Cells with fewer than three corners add nothing.
                for (vtkIdType k = 1; k + 1 < n; ++k)
                    fresh->triangles.insert(fresh->triangles.end(), {ids[0], ids[k], ids[k + 1]});
            }
        }
        arrays.triangles = std::span<const std::int64_t>(fresh->triangles);
    }
    try {
        fresh->sectioner = std::make_unique<planning::PlaneSectioner>(arrays);
    } catch (const std::exception& e) {
        logger().error("Plane sections unavailable: ", e.what());
        return nullptr;
    }
    return fresh;
}

const planning::PlaneSectioner* plane_sectioner(MainWindow& win) {
    vtkPolyData* body = win.polydata;
    if (!body || body->GetNumberOfPoints() == 0 || !body->GetPoints()) return nullptr;
    std::shared_ptr<PlaneSectionCache>& cache = win.presplit()._plane_sections;
    const unsigned long mtime = std::max<unsigned long>(body->GetMTime(), body->GetPoints()->GetMTime());
    // The cached reference keeps the old body alive, so a new body cannot reuse its address and
    // pass for it. After a failed build the cache is null and the next call tries again.
    if (!cache || cache->source.GetPointer() != body || cache->mtime != mtime || !cache->sectioner)
        cache = make_plane_section_cache(body);
    // The cache owns the sectioner, so callers must not keep this pointer past a change of body.
    return cache ? cache->sectioner.get() : nullptr;
}

long long fill_section(vtkPolyData* lines, const planning::SectionLines& section) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToFloat();
    points->SetNumberOfPoints(static_cast<vtkIdType>(section.points.size()));
    for (std::size_t i = 0; i < section.points.size(); ++i)
        points->SetPoint(static_cast<vtkIdType>(i), section.points[i].data());
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    // Two ids per segment: 5 segments reserve room for 10.
    cells->AllocateExact(static_cast<vtkIdType>(section.segments.size()),
                         static_cast<vtkIdType>(2 * section.segments.size()));
    for (const auto& s : section.segments) {
        const vtkIdType ids[2] = {s[0], s[1]};
        cells->InsertNextCell(2, ids);
    }
    lines->SetPoints(points);
    lines->SetLines(cells);
    lines->Modified();
    return static_cast<long long>(section.points.size());
}

}  // namespace morcela::ui
