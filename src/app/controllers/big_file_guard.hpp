#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// True when the model may be loaded: small enough for this machine, or the user said Yes to
// the "Very large file" question. need_bytes: the memory the load takes when the caller knows
// it better than a count of triangles tells (a 3MF import). Its own failures let the load go on.
bool confirm_big_file(services::WindowServices& window, const std::filesystem::path& path,
                      std::optional<std::uint64_t> triangles = std::nullopt,
                      std::optional<std::uint64_t> need_bytes = std::nullopt);

}  // namespace morcela::controllers
