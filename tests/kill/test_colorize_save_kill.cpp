// A Colorize Save killed at each of its file operations, in turn: this program started again as
// a child runs the Save and dies at the n-th rename, link or removal; the body is then opened as
// the window opens it. The body, its sidecar and its paint table must be all as before the Save
// or all as after it, never a new body beside the old paint.
#include "colorize/colorize_save.hpp"
#include "core/atomic_file.hpp"
#include "core/commit_set.hpp"
#include "geom/geos_context.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"

#include "file_text.hpp"
#include "kill_shim.hpp"
#include "test_paths.hpp"
#include "two_face_save.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace morcela;
using namespace morcela::colorize;
namespace fs = std::filesystem;

namespace {

const Rgb RED = test::SAVE_RED;

using test::read_all;
const auto write_text = test::write_all;

using test::red_face;
using test::two_faces;

// A red square inside face f, in its (u, v) frame: smooth triangles cut it out of the face.
BrushRegions red_square(std::int64_t f) {
    geom::Ring ring(4, 2);
    ring << 0.1, 0.1, 0.4, 0.1, 0.4, 0.3, 0.1, 0.3;
    return {{f, {{make_region(geom::make_polygon(ring)), RED}}}};
}

// body.stl saved once with face 1 painted: body.ply, its table of two rows, its sidecar.
void painted_body(const fs::path& wz) {
    write_text(wz / "body.stl", "solid body\nendsolid body\n");
    SaveRequest first = two_faces(wz / "body.stl", wz);
    first.regions = red_face(1);
    ASSERT_EQ(run_colorize_save(first).outcome, SaveOutcome::Saved);
}

// A table of another body's triangle, and other.stl beside it.
void shared_table(const fs::path& wz) {
    Eigen::MatrixX3d v(3, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixX3i f(1, 3);
    f << 0, 1, 2;
    paint::write_paint_table(wz, v, f, {"8"}, {{1, 2, 3}}, {{9, 9, 9}, {8, 8, 8}}, 1);
    write_text(wz / "other.stl", "solid other\nendsolid other\n");
}

// One Save of each kind the body can take: the Workzone before it (made by prepare) and the
// Save itself (its body the file named by body).
struct Scenario {
    const char* name;
    const char* mode;  // the Save's mode
    const char* body;
    std::function<void(const fs::path& wz)> prepare;
    std::function<SaveRequest(const fs::path& wz)> request;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"new_table", "B1", "body.ply",
         [](const fs::path& wz) { write_text(wz / "body.stl", "solid body\nendsolid body\n"); },
         [](const fs::path& wz) {
             SaveRequest r = two_faces(wz / "body.stl", wz);
             r.regions = red_face(1);
             return r;
         }},
        {"table_update", "B2", "body.ply", painted_body,
         [](const fs::path& wz) {
             SaveRequest r = two_faces(wz / "body.ply", wz);
             r.regions = red_face(0);
             return r;
         }},
        {"shared_table", "B1", "other.ply", shared_table,
         [](const fs::path& wz) {
             SaveRequest r = two_faces(wz / "other.stl", wz);
             r.regions = red_face(0);
             return r;
         }},
        {"smooth_table_regenerated", "C2", "body.ply", painted_body,
         [](const fs::path& wz) {
             SaveRequest r = two_faces(wz / "body.ply", wz);
             r.smooth = true;
             r.regions = red_square(0);
             return r;
         }},
        {"smooth_shared_table_kept", "C3", "other.ply",
         [](const fs::path& wz) {
             shared_table(wz);
             SaveRequest first = two_faces(wz / "other.stl", wz);
             first.regions = red_face(0);
             ASSERT_EQ(run_colorize_save(first).outcome, SaveOutcome::Saved);
         },
         [](const fs::path& wz) {
             SaveRequest r = two_faces(wz / "other.ply", wz);
             r.smooth = true;
             r.regions = red_square(1);
             return r;
         }},
    };
    return all;
}

const Scenario& scenario_named(const std::string& name) {
    for (const Scenario& s : scenarios())
        if (name == s.name) return s;
    std::abort();
}

// The variables of this program started again to run one Save (the ChildSave test).
constexpr const char* CHILD_DIR = "MORCELA_TEST_COLORIZE_KILL_DIR";
constexpr const char* CHILD_SCENARIO = "MORCELA_TEST_COLORIZE_KILL_SCENARIO";
constexpr const char* CHILD_AT = "MORCELA_TEST_COLORIZE_KILL_AT";

// 0 when the Save ended by itself, the signal that ended it otherwise.
int run_child(const fs::path& dir, const std::string& scenario, long at) {
    const std::string vars[] = {std::string(CHILD_DIR) + "=" + dir.string(), std::string(CHILD_SCENARIO) + "=" + scenario,
                                std::string(CHILD_AT) + "=" + std::to_string(at)};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& v : vars) env.push_back(const_cast<char*>(v.c_str()));
    env.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=ColorizeSaveKill.ChildSave";
    char* argv[] = {program, filter, nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program, nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// What a reopened body shows: its PLY, its sidecar and the paint table it finds.
std::string shown_state(const fs::path& wz, const fs::path& body) {
    std::ostringstream out;
    out << "body: " << (fs::exists(body) ? std::to_string(std::hash<std::string>{}(read_all(body))) : "none");
    const auto src = io::load_sidecar(body);
    out << "; sidecar:";
    if (!src) out << " none";
    else
        for (const std::int32_t s : *src) out << " " << s;
    out << "; table:";
    const auto table = paint::find_paint_table(body, wz);
    if (!table) return out.str() + " none";
    try {
        const paint::PaintTable t = paint::load_paint_table(*table);
        for (std::size_t i = 0; i < t.rows(); ++i) out << " [" << paint::paint_string(t, i).value_or("") << "]";
        out << " palette " << t.palette.size();
    } catch (const std::exception& e) {
        out << " unreadable: " << e.what();
    }
    return out.str();
}

}  // namespace

// Run by this program started again: the Save of the scenario in the folder, killed at the
// n-th file operation (or to its end when n is past them or 0).
TEST(ColorizeSaveKill, ChildSave) {
    const char* dir = std::getenv(CHILD_DIR);
    if (!dir) GTEST_SKIP() << "run as the child of TheBodyAndItsPaintAreReplacedAsOneStep";
    const SaveRequest request = scenario_named(std::getenv(CHILD_SCENARIO)).request(dir);
    test::kill_shim::arm(std::atol(std::getenv(CHILD_AT)));
    const SaveResult result = run_colorize_save(request);
    test::kill_shim::arm(0);
    std::_Exit(result.outcome == SaveOutcome::Saved ? 0 : 3);
}

// Every kill point of each Save: the body opened afterwards shows the state before the Save or
// the one after it, and some kill points fall after the body's PLY has been renamed into place.
TEST(ColorizeSaveKill, TheBodyAndItsPaintAreReplacedAsOneStep) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        const fs::path root = test::scratch_dir(std::string("colorize_save_kill_") + s.name);
        const fs::path before = root / "before";
        fs::create_directories(before);
        s.prepare(before);
        const std::string old_state = shown_state(before, before / s.body);

        const fs::path after = root / "after";
        fs::copy(before, after, fs::copy_options::recursive);
        const SaveResult full = run_colorize_save(s.request(after));
        ASSERT_EQ(full.outcome, SaveOutcome::Saved);
        EXPECT_STREQ(save_mode_name(full.mode), s.mode);
        const std::string new_state = shown_state(after, after / s.body);
        ASSERT_NE(new_state, old_state);

        int killed = 0, old_seen = 0, new_seen = 0;
        for (long at = 1;; ++at) {
            ASSERT_LT(at, 200) << "the Save never ends";
            const fs::path wz = root / ("killed_at_" + std::to_string(at));
            fs::copy(before, wz, fs::copy_options::recursive);
            const int ended = run_child(wz, s.name, at);
            if (ended == 0) break;
            ASSERT_EQ(ended, SIGKILL) << "at operation " << at;
            ++killed;
            // Opened as the window opens a body: what a killed commit left is finished first.
            std::string opening;
            for (const std::string& line : core::finish_interrupted_commits(wz)) opening += "\n  opening " + line;
            const std::string state = shown_state(wz, wz / s.body);
            EXPECT_TRUE(state == old_state || state == new_state)
                << "killed at operation " << at << ":\n  shown   " << state << "\n  before  " << old_state
                << "\n  after   " << new_state << opening;
            for (const auto& entry : fs::directory_iterator(wz))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".commit")) << "left after the opening: " << entry.path();
            old_seen += state == old_state;
            new_seen += state == new_state;
            fs::remove_all(wz);
        }
        EXPECT_GT(killed, 3);
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0) << "no kill point after the commit";
        std::cout << s.name << ": " << killed << " kill points, " << old_seen << " as before, " << new_seen
                  << " as after\n";
    }
}
