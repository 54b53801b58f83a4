#pragma once

// The judge of every piece a cut writes: the piece as it lands on disk (points rounded to
// float and equal points taken as one) is closed, manifold, consistently oriented, has no face
// without area, does not cross itself where the cut changed it, stays within its bounds; and
// its volume, for the caller's account of the material.

#include "cutkit/face_grid.hpp"
#include "cutkit/model_check.hpp"
#include "cutkit/model_surface.hpp"

#include <vtkPolyData.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace morcela::cutkit {

// A slab |x[axis] - value| <= reach where the cut made triangles (caps, joints, names); or,
// for a plane across the axes, |x . normal - value| <= reach (unit normal).
struct Band {
    int axis = 0;
    double value = 0.0;
    double reach = 0.0;
    std::optional<Xyz> normal;

    Band() = default;
    Band(int axis_, double value_, double reach_) : axis(axis_), value(value_), reach(reach_) {}
    static Band across(const Xyz& unit_normal, double value, double reach) {
        Band b(0, value, reach);
        b.normal = unit_normal;
        return b;
    }
    // The coordinate of p the slab is measured on.
    double at(const Xyz& p) const {
        return normal ? p[0] * (*normal)[0] + p[1] * (*normal)[1] + p[2] * (*normal)[2]
                      : p[static_cast<std::size_t>(axis)];
    }
};

// A box [lo, hi] where a cut made triangles besides its flat caps (a tenon, a socket, a lip, a
// groove, an engraved name).
using Zone = std::array<Xyz, 2>;

struct JudgeOptions {
    // Volumes are taken about this point (near the piece, for precision).
    Xyz origin{};
    // The piece must lie within [lo, hi] widened by bounds_tolerance.
    std::optional<std::array<Xyz, 2>> bounds;
    double bounds_tolerance = 0.0;
    // The planes of the cuts (the caps lie on them): triangles meeting these slabs, and those
    // meeting a zone, are tested for crossings; without bands or zones none are.
    std::vector<Band> bands;
    std::vector<Zone> zones;
    // The model the piece was cut from. A triangle with a corner at a point of the model, off
    // every band's plane, was cut from the model's faces: it is only tested against those the cut
    // made; and two crossing triangles that both lie on its faces cross in the model itself, not
    // by the cut's doing. Without it every triangle near the cuts is tested, and every crossing counts.
    const ModelSurface* model = nullptr;
    const FaceGrid* model_grid = nullptr;
    // A point this close to a band's plane lies on it (mm).
    double plane_tolerance = 0.0;
    // The piece away from the bands and zones is the closed, manifold model's own surface: its
    // edges there are not looked at.
    bool model_closed = false;
    // Crossing pairs counted before the test stops.
    std::size_t crossing_limit = 16;
};

struct PieceReport {
    std::size_t triangles = 0;
    std::size_t open_edges = 0;
    std::size_t non_manifold_edges = 0;
    std::size_t misoriented_edges = 0;
    std::size_t degenerate_triangles = 0;  // two corners at one point
    std::size_t crossing_pairs = 0;        // at the limit, there may be more
    std::optional<Xyz> crossing_at;        // a corner of the first crossing pair
    // Crossings where the model crosses itself: the model's fault, not the cut's (not counted above).
    std::size_t model_crossings = 0;
    double volume = 0.0;                   // signed, about the origin
    double area = 0.0;
    double outside_mm = 0.0;  // farthest any point lies beyond the widened bounds
    // Largest magnitude of a coordinate, for the caller's rounding tolerance.
    double max_coordinate = 0.0;

    // Closed but enclosing no volume, or a negative one: turned inside out.
    bool inside_out() const { return !(volume > 0.0); }
    bool sound() const {
        return open_edges == 0 && non_manifold_edges == 0 && misoriented_edges == 0 && degenerate_triangles == 0 &&
               crossing_pairs == 0 && outside_mm == 0.0 && triangles > 0 && !inside_out();
    }
    // What is wrong, in a few words ("4 open edges, 2 crossing triangle pairs"); empty when sound.
    std::string problems() const;
};

PieceReport judge_piece(vtkPolyData* piece, const JudgeOptions& options);

// Signed volume of the solid an open surface closes against the plane x[axis] = value, when
// the surface's border lies in that plane (mm³): what the surface adds beyond the plane
// (outward normals) or takes away (normals into the material).
double volume_against_plane(vtkPolyData* surface, int axis, double value);

// The float rounding a coordinate of this magnitude suffers when a piece is written (mm).
double float_rounding(double magnitude);

}  // namespace morcela::cutkit
