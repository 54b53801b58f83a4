#include "extract/component_extraction.hpp"

#include "core/error.hpp"
#include "core/text_error.hpp"
#include "extract/extract_files.hpp"
#include "extract/patch.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "output_verdicts.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selection_components.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

struct Body {
    smart_select::PointArray pts;
    smart_select::FaceArray faces;
    std::vector<geom::Rgb> rgb;
    std::vector<std::int32_t> src;
    WorkingData data(bool colours = false) const {
        return {&pts, &faces, colours ? &rgb : nullptr, colours ? &src : nullptr};
    }
};

Body body_of(const geom::IndexedMesh& m) {
    Body b{m.V, m.F, {}, {}};
    for (Eigen::Index f = 0; f < m.num_faces(); ++f) {
        b.rgb.push_back(f % 3 ? geom::Rgb{200, 10, 10} : geom::Rgb{10, 10, 200});
        b.src.push_back(std::int32_t(f));
    }
    return b;
}

// Faces whose centroid lies within r of c.
smart_select::FaceSet faces_near(const Body& b, const Eigen::Vector3d& c, double r) {
    std::vector<smart_select::FaceId> ids;
    for (Eigen::Index f = 0; f < b.faces.rows(); ++f) {
        const Eigen::Vector3d g = (b.pts.row(b.faces(f, 0)) + b.pts.row(b.faces(f, 1)) + b.pts.row(b.faces(f, 2))) / 3.0;
        if ((g - c).norm() < r) ids.push_back(smart_select::FaceId(f));
    }
    return smart_select::FaceSet::from_unsorted(ids);
}

std::vector<smart_select::FaceSet> components_of(const Body& b, const smart_select::FaceSet& sel) {
    const auto adj = smart_select::build_adjacency_only(b.faces, std::size_t(b.faces.rows()));
    return smart_select::split_into_components(sel, adj);
}

// The outputs as written, pieces then body.
std::vector<geom::IndexedMesh> outputs_of(const ExtractionResult& r) {
    std::vector<geom::IndexedMesh> out;
    for (const auto& p : r.pieces) out.push_back(io::read_mesh(p));
    out.push_back(r.body);
    return out;
}

// Every piece and the body closed, their volumes add up to the body's, and what the judge says
// of them is true.
void expect_closed_and_additive(const ExtractionResult& r, double whole_volume) {
    test::expect_verdicts_true(r.verdicts, outputs_of(r), r.warnings);
    double sum = geom::signed_volume(r.body);
    EXPECT_TRUE(geom::edge_report(r.body).closed_manifold());
    for (const auto& p : r.pieces) {
        const geom::IndexedMesh piece = geom::weld_identical_points(io::read_mesh(p));
        const geom::EdgeReport e = geom::edge_report(piece);
        EXPECT_TRUE(e.closed_manifold()) << p << ": " << e.boundary << " open, " << e.misoriented << " misoriented";
        const double v = geom::signed_volume(piece);
        EXPECT_GT(v, 0.0) << p;
        sum += v;
    }
    EXPECT_NEAR(sum, whole_volume, 1e-4 * std::abs(whole_volume));
}

}  // namespace

TEST(ExtractComponents, TwoCapsOfASphereInEveryMode) {
    const geom::IndexedMesh sphere = test::uv_sphere(24, 48, 20.0);
    const Body b = body_of(sphere);
    // The northern and southern caps, whole bands (a stair-stepped border is another matter).
    smart_select::FaceSet sel;
    for (smart_select::FaceId f = 0; f < 48 + 96 * 3; ++f) {
        sel.insert(f);
        sel.insert(smart_select::FaceId(b.faces.rows()) - 1 - f);
    }
    const auto comps = components_of(b, sel);
    ASSERT_EQ(comps.size(), 2u);
    struct Case {
        const char* name;
        FillMode mode;
        bool tenon, colours;
    };
    for (const Case c : {Case{"interlocking", FillMode::Interlocking, false, false}, Case{"patch", FillMode::Patch, false, true},
                         Case{"patch_tenon", FillMode::Patch, true, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = test::scratch_dir(std::string("extract_sphere_") + c.name);
        ExtractSettings s;
        s.fill_mode = c.mode;
        s.tenon_enabled = c.tenon;
        std::vector<std::string> steps;
        const ExtractionResult r = extract_components(b.data(c.colours), comps, out, s, c.colours ? ".ply" : ".stl",
                                                      [&](const std::string& t) { steps.push_back(t); });
        ASSERT_EQ(r.pieces.size(), 2u);
        EXPECT_EQ(r.pieces[0].filename(), c.colours ? "Extract_001.ply" : "Extract_001.stl");
        EXPECT_EQ(r.pieces[1].filename(), c.colours ? "Extract_002.ply" : "Extract_002.stl");
        expect_closed_and_additive(r, geom::signed_volume(sphere));
        EXPECT_NE(std::find(steps.begin(), steps.end(), "Sewing cap (2/2)..."), steps.end());
        if (c.colours) {
            // The body keeps its colours and provenance; caps are added geometry.
            EXPECT_EQ(r.body.face_rgb.size(), std::size_t(r.body.num_faces()));
            EXPECT_EQ(std::count(r.body.src_tri.begin(), r.body.src_tri.end(), -1),
                      std::ptrdiff_t(r.body.num_faces() - (b.faces.rows() - Eigen::Index(sel.size()))));
        }
        if (c.tenon) {
            EXPECT_NE(std::find(steps.begin(), steps.end(), "Applying tenon (1/2)..."), steps.end());
        }
    }
}

TEST(ExtractComponents, MixedLoopModesAndRefusals) {
    const geom::IndexedMesh sphere = test::uv_sphere(24, 48, 20.0);
    const Body b = body_of(sphere);
    // A band around the equator: one component with two border loops.
    std::vector<smart_select::FaceId> band;
    for (Eigen::Index f = 0; f < b.faces.rows(); ++f) {
        const double z = (b.pts(b.faces(f, 0), 2) + b.pts(b.faces(f, 1), 2) + b.pts(b.faces(f, 2), 2)) / 3.0;
        if (std::abs(z) < 6.0) band.push_back(smart_select::FaceId(f));
    }
    const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(band));
    ASSERT_EQ(comps.size(), 1u);
    const geom::IndexedMesh piece = component_piece(b.data(), comps[0]);
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F);
    ASSERT_EQ(loops.size(), 2u);

    ExtractSettings s;
    s.loop_params.resize(2);
    s.loop_params[0].centroid = loops[0].points.colwise().mean().transpose();
    s.loop_params[0].mode = FillMode::Interlocking;
    s.loop_params[1].centroid = loops[1].points.colwise().mean().transpose();
    s.loop_params[1].mode = FillMode::Patch;
    s.loop_params[1].tenon = true;
    EXPECT_EQ(component_fill_mode(piece, s), std::nullopt);  // mixed
    const fs::path out = test::scratch_dir("extract_mixed");
    const ExtractionResult r = extract_components(b.data(), comps, out, s);
    ASSERT_EQ(r.pieces.size(), 1u);
    expect_closed_and_additive(r, geom::signed_volume(sphere));

    // An offset loop makes the whole component offset: a band R thick, closed, volumes adding up.
    s.loop_params[1].mode = FillMode::Offset;
    EXPECT_EQ(component_fill_mode(piece, s), FillMode::Offset);
    const fs::path thick = test::scratch_dir("extract_offset");
    const ExtractionResult ro = extract_components(b.data(), comps, thick, s);
    ASSERT_EQ(ro.pieces.size(), 1u);
    expect_closed_and_additive(ro, geom::signed_volume(sphere));

    // An offset the engine refuses fails the component with its message: nothing written.
    s.offset = -1.0;
    const fs::path none = test::scratch_dir("extract_offset_refused");
    try {
        extract_components(b.data(), comps, none, s);
        FAIL() << "a refused offset must fail the extraction";
    } catch (const core::TextError& e) {
        EXPECT_EQ(e.context(), "offset");
        EXPECT_STREQ(e.what(), "Offset must be greater than 0.");
    }
    EXPECT_TRUE(fs::is_empty(none));

    // The whole body selected: the piece is written, then the refusal.
    smart_select::FaceSet all;
    for (Eigen::Index f = 0; f < b.faces.rows(); ++f) all.insert(smart_select::FaceId(f));
    const fs::path whole = test::scratch_dir("extract_whole");
    try {
        extract_components(b.data(), {all}, whole, ExtractSettings{});
        FAIL() << "an empty body must be refused";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("the remaining body would be empty"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(whole / "Extract_001.stl"));
}

TEST(ExtractComponents, TinyIslandsStayOnTheBody) {
    const geom::IndexedMesh sphere = test::uv_sphere(48, 96, 20.0);
    const Body b = body_of(sphere);
    smart_select::FaceSet sel = faces_near(b, {0, 0, 20}, 9.0);
    Eigen::Index nearest = 0;
    (b.pts.rowwise() - Eigen::RowVector3d(20, 0, 0)).rowwise().squaredNorm().minCoeff(&nearest);
    smart_select::FaceId one = 0;
    while ((b.faces.row(one).array() != int(nearest)).all()) ++one;
    const smart_select::FaceSet tiny{one};  // one face, under 1 mm^2
    ASSERT_FALSE(tiny.empty());
    sel.insert_all(tiny);
    const fs::path out = test::scratch_dir("extract_tiny");
    const ExtractionResult r = extract_components(b.data(), components_of(b, sel), out, ExtractSettings{});
    EXPECT_EQ(r.tiny_islands, 1);
    EXPECT_EQ(r.pieces.size(), 1u);
    expect_closed_and_additive(r, geom::signed_volume(sphere));
    // Only tiny ones: all extracted, no notice.
    const ExtractionResult t = extract_components(b.data(), components_of(b, tiny), out, ExtractSettings{});
    EXPECT_EQ(t.tiny_islands, 0);
    EXPECT_EQ(t.pieces.size(), 1u);
}

TEST(ExtractComponents, RealMeshesGiveClosedPiecesAndBody) {
    for (const char* name : {"fandisk_13k.stl", "armadillo_52k.stl"}) {
        SCOPED_TRACE(name);
        const auto path = test::shared_mesh(name);
        if (!path) GTEST_SKIP() << "shared meshes absent";
        const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(*path));
        const Body b = body_of(mesh);
        // A ball around a surface point a third of the way along the longest axis.
        const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
        Eigen::Index longest;
        (hi - lo).maxCoeff(&longest);
        Eigen::Index seed = 0;
        mesh.V.col(longest).minCoeff(&seed);
        const Eigen::Vector3d c = mesh.V.row(seed).transpose() + (hi - lo).transpose().cwiseProduct(
                                                                     Eigen::Vector3d::Unit(longest)) / 6.0;
        Eigen::Index near = 0;
        (mesh.V.rowwise() - c.transpose()).rowwise().squaredNorm().minCoeff(&near);
        const auto comps = components_of(b, faces_near(b, mesh.V.row(near).transpose(), (hi - lo).norm() / 10.0));
        ASSERT_FALSE(comps.empty());
        const fs::path out = test::scratch_dir(std::string("extract_real_") + name);
        const ExtractionResult r = extract_components(b.data(), comps, out, ExtractSettings{});
        EXPECT_EQ(r.pieces.size(), comps.size());
        expect_closed_and_additive(r, geom::signed_volume(mesh));
    }
}

TEST(ExtractComponents, FrameWhoseHoleReachesOutIsPatchedClosed) {
    // A frame of quads on a UV sphere whose hole reaches out at its last corner: with the
    // quad past that corner left out, the frame's border is one loop through the corner's
    // point twice. The corners where a quad's diagonal would leave a triangle with two border
    // edges are cut along that diagonal, so that no cap triangle can lie on a face.
    constexpr int rings = 24, sectors = 48;
    const geom::IndexedMesh sphere = test::uv_sphere(rings, sectors, 20.0);
    const Body b = body_of(sphere);
    // Quad (i, j) spans rings i..i+1 and sectors j..j+1; half 0 holds its corner (i+1, j), half 1 (i, j+1).
    const auto half = [&](int i, int j, int k) { return smart_select::FaceId(sectors + 2 * ((i - 1) * sectors + j) + k); };
    struct Case {
        const char* name;
        int row, col, rows, cols;
    };
    // The small frame is nearly flat; the wide one is far from it, so its runs are split too.
    for (const Case c : {Case{"small", 10, 5, 4, 4}, Case{"wide", 7, 4, 10, 20}}) {
        SCOPED_TRACE(c.name);
        const int last_i = c.row + c.rows - 1, last_j = c.col + c.cols - 1;
        std::vector<smart_select::FaceId> ids;
        for (int i = c.row; i <= last_i; ++i)
            for (int j = c.col; j <= last_j; ++j)
                for (int k : {0, 1}) {
                    const bool hole = i > c.row && i < last_i && j > c.col && j < last_j;
                    const bool hole_corner = (i == c.row + 1 && j == last_j - 1 && k == 1) || (i == last_i - 1 && j == c.col + 1 && k == 0);
                    const bool outer_corner = (i == c.row && j == last_j && k == 1) || (i == last_i && j == c.col && k == 0);
                    const bool past_touch = i == last_i && j == last_j;
                    if ((hole && !hole_corner) || outer_corner || past_touch) continue;
                    ids.push_back(half(i, j, k));
                }
        const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(ids));
        ASSERT_EQ(comps.size(), 1u);
        const geom::IndexedMesh piece = component_piece(b.data(), comps[0]);
        const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F);
        ASSERT_EQ(loops.size(), 1u);
        ASSERT_TRUE(_touches_itself(loops[0].points));

        ExtractSettings s;
        s.fill_mode = FillMode::Patch;
        const fs::path out = test::scratch_dir(std::string("extract_touching_") + c.name);
        const ExtractionResult r = extract_components(b.data(), comps, out, s);
        ASSERT_EQ(r.pieces.size(), 1u);
        expect_closed_and_additive(r, geom::signed_volume(sphere));
    }
}

TEST(ExtractComponents, BandPinchedToOnePointIsClosedAndSaid) {
    // A band of two quads around the tube of a torus, narrowed at one place to two quads that
    // meet only at a corner: its border is one loop that goes round one side of the band, passes
    // that corner, goes round the other side and passes it again. One plug per side would cross
    // itself at the corner: the loop is patched, and the note says so.
    constexpr int nu = 48, nv = 24, i0 = 10, j0 = 5;
    geom::IndexedMesh torus;
    torus.V.resize(nu * nv, 3);
    const auto at = [&](int i, int j) { return (i % nu) * nv + (j % nv); };
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * std::numbers::pi * i / nu, v = 2 * std::numbers::pi * j / nv;
            torus.V.row(at(i, j)) << (20 + 8 * std::cos(v)) * std::cos(u), (20 + 8 * std::cos(v)) * std::sin(u), 8 * std::sin(v);
        }
    torus.F.resize(2 * nu * nv, 3);
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            torus.F.row(2 * at(i, j)) << at(i, j), at(i + 1, j), at(i + 1, j + 1);
            torus.F.row(2 * at(i, j) + 1) << at(i, j), at(i + 1, j + 1), at(i, j + 1);
        }
    if (geom::signed_volume(torus) < 0) torus.F.col(1).swap(torus.F.col(2));
    const Body b = body_of(torus);
    std::vector<smart_select::FaceId> ids;
    for (int j = 0; j < nv; ++j)
        for (int i : {i0, i0 + 1})
            if ((j != j0 || i == i0) && (j != j0 + 1 || i == i0 + 1))
                ids.insert(ids.end(), {smart_select::FaceId(2 * at(i, j)), smart_select::FaceId(2 * at(i, j) + 1)});
    const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(ids));
    ASSERT_EQ(comps.size(), 1u);
    const geom::IndexedMesh piece = component_piece(b.data(), comps[0]);
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F);
    ASSERT_EQ(loops.size(), 1u);
    ASSERT_TRUE(_touches_itself(loops[0].points));
    ASSERT_EQ(_touching_runs(loops[0].points).size(), 2u);

    const fs::path out = test::scratch_dir("extract_pinched_band");
    const ExtractionResult r = extract_components(b.data(), comps, out, ExtractSettings{});
    ASSERT_EQ(r.pieces.size(), 1u);
    expect_closed_and_additive(r, geom::signed_volume(torus));
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("closed flat with a patch cap instead"), std::string::npos) << r.notes[0];
}

TEST(ExtractComponents, GrownPatchesOfARealMeshWithTouchingBorders) {
    // The first faces a breadth-first walk from face 0 reaches: a ragged selection whose border
    // passes through one point twice, here and there. Interlocking closes it; the patch's own
    // limits may leave it open, but never unsaid.
    const auto path = test::shared_mesh("cheese_18k.stl");
    if (!path) GTEST_SKIP() << "shared meshes absent";
    const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(*path));
    const Body b = body_of(mesh);
    const auto adj = smart_select::build_adjacency_only(b.faces, std::size_t(b.faces.rows()));
    struct Case {
        std::size_t faces;
        FillMode mode;
    };
    // Interlocking starts a child per plug: the smaller selection keeps it short.
    for (const Case c : {Case{3000, FillMode::Patch}, Case{500, FillMode::Interlocking}}) {
        SCOPED_TRACE(std::to_string(c.faces) + " faces, " + fill_mode_name(c.mode));
        std::vector<smart_select::FaceId> grown{0};
        std::vector<char> seen(std::size_t(b.faces.rows()), 0);
        seen[0] = 1;
        for (std::size_t k = 0; k < grown.size() && grown.size() < c.faces; ++k)
            for (const auto g : adj.row(grown[k]))
                if (!seen[std::size_t(g)] && grown.size() < c.faces) seen[std::size_t(g)] = 1, grown.push_back(g);
        const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(grown));
        ASSERT_EQ(comps.size(), 1u);
        const geom::IndexedMesh piece = component_piece(b.data(), comps[0]);
        int touching = 0;
        for (const auto& loop : smart_select::detect_boundary_loops(piece.V, piece.F, true))
            touching += _touches_itself(loop.points);
        EXPECT_GT(touching, 0);

        ExtractSettings s;
        s.fill_mode = c.mode;
        const fs::path out = test::scratch_dir("extract_grown_" + std::to_string(c.faces));
        const ExtractionResult r = extract_components(b.data(), comps, out, s);
        ASSERT_EQ(r.pieces.size(), 1u);
        const bool piece_closed = geom::edge_report(geom::weld_identical_points(io::read_mesh(r.pieces[0]))).closed_manifold();
        const bool body_closed = geom::edge_report(r.body).closed_manifold();
        if (c.mode == FillMode::Interlocking) {
            EXPECT_TRUE(piece_closed);
            EXPECT_TRUE(body_closed);
        }
        const auto said = [&](const std::string& text) {
            return std::any_of(r.warnings.begin(), r.warnings.end(),
                               [&](const std::string& w) { return w.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(piece_closed || said("Extract_001.stl: "));
        EXPECT_TRUE(body_closed || said("The remaining body: "));
        test::expect_verdicts_true(r.verdicts, outputs_of(r), r.warnings);
    }
}

namespace {

// A closed cylinder along x from 0 to length, its ends flat fans about a centre point; wound outward.
geom::IndexedMesh flat_ended_cylinder(double radius, double length, int sectors, int rings) {
    geom::IndexedMesh m;
    m.V.resize(sectors * (rings + 1) + 2, 3);
    for (int i = 0; i <= rings; ++i)
        for (int j = 0; j < sectors; ++j) {
            const double phi = 2 * M_PI * j / sectors;
            m.V.row(i * sectors + j) << length * i / rings, radius * std::cos(phi), radius * std::sin(phi);
        }
    const int start = sectors * (rings + 1), end = start + 1;
    m.V.row(start) << 0, 0, 0;
    m.V.row(end) << length, 0, 0;
    std::vector<std::array<int, 3>> tris;
    const auto at = [&](int i, int j) { return i * sectors + (j % sectors); };
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < sectors; ++j) {
            tris.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            tris.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    for (int j = 0; j < sectors; ++j) tris.push_back({start, at(0, j + 1), at(0, j)});
    for (int j = 0; j < sectors; ++j) tris.push_back({end, at(rings, j), at(rings, j + 1)});
    m.F.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t f = 0; f < tris.size(); ++f) m.F.row(Eigen::Index(f)) << tris[f][0], tris[f][1], tris[f][2];
    return m;
}

}  // namespace

// Everything but a flat end selected: the automatic direction points the plug out of the flat
// end, where there is no material. The extraction builds it on the other side, so that the body
// keeps what the piece does not hold.
TEST(ExtractComponents, CapOutsideTheBodyIsBuiltOnTheOtherSide) {
    constexpr int sectors = 32, rings = 8;
    const geom::IndexedMesh cylinder = flat_ended_cylinder(10.0, 40.0, sectors, rings);
    ASSERT_GT(geom::signed_volume(cylinder), 0.0);
    const Body b = body_of(cylinder);
    const Eigen::Index end_fan = 2 * sectors * rings + sectors;
    std::vector<smart_select::FaceId> ids;
    for (Eigen::Index f = 0; f < end_fan; ++f) ids.push_back(smart_select::FaceId(f));
    const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(ids));
    ASSERT_EQ(comps.size(), 1u);

    const fs::path out = test::scratch_dir("extract_cap_outside");
    const ExtractionResult r = extract_components(b.data(), comps, out, ExtractSettings{});
    ASSERT_EQ(r.pieces.size(), 1u);
    expect_closed_and_additive(r, geom::signed_volume(cylinder));
    EXPECT_LT(geom::signed_volume(r.body), geom::signed_volume(cylinder));
}

// A disc thinner than the plug is deep: the plug leaves the material on either side. The
// extraction is refused, says why, and leaves no piece behind.
TEST(ExtractComponents, CapOutsideOnBothSidesIsRefused) {
    constexpr int sectors = 32, rings = 1;
    const geom::IndexedMesh disc = flat_ended_cylinder(10.0, 1.0, sectors, rings);
    const Body b = body_of(disc);
    std::vector<smart_select::FaceId> ids;
    for (Eigen::Index f = 0; f < 2 * sectors * rings + sectors; ++f) ids.push_back(smart_select::FaceId(f));
    const auto comps = components_of(b, smart_select::FaceSet::from_unsorted(ids));
    ASSERT_EQ(comps.size(), 1u);

    const fs::path out = test::scratch_dir("extract_cap_outside_both");
    try {
        extract_components(b.data(), comps, out, ExtractSettings{});
        FAIL() << "extracted";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("outside the body"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(out));
}
