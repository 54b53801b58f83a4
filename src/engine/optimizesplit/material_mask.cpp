/*
 * Turns the faces of one slab of a body into a filled square image of its material seen along an
 * axis, then answers whether a rectangle meets that material. A slab's faces are selected by their
 * range along the axis, framed by a square window, lit pixel by pixel, and the image is closed and
 * its holes filled. The resulting mask yields either a bounding rectangle or a summed table for
 * quick rectangle tests. The body arrays are shared by all these steps and keep per-axis data
 * after its first use. Images are stored row by row, with row 0 at the lowest v.
 */
#include "optimizesplit/material_mask.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.material_mask"); }

constexpr std::size_t N = MASK_RES;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One step of the cross: dilation when grow, erosion otherwise (outside counts empty).
void cross_step(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, bool grow) {
    // The two buffers must be different, because each pixel is computed from neighbours that an
    // in-place pass would already have changed. As the outside counts as empty, an erosion step
    // always clears the pixels of the image border.
    for (std::size_t r = 0; r < N; ++r) {
        const std::uint8_t* row = &in[r * N];
        const std::uint8_t* below = r > 0 ? &in[(r - 1) * N] : nullptr;
        const std::uint8_t* above = r + 1 < N ? &in[(r + 1) * N] : nullptr;
        std::uint8_t* dst = &out[r * N];
        for (std::size_t c = 0; c < N; ++c) {
            const std::uint8_t left = c > 0 ? row[c - 1] : 0;
            const std::uint8_t right = c + 1 < N ? row[c + 1] : 0;
            const std::uint8_t down = below ? below[c] : 0;
            const std::uint8_t up = above ? above[c] : 0;
            // Bitwise operators serve as maximum and minimum here, which holds because fill_mask
            // passes only 0 and 1.
            dst[c] = grow ? (row[c] | left | right | down | up) : (row[c] & left & right & down & up);
        }
    }
}

// Lights every pixel that the segment (pixel units) passes through, sampled at most a third of a
// pixel apart.
void light_segment(std::vector<std::uint8_t>& image, double x0, double y0, double x1, double y1) {
    const double len = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    // A segment 10 pixels wide and 4 high takes 30 steps, so 31 samples. The cap of 4096 steps
    // only acts beyond about 1365 pixels, longer than either side of the image.
    const int steps = std::min(4 * MASK_RES, static_cast<int>(std::ceil(len * 3.0)));
    for (int k = 0; k <= steps; ++k) {
        // A segment of zero length has no steps: it gets one sample at its start instead of a
        // division of 0 by 0.
        const double t = steps == 0 ? 0.0 : static_cast<double>(k) / steps;
        const double x = x0 + t * (x1 - x0), y = y0 + t * (y1 - y0);
        // Tested before the conversion to an index, since truncation would turn -0.5 into column 0
        // and light a pixel that the segment does not reach.
        if (x < 0 || y < 0 || x >= MASK_RES || y >= MASK_RES) continue;
        image[static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)] = 255;
    }
}

}  // namespace

// Takes over both arrays and refuses broken ones up front, so that the rest of the code can index
// points through the triangles without checks. An empty body is accepted and leaves the bounds at
// their initial values.
BodyArrays::BodyArrays(std::vector<double> points, std::vector<std::int32_t> triangles)
    : points_(std::move(points)), faces_(std::move(triangles)) {
    if (points_.size() % 3 != 0 || faces_.size() % 3 != 0)
        throw std::invalid_argument("body arrays: points and triangles come in triples");
    // Keeps the point count within the 32-bit type of the triangle indexes, so the conversion just
    // below cannot overflow.
    if (n_points() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("body arrays: too many points for 32-bit indexes");
    const auto n = static_cast<std::int32_t>(n_points());
    for (const std::int32_t id : faces_)
        if (id < 0 || id >= n) throw std::invalid_argument("body arrays: a triangle names a missing point");
    if (!points_.empty()) {
        for (int a = 0; a < 3; ++a) {
            bounds_[2 * a] = std::numeric_limits<double>::infinity();
            bounds_[2 * a + 1] = -std::numeric_limits<double>::infinity();
        }
        for (std::size_t i = 0; i < points_.size(); i += 3)
            for (std::size_t a = 0; a < 3; ++a) {
                bounds_[2 * a] = std::min(bounds_[2 * a], points_[i + a]);
                bounds_[2 * a + 1] = std::max(bounds_[2 * a + 1], points_[i + a]);
            }
    }
}

// Lowest and highest coordinate of each face along the axis, indexed by face. They are computed on
// the first call for an axis and kept, so that call writes to the object although the method is
// const, and later calls return the same vectors.
const std::pair<std::vector<float>, std::vector<float>>& BodyArrays::axis_tri_ranges(int axis) const {
    auto& slot = ranges_[static_cast<std::size_t>(axis)];
    if (!slot) {
        const std::size_t m = n_faces();
        std::vector<float> lo(m), hi(m);
        for (std::size_t f = 0; f < m; ++f) {
            const double a = points_[3 * static_cast<std::size_t>(faces_[3 * f]) + static_cast<std::size_t>(axis)];
            const double b = points_[3 * static_cast<std::size_t>(faces_[3 * f + 1]) + static_cast<std::size_t>(axis)];
            const double c = points_[3 * static_cast<std::size_t>(faces_[3 * f + 2]) + static_cast<std::size_t>(axis)];
            // Rounded outwards, so that the float bounds still contain the face.
            lo[f] = std::nextafter(static_cast<float>(std::min({a, b, c})), -std::numeric_limits<float>::infinity());
            hi[f] = std::nextafter(static_cast<float>(std::max({a, b, c})), std::numeric_limits<float>::infinity());
        }
        slot.emplace(std::move(lo), std::move(hi));
    }
    return *slot;
}

// Points flattened on the plane across the axis, as (u, v, 0) triples in the original order, so
// the triangle indexes remain valid for them. An empty vector means not built yet; a body without
// points simply returns it each time.
const std::vector<float>& BodyArrays::flat_points(int axis) const {
    auto& flat = flat_[static_cast<std::size_t>(axis)];
    if (flat.empty() && !points_.empty()) {
        const auto [u, v] = plane_axes(axis);
        flat.resize(points_.size());
        for (std::size_t i = 0; i < points_.size(); i += 3) {
            flat[i] = static_cast<float>(points_[i + static_cast<std::size_t>(u)]);
            flat[i + 1] = static_cast<float>(points_[i + static_cast<std::size_t>(v)]);
            flat[i + 2] = 0.0f;
        }
    }
    return flat;
}

// Copies the mesh element by element into flat triples, point i starting at 3 * i, which does not
// depend on how the matrices are laid out in memory. The constructor then checks the indexes.
BodyArrays body_arrays_of(const geom::IndexedMesh& mesh) {
    std::vector<double> points(static_cast<std::size_t>(mesh.V.rows()) * 3);
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
        for (Eigen::Index a = 0; a < 3; ++a) points[static_cast<std::size_t>(3 * i + a)] = mesh.V(i, a);
    std::vector<std::int32_t> faces(static_cast<std::size_t>(mesh.F.rows()) * 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (Eigen::Index k = 0; k < 3; ++k) faces[static_cast<std::size_t>(3 * f + k)] = mesh.F(f, k);
    return BodyArrays(std::move(points), std::move(faces));
}

// Faces of a slab in ascending order. With overlap a face only has to touch [lo, hi]; without it
// the face must lie wholly inside. For a slab from 10 to 20, a face spanning 18 to 22 is taken
// only with overlap. Both limits are inclusive, so a face lying exactly on the limit between two
// slabs is selected for both.
std::vector<std::int32_t> slab_selection(const BodyArrays& arrays, int axis, double lo, double hi, bool overlap) {
    const auto& [fmin, fmax] = arrays.axis_tri_ranges(axis);
    std::vector<std::int32_t> out;
    const std::size_t m = fmin.size();
    if (overlap) {
        // The widened bounds are enough here: they may let in a face that ends a hair outside the
        // slab, but they cannot lose one that touches it.
        for (std::size_t f = 0; f < m; ++f)
            if (fmax[f] >= lo && fmin[f] <= hi) out.push_back(static_cast<std::int32_t>(f));
    } else {
        // The widened float bounds would lose faces lying exactly on a limit: test the
        // doubles of those near it.
        const auto& pts = arrays.points();
        const auto& tri = arrays.faces();
        const auto k = static_cast<std::size_t>(axis);
        for (std::size_t f = 0; f < m; ++f) {
            // Cheap rejection first: a face wholly inside the slab can never fail this test on
            // widened bounds, so the points are read only for the remaining candidates.
            if (fmax[f] < lo || fmin[f] > hi) continue;
            const double a = pts[3 * static_cast<std::size_t>(tri[3 * f]) + k];
            const double b = pts[3 * static_cast<std::size_t>(tri[3 * f + 1]) + k];
            const double c = pts[3 * static_cast<std::size_t>(tri[3 * f + 2]) + k];
            if (std::min({a, b, c}) >= lo && std::max({a, b, c}) <= hi) out.push_back(static_cast<std::int32_t>(f));
        }
    }
    return out;
}

namespace {

// Rasterises faces[begin, end) into image.
void rasterise_range(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces, const MaskView& view,
                     std::vector<std::uint8_t>& image) {
    const double px = 2.0 * view.half / MASK_RES;
    const double left = view.cx - view.half;
    const double bottom = view.cy - view.half;
    const auto [ua, va] = plane_axes(axis);
    const auto& pts = arrays.points();
    const auto& tri = arrays.faces();
    for (const std::int32_t f : faces) {
        std::array<double, 3> x{}, y{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t p = 3 * static_cast<std::size_t>(tri[3 * static_cast<std::size_t>(f) + k]);
            // Pixel units: pixel centres at integer + 0.5.
            x[k] = (pts[p + static_cast<std::size_t>(ua)] - left) / px;
            y[k] = (pts[p + static_cast<std::size_t>(va)] - bottom) / px;
        }
        const double xmin = std::min({x[0], x[1], x[2]}), xmax = std::max({x[0], x[1], x[2]});
        const double ymin = std::min({y[0], y[1], y[2]}), ymax = std::max({y[0], y[1], y[2]});
        if (std::floor(xmin) == std::floor(xmax) && std::floor(ymin) == std::floor(ymax)) {
            // Inside one pixel: its edges cross that pixel only.
            if (xmin >= 0 && ymin >= 0 && xmax < MASK_RES && ymax < MASK_RES)
                image[static_cast<std::size_t>(ymin) * N + static_cast<std::size_t>(xmin)] = 255;
            continue;
        }
        // Twice the signed area of the face in square pixels, hence the factor 2 on the threshold
        // below. Its sign tells which way the corners turn.
        const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        if (std::abs(area) < 2.0 * THIN_FACE_AREA_PX) {
            // A face along the axis flattens to a segment: its edges still mark the outline.
            for (std::size_t k = 0; k < 3; ++k) light_segment(image, x[k], y[k], x[(k + 1) % 3], y[(k + 1) % 3]);
            continue;
        }
        // Face corners may turn either way once flattened. Multiplying by the sign makes the three
        // edge values non-negative inside the face in both cases.
        const double s = area > 0 ? 1.0 : -1.0;
        // Columns and rows whose pixel centres fall within the face's extent, cut to the image.
        // With xmin 2.3 and xmax 5.4 the columns are 2 to 4, whose centres are 2.5 to 4.5.
        const int c0 = std::max(0, static_cast<int>(std::ceil(xmin - 0.5)));
        const int c1 = std::min(MASK_RES - 1, static_cast<int>(std::floor(xmax - 0.5)));
        const int r0 = std::max(0, static_cast<int>(std::ceil(ymin - 0.5)));
        const int r1 = std::min(MASK_RES - 1, static_cast<int>(std::floor(ymax - 0.5)));
        if (c0 > c1 || r0 > r1) continue;
        for (int r = r0; r <= r1; ++r) {
            const double py = r + 0.5;
            std::uint8_t* row = &image[static_cast<std::size_t>(r) * N];
            for (int c = c0; c <= c1; ++c) {
                const double qx = c + 0.5;
                const double e0 = s * ((x[1] - x[0]) * (py - y[0]) - (y[1] - y[0]) * (qx - x[0]));
                const double e1 = s * ((x[2] - x[1]) * (py - y[1]) - (y[2] - y[1]) * (qx - x[1]));
                const double e2 = s * ((x[0] - x[2]) * (py - y[2]) - (y[0] - y[2]) * (qx - x[2]));
                // Zero counts as inside, so a centre lying exactly on the edge shared by two faces
                // is lit rather than left as a gap.
                if (e0 >= 0 && e1 >= 0 && e2 >= 0) row[c] = 255;
            }
        }
    }
}

}  // namespace

// Lights the faces in one image, or in one per range when there are enough faces to split. The
// result does not depend on the split, because lighting a pixel twice changes nothing.
std::vector<std::uint8_t> CpuMaskRasterizer::render(const BodyArrays& arrays, int axis,
                                                    std::span<const std::int32_t> faces, const MaskView& view) {
    std::vector<std::uint8_t> image(N * N, 0);
    // Written as a negation so that a NaN window is refused too; the image then stays black.
    if (!(2.0 * view.half / MASK_RES > 0.0)) return image;
    constexpr std::size_t MIN_PER_RANGE = 50000;
    const unsigned ranges = core::parallel_range_count(faces.size(), MIN_PER_RANGE);
    if (ranges <= 1) {
        rasterise_range(arrays, axis, faces, view, image);
        return image;
    }
    // One image per range, merged: the ranges never write the same bytes.
    std::vector<std::vector<std::uint8_t>> parts(ranges);
    core::parallel_ranges(faces.size(), MIN_PER_RANGE, [&](std::size_t begin, std::size_t end, unsigned worker) {
        // Worker 0 draws straight into the result. The others allocate their own image inside the
        // worker, and these are merged below once all ranges are done.
        auto& part = worker == 0 ? image : parts[worker];
        if (worker != 0) part.assign(N * N, 0);
        rasterise_range(arrays, axis, faces.subspan(begin, end - begin), view, part);
    });
    for (unsigned w = 1; w < ranges; ++w)
        for (std::size_t i = 0; i < N * N; ++i) image[i] |= parts[w][i];
    return image;
}

// Returns an image of 0 and 1 in which everything enclosed by an outline is lit, so a closed ring
// comes out as a full disc. Holes through the material are filled as well. Returns none when no
// pixel remains lit, so a mask that is returned has at least one.
std::optional<std::vector<std::uint8_t>> fill_mask(const std::vector<std::uint8_t>& rendered) {
    if (rendered.size() != N * N) throw std::invalid_argument("fill_mask: the image is not 1024 x 1024");
    std::vector<std::uint8_t> a(N * N), b(N * N);
    for (std::size_t i = 0; i < N * N; ++i) a[i] = rendered[i] > 127 ? 1 : 0;
    // Growing and then shrinking closes small breaks in the outline, through which the flood below
    // would leak inside. With n rounds, a straight crack up to 2n pixels wide is closed. Each swap
    // leaves the latest image in a.
    for (int i = 0; i < CLOSING_ITERATIONS; ++i) {
        cross_step(a, b, true);
        std::swap(a, b);
    }
    // As many rounds as the growth, so that solid parts return to their size instead of staying
    // thickened.
    for (int i = 0; i < CLOSING_ITERATIONS; ++i) {
        cross_step(a, b, false);
        std::swap(a, b);
    }
    // Empty pixels reached from the border through edge neighbours stay empty; the rest is lit.
    std::vector<std::uint8_t>& outside = b;
    // The buffer is reused and still holds an image from the closing rounds, which would otherwise
    // be taken for pixels already visited.
    std::fill(outside.begin(), outside.end(), 0);
    std::vector<std::uint32_t> stack;
    // A pixel is marked when pushed, not when popped, so it enters the stack at most once and the
    // stack cannot outgrow the image.
    auto seed = [&](std::size_t i) {
        if (!a[i] && !outside[i]) {
            outside[i] = 1;
            stack.push_back(static_cast<std::uint32_t>(i));
        }
    };
    for (std::size_t k = 0; k < N; ++k) {
        seed(k);
        seed((N - 1) * N + k);
        seed(k * N);
        seed(k * N + N - 1);
    }
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const std::size_t r = i / N, c = i % N;
        // Only edge neighbours are followed, so an outline whose pixels touch merely at their
        // corners still holds the flood back.
        if (c > 0) seed(i - 1);
        if (c + 1 < N) seed(i + 1);
        if (r > 0) seed(i - N);
        if (r + 1 < N) seed(i + N);
    }
    bool any = false;
    for (std::size_t i = 0; i < N * N; ++i) {
        const std::size_t r = i / N, c = i % N;
        // Border pixels are cleared whatever the flood found, which leaves an empty frame one
        // pixel wide around the material.
        const bool border = r == 0 || c == 0 || r == N - 1 || c == N - 1;
        a[i] = !border && !outside[i] ? 1 : 0;
        any = any || a[i];
    }
    if (!any) return std::nullopt;
    return a;
}

// Frames the given faces, renders them and fills the result. Returns none for an empty list, for
// faces that project to a single point and for an image with nothing lit; callers must handle that
// case.
std::optional<FilledMask> faces_filled_mask(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis,
                                            std::span<const std::int32_t> faces, MaskCounters* counters) {
    if (faces.empty()) {
        logger().debug("Slab mask: no face");
        return std::nullopt;
    }
    auto start = std::chrono::steady_clock::now();
    const auto [ua, va] = plane_axes(axis);
    const auto& pts = arrays.points();
    const auto& tri = arrays.faces();
    // The variables are initialised from left to right, so both maxima start at minus infinity.
    double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
    for (const std::int32_t f : faces)
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t p = 3 * static_cast<std::size_t>(tri[3 * static_cast<std::size_t>(f) + k]);
            const double u = pts[p + static_cast<std::size_t>(ua)], v = pts[p + static_cast<std::size_t>(va)];
            umin = std::min(umin, u), umax = std::max(umax, u);
            vmin = std::min(vmin, v), vmax = std::max(vmax, v);
        }
    // The larger extent sets both directions, which keeps the window and its pixels square. An
    // extent of 40 by 10 mm gives a half width of 20 mm times the margin. Faces that project to a
    // line still pass, since one extent is above 0.
    const double half = 0.5 * std::max(umax - umin, vmax - vmin) * WINDOW_MARGIN;
    if (!(half > 0.0) || !std::isfinite(half)) {
        logger().debug("Slab mask: degenerate projected extent");
        return std::nullopt;
    }
    const MaskView view{0.5 * (umin + umax), 0.5 * (vmin + vmax), half};
    const std::vector<std::uint8_t> image = rasterizer.render(arrays, axis, faces, view);
    const double render_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto filled = fill_mask(image);
    // Counted before the result is examined, so a slab that was rendered but lit nothing is
    // included, while the earlier returns are not.
    if (counters) {
        counters->slabs += 1;
        counters->render_s += render_s;
        counters->fill_s += seconds_since(start);
    }
    if (!filled) {
        logger().debug("Slab mask: nothing lit");
        return std::nullopt;
    }
    const double px = 2.0 * half / MASK_RES;
    // The origin is the centre of pixel (0, 0), half a pixel in from the window corner. A window
    // centred on 0 with a half width of 51.2 has pixels of 0.1 and its origin at -51.15.
    return FilledMask{std::move(*filled), view.cx - half + px / 2, view.cy - half + px / 2, px};
}

// Selects the faces of [lo, hi] and builds their mask. The selection time is recorded even when no
// face is found.
std::optional<FilledMask> slab_filled_mask(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis, double lo,
                                           double hi, bool overlap, MaskCounters* counters) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::int32_t> faces = slab_selection(arrays, axis, lo, hi, overlap);
    if (counters) counters->select_s += seconds_since(start);
    return faces_filled_mask(arrays, rasterizer, axis, faces, counters);
}

// Rectangle around the lit pixels, measured to their outer edges rather than their centres. With
// pixels of 0.1 and u_origin 0.05, lit columns 3 to 5 give u from 0.3 to 0.6. The mask needs at
// least one lit pixel, otherwise the limits come out reversed.
std::array<double, 4> material_bbox(const FilledMask& mask) {
    int c0 = MASK_RES, c1 = -1, r0 = MASK_RES, r1 = -1;
    for (int r = 0; r < MASK_RES; ++r)
        for (int c = 0; c < MASK_RES; ++c)
            if (mask.lit(c, r)) {
                c0 = std::min(c0, c), c1 = std::max(c1, c);
                r0 = std::min(r0, r), r1 = std::max(r1, r);
            }
    const double h = mask.px / 2;
    return {mask.u_origin + c0 * mask.px - h, mask.u_origin + c1 * mask.px + h, mask.v_origin + r0 * mask.px - h,
            mask.v_origin + r1 * mask.px + h};
}

// Builds a summed table with one extra row and column of zeros: entry (r, c) counts the lit pixels
// in the rows below r and the columns below c. Each entry adds the current row's running count to
// the entry of the row before.
RectOccupancy::RectOccupancy(const FilledMask& mask)
    : table_((N + 1) * (N + 1), 0),
      left_(mask.u_origin - mask.px / 2),
      bottom_(mask.v_origin - mask.px / 2),
      px_(mask.px) {
    for (std::size_t r = 0; r < N; ++r) {
        std::int64_t run = 0;
        for (std::size_t c = 0; c < N; ++c) {
            run += mask.pixels[r * N + c];
            table_[(r + 1) * (N + 1) + c + 1] = table_[r * (N + 1) + c + 1] + run;
        }
    }
}

// Whether the rectangle overlaps a lit pixel, in four table reads whatever its size. The limits
// are rounded outwards, so a partly covered pixel counts: with left edge 0 and pixels of 0.1, u
// from 0.25 to 0.42 covers columns 2 to 4.
bool RectOccupancy::operator()(double u_low, double u_high, double v_low, double v_high) const {
    auto clamp = [](double x) {
        // Negative values and NaN become 0, and large ones are limited to the image before the
        // conversion, which is undefined for a double out of range.
        if (!(x > 0)) return std::size_t{0};
        return static_cast<std::size_t>(std::min(x, static_cast<double>(MASK_RES)));
    };
    const std::size_t c0 = clamp(std::floor((u_low - left_) / px_));
    const std::size_t c1 = clamp(std::ceil((u_high - left_) / px_));
    const std::size_t r0 = clamp(std::floor((v_low - bottom_) / px_));
    const std::size_t r1 = clamp(std::ceil((v_high - bottom_) / px_));
    // Covers rectangles outside the window and those without width on a pixel edge. One that
    // merely touches the edge of a lit pixel does not count as meeting it.
    if (c0 >= c1 || r0 >= r1) return false;
    const std::size_t w = N + 1;
    return table_[r1 * w + c1] - table_[r0 * w + c1] - table_[r1 * w + c0] + table_[r0 * w + c0] > 0;
}

}  // namespace morcela::optimizesplit
