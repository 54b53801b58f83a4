/*
 * Checks, on real scratch folders, that removal and model lookup stay within a root even through
 * links, that paths and numbers come out in the form results store, and that a child process
 * reports its output, its exit and a kill in full. The disk tests build a small tree and then
 * probe it step by step, so their later assertions depend on what the earlier calls left standing.
 */
#include "quotation/job_files.hpp"

#include "core/child_process.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;

TEST(JobFiles, RemovalStaysInsideItsRootAndNeverFollowsLinks) {
    const fs::path base = test::scratch_dir("job_files_remove");
    const fs::path job = base / "job", outside = base / "outside";
    fs::create_directories(job / "wz" / "print" / "deep");
    fs::create_directories(outside);
    test::write_all(outside / "keep.txt", "customer data");
    test::write_all(job / "wz" / "print" / "deep" / "a.stl", "x");
    fs::create_symlink(outside, job / "wz" / "print" / "to_outside");
    fs::create_symlink(outside, job / "wz" / "linked");

    std::string why;
    EXPECT_TRUE(remove_inside(job, job / "wz" / "print", &why)) << why;
    EXPECT_FALSE(fs::exists(job / "wz" / "print"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link inside the folder goes as a link";

    // As text this path lies under job, but its parent is a link to outside, so the check has to
    // be made on the resolved parent. Two lines on, the link itself may go, because it is an entry
    // of job/wz.
    EXPECT_FALSE(remove_inside(job, job / "wz" / "linked" / "keep.txt", &why)) << "resolved, it lies outside";
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(remove_inside(job, job / "wz" / "linked"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(remove_inside(job, job / ".." / "outside"));
    EXPECT_FALSE(remove_inside(job, job)) << "never the root itself";
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(remove_inside(job, job / "wz" / "missing")) << "nothing there is nothing left";
}

TEST(JobFiles, ModelPathMustResolveInsideTheWorkzone) {
    const fs::path base = test::scratch_dir("job_files_model");
    const fs::path wz = base / "wz";
    fs::create_directories(wz / "sub");
    test::write_all(wz / "model.stl", "m");
    test::write_all(wz / "sub" / "part.stl", "m");
    test::write_all(base / "secret.stl", "not yours");
    fs::create_symlink(base / "secret.stl", wz / "link.stl");
    EXPECT_EQ(workzone_model_path(wz, "model.stl"), fs::canonical(wz / "model.stl"));
    EXPECT_EQ(workzone_model_path(wz, "sub/../sub/part.stl"), fs::canonical(wz / "sub" / "part.stl"));
    EXPECT_FALSE(workzone_model_path(wz, "../secret.stl"));
    // Joining an absolute path with / discards the left side, so wz / name would be the secret
    // file itself.
    EXPECT_FALSE(workzone_model_path(wz, (base / "secret.stl").string()));
    EXPECT_FALSE(workzone_model_path(wz, "link.stl")) << "a link out of the Workzone";
    EXPECT_FALSE(workzone_model_path(wz, "missing.stl"));
    EXPECT_FALSE(workzone_model_path(wz, "sub"));
    EXPECT_FALSE(workzone_model_path(wz, ""));
}

TEST(JobFiles, PathsAndValuesAsResultsWriteThem) {
    const fs::path wz = "/jobs/a";
    EXPECT_EQ(workzone_relative(wz, "/jobs/a/splits_m/to-check/0.1.0_1.stl"), "splits_m/to-check/0.1.0_1.stl");
    EXPECT_EQ(workzone_relative(wz, "/elsewhere/x.stl"), "x.stl");
    // /jobs/ab begins with the text /jobs/a but is another folder, so whole path components must
    // match; otherwise just the file name is returned.
    EXPECT_EQ(workzone_relative(wz, "/jobs/ab/x.stl"), "x.stl");
    EXPECT_TRUE(path_less("s/0.0.0_10.stl", "s/0.0.0_2.stl"));
    EXPECT_TRUE(path_less("s/0.0.0_1.stl", "s/to-check/0.0.0_0.stl"));
    EXPECT_FALSE(path_less("s/0.0.0_2.stl", "s/0.0.0_2.stl"));
    EXPECT_EQ(round_to(71.499999, 2), 71.5);
    EXPECT_EQ(round_to(0.125, 2), 0.12) << "ties to even";
    // Scaling by 100 first would lose these two: 12.345 and 2.675 become exactly 1234.5 and 267.5,
    // and ties to even would then give 12.34 and 2.68.
    EXPECT_EQ(round_to(12.345, 2), 12.35) << "the value above the tie";
    EXPECT_EQ(round_to(2.675, 2), 2.67) << "the value below the tie";
    EXPECT_TRUE(std::regex_match(local_iso_time(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST(ChildProcess, ArgumentsOutputExitAndGroupKill) {
    const fs::path dir = test::scratch_dir("child_process");
    core::ChildProcess echo({"/bin/sh", "-c", "printf '%s|' \"$@\"; pwd; exit 7", "sh", "a b", "$HOME", "'q'"}, dir);
    const core::ChildExit end = echo.wait();
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 7);
    // Once it has ended, the output is whole: no draining left to the caller.
    EXPECT_EQ(echo.output(), "a b|$HOME|'q'|" + dir.string() + "\n");
    // Repeated because the exit may be seen before the pipe is read to its end; a single run could
    // pass by luck.
    for (int i = 0; i < 20; ++i) {
        core::ChildProcess last_words({"/bin/sh", "-c", "echo boom >&2; exit 3"}, dir);
        while (!last_words.poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(last_words.output(), "boom\n") << "run " << i;
    }

    // The background sleep inherits the output pipe, so killing the shell alone would leave a
    // holder of it for up to 600 seconds.
    core::ChildProcess sleeper({"/bin/sh", "-c", "sleep 600 & sleep 600"}, dir);
    EXPECT_FALSE(sleeper.poll());
    sleeper.kill();
    const core::ChildExit killed = sleeper.wait();
    EXPECT_TRUE(killed.signalled);
    EXPECT_EQ(killed.code, SIGKILL);

    EXPECT_THROW(core::ChildProcess({(dir / "none").string()}, dir), std::system_error);
}

}  // namespace
}  // namespace morcela::quotation
