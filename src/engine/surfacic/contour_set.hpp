#pragma once

#include "planning/box_face.hpp"

#include <array>
#include <span>
#include <vector>

namespace morcela::surfacic {

using Uv = std::array<double, 2>;
using Xyz = std::array<double, 3>;

using planning::BOX_FACES;
using planning::BoxFace;
using planning::face_frame;
using planning::face_name;
using planning::face_plane_value;
using planning::FaceFrame;
using planning::PerFace;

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
    BoxFace face = BoxFace::PositiveX;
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
    BoxFace face = BoxFace::PositiveX;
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
