#include "core/commit_set.hpp"

#include "core/atomic_file.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::unique_ptr<core::TemporaryFile> staged(const fs::path& target, const std::string& text) {
    return core::write_file_staged(target, [&](std::ostream& out) { out << text; });
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A body and the files beside it: body.ply, body.paint.npz, _paint/table.npz, all "old".
fs::path workzone(const std::string& name) {
    const fs::path wz = test::scratch_dir(name);
    fs::create_directories(wz / "_paint");
    write_text(wz / "body.ply", "old body");
    write_text(wz / "body.paint.npz", "old sidecar");
    write_text(wz / "_paint" / "table.npz", "old table");
    return wz;
}

}  // namespace

// The files land in order, the removal too; the journal and the staged files are gone after.
// A staged file does not touch its target before the commit.
TEST(CommitSet, ReplacesAndRemovesAsOneStep) {
    const fs::path wz = workzone("commit_set_step");
    core::CommitSet set(wz, "body.ply");
    set.replace(staged(wz / "body.ply", "new body"));
    set.replace(staged(wz / "_paint" / "table.npz", "new table"));
    set.remove(wz / "body.paint.npz");
    EXPECT_EQ(read_all(wz / "body.ply"), "old body");
    EXPECT_EQ(names_in(wz).size(), 4u);  // three files, the staged PLY beside its body
    EXPECT_TRUE(set.commit().empty());
    EXPECT_EQ(read_all(wz / "body.ply"), "new body");
    EXPECT_EQ(read_all(wz / "_paint" / "table.npz"), "new table");
    EXPECT_FALSE(fs::exists(wz / "body.paint.npz"));
    EXPECT_EQ(names_in(wz), (std::set<std::string>{"_paint", "body.ply"}));
    EXPECT_EQ(names_in(wz / "_paint"), (std::set<std::string>{"table.npz"}));

    // A folder in a target's place: refused before anything is staged or replaced.
    fs::create_directories(wz / "body.paint.npz" / "kept");
    core::CommitSet taken(wz, "body.ply");
    taken.replace(staged(wz / "body.ply", "newer body"));
    EXPECT_THROW(taken.replace(staged(wz / "body.paint.npz", "new sidecar")), std::runtime_error);
    EXPECT_THROW(taken.remove(wz / "body.paint.npz"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(wz / "body.paint.npz" / "kept"));
    EXPECT_EQ(read_all(wz / "body.ply"), "new body");
}

// What a commit killed after its journal landed leaves: some renames done, the others staged.
// The next opening does the rest, in the folders above too, and removes the journal; done
// twice, it finds nothing more.
TEST(CommitSet, AnInterruptedCommitIsFinished) {
    const fs::path wz = workzone("commit_set_finish");
    fs::create_directories(wz / "pieces");
    write_text(wz / "pieces" / "piece.ply", "new body");  // renamed before the kill
    write_text(wz / "_paint" / ".table.npz.tmp-AAAAAAAAAAAA", "new table");
    write_text(wz / "pieces" / ".piece.paint.npz.tmp-BBBBBBBBBBBB", "new sidecar");
    write_text(wz / "pieces" / "old.paint.npz", "sidecar to remove");
    write_text(wz / "pieces" / ".piece.ply.commit",
               "morcela commit 1\n"
               "replace\t.piece.ply.tmp-CCCCCCCCCCCC\tpiece.ply\n"
               "replace\t../_paint/.table.npz.tmp-AAAAAAAAAAAA\t../_paint/table.npz\n"
               "replace\t.piece.paint.npz.tmp-BBBBBBBBBBBB\tpiece.paint.npz\n"
               "remove\told.paint.npz\n"
               "end\n");
    const auto said = core::finish_interrupted_commits(wz / "pieces");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said.front().find("finished"), std::string::npos) << said.front();
    EXPECT_EQ(read_all(wz / "pieces" / "piece.ply"), "new body");
    EXPECT_EQ(read_all(wz / "_paint" / "table.npz"), "new table");
    EXPECT_EQ(read_all(wz / "pieces" / "piece.paint.npz"), "new sidecar");
    EXPECT_EQ(names_in(wz / "pieces"), (std::set<std::string>{"piece.paint.npz", "piece.ply"}));
    EXPECT_EQ(names_in(wz / "_paint"), (std::set<std::string>{"table.npz"}));
    EXPECT_TRUE(core::finish_interrupted_commits(wz / "pieces").empty());

    // Names with control characters and '%' travel escaped through a journal.
    const std::string odd = "odd\tname %41.ply";
    write_text(wz / odd, "old odd");
    core::CommitSet set(wz, odd);
    set.replace(staged(wz / odd, "new odd"));
    EXPECT_TRUE(set.commit().empty());
    EXPECT_EQ(read_all(wz / odd), "new odd");
}

// A journal that names anything but our own staged files renamed over the file beside them,
// or plain files in folders reached without a link, is removed without a step played: nothing
// of the folder or around it changes.
TEST(CommitSet, HostileJournalsAreRefusedWithoutAStep) {
    const fs::path wz = workzone("commit_set_hostile");
    const fs::path outside = test::scratch_dir("commit_set_hostile_outside");
    write_text(outside / "precious.txt", "precious");
    write_text(outside / ".precious.txt.tmp-DDDDDDDDDDDD", "overwrite");
    fs::create_directory_symlink(outside, wz / "linked");
    write_text(wz / "secret.txt", "secret");
    write_text(wz / ".body.ply.tmp-EEEEEEEEEEEE", "staged body");
    const std::string head = "morcela commit 1\n";
    const std::string big(70 * 1024, 'x');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not ours", "something else\nend\n"},
        {"no end", head + "replace\t.body.ply.tmp-EEEEEEEEEEEE\tbody.ply\n"},
        {"text after its end", head + "end\nremove\tsecret.txt\n"},
        {"an unknown step", head + "chmod\tbody.ply\nend\n"},
        {"a file not staged for its target", head + "replace\tsecret.txt\tbody.ply\nend\n"},
        {"a staged file of another target", head + "replace\t.body.ply.tmp-EEEEEEEEEEEE\tsecret.txt\nend\n"},
        {"a staged file in another folder", head + "replace\t_paint/../.body.ply.tmp-EEEEEEEEEEEE\tbody.ply\nend\n"},
        {"an absolute path", head + "remove\t" + (outside / "precious.txt").string() + "\nend\n"},
        {"a folder through a link", head + "replace\tlinked/.precious.txt.tmp-DDDDDDDDDDDD\tlinked/precious.txt\nend\n"},
        {"a removal through a link", head + "remove\tlinked/precious.txt\nend\n"},
        {"too far up", head + "remove\t../../../../../../../../../etc/passwd\nend\n"},
        {"a NUL escaped", head + "remove\tsecret.txt%00\nend\n"},
        {"too large", head + "remove\t" + big + "\nend\n"},
    };
    for (const Case& c : cases) {
        write_text(wz / ".body.ply.commit", c.text);
        const auto said = core::finish_interrupted_commits(wz);
        ASSERT_EQ(said.size(), 1u) << c.name;
        EXPECT_NE(said.front().find("undone"), std::string::npos) << c.name << ": " << said.front();
        EXPECT_FALSE(fs::exists(wz / ".body.ply.commit")) << c.name;
        EXPECT_EQ(read_all(wz / "body.ply"), "old body") << c.name;
        EXPECT_EQ(read_all(wz / "secret.txt"), "secret") << c.name;
        EXPECT_EQ(read_all(outside / "precious.txt"), "precious") << c.name;
        EXPECT_TRUE(fs::exists(outside / ".precious.txt.tmp-DDDDDDDDDDDD")) << c.name;
    }
}

// A journal whose staged files are still held by their writer belongs to a commit running now:
// the opening leaves it and its files alone.
TEST(CommitSet, ACommitRunningNowIsLeftToItsWriter) {
    const fs::path wz = workzone("commit_set_live");
    const std::unique_ptr<core::TemporaryFile> body = staged(wz / "body.ply", "new body");
    const std::string temp = body->path().filename().string();
    write_text(wz / ".body.ply.commit", "morcela commit 1\nreplace\t" + temp + "\tbody.ply\nend\n");
    EXPECT_TRUE(core::finish_interrupted_commits(wz).empty());
    EXPECT_TRUE(fs::exists(wz / ".body.ply.commit"));
    EXPECT_EQ(read_all(wz / "body.ply"), "old body");
    EXPECT_TRUE(fs::exists(body->path()));
}
