/*
 * Checks how model files dropped at the root of a job folder become Workzones, each a new folder
 * with the model, a project made from the reference .mcl and a ready marker. Preparation works in
 * passes: a model is first remembered in SeenModels and is taken by a later pass if it has not
 * changed, so the caller must hand the same SeenModels to each pass. Problems come back as texts
 * in the outcome, and the model then stays where it was. Most tests therefore call the function
 * twice and look at the second outcome.
 */
#include "quotation/auto_workzones.hpp"

#include "core/json_io.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Holds one key of each kind the tests follow: stl_path is replaced, planes is dropped, and
// client, with a nested object and a non-ASCII letter, must come through unchanged.
constexpr const char* kReference =
    R"({"stl_path": "old.stl", "x_size": 200, "planes": [{"normal": [1, 0, 0]}], "client": {"order": 42, "name": "Zoé"}})";

// Compares the whole text, so a change of wording in a message fails the test too.
bool has_problem(const AutoOutcome& out, const std::string& text) {
    return std::find(out.problems.begin(), out.problems.end(), text) != out.problems.end();
}

TEST(AutoWorkzones, ModelIsTakenAtTheSecondPassWithACopyOfTheReference) {
    const fs::path job = test::scratch_dir("auto_wz_second_pass");
    test::write_all(job / "ref.mcl", kReference);
    test::write_all(job / "part.stl", "solid");
    fs::create_directory(job / "part");  // a folder of that name already exists
    SeenModels seen;

    // The first pass only remembers the model, whatever its age, and counts it as waiting.
    AutoOutcome first = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(first.created.empty());
    EXPECT_EQ(first.waiting, 1);
    EXPECT_TRUE(fs::exists(job / "part.stl"));

    AutoOutcome second = prepare_auto_workzones(job, "  ", seen);
    ASSERT_EQ(second.created.size(), 1u);
    // The folder "part" is taken, so the number 2 is added. The project file is named after the
    // folder, while the model inside keeps its own name.
    const fs::path wz = job / "part_2";
    EXPECT_EQ(second.created.front(), wz);
    EXPECT_EQ(second.waiting, 0);
    EXPECT_FALSE(fs::exists(job / "part.stl")) << "moved, not copied";
    EXPECT_EQ(test::read_all(wz / "part.stl"), "solid");
    EXPECT_TRUE(fs::exists(wz / "ready.txt")) << "a blank ready name takes the default";
    // A model that was taken is forgotten, so a later file of the same name starts again with a
    // first pass.
    EXPECT_TRUE(seen.empty());

    const Json project = core::load_json(wz / "part_2.mcl");
    EXPECT_EQ(project["stl_path"], "part.stl");
    EXPECT_FALSE(project.contains("planes"));
    EXPECT_EQ(project["client"], Json::parse(kReference)["client"]);
    EXPECT_EQ(project.begin().key(), "stl_path") << "the reference's key order is kept";
    EXPECT_TRUE(fs::exists(job / "ref.mcl")) << "the reference stays for later models";

    // The next model of that name gets the next free folder.
    test::write_all(job / "part.stl", "again");
    // Two passes again: this one remembers the new file, the next one takes it. With part and
    // part_2 both present, the free name is part_3.
    prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_EQ(prepare_auto_workzones(job, "ready.txt", seen).created.front(), job / "part_3");
}

// A ready name that is a path (settings made without their reader) never names a file outside
// the new Workzone: the marker is written there under the default name, and the file the path
// names is left as it was.
TEST(AutoWorkzones, TheReadyMarkerIsWrittenInsideTheWorkzoneOnly) {
    const fs::path job = test::scratch_dir("auto_wz_ready_path");
    const fs::path victim = test::scratch_dir("auto_wz_ready_path_victim") / "keep.txt";
    test::write_all(victim, "precious");
    test::write_all(job / "ref.mcl", kReference);
    // An absolute path, a path through the parent folder and one into a subfolder. The job folder
    // is kept between rounds, so each round makes a further Workzone.
    for (const std::string& ready : {victim.string(), "../" + victim.filename().string(), std::string("sub/ready.txt")}) {
        test::write_all(job / "part.stl", "solid");
        SeenModels seen;
        prepare_auto_workzones(job, ready, seen);
        const AutoOutcome out = prepare_auto_workzones(job, ready, seen);
        ASSERT_EQ(out.created.size(), 1u) << ready;
        EXPECT_TRUE(fs::is_regular_file(out.created.front() / "ready.txt")) << ready;
        EXPECT_EQ(test::read_all(victim), "precious") << ready;
        EXPECT_FALSE(fs::exists(out.created.front() / "sub")) << ready;
    }
}

// The reference project is read as the window reads a project: a file far larger than any
// project is refused unread, as a problem, and nothing is prepared.
TEST(AutoWorkzones, AHugeReferenceIsRefusedUnread) {
    const fs::path job = test::scratch_dir("auto_wz_huge_reference");
    test::write_all(job / "ref.mcl", kReference);
    // Grows the valid reference to 65 MiB; the added part reads as zero bytes and usually takes no
    // disk space.
    fs::resize_file(job / "ref.mcl", std::uintmax_t{65} << 20);
    test::write_all(job / "part.stl", "solid");
    SeenModels seen;
    prepare_auto_workzones(job, "ready.txt", seen);
    const AutoOutcome out = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(out.created.empty());
    // The same text as for a file that is not valid JSON, so the size limit has no message of its
    // own.
    EXPECT_TRUE(has_problem(out, "the reference .mcl file is not a readable JSON text file: ref.mcl"));
    EXPECT_TRUE(fs::exists(job / "part.stl"));
}

TEST(AutoWorkzones, AModelStillChangingWaitsOneMorePass) {
    const fs::path job = test::scratch_dir("auto_wz_changing");
    test::write_all(job / "ref.mcl", kReference);
    test::write_all(job / "m.ply", "a");
    SeenModels seen;
    prepare_auto_workzones(job, "ready.txt", seen);
    // The length changes from 1 to 2 bytes, so the change shows even if both writes carry the same
    // time stamp.
    test::write_all(job / "m.ply", "ab");
    AutoOutcome out = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(out.created.empty());
    EXPECT_EQ(out.waiting, 1);
    // The previous pass remembered the new state, so one more pass without a change is enough.
    EXPECT_EQ(prepare_auto_workzones(job, "ready.txt", seen).created.size(), 1u);
}

TEST(AutoWorkzones, ReferenceProblemsPrepareNothing) {
    const fs::path job = test::scratch_dir("auto_wz_references");
    test::write_all(job / "a.stl", "x");
    test::write_all(job / "b.STL", "y");
    SeenModels seen;
    AutoOutcome out = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(has_problem(out, "2 model file(s) at the root of the job folder but no reference .mcl file next to them: "
                                 "nothing prepared"))
        << "an upper-case extension counts";
    // Without a reference no model is remembered, so the waiting begins only once there is one.
    EXPECT_TRUE(seen.empty());

    test::write_all(job / "one.mcl", kReference);
    // The upper-case extension counts here as well, which makes this a second reference.
    test::write_all(job / "two.MCL", kReference);
    out = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(has_problem(out, "several .mcl files at the root of the job folder (one.mcl, two.MCL): only one "
                                 "reference is allowed, nothing prepared"));

    fs::remove(job / "two.MCL");
    // Valid JSON but not an object, so it cannot serve as a project and is reported like an
    // unreadable file.
    test::write_all(job / "one.mcl", "[1]");
    out = prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(has_problem(out, "the reference .mcl file is not a readable JSON text file: one.mcl"));
    EXPECT_TRUE(fs::exists(job / "a.stl"));
}

TEST(AutoWorkzones, OnlyModelFilesAreTaken) {
    const fs::path job = test::scratch_dir("auto_wz_filter");
    test::write_all(job / "ref.mcl", kReference);
    test::write_all(job / "profile.3mf", "profile");
    test::write_all(job / "other.3mf", "model");
    test::write_all(job / "_hidden.stl", "x");
    test::write_all(job / ".dot.stl", "x");
    test::write_all(job / "notes.txt", "x");
    test::write_all(job / "secret", "outside data");
    // The link has a model's name but must be left alone, or data from elsewhere would be taken
    // into a Workzone.
    fs::create_symlink(job / "secret", job / "link.stl");
    SeenModels seen;
    // The last argument lists paths that are never taken as models. An empty entry, as from a
    // setting left blank, must exclude nothing.
    prepare_auto_workzones(job, "ready.txt", seen, {"", (job / "profile.3mf").string()});
    const AutoOutcome out = prepare_auto_workzones(job, "ready.txt", seen, {(job / "profile.3mf").string()});
    ASSERT_EQ(out.created.size(), 1u);
    EXPECT_EQ(out.created.front(), job / "other");
    // symlink_status looks at the link itself, so link.stl is checked as an entry and not through
    // its target.
    for (const char* kept : {"profile.3mf", "_hidden.stl", ".dot.stl", "notes.txt", "link.stl", "ref.mcl"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(job / kept))) << kept;
}

TEST(AutoWorkzones, ForgottenModelsLeaveTheMemory) {
    const fs::path job = test::scratch_dir("auto_wz_forget");
    test::write_all(job / "ref.mcl", kReference);
    test::write_all(job / "m.stl", "x");
    SeenModels seen;
    prepare_auto_workzones(job, "ready.txt", seen);
    // The memory is keyed by the bare file name, without the folder.
    EXPECT_EQ(seen.count("m.stl"), 1u);
    fs::remove(job / "m.stl");
    // A pass drops remembered names that are no longer in the folder, so the memory does not grow
    // with files that came and went.
    prepare_auto_workzones(job, "ready.txt", seen);
    EXPECT_TRUE(seen.empty());
}

TEST(AutoWorkzones, UnreadableJobFolderIsAProblem) {
    SeenModels seen;
    // The folder is never created, so listing it fails; this must come back as a problem and not
    // as an exception.
    const fs::path missing = test::scratch_dir("auto_wz_missing") / "none";
    const AutoOutcome out = prepare_auto_workzones(missing, "ready.txt", seen);
    EXPECT_TRUE(has_problem(out, "job folder unreadable: " + missing.string()));
}

TEST(AutoWorkzones, ModelNamesAndFolders) {
    EXPECT_TRUE(is_model_file("a.stl"));
    EXPECT_TRUE(is_model_file("A.PLY"));
    EXPECT_TRUE(is_model_file("x.3Mf"));
    EXPECT_FALSE(is_model_file("_a.stl"));
    EXPECT_FALSE(is_model_file(".a.stl"));
    EXPECT_FALSE(is_model_file("a.obj"));
    // Without a dot there is no extension, even if the whole name reads like one.
    EXPECT_FALSE(is_model_file("stl"));
}

}  // namespace
}  // namespace morcela::quotation
