/*
 * Applies the compile-time version rule to a text given at run time, turning an empty result into
 * an exception.
 */
#include "support/app_identity.hpp"

#include <stdexcept>

namespace morcela::support {

std::string package_version_from(std::string_view version) {
    const auto text = version_detail::package_version_text(version);
    if (text.size == 0)
        throw std::invalid_argument("version text without a letter or digit in its first word: \"" +
                                    std::string(version) + "\"");
    return std::string(text.view());
}

}  // namespace morcela::support
