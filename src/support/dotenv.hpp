#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The .env file of the working folder: NAME=value lines loaded into the environment.
namespace morcela::support {

// The .env file of the folder start, when there is one. Parent folders are not looked at: one
// above the working folder may belong to someone else.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Whether a .env file may set the variable: only the program's own settings (language,
// configuration folder, workzone), never a role flag, a helper program's path or a variable
// that changes what code is loaded or run.
bool is_dotenv_setting(std::string_view name);

// NAME=value pairs of a .env text: blank lines and "#" comments skipped, an optional
// "export " prefix dropped, a value in matching single or double quotes unquoted.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Loads the settings of the file found in start into the environment (other variables are
// skipped with a warning); variables already set keep their value. Returns the file loaded,
// none when there was none. Never throws.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

}  // namespace morcela::support
