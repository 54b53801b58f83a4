/*
 * Fills named placeholders in a pattern, following the rules of Python's str.format for strings,
 * integers and floats. The pattern walker copies plain text and hands each field on; the field
 * finds its value, expands placeholders nested in its spec and calls format_value, which parses
 * the spec and picks a formatter by the type held. Integers and floats meet again in
 * layout_number, which groups and pads them. Errors leave through fail as TextFormatError, so a
 * caller gets the whole text or none of it.
 */
#include "core/text_format.hpp"

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace morcela::core {

namespace {

locale_t classic_locale() {
    // Made once, on first use, and kept for the life of the process. It is null if newlocale
    // fails, and ClassicNumbers then leaves the locale as it is.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

}  // namespace

ClassicNumbers::ClassicNumbers() {
    // uselocale changes the calling thread only and returns the locale it replaces, which the
    // destructor puts back. The object must therefore be destroyed on the thread that made it, and
    // nested ones in reverse order.
    if (const locale_t c = classic_locale()) previous_ = uselocale(c);
}

ClassicNumbers::~ClassicNumbers() {
    if (previous_) uselocale(static_cast<locale_t>(previous_));
}

namespace {

// Width and precision are capped so that a catalogue cannot ask for huge texts.
constexpr int MAX_WIDTH = 1000;

[[noreturn]] void fail(const std::string& why) { throw TextFormatError(why); }

// The lead byte tells the length of the sequence. A stray continuation byte counts as 1, so a
// caller stepping through malformed text still moves forward.
std::size_t utf8_char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so a two-byte "é" counts once and
// padding follows characters rather than bytes.
std::size_t code_points(std::string_view s) {
    std::size_t count = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    return count;
}

// The first `count` code points of s.
std::string_view first_code_points(std::string_view s, std::size_t count) {
    std::size_t pos = 0;
    while (pos < s.size() && count > 0) {
        pos += utf8_char_length(static_cast<unsigned char>(s[pos]));
        --count;
    }
    // A sequence cut off at the end of the text can carry pos past it, hence the min.
    return s.substr(0, std::min(pos, s.size()));
}

std::string repeat(const std::string& fill, std::size_t count) {
    std::string out;
    out.reserve(fill.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += fill;
    return out;
}

// A parsed format spec. -1 in width and precision and 0 in the char members mean "not given".
// align_from_zero tells an '=' that came from a leading zero, which strings accept, from one
// written out, which they refuse.
struct Spec {
    std::string fill = " ";
    bool fill_given = false;
    char align = 0;
    bool align_from_zero = false;
    char sign = 0;
    bool alternate = false;
    int width = -1;
    char grouping = 0;
    int precision = -1;
    char type = 0;
};

// Returns -1 and leaves pos alone when no digit is there, so callers can tell a missing number
// from 0.
int read_number(std::string_view spec, std::size_t& pos) {
    int value = 0;
    const std::size_t start = pos;
    while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
        value = value * 10 + (spec[pos] - '0');
        // Checked after each digit, so value is at most 1000 before the next multiplication and
        // the int cannot overflow.
        if (value > MAX_WIDTH) fail("Too many decimal digits in format string");
        ++pos;
    }
    return pos == start ? -1 : value;
}

// Reads the optional parts in their fixed order, pos moving past each one found. "*>+8,.2f" gives
// fill '*', align '>', sign '+', width 8, grouping ',', precision 2 and type 'f'.
Spec parse_spec(std::string_view text) {
    Spec spec;
    std::size_t pos = 0;
    const auto is_align = [](char ch) { return ch == '<' || ch == '>' || ch == '=' || ch == '^'; };
    const std::size_t lead = text.empty() ? 0 : utf8_char_length(static_cast<unsigned char>(text[0]));
    // The character after the first is tried before the first itself, so that "<<5" means fill '<'
    // with left alignment. The fill may take several bytes, which is why it is a string.
    if (lead < text.size() && is_align(text[lead])) {
        spec.fill = std::string(text.substr(0, lead));
        spec.fill_given = true;
        spec.align = text[lead];
        pos = lead + 1;
    } else if (!text.empty() && is_align(text[0])) {
        spec.align = text[0];
        pos = 1;
    }
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-' || text[pos] == ' ')) spec.sign = text[pos++];
    if (pos < text.size() && text[pos] == '#') {
        spec.alternate = true;
        ++pos;
    }
    bool zero = false;
    if (pos < text.size() && text[pos] == '0') {
        zero = true;
        ++pos;
    }
    spec.width = read_number(text, pos);
    // A fill written out wins over the zero: "*<08" pads with '*'. In "<08" the alignment stays
    // '<' and only the fill becomes "0".
    if (zero && !spec.fill_given) {
        spec.fill = "0";
        spec.fill_given = true;
        if (!spec.align) {
            spec.align = '=';  // numbers only: strings keep their left alignment
            spec.align_from_zero = true;
        }
    }
    if (pos < text.size() && (text[pos] == ',' || text[pos] == '_')) {
        spec.grouping = text[pos++];
        if (pos < text.size() && (text[pos] == ',' || text[pos] == '_')) fail("Cannot specify both ',' and '_'.");
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        spec.precision = read_number(text, pos);
        if (spec.precision < 0) fail("Format specifier missing precision");
    }
    // Only the type character may be left by now; anything longer was not understood.
    if (text.size() - pos > 1) fail("Invalid format specifier '" + std::string(text) + "'");
    if (pos < text.size()) spec.type = text[pos];
    return spec;
}

// Groups a run of decimal (every 3) or other (every 4) digits from the right.
std::string group_digits(std::string_view digits, char separator, int every) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // n - i is the number of digits still to come, so "1234567" in threes gets separators
        // before the '2' and the '5': 1,234,567.
        if (i > 0 && (n - i) % every == 0) out.push_back(separator);
        out.push_back(digits[i]);
    }
    return out;
}

// Lays out a formatted number: sign and prefix, integer digits (grouped here), the rest.
std::string layout_number(const Spec& spec, const std::string& lead, std::string digits, const std::string& rest,
                          int group_every) {
    char align = spec.align ? spec.align : '>';
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (spec.grouping && align == '=' && spec.fill == "0") {
        // Zero padding takes part in the grouping, as in 0,001,234.
        const std::size_t fixed = lead.size() + rest.size();
        std::string grouped = group_digits(digits, spec.grouping, group_every);
        // Zeros go in one at a time and the whole is grouped again, since a new separator also
        // takes room. The result can pass the width by one: 1234 at width 8 goes from 001,234 to
        // 0,001,234, so that no separator leads.
        while (fixed + grouped.size() < width) {
            digits.insert(0, "0");
            grouped = group_digits(digits, spec.grouping, group_every);
        }
        return lead + grouped + rest;
    }
    const std::string body = (spec.grouping ? group_digits(digits, spec.grouping, group_every) : digits) + rest;
    // lead is plain ASCII, so its size is its width; body can hold a multi-byte character from
    // type 'c'.
    const std::size_t length = lead.size() + code_points(body);
    if (length >= width) return lead + body;
    const std::size_t pad = width - length;
    switch (align) {
        case '<': return lead + body + repeat(spec.fill, pad);
        // An odd pad puts the extra fill on the right: 3 splits into 1 and 2.
        case '^': return repeat(spec.fill, pad / 2) + lead + body + repeat(spec.fill, pad - pad / 2);
        // The fill goes between sign and digits: -5 with "05" becomes -0005.
        case '=': return lead + repeat(spec.fill, pad) + body;
        default: return repeat(spec.fill, pad) + lead + body;
    }
}

std::string sign_text(const Spec& spec, bool negative) {
    if (negative) return "-";
    if (spec.sign == '+') return "+";
    if (spec.sign == ' ') return " ";
    return "";
}

// Splits the code point into six-bit groups behind a lead byte: 0x20AC becomes E2 82 AC. The
// caller has already checked that cp lies between 0 and 0x10FFFF.
std::string encode_utf8(long long cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Declared ahead because format_int passes the float types on to it.
std::string format_double(double value, Spec spec);

std::string format_int(long long value, const Spec& spec) {
    char type = spec.type ? spec.type : 'd';
    switch (type) {
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
            // The conversion to double is exact only up to 2^53; larger integers may be rounded.
            return format_double(static_cast<double>(value), spec);
        case 'b': case 'c': case 'd': case 'n': case 'o': case 'x': case 'X': break;
        default: fail(std::string("Unknown format code '") + type + "' for object of type 'int'");
    }
    if (spec.precision >= 0) fail("Precision not allowed in integer format specifier");
    // ',' goes with 'd' alone, while '_' also works with the binary, octal and hexadecimal types.
    if (spec.grouping && (type == 'c' || type == 'n' || (spec.grouping == ',' && type != 'd')))
        fail(std::string("Cannot specify '") + spec.grouping + "' with '" + type + "'.");
    if (type == 'c') {
        if (spec.sign) fail("Sign not allowed with integer format specifier 'c'");
        if (spec.alternate) fail("Alternate form (#) not allowed with integer format specifier 'c'");
        if (value < 0 || value > 0x10FFFF) fail("%c arg not in range(0x110000)");
        return layout_number(spec, "", "", encode_utf8(value), 3);
    }
    const bool negative = value < 0;
    // Negated as unsigned because the lowest long long has no positive counterpart; its magnitude
    // 2^63 fits here.
    unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    int base = 10;
    std::string prefix;
    if (type == 'b') base = 2, prefix = "0b";
    if (type == 'o') base = 8, prefix = "0o";
    if (type == 'x') base = 16, prefix = "0x";
    if (type == 'X') base = 16, prefix = "0X";
    const char* symbols = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    // The body runs at least once, so that 0 gives "0" and not an empty text.
    do {
        digits.insert(digits.begin(), symbols[magnitude % base]);
        magnitude /= base;
    } while (magnitude > 0);
    // The prefix belongs to lead so that zero padding falls behind it: 255 with "#06x" becomes
    // 0x00ff.
    const std::string lead = sign_text(spec, negative) + (spec.alternate ? prefix : "");
    return layout_number(spec, lead, digits, "", base == 10 ? 3 : 4);
}

std::string printf_double(double value, int precision, char conversion, bool alternate) {
    // Keeps the decimal point a '.' whatever locale is set; strip_fraction_zeros and
    // general_with_dot search for that character.
    const ClassicNumbers classic;
    char format[8] = "%";
    std::size_t f = 1;
    if (alternate) format[f++] = '#';
    format[f++] = '.';
    // The precision is passed as an argument, so the longest format, such as "%#.*f", needs 6 of
    // the 8 bytes with its terminator.
    format[f++] = '*';
    format[f++] = conversion;
    format[f] = '\0';
    // The first call only measures and the second writes; the extra byte holds the terminator and
    // is cut off afterwards.
    const int size = std::snprintf(nullptr, 0, format, precision, value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, precision, value);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::string strip_fraction_zeros(std::string s) {
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos) return s;
    std::size_t end = s.size();
    while (end > dot + 1 && s[end - 1] == '0') --end;
    // When only zeros followed the dot, the dot goes too: "3.000" becomes "3", while "2.500"
    // becomes "2.5".
    if (end == dot + 1) --end;
    return s.substr(0, end);
}

// Python's general format without a type: like 'g', but an integral fixed result
// keeps ".0", and the exponent form starts at precision - 1.
std::string general_with_dot(double magnitude, int precision, bool alternate) {
    if (precision == 0) precision = 1;
    // Printed in exponent form first, because rounding can raise the exponent: 9.96 at precision 2
    // prints as 1.0e+01, so the exponent is 1 and not 0, and the result is 1e+01.
    const std::string scientific = printf_double(magnitude, precision - 1, 'e', alternate);
    const std::size_t e = scientific.find('e');
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    if (exponent < -4 || exponent >= precision - 1) {
        if (alternate) return scientific;
        return strip_fraction_zeros(scientific.substr(0, e)) + scientific.substr(e);
    }
    // Turns significant digits into decimals: 123.456 at precision 5 has exponent 2, leaving 5 - 1
    // - 2 = 2 decimals and 123.46.
    std::string fixed = printf_double(magnitude, precision - 1 - exponent, 'f', alternate);
    if (!alternate) fixed = strip_fraction_zeros(fixed);
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return fixed;
}

// Python's repr of a float: shortest round-trip digits, exponent form below 1e-4 and from 1e16.
std::string python_repr(double magnitude, bool alternate) {
    char buffer[64];
    // Without a precision to_chars yields the shortest digits that read back as the same double,
    // independent of the locale.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char ch : text.substr(0, e))
        if (ch != '.') digits.push_back(ch);
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // The place of the decimal point counted from the start of digits: 123.45 has digits "12345",
    // exponent 2 and point 3.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        std::string out = digits.substr(0, 1);
        // With '#' the dot stays even behind a single digit, as in 1.e+16.
        if (digits.size() > 1 || alternate) out += "." + digits.substr(1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp_text;
    }
    // A value below 1 needs zeros between the dot and its digits: 0.00123 has digits "123" and
    // point -2, giving "0." + "00" + "123".
    if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // The digits end before the point, so zeros fill the gap: 1500 has digits "15" and point 4,
    // giving 1500.0.
    if (static_cast<std::size_t>(point) >= digits.size())
        return digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    return digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

std::string format_double(double value, Spec spec) {
    const char type = spec.type;
    switch (type) {
        case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n': case '%': break;
        default: fail(std::string("Unknown format code '") + type + "' for object of type 'float'");
    }
    if (type == 'n' && spec.grouping) fail(std::string("Cannot specify '") + spec.grouping + "' with 'n'.");
    const bool upper = type == 'E' || type == 'F' || type == 'G';
    // signbit also catches negative zero, which prints as -0.0; the sign of a NaN is dropped.
    const bool negative = std::signbit(value) && !std::isnan(value);
    const double magnitude = std::fabs(value);
    std::string body;
    if (!std::isfinite(value)) {
        // Infinity and NaN have no digits to group; with grouping left on, zero padding would put
        // separators among the zeros.
        spec.grouping = 0;
        body = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        if (type == '%') body += "%";
    } else if (type == 0) {
        body = spec.precision < 0 ? python_repr(magnitude, spec.alternate)
                                  : general_with_dot(magnitude, spec.precision, spec.alternate);
    } else if (type == '%') {
        body = printf_double(magnitude * 100.0, spec.precision < 0 ? 6 : spec.precision, 'f', spec.alternate) + "%";
    } else {
        const char conversion = type == 'n' ? 'g' : type;
        body = printf_double(magnitude, spec.precision < 0 ? 6 : spec.precision, conversion, spec.alternate);
    }
    // Splits off the leading digits so that only they are grouped: "1234.5" becomes "1234" and
    // ".5". "inf" has none and goes whole into the rest.
    std::size_t digits_end = 0;
    while (digits_end < body.size() && body[digits_end] >= '0' && body[digits_end] <= '9') ++digits_end;
    return layout_number(spec, sign_text(spec, negative), body.substr(0, digits_end), body.substr(digits_end), 3);
}

std::string format_string(const std::string& value, Spec spec) {
    if (spec.type && spec.type != 's')
        fail(std::string("Unknown format code '") + spec.type + "' for object of type 'str'");
    if (spec.sign) fail("Sign not allowed in string format specifier");
    if (spec.alternate) fail("Alternate form (#) not allowed in string format specifier");
    if (spec.grouping) fail(std::string("Cannot specify '") + spec.grouping + "' with 's'.");
    if (spec.align == '=') {
        // A leading zero in the spec does not make strings fail: "ab" with "05" is left aligned
        // with zeros as fill, giving ab000.
        if (!spec.align_from_zero) fail("'=' alignment not allowed in string format specifier");
        spec.align = '<';
    }
    // For strings the precision is a maximum length in code points, so ".2" cuts "été" to "ét"
    // without splitting a character.
    const std::string_view body =
        spec.precision >= 0 ? first_code_points(value, static_cast<std::size_t>(spec.precision)) : value;
    const std::size_t length = code_points(body);
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (length >= width) return std::string(body);
    const std::size_t pad = width - length;
    switch (spec.align ? spec.align : '<') {
        case '>': return repeat(spec.fill, pad) + std::string(body);
        case '^': return repeat(spec.fill, pad / 2) + std::string(body) + repeat(spec.fill, pad - pad / 2);
        default: return std::string(body) + repeat(spec.fill, pad);
    }
}

std::string plain_text(const TextValue& value) {
    if (const auto* i = std::get_if<long long>(&value)) return std::to_string(*i);
    // An empty spec leads to python_repr, so 2.0 becomes "2.0" and not "2".
    if (const auto* d = std::get_if<double>(&value)) return format_value(*d, "");
    return std::get<std::string>(value);
}

std::string quoted(const std::string& text) {
    // Double quotes are used only for a text that holds a single quote and no double one, such as
    // it's; otherwise a quote inside is escaped below.
    const char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char ch : text) {
        if (ch == '\\' || ch == quote) out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back(quote);
    return out;
}

// The first entry with the name wins. LocalText::english appends its inner messages behind args,
// so a plain argument takes precedence over an inner message of the same name.
const TextValue* find_value(const TextArgs& args, std::string_view name) {
    for (const auto& [key, value] : args)
        if (key == name) return &value;
    return nullptr;
}

// Declared ahead because fields and patterns call each other: a spec can hold fields of its own.
std::string format_pattern(std::string_view pattern, const TextArgs& args, int depth);

// One replacement field, the text between its braces.
std::string replace_field(std::string_view field, const TextArgs& args, int depth) {
    // The name ends at the first ':' or '!'. In "price!r:>10" the name is "price", the conversion
    // 'r' and the spec ">10".
    std::size_t end = 0;
    while (end < field.size() && field[end] != ':' && field[end] != '!') ++end;
    const std::string_view name = field.substr(0, end);
    char conversion = 0;
    std::string_view spec;
    if (end < field.size() && field[end] == '!') {
        if (end + 1 >= field.size()) fail("end of string while looking for conversion specifier");
        conversion = field[end + 1];
        end += 2;
        if (end < field.size() && field[end] != ':') fail("expected ':' after conversion specifier");
    }
    if (end < field.size()) spec = field.substr(end + 1);

    if (name.empty() || std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail("positional placeholder {" + std::string(name) + "} has no value");
    if (name.find_first_of(".[") != std::string_view::npos)
        fail("unsupported placeholder '" + std::string(name) + "'");
    const TextValue* value = find_value(args, name);
    if (!value) fail("no value for placeholder '" + std::string(name) + "'");

    // Owns the expanded text that spec points to from then on, so it has to live until the value
    // is formatted.
    std::string expanded_spec;
    if (spec.find('{') != std::string_view::npos) {
        // Only one level of nesting is allowed: a field inside a spec may not have a nested field
        // in its own spec.
        if (depth >= 1) fail("Max string recursion exceeded");
        expanded_spec = format_pattern(spec, args, depth + 1);
        spec = expanded_spec;
    }
    switch (conversion) {
        case 0: return format_value(*value, spec);
        // After a conversion the value is formatted as a string, so a number type such as 'd' in
        // the spec fails here.
        case 's': return format_value(plain_text(*value), spec);
        case 'r': {
            const auto* text = std::get_if<std::string>(value);
            return format_value(text ? quoted(*text) : plain_text(*value), spec);
        }
        default: fail(std::string("Unknown conversion specifier ") + conversion);
    }
}

// Copies plain text, turns doubled braces into single ones and replaces each field. With w = 6,
// "{x:{w}}" passes "x:{w}" to replace_field, which expands the spec to "6".
std::string format_pattern(std::string_view pattern, const TextArgs& args, int depth) {
    std::string out;
    out.reserve(pattern.size() + 16);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char ch = pattern[i];
        if (ch == '}') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            fail("Single '}' encountered in format string");
        }
        if (ch != '{') {
            out.push_back(ch);
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        // Find the matching brace; a spec may hold nested {name} fields.
        int nesting = 1;
        std::size_t j = i + 1;
        for (; j < pattern.size(); ++j) {
            if (pattern[j] == '{') ++nesting;
            if (pattern[j] == '}' && --nesting == 0) break;
        }
        if (j >= pattern.size()) fail("Single '{' encountered in format string");
        out += replace_field(pattern.substr(i + 1, j - i - 1), args, depth);
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string format_value(const TextValue& value, std::string_view spec_text) {
    // An empty spec gives the defaults, which mean no padding and the plain form of each type.
    const Spec spec = parse_spec(spec_text);
    if (const auto* i = std::get_if<long long>(&value)) return format_int(*i, spec);
    if (const auto* d = std::get_if<double>(&value)) return format_double(*d, spec);
    return format_string(std::get<std::string>(value), spec);
}

std::string format_text(std::string_view pattern, const TextArgs& args) { return format_pattern(pattern, args, 0); }

}  // namespace morcela::core
