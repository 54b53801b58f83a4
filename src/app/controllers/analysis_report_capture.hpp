#pragma once

// The analysis report at the window: takes the pictures of each defect layer on the main 3D
// view (an overview, then up to ten close-ups), puts the view back exactly as it was, writes
// the PDF into the Workzone and opens it.

#include "analyse/analysis_result.hpp"

#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class vtkActor;
class vtkUnsignedCharArray;

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

inline constexpr int REPORT_MAX_INSTANCES = 10;
inline constexpr double REPORT_LAYER_MIN_WIDTH = 6.0;  // line width and point size of a shown defect layer
inline constexpr double REPORT_DIMMED_BODIES = 0.25;   // bodies' opacity under a defect layer
inline constexpr double REPORT_INSTANCE_ZOOM = 1.4;

// The displayed analysis as the report reads and drives it.
struct ReportScene {
    std::shared_ptr<const analyse::AnalysisResult> result;
    // Layer key (as in analysis_layer_rows) to its actors.
    std::map<std::string, std::vector<vtkSmartPointer<vtkActor>>> layer_actors;
    vtkSmartPointer<vtkActor> bodies_actor;
    // Cell ranges [first, end) of the bodies in the merged bodies actor, in display order, and
    // its base cell colours (RGB or RGBA); both empty for a single body.
    std::vector<std::pair<vtkIdType, vtkIdType>> body_cell_ranges;
    vtkSmartPointer<vtkUnsignedCharArray> body_base_colors;
    // Focus boxes (xmin, xmax, ymin, ymax, zmin, zmax) of a layer's instances, in order.
    std::function<std::vector<std::array<double, 6>>(const std::string& key)> targets;
    // One body opaque and the others dimmed; every body back to its base colours.
    std::function<void(std::size_t index)> highlight_body;
    std::function<void()> restore_bodies;
};

// Writes the report of the scene; the PDF's path, or none when it could not be written (the
// user has been told why) or there is nothing to report.
std::optional<std::filesystem::path> export_analysis_report(ui::MainWindow& win, const ReportScene& scene);

}  // namespace morcela::controllers
