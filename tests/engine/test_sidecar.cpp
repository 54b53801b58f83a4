// A mesh file's sidecar: its paths, what it holds, and how it follows copies, moves and deletes.
#include "io/sidecar.hpp"

#include "core/error.hpp"
#include "core/npz.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace morcela::io;
using Src = std::vector<std::int32_t>;

namespace {

// The stream is a temporary, so the file is written and closed by the end of the statement.
// Existing content is replaced; the parent folder must exist, as a failed open goes unnoticed
// here.
void touch(const fs::path& path, const std::string& text = "mesh") { std::ofstream(path) << text; }

}  // namespace

// These paths need not exist, since both functions work from the name alone. Only the last
// extension is replaced, so a.b.obj gives a.b.paint.npz, and its case does not matter. An STL
// keeps its whole name in the sidecar's, which keeps body.stl apart from body.ply's
// body.paint.npz.
TEST(Sidecar, PathsAndWhoCarriesPaint) {
    struct Case {
        const char* mesh;
        bool paint;
        const char* sidecar;
    };
    for (const Case& c : {Case{"/w/body.ply", true, "/w/body.paint.npz"},
                          Case{"/w/body.PLY", true, "/w/body.paint.npz"},
                          Case{"/w/a.b.obj", true, "/w/a.b.paint.npz"},
                          Case{"/w/body.stl", false, "/w/body.stl.nopaint.npz"},
                          Case{"/w/body.StL", false, "/w/body.StL.nopaint.npz"}}) {
        EXPECT_EQ(carries_paint(c.mesh), c.paint) << c.mesh;
        EXPECT_EQ(sidecar_path(c.mesh), fs::path(c.sidecar)) << c.mesh;
    }
}

TEST(Sidecar, SidecarRoundTripWithTransform) {
    const auto dir = morcela::test::scratch_dir("sidecar_roundtrip");
    const fs::path mesh = dir / "body.ply";
    Eigen::Matrix4d xform = Eigen::Matrix4d::Identity();
    // A quarter turn about z with z doubled, then a shift: (1, 0, 0) goes to (10, 21, 30). The
    // matrix is not symmetric, so swapping rows and columns on the way to the file or back would
    // show.
    xform.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 2;
    xform.topRightCorner<3, 1>() << 10, 20, 30;
    // The mesh itself is never created; writing and loading a sidecar work without it. The
    // negative entries must come back unchanged.
    const fs::path written = write_sidecar(mesh, Src{4, -1, -2, 7}, std::nullopt, xform);
    EXPECT_EQ(written, dir / "body.paint.npz");
    EXPECT_EQ(load_sidecar(mesh), (Src{4, -1, -2, 7}));
    EXPECT_EQ(load_sidecar_xform(mesh), xform);

    // Stored archive, members in this order.
    const auto arrays = morcela::core::read_npz(written);
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays.begin()->first, "src_tri");
    EXPECT_EQ(arrays.at("xform").shape(), (std::vector<std::size_t>{4, 4}));

    // Identity from a face count, no transform.
    write_sidecar(mesh, std::nullopt, 5);
    // A count of 5 stands for the list 0 to 4. The write replaces the whole file, so the transform
    // stored earlier is gone as well.
    EXPECT_EQ(load_sidecar(mesh), (Src{0, 1, 2, 3, 4}));
    EXPECT_EQ(load_sidecar_xform(mesh), std::nullopt);
    // With neither a list nor a face count there is nothing to write, and the call is refused.
    EXPECT_THROW(write_sidecar(mesh, std::nullopt, std::nullopt), morcela::InternalError);
}

TEST(Sidecar, StlNeverCarriesPaint) {
    const auto dir = morcela::test::scratch_dir("sidecar_stl");
    const fs::path stl = dir / "body.stl";
    const fs::path ply = dir / "body.ply";
    touch(stl);
    // body.ply shares its stem with body.stl, so any mix-up of the two sidecar names would damage
    // this file.
    write_sidecar(ply, Src{0, 1});
    // For an STL the path is returned but no file is made, so a caller must not take the returned
    // path as proof of one.
    const fs::path written = write_sidecar(stl, Src{5, 5});
    EXPECT_TRUE(written.string().ends_with(".nopaint.npz"));
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(load_sidecar(stl), std::nullopt);

    // A copy or move onto an STL leaves everything alone, the PLY's sidecar included.
    write_sidecar(dir / "other.ply", Src{9});
    copy_sidecar(dir / "other.ply", stl);
    // Even a move leaves the source's sidecar where it was, because the STL could not take it
    // over.
    move_sidecar(dir / "other.ply", stl);
    EXPECT_TRUE(fs::exists(dir / "other.paint.npz"));
    EXPECT_EQ(load_sidecar(ply), (Src{0, 1}));
    // Deleting for the STL must not reach the PLY's sidecar of the same stem.
    delete_sidecar(stl, false);
    EXPECT_TRUE(fs::exists(dir / "body.paint.npz"));
}

TEST(Sidecar, UnreadableSidecarReadsAsNone) {
    const auto dir = morcela::test::scratch_dir("sidecar_bad");
    const fs::path mesh = dir / "body.ply";
    EXPECT_EQ(load_sidecar(mesh), std::nullopt);
    touch(dir / "body.paint.npz", "not a zip");
    EXPECT_EQ(load_sidecar(mesh), std::nullopt);
    EXPECT_EQ(load_sidecar_xform(mesh), std::nullopt);
    // A readable archive whose src_tri holds floats counts as no sidecar.
    morcela::core::write_npz(dir / "body.paint.npz", {{"src_tri", morcela::core::NpyArray(std::vector<double>{1.0})}});
    EXPECT_EQ(load_sidecar(mesh), std::nullopt);
    // Whole numbers of another width are accepted: int64 values come back as int32.
    morcela::core::write_npz(dir / "body.paint.npz",
                             {{"src_tri", morcela::core::NpyArray(std::vector<std::int64_t>{3, 2})}});
    EXPECT_EQ(load_sidecar(mesh), (Src{3, 2}));
}

TEST(Sidecar, SidecarLongerThanItsMeshIsRefusedUnread) {
    const auto dir = morcela::test::scratch_dir("sidecar_longer");
    const fs::path mesh = dir / "body.ply";
    Eigen::Matrix4d xform = Eigen::Matrix4d::Identity();
    // A shift of 5 along x, so that the transform read back cannot be mistaken for a default
    // identity.
    xform(0, 3) = 5;
    const Src src(100000, 3);
    morcela::core::write_npz(sidecar_path(mesh), {{"src_tri", morcela::core::NpyArray(src)},
                                                  {"xform", morcela::core::npy_from_eigen(xform)}}, true);
    morcela::test::LogCapture log;
    // The limit is the number of elements the caller can use: 100000 entries against 12 are
    // refused and the reason is logged.
    EXPECT_EQ(load_sidecar(mesh, 12), std::nullopt);
    EXPECT_TRUE(log.any_containing("more than an array of at most 12 elements takes"));
    // A list exactly as long as the limit still passes.
    EXPECT_EQ(load_sidecar(mesh, src.size()), src);
    EXPECT_EQ(load_sidecar(mesh, 2 * src.size()), src);  // a shorter one is returned as it is
    // The length of src_tri has no bearing on the transform, which is read without a limit.
    EXPECT_EQ(load_sidecar_xform(mesh), xform);
}

TEST(Sidecar, CopyFollowsTheSource) {
    const auto dir = morcela::test::scratch_dir("sidecar_copy");
    const fs::path a = dir / "a.ply", b = dir / "b.ply", c = dir / "c.ply";
    write_sidecar(a, Src{1, 2, 3});
    copy_sidecar(a, b);
    EXPECT_EQ(load_sidecar(b), (Src{1, 2, 3}));
    // The copy carries the file time over as well as the content.
    EXPECT_EQ(fs::last_write_time(dir / "a.paint.npz"), fs::last_write_time(dir / "b.paint.npz"));
    EXPECT_EQ(load_sidecar(a), (Src{1, 2, 3}));
    copy_sidecar(a, a);  // the same file: nothing happens
    EXPECT_EQ(load_sidecar(a), (Src{1, 2, 3}));

    // A source without sidecar removes the destination's stale one.
    copy_sidecar(c, b);
    // Leaving the old sidecar would give b the paint of a mesh it no longer holds.
    EXPECT_FALSE(fs::exists(dir / "b.paint.npz"));
    // So does an STL source, which never has one.
    write_sidecar(b, Src{7});
    copy_sidecar(dir / "b.stl", b);
    EXPECT_FALSE(fs::exists(dir / "b.paint.npz"));
}

TEST(Sidecar, MoveReplacesOrClearsTheDestinationSidecar) {
    const auto dir = morcela::test::scratch_dir("sidecar_move");
    const fs::path a = dir / "a.ply", b = dir / "b.ply", c = dir / "c.ply";
    write_sidecar(b, Src{5});
    move_sidecar(c, b);  // c has none: b's old sidecar is no longer its own
    EXPECT_FALSE(fs::exists(dir / "b.paint.npz"));
    // Put back so that the next move has a sidecar to replace, not just an empty place to fill.
    write_sidecar(b, Src{5});

    write_sidecar(a, Src{1, 2});
    move_sidecar(a, b);
    EXPECT_FALSE(fs::exists(dir / "a.paint.npz"));
    EXPECT_EQ(load_sidecar(b), (Src{1, 2}));
    // Moving onto itself must change nothing; clearing the destination first would lose the only
    // copy.
    move_sidecar(b, b);
    EXPECT_EQ(load_sidecar(b), (Src{1, 2}));
}

TEST(Sidecar, DeleteToTheTrashOrForGood) {
    const auto dir = morcela::test::scratch_dir("sidecar_delete");
    // The trash lies under XDG_DATA_HOME, so pointing it into the scratch folder keeps the test
    // out of the user's own trash and lets it look inside.
    morcela::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    const fs::path a = dir / "a.ply", b = dir / "b.ply";
    write_sidecar(a, Src{1});
    write_sidecar(b, Src{2});
    // Without a second argument the sidecar goes to the trash; false, as used for b, removes it
    // for good.
    delete_sidecar(a);
    EXPECT_FALSE(fs::exists(dir / "a.paint.npz"));
    EXPECT_TRUE(fs::exists(dir / "data" / "Trash" / "files" / "a.paint.npz"));
    delete_sidecar(b, false);
    EXPECT_FALSE(fs::exists(dir / "b.paint.npz"));
    EXPECT_FALSE(fs::exists(dir / "data" / "Trash" / "files" / "b.paint.npz"));
    delete_sidecar(dir / "missing.ply");  // nothing to do, no error
}
