#pragma once

// The six faces of a split box, in their fixed order, with their frames, and arrays
// indexed by face. Face names are text only in files and logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace morcela::planning {

enum class BoxFace : std::uint8_t { PositiveX, NegativeX, PositiveY, NegativeY, PositiveZ, NegativeZ };

// Every face, in the order faces are visited and written.
inline constexpr std::array<BoxFace, 6> BOX_FACES = {BoxFace::PositiveX, BoxFace::NegativeX, BoxFace::PositiveY,
                                                     BoxFace::NegativeY, BoxFace::PositiveZ, BoxFace::NegativeZ};
// The faces that hold the male side of a joint.
inline constexpr std::array<BoxFace, 3> POSITIVE_FACES = {BoxFace::PositiveX, BoxFace::PositiveY, BoxFace::PositiveZ};

constexpr std::size_t face_index(BoxFace face) { return static_cast<std::size_t>(face); }
// Axis of the face's normal: 0, 1 or 2 for X, Y, Z.
constexpr int face_axis(BoxFace face) { return static_cast<int>(face_index(face) / 2); }
constexpr bool is_positive(BoxFace face) { return face_index(face) % 2 == 0; }
// +1 for a positive face, -1 for a negative one.
constexpr int face_sign(BoxFace face) { return is_positive(face) ? 1 : -1; }
// The face that meets this one across its plane (positiveX <-> negativeX, ...).
constexpr BoxFace opposite(BoxFace face) { return static_cast<BoxFace>(face_index(face) ^ 1u); }

// "positiveX", "negativeX", ... as box records and contour files write them.
std::string_view face_name(BoxFace face);
// The face of a name; nullopt for any other text.
std::optional<BoxFace> box_face_from_name(std::string_view name);
// Writes the face's name.
std::ostream& operator<<(std::ostream& out, BoxFace face);

// In-plane axes (u, v), fixed axis and outward sign of one box face: X faces (Y, Z, X),
// Y faces (X, Z, Y), Z faces (X, Y, Z).
struct FaceFrame {
    int u_idx;
    int v_idx;
    int fixed_idx;
    int sign;  // +1 for a positive face, -1 for a negative one

    std::array<double, 3> outward_normal() const {
        std::array<double, 3> n{0.0, 0.0, 0.0};
        n[static_cast<std::size_t>(fixed_idx)] = sign;
        return n;
    }
};

constexpr FaceFrame face_frame(BoxFace face) {
    const int axis = face_axis(face);
    const int u = axis == 0 ? 1 : 0;
    const int v = axis == 2 ? 1 : 2;
    return FaceFrame{u, v, axis, face_sign(face)};
}

// Plane value of a face of the box (centre +- half size on the fixed axis).
inline double face_plane_value(const FaceFrame& frame, const std::array<double, 3>& center,
                               const std::array<double, 3>& size) {
    const auto k = static_cast<std::size_t>(frame.fixed_idx);
    return center[k] + frame.sign * size[k] / 2.0;
}

// One value per face, indexed by face or by position in BOX_FACES.
template <typename T>
struct PerFace : std::array<T, 6> {
    using std::array<T, 6>::operator[];
    T& operator[](BoxFace face) { return (*this)[face_index(face)]; }
    const T& operator[](BoxFace face) const { return (*this)[face_index(face)]; }
};

}  // namespace morcela::planning
