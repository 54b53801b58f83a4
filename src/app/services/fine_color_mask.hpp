#pragma once

// Select by colour on the fine paint display: the faces of the selection engine whose paint
// shows the colour under the pick.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

class vtkActor;
class vtkCellPicker;

namespace morcela::smart_select {
class SmartSelector;
}

namespace morcela::services {

// Per engine face of the selector: whether its paint-table row shows, on more than half of
// its fine area, the colour of the fine triangle under the pick. None unless the pick hit
// the fine actor and the selector's provenance, the body's table and its cached fine render
// give a face in that colour (the reason is logged at debug level).
std::optional<std::vector<std::uint8_t>> fine_color_mask(vtkActor* fine_actor, vtkCellPicker* picker,
                                                         const smart_select::SmartSelector& selector,
                                                         const std::optional<std::filesystem::path>& body,
                                                         const std::optional<std::filesystem::path>& project_dir);

}  // namespace morcela::services
