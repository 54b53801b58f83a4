/*
 * Turns loosely typed text and JSON values into trimmed strings, truth values and finite numbers,
 * with an empty optional where no usable number is found, and checks UTF-8 one character at a
 * time.
 */
#include "quotation/json_values.hpp"

#include <charconv>
#include <cmath>

namespace morcela::quotation {

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

// Gives the byte count of the character at i, or 0 when it is malformed or cut off by the end; i
// must be below text.size().
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    const std::size_t extra = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
    if (extra == 4 || i + extra >= text.size()) return 0;
    // The mask keeps the lead byte's payload bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9,
    // length 2.
    char32_t cp = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Not overlong, within Unicode, not a surrogate.
    const char32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool truth(const nlohmann::ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only emptiness counts here, so the string "0" is true.
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::optional<double> parse_number(std::string_view text) {
    std::string t = trimmed(text);
    // from_chars accepts no leading plus sign.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double out = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Trailing characters reject the whole text ("12mm" gives none), and from_chars also reads
    // "inf" and "nan", hence the finite check.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

std::optional<double> json_number(const nlohmann::ordered_json& v) {
    if (!v.is_number() || v.is_boolean()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace morcela::quotation
