/*
 * Follows the detailed colour render from a paint table to one displayed body, through the sidecar
 * that ties the body's faces to table rows. The fixture prepares a knot table in its own folder
 * and hands out bodies made from the table's own vertices, moved by a matrix if wanted. The tests
 * then cover a body still in place, one that was moved, one that was bent, and the ways in which
 * no payload can be given. Failures are expected as texts in the result, and a cancellation as a
 * flag.
 */
#include "paint/fine_payload.hpp"

#include "io/sidecar.hpp"
#include "paint/fine_store.hpp"
#include "paint_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <fstream>

namespace fs = std::filesystem;
namespace io = morcela::io;
using namespace morcela::paint;

namespace {

// Keeps the project folder fixed and lets a case change just the option it is about.
FinePayloadOptions opts(const fs::path& project_dir, const std::function<void(FinePayloadOptions&)>& edit = {}) {
    FinePayloadOptions o;
    o.project_dir = project_dir;
    if (edit) edit(o);
    return o;
}

class FinePayload_ : public ::testing::Test {
protected:
    void SetUp() override {
        // The render store outlives a single test, so it is emptied before and after each one; a
        // render left over would make a build look like a cache hit.
        clear_fine_memory();
        // The running test's name gives the folder, so the sidecars and caches of two tests never
        // meet.
        dir_ = morcela::test::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        table_ = morcela::test::write_knot_table(dir_, 1200);
        loaded_ = load_paint_table(table_);
        mesh_ = dir_ / "body.ply";
        std::ofstream(mesh_) << "stand-in: the derivation never reads the mesh file";
    }
    void TearDown() override { clear_fine_memory(); }

    // Applies the upper 3 x 4 part of M to the table's vertices. They are stored as rows, hence
    // the transposing before and after. Faces keep their order, so row i of the table still
    // belongs to face i.
    PieceMesh body(const Eigen::Matrix4d& M = Eigen::Matrix4d::Identity()) const {
        PieceMesh p;
        p.points = ((M.topLeftCorner<3, 3>() * loaded_.verts.transpose()).colwise() + M.topRightCorner<3, 1>()).transpose();
        p.faces = loaded_.faces;
        return p;
    }

    // Set while the fixture is constructed, before SetUp, and restored when it is destroyed. The
    // value 0 keeps the decoding inside the test process.
    morcela::test::ScopedEnv no_helper_{"MORCELA_COMPUTE_COLOR_EXE", "0"};
    fs::path dir_, table_, mesh_;
    PaintTable loaded_;
};

}  // namespace

TEST_F(FinePayload_, BodyWithoutSidecarGetsIdentityAndTheTableRender) {
    const PieceMesh work = body();
    const FinePayload p = compute_fine_payload(mesh_, &work, opts(dir_));
    ASSERT_TRUE(p.polydata) << p.error.value_or("");
    EXPECT_TRUE(p.from_cache);
    EXPECT_FALSE(p.error);
    // Computing the payload has written the missing sidecar, with one entry per table row. No
    // matrix is stored with it, because the body lies where the table does.
    EXPECT_EQ(io::load_sidecar(mesh_)->size(), loaded_.rows());
    EXPECT_FALSE(io::load_sidecar_xform(mesh_));
    EXPECT_EQ(p.polydata.get(), &peek_table_fine(table_)->render->soup);  // shared, not copied
}

TEST_F(FinePayload_, MovedBodyGetsItsTransformEstimatedAndRecorded) {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    // Doubles the size and turns a quarter around x, then shifts by 30 along x: the point (0, 1,
    // 0) lands at (30, 0, 2).
    M.topLeftCorner<3, 3>() = 2.0 * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    M(0, 3) = 30.0;
    // Records the rows but no matrix, so the transform has to be worked out from the geometry.
    io::write_sidecar(mesh_, std::nullopt, loaded_.rows());
    const PieceMesh work = body(M);
    const FinePayload p = compute_fine_payload(mesh_, &work, opts(dir_));
    ASSERT_TRUE(p.polydata) << p.error.value_or("");
    // The shared render fits the table's own position only, so a moved body needs points of its
    // own.
    EXPECT_FALSE(p.from_cache);
    const auto recorded = io::load_sidecar_xform(mesh_);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->isApprox(M, 1e-8));
    EXPECT_EQ(p.polydata->triangles(), peek_table_fine(table_)->render->soup.triangles());
    // A body whose geometry no affine map explains keeps its dominant colours.
    PieceMesh bent = body(M);
    // Adds a term in x squared to y, which no 4 x 4 matrix can produce. Only y is written, so x
    // stays the original value throughout.
    for (Eigen::Index i = 0; i < bent.points.rows(); ++i) bent.points(i, 1) += 0.05 * bent.points(i, 0) * bent.points(i, 0);
    // Written again so that the bent body does not start from the matrix recorded for the moved
    // one.
    io::write_sidecar(mesh_, std::nullopt, loaded_.rows());
    const FinePayload refused = compute_fine_payload(mesh_, &bent, opts(dir_));
    EXPECT_FALSE(refused.polydata);
    EXPECT_EQ(refused.error, "geometry differs from paint table (transformed body?)");
}

TEST_F(FinePayload_, FailuresComeBackAsTexts) {
    const PieceMesh work = body();
    io::write_sidecar(mesh_, std::nullopt, loaded_.rows());
    struct Case {
        const char* what;
        FinePayloadOptions options;
        const PieceMesh* work;
        std::string error;
    };
    // The second case depends on SetUp: an emptied store and a fresh folder mean that no render
    // exists yet, so forbidding the build must end in an error.
    const std::vector<Case> cases{
        {"expected count", opts(dir_, [](auto& o) { o.expected_faces = 5; }), &work, "sidecar out of sync (1200 faces vs 5 in mesh)"},
        {"no cache yet", opts(dir_, [](auto& o) { o.build_if_missing = false; }), &work, "fine cache not built yet"},
        {"no working data", opts(dir_), nullptr, "no working polydata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FinePayload p = compute_fine_payload(mesh_, c.work, c.options);
        EXPECT_FALSE(p.polydata);
        EXPECT_EQ(p.error, c.error);
    }
    // Leaves 10 faces against a sidecar of 1200 rows. This time the mismatch is found from the
    // working mesh, as no expected count is given.
    PieceMesh fewer = work;
    fewer.faces.conservativeResize(10, 3);
    EXPECT_EQ(compute_fine_payload(mesh_, &fewer, opts(dir_)).error,
              "sidecar out of sync (1200 vs 10 faces displayed)");
    // A body with the full face count would simply get the identity here, as the first test shows.
    // With 10 faces the rows cannot be assumed, so the missing sidecar becomes the error.
    fs::remove(io::sidecar_path(mesh_));
    EXPECT_EQ(compute_fine_payload(mesh_, &fewer, opts(dir_)).error, "no sidecar");
    const fs::path elsewhere = morcela::test::scratch_dir("fine_payload_no_table") / "lone.ply";
    EXPECT_EQ(compute_fine_payload(elsewhere, &work).error, "paint table not found");
    // A cancelled call returns normally, with the flag set and no polydata, so callers need no
    // handler for it.
    const FinePayload cancelled =
        compute_fine_payload(mesh_, &work, opts(dir_, [](auto& o) { o.should_cancel = [] { return true; }; }));
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.polydata);
}
