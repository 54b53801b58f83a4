#pragma once

// Shared by the source files of the Cut by Plane command.

#include "core/log.hpp"
#include "widgets/translation.hpp"

#include <QString>

class QProgressDialog;
class QWidget;

namespace morcela::cut_by_plane::detail {

inline const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.command"); }

inline constexpr const char* CTX = "cut by plane dialog";
inline constexpr const char* PLANE_NAME = "cut_by_plane_plane";
inline constexpr const char* SECTION_NAME = "cut_by_plane_section";
inline constexpr int STEP_DELAY_MS = 200;
inline constexpr unsigned long CANCEL_WAIT_MS = 3000;

inline QString title() { return widgets::translated("cut by plane dialog", "Cut by Plane/Spline"); }

}  // namespace morcela::cut_by_plane::detail

namespace morcela::cut_by_plane {

// The window-modal progress dialog of a cut, shown at once at 0, with its Cancel button.
QProgressDialog* open_cut_progress_dialog(QWidget* parent, const QString& label, int maximum, const char* name);

}  // namespace morcela::cut_by_plane
