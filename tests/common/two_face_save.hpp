#pragma once

// A Colorize Save request on two faces sharing an edge (one point list, 10 mm), grey, in a
// Workzone, and a red stroke over one whole face.

#include "colorize/brush_geometry.hpp"
#include "colorize/colorize_save.hpp"

#include <filesystem>

namespace morcela::test {

inline const colorize::Rgb SAVE_RED{255, 0, 0}, SAVE_GREY{128, 128, 128};

inline colorize::SaveRequest two_faces(const std::filesystem::path& body, const std::filesystem::path& workzone) {
    colorize::SaveRequest r;
    r.source_path = body;
    r.pts.resize(4, 3);
    r.pts << 0, 0, 0, 10, 0, 0, 0, 10, 0, 10, 10, 0;
    r.faces.resize(2, 3);
    r.faces << 0, 1, 2, 1, 3, 2;
    r.face_rgb = {SAVE_GREY, SAVE_GREY};
    r.face_rgb0 = {SAVE_GREY, SAVE_GREY};
    r.project_dir = workzone;
    return r;
}

inline colorize::BrushRegions red_face(std::int64_t f) { return {{f, {{colorize::_domain_poly(), SAVE_RED}}}}; }

}  // namespace morcela::test
