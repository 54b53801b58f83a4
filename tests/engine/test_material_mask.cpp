/*
 * Checks how a slab of a body becomes a filled pixel mask and how that mask is queried. The first
 * tests feed hand-drawn images to fill_mask, which closes narrow gaps and fills enclosed holes.
 * Later ones start from a mesh, turn it into BodyArrays, select the faces of a slab along one axis
 * and rasterize them. The result is read through its bounding box, its rectangle occupancy and its
 * lit area. An empty optional stands for a slab or image with nothing to fill.
 */
#include "optimizesplit/material_mask.hpp"

#include "body_fixtures.hpp"
#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace morcela::optimizesplit {
namespace {

constexpr std::size_t N = MASK_RES;

std::vector<std::uint8_t> blank() { return std::vector<std::uint8_t>(N * N, 0); }

// Both ends of the column and row ranges are included, and pixels are stored row by row.
void light(std::vector<std::uint8_t>& image, int c0, int c1, int r0, int r1) {
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) image[static_cast<std::size_t>(r) * N + static_cast<std::size_t>(c)] = 255;
}

// Lit regions of a filled mask, counted through edge neighbours.
int regions(const std::vector<std::uint8_t>& mask) {
    std::vector<int> seen(N * N, 0);
    int count = 0;
    for (std::size_t i = 0; i < N * N; ++i) {
        if (!mask[i] || seen[i]) continue;
        ++count;
        std::vector<std::size_t> stack{i};
        // Marked when pushed rather than when popped, so no pixel enters the stack twice.
        seen[i] = 1;
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            const std::size_t r = k / N, c = k % N;
            // At a border the missing neighbour is replaced by k itself, which the test below
            // skips. Without this, k + 1 in the last column would be the first pixel of the next
            // row and join separate regions.
            for (const std::size_t n : {c > 0 ? k - 1 : k, c + 1 < N ? k + 1 : k, r > 0 ? k - N : k, r + 1 < N ? k + N : k})
                if (n != k && mask[n] && !seen[n]) seen[n] = 1, stack.push_back(n);
        }
    }
    return count;
}

TEST(MaterialMask, ClosingJoinsGapsOfFourPixelsAndKeepsFive) {
    struct Case {
        int gap;
        int expected_regions;
    };
    for (const Case c : {Case{1, 1}, Case{4, 1}, Case{5, 2}, Case{9, 2}}) {
        auto image = blank();
        light(image, 100, 299, 400, 600);
        // Leaves exactly `gap` dark columns: for 4, columns 300 to 303 stay dark and the second
        // block starts at 304.
        light(image, 300 + c.gap, 500, 400, 600);
        const auto filled = fill_mask(image);
        ASSERT_TRUE(filled) << c.gap;
        EXPECT_EQ(regions(*filled), c.expected_regions) << "gap " << c.gap;
    }
}

TEST(MaterialMask, EnclosedHoleIsFilledAndBorderCleared) {
    auto image = blank();
    light(image, 0, 1023, 0, 1023);
    for (int r = 300; r < 700; ++r)
        for (int c = 300; c < 700; ++c) image[static_cast<std::size_t>(r) * N + static_cast<std::size_t>(c)] = 0;
    const auto filled = fill_mask(image);
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[500 * N + 500], 1);  // the hole became material
    EXPECT_EQ((*filled)[0], 0);              // border rows and columns cleared
    EXPECT_EQ((*filled)[N * N - 1], 0);
    EXPECT_FALSE(fill_mask(blank()));
}

// A tube along Z: outer radius 40, bore 30.
geom::IndexedMesh tube() {
    return test::extrude(test::circle_ring(0, 0, 40, 48), {test::circle_ring(0, 0, 30, 48)}, {0, 50, 100});
}

TEST(MaterialMask, TubeCutAcrossItsAxisGivesADisc) {
    const BodyArrays arrays = body_arrays_of(tube());
    CpuMaskRasterizer raster;
    // The middle slab holds only walls along Z; the whole tube holds its annular caps.
    for (const auto& [lo, hi, overlap] : {std::tuple{20.0, 30.0, true}, std::tuple{-1.0, 101.0, false}}) {
        // The walls reach past both ends of the 20 to 30 slab, so only overlap selection finds
        // them there.
        const auto mask = slab_filled_mask(arrays, raster, 2, lo, hi, overlap);
        ASSERT_TRUE(mask) << lo;
        const auto bbox = material_bbox(*mask);
        EXPECT_NEAR(bbox[0], -40, 2 * mask->px);
        EXPECT_NEAR(bbox[3], 40, 2 * mask->px);
        const RectOccupancy occupied(*mask);
        EXPECT_TRUE(occupied(-1, 1, -1, 1)) << "the bore is filled";
        // The rectangle's nearest corner (38, 38) lies about 53.7 from the axis, beyond the radius
        // of 40.
        EXPECT_FALSE(occupied(38, 45, 38, 45)) << "outside the outline";
        long lit = 0;
        // Filled pixels hold 0 or 1, unlike the 255 of the input images, so their sum is the
        // number lit.
        for (const auto p : mask->pixels) lit += p;
        const double area = lit * mask->px * mask->px;
        // An open bore would leave about 2199 instead of 5027, far outside the 3 % allowed.
        EXPECT_NEAR(area, M_PI * 40 * 40, 0.03 * M_PI * 40 * 40);
    }
}

TEST(MaterialMask, EmptyOrDegenerateSlabsGiveNoMask) {
    const BodyArrays box = body_arrays_of(test::box_mesh(0, 50));
    CpuMaskRasterizer raster;
    EXPECT_FALSE(slab_filled_mask(box, raster, 0, 10, 20, false)) << "no face wholly inside";
    EXPECT_FALSE(slab_filled_mask(box, raster, 0, 60, 70, true)) << "beyond the body";
    // Every face projects onto one point.
    BodyArrays needle({0, 5, 5, 10, 5, 5, 20, 5, 5}, {0, 1, 2});
    // The slab contains the whole face, so the refusal comes from its projection having no extent,
    // not from an empty selection.
    EXPECT_FALSE(slab_filled_mask(needle, raster, 0, -1, 30, true));
    // The face refers to vertex 1 while only vertex 0 exists.
    EXPECT_THROW(BodyArrays({0, 0, 0}, {0, 0, 1}), std::invalid_argument);
}

TEST(MaterialMask, SlabSelectionOverlapAndInside) {
    const BodyArrays box = body_arrays_of(test::box_mesh(0, 50));
    // Faces on X = 0 lie wholly in [0, 10]; all but those on X = 50 touch it.
    EXPECT_EQ(slab_selection(box, 0, 0, 10, false).size(), 2u);
    EXPECT_EQ(slab_selection(box, 0, 0, 10, true).size(), 10u);
    // Slab bounds are inclusive: faces that merely reach X = 50 count, and moving the bound to
    // 50.001 drops them all.
    EXPECT_EQ(slab_selection(box, 0, 50, 60, true).size(), 10u);
    EXPECT_EQ(slab_selection(box, 0, 50.001, 60, true).size(), 0u);
}

TEST(MaterialMask, OccupancyCountsAnyOverlapOfALitPixel) {
    FilledMask mask{std::vector<std::uint8_t>(N * N, 0), 0.5, 0.5, 1.0};  // pixel (c, r) spans [c, c + 1]
    mask.pixels[10 * N + 20] = 1;
    const RectOccupancy occupied(mask);
    EXPECT_TRUE(occupied(20.99, 22, 10.99, 12)) << "a corner of the pixel";
    // Occupancy needs a real overlap, unlike slab selection: the rectangle starts at 21, exactly
    // where the pixel ends.
    EXPECT_FALSE(occupied(21, 22, 10, 12)) << "touching its edge only";
    EXPECT_FALSE(occupied(-500, -400, -500, -400)) << "outside the view";
    EXPECT_FALSE(occupied(2000, 3000, 10, 11));
    const auto bbox = material_bbox(mask);
    // The box follows the outer edges of the lit pixels, not their centres, which would give 20.5
    // here.
    EXPECT_DOUBLE_EQ(bbox[0], 20);
    EXPECT_DOUBLE_EQ(bbox[1], 21);
    EXPECT_DOUBLE_EQ(bbox[2], 10);
    EXPECT_DOUBLE_EQ(bbox[3], 11);
}

}  // namespace
}  // namespace morcela::optimizesplit
