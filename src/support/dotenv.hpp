#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The .env file of the working folder: NAME=value lines loaded into the environment.
namespace morcela::support {

// The first .env in start or, failing that, in the nearest parent folder holding one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// NAME=value pairs of a .env text: blank lines and "#" comments skipped, an optional
// "export " prefix dropped, a value in matching single or double quotes unquoted.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Loads the file found from start into the environment; variables already set keep
// their value. Returns the file loaded, none when there was none. Never throws.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

}  // namespace morcela::support
