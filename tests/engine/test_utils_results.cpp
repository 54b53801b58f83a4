/*
 * Checks how piece files and results folders are named, found and listed, then a few helpers for
 * user folders, paths and timing. The naming tests are tables of strings with no folders behind
 * them. The folder tests build small trees in a scratch directory, mostly through one helper that
 * creates a tiny file together with its parent folders. Some of them grow a single tree and check
 * it between the steps, so the order of their statements is part of what they check.
 */
#include "core/utils.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so the file is closed by the end of the statement, before a test goes on to search or
// list the folder.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "solid x\nendsolid x\n";
}

}  // namespace

// The folder and the extension are dropped, then the name is cut at its last underscore: a_b_12
// gives a_b and 12. The part after the cut must be digits only, so 1b, b2 and an empty tail are
// refused, and so is an empty part before it, as in _1.stl.
TEST(ResultsNames, PieceNameRule) {
    using Parsed = std::optional<std::pair<std::string, std::string>>;
    const std::pair<const char*, Parsed> cases[] = {
        {"0.0.0_1.stl", Parsed{{"0.0.0", "1"}}},
        {"slab.2.0_3.ply", Parsed{{"slab.2.0", "3"}}},
        {"dir/a_b_12.stl", Parsed{{"a_b", "12"}}},
        {"model.stl", std::nullopt},
        {"_1.stl", std::nullopt},
        {"a_1b.stl", std::nullopt},
        {"a_.stl", std::nullopt},
        {"0.0.0_1_b2.ply", std::nullopt},
    };
    for (const auto& [name, parsed] : cases) EXPECT_EQ(core::parse_split_result_name(name), parsed) << name;
}

// The expected values follow from dropping the _b<number> endings and applying the piece rule to
// what is left. 0.0.0_1_b2_b3 comes down to 0.0.0_1, a piece, while body_b2 comes down to body,
// which has no piece number.
TEST(ResultsNames, SeparatedBodiesCountAsPieces) {
    const std::pair<const char*, bool> cases[] = {
        {"0.0.0_1.stl", true},
        {"0.0.0_1_b2.ply", true},
        {"0.0.0_1_b2_1_b3.stl", true},
        {"0.0.0_1_b2_b3.stl", true},
        {"w/slab.1.0_4_b12_3.ply", true},
        {"body_b2.stl", false},
        {"vase.stl", false},
        {"_b2.stl", false},
        {"x_b.stl", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(core::is_split_result_path(name), expected) << name;
}

// An empty source gives a bare folder name. Otherwise the prefix of the kind is joined to the file
// name without its folders and last extension, so vase.old.stl keeps .old. An unknown kind falls
// back to splits, as does a call without a kind.
TEST(ResultsNames, FolderNamesAndKinds) {
    EXPECT_EQ(core::results_dir_name_for_source({}, "color"), "colors");
    EXPECT_EQ(core::results_dir_name_for_source({}, "split"), "splits");
    EXPECT_EQ(core::results_dir_name_for_source("a/b/vase.old.stl", "cut"), "cut_vase.old");
    EXPECT_EQ(core::results_dir_name_for_source("a/b/vase.old.stl", "nonsense"), "splits_vase.old");
    EXPECT_EQ(core::results_dir_name_for_source("vase-SIM.stl"), "splits_vase-SIM");
    EXPECT_EQ(core::results_dir_name_for_source("vase.stl", "extract"), "extract_vase");
    EXPECT_EQ(core::results_dir_for("/w", "vase.stl", "color"), fs::path("/w/colors_vase"));

    // The last path component decides, whatever its letter case and with or without a closing
    // slash. A prefix needs its underscore, so splits alone has no kind; results is the exception
    // and counts as split even when bare.
    const std::pair<const char*, std::optional<std::string>> kinds[] = {
        {"Colors_vase", "color"},     {"results", "split"},        {"RESULTS_old", "split"},
        {"_backup", std::nullopt},    {"w/splits_vase", "split"},  {"w/extract_vase/", "extract"},
        {"cut_a", "cut"},             {"splits", std::nullopt},    {"vase", std::nullopt},
    };
    for (const auto& [name, kind] : kinds) EXPECT_EQ(core::result_dir_kind(name), kind) << name;
}

TEST(ResultsFolders, FindResultsDirOrder) {
    const auto w = test::scratch_dir("results_find_order");
    EXPECT_EQ(core::find_results_dir(w, "vase.stl"), std::nullopt);
    EXPECT_EQ(core::find_results_dir({}, "vase.stl"), std::nullopt);
    EXPECT_EQ(core::find_results_dir(w, {}), std::nullopt);

    fs::create_directory(w / "results_vase");
    EXPECT_EQ(core::find_results_dir(w, "vase.stl"), w / "results_vase");
    // Asking for a kind rules out the results_ folder, even for split; it is found only when no
    // kind is given.
    EXPECT_EQ(core::find_results_dir(w, "vase.stl", "split"), std::nullopt);

    fs::create_directory(w / "extract_vase");
    touch(w / "splits_vase");  // any kind of entry counts
    // Without a kind, splits_vase is preferred to the results_vase and extract_vase that also
    // exist by now. Only the file name of the source matters, not its folder.
    EXPECT_EQ(core::find_results_dir(w, "elsewhere/vase.stl"), w / "splits_vase");
    EXPECT_EQ(core::find_results_dir(w, "vase.stl", "extract"), w / "extract_vase");
    EXPECT_EQ(core::find_results_dir(w, "vase.stl", "color"), std::nullopt);
}

TEST(ResultsFolders, ListPiecesOfAResultsFolder) {
    const auto root = test::scratch_dir("results_list_pieces") / "splits_vase";
    // Pieces are found at any depth, but not below the tenon, undo and merge working folders, even
    // when such a folder is nested as in red/deep/_undo. The uppercase .STL name is left out as
    // well.
    for (const char* name : {"0.0.0_1.stl", "to-check/0.1.0_1.stl", "_tenon_used/a_1.stl", "tenon_used/b_1.stl",
                             ".merge_undo/0.0.0_1.stl", "notes_1.txt", "red/deep/_undo/c_1.ply", "model.stl",
                             "red/0.0.1_1_b2.ply", "_tenon_manifests/d_1.stl", "UPPER_1.STL"})
        touch(root / name);
    fs::create_directories(root / "dir_1.stl");  // a folder is never a piece

    // The vectors are compared element by element, so the listing must come out sorted by path,
    // whatever order the directory is read in.
    const std::vector<fs::path> expected = {root / "0.0.0_1.stl", root / "red/0.0.1_1_b2.ply",
                                            root / "to-check/0.1.0_1.stl"};
    EXPECT_EQ(core::list_split_result_files(root), expected);
    EXPECT_TRUE(core::has_split_result_files(root));
    EXPECT_TRUE(core::list_split_result_files(root / "missing").empty());
    EXPECT_TRUE(core::list_split_result_files(root / "0.0.0_1.stl").empty());
}

TEST(ResultsFolders, ListResultsDirsOfAWorkzone) {
    const auto w = test::scratch_dir("results_list_dirs");
    touch(w / "splits_vase/0.0.0_1.stl");
    touch(w / "colors_vase/red/0.0.0_1.ply");
    touch(w / "results_old/0.0.0_1.stl");
    touch(w / "extract_vase/notes.txt");                  // no piece
    touch(w / "splits_x/_tenon_manifests/0.0.0_1.stl");   // only working files
    touch(w / "results/0.0.0_1.stl");                     // bare legacy name is not listed
    touch(w / "cut_vase_1.stl");                          // a file, not a folder
    touch(w / "Splits_other/0.0.0_1.stl");                // prefixes are case-sensitive here
    touch(w / "_backup/splits_vase/0.0.0_1.stl");

    // A folder is listed only if it holds at least one piece, and the result is sorted by name.
    // The search does not go down into _backup to find another splits_vase.
    const std::vector<fs::path> expected = {w / "colors_vase", w / "results_old", w / "splits_vase"};
    EXPECT_EQ(core::list_results_dirs(w), expected);
    EXPECT_TRUE(core::has_any_results_dir(w));
    // The children of the given folder are examined, not the folder itself, and extract_vase
    // contains only a text file.
    EXPECT_FALSE(core::has_any_results_dir(w / "extract_vase"));
    EXPECT_TRUE(core::list_results_dirs({}).empty());
    EXPECT_TRUE(core::list_results_dirs(w / "missing").empty());
}

TEST(UserFolders, DocumentsSubdirUnderHome) {
    const auto home = test::scratch_dir("user_documents_home");
    // With HOME set to a scratch folder, the folders made below land there and not in the real
    // home. The first call must run before Documents is created, or the fallback would go
    // unchecked.
    test::ScopedEnv env("HOME", home.string());

    // No Documents folder: the home folder is the base.
    EXPECT_EQ(core::user_documents_subdir({"Morcela", "Tenons"}), home / "Morcela" / "Tenons");
    EXPECT_TRUE(fs::is_directory(home / "Morcela" / "Tenons"));

    fs::create_directory(home / "Documents");
    EXPECT_EQ(core::user_documents_subdir({"Morcela", "Tenons"}), home / "Documents" / "Morcela" / "Tenons");
    EXPECT_TRUE(fs::is_directory(home / "Documents" / "Morcela" / "Tenons"));

    // A file in the way: none, no exception.
    touch(home / "Documents" / "Blocked");
    EXPECT_EQ(core::user_documents_subdir({"Blocked", "Sub"}), std::nullopt);
    EXPECT_EQ(core::windows_documents_subdir({"Morcela"}), std::nullopt);

    EXPECT_EQ(core::expand_user("~"), home);
    EXPECT_EQ(core::expand_user("~/cfg"), home / "cfg");
    EXPECT_EQ(core::expand_user("~other/cfg"), fs::path("~other/cfg"));
    EXPECT_EQ(core::expand_user("/abs/~"), fs::path("/abs/~"));
}

TEST(UserFolders, EnsureDirAndRelativePaths) {
    const auto dir = test::scratch_dir("utils_ensure_dir");
    EXPECT_EQ(core::ensure_dir(dir / "a" / "b"), (dir / "a" / "b").string());
    EXPECT_EQ(core::ensure_dir(dir / "a" / "b"), (dir / "a" / "b").string());
    touch(dir / "file");
    EXPECT_THROW(core::ensure_dir(dir / "file"), fs::filesystem_error);
    EXPECT_THROW(core::ensure_dir(dir / "file" / "under"), fs::filesystem_error);

    // Paths are joined without being normalised: the .. stays in /w/../y.stl, and comparing
    // fs::path values does not resolve it either.
    EXPECT_EQ(core::make_abs("/w", "/x/y.stl"), fs::path("/x/y.stl"));
    EXPECT_EQ(core::make_abs("/w", "../y.stl"), fs::path("/w/../y.stl"));
    EXPECT_EQ(core::make_rel("/w/p", "/w/p/splits_v/a_1.stl"), fs::path("splits_v/a_1.stl"));
    EXPECT_EQ(core::make_rel("/w/p/", "/w/q/a.stl"), fs::path("../q/a.stl"));
    EXPECT_EQ(core::make_rel("/w/p", "/w/p"), fs::path("."));
}

TEST(UserFolders, TimerReportsWhenStopped) {
    double reported = -1.0;
    {
        // The timer writes its result into reported when it is destroyed, hence the inner block.
        // Starting from -1 shows that the write took place, since an elapsed time may be 0 but not
        // negative.
        core::TimerMS timer(reported);
        EXPECT_EQ(timer.ms, 0.0);
    }
    EXPECT_GE(reported, 0.0);
    // The value is milliseconds since the Unix epoch, so it must come from a wall clock: 1.6e12 ms
    // is 1.6e9 s, which falls in September 2020. A clock counting from system start would fail
    // here.
    const double now = core::now_ms();
    EXPECT_GT(now, 1.6e12);  // after 2020
}
