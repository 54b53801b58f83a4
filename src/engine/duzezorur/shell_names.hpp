#pragma once

// Names of hollowed bodies: the "+She_<thickness>mm" suffix, the free output name and the
// tests that tell a shelled body by its name.

#include <filesystem>
#include <string>

namespace morcela::duzezorur {

// The thickness as it appears in a shell's name: two decimals, trailing zeros and point
// dropped, ".0" when no point is left, then "mm" (28 -> "28.0mm", 6.125 -> "6.12mm").
std::string thickness_label(double thickness_mm);

// The first free name for the shell of input in folder: <stem>+She_<label><ext>, else
// <stem>+She_<label>_02<ext>, _03, ... (at least two digits).
std::filesystem::path free_shell_name(const std::filesystem::path& folder, const std::filesystem::path& input,
                                      double thickness_mm, const std::string& extension);

// The stem ends with the suffix of a shell ("+She_28.0mm", optionally "_02"), letter case
// ignored: hollowing it again is refused.
bool stem_ends_shelled(const std::filesystem::path& path);

// The stem holds "+She_" followed by a digit anywhere, letter case ignored (a shell that was
// repaired, scaled or rotated afterwards still counts). False on any failure.
bool looks_shelled(const std::filesystem::path& path);

}  // namespace morcela::duzezorur
