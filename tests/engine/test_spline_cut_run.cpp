// The closed cut's run (shift retries, pre-cut) and the spline pieces written through the cut
// output session: named by decreasing volume, closed, each with its own provenance; a failed
// write leaves the body and the Workzone as they were.
#include "spline/cut_run.hpp"
#include "spline/piece_output.hpp"

#include "core/piece_files.hpp"
#include "cut_by_plane/cut_output.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "paint/paint_layer.hpp"
#include "surfacic/piece_io.hpp"

#include "bench_mesh.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkDataArray.h>

#include <cmath>
#include <set>

using namespace morcela;
using namespace morcela::spline;
namespace fs = std::filesystem;

namespace {

// The 24 samples sit 15 degrees apart and stop at 345, so the first point is not repeated at the
// end of the loop. Every point has the centre's z, which lets a later move along z be read from a
// single point.
PatchPtr disc_membrane(const Vec3& centre, double radius) {
    Eigen::MatrixX3d loop(24, 3);
    for (int i = 0; i < 24; ++i) {
        const double a = 2.0 * M_PI * i / 24.0;
        loop.row(i) = (centre + radius * Vec3(std::cos(a), std::sin(a), 0.0)).transpose();
    }
    return build_patch_surface(loop, 100.0);
}

// Offset of a trial membrane from the one first given, along z.
double lift(const PatchPtr& trial, const PatchPtr& given) { return trial->points(0, 2) - given->points(0, 2); }

// Stands in for the cut engine: it computes no geometry, notes what each call received and refuses
// on a script. Fill given before the run with one membrane per patch, since the engine indexes it
// by patch. The engine holds a pointer to this object, so the recorder must outlive it and stay
// where it is.
struct Recorder {
    std::vector<std::vector<double>> lifts;  // per call, per membrane
    std::vector<PatchPtr> given;
    std::vector<std::optional<TenonSettings>> tenons;
    std::vector<double> gaps;
    // Per call: the membrane refused (with retry_shift), or -1 for a result.
    std::vector<int> refuse;
    bool shift = true;

    PatchCutEngine engine() {
        return [this](const geom::IndexedMesh&, const std::vector<PatchPtr>& patches, const std::optional<geom::Rgb>&,
                      double half_gap, std::shared_ptr<PatchReuse>, const CancelProbe&,
                      const std::optional<TenonSettings>& tenon) {
            std::vector<double> l;
            for (std::size_t i = 0; i < patches.size(); ++i) l.push_back(lift(patches[i], given[i]));
            // Taken before the push below, so the first call is number 0. The inputs are recorded
            // before the refusal is decided, which makes refused attempts count in lifts, tenons
            // and gaps too.
            const std::size_t call = lifts.size();
            lifts.push_back(l);
            tenons.push_back(tenon);
            gaps.push_back(half_gap);
            // Calls past the end of refuse succeed: with {1, 0}, calls 0 and 1 are refused and
            // call 2 returns a result.
            const int refused = call < refuse.size() ? refuse[call] : -1;
            if (refused >= 0) {
                SplineCutError e("the membrane grazes the skin");
                if (shift) e.retry_shift = true;
                e.patch_index = refused;
                // The curve's index carries the call number, so a test can tell which attempt the
                // reported curves came from.
                e.section_curves = {SectionCurve{int(call), {}, false, 0}};
                throw e;
            }
            PatchCutResult r;
            r.pieces.resize(2);
            return r;
        };
    }
};

// The mesh stays empty because the recorder ignores its mesh argument. Each patch gets an outward
// direction of +z, the axis that lift() measures; another direction would make the recorded lifts
// wrong. A tenon is set so that a run that drops it can be noticed.
ClosedRunRequest request_for(const std::vector<PatchPtr>& patches) {
    ClosedRunRequest r;
    r.mesh = std::make_shared<geom::IndexedMesh>();
    r.patches = patches;
    for (std::size_t i = 0; i < patches.size(); ++i) r.outward.push_back(Vec3(0, 0, 1));
    r.tenon = TenonSettings{};
    return r;
}

}  // namespace

TEST(SplineCutRun, GrazingCurveIsShiftedOutwardSixTimesThenRefused) {
    const auto membrane = disc_membrane(Vec3::Zero(), 10.0);
    Recorder rec;
    rec.given = {membrane};
    // Six refusals for membrane 0, one per allowed attempt. A seventh call would find the script
    // used up and succeed, and the test would then stop at FAIL().
    rec.refuse = {0, 0, 0, 0, 0, 0};
    std::vector<int> percents;
    test::LogCapture log;
    try {
        run_closed_cut(request_for({membrane}), [&](const RunStep& s) { percents.push_back(s.percent); }, {}, nullptr,
                       rec.engine());
        FAIL() << "a refusal was expected";
    } catch (const SplineCutError& e) {
        ASSERT_TRUE(e.shift_exhausted.has_value());
        // The first attempt is unshifted, so six attempts hold five shifts of 0.1 mm, hence 0.5
        // and not 0.6.
        EXPECT_NEAR(*e.shift_exhausted, 0.5, 1e-12);
        ASSERT_TRUE(e.original_curves.has_value());
        ASSERT_EQ(e.original_curves->size(), 1u);
        EXPECT_EQ(e.original_curves->front().index, 0);  // the section of the unshifted attempt
    }
    ASSERT_EQ(rec.lifts.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(rec.lifts[k][0], 0.1 * double(k), 1e-9) << k;
    // The values match 10 + 80 * k / 6 cut down to a whole number: k = 2 gives 36.67, so 36, and k
    // = 5 gives 76.67, so 76.
    EXPECT_EQ(percents, (std::vector<int>{10, 23, 36, 50, 63, 76}));
    // The message pairs the attempt just refused with the shift used for the next one: attempt 1
    // itself ran at 0.
    EXPECT_TRUE(log.any_containing("attempt 1/6, sheet shifted by 0.10 mm"));
    EXPECT_TRUE(log.any_containing("attempt 5/6, sheet shifted by 0.50 mm"));
}

TEST(SplineCutRun, EachCurveIsShiftedOnlyForItsOwnRefusals) {
    const auto a = disc_membrane(Vec3::Zero(), 10.0), b = disc_membrane(Vec3(50, 0, 0), 10.0);
    Recorder rec;
    rec.given = {a, b};
    // Call 0 refuses b and call 1 refuses a, so the lifts (a, b) go (0, 0), then (0, 0.1), then
    // (0.1, 0.1), where the cut succeeds.
    rec.refuse = {1, 0};
    test::LogCapture log;
    const auto out = run_closed_cut(request_for({a, b}), {}, {}, nullptr, rec.engine());
    ASSERT_EQ(rec.lifts.size(), 3u);
    EXPECT_NEAR(rec.lifts[1][1], 0.1, 1e-9);
    EXPECT_NEAR(rec.lifts[1][0], 0.0, 1e-9);
    EXPECT_NEAR(rec.lifts[2][0], 0.1, 1e-9);
    EXPECT_NEAR(rec.lifts[2][1], 0.1, 1e-9);
    ASSERT_EQ(out.trial.size(), 2u);
    EXPECT_NEAR(lift(out.trial[0], a), 0.1, 1e-9);
    EXPECT_TRUE(log.any_containing("cut obtained at attempt 3/6, shifts [0.10, 0.10] mm"));

    // A last-attempt refusal of a curve never refused before: no shift to report.
    Recorder late;
    late.given = {a, b};
    // b is refused five times, then a on the sixth and last attempt. The shift reported is that of
    // the curve refused last, so it is a's 0 and not what b had gathered. The -1.0 below separates
    // a reported zero from no value at all.
    late.refuse = {1, 1, 1, 1, 1, 0};
    try {
        run_closed_cut(request_for({a, b}), {}, {}, nullptr, late.engine());
        FAIL();
    } catch (const SplineCutError& e) {
        EXPECT_EQ(e.shift_exhausted.value_or(-1.0), 0.0);
    }
}

TEST(SplineCutRun, PlainRefusalEndsAtOnceAndPreCutRunsWithoutTenon) {
    const auto membrane = disc_membrane(Vec3::Zero(), 10.0);
    Recorder rec;
    rec.given = {membrane};
    rec.refuse = {0};
    // Without retry_shift the refusal must leave the run after one engine call, although five
    // attempts remain.
    rec.shift = false;
    EXPECT_THROW(run_closed_cut(request_for({membrane}), {}, {}, nullptr, rec.engine()), SplineCutError);
    EXPECT_EQ(rec.lifts.size(), 1u);

    Recorder pre;
    pre.given = {membrane};
    auto request = request_for({membrane});
    // This half gap alone turns the request into a pre-cut. The request still carries its tenon,
    // yet the engine must receive none, and the only progress step is PreCut.
    request.half_gap = JOINED_HALF_GAP_MM;
    std::vector<RunStep::Kind> kinds;
    run_closed_cut(request, [&](const RunStep& s) { kinds.push_back(s.kind); }, {}, nullptr, pre.engine());
    ASSERT_EQ(pre.tenons.size(), 1u);
    EXPECT_FALSE(pre.tenons[0].has_value());
    EXPECT_DOUBLE_EQ(pre.gaps[0], JOINED_HALF_GAP_MM);
    EXPECT_EQ(kinds, (std::vector<RunStep::Kind>{RunStep::Kind::PreCut}));
}

TEST(SplineCutRun, OutwardPointsAwayFromTheBodyCentre) {
    geom::IndexedMesh box;
    box.V.resize(2, 3);
    // Two opposite corners are enough to put the centre at the origin. Both discs are wound the
    // same way, so the opposite signs expected below can't come from the winding of the loops.
    box.V << -10, -10, -10, 10, 10, 10;
    const auto below = disc_membrane(Vec3(0, 0, -5), 3.0), above = disc_membrane(Vec3(0, 0, 5), 3.0);
    const auto out = outward_directions({below, above}, box);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[0].z(), 0.0);
    EXPECT_GT(out[1].z(), 0.0);
}

// ---- Pieces on disk ----

namespace {

struct Painted {
    vtkSmartPointer<vtkPolyData> pd;
    geom::IndexedMesh mesh;
    double volume = 0.0;
    Vec3 lo, hi;
};

// Red repeats every 7 faces and green every 5, so a colour comes back only after 35 faces: faces 1
// and 36 both give (70, 170, 90). A face matched to a nearby wrong triangle therefore shows up as
// a wrong colour.
geom::Rgb paint_of(std::int32_t face) { return {std::uint8_t(40 + face % 7 * 30), std::uint8_t(200 - face % 5 * 30), 90}; }

// A real body with a colour per face and the identity provenance, as a painted body is loaded.
std::optional<Painted> painted(const std::string& name) {
    const auto path = test::shared_mesh(name);
    if (!path) return std::nullopt;
    Painted b;
    b.mesh = geom::from_polydata(io::read_piece_polydata(*path));
    b.mesh.face_rgb.resize(std::size_t(b.mesh.F.rows()));
    b.mesh.src_tri.resize(std::size_t(b.mesh.F.rows()));
    for (Eigen::Index f = 0; f < b.mesh.F.rows(); ++f) {
        b.mesh.src_tri[std::size_t(f)] = std::int32_t(f);
        b.mesh.face_rgb[std::size_t(f)] = paint_of(std::int32_t(f));
    }
    // Built after the loop, so that the polydata is made from a mesh that already has its colours
    // and provenance.
    b.pd = geom::to_polydata(b.mesh);
    b.volume = geom::signed_volume(b.mesh);
    b.lo = b.mesh.V.colwise().minCoeff().transpose();
    b.hi = b.mesh.V.colwise().maxCoeff().transpose();
    return b;
}

PatchPtr section_membrane(const geom::IndexedMesh& mesh, double fraction) {
    // The longest side of the bounding box. The lengths given to the loop are fractions of it, so
    // they follow the scale of the body.
    const double size = (mesh.V.colwise().maxCoeff() - mesh.V.colwise().minCoeff()).maxCoeff();
    const double margin = MARGIN_RATIO * size;
    return build_patch_surface(bench::drawn_section_loop(mesh, fraction, 0.1 * margin, 0.2 * margin), size);
}

std::vector<vtkSmartPointer<vtkPolyData>> open_pieces(const Painted& body) {
    CreationPlane plane;
    plane.normal = Vec3(0, -1, 0);
    plane.u = Vec3(1, 0, 0);
    plane.v = Vec3(0, 0, 1);
    const double w = body.hi.x() - body.lo.x(), zc = body.lo.z() + 0.437 * (body.hi.z() - body.lo.z());
    std::vector<Vec3> line;
    for (int i = 0; i <= 40; ++i) {
        // The 41 points run from about 0.48 w before the body to 0.52 w past it, so the line
        // crosses the full width. Its height waves by 0.04 w around 43.7 % of the body's height.
        const double x = body.lo.x() - 0.5 * w + 2.0 * w * (i + 0.3183) / 40.0;
        line.emplace_back(x, 0.0, zc + 0.04 * w * std::sin(9.0 * x / w));
    }
    const std::array<double, 6> bounds{body.lo.x(), body.hi.x(), body.lo.y(), body.hi.y(), body.lo.z(), body.hi.z()};
    return run_spline_cut(body.pd, line, plane, bounds).pieces;
}

// A Workzone holding the body file, as the window leaves it before a cut.
struct Zone {
    fs::path root;
    fs::path body;
    explicit Zone(const std::string& name, const Painted& b) {
        root = test::scratch_dir(name);
        // Clears what an interrupted run may have left, which listing() would otherwise count.
        fs::remove_all(root);
        fs::create_directories(root);
        body = root / "part.ply";
        surfacic::export_piece(b.pd, body);
    }
    ~Zone() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Every file of the Workzone (an empty folder left behind counts as nothing).
    std::set<std::string> listing() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
        return out;
    }
};

// Writes the pieces as the window does: session with backup, staged, finalized, body removed.
std::vector<fs::path> write_cut(const Zone& zone, const std::vector<vtkSmartPointer<vtkPolyData>>& pieces) {
    // The backup comes first because the body's file is gone once the cut is finalized. The paths
    // returned are expected in piece order: expect_pieces takes entry i as piece i + 1.
    cut_by_plane::CutOutputSession session(zone.root, zone.body);
    session.backup_source();
    stage_spline_pieces(session, pieces);
    auto written = session.finalize();
    session.discard_work_files();
    return written;
}

// Every piece closed, volumes adding up, the faces that come from the body painted as their
// source triangle was, and the pieces named -001, -002... by decreasing volume.
void expect_pieces(const std::vector<fs::path>& written, const Painted& body, const std::string& what) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_GE(written.size(), 2u) << what;
    double sum = 0.0, previous = 1e300;
    for (std::size_t i = 0; i < written.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "part-%03d.ply", int(i + 1));
        EXPECT_EQ(written[i].filename().string(), name) << what;
        const auto piece = geom::from_polydata(io::read_piece_polydata(written[i]));
        const auto report = geom::edge_report(piece);
        EXPECT_TRUE(report.closed_manifold()) << what << " " << name;
        const double v = geom::signed_volume(piece);
        // The small relative slack lets two pieces of equal volume pass in either order despite
        // rounding.
        EXPECT_LE(v, previous * (1 + 1e-9)) << what;
        previous = v;
        sum += v;
        ASSERT_EQ(piece.face_rgb.size(), std::size_t(piece.F.rows())) << what;
        ASSERT_EQ(piece.src_tri.size(), std::size_t(piece.F.rows())) << what << ": the piece's own provenance";
        long painted_faces = 0;
        for (Eigen::Index f = 0; f < piece.F.rows(); ++f) {
            const auto src = piece.src_tri[std::size_t(f)];
            // A negative source marks a face that comes from no triangle of the body, so there is
            // no paint to compare it with.
            if (src < 0) continue;
            ASSERT_LT(src, body.mesh.F.rows()) << what;
            // The source index can be given straight to paint_of because painted() numbered each
            // body face with its own index.
            EXPECT_EQ(piece.face_rgb[std::size_t(f)], paint_of(src)) << what << " face " << f;
            ++painted_faces;
        }
        // Without this check, a piece whose faces all had negative sources would pass with no
        // colour compared.
        EXPECT_GT(painted_faces, 0) << what;
    }
    EXPECT_NEAR(sum, body.volume, 1e-4 * std::abs(body.volume)) << what;
}

}  // namespace

TEST(SplinePieceOutput, ClosedAndOpenCutsWriteClosedPaintedPiecesByDecreasingVolume) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes not present";
    const auto body = painted("fandisk_13k.stl");
    ASSERT_TRUE(body);

    {
        Zone zone("spline_pieces_closed", *body);
        const auto mesh = std::make_shared<const geom::IndexedMesh>(body->mesh);
        ClosedRunRequest request;
        request.mesh = mesh;
        request.patches = {section_membrane(body->mesh, 0.563)};
        request.outward = outward_directions(request.patches, body->mesh);
        // No engine is passed, so the default one runs and cuts the mesh for real.
        const auto run = run_closed_cut(request);
        ASSERT_FALSE(run.result.joined);
        const auto written = write_cut(zone, pieces_polydata(run.result.pieces));
        expect_pieces(written, *body, "closed");
        EXPECT_FALSE(fs::exists(zone.body));
        bool backed_up = false;
        // Only the start of the name is compared, so the backup may carry a suffix.
        for (const auto& e : fs::directory_iterator(zone.root / "_backup"))
            backed_up = backed_up || e.path().filename().string().starts_with("part");
        EXPECT_TRUE(backed_up);
    }
    {
        Zone zone("spline_pieces_open", *body);
        const auto pieces = open_pieces(*body);
        ASSERT_EQ(colour_kind(pieces.front()), ColourKind::Cell);
        expect_pieces(write_cut(zone, pieces), *body, "open");
    }
}

TEST(SplinePieceOutput, FailedWriteLeavesBodyAndWorkzoneAsTheyWere) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes not present";
    const auto body = painted("anchor_1k.stl");
    ASSERT_TRUE(body);
    Zone zone("spline_pieces_failed", *body);
    const auto before = zone.listing();
    const auto pieces = open_pieces(*body);
    ASSERT_GE(pieces.size(), 2u);
    fs::path tmp;
    {
        cut_by_plane::CutOutputSession session(zone.root, zone.body);
        ASSERT_TRUE(session.backup_source());
        // Kept outside the block so that the folder can be looked for once the session is
        // destroyed.
        tmp = session.tmp_dir();
        int calls = 0;
        const PieceWriter failing = [&](vtkPolyData* piece, const fs::path& path, ColourKind kind,
                                        const std::optional<Eigen::Matrix4d>& xform) {
            // The first piece is really written and the second throws, so the failure comes with
            // one piece already staged. That is why at least two pieces are required above.
            if (++calls == 2) throw std::runtime_error("disk full");
            write_spline_piece(piece, path, kind, xform);
        };
        EXPECT_THROW(stage_spline_pieces(session, pieces, std::nullopt, failing), std::runtime_error);
        EXPECT_TRUE(session.has_pieces());  // the first one was staged
        session.abandon();
        EXPECT_FALSE(session.has_pieces());
    }
    EXPECT_FALSE(fs::exists(tmp));
    // Also shows that the backup made by the session is gone, since the listing covers subfolders.
    // Only files are compared, so an empty backup folder would pass.
    EXPECT_EQ(zone.listing(), before);
    EXPECT_EQ(geom::from_polydata(io::read_piece_polydata(zone.body)).F.rows(), body->mesh.F.rows());
}
