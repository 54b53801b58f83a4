#pragma once

// What the OpenGL renderer's name (GL_RENDERER) tells of how it draws.

#include <string_view>

namespace morcela::view {

// Whether the renderer draws on the processor (Mesa's llvmpipe, softpipe or swrast, a software
// rasteriser): there every pixel and every triangle costs processor time.
bool is_software_renderer(std::string_view renderer);

}  // namespace morcela::view
