/*
 * Turns a material into its lower-case name and back through one shared table, so both directions
 * agree.
 */
#include "core/material.hpp"

#include <array>
#include <ostream>
#include <string>
#include <utility>

namespace morcela::core {

namespace {

constexpr std::array<std::pair<Material, std::string_view>, 2> NAMES = {{
    {Material::Filament, "filament"},
    {Material::Resin, "resin"},
}};

}  // namespace

std::string_view material_name(Material material) {
    for (const auto& [m, name] : NAMES)
        if (m == material) return name;
    // A value outside the table falls back to the first entry, filament.
    return NAMES.front().second;
}

std::optional<Material> material_from_name(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    // A non-blank was found, so the backward search succeeds too: " Resin\n" is cut to "Resin",
    // then lowered to "resin".
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    std::string lower(text);
    // Lowers ASCII letters only, whatever the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [m, name] : NAMES)
        if (name == lower) return m;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Material material) { return out << material_name(material); }

}  // namespace morcela::core
