#pragma once

#include "core/error.hpp"

namespace morcela::io {

// A mesh file that cannot be read: missing, truncated, malformed, or holding a count,
// index or coordinate that is out of range. what() is "<file>: <reason>".
class FormatError : public InputError {
public:
    using InputError::InputError;
};

}  // namespace morcela::io
