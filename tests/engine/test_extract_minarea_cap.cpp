/*
 * Tests the caps made by two external engines, one after the other: minarea_fill spans the loop
 * with triangles on the wall's points, then cap_smooth may add points and move them. Both exchange
 * binary files in a temporary folder and report stages on standard error. A failure of the first
 * is thrown as MinareaUnavailable, whereas one of the second only leaves a note on the unsmoothed
 * cap. Shell scripts chosen through environment variables play both engines and answer with files
 * prepared beforehand, and a pump callback, called while an engine runs, can cancel the work.
 */
#include "extract/minarea_cap.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

// A flat 4 x 4 grid of points (the wall) and its border in order (12 points).
struct Fixture {
    geom::IndexedMesh wall;
    std::vector<int> loop;
    // The same coordinates as the wall's border points. The builder receives only these, not the
    // indices in loop, and has to find the wall points again.
    Eigen::MatrixX3d loop_pts;
    fs::path dir;
};

Fixture fixture(const std::string& name) {
    Fixture fx;
    fx.dir = test::scratch_dir("minarea_" + name);
    fx.wall.V.resize(16, 3);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) fx.wall.V.row(j * 4 + i) << i, j, 0;
    fx.wall.F.resize(18, 3);
    int f = 0;
    // Each of the nine cells is cut along the diagonal from a to a + 5, which gives the 18
    // triangles.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const int a = j * 4 + i;
            fx.wall.F.row(f++) << a, a + 1, a + 5;
            fx.wall.F.row(f++) << a, a + 5, a + 4;
        }
    // Runs once around the grid, counter-clockwise seen from +z, without repeating point 0 at the
    // end.
    fx.loop = {0, 1, 2, 3, 7, 11, 15, 14, 13, 12, 8, 4};
    fx.loop_pts.resize(12, 3);
    for (int i = 0; i < 12; ++i) fx.loop_pts.row(i) = fx.wall.V.row(fx.loop[std::size_t(i)]);
    return fx;
}

void write_ints(const fs::path& p, const std::vector<std::int32_t>& v) {
    // Binary mode and raw 4-byte values, with no length in front: where the format needs a count,
    // the caller puts it in the list.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
}

// The minimum-area answer: a fan over the loop from its first point.
std::vector<std::int32_t> fan(const Fixture& fx) {
    // The count comes first: 12 points give 10 triangles, so 31 numbers in all.
    std::vector<std::int32_t> v{std::int32_t(fx.loop.size() - 2)};
    for (std::size_t i = 1; i + 1 < fx.loop.size(); ++i) v.insert(v.end(), {fx.loop[0], fx.loop[i], fx.loop[i + 1]});
    return v;
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    // Writing the same name again replaces the script, which lets a loop of cases reuse one path.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// A fake minarea_fill that keeps its input, reports a stage and answers with fan_out.bin.
fs::path fan_engine(const Fixture& fx) {
    // The answer is fixed and ignores the input, so this engine also serves loops other than the
    // fixture's. The second argument is the input file and the third the output file.
    write_ints(fx.dir / "fan_out.bin", fan(fx));
    return script(fx.dir, "minarea_fill",
                  "cp \"$2\" '" + (fx.dir / "seen_in.bin").string() + "'\necho 'Cap global' >&2\ncp '" +
                      (fx.dir / "fan_out.bin").string() + "' \"$3\"");
}

// smooth_out.bin with nc created points at (1.5, 1.5, z) for each position block, one
// triangle per loop edge to the first created point (or the fan without any).
void write_smooth_out(const Fixture& fx, int nc, int blocks, double deep) {
    std::ofstream out(fx.dir / "smooth_out.bin", std::ios::binary);
    // Writes as many bytes as the argument's type has, so counts need their cast to 32 bits; a
    // size_t would shift whatever follows.
    auto put = [&](auto v) { out.write(reinterpret_cast<const char*>(&v), sizeof(v)); };
    put(std::int32_t(nc));
    // The file holds the number of created points, their first positions, the triangle count, the
    // triangles, the position blocks and last the depth.
    for (int i = 0; i < nc; ++i) put(1.5), put(1.5), put(-1.0);
    std::vector<std::int32_t> tris;
    if (nc > 0) {
        for (std::size_t i = 0; i < fx.loop.size(); ++i)
            tris.insert(tris.end(), {fx.loop[i], fx.loop[(i + 1) % fx.loop.size()], 16});
    } else {
        const auto f = fan(fx);
        // Leaves out the fan's leading count, because the count is written separately below.
        tris.assign(f.begin() + 1, f.end());
    }
    put(std::int32_t(tris.size() / 3));
    for (const auto t : tris) put(t);
    for (int b = 0; b < blocks; ++b)
        for (int i = 0; i < nc; ++i) put(1.5), put(1.5), put(-0.5 * (b + 1));
    put(deep);
}

}  // namespace

TEST(MinareaCap, StageTexts) {
    // The match ignores case, and longer phrases win over the bare word drap. Remeshing passes and
    // draping checks count from 0 in the engine and are shown from 1, while draping passes are
    // shown as they come. Text that matches nothing becomes "working".
    const std::pair<const char*, const char*> cases[] = {
        {"DRAP PASSE 3 : 120 points", "draping, pass 3"},
        {"remaillage passe 0", "remeshing, pass 1"},
        {"drap : detection 1", "draping, check 2"},
        {"relissage 4", "re-smoothing 4"},
        {"Cap global: 12 triangles", "global cap"},
        {"detection en cours", "checking crossings"},
        {"zone 3 reparee", "local repair"},
        {"total v5 0.2 s", "finishing"},
        {"cible 0.5", "edge targets"},
        {"remaillage fini", "remeshing done"},
        {"lissage", "smoothing"},
        {"cote matiere", "checking wall"},
        {"drap", "draping"},
        {"hello", "working"},
    };
    for (const auto& [line, stage] : cases) {
        const core::LocalText t = _stage_text(line);
        EXPECT_EQ(t.english(), stage) << line;
        EXPECT_EQ(t.context, "extract progress");
        EXPECT_EQ(t.key.find_first_of("0123456789"), std::string::npos) << "numbers stay out of the catalogue key";
    }
    // Blank lines at the end are passed over and the spaces around the text are cut, so an error
    // message can quote what was said last.
    EXPECT_EQ(_last_stderr_line("a\n  b  \n\n \n"), "b");
    EXPECT_EQ(_last_stderr_line(""), "");
}

TEST(MinareaCap, MissingEngineAndRefusedLoops) {
    const Fixture fx = fixture("missing");
    {
        // The value 0 switches the engine off. The inner block ends this setting before the next
        // one is made.
        test::ScopedEnv off(MINAREA_EXE_ENV, "0");
        EXPECT_FALSE(minarea_exe());
        try {
            build_smooth_cap(fx.loop_pts, fx.wall);
            FAIL();
        } catch (const MinareaUnavailable& e) {
            EXPECT_STREQ(e.what(), "minarea_fill executable not found");
        }
    }
    {
        // A path that does not exist falls back to the program's folder (nothing there).
        test::ScopedEnv gone(MINAREA_EXE_ENV, (fx.dir / "nowhere").string());
        EXPECT_FALSE(minarea_exe());
    }
    // 8001 points are refused before any exchange folder exists; 8000 pass the check.
    const fs::path engine = fan_engine(fx);
    test::ScopedEnv exe(MINAREA_EXE_ENV, engine.string());
    const fs::path tmp = fx.dir / "tmp";
    fs::create_directories(tmp);
    // Sends temporary folders to a place the test can look into. An empty folder shows that the
    // refusal came before any exchange, and after the accepted run that the exchange folder was
    // removed.
    test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    Eigen::MatrixX3d big(8001, 3);
    // The wall's points are repeated to reach the length, since only the number of points matters
    // for the limit.
    for (int i = 0; i < 8001; ++i) big.row(i) = fx.wall.V.row(i % 16);
    try {
        build_smooth_cap(big, fx.wall);
        FAIL();
    } catch (const MinareaUnavailable& e) {
        EXPECT_STREQ(e.what(), "boundary has 8001 points (supported: 3..8000)");
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    test::ScopedEnv smooth_off(CAP_SMOOTH_EXE_ENV, "0");
    // Exactly 8000 points are still accepted, and the fixed fan is a valid answer for them.
    EXPECT_NO_THROW(build_minarea_cap(big.topRows(8000), fx.wall));
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(MinareaCap, MissingEngineNoticeNamesTheEngineAndOffersBuiltInCaps) {
    const Fixture fx = fixture("notice");
    const fs::path fake = fan_engine(fx);
    struct Case {
        std::string minarea, smooth;
        std::optional<std::string> engine;
    };
    // When both engines are absent, the notice names minarea_fill, the one that runs first. The
    // same fake can stand for either engine here.
    const Case cases[] = {
        {"0", fake.string(), "minarea_fill"},
        {"0", "0", "minarea_fill"},
        {fake.string(), "0", "cap_smooth"},
        {fake.string(), fake.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScopedEnv m(MINAREA_EXE_ENV, c.minarea);
        test::ScopedEnv s(CAP_SMOOTH_EXE_ENV, c.smooth);
        const auto notice = missing_cap_engine_notice();
        ASSERT_EQ(notice.has_value(), c.engine.has_value()) << c.minarea << " " << c.smooth;
        // Past this line a notice exists, so it can be read.
        if (!notice) continue;
        EXPECT_EQ(notice->engine, *c.engine);
        EXPECT_EQ(notice->message.context, "extract");
        const std::string text = notice->message.english();
        EXPECT_NE(text.find(*c.engine + " is not installed"), std::string::npos) << text;
        EXPECT_NE(text.find("Use the built-in caps"), std::string::npos) << text;
    }
}

TEST(MinareaCap, StagesReachTheProgressAsCatalogueTexts) {
    // The fake reports a stage and waits until the progress has shown it.
    const Fixture fx = fixture("stages");
    write_ints(fx.dir / "fan_out.bin", fan(fx));
    const fs::path go = fx.dir / "go";
    // Without the wait the engine could end before its line had been passed on, and the test would
    // depend on timing.
    const fs::path exe = script(fx.dir, "minarea_fill",
                                "echo 'remaillage passe 0' >&2\nwhile [ ! -f '" + go.string() +
                                    "' ]; do sleep 0.05; done\ncp '" + (fx.dir / "fan_out.bin").string() + "' \"$3\"");
    test::ScopedEnv m(MINAREA_EXE_ENV, exe.string());
    test::ScopedEnv s(CAP_SMOOTH_EXE_ENV, "0");
    std::vector<core::LocalText> stages;
    // Creates the file the engine waits for once a stage has arrived. Returning false means go on;
    // true would cancel.
    const EnginePump pump = [&] {
        if (!stages.empty()) std::ofstream(go) << "";
        return false;
    };
    const OutsideCap cap = build_smooth_cap(fx.loop_pts, fx.wall, pump, "loop",
                                            [&](const core::LocalText& t) { stages.push_back(t); });
    EXPECT_EQ(cap.F.rows(), 10);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front().context, "extract progress");
    // The stage is put into the text as an argument, so one catalogue entry serves the different
    // stages.
    EXPECT_EQ(stages.front().key, "advanced engine: {stage}");
    EXPECT_EQ(stages.front().english(), "advanced engine: remeshing, pass 1");
}

TEST(MinareaCap, UnsmoothedFanKeepsTheWallPoints) {
    const Fixture fx = fixture("fan");
    test::ScopedEnv exe(MINAREA_EXE_ENV, fan_engine(fx).string());
    test::ScopedEnv off(CAP_SMOOTH_EXE_ENV, "0");
    std::vector<std::string> stages;
    const OutsideCap cap = build_smooth_cap(fx.loop_pts, fx.wall, {}, "loop", [&](const core::LocalText& s) { stages.push_back(s.english()); });
    // A missing smoother is no error: the cap comes back with the reason in its note and without a
    // depth.
    EXPECT_EQ(cap.note, "cap_smooth executable not found");
    EXPECT_FALSE(cap.deep_max);
    ASSERT_EQ(cap.F.rows(), 10);
    // The loop's points, in increasing wall index, and nothing else.
    std::vector<int> sorted = fx.loop;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(cap.V.rows(), 12);
    // The wall's inner points 5, 6, 9 and 10 are not used by the fan and are left out.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(cap.V.row(i), fx.wall.V.row(sorted[std::size_t(i)]));
    // The input the engine saw: wall points, triangles, loop indices.
    std::ifstream in(fx.dir / "seen_in.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Three doubles make 24 bytes for each of 16 points, three 32-bit indices 12 bytes for each of
    // 18 triangles, and 12 loop indices take 4 bytes each. With three counts of 4 bytes that is
    // 660.
    ASSERT_EQ(bytes.size(), std::size_t(4 + 24 * 16 + 4 + 12 * 18 + 4 + 4 * 12));
    std::int32_t ns = 0, last = 0;
    std::memcpy(&ns, bytes.data() + 4 + 24 * 16 + 4 + 12 * 18, 4);
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(ns, 12);
    // The last index is that of the loop's final point, so the order of the loop was kept and its
    // points were found in the wall.
    EXPECT_EQ(last, 4);
}

TEST(MinareaCap, FailingEnginesAreSaid) {
    const Fixture fx = fixture("failing");
    test::ScopedEnv off(CAP_SMOOTH_EXE_ENV, "0");
    struct Case {
        std::string body;
        std::string message;
    };
    // Announces five triangles but holds the indices of two.
    write_ints(fx.dir / "short.bin", {5, 0, 1, 2, 0, 2, 3});
    // The exit code is reported with the last line of standard error. A short or empty answer
    // counts as truncated even though the engine ended with code 0, and the limit of 0.5 s passed
    // below stops the sleeping one.
    for (const Case& c : {Case{"echo boom >&2\nexit 3", "minarea_fill --v5 exited with code 3: boom"},
                          Case{"cp '" + (fx.dir / "short.bin").string() + "' \"$3\"", "minarea_fill --v5 output truncated"},
                          Case{": > \"$3\"", "minarea_fill --v5 output truncated"},
                          Case{"exec sleep 30", "minarea_fill --v5 did not finish within 0.5 s"}}) {
        test::ScopedEnv exe(MINAREA_EXE_ENV, script(fx.dir, "minarea_fill", c.body).string());
        try {
            build_smooth_cap(fx.loop_pts, fx.wall, {}, "", {}, 0.5);
            FAIL() << c.message;
        } catch (const MinareaUnavailable& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(MinareaCap, SmoothedCapsAndUnreadableOutput) {
    const Fixture fx = fixture("smooth");
    test::ScopedEnv exe(MINAREA_EXE_ENV, fan_engine(fx).string());
    // The script copies smooth_out.bin anew on each run, so rewriting that file is enough to
    // change the next answer.
    test::ScopedEnv smooth(CAP_SMOOTH_EXE_ENV,
                           script(fx.dir, "cap_smooth",
                                  "echo 'drap passe 2' >&2\ncp '" + (fx.dir / "smooth_out.bin").string() + "' \"$3\"")
                               .string());
    // One created point, two blocks: the last block's position, the depth read.
    write_smooth_out(fx, 1, 2, 0.25);
    OutsideCap cap = build_smooth_cap(fx.loop_pts, fx.wall);
    // The note is read only if the check fails, so an absent one is not touched.
    EXPECT_FALSE(cap.note) << *cap.note;
    EXPECT_EQ(cap.deep_max, 0.25);
    // Twelve loop points and the created one, which comes last. Its triangles, one for each loop
    // edge, number 12 instead of the fan's 10.
    ASSERT_EQ(cap.V.rows(), 13);
    EXPECT_EQ(cap.V.row(12), Eigen::RowVector3d(1.5, 1.5, -1.0));
    EXPECT_EQ(cap.F.rows(), 12);

    // No created point is a valid answer, not an unreadable one.
    write_smooth_out(fx, 0, 0, 0.0);
    cap = build_smooth_cap(fx.loop_pts, fx.wall);
    EXPECT_FALSE(cap.note) << *cap.note;
    EXPECT_EQ(cap.deep_max, 0.0);
    EXPECT_EQ(cap.F.rows(), 10);

    // A single block where two are needed rejects the whole answer: neither the created point nor
    // the depth is taken over.
    write_smooth_out(fx, 1, 1, 0.25);
    cap = build_smooth_cap(fx.loop_pts, fx.wall);
    EXPECT_EQ(cap.note, "cap_smooth output unreadable: 1 position block(s), 2 expected");
    EXPECT_FALSE(cap.deep_max);
    EXPECT_EQ(cap.V.rows(), 12);  // the unsmoothed cap
}

TEST(MinareaCap, CancelKillsTheEngineAndRemovesTheFolder) {
    const Fixture fx = fixture("cancel");
    const fs::path marker = fx.dir / "folder.txt";
    test::ScopedEnv exe(MINAREA_EXE_ENV, fan_engine(fx).string());
    // The exchange folder is learnt from the path of the input file. exec makes the sleeping
    // process the engine itself, so killing it leaves nothing running.
    test::ScopedEnv smooth(CAP_SMOOTH_EXE_ENV,
                           script(fx.dir, "cap_smooth", "dirname \"$2\" > '" + marker.string() + "'\nexec sleep 60").string());
    const auto start = std::chrono::steady_clock::now();
    // The shell creates the marker before dirname has written to it, so its size is tested as
    // well; cancelling on an empty file would leave no folder name to check.
    EXPECT_THROW(build_smooth_cap(fx.loop_pts, fx.wall, [&] { return fs::exists(marker) && fs::file_size(marker) > 0; }),
                 Cancelled);
    // The engine would sleep for 60 s, so finishing sooner shows that it was killed and not waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    std::ifstream in(marker);
    std::string folder;
    std::getline(in, folder);
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.find("mcl_smooth_"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder));
}
