#pragma once

#include "core/text_error.hpp"
#include "support/i18n.hpp"

#include <string>

namespace morcela::support {

// The interface's text of an engine failure that names its catalogue key.
inline std::string translate_error(const core::TextError& error) {
    return translate_text(error.context(), error.key(), error.args());
}

}  // namespace morcela::support
