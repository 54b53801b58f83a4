/*
 * Exercises the exchange with an external colour helper, using a shell script in its place so that
 * success, failure, a crash, damaged output and a hang can be provoked at will. FAKE_MODE selects
 * the script's behaviour and must be set before the helper starts. The tests move from finding the
 * executable, through a single process run, to the full exchange that turns a mesh and its paint
 * into one state per face.
 */
#include "paint/compute_color.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace morcela::paint;

namespace {

// A stand-in for the helper: reads the face count of the request, reports progress, then
// behaves as FAKE_MODE says; "ok" answers state 2 for every face.
constexpr const char* kFake = R"(#!/bin/sh
nf=$(od -An -t d8 -j 16 -N 8 "$1" | tr -d ' ')
echo "P 0.25"
echo "P nonsense"
case "${FAKE_MODE:-ok}" in
  crash) echo "boom" >&2; kill -SEGV $$ ;;
  fail) echo "bad input" >&2; exit 3 ;;
  garbage) printf 'XXXXgarbage' > "$2"; exit 0 ;;
  short) { printf 'MCPS\001\000\000\000'; printf "\\$(printf '%03o' "$nf")\000\000\000\000\000\000\000"; } > "$2"; exit 0 ;;
  hang) while true; do echo "P 0.5"; sleep 0.05; done ;;
esac
{
  printf 'MCPS\001\000\000\000'
  printf "\\$(printf '%03o' "$nf")\000\000\000\000\000\000\000"
  i=0; while [ "$i" -lt "$nf" ]; do printf '\002\000\000\000'; i=$((i + 1)); done
} > "$2"
echo "P 1"
)";

// The temporary stream closes at the end of its statement, so the script is complete before it is
// run; Linux can refuse to execute a file still open for writing.
fs::path write_fake(const fs::path& dir) {
    const fs::path exe = dir / "compute_color";
    std::ofstream(exe) << kFake;
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

struct Request {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
    // One entry per face. The views own no text, so what they point to must outlive the request;
    // two_faces uses string literals, which do.
    std::vector<std::string_view> paint;
};

Request two_faces() {
    Request r;
    r.verts.resize(4, 3);
    r.verts << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0;
    r.faces.resize(2, 3);
    r.faces << 0, 1, 2, 2, 1, 3;
    r.paint = {"4", ""};
    return r;
}

std::size_t exchange_folders(const fs::path& tmp) {
    std::size_t n = 0;
    // Each matching name adds 1. The iterator throws if the folder does not exist, so it must be
    // created beforehand.
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("mcl_import_dom_");
    return n;
}

}  // namespace

TEST(ComputeColor, HelperPathFromTheEnvironmentOnlyWhenAbsoluteAndExecutable) {
    const auto dir = morcela::test::scratch_dir("compute_color_lookup");
    const fs::path exe = write_fake(dir);
    std::ofstream(dir / "plain") << "not executable";
    struct Case {
        std::string value;
        std::optional<fs::path> found;
    };
    // A directory usually has execute permission too, so that bit alone is not enough to accept a
    // path.
    for (const Case& c : {Case{"0", std::nullopt}, Case{exe.string(), exe}, Case{"compute_color", std::nullopt},
                          Case{(dir / "plain").string(), std::nullopt}, Case{dir.string(), std::nullopt},
                          Case{(dir / "missing").string(), std::nullopt}}) {
        morcela::test::ScopedEnv env("MORCELA_COMPUTE_COLOR_EXE", c.value);
        EXPECT_EQ(compute_color_exe(), c.found) << c.value;
    }
}

TEST(ComputeColor, ProcessProgressExitCodesAndErrorText) {
    const auto dir = morcela::test::scratch_dir("compute_color_process");
    const fs::path exe = write_fake(dir);
    const Request r = two_faces();
    {
        std::ofstream in(dir / "in.bin", std::ios::binary);
        // The explicit length keeps the zero bytes, which would end a C string. With 8 bytes here
        // and 8 for nv, nf lands at offset 16, where the script reads it. Closing the block
        // flushes the file before the helper opens it.
        in.write("MCPD\1\0\0\0", 8);
        const std::int64_t nv = 4, nf = 2;
        in.write(reinterpret_cast<const char*>(&nv), 8);
        in.write(reinterpret_cast<const char*>(&nf), 8);
    }
    struct Case {
        const char* mode;
        int code;
        const char* error;
    };
    // A helper killed by a signal is reported as 128 plus its number, so SIGSEGV gives 139. The
    // empty text for "ok" matches any error output.
    for (const Case& c : {Case{"ok", 0, ""}, Case{"fail", 3, "bad input"}, Case{"crash", 128 + 11, "boom"}}) {
        morcela::test::ScopedEnv mode("FAKE_MODE", std::string(c.mode));
        std::vector<double> seen;
        const auto outcome = run_compute_color_process(exe, dir / "in.bin", dir / "out.bin",
                                                        [&](double f) { seen.push_back(f); }, {});
        EXPECT_EQ(outcome.exit_code, c.code) << c.mode;
        EXPECT_NE(outcome.error_text.find(c.error), std::string::npos) << c.mode;
        ASSERT_FALSE(seen.empty()) << c.mode;
        EXPECT_EQ(seen.front(), 0.25) << c.mode;
    }
    EXPECT_THROW(run_compute_color_process(dir / "missing", dir / "in.bin", dir / "out.bin", {}, {}), std::runtime_error);
}

TEST(ComputeColor, DominantStatesAcceptedOnlyWhenWhole) {
    const auto dir = morcela::test::scratch_dir("compute_color_states");
    const fs::path exe = write_fake(dir);
    fs::create_directories(dir / "tmp");
    // A private temporary folder keeps exchange folders of other processes out of the final count.
    morcela::test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    const Request r = two_faces();
    const std::vector<Rgb8> palette = {{255, 0, 0}, {0, 255, 0}};
    std::vector<double> progress;
    {
        morcela::test::ScopedEnv mode("FAKE_MODE", std::string("ok"));
        const auto states = dominant_states_via_exe(r.verts, r.faces, r.paint, palette, 0.0,
                                                    [&](double f) { progress.push_back(f); }, 0.5, 0.2, {}, exe);
        ASSERT_TRUE(states);
        EXPECT_EQ(*states, (std::vector<std::int32_t>{2, 2}));
        ASSERT_FALSE(progress.empty());
        // The helper's fraction is scaled into the caller's range: 0.5 + 0.25 * 0.2 = 0.55.
        EXPECT_DOUBLE_EQ(progress.front(), 0.55);
    }
    // "garbage" and "short" both exit with 0, so the content must be checked as well: one has
    // wrong leading bytes, the other announces two faces but holds no states. Each failure gives
    // an empty result, not an exception.
    for (const char* mode : {"fail", "crash", "garbage", "short"}) {
        morcela::test::ScopedEnv env("FAKE_MODE", std::string(mode));
        EXPECT_FALSE(dominant_states_via_exe(r.verts, r.faces, r.paint, palette, 0.0, {}, 0, 1, {}, exe)) << mode;
    }
    {
        // Cancel once the helper reports: it is killed and the cancellation passes on.
        morcela::test::ScopedEnv env("FAKE_MODE", std::string("hang"));
        // The script loops without end in this mode. The cancel check stays false until a progress
        // report sets the flag, so cancellation comes while the helper is running.
        bool reported = false;
        EXPECT_THROW(dominant_states_via_exe(r.verts, r.faces, r.paint, palette, 0.0,
                                             [&](double) { reported = true; }, 0, 1, [&] { return reported; }, exe),
                     morcela::Cancelled);
    }
    EXPECT_EQ(exchange_folders(dir / "tmp"), 0u);
    morcela::test::ScopedEnv off("MORCELA_COMPUTE_COLOR_EXE", std::string("0"));
    // No executable is passed here, so the lookup through the environment decides, and "0" turns
    // the helper off.
    EXPECT_FALSE(dominant_states_via_exe(r.verts, r.faces, r.paint, palette, 0.0, {}, 0, 1, {}));
}
