#include "core/atomic_file.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>


using namespace morcela;
namespace fs = std::filesystem;

using test::read_all;

TEST(AtomicFile, ReplacesWholeOrLeavesOldFile) {
    const auto dir = test::scratch_dir("atomic_file");
    const auto target = dir / "settings.json";
    core::write_file_atomically(target, [](std::ostream& out) { out << "first"; });
    EXPECT_EQ(read_all(target), "first");

    // A writer that fails half-way: the old file stays, no temporary is left behind.
    EXPECT_THROW(core::write_file_atomically(target,
                                             [](std::ostream& out) {
                                                 out << "half";
                                                 throw std::runtime_error("disk full");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(read_all(target), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    core::write_file_atomically(target, [](std::ostream& out) { out << "second"; });
    EXPECT_EQ(read_all(target), "second");
}

TEST(AtomicFile, MissingFolderIsAnError) {
    const auto target = test::scratch_dir("atomic_missing") / "no" / "such" / "file.txt";
    EXPECT_THROW(core::write_file_atomically(target, [](std::ostream& out) { out << "x"; }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(target));
}
