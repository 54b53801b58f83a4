#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morcela::support {

using KeyArgumentValue = std::variant<int, std::string>;

// The main-window operations that single keys run.
enum class KeyOperation {
    ToggleSectionView,
    SpaceKey,
    MovePlanes,  // arguments: axis ("x", "y" or "z"), direction (-1 or 1)
    PresplitGhost,
    EnterExplode,
    ExitExplode,
    ExplodeStepOut,
    ExplodeStepIn,
    ToggleExplodeLabels,
};

// A single-key shortcut of the 3D view: the main-window operation to call and its
// named arguments, in call order.
struct KeyBinding {
    KeyOperation operation;
    std::vector<std::pair<std::string, KeyArgumentValue>> arguments;

    bool operator==(const KeyBinding&) const = default;
};

using KeyBindingTable = std::map<std::string, KeyBinding, std::less<>>;

// Shortcut table keyed by normalised key name.
const KeyBindingTable& key_bindings();
inline const KeyBindingTable& KEY_BINDINGS = key_bindings();

// Key name to look up in KEY_BINDINGS: "space" and "KeyRelease" unchanged, any
// other text lower-cased (a shifted S works as s).
std::string normalize_key(std::string_view key_raw);

}  // namespace morcela::support
