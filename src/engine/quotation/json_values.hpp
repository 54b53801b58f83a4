#pragma once

// Reading values written by others (settings, project files, slicer outputs) as the Quotation
// reads them: texts trimmed, truth as JSON values carry it, numbers from numbers or texts.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morcela::quotation {

// The text without its leading and trailing blanks (spaces, tabs, line ends).
std::string trimmed(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts at byte i of text (1 for ASCII), 0 when
// none does.
std::size_t utf8_length_at(std::string_view text, std::size_t i);

// false, null, 0 and empty texts, lists and objects are false; every other value is true.
bool truth(const nlohmann::ordered_json& value);

// A finite number written as text (blanks around it and a leading "+" allowed); none otherwise.
std::optional<double> parse_number(std::string_view text);

// A JSON number (never a boolean) that is finite; none otherwise.
std::optional<double> json_number(const nlohmann::ordered_json& value);

}  // namespace morcela::quotation
