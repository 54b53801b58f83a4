/*
 * Tells whether a renderer name denotes software rendering, by searching its lower-cased text for
 * known fragments; an empty name gives false.
 */
#include "view/gl_renderer.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace morcela::view {

bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (lower.find(soft) != std::string::npos) return true;
    return false;
}

}  // namespace morcela::view
