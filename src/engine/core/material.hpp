#pragma once

// What the printer prints with: it picks the printer catalogue, the size step of the PreSplit
// fields and the scale of a Split's tenons. Its name is read and written by the user settings
// and the printer files only.

#include <iosfwd>
#include <optional>
#include <string_view>

namespace morcela::core {

enum class Material { Filament, Resin };

// "filament" or "resin", as settings and file names write them.
std::string_view material_name(Material material);
// The material a name gives, in any case and with blanks around it; nullopt for any other text.
std::optional<Material> material_from_name(std::string_view text);
std::ostream& operator<<(std::ostream& out, Material material);

}  // namespace morcela::core
