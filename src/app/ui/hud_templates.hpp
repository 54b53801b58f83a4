#pragma once

// The HUDs of the main 3D view in the Prepare and PreSplit modes. Each show builds a fresh
// layout engine on the main plot and makes it the window's _overlay_engine; each show and
// hide first drops the engine in place. GUI thread only; nothing here throws.

#include "services/tool_id.hpp"

#include <optional>
#include <string>

namespace morcela::ui {

class MainWindow;

namespace modes {
struct ModeContext;
class ModeOverlayManager;
}  // namespace modes

// Prepare: a column of nine tool buttons and the model's size and triangle count. A refresh
// (context.overlay_refresh) keeps an open Cut by Plane/Spline bar.
void _show_prepare(modes::ModeContext& context);
// Drops the engine, closes the DuzeZorur and Cut by Plane/Spline bars and the analysis view.
void _hide_prepare(modes::ModeContext& context);

// Places the bar of a tool (Rotate, Scale or Hollow) beside its button when the Prepare HUD
// shows; otherwise the bar stays where it is.
void place_prepare_bar(MainWindow& win, services::ToolId tool);

// PreSplit: plane move buttons, drag-axis toggles, help, statistics and model lines; no
// button and no help while Optimize is active.
void _show_presplit(modes::ModeContext& context);
void _hide_presplit(modes::ModeContext& context);
// Lights the PreSplit HUD's button of the drag axis (none for none) when that HUD is shown.
void sync_presplit_move_buttons(MainWindow& win, const std::optional<std::string>& axis);

// Register the pairs above as the overlays "prepare-template" of PREPARE and
// "presplit-template" of PRESPLIT.
void register_prepare_template(modes::ModeOverlayManager& overlays);
void register_presplit_template(modes::ModeOverlayManager& overlays);

// Forgets the icons root and every resolved HUD icon.
void invalidate_icon_cache();

}  // namespace morcela::ui
