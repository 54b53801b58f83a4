#pragma once

// Shared by the source files of the Cut by Plane command.

#include "core/log.hpp"
#include "ui/ui_helpers.hpp"

#include <QString>

namespace morcela::cut_by_plane::detail {

inline const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.command"); }

inline constexpr const char* CTX = "cut by plane dialog";
inline constexpr const char* PLANE_NAME = "cut_by_plane_plane";
inline constexpr const char* SECTION_NAME = "cut_by_plane_section";
inline constexpr int STEP_DELAY_MS = 200;
inline constexpr unsigned long CANCEL_WAIT_MS = 3000;

inline QString title() { return ui::translated("cut by plane dialog", "Cut by Plane/Spline"); }

}  // namespace morcela::cut_by_plane::detail
