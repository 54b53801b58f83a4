#pragma once

// Sections of a triangle mesh by axis-aligned planes, fast enough to follow a dragged plane
// on a mesh of millions of triangles: each axis gets, on its first cut, buckets of the
// triangles by slab along that axis, so that a cut only visits the triangles of one slab.
// The mesh's own arrays are read in place; they must outlive the sectioner and not change.

#include "planning/planes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace morcela::planning {

// Points as x, y, z triples and triangles as index triples, in float or double and 32 or
// 64 bits, as a mesh library stores them.
struct MeshArrays {
    std::variant<std::span<const float>, std::span<const double>> points;
    std::variant<std::span<const std::int32_t>, std::span<const std::int64_t>> triangles;
};

// Section polylines as segments between points; a point is shared by the segments of the
// two triangles across the mesh edge it lies on.
struct SectionLines {
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<std::int32_t, 2>> segments;
};

class PlaneSectioner {
public:
    explicit PlaneSectioner(MeshArrays mesh);

    // The section of the plane at value on axis (0, 1, 2). A vertex on the plane counts as
    // lying above it, as a contour filter at value does.
    SectionLines cut(int axis, double value) const;
    // Builds the buckets of an axis now rather than at its first cut.
    void prepare(int axis) const;
    // Builds the buckets of the three axes at once, one thread each.
    void prepare_all() const;
    std::size_t triangle_count() const { return triangle_count_; }

private:
    struct Slabs {
        double lo = 0.0;
        double width = 1.0;
        std::vector<std::uint64_t> offsets;  // slab count + 1
        std::vector<std::uint32_t> ids;      // triangles of each slab
    };

    template <typename P, typename T>
    void build(int axis, std::span<const P> points, std::span<const T> triangles) const;
    template <typename P, typename T>
    SectionLines section(int axis, double value, std::span<const P> points, std::span<const T> triangles) const;

    MeshArrays mesh_;
    std::size_t point_count_ = 0;
    std::size_t triangle_count_ = 0;
    mutable std::array<Slabs, 3> slabs_;
    mutable std::array<bool, 3> built_{};
};

// Polylines of a section (segments joined at points shared by exactly two segments; a closed
// loop is one polyline) and their total length.
AxisSectionStats section_stats(const SectionLines& lines);

}  // namespace morcela::planning
