#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morcela::core {

// While alive, the C number functions of this thread (printf, strtod) use the "C" locale: numbers
// are written and read with '.', whatever locale the application set for the process.
class ClassicNumbers {
public:
    ClassicNumbers();
    ~ClassicNumbers();
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

private:
    void* previous_ = nullptr;
};

// A value for a named placeholder, and the named values of one message.
using TextValue = std::variant<long long, double, std::string>;
using TextArgs = std::vector<std::pair<std::string, TextValue>>;

// A placeholder without a value, a value that does not suit its format, or a
// malformed pattern.
class TextFormatError : public InputError {
public:
    using InputError::InputError;
};

// Fills the {name} and {name:spec} placeholders of pattern, as Python's str.format
// does with keyword arguments; "{{" and "}}" are literal braces. The format part follows
// Python's mini-language: [[fill]align][sign][#][0][width][,|_][.precision][type]
// with the types b c d o x X n e E f F g G % s. Throws TextFormatError.
std::string format_text(std::string_view pattern, const TextArgs& args);

// One value formatted by one spec (the part after the colon).
std::string format_value(const TextValue& value, std::string_view spec);

}  // namespace morcela::core
