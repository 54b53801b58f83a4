/*
 * Builds one file name from arbitrary text: refused characters are replaced and the end trimmed,
 * then device names are marked, then the length is cut. The device test comes before the cut so
 * that its added "_" counts towards the limit.
 */
#include "core/safe_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace morcela::core {

namespace {

constexpr std::string_view REFUSED_CHARS = "/\\<>:\"|?*";

// Names Windows keeps for devices, with or without an extension.
constexpr std::array<std::string_view, 6> DEVICE_NAMES{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

bool is_device_name(std::string_view name) {
    // Taken up to the first dot and without trailing spaces: "nul .tar.gz" is tested as NUL.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), upper) != DEVICE_NAMES.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           std::isdigit(static_cast<unsigned char>(upper[3]));
}

void strip_trailing_dots_and_spaces(std::string& text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first bytes of text, at most limit, ending on a character boundary.
std::string utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[cut] is the first byte left out; if it continues a character, the cut moves back to
    // that character's start. In "aé" (3 bytes) a limit of 2 gives "a".
    std::size_t cut = limit;
    while (cut > 0 && is_continuation_byte(text[cut])) --cut;
    return std::string(text.substr(0, cut));
}

std::string cleaned(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool refused = byte < 0x20 || byte == 0x7f || REFUSED_CHARS.find(c) != std::string_view::npos;
        out.push_back(refused ? '_' : c);
    }
    strip_trailing_dots_and_spaces(out);
    return out;
}

}  // namespace

std::string safe_file_name(std::string_view name, std::string_view fallback, std::size_t max_bytes) {
    // At least 32, so that beside an extension of up to 16 bytes the stem still has 16.
    max_bytes = std::clamp<std::size_t>(max_bytes, 32, SAFE_NAME_MAX_BYTES);
    std::string out = cleaned(name);
    if (out.empty()) out = cleaned(fallback);
    if (out.empty()) out.push_back('_');
    if (is_device_name(out)) out.insert(out.begin(), '_');
    if (out.size() <= max_bytes) return out;

    // Too long: the stem is cut, a short extension stays.
    std::string ext;
    // A dot at the very start begins no extension. At the default limit, a 300-byte name ending in
    // ".stl" keeps up to 196 bytes of stem.
    if (const auto dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= 16)
        ext = out.substr(dot);
    std::string stem = utf8_prefix(std::string_view(out).substr(0, out.size() - ext.size()),
                                   max_bytes - ext.size());
    if (ext.empty()) strip_trailing_dots_and_spaces(stem);
    return stem + ext;
}

}  // namespace morcela::core
