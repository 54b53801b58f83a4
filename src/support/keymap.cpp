/*
 * Maps normalised key names to main-window operations, and turns a raw key name into the form the
 * table uses.
 */
#include "support/keymap.hpp"

namespace morcela::support {

namespace {

KeyBinding move_planes(const char* axis, int direction) {
    return {KeyOperation::MovePlanes, {{"axis", std::string(axis)}, {"direction", direction}}};
}

}  // namespace

// Built on the first call, so KEY_BINDINGS in the header can bind to it during static
// initialisation, whatever the order of the source files.
const KeyBindingTable& key_bindings() {
    static const KeyBindingTable table{
        {"s", {KeyOperation::ToggleSectionView, {}}},
        {"space", {KeyOperation::SpaceKey, {}}},
        {"4", move_planes("x", -1)},
        {"6", move_planes("x", 1)},
        {"2", move_planes("y", -1)},
        {"8", move_planes("y", 1)},
        {"3", move_planes("z", -1)},
        {"9", move_planes("z", 1)},
        {"g", {KeyOperation::PresplitGhost, {}}},
        {"x", {KeyOperation::EnterExplode, {}}},
        {"c", {KeyOperation::ExitExplode, {}}},
        {"e", {KeyOperation::ExplodeStepOut, {}}},
        {"t", {KeyOperation::ExplodeStepIn, {}}},
        {"l", {KeyOperation::ToggleExplodeLabels, {}}},
    };
    return table;
}

std::string normalize_key(std::string_view key_raw) {
    // These two names pass before the folding, which would turn "KeyRelease" into "keyrelease".
    // Only A to Z are folded, independent of the locale.
    if (key_raw == "space" || key_raw == "KeyRelease") return std::string(key_raw);
    std::string key(key_raw);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace morcela::support
