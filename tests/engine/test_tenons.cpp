// Pyramid tenons and sockets on the cut faces of blocks split in two boxes: the pieces must
// come out closed and manifold, their volume must grow by the tenons and shrink by the
// sockets, and both sides of a shared face must place their joints at the same (u, v).
#include "surfacic/tenons.hpp"

#include "core/error.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/piece_io.hpp"

#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vtkCellData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

using namespace morcela::surfacic;
namespace core = morcela::core;
namespace planning = morcela::planning;
namespace geom = morcela::geom;
namespace test = morcela::test;
namespace tenon_detail = morcela::surfacic::detail;
using json = nlohmann::ordered_json;

namespace {

// Volume of one half of the default template (a frustum 10 -> 4 mm over 5 mm).
constexpr double HALF_TENON_VOLUME = 5.0 / 3.0 * (100.0 + 16.0 + 40.0);

std::filesystem::path default_template_path() {
    return std::filesystem::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
}

// Loaded on first use and then shared by the tests in this process; the static keeps ownership and
// callers get a bare pointer. Treat the mesh as read-only: the concurrent test hands it to four
// threads at once, and a change would leak into later tests.
vtkPolyData* default_template() {
    static vtkSmartPointer<vtkPolyData> tenon = load_tenon_template(default_template_path());
    return tenon;
}

// Edges can only be matched between faces that share vertex indices, so repeated points are merged
// before a mesh is measured. Without the merge, triangles that merely touch would look like open
// borders.
geom::IndexedMesh indexed(vtkPolyData* pd) { return geom::merge_identical_points(geom::from_polydata(pd)); }

bool closed_manifold(vtkPolyData* pd) { return geom::edge_report(indexed(pd)).closed_manifold(); }

// The sign is kept: faces wound outwards give a positive volume, so a piece turned inside out
// fails the volume checks below instead of passing on its magnitude.
double volume(vtkPolyData* pd) { return geom::signed_volume(indexed(pd)); }

// Held as centre and full edge lengths, the form that clip_by_box, build_all_caps and
// CubeSpec::from_center are given; the corners are derived by going half a size each way.
struct Box {
    Xyz center, size;
    Xyz lo() const { return {center[0] - size[0] / 2, center[1] - size[1] / 2, center[2] - size[2] / 2}; }
    Xyz hi() const { return {center[0] + size[0] / 2, center[1] + size[1] / 2, center[2] + size[2] / 2}; }
};

// Expects lo below hi on each axis, otherwise a size comes out negative. From -1 to 40.3 the
// centre is 19.65 and the size 41.3.
Box box_between(const Xyz& lo, const Xyz& hi) {
    return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2},
            {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}};
}

// A block [0, dx] x [0, dy] x [0, dz] cut at `cut` along one axis: the box below the cut
// (whose positive face lies on it) and the box above (whose negative face does).
struct SplitBlock {
    vtkSmartPointer<vtkPolyData> model;
    int axis;
    double cut;
    Box low, high;
    Xyz dims;

    SplitBlock(const Xyz& d, int axis_, double cut_) : axis(axis_), cut(cut_), dims(d) {
        model = geom::to_polydata(test::extrude(test::rect_ring(0, 0, d[0], d[1]), {}, {0.0, d[2]}));
        // The boxes reach 1 mm past the block on its outer sides, so the cut is the only box plane
        // that crosses the material and each piece has a single open face. For an 80 mm block cut
        // at x = 40.3 they span -1 to 40.3 and 40.3 to 81.
        Xyz lo{-1.0, -1.0, -1.0}, hi{d[0] + 1.0, d[1] + 1.0, d[2] + 1.0};
        Xyz mid_hi = hi, mid_lo = lo;
        mid_hi[static_cast<std::size_t>(axis)] = cut;
        mid_lo[static_cast<std::size_t>(axis)] = cut;
        low = box_between(lo, mid_hi);
        high = box_between(mid_lo, hi);
    }

    // Relies on BOX_FACES listing the positive and then the negative face of each axis, in x, y, z
    // order: axis 1 reads entries 2 and 3. Reordering that table would make these two return the
    // wrong faces.
    BoxFace positive_face() const { return BOX_FACES[static_cast<std::size_t>(2 * axis)]; }
    BoxFace negative_face() const { return BOX_FACES[static_cast<std::size_t>(2 * axis + 1)]; }

    // Exact volume of the block's part inside a box.
    double piece_volume(bool below) const {
        // Full volume divided by the length along the cut axis gives the cross-section, which is
        // then multiplied by the length on the wanted side. For 80 x 70 x 60 cut at x = 40.3: 4200
        // * 40.3 = 169260 below and 4200 * 39.7 = 166740 above.
        double v = 1.0;
        for (int k = 0; k < 3; ++k) v *= dims[static_cast<std::size_t>(k)];
        const double along = dims[static_cast<std::size_t>(axis)];
        return v / along * (below ? cut : along - cut);
    }
};

planning::CubeSpec cube_json(const std::string& name, const Box& box, const std::vector<BoxFace>& neighbour_faces) {
    planning::CubeSpec cube = planning::CubeSpec::from_center(name, box.center, box.size);
    // The neighbour table is optional and has to be created before it is indexed. With an empty
    // face list it exists but marks no face, which is how a piece without neighbours is described.
    cube.neighbors.emplace();
    // The name is arbitrary, as no cube called "other" is built; what matters to these tests is
    // that the face has an entry.
    for (BoxFace face : neighbour_faces) (*cube.neighbors)[face] = "other";
    return cube;
}

struct PieceRun {
    vtkSmartPointer<vtkPolyData> open_piece;
    CapResult caps;
    TenonResult result;
};

// Takes one box through the whole sequence: clip the model, build the caps from both the model and
// the open piece, then add the joints. The intermediate results are kept in the returned struct so
// that tests can look at the contours as well as the final piece.
PieceRun run_piece(vtkPolyData* model, const Box& box, const planning::CubeSpec& cube, const TenonParams& params,
                   vtkPolyData* tenon = default_template()) {
    PieceRun run;
    run.open_piece = clip_by_box(model, box.center, box.size);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line leaves early with a null result piece.
    EXPECT_TRUE(run.open_piece);
    if (!run.open_piece) return run;
    run.caps = build_all_caps(model, run.open_piece, box.center, box.size);
    run.result = apply_tenons_to_part(run.open_piece, cube, tenon, run.caps, params);
    return run;
}

// (u, v) of the piece's points at `depth` along the face's outward normal from the plane
// (positive: out of the piece, negative: into it), rounded to 1e-4 mm.
std::set<std::pair<long long, long long>> uv_at_depth(vtkPolyData* pd, BoxFace face, double plane,
                                                      double depth) {
    const auto frame = face_frame(face);
    // Triangles can repeat a corner, and the set folds those repeats into one entry. Sizes can
    // therefore be read as distinct corners: four tenons with square tips give 16.
    std::set<std::pair<long long, long long>> out;
    for (vtkIdType i = 0; i < pd->GetNumberOfPoints(); ++i) {
        double p[3];
        pd->GetPoint(i, p);
        // Multiplying by the face's sign makes the distance positive outwards on negative faces
        // too, so one depth convention serves both sides of a cut.
        const double d = frame.sign * (p[frame.fixed_idx] - plane);
        // Keys are whole numbers of 1e-4 mm, so 40 mm becomes 400000. Integer keys let the sets
        // from two separately built pieces be compared with plain equality.
        if (std::abs(d - depth) < 1e-4)
            out.insert({std::llround(p[frame.u_idx] * 1e4), std::llround(p[frame.v_idx] * 1e4)});
    }
    return out;
}

// Farthest reach of the piece beyond the face plane, along its outward normal.
double reach(vtkPolyData* pd, BoxFace face, double plane) {
    const auto frame = face_frame(face);
    // Starts far below any real distance so that the first point replaces it; starting from 0
    // would hide a piece that stays short of the plane.
    double out = -1e300;
    for (vtkIdType i = 0; i < pd->GetNumberOfPoints(); ++i) {
        double p[3];
        pd->GetPoint(i, p);
        out = std::max(out, frame.sign * (p[frame.fixed_idx] - plane));
    }
    return out;
}

// The second coordinate runs fastest: grid(3, 3, 1.0) starts (0, 0), (0, 1), (0, 2), (1, 0). It
// has the same order as the candidates made on a face.
std::vector<Uv> grid(int nu, int nv, double step) {
    std::vector<Uv> out;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) out.push_back({i * step, j * step});
    return out;
}

// Gives the four corners without repeating the first, counter-clockwise when u0 < u1 and v0 < v1.
// The returned handle owns the polygon, so callers keep it in a variable while they pass its raw
// pointer on.
geom::GeosGeom rect_polygon(double u0, double v0, double u1, double v1) {
    geom::Ring r(4, 2);
    r << u0, v0, u1, v0, u1, v1, u0, v1;
    return geom::make_polygon(r);
}

}  // namespace

// ---------------------------------------------------------------- template

TEST(TenonTemplate, ShippedTemplateIsAClosedDoubleFrustumWithTenMillimetreBase) {
    vtkPolyData* tenon = default_template();
    ASSERT_TRUE(tenon);
    const auto mesh = indexed(tenon);
    EXPECT_TRUE(geom::edge_report(mesh).closed_manifold());
    // Two halves of 260 cubic millimetres make 520; the positive sign also proves that the faces
    // are wound outwards.
    EXPECT_NEAR(geom::signed_volume(mesh), 2 * HALF_TENON_VOLUME, 1e-3);  // outward

    double b[6];
    tenon->GetBounds(b);
    EXPECT_NEAR(b[0], -5.0, 1e-6);
    EXPECT_NEAR(b[1], 5.0, 1e-6);
    EXPECT_NEAR(b[2], -5.0, 1e-6);
    EXPECT_NEAR(b[3], 5.0, 1e-6);
    EXPECT_NEAR(b[4], -5.0, 1e-6);
    EXPECT_NEAR(b[5], 5.0, 1e-6);

    // Symmetric about z = 0: every point has its mirror; the base ring is the 10 mm square at z = 0.
    std::set<std::array<long long, 3>> keys;
    // Coordinates are rounded to whole units of 1e-5 mm so that a mirrored point can be looked up
    // exactly; 5 mm becomes 500000, the value expected of the base corners below.
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
        keys.insert({std::llround(mesh.V(i, 0) * 1e5), std::llround(mesh.V(i, 1) * 1e5), std::llround(mesh.V(i, 2) * 1e5)});
    int base_corners = 0;
    for (const auto& k : keys) {
        EXPECT_TRUE(keys.count({k[0], k[1], -k[2]})) << k[0] << " " << k[1] << " " << k[2];
        if (k[2] == 0 && std::abs(k[0]) == 500000 && std::abs(k[1]) == 500000) ++base_corners;
    }
    EXPECT_EQ(base_corners, 4);
}

TEST(TenonTemplate, LoadLogsAndBadFilesRaiseTheirMessage) {
    {
        test::LogCapture log;
        auto tenon = load_tenon_template(default_template_path());
        // The counts follow from the shape: three squares of corners make 12 points, and two end
        // squares plus eight side faces, at two triangles each, make 20 cells.
        EXPECT_TRUE(log.any_containing("Tenon template loaded: " + default_template_path().string() + " (12 pts, 20 cells)"));
    }
    const auto dir = test::scratch_dir("tenon_template_bad");
    const auto empty = dir / "empty.stl";
    {
        // A binary STL is an 80-byte header, a 32-bit triangle count and the triangles. A count of
        // zero makes a readable file with nothing in it, a different case from a missing one. The
        // enclosing scope closes the stream, so the bytes are written out before the file is
        // loaded.
        std::ofstream out(empty, std::ios::binary);
        std::string header(80, ' ');
        out.write(header.data(), 80);
        const std::uint32_t zero = 0;
        out.write(reinterpret_cast<const char*>(&zero), 4);
    }
    for (const auto& path : {dir / "missing.stl", empty}) {
        try {
            load_tenon_template(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const morcela::InputError& e) {
            EXPECT_EQ(std::string(e.what()), "Empty or unreadable tenon STL: " + path.string());
            // The path travels as its own field besides the message text, and both have to name
            // the file that failed.
            EXPECT_EQ(e.file(), path);
        }
    }
}

// ---------------------------------------------------------------- helpers

TEST(TenonChain, ChainsShuffledSegmentsIntoOneRing) {
    // A square given out of order, some segments reversed, one degenerate, ends off by 1e-6.
    const std::vector<std::array<Uv, 2>> segments = {
        {Uv{0, 0}, Uv{1, 0}}, {Uv{1, 1}, Uv{1, 0.000001}}, {Uv{0.5, 0.5}, Uv{0.5, 0.5}},
        {Uv{0, 1}, Uv{1, 1}}, {Uv{0, 1}, Uv{0, 0}}};
    // Ends are matched by rounded coordinates, so (1, 0) and (1, 0.000001) count as one corner and
    // the walk runs (0,0), (1,0), (1,1), (0,1). The segment at (0.5, 0.5) starts and ends on the
    // same key and adds no corner. The first point is not repeated at the end.
    const auto ring = tenon_detail::chain_segments_2d(segments);
    ASSERT_TRUE(ring);
    ASSERT_EQ(ring->size(), 4u);
    EXPECT_EQ((*ring)[0], (Uv{0, 0}));
    EXPECT_EQ((*ring)[1], (Uv{1, 0.000001}));  // the last point seen for that key
    // Only the size of the area is checked, so this line does not fix the winding of the ring.
    EXPECT_NEAR(std::abs(signed_area_2d(*ring)), 1.0, 1e-5);

    // Only the ring holding the first segment.
    auto two = segments;
    two.push_back({Uv{5, 5}, Uv{6, 5}});
    two.push_back({Uv{6, 5}, Uv{5, 6}});
    two.push_back({Uv{5, 6}, Uv{5, 5}});
    EXPECT_EQ(tenon_detail::chain_segments_2d(two)->size(), 4u);
}

// A ring needs three distinct corners. The inputs here supply none, two, and then one, and each
// must give an empty result instead of a short ring.
TEST(TenonChain, TooFewPointsGiveNothing) {
    EXPECT_FALSE(tenon_detail::chain_segments_2d({}));
    EXPECT_FALSE(tenon_detail::chain_segments_2d({{Uv{0, 0}, Uv{1, 0}}}));
    EXPECT_FALSE(tenon_detail::chain_segments_2d({{Uv{0, 0}, Uv{0.00001, 0}}}));  // one key after rounding
}

TEST(TenonSpread, SelectionTable) {
    struct Case {
        const char* what;
        std::vector<Uv> candidates;
        int n;
        double separation;
        std::vector<Uv> expected;
    };
    // Corners are sought in the order largest u + v, u - v, v - u and -u - v, and the expected
    // lists keep that order. With five, the centre wins the last place: it is 1.41 from its
    // nearest chosen corner, an edge midpoint only 1. In the last row (5.3, 4.6) leads on u - v
    // but lies 0.5 from (5, 5), so it is passed over.
    const std::vector<Case> cases = {
        {"no candidates", {}, 4, 1.0, {}},
        {"fewer than the limit: all, even close ones", {Uv{0, 0}, Uv{0.1, 0}, Uv{0.2, 0}}, 4, 10.0,
         {Uv{0, 0}, Uv{0.1, 0}, Uv{0.2, 0}}},
        {"limit zero", grid(3, 3, 1.0), 0, 0.5, {}},
        {"one: the largest u + v", grid(3, 3, 1.0), 1, 0.5, {Uv{2, 2}}},
        {"four: the extreme corners", grid(3, 3, 1.0), 4, 0.5, {Uv{2, 2}, Uv{2, 0}, Uv{0, 2}, Uv{0, 0}}},
        {"five: the corners, then the farthest", grid(3, 3, 1.0), 5, 0.5,
         {Uv{2, 2}, Uv{2, 0}, Uv{0, 2}, Uv{0, 0}, Uv{1, 1}}},
        {"a corner closer than the separation is skipped", {Uv{5, 5}, Uv{5.3, 4.6}, Uv{0, 0}, Uv{0, 4}}, 3, 1.0,
         {Uv{5, 5}, Uv{0, 4}, Uv{0, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tenon_detail::select_spread_positions(c.candidates, c.n, c.separation), c.expected) << c.what;
}

TEST(TenonGrid, CandidatesAreAnchoredAtMultiplesOfTheSpacing) {
    const auto frame = face_frame(BoxFace::PositiveX);
    // 70 x 60 cap: inner region [10, 60] x [10, 50] -> u in {20, 40}, v in {20, 40}.
    auto cap = rect_polygon(0, 0, 70, 60);
    // The limit of 10 exceeds the four candidates, so no selection takes place and the list comes
    // back in scan order; the indexed checks below depend on that.
    auto all = tenon_detail::generate_positions_on_face(cap.get(), frame, 12.5, 20.0, 10.0, 5.0, 10);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Xyz{12.5, 20, 20}));  // u outer, v inner
    EXPECT_EQ(all[1], (Xyz{12.5, 20, 40}));
    EXPECT_EQ(all[3], (Xyz{12.5, 40, 40}));

    auto one = tenon_detail::generate_positions_on_face(cap.get(), frame, 12.5, 20.0, 10.0, 5.0, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Xyz{12.5, 40, 40}));  // largest u + v, not the centre

    // Shifted cap: the grid stays on absolute multiples.
    auto shifted = rect_polygon(3, 3, 73, 63);
    // On this face the fixed coordinate is x, so entries 1 and 2 hold u and v. An anchor at the
    // cap's own corner would give 23 and 43 and leave a remainder of 3.
    for (const auto& p : tenon_detail::generate_positions_on_face(shifted.get(), frame, 0.0, 20.0, 10.0, 5.0, 10)) {
        EXPECT_DOUBLE_EQ(std::fmod(p[1], 20.0), 0.0);
        EXPECT_DOUBLE_EQ(std::fmod(p[2], 20.0), 0.0);
    }

    // Grid points a hair farther from the edge than the margin are kept; a hair nearer, dropped.
    EXPECT_EQ(tenon_detail::generate_positions_on_face(cap.get(), frame, 0.0, 20.0, 19.99, 5.0, 10).size(), 4u);
    // It is v that fails: the inner strip runs from 20.01 to 39.99 and holds no multiple of 20,
    // although u = 40 would still fit.
    EXPECT_TRUE(tenon_detail::generate_positions_on_face(cap.get(), frame, 0.0, 20.0, 20.01, 5.0, 10).empty());

    // A cap smaller than twice the margin, or one too narrow for the disc: nothing.
    auto small = rect_polygon(0, 0, 15, 15);
    // The margin taken from both sides leaves a region from 10 to 5, which is empty.
    EXPECT_TRUE(tenon_detail::generate_positions_on_face(small.get(), frame, 0.0, 20.0, 10.0, 5.0, 4).empty());
    auto narrow = rect_polygon(15, 15, 25, 25);  // (20, 20) inside with margin 1, but no room for r = 5.25
    // The margin test passes here, so this covers the separate check for room: a disc of radius
    // 5.25 needs 10.5 mm and the cap offers 10.
    EXPECT_TRUE(tenon_detail::generate_positions_on_face(narrow.get(), frame, 0.0, 20.0, 1.0, 5.0, 4).empty());

    // A spacing that is not positive gives nothing, with a message.
    test::LogCapture log;
    EXPECT_TRUE(tenon_detail::generate_positions_on_face(cap.get(), frame, 0.0, 0.0, 10.0, 5.0, 4).empty());
    EXPECT_TRUE(log.any_containing("spacing must be a positive number"));
}

TEST(TenonGrid, ZonesAreGriddedAndFilteredByTheCap) {
    const auto frame = face_frame(BoxFace::PositiveY);
    auto cap = rect_polygon(0, 0, 70, 60);
    const std::vector<planning::JointZone> zones = {
        {{{0, 0}, {70, 0}, {70, 35}, {0, 35}}, {}},
        {{{0, 40}, {70, 40}, {70, 100}, {0, 100}}, {}},
        {{{0, 0}, {1, 1}}, {}},  // not a polygon
    };
    test::LogCapture log;
    // The margin applies inside each zone, then the cap filters the points. The first zone keeps v
    // between 10 and 25, hence only v = 20; the second keeps v between 50 and 90, hence 60 and 80,
    // and the cap rejects both.
    const auto positions = tenon_detail::positions_from_zones(zones, cap.get(), frame, 7.0, 20.0, 10.0, 5.0, 4);
    // First zone: (20, 20), (40, 20); second: v = 60 lies on the cap's edge, v = 80 outside it.
    ASSERT_EQ(positions.size(), 2u);
    // On a Y face u is x and v is z, with the plane's 7.0 between them.
    EXPECT_EQ(positions[0], (Xyz{20, 7.0, 20}));
    EXPECT_EQ(positions[1], (Xyz{40, 7.0, 20}));
    // Zones are numbered from zero in the message, so 2 is the third entry.
    EXPECT_TRUE(log.any_containing("joint zone 2 skipped"));
    // An empty list means no positions. There is no fallback to the whole cap, which would give
    // four with these same sizes.
    EXPECT_TRUE(tenon_detail::positions_from_zones({}, cap.get(), frame, 7.0, 20.0, 10.0, 5.0, 4).empty());
}

TEST(TenonPlacement, TemplateAxisTurnsOntoEachFace) {
    // The template's +z tip goes along the outward normal, except on negativeZ where it goes inward.
    const Xyz at{1, 2, 3};
    for (BoxFace face : BOX_FACES) {
        // The base scale is 1 and the height scale 2, so mixing up the two would show in the
        // distances below.
        auto placed = tenon_detail::transform_tenon(default_template(), at, face, 1.0, 2.0);
        ASSERT_EQ(placed->GetNumberOfPoints(), default_template()->GetNumberOfPoints());
        Xyz axis = face_frame(face).outward_normal();
        // The shipped template mirrors itself about z = 0, so its halves have the same shape
        // either way round. A custom template that is not symmetric would have its -z half
        // pointing out on this face.
        if (face == BoxFace::NegativeZ) axis = {0, 0, 1};
        // Each template point goes 2 z along the axis (scale 2 on z).
        for (vtkIdType i = 0; i < placed->GetNumberOfPoints(); ++i) {
            // Comparing point i with point i works only because placing the template keeps the
            // order of its points.
            double p[3], q[3];
            placed->GetPoint(i, p);
            default_template()->GetPoint(i, q);
            double along = 0;
            for (int k = 0; k < 3; ++k)
                along += (p[k] - at[static_cast<std::size_t>(k)]) * axis[static_cast<std::size_t>(k)];
            EXPECT_NEAR(along, 2.0 * q[2], 1e-12) << face;
        }
        EXPECT_TRUE(closed_manifold(placed)) << face;
    }
    // A null template yields an empty mesh, not a null pointer, so the result can be queried
    // straight away.
    EXPECT_EQ(tenon_detail::transform_tenon(nullptr, at, BoxFace::PositiveX, 1, 1)->GetNumberOfPoints(), 0);
}

TEST(TenonPlacement, HalvesAreCutExactlyAtThePlane) {
    struct Case {
        BoxFace face;
        double offset;  // template centre moved along the outward normal
        bool outward;
        double footprint_side;
        double volume;
    };
    // A cut 0.08 mm up the upper frustum: side 10 - 6/5 * 0.08.
    const double side = 10.0 - 1.2 * 0.08;
    // Frustum formula h / 3 * (A1 + A2 + sqrt(A1 * A2)) with h = 0.08 and sides 10 and 9.904,
    // about 7.92. Moving the centre 0.08 mm into the solid shifts this slab from the outward half
    // to the inward one: about 252.08 and 267.92 instead of 260 each.
    const double slab = 0.08 / 3.0 * (100.0 + side * side + 10.0 * side);
    const std::vector<Case> cases = {
        {BoxFace::PositiveZ, 0.0, true, 10.0, HALF_TENON_VOLUME},
        {BoxFace::NegativeZ, 0.0, true, 10.0, HALF_TENON_VOLUME},
        {BoxFace::PositiveX, 0.0, false, 10.0, HALF_TENON_VOLUME},
        {BoxFace::NegativeY, -0.08, false, side, HALF_TENON_VOLUME + slab},
        {BoxFace::PositiveY, -0.08, true, side, HALF_TENON_VOLUME - slab},
    };
    for (const auto& c : cases) {
        const auto frame = face_frame(c.face);
        const double plane = 0.0;  // through the origin, so an open half's signed volume is its solid's
        Xyz at{0, 0, 0};
        // The offset is measured along the outward normal, so the sign turns it into a coordinate:
        // -0.08 on negativeY places the centre at y = +0.08, which is inside the solid.
        at[static_cast<std::size_t>(frame.fixed_idx)] = frame.sign * c.offset;
        auto placed = tenon_detail::transform_tenon(default_template(), at, c.face, 1.0, 1.0);
        auto half = tenon_detail::clip_half(placed, c.face, plane, c.outward);
        ASSERT_GT(half->GetNumberOfCells(), 0) << c.face;
        for (vtkIdType i = 0; i < half->GetNumberOfPoints(); ++i) {
            double p[3];
            half->GetPoint(i, p);
            const double d = frame.sign * (p[frame.fixed_idx] - plane);
            // There is no tolerance here: the points made by the cut must lie on the plane or on
            // the kept side to the last bit.
            EXPECT_TRUE(c.outward ? d >= 0 : d <= 0) << c.face;
        }
        auto footprint = tenon_detail::get_exact_footprint(half, c.face, plane);
        ASSERT_TRUE(footprint) << c.face;
        EXPECT_NEAR(geom::area(footprint.get()), c.footprint_side * c.footprint_side, 1e-9) << c.face;
        std::vector<geom::GeosGeom> footprints;
        // Ownership of the polygon moves into the vector, so footprint must not be used after this
        // line.
        footprints.push_back(std::move(footprint));
        const auto rings = tenon_detail::footprint_rings(footprints);
        ASSERT_EQ(rings.size(), 1u);
        // A plane between the template's corner rings also crosses the diagonals of its side
        // triangles, so the square may carry more than four points.
        EXPECT_GE(rings[0].size(), 4u);
        EXPECT_NE(rings[0].front(), rings[0].back());  // open ring

        // Oriented along the outward normal: a tenon faces out of its solid, a socket into its cavity.
        const auto mesh = indexed(tenon_detail::orient_pd_normals(half, frame.outward_normal()));
        const auto report = geom::edge_report(mesh);
        // Open edges are left out of the sum because a half has no face on the plane and is meant
        // to be open there.
        EXPECT_EQ(report.misoriented + report.non_manifold + report.degenerate_faces, 0u) << c.face;
        // A socket's walls face its cavity, so the same shape counts as negative: +260 for a plain
        // tenon and about -267.92 for the socket sunk by 0.08.
        EXPECT_NEAR(geom::signed_volume(mesh), (c.outward ? 1.0 : -1.0) * c.volume, 1e-4) << c.face;
    }
    EXPECT_EQ(tenon_detail::clip_half(nullptr, BoxFace::PositiveX, 0.0, true)->GetNumberOfPoints(), 0);
    EXPECT_FALSE(tenon_detail::get_exact_footprint(nullptr, BoxFace::PositiveX, 0.0));
}

TEST(TenonPlacement, OrientationFollowsTheDirection) {
    auto placed = tenon_detail::transform_tenon(default_template(), {0, 0, 0}, BoxFace::PositiveZ, 1.0, 1.0);
    auto upper = tenon_detail::clip_half(placed, BoxFace::PositiveZ, 0.0, true);
    // Both directions start from the same half, so at least one of them needs its faces turned
    // over.
    for (double sign : {1.0, -1.0}) {
        auto oriented = tenon_detail::orient_pd_normals(upper, {0, 0, sign});
        const auto mesh = indexed(oriented);
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
            const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0)), b = mesh.V.row(mesh.F(f, 1)), c = mesh.V.row(mesh.F(f, 2));
            // Each term is twice a triangle's area vector. Over a closed surface they cancel, but
            // this half lacks its 10 x 10 base, so the sum is 200 along z for outward winding and
            // -200 once flipped.
            sum += (b - a).cross(c - a);
        }
        EXPECT_GT(sum.z() * sign, 0.0);
        // The faces must turn together; a partial flip could still give the right sign above.
        EXPECT_EQ(geom::edge_report(mesh).misoriented, 0u);
    }
}

// ---------------------------------------------------------------- whole pieces

TEST(TenonPieces, MaleAndFemaleMatchAcrossCutsAlongEachAxis) {
    struct Case {
        int axis;
        double cut;
        std::size_t positions;
    };
    // Block 80 x 70 x 60: caps 70 x 60 (4 candidates), 80 x 60 and 80 x 70 (6 each, 4 kept).
    for (const Case& c : {Case{0, 40.3, 4}, Case{1, 35.3, 4}, Case{2, 30.3, 4}}) {
        SCOPED_TRACE("axis " + std::to_string(c.axis));
        SplitBlock block({80, 70, 60}, c.axis, c.cut);
        TenonParams params;  // male_female, defaults
        // In this mode the side of the cut decides the role: the piece with the positive face
        // grows tenons and the one with the negative face gets sockets. A and B are built
        // independently, so matching joints show that the positions depend only on the shared
        // face.
        auto a = run_piece(block.model, block.low, cube_json("A", block.low, {block.positive_face()}), params);
        auto b = run_piece(block.model, block.high, cube_json("B", block.high, {block.negative_face()}), params);
        ASSERT_TRUE(a.result.piece && b.result.piece);
        EXPECT_TRUE(a.caps.contours[block.positive_face()].has_value());

        EXPECT_EQ(a.result.tenon_count, static_cast<int>(c.positions));
        EXPECT_EQ(b.result.tenon_count, 0);  // negative faces are not counted
        EXPECT_TRUE(closed_manifold(a.result.piece));
        EXPECT_TRUE(closed_manifold(b.result.piece));
        const double n = static_cast<double>(c.positions);
        // For the x cut this is 169260 + 4 * 260 = 170300 for A and 166740 - 1040 = 165700 for B.
        EXPECT_NEAR(volume(a.result.piece), block.piece_volume(true) + n * HALF_TENON_VOLUME, 0.05);
        EXPECT_NEAR(volume(b.result.piece), block.piece_volume(false) - n * HALF_TENON_VOLUME, 0.05);

        // Tenon tips 5 mm out of A, socket bottoms 5 mm into B, at the same (u, v).
        const auto tips = uv_at_depth(a.result.piece, block.positive_face(), block.cut, 5.0);
        const auto bottoms = uv_at_depth(b.result.piece, block.negative_face(), block.cut, -5.0);
        EXPECT_EQ(tips.size(), 4 * c.positions);
        EXPECT_EQ(tips, bottoms);
        EXPECT_NEAR(reach(a.result.piece, block.positive_face(), block.cut), 5.0, 1e-5);
        // A reach of zero means that the cap still lies on the plane and the socket walls were not
        // added pointing outwards.
        EXPECT_NEAR(reach(b.result.piece, block.negative_face(), block.cut), 0.0, 1e-5);
    }
}

TEST(TenonPieces, FemaleFemalePutsSocketsOnBothSides) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    TenonParams params;
    params.mode = core::JointMode::FemaleFemale;
    auto a = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveX}), params);
    auto b = run_piece(block.model, block.high, cube_json("B", block.high, {BoxFace::NegativeX}), params);
    EXPECT_EQ(a.result.tenon_count, 4);  // the loose tenons, counted once
    EXPECT_EQ(b.result.tenon_count, 0);
    for (auto* run : {&a, &b}) {
        EXPECT_TRUE(closed_manifold(run->result.piece));
        // The bound is one-sided: it is enough that nothing sticks out, since each piece loses
        // volume here and the loose tenons fill both sockets.
        EXPECT_LT(reach(run->result.piece, run == &a ? BoxFace::PositiveX : BoxFace::NegativeX, block.cut), 1e-5);
    }
    EXPECT_NEAR(volume(a.result.piece), block.piece_volume(true) - 4 * HALF_TENON_VOLUME, 0.05);
    EXPECT_NEAR(volume(b.result.piece), block.piece_volume(false) - 4 * HALF_TENON_VOLUME, 0.05);
    // Depth follows each face's own normal, so -5 means x = 35.3 in A and x = 45.3 in B; the (u,
    // v) sets must still be equal.
    const auto in_a = uv_at_depth(a.result.piece, BoxFace::PositiveX, block.cut, -5.0);
    EXPECT_EQ(in_a.size(), 16u);
    EXPECT_EQ(in_a, uv_at_depth(b.result.piece, BoxFace::NegativeX, block.cut, -5.0));
}

TEST(TenonPieces, ClearanceSinksTheSocketFurther) {
    SplitBlock block({80, 70, 60}, 2, 30.3);
    struct Case {
        core::JointMode mode;
        bool below;  // the piece under the cut (positive face) or above it
    };
    // Both rows pick a side that gets sockets: female_female carves the positive face as well,
    // while male_female carves only the negative one.
    for (const Case& c : {Case{core::JointMode::FemaleFemale, true}, Case{core::JointMode::MaleFemale, false}}) {
        SCOPED_TRACE(core::joint_mode_name(c.mode));
        TenonParams params;
        params.mode = c.mode;
        params.sizes.clearance_mm = 0.08;
        const BoxFace face = c.below ? BoxFace::PositiveZ : BoxFace::NegativeZ;
        const Box& box = c.below ? block.low : block.high;
        auto run = run_piece(block.model, box, cube_json("P", box, {face}), params);
        EXPECT_TRUE(closed_manifold(run.result.piece));
        // The socket copy is centred 0.08 mm inside: its bottom lies 5.08 mm deep.
        EXPECT_TRUE(uv_at_depth(run.result.piece, face, block.cut, -5.0).empty());
        // The shift of 0.08 is far above the 1e-4 mm depth tolerance, so finding 16 corners here
        // and none at 5 mm proves that the bottoms moved.
        EXPECT_EQ(uv_at_depth(run.result.piece, face, block.cut, -5.08).size(), 16u);
        // Opening narrowed to the section 0.08 mm up the frustum: a bit more than a half is carved.
        const double side = 10.0 - 1.2 * 0.08;
        // About 267.92 for each socket instead of 260.
        const double carved = HALF_TENON_VOLUME + 0.08 / 3.0 * (100.0 + side * side + 10.0 * side);
        EXPECT_NEAR(volume(run.result.piece), block.piece_volume(c.below) - 4 * carved, 0.05);
    }
    // The male side is never moved by the clearance.
    TenonParams params;
    params.sizes.clearance_mm = 0.08;
    auto male = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveZ}), params);
    EXPECT_NEAR(reach(male.result.piece, BoxFace::PositiveZ, block.cut), 5.0, 1e-5);
}

TEST(TenonPieces, ResinSizesHalveTheTenon) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    TenonParams params;
    params.sizes.scale = 0.5;
    // With this spacing and margin the 70 x 60 cap offers u from 10 to 60 and v from 10 to 50,
    // thirty candidates, of which the default limit keeps four.
    params.sizes.spacing_mm = 10.0;
    params.sizes.margin_mm = 5.0;
    params.sizes.gap_mm = 0.1;
    auto a = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveX}), params);
    auto b = run_piece(block.model, block.high, cube_json("B", block.high, {BoxFace::NegativeX}), params);
    EXPECT_EQ(a.result.tenon_count, 4);
    EXPECT_TRUE(closed_manifold(a.result.piece));
    EXPECT_TRUE(closed_manifold(b.result.piece));
    // Base 5 mm, height 2.5 mm; the sockets are (base + gap) wide and (height + gap) deep, halved.
    EXPECT_NEAR(reach(a.result.piece, BoxFace::PositiveX, block.cut), 2.5, 1e-5);
    // The gap is added before scaling: (5 + 0.1) / 5 * 0.5 * 5 = 2.55, so the socket is only 0.05
    // mm deeper than the 2.5 mm tenon.
    EXPECT_EQ(uv_at_depth(b.result.piece, BoxFace::NegativeX, block.cut, -(5.0 + 0.1) / 5.0 * 0.5 * 5.0).size(), 16u);
    // Halving all three dimensions divides the volume by eight, 32.5 for each tenon.
    EXPECT_NEAR(volume(a.result.piece), block.piece_volume(true) + 4 * HALF_TENON_VOLUME / 8.0, 0.05);
    // The width factor is 0.505 and applies to two axes, the depth factor is 0.51; together they
    // carve about 33.8 for each socket.
    const double kxy = (10.0 + 0.1) / 10.0 * 0.5, kz = (5.0 + 0.1) / 5.0 * 0.5;
    EXPECT_NEAR(volume(b.result.piece), block.piece_volume(false) - 4 * HALF_TENON_VOLUME * kxy * kxy * kz, 0.05);
    // The tips' corners are 1 mm from a tenon position on a 10 mm grid.
    for (const auto& [u, v] : uv_at_depth(a.result.piece, BoxFace::PositiveX, block.cut, 2.5)) {
        // Adding 1 moves the lower corner onto the grid and the upper one 2 mm past it: for a
        // tenon at 40 the corners 39 and 41 leave remainders 0 and 2.
        const double fu = std::fmod(u * 1e-4 + 1.0, 10.0), fv = std::fmod(v * 1e-4 + 1.0, 10.0);
        EXPECT_TRUE(std::abs(fu) < 1e-6 || std::abs(fu - 2.0) < 1e-6) << u;
        EXPECT_TRUE(std::abs(fv) < 1e-6 || std::abs(fv - 2.0) < 1e-6) << v;
    }
}

TEST(TenonPieces, MaxPerFaceOnePicksTheLargestUPlusV) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    TenonParams params;
    params.sizes.max_per_face = 1;
    auto a = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveX}), params);
    EXPECT_EQ(a.result.tenon_count, 1);
    EXPECT_TRUE(closed_manifold(a.result.piece));
    // Candidates (20|40, 20|40) in (y, z): the tip square is centred at (40, 40).
    const std::set<std::pair<long long, long long>> expected = {
        {380000, 380000}, {420000, 380000}, {420000, 420000}, {380000, 420000}};
    // The tip is 4 mm wide, so it spans 38 to 42, or 380000 to 420000 in units of 1e-4 mm.
    // Comparing the whole set also rules out a second tenon.
    EXPECT_EQ(uv_at_depth(a.result.piece, BoxFace::PositiveX, block.cut, 5.0), expected);
}

TEST(TenonPieces, FacesWithoutJointsGetPlainCaps) {
    SplitBlock block({80, 70, 60}, 1, 35.3);
    struct Case {
        const char* what;
        core::JointMode mode;
        bool neighbour;
        bool with_template;
        bool empty_zones;
    };
    // Each row takes away one condition for joints while the others hold, apart from the mode
    // rows, which change the mode alone. The cut must still be closed with a flat cap.
    const std::vector<Case> cases = {
        {"mode none", core::JointMode::None, true, true, false},
        {"lap joint mode", core::JointMode::LapJoint, true, true, false},
        {"no neighbour", core::JointMode::MaleFemale, false, true, false},
        {"no template", core::JointMode::MaleFemale, true, false, false},
        {"empty zone list", core::JointMode::MaleFemale, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TenonParams params;
        params.mode = c.mode;
        auto cube = cube_json("A", block.low, c.neighbour ? std::vector<BoxFace>{BoxFace::PositiveY} : std::vector<BoxFace>{});
        // An entry with an empty list differs from no entry: without one the whole cap is gridded,
        // as in the tests above, while an empty list asks for no joints on this face.
        if (c.empty_zones) cube.tenon_zones[BoxFace::PositiveY] = std::vector<planning::JointZone>{};
        // The null template has to be passed explicitly, because leaving the argument out would
        // bring in the shipped one.
        auto run = run_piece(block.model, block.low, cube, params, c.with_template ? default_template() : nullptr);
        EXPECT_EQ(run.result.tenon_count, 0);
        EXPECT_TRUE(closed_manifold(run.result.piece));
        EXPECT_NEAR(volume(run.result.piece), block.piece_volume(true), 0.05);
        EXPECT_NEAR(reach(run.result.piece, BoxFace::PositiveY, block.cut), 0.0, 1e-5);
    }
}

TEST(TenonPieces, ZonesGiveBothSidesTheSamePositions) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    // Zones in (y, z) of the shared face; the second reaches past the block.
    const std::vector<planning::JointZone> zones = {{{{0, 0}, {70, 0}, {70, 35}, {0, 35}}, {}},
                                                    {{{0, 40}, {70, 40}, {70, 100}, {0, 100}}, {}}};
    TenonParams params;
    auto ca = cube_json("A", block.low, {BoxFace::PositiveX});
    ca.tenon_zones[BoxFace::PositiveX] = zones;
    auto cb = cube_json("B", block.high, {BoxFace::NegativeX});
    // The same polygons serve both cubes unmirrored, because opposite faces of an axis share their
    // (u, v) axes.
    cb.tenon_zones[BoxFace::NegativeX] = zones;
    auto a = run_piece(block.model, block.low, ca, params);
    auto b = run_piece(block.model, block.high, cb, params);
    EXPECT_EQ(a.result.tenon_count, 2);
    EXPECT_TRUE(closed_manifold(a.result.piece));
    EXPECT_TRUE(closed_manifold(b.result.piece));
    const auto tips = uv_at_depth(a.result.piece, BoxFace::PositiveX, block.cut, 5.0);
    // Two tenons with four tip corners each, both from the first zone; the second zone's points
    // fall on the cap's edge or beyond it.
    EXPECT_EQ(tips.size(), 8u);
    EXPECT_EQ(tips, uv_at_depth(b.result.piece, BoxFace::NegativeX, block.cut, -5.0));
}

TEST(TenonPieces, CapTooSmallForATenonStaysPlain) {
    // The cap is 15 x 15, too small for the default margin on both sides. A neighbour is present,
    // so size alone prevents the joint.
    SplitBlock block({40, 15, 15}, 0, 20.3);
    auto a = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveX}), TenonParams{});
    EXPECT_EQ(a.result.tenon_count, 0);
    EXPECT_TRUE(closed_manifold(a.result.piece));
    EXPECT_NEAR(volume(a.result.piece), block.piece_volume(true), 0.01);
}

TEST(TenonPieces, CapWithoutExactContourUsesThePolygonPath) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    auto open = clip_by_box(block.model, block.low.center, block.low.size);
    CapResult caps = build_all_caps(block.model, open, block.low.center, block.low.size);
    ASSERT_TRUE(caps.contours[BoxFace::PositiveX].has_value());
    // The check above shows that there was a contour to remove, so clearing it really changes the
    // route taken. The cap polygons remain, and the piece must gain the same 1040 as with
    // contours.
    caps.contours = {};  // the fallback: holes by polygon difference
    const auto result = apply_tenons_to_part(open, cube_json("A", block.low, {BoxFace::PositiveX}), default_template(),
                                             caps, TenonParams{});
    EXPECT_EQ(result.tenon_count, 4);
    EXPECT_TRUE(closed_manifold(result.piece));
    EXPECT_NEAR(volume(result.piece), block.piece_volume(true) + 4 * HALF_TENON_VOLUME, 0.05);
}

TEST(TenonPieces, NothingToDoOrOnlyExtraGeometry) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    auto open = clip_by_box(block.model, block.low.center, block.low.size);
    const auto cube = cube_json("A", block.low, {BoxFace::PositiveX});

    // No caps and no extra geometry: the piece itself.
    auto same = apply_tenons_to_part(open, cube, default_template(), CapResult{}, TenonParams{});
    // Compares pointers: the input object itself comes back, not a copy. A caller that changes the
    // result in this case changes the piece it passed in.
    EXPECT_EQ(same.piece.Get(), open.Get());
    EXPECT_EQ(same.tenon_count, 0);

    // Extra geometry alone is welded as it is.
    auto extra = geom::to_polydata(test::extrude(test::rect_ring(200, 0, 210, 10), {}, {0.0, 10.0}));
    // The null entry in the list has to be skipped. The extra block sits at x = 200, away from the
    // piece, so the cell counts simply add up; the cut stays open because no caps were supplied.
    auto welded = apply_tenons_to_part(open, cube, default_template(), CapResult{}, TenonParams{}, {nullptr, extra});
    EXPECT_EQ(welded.tenon_count, 0);
    EXPECT_EQ(welded.piece->GetNumberOfCells(), open->GetNumberOfCells() + extra->GetNumberOfCells());

    // A null piece is handed back.
    EXPECT_EQ(apply_tenons_to_part(nullptr, cube, default_template(), CapResult{}, TenonParams{}).piece.Get(), nullptr);
}

TEST(TenonPieces, ColourAndProvenanceReachTheAddedFaces) {
    SplitBlock block({80, 70, 60}, 0, 40.3);
    auto open = clip_by_box(block.model, block.low.center, block.low.size);
    // Colour and provenance are set before the joints are added, so the added faces must carry
    // both arrays too if the welded mesh is to keep them.
    set_uniform_cell_rgb(open, {10, 20, 30});
    set_no_provenance_cells(open);
    const auto caps = build_all_caps(block.model, open, block.low.center, block.low.size);
    TenonParams params;
    params.tenon_color = geom::Rgb{200, 100, 50};
    auto result = apply_tenons_to_part(open, cube_json("A", block.low, {BoxFace::PositiveX}), default_template(), caps, params);
    EXPECT_TRUE(closed_manifold(result.piece));
    const auto mesh = geom::from_polydata(result.piece);
    ASSERT_TRUE(mesh.has_rgb());
    ASSERT_TRUE(mesh.has_src_tri());
    const auto added = std::count(mesh.face_rgb.begin(), mesh.face_rgb.end(), geom::Rgb{200, 100, 50});
    // Faces in the tenon colour plus the original cells make up the whole mesh, so the cap around
    // the tenons takes that colour as well as the tenons themselves.
    EXPECT_EQ(static_cast<vtkIdType>(added) + open->GetNumberOfCells(), result.piece->GetNumberOfCells());
}

TEST(TenonPieces, HalfWithoutFootprintIsDroppedAndThePieceStaysClosed) {
    // A custom template made of one triangle: its cut at the face plane is a single segment.
    geom::IndexedMesh sliver;
    sliver.V.resize(3, 3);
    // The triangle crosses z = 0 from (-2.5, 0) to (2.5, 0), a line without area, so no footprint
    // polygon can be made from the cut.
    sliver.V << -5, -5, -5, 5, -5, -5, 0, 5, 5;
    sliver.F.resize(1, 3);
    sliver.F << 0, 1, 2;
    auto tenon = geom::to_polydata(sliver);
    SplitBlock block({80, 70, 60}, 2, 30.3);
    test::LogCapture log;
    auto run = run_piece(block.model, block.low, cube_json("A", block.low, {BoxFace::PositiveZ}), TenonParams{}, tenon);
    EXPECT_EQ(run.result.tenon_count, 4);  // positions are counted before their geometry is built
    EXPECT_TRUE(closed_manifold(run.result.piece));
    // The volume is that of the plain block part, 80 * 70 * 30.3 = 169680: the cap gets no hole
    // when its tenon is dropped, otherwise the piece would be left open.
    EXPECT_NEAR(volume(run.result.piece), block.piece_volume(true), 0.05);
    EXPECT_TRUE(log.any_containing("A: no footprint for the tenon on positiveZ; skipped"));
}

TEST(TenonPieces, ConcurrentCallsGiveTheSamePiece) {
    SplitBlock block({80, 70, 60}, 2, 30.3);
    auto open = clip_by_box(block.model, block.low.center, block.low.size);
    const auto caps = build_all_caps(block.model, open, block.low.center, block.low.size);
    const auto cube = cube_json("A", block.low, {BoxFace::PositiveZ});
    const auto reference = geom::from_polydata(apply_tenons_to_part(open, cube, default_template(), caps, {}).piece);
    // Sized before the threads start, so the elements never move while the threads hold references
    // to them, and each thread writes only its own slot.
    std::vector<geom::IndexedMesh> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] {
            // Each thread its own caps (GEOS geometries belong to one thread at a time).
            const auto own = build_all_caps(block.model, open, block.low.center, block.low.size);
            // The open piece, the cube and the template are shared by the threads and must only be
            // read here; just the caps are private.
            r = geom::from_polydata(apply_tenons_to_part(open, cube, default_template(), own, {}).piece);
        });
    // The results may be read only after the joins.
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        // Exact equality covers the order of points and faces as well as their values, so a result
        // that varied between runs would fail even if its shape were right.
        EXPECT_EQ(r.V, reference.V);
        EXPECT_EQ(r.F, reference.F);
    }
}
