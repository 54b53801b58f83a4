/*
 * Checks which paths count as lying in a Workzone when symbolic links are involved. One folder is
 * built with links that lead out, stay inside or dangle; a table of paths then goes through both
 * predicates, and folder creation is tried last, when the outside folder is still empty.
 */
#include "core/workzone_paths.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace morcela;
namespace fs = std::filesystem;

TEST(WorkzonePaths, LinksThatLeadOutAreRefused) {
    const auto root = test::scratch_dir("workzone_paths");
    const auto zone = root / "zone";
    const auto outside = root / "outside";
    fs::create_directories(zone / "_paint");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, zone / "_cache");
    fs::create_directory_symlink(zone / "_paint", zone / "_inner");  // a link that stays inside
    // The target does not exist, yet writing through this link would create it outside; the link
    // is therefore inside but not writable.
    fs::create_symlink(outside / "log.txt", zone / "_paint" / "linked.txt");
    fs::create_directory_symlink(root / "missing", zone / "_dangling");

    struct Case {
        fs::path path;
        bool inside;
        bool writable;
    };
    // The two answers differ only where the last component is itself a link leading out. Such a
    // link earlier in the path makes both false, and names that do not exist yet are accepted.
    const Case cases[] = {
        {zone / "model.stl", true, true},
        {zone / "_paint" / "table.npz", true, true},
        {zone / "_new" / "deeper" / "file", true, true},
        {zone / "_inner" / "table.npz", true, true},
        {zone / "_cache" / "thumbnail.png", false, false},
        {zone / "_cache", true, false},  // the link itself: removed or replaced, never followed
        {zone / "_dangling" / "file", false, false},
        {zone / "_paint" / "linked.txt", true, false},
        {zone / ".." / "outside" / "file", false, false},
        {root / "other" / "file", false, false},
        {zone, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::stays_inside(zone, c.path), c.inside) << c.path;
        EXPECT_EQ(core::writable_inside(zone, c.path), c.writable) << c.path;
    }

    EXPECT_TRUE(core::make_folder_inside(zone, zone / "_logs"));
    EXPECT_TRUE(fs::is_directory(zone / "_logs"));
    EXPECT_FALSE(core::make_folder_inside(zone, zone / "_cache"));
    EXPECT_FALSE(core::make_folder_inside(zone, zone / "_cache" / "sub"));
    EXPECT_FALSE(core::make_folder_inside(zone, zone / "_dangling"));
    // The refusals must also leave no trace: nothing was created through either link.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root / "missing"));
}
