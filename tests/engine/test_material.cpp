/*
 * Checks that material names convert to text and back, and that reading ignores case and outer
 * blanks but yields nullopt for anything else.
 */
#include "core/material.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using morcela::core::Material;
using morcela::core::material_from_name;
using morcela::core::material_name;

TEST(Material, NamesReadBackInAnyCaseAndBlanks) {
    for (const Material m : {Material::Filament, Material::Resin}) EXPECT_EQ(material_from_name(material_name(m)), m);
    // The round trip above would pass with any consistent pair of names, so the exact spellings
    // are pinned here.
    EXPECT_EQ(material_name(Material::Filament), "filament");
    EXPECT_EQ(material_name(Material::Resin), "resin");
    // Blanks are dropped only at the ends: "fila ment" stays unknown.
    const std::vector<std::pair<std::string, std::optional<Material>>> cases{
        {"RESIN", Material::Resin},   {" Resin\t", Material::Resin}, {"Filament ", Material::Filament},
        {"", std::nullopt},           {"   ", std::nullopt},         {"sla", std::nullopt},
        {"resins", std::nullopt},     {"fila ment", std::nullopt},
    };
    for (const auto& [text, material] : cases) EXPECT_EQ(material_from_name(text), material) << '"' << text << '"';
    std::ostringstream out;
    out << Material::Resin;
    EXPECT_EQ(out.str(), "resin");
}
