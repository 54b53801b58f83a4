#pragma once

// The selection as the user sees it: one translucent glossy surface per connected component
// (largest first, in the component palette), the selection counter, the status line, the
// Extract buttons' states, and the border overlays (Clean's coloured segments, the raw
// staircase border, the smoothed guide line).

#include "smart_select/face_set.hpp"

#include <QPointer>
#include <QString>

#include <array>
#include <cstddef>

class QLabel;
class vtkRenderer;

namespace morcela::smart_select {

class SmartSelectSession;

inline constexpr double SELECTION_SPECULAR_POWER = 20.0;
inline constexpr std::array<std::array<double, 3>, 8> COMPONENT_PALETTE{{
    {1.0, 0.65, 0.0},
    {0.65, 0.81, 0.89},
    {0.7, 0.87, 0.54},
    {0.87, 0.65, 0.78},
    {1.0, 0.85, 0.51},
    {0.55, 0.78, 0.78},
    {0.78, 0.67, 0.88},
    {0.96, 0.65, 0.53},
}};

// The main 3D view's renderer, or null; a render of the view (nothing without one).
vtkRenderer* view_renderer(SmartSelectSession& session);
void render_view(SmartSelectSession& session);

// The gloss of the selection surfaces: the user setting clamped to 0.3 .. 1.0.
double _selection_specular();

void refresh_extract_visuals(SmartSelectSession& session);
void clear_selection_visuals(SmartSelectSession& session);
void apply_selection_gloss(SmartSelectSession& session);
void update_extract_buttons(SmartSelectSession& session);
void update_sel_info_label(SmartSelectSession& session);

// "Components: {n}   Faces: {faces:,}" in bold orange; "?" for n while the count is unknown.
QString sel_info_text(const QString& components, std::size_t faces);
// Texts holding "Building" or "Scanning" in bold orange, the others orange; empty clears.
void set_status_label(const QPointer<QLabel>& label, const QString& text);

// "{count} broken border(s): mesh defect, run Clean or paint around it".
QString broken_text(std::size_t count);

// Clean's border segments, one actor per colour, and the proposed tip fixes.
void show_clean_overlay(SmartSelectSession& session);

}  // namespace morcela::smart_select
