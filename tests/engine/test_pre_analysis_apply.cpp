/*
 * Checks that the outcome of the analysis is written to disk as asked: one file for each body, or
 * one cleaned file. The helper apply runs the whole chain on a soup, from analysis through
 * classification, manual choices and grouping to write_pre_apply, and the tests then read the
 * folder back. They count triangles in the new files and in the _backup folder, look at the
 * caches, and check name clashes and a failed run. The last test covers the gate and the grouping
 * without touching the disk.
 */
#include "analyse/pre_analysis_apply.hpp"
#include "io/sew_cache.hpp"
#include "io/stl.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace morcela;
using namespace morcela::analyse;
namespace fs = std::filesystem;

namespace {

struct Soup {
    std::vector<float> points;
    std::vector<std::int64_t> faces;

    void box(std::array<double, 3> lo, std::array<double, 3> hi, bool inward = false) {
        // Id of the first corner of this box. Faces refer to it and the seven after it, so boxes
        // share no points and each one is a separate piece.
        const auto base = std::int64_t(points.size() / 3);
        for (int i = 0; i < 8; ++i)
            points.insert(points.end(), {float(i & 1 ? hi[0] : lo[0]), float(i & 2 ? hi[1] : lo[1]), float(i & 4 ? hi[2] : lo[2])});
        const int t[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
        for (const auto& f : t) faces.insert(faces.end(), {base + f[0], base + f[inward ? 2 : 1], base + f[inward ? 1 : 2]});
    }
    // The same geometry in the form write_stl takes. Widening float to double is exact, and an
    // empty soup gives a mesh with no rows, which one test uses to occupy a file name.
    geom::IndexedMesh mesh() const {
        geom::IndexedMesh m;
        m.V.resize(Eigen::Index(points.size() / 3), 3);
        for (std::size_t i = 0; i < points.size(); ++i) m.V(Eigen::Index(i / 3), Eigen::Index(i % 3)) = points[i];
        m.F.resize(Eigen::Index(faces.size() / 3), 3);
        for (std::size_t i = 0; i < faces.size(); ++i) m.F(Eigen::Index(i / 3), Eigen::Index(i % 3)) = int(faces[i]);
        return m;
    }
};

// Three bodies of different sizes (the middle one with an inner shell) and two fragments.
Soup three_bodies() {
    // Pieces are numbered in this order, and the tests use those numbers: 0, 2 and 4 are the
    // bodies, 3 is the shell inside 2, and 1 and 5 are the fragments. That makes 72 triangles in
    // all, 24 of them in fragments.
    Soup s;
    s.box({0, 0, 0}, {20, 20, 20});
    s.box({100, 0, 0}, {101, 1, 1});  // fragment
    s.box({40, 0, 0}, {70, 30, 30});  // largest
    s.box({45, 5, 5}, {50, 10, 10}, true);
    s.box({80, 0, 0}, {90, 10, 10});
    s.box({100, 5, 0}, {100.5, 5.5, 0.5});  // fragment
    return s;
}

// Results of each stage, kept together so that a test can look at any of them after the write.
struct Applied {
    PreAnalysisResult result;
    Triage triage;
    PreApplyOutcome outcome;
};

// Works on the folder that holds body. The file itself is not written here, so a test must put it
// there first, or leave it out to provoke a failure.
Applied apply(const Soup& s, const fs::path& body, PreAction action, std::optional<fs::path> cache_hint = {},
              const std::set<std::int64_t>& drop = {}) {
    Applied a;
    a.result = *run_pre_analysis(body.string(), s.points, s.faces);
    // At 10 percent the limit is about 5.2, a tenth of the largest diagonal. The smallest body, at
    // about 17.3, passes it, and the fragments, both under 2, do not.
    a.triage = apply_manual_choices(a.result, classify(a.result, 10), drop, {});
    PreApplyRequest q;
    q.body_path = body;
    q.points = s.points;
    q.faces = s.faces;
    q.labels = a.result.labels;
    // Only shells with several candidate hosts reach this callback; it settles them by testing the
    // real geometry.
    q.groups = pre_groups(a.result, a.triage, action, [&](std::int64_t shell, const std::vector<std::int64_t>& c, int, int) {
        return exact_host(s.points, s.faces, a.result.labels, shell, c);
    });
    q.action = action;
    q.cache_hint = std::move(cache_hint);
    a.outcome = write_pre_apply(q);
    return a;
}

// Looks at one level only and lists folders as well as files, so _backup and _cache show up among
// the names.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::int64_t triangles(const fs::path& p) { return io::read_stl(p).F.rows(); }

}  // namespace

TEST(PreAnalysisApply, PerBodyWritesBodiesArchivesTheSourceAndTheFragments) {
    const auto dir = test::scratch_dir("pre_apply_per_body");
    const Soup s = three_bodies();
    io::write_stl(dir / "part.stl", s.mesh());
    const auto a = apply(s, dir / "part.stl", PreAction::per_body, dir / "_cache" / "hint");
    ASSERT_EQ(a.outcome.error, "");
    ASSERT_EQ(a.outcome.written.size(), 3u);
    // The source name is no longer there: the file has moved to _backup, and the bodies are
    // numbered from the largest down.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"_backup", "_cache", "part_001.stl", "part_002.stl", "part_003.stl"}));
    EXPECT_EQ(names_in(dir / "_backup"), (std::set<std::string>{"part_original.stl", "part_removed.stl"}));
    EXPECT_EQ(triangles(dir / "part_001.stl"), 24);  // largest body with its shell
    EXPECT_EQ(triangles(dir / "part_002.stl"), 12);
    EXPECT_EQ(triangles(dir / "part_003.stl"), 12);
    // The two fragments of 12 triangles each.
    EXPECT_EQ(triangles(dir / "_backup" / "part_removed.stl"), 24);
    EXPECT_EQ(a.outcome.removed_tris, 24);
    EXPECT_EQ(triangles(dir / "_backup" / "part_original.stl"), std::int64_t(s.faces.size() / 3));
    // Each new file has its own cache, which matches it and holds only its points.
    for (const auto& file : a.outcome.written) {
        // The key is taken from the new file, so a cache found under it was made for that file and
        // not for the source.
        const auto key = io::source_key(file);
        ASSERT_TRUE(key);
        const auto cached = io::load_cache(dir / "_cache" / io::cache_file_name(*key), file);
        ASSERT_TRUE(cached) << file;
        EXPECT_EQ(std::int64_t(cached->num_faces()), triangles(file));
        // Eight points for each box of twelve faces: 16 for the body with its shell, 8 for the
        // others. A cache that kept the points of the whole soup would have 48.
        EXPECT_EQ(cached->num_points(), cached->num_faces() / 12 * 8);
    }
}

TEST(PreAnalysisApply, TakenNameAndOneFile) {
    const auto dir = test::scratch_dir("pre_apply_one_file");
    const Soup s = three_bodies();
    io::write_stl(dir / "part.stl", s.mesh());
    // An empty mesh is enough to take the name that the first body would get.
    io::write_stl(dir / "part_001.stl", Soup{}.mesh());
    const auto per_body = apply(s, dir / "part.stl", PreAction::per_body);
    ASSERT_EQ(per_body.outcome.error, "");
    EXPECT_EQ(per_body.outcome.written.front().filename(), "part_001_2.stl");
    // No cache hint was given, so no cache folder may appear.
    EXPECT_FALSE(fs::exists(dir / "_cache"));

    const auto dir2 = test::scratch_dir("pre_apply_one_file_2");
    io::write_stl(dir2 / "part.stl", s.mesh());
    const auto one = apply(s, dir2 / "part.stl", PreAction::one_file);
    ASSERT_EQ(one.outcome.error, "");
    // The single file takes over the name of the source, which is why the original has to be in
    // _backup by then. It holds 72 - 24 = 48 triangles.
    ASSERT_EQ(one.outcome.written, (std::vector<fs::path>{dir2 / "part.stl"}));
    EXPECT_EQ(triangles(dir2 / "part.stl"), std::int64_t(s.faces.size() / 3) - 24);
    EXPECT_TRUE(fs::exists(dir2 / "_backup" / "part_original.stl"));
}

TEST(PreAnalysisApply, DroppedHostTakesItsShellAlong) {
    const auto dir = test::scratch_dir("pre_apply_dropped_host");
    const Soup s = three_bodies();
    io::write_stl(dir / "part.stl", s.mesh());
    const auto a = apply(s, dir / "part.stl", PreAction::per_body, std::nullopt, {2});
    ASSERT_EQ(a.outcome.error, "");
    EXPECT_EQ(a.outcome.written.size(), 2u);
    // The 24 triangles of the fragments plus 12 of the dropped body and 12 of its shell.
    EXPECT_EQ(triangles(dir / "_backup" / "part_removed.stl"), 48);
}

TEST(PreAnalysisApply, FailureLeavesTheFolderAsItWas) {
    const auto dir = test::scratch_dir("pre_apply_failure");
    const Soup s = three_bodies();
    // The body file is gone: nothing may be archived, so no new file may stay either.
    const auto a = apply(s, dir / "part.stl", PreAction::per_body, dir / "_cache" / "hint");
    EXPECT_NE(a.outcome.error, "");
    EXPECT_TRUE(a.outcome.written.empty());
    EXPECT_FALSE(a.outcome.archived);
    // Neither a new body file nor the cache folder named by the hint may remain. An empty folder
    // passes as well.
    for (const auto& name : names_in(dir)) EXPECT_EQ(name, "_backup") << name;

}

TEST(PreAnalysisApply, GroupsAndGate) {
    const Soup s = three_bodies();
    const auto r = *run_pre_analysis("x", s.points, s.faces);
    const auto t = classify(r, 10);
    EXPECT_EQ(pre_apply_gate(t, PreAction::per_body), PreApplyGate::go);
    // Above 100 percent even the largest piece falls short of its own limit, so there is no body
    // left.
    EXPECT_EQ(pre_apply_gate(classify(r, 100.1), PreAction::per_body), PreApplyGate::no_large_body);
    // Keeping both fragments leaves nothing to remove, which makes a single file pointless, while
    // splitting by body still has work to do.
    const auto no_fragments = apply_manual_choices(r, t, {}, {1, 5});
    EXPECT_EQ(pre_apply_gate(no_fragments, PreAction::one_file), PreApplyGate::nothing_to_remove);
    EXPECT_EQ(pre_apply_gate(no_fragments, PreAction::per_body), PreApplyGate::go);

    // A shell held by two body boxes: its host comes from the test, none gives it its own file.
    const auto g = pre_groups(r, t, PreAction::per_body, [](std::int64_t, const std::vector<std::int64_t>&, int, int) {
        return std::optional<std::int64_t>();
    });
    EXPECT_EQ(g.n_groups, 3);  // the shell has a single candidate: no test, its host's group
    // The callback gives no host, yet the shell shares its host's group, which shows that a single
    // candidate is accepted without asking.
    EXPECT_EQ(g.piece_group[3], g.piece_group[2]);
    EXPECT_EQ(pre_groups(r, t, PreAction::keep_all, {}).n_groups, 0);
    // Groups count from 0 and file names from 001, so group 11 becomes 012.
    EXPECT_EQ(pre_file_base("part", PreAction::per_body, 11), "part_012");
    EXPECT_EQ(pre_file_base("part", PreAction::one_file, 0), "part");

    Soup nested;
    nested.box({0, 0, 0}, {50, 50, 50});
    nested.box({0, 0, 0}, {40, 40, 40});
    nested.box({10, 10, 10}, {20, 20, 20}, true);
    const auto rn = *run_pre_analysis("x", nested.points, nested.faces);
    const auto tn = classify(rn, 10);
    // Both outward boxes enclose the shell, so there are two candidates, the smaller box first.
    ASSERT_EQ(tn.candidates.at(2), (std::vector<std::int64_t>{1, 0}));
    int asked = 0;
    const auto none = pre_groups(rn, tn, PreAction::per_body, [&](std::int64_t, const std::vector<std::int64_t>&, int done, int total) {
        ++asked;
        // Progress counts from 1: the only shell to test is number 1 of 1.
        EXPECT_EQ(done, 1);
        EXPECT_EQ(total, 1);
        return std::optional<std::int64_t>();
    });
    EXPECT_EQ(asked, 1);
    // Without an answer the shell gets a group of its own instead of joining a guessed host, and
    // it is counted in shells_without_host.
    EXPECT_EQ(none.piece_group, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(none.shells_without_host, 1);
    const auto exact = pre_groups(rn, tn, PreAction::per_body, [&](std::int64_t shell, const std::vector<std::int64_t>& c, int, int) {
        return exact_host(nested.points, nested.faces, rn.labels, shell, c);
    });
    // The test settles on box 1, the first candidate, although box 0 holds the shell too.
    EXPECT_EQ(exact.piece_group, (std::vector<std::int64_t>{0, 1, 1}));
    // The host dropped by hand: the shell leaves with the fragments.
    const auto dropped = apply_manual_choices(rn, tn, {1}, {});
    // The shell does not move over to box 0, its other candidate. A group of -1 marks pieces that
    // go into no body file.
    EXPECT_EQ(pre_groups(rn, dropped, PreAction::per_body, {}).piece_group, (std::vector<std::int64_t>{0, -1, -1}));
}
