// What a killed Split leaves beside its results folder, settled when the body is opened again.
#include "surfacic/split_results.hpp"

#include "core/utils.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace morcela;
using namespace morcela::surfacic;
namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file under dir by its relative path, with its text.
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

const std::map<std::string, std::string> PREVIOUS{{"0.0.0_1.stl", "solid previous"},
                                                  {"to-check/1.0.0_1.stl", "solid to check"}};

void write_set(const fs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) write_text(dir / name, text);
}

}  // namespace

// Killed between the commit's two renames: the previous set lies under ".old", the new one
// under ".partial", and the results folder is missing.
TEST(SplitResults, ResultsMovedAsideByAKilledCommitComeBack) {
    const fs::path dir = test::scratch_dir("split_results_killed_commit");
    const fs::path results = core::results_dir_for(dir, dir / "model.stl", "split");
    write_set(dir / ".splits_model.old", PREVIOUS);
    write_set(dir / ".splits_model.partial", {{"0.0.0_1.stl", "solid new"}});

    EXPECT_EQ(remove_leftover_split_folders(dir), 0);
    ASSERT_TRUE(fs::is_directory(results));
    EXPECT_EQ(files_of(results), PREVIOUS);
    EXPECT_FALSE(fs::exists(dir / ".splits_model.old"));
    EXPECT_EQ(core::find_results_dir(dir, dir / "model.stl"), results);

    // The staging folder goes once old enough; the results stay.
    EXPECT_TRUE(fs::exists(dir / ".splits_model.partial"));
    EXPECT_EQ(remove_leftover_split_folders(dir, std::chrono::seconds(0)), 1);
    EXPECT_FALSE(fs::exists(dir / ".splits_model.partial"));
    EXPECT_EQ(files_of(results), PREVIOUS);
}

// Only a moved-aside set whose results folder is missing comes back: beside results it is an
// older set, and the rest of a removal is never a whole set.
TEST(SplitResults, OnlyAWholeSetWithoutResultsComesBack) {
    const fs::path dir = test::scratch_dir("split_results_not_restored");
    const fs::path results = dir / "splits_model";
    write_set(results, {{"0.0.0_1.stl", "solid current"}});
    write_set(dir / ".splits_model.old", PREVIOUS);
    write_set(dir / ".splits_other.removing", {{"2.0.0_1.stl", "solid rest"}});
    // A link in the place of a moved-aside set is never followed nor renamed.
    const fs::path outside = test::scratch_dir("split_results_not_restored_outside");
    write_set(outside, PREVIOUS);
    fs::create_directory_symlink(outside, dir / ".splits_linked.old");

    EXPECT_EQ(remove_leftover_split_folders(dir), 0);
    EXPECT_EQ(files_of(results), (std::map<std::string, std::string>{{"0.0.0_1.stl", "solid current"}}));
    EXPECT_FALSE(fs::exists(dir / "splits_other"));
    EXPECT_FALSE(fs::exists(dir / "splits_linked"));
    EXPECT_TRUE(fs::is_symlink(dir / ".splits_linked.old"));

    EXPECT_EQ(remove_leftover_split_folders(dir, std::chrono::seconds(0)), 2);
    EXPECT_FALSE(fs::exists(dir / ".splits_model.old"));
    EXPECT_FALSE(fs::exists(dir / ".splits_other.removing"));
    EXPECT_TRUE(fs::is_symlink(dir / ".splits_linked.old"));
    EXPECT_EQ(files_of(outside), PREVIOUS);
}

// A commit leaves the new set and nothing beside it.
TEST(SplitResults, CommitLeavesOnlyTheNewSet) {
    const fs::path dir = test::scratch_dir("split_results_commit");
    const fs::path results = dir / "splits_model";
    write_set(results, PREVIOUS);
    const fs::path staging = make_split_staging(results);
    write_set(staging, {{"0.0.0_1.stl", "solid new"}});
    EXPECT_TRUE(commit_split_results(staging, results));
    EXPECT_EQ(files_of(results), (std::map<std::string, std::string>{{"0.0.0_1.stl", "solid new"}}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"splits_model"});
}
