#pragma once

// Where the material of a slab of the body lies, seen along the slab's axis: the body's
// triangle arrays with per-axis face bounds, the faces of a slab, a filled 1024 x 1024
// mask of their projection (rasterised behind MaskRasterizer), its lit rectangle and a
// constant-time occupancy test of rectangles.

#include "geom/indexed_mesh.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace morcela::optimizesplit {

inline constexpr int MASK_RES = 1024;          // pixels per side
inline constexpr double WINDOW_MARGIN = 1.02;  // view 2 % wider than the slab's extent
inline constexpr int CLOSING_ITERATIONS = 2;

// (u, v) axes of a slab or a face across axis: the two other axes in increasing order.
constexpr std::array<int, 2> plane_axes(int axis) {
    return axis == 0 ? std::array<int, 2>{1, 2} : axis == 1 ? std::array<int, 2>{0, 2} : std::array<int, 2>{0, 1};
}

// The body's points and triangles as the Optimize code reads them, with lazily built
// per-axis face bounds and flattened points. One thread at a time.
class BodyArrays {
public:
    // points: x, y, z triples; triangles: point index triples. Throws std::invalid_argument
    // for an index out of range or a point count that 32-bit indexes cannot hold.
    BodyArrays(std::vector<double> points, std::vector<std::int32_t> triangles);

    std::size_t n_points() const { return points_.size() / 3; }
    std::size_t n_faces() const { return faces_.size() / 3; }
    const std::vector<double>& points() const { return points_; }
    const std::vector<std::int32_t>& faces() const { return faces_; }
    // Minimum and maximum of each face's three vertices on axis; built once per axis.
    const std::pair<std::vector<float>, std::vector<float>>& axis_tri_ranges(int axis) const;
    // Every point as (u, v, 0) in single precision for the plane across axis; built once.
    const std::vector<float>& flat_points(int axis) const;
    // Bounds of all points: xmin, xmax, ymin, ymax, zmin, zmax (zeros without points).
    const std::array<double, 6>& bounds() const { return bounds_; }

private:
    std::vector<double> points_;
    std::vector<std::int32_t> faces_;
    std::array<double, 6> bounds_{};
    mutable std::array<std::optional<std::pair<std::vector<float>, std::vector<float>>>, 3> ranges_;
    mutable std::array<std::vector<float>, 3> flat_;
};

// The arrays of an indexed mesh.
BodyArrays body_arrays_of(const geom::IndexedMesh& mesh);

// The faces of the slab [lo, hi] on axis: with overlap every face that touches the closed
// slab, without it the faces wholly inside it.
std::vector<std::int32_t> slab_selection(const BodyArrays& arrays, int axis, double lo, double hi, bool overlap);

// The square view of a mask: centre (cx, cy) and half width, in the plane's (u, v).
struct MaskView {
    double cx = 0.0;
    double cy = 0.0;
    double half = 0.0;
};

// Faces thinner than this in projection (square pixels) are drawn by their edges.
inline constexpr double THIN_FACE_AREA_PX = 0.5;

// Renders the flattened faces into MASK_RES x MASK_RES coverage values (row r along v from
// the lowest v, column c along u; a pixel is lit when its value is above 127). Pixel (c, r)
// covers [cx - half + c px, cx - half + (c + 1) px] on u, px = 2 half / MASK_RES.
class MaskRasterizer {
public:
    virtual ~MaskRasterizer() = default;
    virtual std::vector<std::uint8_t> render(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces,
                                             const MaskView& view) = 0;
};

// Rasteriser on the processor: a pixel is lit when its centre lies inside a face or on its
// edge; a face whose projection is thinner than half a pixel (a face along the axis flattens
// to a segment) lights the pixels its edges cross instead. Deterministic, used by the tests
// and the benchmarks.
class CpuMaskRasterizer : public MaskRasterizer {
public:
    std::vector<std::uint8_t> render(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces,
                                     const MaskView& view) override;
};

// A filled mask: bytes 0 and 1, row r along v, with the world (u, v) of the centre of
// pixel (0, 0) and the pixel size.
struct FilledMask {
    std::vector<std::uint8_t> pixels;
    double u_origin = 0.0;
    double v_origin = 0.0;
    double px = 0.0;

    bool lit(int column, int row) const {
        return pixels[static_cast<std::size_t>(row) * MASK_RES + static_cast<std::size_t>(column)] != 0;
    }
};

// Closing by the 3 x 3 cross (two dilations, two erosions, outside counts empty), then every
// empty region not reaching the border lit, then the border rows and columns cleared. Input:
// one byte per pixel, lit when above 127; none when nothing stays lit.
std::optional<std::vector<std::uint8_t>> fill_mask(const std::vector<std::uint8_t>& rendered);

// Time and count of the masks of one refresh.
struct MaskCounters {
    long long slabs = 0;
    double select_s = 0.0;
    double render_s = 0.0;
    double fill_s = 0.0;
};

// The filled mask of the slab [lo, hi] on axis; none when the slab has no face, a degenerate
// projected extent or nothing lit after filling.
std::optional<FilledMask> slab_filled_mask(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis, double lo,
                                           double hi, bool overlap = false, MaskCounters* counters = nullptr);
// The same for faces already selected.
std::optional<FilledMask> faces_filled_mask(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis,
                                            std::span<const std::int32_t> faces, MaskCounters* counters = nullptr);

// Outer edges of the extreme lit pixels: u min, u max, v min, v max. The mask holds a lit pixel.
std::array<double, 4> material_bbox(const FilledMask& mask);

// Whether any lit pixel of a filled mask lies in a world rectangle (u low, u high, v low,
// v high): a pixel counts as soon as the rectangle overlaps any part of it.
class RectOccupancy {
public:
    explicit RectOccupancy(const FilledMask& mask);
    bool operator()(double u_low, double u_high, double v_low, double v_high) const;

private:
    std::vector<std::int64_t> table_;  // (MASK_RES + 1)^2 summed-area table
    double left_ = 0.0;
    double bottom_ = 0.0;
    double px_ = 1.0;
};

}  // namespace morcela::optimizesplit
