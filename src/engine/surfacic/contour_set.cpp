#include "surfacic/contour_set.hpp"

namespace morcela::surfacic {

std::optional<FaceFrame> face_frame(const std::string& face_name) {
    if (face_name == "positiveX") return FaceFrame{1, 2, 0, +1};
    if (face_name == "negativeX") return FaceFrame{1, 2, 0, -1};
    if (face_name == "positiveY") return FaceFrame{0, 2, 1, +1};
    if (face_name == "negativeY") return FaceFrame{0, 2, 1, -1};
    if (face_name == "positiveZ") return FaceFrame{0, 1, 2, +1};
    if (face_name == "negativeZ") return FaceFrame{0, 1, 2, -1};
    return std::nullopt;
}

int face_index(const std::string& face_name) {
    for (std::size_t i = 0; i < FACE_NAMES.size(); ++i)
        if (face_name == FACE_NAMES[i]) return static_cast<int>(i);
    return -1;
}

bool FaceOrderLess::operator()(const std::string& a, const std::string& b) const {
    const auto rank = [](const std::string& name) {
        const int i = face_index(name);
        return i < 0 ? static_cast<int>(FACE_NAMES.size()) : i;
    };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return a < b;
}

double face_plane_value(const FaceFrame& frame, const Xyz& center, const Xyz& size) {
    const auto k = static_cast<std::size_t>(frame.fixed_idx);
    return center[k] + frame.sign * size[k] / 2.0;
}

double signed_area_2d(const std::vector<Uv>& coords) {
    const std::size_t n = coords.size();
    double twice = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Uv& a = coords[i];
        const Uv& b = coords[(i + 1) % n];
        twice += a[0] * b[1] - b[0] * a[1];
    }
    return twice / 2.0;
}

}  // namespace morcela::surfacic
