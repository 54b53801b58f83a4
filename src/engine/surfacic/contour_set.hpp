#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morcela::surfacic {

using Uv = std::array<double, 2>;
using Xyz = std::array<double, 3>;

// Box faces in their fixed visiting order.
inline constexpr std::array<const char*, 6> FACE_NAMES = {
    "positiveX", "negativeX", "positiveY", "negativeY", "positiveZ", "negativeZ"};

// In-plane axes (u, v), fixed axis and outward sign of one box face.
struct FaceFrame {
    int u_idx;
    int v_idx;
    int fixed_idx;
    int sign;  // +1 for a positive face, -1 for a negative one

    Xyz outward_normal() const {
        Xyz n{0.0, 0.0, 0.0};
        n[static_cast<std::size_t>(fixed_idx)] = sign;
        return n;
    }
};

// Frame of a face name; std::nullopt for an unknown name.
std::optional<FaceFrame> face_frame(const std::string& face_name);
// Index of a face name in FACE_NAMES, or -1.
int face_index(const std::string& face_name);
// Plane value of a face of the box (centre +- half size on the fixed axis).
double face_plane_value(const FaceFrame& frame, const Xyz& center, const Xyz& size);

// Orders face names as FACE_NAMES does; unknown names follow, alphabetically.
struct FaceOrderLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// A map keyed by face name that iterates in face order.
template <typename T> using FaceMap = std::map<std::string, T, FaceOrderLess>;

// One closed boundary loop of a cut face (not repeated at its end).
struct ExactLoop {
    std::vector<long long> point_ids;  // piece point ids; -1 for rectangle corners and added rings
    std::vector<Uv> coords_2d;         // unrounded (u, v) read from the piece
    std::vector<Xyz> coords_3d;        // (u, v) with the plane value on the fixed axis
    double signed_area = 0.0;          // shoelace, counter-clockwise positive
    bool is_hole = false;

    bool operator==(const ExactLoop&) const = default;
};

// The exact contour of one cut face of one piece; loops[0] is the exterior.
struct ContourSet {
    std::string face_name;
    int u_idx = 0;
    int v_idx = 1;
    int fixed_idx = 2;
    double plane_value = 0.0;
    std::vector<ExactLoop> loops;
    bool broken = false;

    const ExactLoop* exterior() const { return loops.empty() ? nullptr : &loops.front(); }
    // Every loop after the first, hole or further outer region (read is_hole to tell).
    std::span<const ExactLoop> holes() const {
        return loops.empty() ? std::span<const ExactLoop>() : std::span<const ExactLoop>(loops).subspan(1);
    }

    bool operator==(const ContourSet&) const = default;
};

// A cleaned contour of one face of one piece.
struct FaceContour {
    std::string face_name;
    std::vector<Uv> exterior_2d;
    std::vector<std::vector<Uv>> interiors_2d;
    std::vector<Xyz> exterior_3d;
    std::vector<std::vector<Xyz>> interiors_3d;
    double plane_value = 0.0;
    int u_idx = 0;
    int v_idx = 1;
    int fixed_idx = 2;
    double area = 0.0;

    bool operator==(const FaceContour&) const = default;
};

// Shoelace area of a ring taken as closed, counter-clockwise positive; 0 for an empty list.
double signed_area_2d(const std::vector<Uv>& coords);

}  // namespace morcela::surfacic
