#include "geom/body_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace morcela::geom {
namespace {

namespace fs = std::filesystem;

constexpr std::array<double, 3> BODY_228{228.0, 100.0, 50.0};

struct ParseCase {
    std::array<std::string, 3> texts;
    std::array<double, 3> factors;
};

TEST(ScaleFields, ReadsFactorsPercentagesAndSizes) {
    const ParseCase cases[] = {
        {{"1.1", "mm", "mm"}, {1.1, 1.1, 1.1}},      // one value: uniform
        {{"120%", "", "0,5"}, {1.2, 1.0, 0.5}},       // several: missing axes stay 1
        {{"456mm", "mm", ""}, {2.0, 2.0, 2.0}},       // a size on X alone scales the whole body
        {{" 456 MM ", "", ""}, {2.0, 2.0, 2.0}},      // blanks and case do not matter
        {{"", "50mm", "200%"}, {1.0, 0.5, 2.0}},
        {{"", "", "+3"}, {3.0, 3.0, 3.0}},
    };
    for (const auto& c : cases) {
        const auto f = parse_scale_fields(c.texts, BODY_228);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], c.factors[i], 1e-12) << c.texts[0] << "|" << c.texts[1] << "|" << c.texts[2];
    }
}

TEST(ScaleFields, RefusesWithTheRightReason) {
    struct Refusal {
        std::array<std::string, 3> texts;
        std::array<double, 3> sizes;
        ScaleErrorKind kind;
        char axis;
    };
    const Refusal cases[] = {
        {{"mm", "mm", "mm"}, BODY_228, ScaleErrorKind::NoValue, 0},
        {{"", "", ""}, BODY_228, ScaleErrorKind::NoValue, 0},
        {{"abc", "", ""}, BODY_228, ScaleErrorKind::NotANumber, 'X'},
        {{"", "1.2.3%", ""}, BODY_228, ScaleErrorKind::NotANumber, 'Y'},
        {{"", "", "nan"}, BODY_228, ScaleErrorKind::NotANumber, 'Z'},
        {{"0", "", ""}, BODY_228, ScaleErrorKind::UniformNotPositive, 0},
        {{"2", "-1", ""}, BODY_228, ScaleErrorKind::AxisNotPositive, 'Y'},
        {{"", "", "10mm"}, {10.0, 10.0, 0.0}, ScaleErrorKind::ZeroSize, 'Z'},
    };
    for (const auto& c : cases) {
        try {
            parse_scale_fields(c.texts, c.sizes);
            ADD_FAILURE() << "accepted " << c.texts[0] << "|" << c.texts[1] << "|" << c.texts[2];
        } catch (const ScaleError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.texts[0] << "|" << c.texts[1] << "|" << c.texts[2];
            EXPECT_EQ(e.axis, c.axis);
        }
    }
}

TEST(ScaleFields, SizeVerdictAsksOverFiveMetresAndRefusesOverTwentyFive) {
    // "400" on a 20 mm body gives 8 m; on a 100 mm body 40 m.
    const auto f20 = parse_scale_fields({"400", "", ""}, {20.0, 10.0, 5.0});
    EXPECT_EQ(model_size_verdict({20.0 * f20[0], 10.0 * f20[1], 5.0 * f20[2]}), SizeVerdict::Ask);
    EXPECT_EQ(model_size_verdict({100.0 * 400, 1.0, 1.0}), SizeVerdict::Refuse);
    EXPECT_EQ(model_size_verdict({5000.0, 1.0, 1.0}), SizeVerdict::Go);
    EXPECT_EQ(model_size_verdict({1.0, 5000.1, 1.0}), SizeVerdict::Ask);
    EXPECT_EQ(model_size_verdict({1.0, 1.0, 25000.0}), SizeVerdict::Ask);
    EXPECT_EQ(model_size_verdict({1.0, 1.0, 25000.1}), SizeVerdict::Refuse);
    EXPECT_EQ(model_size_verdict({NAN, 1e9, 1.0}), SizeVerdict::Go);
}

TEST(ScaleBox, ExactPercentRoundTripsThroughTwoDecimals) {
    // 100 mm typed on a 228 mm axis: 43.859649...%, shown as 43.86.
    const double reference = 228.0, typed_mm = 100.0;
    const double exact = typed_mm / reference * 100.0;
    const std::string shown = format_percent(exact);
    EXPECT_EQ(shown, "43.86");
    EXPECT_DOUBLE_EQ(reference * box_factor(shown, exact, 'X'), typed_mm);
    EXPECT_DOUBLE_EQ(reference * box_factor("43,86", exact, 'X'), typed_mm);  // a decimal comma too
    // A field the user retyped is taken as shown.
    EXPECT_DOUBLE_EQ(box_factor("43.85", exact, 'X'), 0.4385);
    EXPECT_DOUBLE_EQ(box_factor("", 50.0, 'X'), 1.0);
    EXPECT_THROW(box_factor("x", 100.0, 'Y'), ScaleError);
    try {
        box_factor("0", 100.0, 'Z');
        ADD_FAILURE();
    } catch (const ScaleError& e) {
        EXPECT_EQ(e.kind, ScaleErrorKind::AxisNotPositive);
        EXPECT_EQ(e.axis, 'Z');
    }
}

TEST(BodyNames, ScaledNamePilesUpSuffixes) {
    EXPECT_EQ(*scaled_body_path("/w/model.stl"), fs::path("/w/model+Sca.stl"));
    EXPECT_EQ(*scaled_body_path("/w/model+Sca.ply"), fs::path("/w/model+Sca+Sca.ply"));
    EXPECT_EQ(*scaled_body_path("/w/model"), fs::path("/w/model+Sca.stl"));
    EXPECT_FALSE(scaled_body_path({}));
}

TEST(BodyNames, RotatedBaseDropsOnlyAnUpperCaseOperationSuffix) {
    EXPECT_EQ(rotated_base("Model"), "Model");
    EXPECT_EQ(rotated_base("Model-O"), "Model");
    EXPECT_EQ(rotated_base("Model-O2"), "Model");
    EXPECT_EQ(rotated_base("Model-o2"), "Model-o2");
    EXPECT_EQ(rotated_base("-O"), "-O");
    EXPECT_EQ(rotated_base("-O3"), "-O3");
}

TEST(BodyNames, RotatedTargetTakesTheFirstFreeName) {
    const fs::path root = fs::temp_directory_path() / ("morcela_rotate_names_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    EXPECT_EQ(rotated_body_path(root, root / "Model.STL"), root / "Model-O.stl");
    touch(root / "Model-O.stl");
    EXPECT_EQ(rotated_body_path(root, root / "Model-O.stl"), root / "Model-O2.stl");
    touch(root / "Model-O2.stl");
    // The first one went to _backup: its name is free again.
    fs::remove(root / "Model-O.stl");
    EXPECT_EQ(rotated_body_path(root, root / "Model-O2.stl"), root / "Model-O.stl");
    EXPECT_EQ(rotated_body_path(root, root / "paint.ply"), root / "paint-O.ply");
    fs::remove_all(root);
}

TEST(DragSnap, StepsByModifier) {
    EXPECT_DOUBLE_EQ(snap_drag(7.4, false, false), 5.0);
    EXPECT_DOUBLE_EQ(snap_drag(7.4, true, false), 7.0);
    EXPECT_DOUBLE_EQ(snap_drag(7.4, false, true), 7.4);
    EXPECT_DOUBLE_EQ(snap_drag(12.0, false, false), 10.0);
    EXPECT_DOUBLE_EQ(snap_drag(7.5, false, false), 10.0);   // half: to the even multiple
    EXPECT_DOUBLE_EQ(snap_drag(12.5, false, false), 10.0);
    EXPECT_DOUBLE_EQ(snap_drag(-7.4, false, false), -5.0);
}

Vec3d apply(const Mat4& m, const Vec3d& p) {
    Vec3d out{};
    for (int r = 0; r < 3; ++r) out[r] = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
    return out;
}

TEST(Rotation, TwoQuarterTurnsMakeAHalfTurn) {
    const Quat q90 = quat_from_axis_angle({0, 0, 1}, 90.0);
    const Quat q180 = quat_normalize(quat_multiply(q90, q90));
    const Mat4 m = quat_to_matrix(q180);
    const Vec3d p = apply(m, {1.0, 2.0, 3.0});
    EXPECT_NEAR(p[0], -1.0, 1e-12);
    EXPECT_NEAR(p[1], -2.0, 1e-12);
    EXPECT_NEAR(p[2], 3.0, 1e-12);
    const Quat zero = quat_normalize({0, 0, 0, 0});
    EXPECT_EQ(zero, (Quat{0, 0, 0, 0}));
}

TEST(Rotation, TurnsAboutThePivotWhateverTheStartingMatrix) {
    // The body was already moved by (100, 0, 0); its centre in the world is (110, 0, 0).
    Mat4 initial = mat_identity();
    initial[3] = 100.0;
    const Vec3d centre{110.0, 0.0, 0.0};
    const Mat4 m = rotation_about_pivot(initial, centre, quat_from_axis_angle({0, 0, 1}, 90.0));
    // The body's own centre (10, 0, 0) stays at the pivot.
    const Vec3d c = apply(m, {10.0, 0.0, 0.0});
    EXPECT_NEAR(c[0], 110.0, 1e-9);
    EXPECT_NEAR(c[1], 0.0, 1e-9);
    // A point 5 mm beside it along X ends 5 mm along Y from the pivot.
    const Vec3d p = apply(m, {15.0, 0.0, 0.0});
    EXPECT_NEAR(p[0], 110.0, 1e-9);
    EXPECT_NEAR(p[1], 5.0, 1e-9);
}

TEST(Rotation, TurnsAboutTheWorldPivotWhenTheStartingMatrixTurnsToo) {
    // The body was turned 90 degrees about X and moved by (100, 0, 0): its centre (10, 0, 0)
    // is at (110, 0, 0) in the world; a turn about the world Z through it keeps that centre.
    Mat4 initial = quat_to_matrix(quat_from_axis_angle({1, 0, 0}, 90.0));
    initial[3] = 100.0;
    const Mat4 m = rotation_about_pivot(initial, {110.0, 0.0, 0.0}, quat_from_axis_angle({0, 0, 1}, 90.0));
    struct Case {
        Vec3d local, world;
    };
    const Case cases[] = {
        {{10, 0, 0}, {110, 0, 0}},  // the centre stays
        {{15, 0, 0}, {110, 5, 0}},  // world +X turns to +Y
        {{10, 5, 0}, {110, 0, 5}},  // local +Y is world +Z: on the axis, unchanged
    };
    for (const auto& c : cases) {
        const Vec3d p = apply(m, c.local);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.world[i], 1e-9) << c.local[0] << " " << c.local[1];
    }
}

}  // namespace
}  // namespace morcela::geom
