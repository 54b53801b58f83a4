/*
 * Moves real files and folders into a trash and reads the outcome back from disk: the item under
 * files, its record under info. Each test first points XDG_DATA_HOME into its own scratch folder,
 * so the user's own trash is not touched; that has to happen before the first move_to_trash call.
 * Refused moves must return false and leave no record behind.
 */
#include "core/trash.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using morcela::core::home_trash_dir;
using morcela::core::move_to_trash;

namespace {

// The temporary stream closes at the end of the statement, so the text is on file before a move.
// Parent folders must already exist.
void touch(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Trash, MovesAFileWithItsInfoFile) {
    const auto dir = morcela::test::scratch_dir("trash_move");
    morcela::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    // An assertion rather than an expectation: if the override did not take effect, the test stops
    // before it moves anything.
    ASSERT_EQ(home_trash_dir(), dir / "data" / "Trash");
    const fs::path file = dir / "my piece #1.ply";
    touch(file, "first");

    ASSERT_TRUE(move_to_trash(file));
    EXPECT_FALSE(fs::exists(file));
    const fs::path trash = dir / "data" / "Trash";
    EXPECT_EQ(read(trash / "files" / "my piece #1.ply"), "first");
    const std::string info = read(trash / "info" / "my piece #1.ply.trashinfo");
    std::string encoded = file.string();
    const auto at = encoded.rfind("my piece #1.ply");
    // Only the file name is encoded here, so the scratch path must need no escaping. The space
    // becomes %20 and # becomes %23, while slashes and the dot stay.
    encoded.replace(at, std::string::npos, "my%20piece%20%231.ply");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encoded + "\nDeletionDate=", 0), 0u) << info;
    // The deletion time cannot be predicted, so the text before it is compared exactly and the
    // rest by length: the placeholder has as many characters as a real time.
    EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=\nDeletionDate=YYYY-MM-DDThh:mm:ss\n").size() +
                               encoded.size());
    struct stat st {};
    ASSERT_EQ(::stat((trash / "info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Trash, SecondItemOfTheSameNameGetsAFreshName) {
    const auto dir = morcela::test::scratch_dir("trash_unique");
    morcela::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    const fs::path trash = dir / "data" / "Trash";
    touch(dir / "a.paint.npz", "one");
    ASSERT_TRUE(move_to_trash(dir / "a.paint.npz"));
    touch(dir / "a.paint.npz", "two");
    ASSERT_TRUE(move_to_trash(dir / "a.paint.npz"));
    // A stray info file without its item still reserves its name.
    touch(trash / "info" / "a.paint.3.npz.trashinfo", "");
    touch(dir / "a.paint.npz", "three");
    ASSERT_TRUE(move_to_trash(dir / "a.paint.npz"));

    EXPECT_EQ(read(trash / "files" / "a.paint.npz"), "one");
    EXPECT_EQ(read(trash / "files" / "a.paint.2.npz"), "two");
    // The number goes before the last extension and counts from 2. Here 2 is taken by an item and
    // 3 by the stray info file, so the third item gets 4.
    EXPECT_EQ(read(trash / "files" / "a.paint.4.npz"), "three");
    EXPECT_TRUE(fs::exists(trash / "info" / "a.paint.4.npz.trashinfo"));

    // Folders go with their contents.
    fs::create_directories(dir / "folder" / "inner");
    touch(dir / "folder" / "inner" / "x.stl", "x");
    ASSERT_TRUE(move_to_trash(dir / "folder"));
    EXPECT_EQ(read(trash / "files" / "folder" / "inner" / "x.stl"), "x");
}

TEST(Trash, RefusesWhatItCannotMove) {
    const auto dir = morcela::test::scratch_dir("trash_refuse");
    morcela::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_FALSE(move_to_trash(dir / "missing.stl"));
    EXPECT_FALSE(move_to_trash(""));
    EXPECT_FALSE(fs::exists(dir / "data" / "Trash" / "info" / "missing.stl.trashinfo"));

    // A file on another file system than the trash stays where it is.
    const fs::path other = "/dev/shm";
    struct stat a {}, b {};
    // Needs two different device numbers; the checks above have already run when this skips.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to test with";
    const fs::path file = other / ("morcela_trash_test_" + std::to_string(::getpid()));
    touch(file, "stay");
    EXPECT_FALSE(move_to_trash(file));
    EXPECT_TRUE(fs::exists(file));
    // The file lies outside the scratch folder, so it is removed by hand.
    fs::remove(file);
    // The existence test comes first because is_empty throws on a missing path.
    EXPECT_TRUE(!fs::exists(dir / "data" / "Trash" / "info") || fs::is_empty(dir / "data" / "Trash" / "info"));
}
