#pragma once

// The one error a stopped job raises: every engine's cancel probe that answers true ends in it.

#include "core/error.hpp"

namespace morcela {

// A job stopped because its cancel probe answered true; nothing it was asked for is done.
class Cancelled : public Error {
public:
    Cancelled() : Error("cancelled") {}
    using Error::Error;
};

}  // namespace morcela
