#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace morcela::core {

// Deepest nesting written as JSON text. Reading keeps a few levels more and drops what lies
// deeper, so no walk over a value read can run out of stack, and a value cut there is refused
// when written (a settings field then falls back to its default).
inline constexpr int MAX_JSON_DEPTH = 256;
inline constexpr int MAX_JSON_READ_DEPTH = MAX_JSON_DEPTH + 8;

// The value of a JSON text, arrays and objects beyond MAX_JSON_READ_DEPTH left out. Throws
// nlohmann::json::parse_error on a text that is not JSON.
nlohmann::ordered_json parse_json_text(const std::string& text);

// The value parsed from the whole file (UTF-8 JSON), of any JSON type; default_value
// when the file is missing, unreadable or not JSON. Never throws.
nlohmann::ordered_json load_json(const std::filesystem::path& path,
                                 const nlohmann::ordered_json& default_value = nullptr);

// The text dump_json writes: key order kept, indent spaces per level with one member
// per line (indent < 0: one line with ", " and ": "), pure ASCII with \u escapes
// (surrogate pairs beyond the basic plane), shortest round-trip floats ("1.0",
// "0.15", "1e-05"), non-finite floats as null, no final line feed.
// Throws std::invalid_argument on a text that is not valid UTF-8, on binary data or on a value
// nested deeper than MAX_JSON_DEPTH.
std::string dump_json_text(const nlohmann::ordered_json& data, int indent = 2);

// A float as dump_json_text writes it: the shortest text that reads back the same value, laid out
// as Python's repr ("1.0", "0.15", "1e-05", "-0.0"); "null" when it is not finite.
std::string float_text(double value);

// Writes data as dump_json_text to path through a temporary file in the same folder
// renamed over the old one, so a failure leaves the previous file whole. Logs
// "Error writing JSON to <path>: <error>" and returns false on failure.
bool dump_json(const std::filesystem::path& path, const nlohmann::ordered_json& data, int indent = 2);

}  // namespace morcela::core
