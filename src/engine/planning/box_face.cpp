#include "planning/box_face.hpp"

#include <ostream>

namespace morcela::planning {

namespace {

constexpr std::array<std::string_view, 6> FACE_NAMES = {"positiveX", "negativeX", "positiveY",
                                                        "negativeY", "positiveZ", "negativeZ"};

}  // namespace

std::string_view face_name(BoxFace face) { return FACE_NAMES[face_index(face)]; }

std::optional<BoxFace> box_face_from_name(std::string_view name) {
    for (BoxFace face : BOX_FACES)
        if (FACE_NAMES[face_index(face)] == name) return face;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, BoxFace face) { return out << face_name(face); }

}  // namespace morcela::planning
