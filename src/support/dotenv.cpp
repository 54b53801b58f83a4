/*
 * Reads a .env file from one folder, without searching its parents, and puts the settings it
 * recognises into the process environment. load_dotenv finds the file, has its text split into
 * pairs, and filters them by name, so code that reads one of these settings must run after it. A
 * standard exception on the way ends the loading with a debug message and nullopt, while variables
 * set before it stay set.
 */
#include "support/dotenv.hpp"

#include "core/log.hpp"
#include "support/system_detection.hpp"

#include <cstdlib>

namespace morcela::support {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.support.dotenv"); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

std::optional<fs::path> find_dotenv(const fs::path& start) {
    std::error_code ec;
    const fs::path candidate = fs::absolute(start, ec) / ".env";
    if (ec || !fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

bool is_dotenv_setting(std::string_view name) {
    return name == "MORCELA_LANG" || name == "MORCELA_USER_CONFIG_DIR" || name == "MORCELA_WORKZONE";
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ")) line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (!valid_name(name)) continue;
        // Needs two characters, so a lone quote stays as it is. Only one matching pair is removed,
        // and blanks inside it are kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Copied, because the views point into text, which load_dotenv passes as a temporary that
        // need not outlive the call.
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

std::optional<fs::path> load_dotenv(const fs::path& start) {
    try {
        const auto file = find_dotenv(start);
        if (!file) return std::nullopt;
        for (const auto& [name, value] : parse_dotenv(read_text_file(*file))) {
            // The last argument 0 keeps a variable that is already set, so the real environment
            // wins over the file, and the first of two equal names in the file wins over the
            // second.
            if (is_dotenv_setting(name))
                ::setenv(name.c_str(), value.c_str(), 0);
            else
                logger().warning(file->string(), ": ", name, " is not a setting of the program, ignored");
        }
        logger().debug("Loaded ", file->string());
        return file;
    } catch (const std::exception& error) {
        logger().debug(".env not loaded: ", error.what());
        return std::nullopt;
    }
}

}  // namespace morcela::support
