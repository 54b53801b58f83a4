#pragma once

// File and folder names made from outside data (a model's stem, a plate id, a translated
// pattern) so that they stay one name inside their folder on every file system.

#include <cstddef>
#include <string>
#include <string_view>

namespace morcela::core {

// The longest name, in bytes, that safe_file_name returns (file systems refuse 256 and more).
inline constexpr std::size_t SAFE_NAME_MAX_BYTES = 200;

// name as one file or folder name: path separators, control characters and the characters
// Windows refuses (< > : " | ? *) become "_"; trailing dots and spaces are removed; a
// Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or without
// an extension, in any case) gets a leading "_"; a name longer than max_bytes (kept within
// 32 and SAFE_NAME_MAX_BYTES) is cut on a UTF-8 character boundary, its extension kept.
// Nothing left (empty, ".", "..") gives fallback. The result is never empty, "." or "..",
// and holds no separator.
std::string safe_file_name(std::string_view name, std::string_view fallback = "unnamed",
                           std::size_t max_bytes = SAFE_NAME_MAX_BYTES);

}  // namespace morcela::core
