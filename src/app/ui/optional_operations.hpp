#pragma once

#include "core/constants.hpp"
#include "core/log.hpp"
#include "planning/cubes.hpp"
#include "ui/guarded.hpp"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QMenu;
class vtkActor;

namespace morcela::ui {

// Window operations that belong to the operation groups of the tools, the printers,
// the previews and the interface build. A group that exists binds its operations here
// when the window is built; an empty slot is an absent operation, and every caller
// skips it without error.
struct OptionalOperations {
    using Path = std::optional<std::filesystem::path>;

    // Bar tools (each takes the bar's new visibility).
    std::function<void(bool)> toggle_rotate_bar;
    std::function<void(bool)> toggle_scale_bar;
    std::function<void(bool)> toggle_duzezorur_bar;

    // Placement of the tool bars by the Prepare HUD.
    std::function<void()> _reposition_rotate_controls;
    std::function<void()> _reposition_prepare_scale_controls;
    std::function<void()> _reposition_duzezorur_controls;

    // Tool bars over the 3D view: their OK buttons.
    std::function<void()> apply_rotation;
    std::function<void()> apply_scale_from_fields;
    std::function<void()> apply_duzezorur_from_fields;
};

// Runs op with args when it is present; true when it ran.
template <typename Op, typename... Args>
bool call_optional(const Op& op, Args&&... args) {
    if (!op) return false;
    op(std::forward<Args>(args)...);
    return true;
}

}  // namespace morcela::ui
