/*
 * Pins down how piece files are recognised by their extension. Reading the type of a path ignores
 * case, whereas with_type takes the new type only as an exact lower-case suffix with its dot. The
 * last test asks whether a name is taken on disk.
 */
#include "core/piece_files.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace morcela;
namespace fs = std::filesystem;

TEST(PieceFiles, SuffixesAndGlobsPlyFirst) {
    EXPECT_EQ(core::piece_suffixes()[0], ".ply");
    EXPECT_EQ(core::piece_suffixes()[1], ".stl");
    EXPECT_EQ(core::piece_globs()[0], "*.ply");
    EXPECT_EQ(core::piece_globs()[1], "*.stl");
}

TEST(PieceFiles, TypeOfAPath) {
    struct Case {
        const char* path;
        const char* suffix;
        bool piece, ply, stl;
    };
    // The suffix comes back in lower case and covers just the last extension, so archive.stl.zip
    // is .zip. A dot in a folder name does not count.
    const Case cases[] = {
        {"w/0.0.0_1.stl", ".stl", true, false, true},
        {"w/0.0.0_1.PLY", ".ply", true, true, false},
        {"w/vase.Stl", ".stl", true, false, true},
        {"w/vase.obj", ".obj", false, false, false},
        {"w/archive.stl.zip", ".zip", false, false, false},
        {"w/noext", "", false, false, false},
        {"w.ply/noext", "", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::real_suffix(c.path), c.suffix) << c.path;
        EXPECT_EQ(core::is_piece_file(c.path), c.piece) << c.path;
        EXPECT_EQ(core::is_ply_piece(c.path), c.ply) << c.path;
        EXPECT_EQ(core::is_stl_piece(c.path), c.stl) << c.path;
    }
}

TEST(PieceFiles, WithTypeReplacesTheExtensionOrRaises) {
    EXPECT_EQ(core::with_type("p/0.0.0_1.stl", ".ply"), fs::path("p/0.0.0_1.ply"));
    EXPECT_EQ(core::with_type("p/0.0.0_1.ply", ".stl"), fs::path("p/0.0.0_1.stl"));
    // Only .STL is replaced; the earlier dots belong to the name and stay.
    EXPECT_EQ(core::with_type("p/slab.2.0_3.STL", ".ply"), fs::path("p/slab.2.0_3.ply"));
    try {
        core::with_type("p/0.0.0_1.stl", ".obj");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "not a piece type: .obj");
    }
    EXPECT_THROW(core::with_type("p/0.0.0_1.stl", "ply"), std::invalid_argument);
    EXPECT_THROW(core::with_type("p/0.0.0_1.stl", ".PLY"), std::invalid_argument);
}

TEST(PieceFiles, AnyExistsSeesFilesFoldersAndLinks) {
    const auto dir = test::scratch_dir("piece_files_any_exists");
    std::ofstream(dir / "a_1.stl") << "x";
    fs::create_directory(dir / "folder");
    // The target is not created, so the link dangles.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_TRUE(core::any_exists(dir / "a_1.stl"));
    EXPECT_TRUE(core::any_exists(dir / "folder"));
    EXPECT_TRUE(core::any_exists(dir / "dangling"));  // the name is taken even if the link is broken
    EXPECT_FALSE(core::any_exists(dir / "a_2.stl"));
    // Nothing can exist below a regular file; the answer must be false and not an exception.
    EXPECT_FALSE(core::any_exists(dir / "a_1.stl" / "under_a_file"));
}
