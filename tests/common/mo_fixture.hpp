#pragma once

// In-memory gettext catalogues for tests.

#include "support/i18n.hpp"
#include "support/mo_catalogue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morcela::test {

// A little-endian GNU .mo image of the given entries (keys sorted, no hash table).
inline std::string mo_image(const std::map<std::string, std::string>& entries) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto n = static_cast<std::uint32_t>(entries.size());
    const std::uint32_t originals = 28, translations = originals + 8 * n;
    std::uint32_t data = translations + 8 * n;
    std::string strings;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> o, t;
    for (const auto& [key, _] : entries) {
        o.emplace_back(static_cast<std::uint32_t>(key.size()), data + static_cast<std::uint32_t>(strings.size()));
        strings += key + '\0';
    }
    for (const auto& [_, value] : entries) {
        t.emplace_back(static_cast<std::uint32_t>(value.size()), data + static_cast<std::uint32_t>(strings.size()));
        strings += value + '\0';
    }
    u32(0x950412de);
    u32(0);
    u32(n);
    u32(originals);
    u32(translations);
    u32(0);
    u32(data);
    for (auto [len, off] : o) u32(len), u32(off);
    for (auto [len, off] : t) u32(len), u32(off);
    return out + strings;
}

// The catalogue key of a message in a context.
inline std::string in_context(const std::string& context, const std::string& message) {
    return context + '\x04' + message;
}

// Makes a catalogue of entries the active translation, under the language code.
inline void activate_test_catalogue(const std::map<std::string, std::string>& entries, const std::string& code) {
    auto mo = std::make_shared<const support::MoCatalogue>(support::MoCatalogue::from_bytes(mo_image(entries)));
    support::activate_catalogue(
        std::make_shared<support::Catalogue>(std::vector<std::shared_ptr<const support::MoCatalogue>>{mo}), code);
}

}  // namespace morcela::test
