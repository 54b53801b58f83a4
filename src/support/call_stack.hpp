#pragma once

#include <string>

namespace morcela::support {

// The call stack of the calling thread, most recent call first, one frame per line.
std::string current_stack();

}  // namespace morcela::support
