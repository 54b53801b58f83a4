#include "support/keymap.hpp"

namespace morcela::support {

namespace {

KeyBinding move_planes(const char* axis, int direction) {
    return {"move_planes", {{"axis", std::string(axis)}, {"direction", direction}}};
}

}  // namespace

const KeyBindingTable& key_bindings() {
    static const KeyBindingTable table{
        {"s", {"toggle_section_view", {}}},
        // The window has no such operation: the space bar is swallowed.
        {"space", {"handle_space_key", {}}},
        {"4", move_planes("x", -1)},
        {"6", move_planes("x", 1)},
        {"2", move_planes("y", -1)},
        {"8", move_planes("y", 1)},
        {"3", move_planes("z", -1)},
        {"9", move_planes("z", 1)},
        {"g", {"handle_presplit_ghost_hotkey", {}}},
        {"x", {"enter_explode_mode", {}}},
        {"c", {"exit_explode_mode", {}}},
        {"e", {"explode_step_out", {}}},
        {"t", {"explode_step_in", {}}},
        {"l", {"toggle_explode_labels", {}}},
    };
    return table;
}

std::string normalize_key(std::string_view key_raw) {
    if (key_raw == "space" || key_raw == "KeyRelease") return std::string(key_raw);
    std::string key(key_raw);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace morcela::support
