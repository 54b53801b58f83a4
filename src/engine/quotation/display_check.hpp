#pragma once

// A connection to the X server the pictures are drawn on.

namespace morcela::quotation {

// An open connection (an Xlib Display*) to the display named, trying a few times apart: a loaded
// server may refuse one for a moment. Null when it keeps refusing, or where there is no X.
// The connection stays open: the window that draws on it lives as long as the process.
void* open_display(const char* display);

}  // namespace morcela::quotation
