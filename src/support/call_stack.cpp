/*
 * Formats the calling thread's stack as indented lines, at most 64 frames deep.
 */
#include "support/call_stack.hpp"

#include <cstdlib>
#include <execinfo.h>

namespace morcela::support {

std::string current_stack() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols) return {};
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string("  ") + symbols[i] + "\n";
    // One free is enough: the strings share the array's block.
    std::free(symbols);
    return text;
}

}  // namespace morcela::support
