#pragma once

// The border overlays of the Smooth border button: the smoothed guide line with what its
// re-cut would do (new faces, faces entering and leaving the selection, failures, loops that
// keep their staircase), the raw staircase border, and the two warnings when the smoothed
// border cannot be used in full.

#include <QString>

#include <string>

namespace morcela::smart_select {

class SmartSelectSession;

// The translated context fragment: "this preview", "this extraction" or "the preview and the
// extraction"; any other text unchanged.
QString _context_label(const std::string& context);

// Every loop kept its staircase: warning box, Smooth border released. Returns the box text.
QString warn_smooth_border_unavailable(SmartSelectSession& session, const std::string& context);
// Some loops kept their staircase: warning box (nothing without a partial reason). Returns the
// box text, empty when nothing was shown.
QString warn_smooth_border_partial(SmartSelectSession& session, const std::string& context);

}  // namespace morcela::smart_select
