#include "paint/fine_color_share.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace morcela::paint;
using FaceMask = std::vector<std::uint8_t>;

namespace {

constexpr Rgb8 kRed{200, 30, 30}, kBlue{40, 80, 210}, kGreen{30, 160, 60}, kWhite{255, 255, 255};

// A right triangle of legs a and b (area a b / 2) in the plane z = 0, offset along x.
void add(FineRender& r, std::int32_t row, double a, double b, const Rgb8& colour, double x = 0.0) {
    r.soup.append_triangle(Tri3{Point3{x, 0, 0}, Point3{x + a, 0, 0}, Point3{x, b, 0}}, colour);
    r.src_of_fine.push_back(row);
}

// Row 0: red 60 %, blue 40 %. Row 1: red and blue 50 % each. Row 2: green only. A large red
// fine triangle without a source row weighs on no row.
FineRender split_rows() {
    FineRender r;
    add(r, 0, 2, 3, kRed);
    add(r, 0, 2, 2, kBlue, 5);
    add(r, 1, 2, 2, kRed, 10);
    add(r, 1, 1, 4, kBlue, 15);
    add(r, 2, 1, 2, kGreen, 20);
    add(r, -1, 10, 10, kRed, 30);
    return r;
}

}  // namespace

TEST(FineColorShare, RowsFollowTheStrictMajorityOfTheirFineArea) {
    const FineRender render = split_rows();
    ASSERT_TRUE(render.consistent());
    // Faces: rows 0, 1, none, 2, 0, and a row the render does not have.
    const std::vector<std::int32_t> src{0, 1, -1, 2, 0, 7};
    struct Case {
        const char* name;
        Rgb8 colour;
        std::optional<FaceMask> expected;
    };
    const Case cases[] = {
        {"60 % red is in, 50 % red is out", kRed, FaceMask{1, 0, 0, 0, 1, 0}},
        {"a lone colour fills its row", kGreen, FaceMask{0, 0, 0, 1, 0, 0}},
        {"40 % and 50 % blue: no face qualifies", kBlue, std::nullopt},
        {"a colour no fine triangle has", kWhite, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fine_color_face_mask(render, c.colour, src), c.expected);
    }
}

TEST(FineColorShare, FacesWithoutProvenanceAndBrokenRendersGiveNoMask) {
    const FineRender render = split_rows();
    // Only faces without a source (or outside the table): nothing qualifies.
    EXPECT_EQ(fine_color_face_mask(render, kRed, {-1, -1, 9}), std::nullopt);
    EXPECT_EQ(fine_color_face_mask(render, kRed, {}), std::nullopt);
    FineRender broken = render;
    broken.src_of_fine.pop_back();
    EXPECT_EQ(fine_color_face_mask(broken, kRed, {0}), std::nullopt);
    EXPECT_EQ(fine_color_face_mask(FineRender{}, kRed, {0}), std::nullopt);
}
