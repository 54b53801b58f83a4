/*
 * Reads JSON with a bound on the nesting kept, and writes it as pure ASCII text with a fixed
 * layout for floats. Writing is one recursive walk that appends to a single string and hands
 * strings and floats to their own helpers. The text functions let exceptions through; the file
 * functions turn them into the default value or false.
 */
#include "core/json_io.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morcela::core {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

const Logger& logger() { return get_logger("morcela.core.json_io"); }

void append_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Next code point of a UTF-8 text; throws on an ill-formed sequence.
char32_t next_code_point(const std::string& text, std::size_t& i) {
    // Plain char may be signed; without the cast a byte such as 0xE2 could turn negative and pass
    // the ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return text[i++];
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs this sequence length. The check after the loop uses it to
    // refuse overlong forms: C0 AF would decode to 0x2F, below 0x80.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        throw std::invalid_argument("invalid UTF-8 in JSON text");
    }
    // i + extra is the index of the last byte of the sequence, so it must lie inside the text
    // before the loop reads it.
    if (i + extra >= text.size()) throw std::invalid_argument("truncated UTF-8 in JSON text");
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8 in JSON text");
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw std::invalid_argument("invalid UTF-8 in JSON text");
    i += extra + 1;
    return cp;
}

void append_string(std::string& out, const std::string& text) {
    out += '"';
    // No increment here: next_code_point moves i past the bytes it has read.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    append_hex4(out, static_cast<unsigned>(cp));
                } else {
                    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
                    append_hex4(out, 0xD800 + (v >> 10));
                    append_hex4(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

// Shortest round-trip digits laid out like Python's repr of a float.
void append_float(std::string& out, double value) {
    // JSON has no NaN or infinity, so these read back as null and not as a number.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double,
    // whatever the locale.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));  // [-]d[.ddd]e±XX
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    // The digits without their point, and the exponent apart: 1.25e-02 gives "125" and -2.
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars does not accept a leading plus sign.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Plain notation covers 0.0001 (point -3) up to 16 digits before the decimal point; 0.00001
    // becomes 1e-05 and 1e16 becomes 1e+16.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            // 0.0125 has digits "125" and point -1, so one zero goes between "0." and the digits.
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            // 1500 has digits "15" and point 4, so two zeros are added. The ".0" after them makes
            // the number read back as a float, not an integer.
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    // The exponent has at least two digits, as in 1e-07.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

// The root is at level 0. A negative indent puts everything on one line; an indent of 0 still
// breaks lines, without leading spaces.
void append_value(std::string& out, const ordered_json& value, int indent, int level) {
    // Bounds the recursion, and so the stack used. Scalars count as a level too.
    if (level > MAX_JSON_DEPTH) throw std::invalid_argument("value nested too deeply");
    const auto newline = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
        case ordered_json::value_t::null: out += "null"; return;
        case ordered_json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case ordered_json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case ordered_json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case ordered_json::value_t::number_float: append_float(out, value.get<double>()); return;
        case ordered_json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: {
            const bool is_object = value.is_object();
            // Empty containers stay on one line even when indenting.
            if (value.empty()) {
                out += is_object ? "{}" : "[]";
                return;
            }
            out += is_object ? '{' : '[';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) newline(level + 1);
                if (is_object) {
                    append_string(out, it.key());
                    out += ": ";
                }
                append_value(out, *it, indent, level + 1);
            }
            if (indent >= 0) newline(level);
            out += is_object ? '}' : ']';
            return;
        }
        // Neither kind has a JSON form, so both leave the switch and reach the throw.
        case ordered_json::value_t::binary:
        case ordered_json::value_t::discarded: break;
    }
    throw std::invalid_argument("value cannot be written as JSON");
}

}  // namespace

std::string float_text(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

// Malformed text throws, but content nested beyond the limit is dropped silently and the rest is
// kept.
ordered_json parse_json_text(const std::string& text) {
    // The parser keeps its own stack; only what is kept is bounded here.
    const auto shallow = [](int depth, ordered_json::parse_event_t, ordered_json&) { return depth <= MAX_JSON_READ_DEPTH; };
    return ordered_json::parse(text, shallow);
}

// A missing, empty or malformed file gives default_value with nothing logged, so the caller cannot
// tell these cases apart.
ordered_json load_json(const fs::path& path, const ordered_json& default_value) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return default_value;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return default_value;
        return parse_json_text(text.str());
    } catch (const std::exception&) {
        return default_value;
    }
}

// Throws on ill-formed UTF-8 in a string or key, on too deep nesting and on binary values; the
// partial text is then discarded.
std::string dump_json_text(const ordered_json& data, int indent) {
    std::string out;
    append_value(out, data, indent, 0);
    return out;
}

bool dump_json(const fs::path& path, const ordered_json& data, int indent) {
    try {
        // The whole text is built before the file is touched, so data that cannot be written fails
        // here and leaves the existing file as it was.
        const std::string text = dump_json_text(data, indent);
        write_file_atomically(path, [&](std::ostream& out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        });
        return true;
    } catch (const std::exception& error) {
        logger().error("Error writing JSON to ", path.string(), ": ", error.what());
        return false;
    }
}

}  // namespace morcela::core
