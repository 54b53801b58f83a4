#pragma once

// Engine failures whose text the interface translates.

#include "core/text_format.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::core {

// Marks an engine message for the catalogue: the key is the English text, translated by the
// interface in context.
constexpr std::string_view text_key(std::string_view /*context*/, std::string_view key) { return key; }

// A message for the user: its catalogue context, English key and placeholder values. The
// interface shows translate_text(context, key, args); english() is the text for logs.
// A placeholder may also be filled by another such message (inner), translated on its own.
struct InnerText;

struct LocalText {
    std::string context;
    std::string key;
    TextArgs args;
    std::vector<InnerText> inner;
    std::string english() const;
};

// A placeholder's name and the message that fills it. A named struct, not a pair: a pair of a
// type still being defined does not compile with clang and libstdc++.
struct InnerText {
    std::string name;
    LocalText text;
};

inline std::string LocalText::english() const {
    TextArgs all = args;
    for (const auto& [name, text] : inner) all.emplace_back(name, text.english());
    try {
        return format_text(key, all);
    } catch (const TextFormatError&) {
        return key;
    }
}

inline bool operator==(const InnerText& a, const InnerText& b);

inline bool operator==(const LocalText& a, const LocalText& b) {
    return a.context == b.context && a.key == b.key && a.args == b.args && a.inner == b.inner;
}

inline bool operator==(const InnerText& a, const InnerText& b) { return a.name == b.name && a.text == b.text; }

// what() is the English key filled with args; the interface shows
// translate_text(context(), key(), args()).
class TextError : public Error {
public:
    TextError(std::string_view context, std::string_view key, TextArgs args = {})
        : Error(fill(key, args)), context_(context), key_(key), args_(std::move(args)) {}
    const std::string& context() const noexcept { return context_; }
    const std::string& key() const noexcept { return key_; }
    const TextArgs& args() const noexcept { return args_; }

private:
    static std::string fill(std::string_view key, const TextArgs& args) {
        try {
            return format_text(key, args);
        } catch (const TextFormatError&) {
            return std::string(key);
        }
    }
    std::string context_, key_;
    TextArgs args_;
};

}  // namespace morcela::core
