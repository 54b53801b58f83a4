#pragma once

// A mesh's triangles filed by slices of one axis, so that a plane or a slab across that axis
// reads only the triangles near it instead of the whole mesh.

#include <vtkPolyData.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace morcela::lap_joint {

class TriangleSlices {
public:
    // The slices of the mesh's triangles along axis (0, 1 or 2): each triangle (a polygon cell
    // of three corners, all points of the mesh) in every slice its extent along the axis meets.
    // Null when the mesh has a coordinate that is not finite on that axis, or when the triangles
    // are so long that the slices would hold several times the mesh.
    static std::unique_ptr<const TriangleSlices> build(vtkPolyData* mesh, int axis);

    // Indices of the polygon cells that may have points on both sides of or on the plane
    // x[axis] = at: every triangle whose extent holds at, and others; in ascending order.
    std::vector<std::uint32_t> near_plane(double at) const;
    // Likewise for the slab z0 <= x[axis] <= z1: every triangle whose extent meets it, and others.
    std::vector<std::uint32_t> near_slab(double z0, double z1) const;

private:
    TriangleSlices() = default;
    std::size_t slice_of(double x) const;

    double origin_ = 0.0;
    double inverse_step_ = 1.0;
    std::size_t slices_ = 0;
    std::vector<std::size_t> start_;  // slices_ + 1 offsets into cells_
    std::vector<std::uint32_t> cells_;
};

}  // namespace morcela::lap_joint
