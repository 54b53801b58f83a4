/*
 * Checks the offset engine, which builds a cap that closes an open surface patch. The first tests
 * cover refusals and the single steps (grid step, island removal, zipper, resampling), and the
 * later ones run whole builds. The inputs are shapes whose right answer follows from geometry: a
 * sphere of radius 20, a flat grid, circles and a tube of radius 10. A build reports through
 * OffsetResult, and the tests read cap only once ok is known to be true. The closure checks append
 * the cap to its patch, weld identical points and count the bad edges.
 */
#include "offset/engine.hpp"
#include "offset/guide.hpp"

#include "extract/cap_sewing.hpp"
#include "extract/extract_files.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "sphere_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

using namespace morcela;
using namespace morcela::offset;
using Eigen::Vector3d;

namespace {

// The northern cap of a UV sphere of radius 20 (bands latitude bands of 16): wound outward,
// the material inside.
geom::IndexedMesh sphere_cap(int bands) {
    const geom::IndexedMesh whole = test::uv_sphere(16, 32, 20.0);
    const smart_select::PointArray pts = whole.V;
    const smart_select::FaceArray faces = whole.F;
    std::vector<smart_select::FaceId> top;
    // The band at the pole is a fan of 32 triangles and each later band has 32 quads, so 64
    // triangles: 4 bands take faces 0 to 32 + 64 * 3 - 1 = 223. This relies on uv_sphere listing
    // its faces from the north pole downwards.
    for (int f = 0; f < 32 + 64 * (bands - 1); ++f) top.push_back(f);
    return extract::plain_mesh(pts, faces, top);
}

// A flat grid of n x n points, two triangles per cell.
geom::IndexedMesh grid(int n) {
    geom::IndexedMesh m;
    m.V.resize(n * n, 3);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) m.V.row(j * n + i) << i, j, 0;
    m.F.resize(2 * (n - 1) * (n - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i;
            // Both triangles run counter-clockwise seen from +z and share the diagonal from a to a
            // + n + 1. Neighbours in a row or a column are therefore always joined by an edge,
            // which the island tests count on.
            m.F.row(f++) << a, a + 1, a + n + 1;
            m.F.row(f++) << a, a + n + 1, a + n;
        }
    return m;
}

std::vector<Vector3d> circle(int n, double r, double z = 0.0) {
    std::vector<Vector3d> p;
    // The first point is not repeated at the end, so the same list serves as a closed loop of n
    // segments or as an open run of n - 1.
    for (int i = 0; i < n; ++i) p.emplace_back(r * std::cos(2 * M_PI * i / n), r * std::sin(2 * M_PI * i / n), z);
    return p;
}

}  // namespace

TEST(OffsetEngine, RefusalsComeBackAsMessages) {
    const geom::IndexedMesh cap = sphere_cap(4);
    for (const double r : {0.0, -2.0}) {
        const OffsetResult res = compute_offset_cap(cap, r);
        EXPECT_FALSE(res.ok);
        EXPECT_FALSE(res.cap);
        EXPECT_EQ(res.message, "Offset must be greater than 0.");
    }
    // A full sphere has no edge with a single triangle, so there is no border loop to start from.
    const OffsetResult closed = compute_offset_cap(test::uv_sphere(8, 16, 10.0), 2.0);
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.message, "The selection has no border to offset.");

    geom::IndexedMesh broken = cap;
    // The index lies past the last vertex, so the build fails inside. That failure must come back
    // as a result and not as an exception.
    broken.F(0, 1) = int(broken.V.rows()) + 5;
    const OffsetResult bad = compute_offset_cap(broken, 2.0);
    EXPECT_FALSE(bad.ok);
    // The key still holds the {error} placeholder, so this comparison does not depend on the
    // wording of the inner error.
    EXPECT_EQ(bad.key, "Offset build failed ({error}). Try reducing the Offset value.");
}

TEST(OffsetEngine, GridStepIsAutomaticOrClamped) {
    struct Case {
        std::optional<double> res;
        double step;
    };
    // With 3.0 as first argument, no value and 0.0 both give the automatic step 1.0. A request of
    // 0.01 is raised to 0.02, 2.0 is lowered to 1.5, and 0.5 lies within the limits and passes
    // unchanged. A failure prints -1 for the case without a value.
    for (const Case c : {Case{std::nullopt, 1.0}, Case{0.0, 1.0}, Case{0.01, 0.02}, Case{2.0, 1.5}, Case{0.5, 0.5}})
        EXPECT_DOUBLE_EQ(grid_step(3.0, c.res), c.step) << (c.res ? *c.res : -1);
}

TEST(OffsetEngine, GridTooFineIsRefusedBeforeAllocating) {
    OffsetCallbacks cb;
    cb.max_grid_samples = 2'000'000;
    const OffsetResult res = compute_offset_cap(sphere_cap(4), 3.0, cb, 0.05);
    EXPECT_FALSE(res.ok);
    // Only the fixed parts of the message are matched; the number of samples it says are needed is
    // left open, so a change in that estimate does not break the test.
    EXPECT_NE(res.message.find("a grid step of 0.050 mm needs"), std::string::npos) << res.message;
    EXPECT_NE(res.message.find("at most 2 million"), std::string::npos) << res.message;
}

TEST(OffsetEngine, NoiseIslandsUnderFiftyVerticesAreResorbed) {
    const geom::IndexedMesh g = grid(20);
    // A block of kept vertices in a void sheet: 49 (7 x 7) goes, 50 (one more beside) stays;
    // the same void block in a kept sheet becomes kept.
    for (const int extra : {0, 1})
        for (const bool invert : {false, true}) {
            // One char per vertex: 1 is kept, 0 is void. With invert the two classes swap places,
            // so the same loops test both directions.
            std::vector<char> kept(std::size_t(g.V.rows()), invert ? 1 : 0);
            for (int j = 5; j < 12; ++j)
                for (int i = 5; i < 12; ++i) kept[std::size_t(j * 20 + i)] = invert ? 0 : 1;
            // Vertex (12, 5) shares a grid edge with (11, 5), so it joins the block and makes one
            // island of 50, not a second island of 1.
            if (extra) kept[std::size_t(5 * 20 + 12)] = invert ? 0 : 1;
            const auto ch = island_changes(g.F, g.V.rows(), kept);
            // The codes of island_changes as tested here: 0 leaves the vertex alone, 1 turns a
            // kept vertex void, 2 turns a void vertex kept. Vertex (8, 8), read below, lies inside
            // the block in every case.
            const std::int8_t want = extra ? 0 : (invert ? 2 : 1);
            EXPECT_EQ(ch[std::size_t(8 * 20 + 8)], want) << extra << invert;
            EXPECT_EQ(ch[0], 0);  // the big sheet is no island
        }
}

TEST(OffsetEngine, IsolatedVoidBubbleStaysVoid) {
    // A void vertex alone, no triangle: a bubble with no edge to the other class.
    geom::IndexedMesh g = grid(10);
    // conservativeResize keeps the existing rows but leaves the new one unset, so its coordinates
    // must be written next. F is untouched, so no triangle uses vertex 100.
    g.V.conservativeResize(g.V.rows() + 1, 3);
    g.V.row(g.V.rows() - 1) << 50, 50, 50;
    std::vector<char> kept(std::size_t(g.V.rows()), 1);
    kept.back() = 0;
    const auto ch = island_changes(g.F, g.V.rows(), kept);
    // One vertex is far below the limit of fifty, yet it is not turned into kept: a change needs a
    // neighbour of the other class.
    EXPECT_EQ(ch.back(), 0);
}

TEST(OffsetEngine, ZipperWalksBothLoopsOnce) {
    struct Case {
        int nb, nt;
        bool closed;
        std::size_t tris;
    };
    // Each triangle uses up one segment of one loop. Closed loops give nb + nt, here 10 + 14 = 24;
    // open runs give (nb - 1) + (nt - 1) = 9 + 13 = 22. A side with a single point has no segment,
    // and the strip is empty.
    for (const Case c : {Case{10, 14, true, 24}, Case{10, 14, false, 22}, Case{14, 10, true, 24}, Case{1, 5, true, 0}}) {
        const auto B = circle(c.nb, 10.0), T = circle(c.nt, 8.0, -2.0);
        const auto strip = _zipper(B, T, c.closed);
        ASSERT_EQ(strip.size(), c.tris) << c.nb << "x" << c.nt;
        if (strip.empty()) continue;
        // Every border and waterline segment is used exactly once.
        std::multiset<std::pair<int, int>> bseg, tseg;
        // Finds a strip corner by position, since the strip holds points and not indices. The
        // circles lie at z = 0 and z = -2, so a corner can match only one of them and -1 means it
        // belongs to the other.
        auto index = [](const std::vector<Vector3d>& P, const Vector3d& p) {
            for (std::size_t i = 0; i < P.size(); ++i)
                if ((P[i] - p).norm() < 1e-12) return int(i);
            return -1;
        };
        for (const auto& t : strip) {
            const int b0 = index(B, t[0]), b1 = index(B, t[1]), t1 = index(T, t[1]), t2 = index(T, t[2]);
            // t[0] is on the border and t[2] on the waterline; t[1] tells which loop advanced. If
            // it is a border point, the triangle rests on border segment t[0]-t[1], otherwise on
            // waterline segment t[1]-t[2]. The smaller index goes first so that direction does not
            // matter.
            if (b1 >= 0)
                bseg.insert({std::min(b0, b1), std::max(b0, b1)});
            else
                tseg.insert({std::min(t1, t2), std::max(t1, t2)});
        }
        EXPECT_EQ(bseg.size(), std::size_t(c.closed ? c.nb : c.nb - 1));
        // The multiset keeps repeats and the set drops them, so equal sizes mean no segment was
        // used twice. Together with the count above, that means none was skipped.
        EXPECT_EQ(std::set(bseg.begin(), bseg.end()).size(), bseg.size());
        EXPECT_EQ(tseg.size(), std::size_t(c.closed ? c.nt : c.nt - 1));
        EXPECT_EQ(std::set(tseg.begin(), tseg.end()).size(), tseg.size());
    }
}

TEST(OffsetEngine, ResampleAndHairpins) {
    // Circle of length ~62.8 at step 1: 63 points; open run of length 10: 11 points.
    EXPECT_EQ(_resample(circle(40, 10.0), true, 1.0)->size(), 63u);
    std::vector<Vector3d> line;
    for (int i = 0; i <= 5; ++i) line.emplace_back(2.0 * i, 0, 0);
    EXPECT_EQ(_resample(line, false, 1.0)->size(), 11u);
    // 10 / 2.5 gives 4 segments, so 5 points: an open run has one point more than it has segments.
    EXPECT_EQ(_resample(line, false, 2.5)->size(), 5u);
    EXPECT_FALSE(_resample(line, false, 4.0));  // shorter than 4 g
    // These four points span a length of 6, far more than 4 * 0.1, so it is the low number of
    // points that gets them refused.
    EXPECT_FALSE(_resample({line.begin(), line.begin() + 4}, false, 0.1));
    // The 12-sided loop is about 6.2 long, just above 4 * 1.5 = 6, so it is accepted. Dividing by
    // the step would give only about 4 points, but a closed loop gets at least 8.
    EXPECT_GE(_resample(circle(12, 1.0), true, 1.5)->size(), 8u);

    // A hairpin: out along y = 0, back along y = 1; the turn and the straight runs apart.
    std::vector<Vector3d> pin;
    for (int i = 0; i <= 20; ++i) pin.emplace_back(i, 0, 0);
    for (int i = 20; i >= 0; --i) pin.emplace_back(i, 1, 0);
    const auto mask = _danger_mask(pin, false, 1.0);
    // Points 2 and 39 are (2, 0) and (2, 1): far apart along the run but only 1 apart in space,
    // which is what marks both as dangerous.
    EXPECT_TRUE(mask[2]);
    EXPECT_TRUE(mask[pin.size() - 3]);
    const auto guide = _hybrid_guide(pin, false, mask, 1.0);
    EXPECT_EQ(guide.front(), pin.front());  // hairpin runs keep their points
    // Opposite points of this circle are 20 apart and neighbours are close only along the loop
    // itself, so plain curvature must not raise the mask.
    const auto round_mask = _danger_mask(circle(40, 10.0), true, 1.0);
    EXPECT_TRUE(std::none_of(round_mask.begin(), round_mask.end(), [](char c) { return c; }));
}

TEST(OffsetEngine, CapClosesTheSphereCapAtDepthR) {
    const geom::IndexedMesh patch = sphere_cap(4);
    std::vector<std::string> stages;
    OffsetCallbacks cb;
    cb.progress = [&](const std::string& s) {
        // The name is stored before the throw, so the list below also proves that the build went
        // on to call progress for every later stage.
        stages.push_back(s);
        throw std::runtime_error("display gone");  // never stops the build
    };
    // A probe that throws counts as "not cancelled", so the build must still succeed.
    cb.check_cancel = [] () -> bool { throw std::runtime_error("probe gone"); };
    const OffsetResult res = compute_offset_cap(patch, 3.0, cb);
    ASSERT_TRUE(res.ok) << res.message;
    ASSERT_TRUE(res.cap);
    EXPECT_TRUE(res.message.empty());
    EXPECT_EQ(stages, (std::vector<std::string>{"Computing distance field...", "Classifying the pillow...",
                                                "Cutting along the waterline...", "Building the guide...",
                                                "Cutting along the guide...", "Stitching the collar...",
                                                "Sewing the cap..."}));
    const geom::IndexedMesh& cap = *res.cap;
    ASSERT_EQ(cap.face_rgb.size(), std::size_t(cap.F.rows()));
    std::size_t green = 0, rose = 0;
    // Every colour other than GREEN is counted as rose.
    for (const auto& c : cap.face_rgb) (c == GREEN ? green : rose) += 1;
    EXPECT_GT(green, 100u);
    EXPECT_GT(rose, 20u);
    EXPECT_EQ(green + rose, cap.face_rgb.size());
    for (std::size_t f = 0; f < cap.face_rgb.size(); ++f) {
        if (cap.face_rgb[f] != GREEN) continue;
        for (int k = 0; k < 3; ++k) {
            // The sphere is centred on the origin, so the norm is the distance from its centre: 20
            // - 3 = 17 on the nappe.
            const double r = cap.V.row(cap.F(Eigen::Index(f), k)).norm();
            EXPECT_NEAR(r, 17.0, 1.2);  // the nappe lies R inside the sphere
        }
    }
    // The patch sewn on by identical points closes the piece.
    geom::IndexedMesh bare = patch;
    geom::IndexedMesh capped = extract::append_meshes({&bare, &cap});
    capped.face_rgb.clear();
    // Only points with identical coordinates are merged. If the cap's rim missed the patch border
    // by even a rounding error, both rims would stay open and show up as boundary edges.
    const geom::EdgeReport rep = geom::edge_report(geom::weld_identical_points(capped));
    EXPECT_EQ(rep.boundary, 0u);
    EXPECT_EQ(rep.non_manifold, 0u);
}

TEST(OffsetEngine, ZigzagBorderOnATubeFacesOutInTheSurface) {
    // A tube of radius 10 on a 1 mm grid, wound outward, and a diamond of its unrolled grid
    // (|u| + |z - 35| <= 29 mm) whose side tips almost meet behind it. Its border zigzags,
    // so the walking direction at a border point is not that of the edge beside it.
    constexpr int around = 63, along = 71;
    constexpr double radius = 10.0;
    // The circumference of about 62.8 split into 63 steps gives about 0.997 mm, which makes the
    // cells nearly square.
    const double arc = 2 * M_PI * radius / around;
    geom::IndexedMesh tube;
    tube.V.resize(around * along, 3);
    for (int i = 0; i < along; ++i)
        for (int j = 0; j < around; ++j) {
            const double a = 2 * M_PI * j / around;
            tube.V.row(i * around + j) << radius * std::cos(a), radius * std::sin(a), double(i);
        }
    // The diamond's measure of a point: above 29 outside it.
    const auto measure = [&](const Vector3d& p) { return std::abs(std::atan2(p.y(), p.x())) * radius + std::abs(p.z() - 35); };
    std::vector<smart_select::FaceId> diamond;
    tube.F.resize(2 * around * (along - 1), 3);
    for (int i = 0, f = 0; i + 1 < along; ++i)
        for (int j = 0; j < around; ++j) {
            // The modulo joins the last column to the first, so the tube has no seam.
            const int a = i * around + j, b = i * around + (j + 1) % around;
            tube.F.row(f++) << a, b, b + around;
            tube.F.row(f++) << a, b + around, a + around;
            // Signed arc distance of the cell's centre from angle 0, brought into the range of
            // plus or minus half a turn. For j = 62, 62.5 - 63 = -0.5, so u is about -0.5 mm and
            // not 62.3.
            const double u = ((j + 0.5) > around / 2.0 ? j + 0.5 - around : j + 0.5) * arc;
            // Both triangles of a cell are taken together. f has already moved past them, hence f
            // - 2 and f - 1. In z the diamond runs from about 6 to 64, clear of the tube's open
            // ends at 0 and 70.
            if (std::abs(u) + std::abs(i + 0.5 - 35.0) <= 29.0) diamond.insert(diamond.end(), {f - 2, f - 1});
        }
    const smart_select::PointArray pts = tube.V;
    const smart_select::FaceArray faces = tube.F;
    const geom::IndexedMesh patch = extract::plain_mesh(pts, faces, diamond);

    // Every border point's outward direction lies in the surface and leaves the diamond.
    Eigen::MatrixX3d fn(patch.F.rows(), 3);
    for (Eigen::Index f = 0; f < patch.F.rows(); ++f) {
        const Vector3d a = patch.V.row(patch.F(f, 0)), b = patch.V.row(patch.F(f, 1)), c = patch.V.row(patch.F(f, 2));
        // One unit normal per face, in the order of patch.F, as the border field takes the two
        // side by side.
        fn.row(f) = (b - a).cross(c - a).normalized().transpose();
    }
    const BorderLoops bl = _border_loops(patch.F);
    ASSERT_EQ(bl.loops.size(), 1u);
    const BorderOutField field = _border_out_field(patch.V, patch.F, fn, bl);
    ASSERT_EQ(field.point.size(), bl.loops[0].points.size());
    for (std::size_t i = 0; i < field.point.size(); ++i) {
        const Vector3d p = patch.V.row(field.point[i]);
        const Vector3d radial(p.x() / radius, p.y() / radius, 0.0);
        // p lies on the tube, so dividing by the radius gives the unit surface normal there. A
        // small dot product means the direction stays close to the tangent plane.
        EXPECT_LT(std::abs(field.out[i].dot(radial)), 0.25) << "point " << i;
        // Half a millimetre along the direction must raise the diamond's measure; a direction
        // pointing back into the patch would lower it.
        EXPECT_GT(measure(p + 0.5 * field.out[i]), measure(p)) << "point " << i;
    }

    // The cap: its nappe R inside the tube, and the patch with it a closed piece.
    const OffsetResult res = compute_offset_cap(patch, 3.0);
    ASSERT_TRUE(res.ok) << res.message;
    const geom::IndexedMesh& cap = *res.cap;
    for (std::size_t f = 0; f < cap.face_rgb.size(); ++f) {
        if (cap.face_rgb[f] != GREEN) continue;
        for (int k = 0; k < 3; ++k) {
            const Vector3d p = cap.V.row(cap.F(Eigen::Index(f), k)).transpose();
            // The offset goes inwards from the tube wall: 10 - 3 = 7 from the axis.
            EXPECT_NEAR(std::hypot(p.x(), p.y()), 7.0, 0.6);
        }
    }
    geom::IndexedMesh bare = patch;
    geom::IndexedMesh capped = extract::append_meshes({&bare, &cap});
    capped.face_rgb.clear();
    const geom::EdgeReport rep = geom::edge_report(geom::weld_identical_points(capped));
    EXPECT_EQ(rep.boundary, 0u);
    EXPECT_EQ(rep.non_manifold, 0u);
}

TEST(OffsetEngine, CancelAtEachPointAndConcurrentBuildsKeepTheirOwnRecords) {
    const geom::IndexedMesh patch = sphere_cap(4);
    for (int stop_at : {1, 5}) {
        int calls = 0;
        OffsetCallbacks cb;
        // Answers true only on the call numbered stop_at, so the cancel is tried at the very first
        // probe and again at the fifth.
        cb.check_cancel = [&] { return ++calls == stop_at; };
        const OffsetResult res = compute_offset_cap(patch, 3.0, cb);
        EXPECT_FALSE(res.ok);
        EXPECT_TRUE(res.cancelled());
        EXPECT_EQ(res.message, "canceled");
        // No probe may follow the one that answered true, so the count stays at stop_at.
        EXPECT_EQ(calls, stop_at);
    }
    // Two builds at once, each with its own outcome.
    OffsetResult a, b;
    // Both threads only read the shared patch, and each writes its own result. The results are
    // read after both joins, which keeps the checks free of a race.
    std::thread ta([&] { a = compute_offset_cap(patch, 3.0); });
    std::thread tb([&] { b = compute_offset_cap(patch, -1.0); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.ok);
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(a.diag.orphan_rings.empty());
}
