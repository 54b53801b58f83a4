#pragma once

// The live section line of the plane cut: where a plane crosses a triangle mesh, recomputed at
// every drag step. The triangles are grouped once into spatially compact blocks with their
// bounding boxes, so a step visits only the blocks the plane crosses, not the whole mesh.

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morcela::cut_by_plane {

class SectionLineIndex {
public:
    // Reads the triangles of body (other cells are ignored); body is not kept.
    explicit SectionLineIndex(vtkPolyData* body);

    std::size_t triangle_count() const { return points_.size() / 9; }
    std::size_t block_count() const { return blocks_.size(); }

    // Replaces out's content by the section: one line cell of two points per crossing triangle.
    // A vertex on the plane counts on the side the normal points to. Returns the number of
    // triangles tested (those of the blocks the plane meets).
    std::size_t section(const std::array<double, 3>& origin, const std::array<double, 3>& normal,
                        vtkPolyData* out) const;

private:
    struct Block {
        float centre[3];
        float half[3];
        std::uint32_t first;  // first triangle of the block
        std::uint32_t count;
    };
    std::vector<float> points_;  // nine floats per triangle, grouped by block
    std::vector<Block> blocks_;
};

}  // namespace morcela::cut_by_plane
