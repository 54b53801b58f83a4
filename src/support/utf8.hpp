#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morcela::support {

// Length of the well-formed UTF-8 sequence starting at byte i, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text without its undecodable bytes.
std::string drop_invalid_utf8(std::string_view text);

// The text with each undecodable byte replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace morcela::support
