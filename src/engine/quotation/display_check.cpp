#include "quotation/display_check.hpp"

#include <chrono>
#include <thread>

// Xlib's macros (None, Status, Bool...) stay in this file.
#if defined(__linux__)
#include <X11/Xlib.h>
#endif

namespace morcela::quotation {

void* open_display([[maybe_unused]] const char* display) {
#if defined(__linux__)
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (::Display* connection = XOpenDisplay(display)) return connection;
    }
#endif
    return nullptr;
}

}  // namespace morcela::quotation
