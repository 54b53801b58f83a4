#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace morcela::core {

// The value parsed from the whole file (UTF-8 JSON), of any JSON type; default_value
// when the file is missing, unreadable or not JSON. Never throws.
nlohmann::ordered_json load_json(const std::filesystem::path& path,
                                 const nlohmann::ordered_json& default_value = nullptr);

// The text dump_json writes: key order kept, indent spaces per level with one member
// per line (indent < 0: one line with ", " and ": "), pure ASCII with \u escapes
// (surrogate pairs beyond the basic plane), shortest round-trip floats ("1.0",
// "0.15", "1e-05"), non-finite floats as null, no final line feed.
// Throws std::invalid_argument on a text that is not valid UTF-8 or on binary data.
std::string dump_json_text(const nlohmann::ordered_json& data, int indent = 2);

// Writes data as dump_json_text to path through a temporary file in the same folder
// renamed over the old one, so a failure leaves the previous file whole. Logs
// "Error writing JSON to <path>: <error>" and returns false on failure.
bool dump_json(const std::filesystem::path& path, const nlohmann::ordered_json& data, int indent = 2);

}  // namespace morcela::core
