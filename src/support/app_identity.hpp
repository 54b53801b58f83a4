#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace morcela::support {

// Organisation and application names of the persistent settings; APP_NAME also
// names the Documents and log folders.
inline constexpr std::string_view SETTINGS_ORG = "Tarnel";
inline constexpr std::string_view APP_NAME = "Morcela";

// Name proposed for a new Workzone folder made from a model of that stem.
inline std::string workzone_name(std::string_view stem) { return std::string(stem); }

namespace version_detail {

constexpr std::string_view version_literal() {
#if defined(_WIN32)
    return "1.5.0";
#elif defined(__APPLE__)
    return "1.5.0 macOS";
#else
    return "1.5.0 Linux";
#endif
}

// A short text usable in constant expressions.
struct FixedText {
    std::array<char, 64> chars{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

constexpr bool is_package_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// First blank-separated word of version, keeping only ASCII letters, digits and dots.
constexpr FixedText package_version_text(std::string_view version) {
    FixedText out;
    std::size_t i = 0;
    while (i < version.size() && is_blank(version[i])) ++i;
    for (; i < version.size() && !is_blank(version[i]); ++i) {
        if (is_package_char(version[i]) && out.size < out.chars.size()) out.chars[out.size++] = version[i];
    }
    return out;
}

inline constexpr FixedText PACKAGE_VERSION_TEXT = package_version_text(version_literal());
static_assert(PACKAGE_VERSION_TEXT.size > 0, "the version text needs a letter or digit in its first word");

}  // namespace version_detail

// Version text: the base version, then the system's name on macOS and Linux.
inline const std::string VERSION{version_detail::version_literal()};
// Version sent to the update service: first word of VERSION reduced to [A-Za-z0-9.].
inline const std::string PACKAGE_VERSION{version_detail::PACKAGE_VERSION_TEXT.view()};

// The rule behind PACKAGE_VERSION for any version text; throws std::invalid_argument
// when nothing is left.
std::string package_version_from(std::string_view version);

}  // namespace morcela::support
