#pragma once

// Whether the X server the pictures are drawn on takes a connection.

namespace morcela::quotation {

// True when the display named (the X server of $DISPLAY) accepts a connection, trying a few
// times apart: a loaded server may refuse one for a moment. Always true where there is no X.
bool display_answers(const char* display);

}  // namespace morcela::quotation
