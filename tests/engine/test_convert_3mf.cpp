// STL to 3MF and back, as the outside repair program exchanges them: every triangle where it was.
#include "threemf/convert_3mf.hpp"

#include "geom/mesh_metrics.hpp"
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace morcela;

// Compares count, bounds and volume, not indices, because STL stores separate triangles without
// shared vertices.
TEST(Convert3mf, RoundTripKeepsEveryTriangleInPlace) {
    const auto dir = test::scratch_dir("convert_3mf");
    // Two bodies far from the origin: nothing is centred or joined away.
    const auto model = test::concat({test::extrude(test::circle_ring(100, 200, 10, 24), {}, {50, 70}),
                                     test::extrude(test::rect_ring(130, 200, 140, 215), {}, {50, 52.5})});
    io::write_stl(dir / "in.stl", model);
    threemf::convert_stl_to_3mf(dir / "in.stl", dir / "mid.3mf");
    threemf::convert_3mf_to_stl(dir / "mid.3mf", dir / "out.stl");
    const auto back = io::read_mesh(dir / "out.stl");
    ASSERT_EQ(back.num_faces(), model.F.rows());
    EXPECT_TRUE(back.V.colwise().minCoeff().isApprox(model.V.colwise().minCoeff(), 1e-6));
    EXPECT_TRUE(back.V.colwise().maxCoeff().isApprox(model.V.colwise().maxCoeff(), 1e-6));
    // A flipped triangle would keep the count and bounds but change the signed volume. The
    // 24-sided prism holds about 6212 and the box 375, so the tolerance is about 0.66.
    EXPECT_NEAR(geom::signed_volume(back), geom::signed_volume(model), 1e-4 * geom::signed_volume(model));
    // rfind with position 0 returns 0 only when the name starts with the prefix, so any leftover
    // working file fails here.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind(".convert_", 0), 0u) << "left behind: " << e.path();
}

TEST(Convert3mf, EmptyOrUnreadableInputsWriteNothing) {
    const auto dir = test::scratch_dir("convert_3mf_empty");
    // An 80-byte header and a zero count form a well-formed binary STL, so the refusal comes from
    // having no triangles.
    std::ofstream(dir / "empty.stl", std::ios::binary) << std::string(80, ' ') << std::string(4, '\0');
    // The message is checked too, hence the catch; ADD_FAILURE covers a conversion that returns
    // normally.
    try {
        threemf::convert_stl_to_3mf(dir / "empty.stl", dir / "out.3mf");
        ADD_FAILURE() << "an empty mesh was converted";
    } catch (const io::FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("Mesh is empty or invalid: " + (dir / "empty.stl").string()), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out.3mf"));
    std::ofstream(dir / "bad.3mf") << "not a zip";
    // Any exception type will do, but the output must not exist afterwards.
    EXPECT_ANY_THROW(threemf::convert_3mf_to_stl(dir / "bad.3mf", dir / "out.stl"));
    EXPECT_FALSE(fs::exists(dir / "out.stl"));
}
