#pragma once

// Engine failures whose text the interface translates.

#include "core/text_format.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace morcela::core {

// Marks an engine message for the catalogue: the key is the English text, translated by the
// interface in context.
constexpr std::string_view text_key(std::string_view /*context*/, std::string_view key) { return key; }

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
