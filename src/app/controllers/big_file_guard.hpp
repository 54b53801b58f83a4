#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// True when the model may be loaded: small enough for this machine, or the user said Yes to
// the "Very large file" question. Its own failures let the load go on.
bool confirm_big_file(services::WindowServices& window, const std::filesystem::path& path,
                      std::optional<std::uint64_t> triangles = std::nullopt);

}  // namespace morcela::controllers
