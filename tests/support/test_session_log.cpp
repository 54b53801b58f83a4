/*
 * Checks the session log from its folder and time stamps to the final copy placed in a project
 * folder. A log is opened in an existing folder, takes stamped lines and raw text, and keeps a
 * second live copy in the "_logs" folder of whichever Workzone it follows at the time. Closing it
 * brings that copy level with the main log. The tests also cover the stdout line that announces a
 * Workzone, the test for what counts as one, and the pruning of old logs. They work on real files
 * in scratch folders.
 */
#include "support/session_log.hpp"

#include "file_text.hpp"
#include "planted_links.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened inserts nothing, so it reads as "" and shows up as a failed
    // comparison rather than an exception.
    text << in.rdbuf();
    return text.str();
}

fs::path make_workzone(const fs::path& dir) {
    fs::create_directories(dir);
    // The file takes the folder's own name, so "A" gets "A.mcl". The temporary stream closes at
    // the end of the statement, which puts the file on disk before the path is returned.
    std::ofstream(dir / (dir.filename().string() + ".mcl")) << "{}\n";
    return dir;
}

}  // namespace

TEST(SessionLog, LogFolderFollowsXdgStateHome) {
    const auto dir = test::scratch_dir("session_log_dir");
    test::ScopedEnv state("XDG_STATE_HOME", dir.string());
    EXPECT_EQ(support::log_dir(), dir / "Morcela" / "logs");
    // log_dir() must leave the folder in place, not just name it, because SessionLog::open refuses
    // a folder that is missing.
    EXPECT_TRUE(fs::is_directory(dir / "Morcela" / "logs"));
}

TEST(SessionLog, StampsAndMarker) {
    EXPECT_TRUE(std::regex_match(support::file_stamp(), std::regex(R"(\d{8}_\d{6})")));
    EXPECT_TRUE(std::regex_match(support::iso_seconds(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(support::clock_millis(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3})")));
    // A tab ends the marker, and a space in its place is rejected. Trailing blanks and the newline
    // are trimmed, while the space inside "/a b/c" stays.
    EXPECT_EQ(support::parse_workzone_line("MORCELA_WORKZONE\t/a b/c  \n"), "/a b/c");
    EXPECT_EQ(support::parse_workzone_line("MORCELA_WORKZONE /a"), std::nullopt);
    EXPECT_EQ(support::parse_workzone_line("INFO:x"), std::nullopt);
}

TEST(SessionLog, AnnouncedWorkzoneReadsBack) {
    // The space and the accented letters must come through the printed line unchanged, since the
    // parser is given exactly what was printed.
    const fs::path folder = "/tmp/a Workzone/été";
    testing::internal::CaptureStdout();
    support::announce_workzone(folder);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "MORCELA_WORKZONE\t" + folder.string() + "\n");
    EXPECT_EQ(support::parse_workzone_line(out), folder.string());
}

TEST(SessionLog, AcceptsOnlyFoldersHoldingAProjectFile) {
    const auto dir = test::scratch_dir("session_log_accept");
    EXPECT_TRUE(support::is_workzone_folder(make_workzone(dir / "wz")));
    fs::create_directories(dir / "plain");
    // The folder holds a file, only not a project file, so a check for mere non-emptiness would
    // fail here.
    std::ofstream(dir / "plain" / "model.stl") << "x";
    EXPECT_FALSE(support::is_workzone_folder(dir / "plain"));
    EXPECT_FALSE(support::is_workzone_folder(dir / "missing"));
    fs::create_directories(dir / "fake" / "x.mcl");  // a folder named .mcl is no project file
    EXPECT_FALSE(support::is_workzone_folder(dir / "fake"));
}

TEST(SessionLog, PruneKeepsNewestByModificationTime) {
    const auto dir = test::scratch_dir("session_log_prune");
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        // Names sort the other way round from times: the times decide.
        const fs::path file = dir / ("morcela_log_" + std::to_string(99 - i) + ".txt");
        std::ofstream(file) << i;
        // File i is 100 - i minutes old: i = 0 is named 99 and is the oldest, i = 11 is named 88
        // and is the newest. Keeping 9 of 12 must remove i = 0 to 2, named 99 to 97, which are the
        // very files a sort by name would call newest.
        fs::last_write_time(file, now - std::chrono::minutes(100 - i));
    }
    std::ofstream(dir / "other.txt") << "kept";
    support::prune_session_logs(dir, 9);
    int count = 0;
    // starts_with gives a bool, so each matching name adds 1. other.txt is not counted and must
    // not use up one of the nine places.
    for (const auto& e : fs::directory_iterator(dir)) count += e.path().filename().string().starts_with("morcela_log_");
    EXPECT_EQ(count, 9);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir / ("morcela_log_" + std::to_string(99 - i) + ".txt")));
    EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

TEST(SessionLog, WritesEntriesAndMovesLiveCopyWithTheWorkzone) {
    const auto dir = test::scratch_dir("session_log_live");
    auto log = support::SessionLog::open(dir / "logs_missing_is_error", {"morcela", "-d"});
    // open() does not create its folder; a missing one gives a null log, which callers have to
    // check for.
    EXPECT_EQ(log, nullptr);
    fs::create_directories(dir / "logs");
    log = support::SessionLog::open(dir / "logs", {"morcela", "-d"});
    ASSERT_NE(log, nullptr);
    const auto a = make_workzone(dir / "A");
    const auto b = make_workzone(dir / "B");
    fs::create_directories(dir / "not_a_workzone");

    // One line is written with a newline and a later one, "in B", without. Both must end up with
    // exactly one, as the patterns near the end require.
    log->write_line('O', "hello\n");
    // A folder without a project file is ignored and gets no "_logs" folder.
    log->follow_workzone(dir / "not_a_workzone");
    EXPECT_FALSE(fs::exists(dir / "not_a_workzone" / "_logs"));
    log->follow_workzone(a);
    log->write_line('E', "in A\n");
    log->follow_workzone(a);  // same Workzone: nothing changes
    log->follow_workzone(b);
    log->write_line('W', "MORCELA_WORKZONE\tB\n");
    log->write_line('O', "in B");
    const auto name = log->path().filename();
    // The log is still open here, so lines must reach the live copies as they are written and not
    // only on closing.
    const std::string a_copy = read_file(a / "_logs" / name);
    EXPECT_NE(a_copy.find(" E in A\n"), std::string::npos);
    EXPECT_EQ(a_copy.find("in B"), std::string::npos);  // A's copy stopped growing
    EXPECT_NE(read_file(b / "_logs" / name).find(" O in B\n"), std::string::npos);

    // write() adds no stamp. The blank line before this text comes from the newline that ends "in
    // B" plus the one that starts this string.
    log->write("\n=== watchdog: application exited with code 0 ===\n");
    // The final copy goes to the Workzone followed last, B, and must match the main log in both
    // bytes and modification time.
    const auto copied = log->close_and_copy();
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, b / "_logs" / name);
    const std::string text = read_file(log->path());
    EXPECT_EQ(read_file(*copied), text);
    EXPECT_EQ(fs::last_write_time(*copied), fs::last_write_time(log->path()));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^Morcela session log \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\ncmd: morcela -d\n\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d\d:\d\d:\d\d\.\d{3} O hello\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d\d:\d\d:\d\d\.\d{3} O in B\n)")));
    EXPECT_TRUE(text.ends_with("\n\n=== watchdog: application exited with code 0 ===\n"));
}

TEST(SessionLog, FinalCopyNeverFollowsLinksAtTemporaryNames) {
    const auto dir = test::scratch_dir("session_log_links");
    fs::create_directories(dir / "logs");
    auto log = support::SessionLog::open(dir / "logs", {"morcela"});
    ASSERT_NE(log, nullptr);
    const auto wz = make_workzone(dir / "wz");
    log->follow_workzone(wz);
    log->write_line('O', "last words");
    const auto target = wz / "_logs" / log->path().filename();
    const auto victim = dir / "victim.txt";
    test::write_all(victim, "victim");
    // Each planted link leads to the victim file, so a copy that opened such a name for writing
    // would overwrite "victim".
    test::plant_links_at_temporary_names(target, victim);

    ASSERT_EQ(log->close_and_copy(), target);
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), read_file(log->path()));
    // The finished copy is the only entry that is not a link, so no temporary file of the copy's
    // own is left behind.
    EXPECT_EQ(test::non_link_entries(wz / "_logs"), std::vector<std::string>{target.filename().string()});
}
