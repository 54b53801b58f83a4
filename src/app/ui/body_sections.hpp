#pragma once

// The sections of the window's body by the cut planes: one sectioner over the body's arrays,
// kept while the body is unchanged, and the section lines as polydata.

#include "planning/plane_sections.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace morcela::ui {

class MainWindow;

// The sectioner of the current body's arrays, made again when the body changes.
struct PlaneSectionCache {
    vtkSmartPointer<vtkPolyData> source;
    unsigned long mtime = 0;
    std::vector<std::int64_t> triangles;  // copied only when the cells are not all triangles in place
    std::vector<float> points;            // copied only for point types other than float and double
    std::unique_ptr<planning::PlaneSectioner> sectioner;
};
// The sectioner of a body's arrays, read in place where the body holds float or double
// points and 64-bit triangle cells; null without points or with bad cells.
std::shared_ptr<PlaneSectionCache> make_plane_section_cache(vtkPolyData* body);
// The sectioner of the window's body, made again when the body changes; null without a body.
const planning::PlaneSectioner* plane_sectioner(MainWindow& win);
// Fills lines (points and line cells) with a section; returns its point count.
long long fill_section(vtkPolyData* lines, const planning::SectionLines& section);

}  // namespace morcela::ui
