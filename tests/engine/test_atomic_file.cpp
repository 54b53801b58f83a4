/*
 * Checks that replacing a file leaves either the whole new content or the untouched old one, with
 * no temporary file left beside it. A table of writers (text, npz, file copy and sidecar copy)
 * goes through two shared tests: one plants links at the temporary names, the other makes the
 * writes fail at a file size limit. The remaining tests cover a killed process, the removal of
 * leftovers, a failed stream, permissions, an exception half-way and a missing folder. They work
 * on real files in scratch folders, and some change state of the whole process, such as the umask,
 * and put it back.
 */
#include "core/atomic_file.hpp"

#include "core/npz.hpp"
#include "file_size_limit.hpp"
#include "file_text.hpp"
#include "io/sidecar.hpp"
#include "planted_links.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

using test::read_all;

namespace {

// Larger than any write buffer, and not one repeated byte.
const std::string& long_text() {
    // Built on the first call and shared afterwards, so a writer and its check compare against the
    // same string.
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 200000; ++i) t += std::to_string(i) + '\n';
        return t;
    }();
    return text;
}

const std::vector<std::int32_t>& many_values() {
    static const std::vector<std::int32_t> values = [] {
        std::vector<std::int32_t> v(50000);
        // The product is computed in std::size_t, so i * 7919 cannot overflow an int. The values
        // run from -3 to at most 65517, starting with -3 and 7916, and none repeats because 65521
        // is prime and larger than the vector.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i * 7919 % 65521) - 3;
        return v;
    }();
    return values;
}

// Every writer that replaces a file through a temporary one beside it.
struct Writer {
    // Shown by SCOPED_TRACE, so that a failure tells which writer it belongs to.
    const char* name;
    // Relative to the test folder. The shared tests first put the text "old" there, so a writer
    // always replaces an existing file.
    const char* target;
    // Compared as a whole vector with the folder listing, so the order of the names counts too.
    std::vector<std::string> files;  // the folder's files afterwards, target included
    bool throws;                     // false: the writer logs its failures instead
    // Makes the source files a writer needs; it runs before any link is planted or limit set.
    std::function<void(const fs::path& dir)> prepare;
    std::function<void(const fs::path& dir)> write;
    // Reads the new content back. Only the test in which the write succeeds calls it.
    std::function<void(const fs::path& dir)> check;
};

// The lambdas in the table capture nothing, so the returned entries stay valid after this function
// has ended.
std::vector<Writer> writers() {
    const auto nothing = [](const fs::path&) {};
    // Only the sidecar a.paint.npz is written; the model a.ply itself is never created, and the
    // sidecar functions are merely given its path.
    const auto big_sidecar = [](const fs::path& dir) { io::write_sidecar(dir / "a.ply", many_values()); };
    const auto check_sidecar_copy = [](const fs::path& dir) {
        EXPECT_EQ(io::load_sidecar(dir / "b.ply"), many_values());
        EXPECT_TRUE(read_all(dir / "b.paint.npz") == read_all(dir / "a.paint.npz"));
        // A copied sidecar must carry the modification time of its source as well as its bytes.
        EXPECT_EQ(fs::last_write_time(dir / "b.paint.npz"), fs::last_write_time(dir / "a.paint.npz"));
    };
    return {
        {"text", "settings.json", {"settings.json"}, true, nothing,
         [](const fs::path& dir) {
             core::write_file_atomically(dir / "settings.json", [](std::ostream& out) { out << long_text(); });
         },
         [](const fs::path& dir) { EXPECT_TRUE(read_all(dir / "settings.json") == long_text()); }},
        {"npz", "arrays.npz", {"arrays.npz"}, true, nothing,
         [](const fs::path& dir) { core::write_npz(dir / "arrays.npz", {{"a", core::NpyArray(many_values())}}); },
         [](const fs::path& dir) {
             EXPECT_EQ(core::read_npz(dir / "arrays.npz").at("a").as<std::int32_t>(), many_values());
         }},
        {"file copy", "b.paint.npz", {"a.paint.npz", "b.paint.npz"}, true, big_sidecar,
         [](const fs::path& dir) { core::copy_file_atomically(dir / "a.paint.npz", dir / "b.paint.npz"); },
         check_sidecar_copy},
        {"sidecar copy", "b.paint.npz", {"a.paint.npz", "b.paint.npz"}, false, big_sidecar,
         [](const fs::path& dir) { io::copy_sidecar(dir / "a.ply", dir / "b.ply"); }, check_sidecar_copy},
    };
}

}  // namespace

TEST(AtomicFile, LinksAtTemporaryNamesNeverRedirectTheWrite) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const auto root = test::scratch_dir("atomic_planted");
        const auto dir = root / "folder";
        fs::create_directories(dir);
        // Lies outside the folder under test, so it does not appear in the listing compared below.
        // A write that followed a planted link would change its text.
        const auto victim = root / "victim.txt";
        test::write_all(victim, "victim");
        test::write_all(dir / writer.target, "old");
        writer.prepare(dir);
        test::plant_links_at_temporary_names(dir / writer.target, victim);

        writer.write(dir);
        EXPECT_TRUE(read_all(victim) == "victim");
        // Moving a planted link onto the target would leave a link here instead of a regular file.
        EXPECT_FALSE(fs::is_symlink(dir / writer.target));
        EXPECT_EQ(test::non_link_entries(dir), writer.files);  // no temporary left
        writer.check(dir);
    }
}

TEST(AtomicFile, FailedWritesLeaveTheTargetAsItWas) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const auto dir = test::scratch_dir("atomic_disk_full");
        test::write_all(dir / writer.target, "old");
        // Has to come before the limit: the source sidecar is itself larger than 4096 bytes and
        // could not be written under it.
        writer.prepare(dir);

        std::optional<std::string> error;
        {
            // Holds for this block only, so the checks below run without it. The writers' output
            // is larger than 4096 bytes, so each write breaks off part-way.
            test::FileSizeLimit limit(4096);
            EXPECT_TRUE(limit.active());
            try {
                writer.write(dir);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }
        // The message must name the file that was to be replaced and give the system's reason. A
        // writer that only logs is judged by the state of the folder alone.
        if (writer.throws) {
            ASSERT_TRUE(error.has_value());
            EXPECT_NE(error->find((dir / writer.target).string()), std::string::npos) << *error;
            EXPECT_NE(error->find(std::strerror(EFBIG)), std::string::npos) << *error;
        }
        EXPECT_EQ(read_all(dir / writer.target), "old");
        EXPECT_EQ(test::non_link_entries(dir), writer.files);
    }
}

// A writer killed half-way through a large file leaves the folder as it was: no hidden
// temporary file of its bytes stays behind.
TEST(AtomicFile, AKilledWriterLeavesNothingBehind) {
    const auto dir = test::scratch_dir("atomic_killed");
    if (const int probe = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600); probe >= 0) ::close(probe);
    else GTEST_SKIP() << "this file system keeps no file without a name";
    test::write_all(dir / "model.ply", "old");
    // The child uses this pipe to say that its data is written, so the parent does not kill it too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // SIGKILL runs no destructor, so this object never gets to clean up. Only a file without a
        // name vanishes by itself when the process ends.
        core::TemporaryFile file(dir / "model.ply");
        const std::string block(std::size_t{1} << 20, 'x');
        for (int i = 0; i < 8; ++i) file.write(block);
        const char done = 1;
        (void)!::write(ready[1], &done, 1);
        ::pause();  // killed here, before its commit
        ::_exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its own writing end. If the child dies early, read therefore returns 0
    // and the test fails instead of waiting for ever.
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child was ended by the signal and did not leave through _exit.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::non_link_entries(dir), std::vector<std::string>{"model.ply"});
    EXPECT_EQ(read_all(dir / "model.ply"), "old");
}

// What killed writers left (unnamed files aside) goes once unused for long enough: never a
// file a live writer holds, a link, a file of the user or what lies below the folder.
TEST(AtomicFile, LeftoversOfKilledWritersAreRemoved) {
    const auto dir = test::scratch_dir("atomic_leftovers");
    const auto outside = test::scratch_dir("atomic_leftovers_outside");
    // The names that count: a leading dot, a model file name in either case, then ".saving" or
    // ".tmp-" with twelve letters and digits.
    const std::vector<std::string> leftovers = {".model.stl.tmp-Ab3dEf6hIj9L", ".model.stl.saving", ".Part.PLY.saving"};
    // Near misses, in order: a plain model, a name without a model extension, one without the
    // leading dot, a suffix that is too short, and one with an underscore among its twelve
    // characters.
    const std::vector<std::string> kept = {"model.stl",          ".notes.saving",           "model.stl.tmp-Ab3dEf6hIj9L",
                                           ".model.stl.tmp-short", ".model.stl.tmp-Ab3dEf6hIj9_"};
    for (const auto& name : leftovers) test::write_all(dir / name, long_text());
    for (const auto& name : kept) test::write_all(dir / name, "user");
    test::write_all(outside / "target", "outside");
    fs::create_symlink(outside / "target", dir / ".link.stl.tmp-Ab3dEf6hIj9L");
    fs::create_directory(dir / "sub");
    test::write_all(dir / "sub" / ".model.stl.saving", "below");
    // A writer still at work on its named file holds it.
    core::TemporaryFile live(dir / "live.stl");
    std::string held = ".held.stl.tmp-Ab3dEf6hIj9L";
    test::write_all(dir / held, "held");
    // Plays the part of a writer with a named file: the lock lasts as long as this descriptor is
    // open. LOCK_NB makes the test fail rather than hang if the lock is taken.
    const int holder = ::open((dir / held).c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(core::remove_leftover_files(dir), 0u);  // all of them fresh
    // With an age of zero, fresh files qualify too. The result is the number of bytes freed, not
    // of files: 3 * 200000 = 600000.
    EXPECT_EQ(core::remove_leftover_files(dir, std::chrono::seconds(0)), leftovers.size() * long_text().size());
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(read_all(dir / name), "user") << name;
    EXPECT_TRUE(fs::is_symlink(dir / ".link.stl.tmp-Ab3dEf6hIj9L"));
    EXPECT_EQ(read_all(outside / "target"), "outside");
    EXPECT_TRUE(fs::exists(dir / "sub" / ".model.stl.saving"));
    EXPECT_TRUE(fs::exists(dir / held));
    ::close(holder);
    live.write(std::string("body"));
    live.commit();
    EXPECT_EQ(read_all(dir / "live.stl"), "body");
    // A folder that does not exist frees nothing and is not an error.
    EXPECT_EQ(core::remove_leftover_files(dir / "missing", std::chrono::seconds(0)), 0u);
}

TEST(AtomicFile, FailedStreamLeavesTheTargetAsItWas) {
    const auto dir = test::scratch_dir("atomic_stream_failed");
    const auto target = dir / "settings.json";
    test::write_all(target, "old");
    // The callback returns normally and only the stream state tells of the failure, so the state
    // has to be tested before the target is replaced.
    EXPECT_THROW(core::write_file_atomically(target,
                                             [](std::ostream& out) {
                                                 out << "half";
                                                 out.setstate(std::ios::badbit);
                                             }),
                 std::runtime_error);
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(test::non_link_entries(dir), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, NewFilesHonourTheUmask) {
    const auto dir = test::scratch_dir("atomic_umask");
    test::write_all(dir / "source", "text");
    // The source is readable by its owner alone. The copy must not take this mode over but get the
    // one a new file would have.
    fs::permissions(dir / "source", fs::perms::owner_read | fs::perms::owner_write);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        // The mask belongs to the whole process, so the old one is put back before the checks.
        const mode_t old_mask = ::umask(mask);
        core::write_file_atomically(dir / "written", [](std::ostream& out) { out << "text"; });
        core::copy_file_atomically(dir / "source", dir / "copied");
        ::umask(old_mask);
        // 022 gives 0644, 077 gives 0600 and 002 gives 0664. The rounds replace the same two
        // files, so the mode follows the current mask and not that of the file being replaced.
        const auto expected = static_cast<fs::perms>(0666 & ~mask);
        EXPECT_EQ(fs::status(dir / "written").permissions(), expected);
        EXPECT_EQ(fs::status(dir / "copied").permissions(), expected);
    }
}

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
    // Counts every entry, hidden ones included, so a temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    core::write_file_atomically(target, [](std::ostream& out) { out << "second"; });
    EXPECT_EQ(read_all(target), "second");
}

TEST(AtomicFile, MissingFolderIsAnError) {
    // The parent folders are missing as well, and the writer must not create them.
    const auto target = test::scratch_dir("atomic_missing") / "no" / "such" / "file.txt";
    EXPECT_THROW(core::write_file_atomically(target, [](std::ostream& out) { out << "x"; }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(target));
}
