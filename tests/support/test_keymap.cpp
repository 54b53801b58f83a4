/*
 * Checks how raw key names are normalised and which operations the binding table holds for them.
 */
#include "support/keymap.hpp"

#include <gtest/gtest.h>

using namespace morcela;

TEST(Keymap, NormalizeKey) {
    // Lowering is not applied to every name: "Escape" becomes "escape", but "KeyRelease" keeps its
    // capitals.
    const std::pair<const char*, const char*> cases[] = {
        {"S", "s"}, {"s", "s"}, {"space", "space"}, {"KeyRelease", "KeyRelease"},
        {"", ""},   {"Escape", "escape"}, {"4", "4"},
    };
    for (const auto& [raw, key] : cases) EXPECT_EQ(support::normalize_key(raw), key) << raw;
}

TEST(Keymap, BindingsTable) {
    const auto& table = support::KEY_BINDINGS;
    // Adding or removing a binding means changing this count too.
    EXPECT_EQ(table.size(), 14u);
    EXPECT_EQ(table.at("s"), (support::KeyBinding{support::KeyOperation::ToggleSectionView, {}}));
    EXPECT_EQ(table.at("space").operation, support::KeyOperation::SpaceKey);

    // Two keys serve each axis, the smaller digit moving by -1 and the larger by 1.
    const std::tuple<const char*, const char*, int> moves[] = {
        {"4", "x", -1}, {"6", "x", 1}, {"2", "y", -1}, {"8", "y", 1}, {"3", "z", -1}, {"9", "z", 1},
    };
    for (const auto& [key, axis, direction] : moves) {
        const support::KeyBinding expected{support::KeyOperation::MovePlanes, {{"axis", std::string(axis)}, {"direction", direction}}};
        EXPECT_EQ(table.at(key), expected) << key;
    }
    EXPECT_EQ(table.count(support::normalize_key("G")), 1u);
    // Normalising leaves "KeyRelease" unchanged, so an entry under that name would be matched.
    EXPECT_EQ(table.count("KeyRelease"), 0u);
}
