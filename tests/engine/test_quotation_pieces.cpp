/*
 * Runs the piece analysis on small solids written to scratch folders and checks the entries, error
 * lines, print copies, pictures and JSON that come out. A test writes its STL files, fills an
 * AnalysisRequest with those paths and, where cut faces matter, with the boxes named like the
 * files, then passes it to analyze_workzone. Pictures are not rendered: the factory builds a maker
 * that records its calls in vectors owned by the test, readable after the maker is gone. One test
 * takes its pieces from the real split engine, and another lays a tenon without the analysis.
 */
#include "quotation/pieces.hpp"

#include "core/json_io.hpp"
#include "core/utils.hpp"
#include "file_text.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/ply.hpp"
#include "quotation_fixtures.hpp"
#include "surfacic/split_runner.hpp"
#include "box_fixtures.hpp"
#include "grid_box.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkPolyData.h>

#include <algorithm>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Records what it is asked to draw, writes small placeholder files, and fails on request.
struct FakePictures : PictureMaker {
    // What one piece() call was given, copied because the arguments are only borrowed for the
    // call. caps and bed are counted in triangles: one rectangular face of a cuboid makes two
    // entries.
    struct Piece {
        fs::path path;
        std::vector<int> caps, bed;
        geom::Rgb colour;
        vtkIdType cells = 0;
    };
    std::vector<Piece>* pieces;
    std::vector<std::vector<PictureItem>>* overviews;
    std::string fail_on;  // a file name whose picture fails

    void piece(vtkPolyData* polydata, const std::vector<int>& caps, const fs::path& path, const geom::Rgb& colour,
               const std::vector<int>& bed, const std::optional<fs::path>& back) override {
        // Fails before anything is recorded or written, so a refused picture leaves neither an
        // entry in `pieces` nor a file on disk.
        if (path.filename() == fail_on) throw std::runtime_error("no paint left");
        pieces->push_back({path, caps, bed, colour, polydata->GetNumberOfCells()});
        test::write_all(path, "png");
        if (back) test::write_all(*back, "png");
    }
    void overview(const std::vector<PictureItem>& items, const fs::path& path, const std::optional<fs::path>& back) override {
        overviews->push_back(items);
        test::write_all(path, "png");
        if (back) test::write_all(*back, "png");
    }
};

// Keeps the records of the makers it hands out. The factory captures `this` and its makers point
// into the two vectors, so this object has to stay in place and outlive the analysis that uses the
// factory.
struct Pictures {
    std::vector<FakePictures::Piece> pieces;
    std::vector<std::vector<PictureItem>> overviews;
    std::string fail_on;
    PictureFactory factory() {
        return [this]() -> std::unique_ptr<PictureMaker> {
            auto maker = std::make_unique<FakePictures>();
            maker->pieces = &pieces;
            maker->overviews = &overviews;
            // Copied when the analysis asks for a maker, so a test sets fail_on before
            // analyze_workzone runs; a later change would not reach a maker already built.
            maker->fail_on = fail_on;
            return maker;
        };
    }
};

bool has_error(const Analysis& a, const std::string& text) {
    return std::find(a.errors.begin(), a.errors.end(), text) != a.errors.end();
}

// Two pieces filling two boxes side by side along X, and a third box beyond Y with nothing in it.
struct TwoBoxes {
    fs::path wz;
    fs::path a, b;
    // The boxes meet at X = 10, which makes +X of the first piece and -X of the second the only
    // cut faces. The names tie in with the files: 0.0.0_1.stl belongs to box 0.0.0.
    CutBoxes boxes{{"0.0.0", {{0, 0, 0}, {10, 10, 10}}}, {"1.0.0", {{10, 0, 0}, {20, 10, 10}}}};
    explicit TwoBoxes(const std::string& name) : wz(test::scratch_dir(name)) {
        a = wz / "splits_m" / "0.0.0_1.stl";
        b = wz / "splits_m" / "1.0.0_1.stl";
        test::write_piece(a, test::cuboid({0, 0, 0}, {10, 10, 10}));
        test::write_piece(b, test::cuboid({10, 0, 0}, {20, 10, 10}));
    }
    AnalysisRequest request() const {
        AnalysisRequest r;
        r.workzone = wz;
        // With b listed first, id 1 for 0.0.0_1.stl can only come from the analysis ordering the
        // files itself.
        r.piece_files = {b, a};
        r.boxes = boxes;
        r.cut_size = Vec3{100, 100, 100};
        return r;
    }
};

TEST(PieceAnalysis, TwoNeighbourPiecesAreMeasuredLaidJoinedAndPictured) {
    TwoBoxes two("pieces_two_boxes");
    Pictures pictures;
    const Analysis a = analyze_workzone(two.request(), pictures.factory());
    ASSERT_EQ(a.pieces.size(), 2u);
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
    const PieceEntry& first = a.pieces[0];
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.file, "splits_m/0.0.0_1.stl");
    EXPECT_EQ(*first.cube, "0.0.0");
    EXPECT_EQ(*first.size_mm, (Vec3{10, 10, 10}));
    EXPECT_EQ(*first.volume_mm3, 1000.0);
    EXPECT_EQ(*first.triangles, 12);
    ASSERT_EQ(first.cut_faces->size(), 1u) << "only the face towards the neighbour box is a cut face";
    const CutFaceRecord& cut = first.cut_faces->front();
    EXPECT_EQ(cut.face, BoxFace::PositiveX);
    EXPECT_EQ(cut.area_mm2, 100.0);
    EXPECT_EQ(cut.plane_mm, 10.0);
    EXPECT_EQ(cut.holes, 0);
    EXPECT_TRUE(first.male_faces->empty());
    EXPECT_EQ(*first.body_count, 1);
    EXPECT_EQ(first.print->down_face, BoxFace::PositiveX);
    EXPECT_EQ(first.print->rule, "largest cut face");
    EXPECT_EQ(first.print->fits, true);
    EXPECT_EQ(first.print->file, "print/0.0.0_1.stl");
    EXPECT_TRUE(fs::exists(two.wz / "print" / "0.0.0_1.stl"));

    ASSERT_EQ(first.joins->size(), 1u);
    EXPECT_EQ(first.joins->front().piece, 2);
    EXPECT_EQ(first.joins->front().face, BoxFace::PositiveX);
    EXPECT_EQ(first.joins->front().area_mm2, 100.0);
    EXPECT_EQ(a.pieces[1].joins->front().face, BoxFace::NegativeX);
    EXPECT_EQ(*a.pieces[1].neighbours, (std::vector<int>{1}));
    // Both pieces list the join, one from +X and one from -X, yet it counts once in the total.
    EXPECT_EQ(*a.join_count, 1);
    EXPECT_EQ(*a.model_size_mm, (Vec3{20, 10, 10}));
    EXPECT_EQ(*a.total_volume_mm3, 2000.0);
    EXPECT_TRUE(a.pieces_not_fitting.empty());

    // Pictures: palette colours by id, the cut face orange and, laid on it, green.
    ASSERT_EQ(pictures.pieces.size(), 2u);
    EXPECT_EQ(pictures.pieces[0].path, two.wz / "pictures" / "0.0.0_1.png");
    // Two entries are the two triangles of the 10 x 10 cut face. The piece lies on that same face,
    // so bed and caps agree.
    EXPECT_EQ(pictures.pieces[0].caps.size(), 2u);
    EXPECT_EQ(pictures.pieces[0].bed, pictures.pieces[0].caps);
    EXPECT_EQ(pictures.pieces[0].colour, palette_color(0));
    EXPECT_EQ(*first.colour_rgb, palette_color(0));
    EXPECT_EQ(*first.picture, "pictures/0.0.0_1.png");
    EXPECT_EQ(*first.picture_back, "pictures/0.0.0_1_back.png");
    ASSERT_EQ(pictures.overviews.size(), 1u);
    EXPECT_EQ(pictures.overviews[0][1].label, "2");
    EXPECT_EQ(pictures.overviews[0][1].centre, (Vec3{15, 5, 5}));
    EXPECT_EQ(*a.overview_picture, "pictures/overview.png");
    EXPECT_EQ(*a.overview_picture_back, "pictures/overview_back.png");

    const Json j = piece_entry_to_json(first);
    // ordered_json keeps keys in the order they were inserted, so this comparison fixes the order
    // in the output as well as the set of keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "cube", "size_mm", "volume_mm3", "triangles", "cut_faces",
                                              "cut_face_count", "male_faces", "tenons", "body_count", "debris_bodies",
                                              "print", "joins", "join_count", "neighbours", "colour_rgb", "picture",
                                              "picture_back"}));
    // The rows give x' = z, y' = y, z' = -x: the face at X = 10 goes to Z = -10, below the rest of
    // the piece. The text is compared, so the number type matters: here 0 and 1 print as integers,
    // in the body entries of a several-body piece as 0.0 and 1.0.
    EXPECT_EQ(j["print"]["rotation"].dump(), "[[0,0,1],[0,1,0],[-1,0,0]]");
}

// Text order is not number order: 0.0.0_1.stl comes before 0.0.0_10.stl because '.' sorts before
// '0', and 0.0.0_10.stl before 0.0.0_2.stl because '1' sorts before '2'. The folder to-check
// starts with a letter and falls after the names that start with a digit.
TEST(PieceAnalysis, IdsFollowThePathComponentsAsText) {
    const fs::path wz = test::scratch_dir("pieces_ids");
    std::vector<fs::path> files;
    for (const char* name : {"0.0.0_2.stl", "0.0.0_10.stl", "0.0.0_1.stl", "to-check/0.1.0_1.stl"}) {
        files.push_back(wz / "splits_m" / name);
        test::write_piece(files.back(), test::cuboid({0, 0, 0}, {5, 5, 5}));
    }
    Pictures pictures;
    AnalysisRequest r;
    r.workzone = wz;
    r.piece_files = files;
    const Analysis a = analyze_workzone(r, pictures.factory());
    ASSERT_EQ(a.pieces.size(), 4u);
    EXPECT_EQ(a.pieces[0].file, "splits_m/0.0.0_1.stl");
    EXPECT_EQ(a.pieces[1].file, "splits_m/0.0.0_10.stl");
    EXPECT_EQ(a.pieces[2].file, "splits_m/0.0.0_2.stl");
    EXPECT_EQ(a.pieces[3].file, "splits_m/to-check/0.1.0_1.stl");
    EXPECT_EQ(a.pieces[3].print->file, "print/0.1.0_1.stl");
    // No box known: an error line each, no cut face, no join, kept as it is.
    EXPECT_TRUE(has_error(a, "0.0.0_1.stl: cut box 0.0.0 unknown, cut faces not measured"));
    EXPECT_EQ(a.errors.size(), 4u);
    EXPECT_EQ(*a.join_count, 0);
    for (const PieceEntry& e : a.pieces) {
        EXPECT_TRUE(e.cut_faces->empty());
        EXPECT_EQ(e.print->rule, "as is");
        // With no cut size in the request the answer stays empty, which is different from false.
        EXPECT_EQ(e.print->fits, std::nullopt);
    }
}

// The box name is what stands before the last underscore part of the file name: 0.0.0_1.stl gives
// 0.0.0, while 0.0.0_1_b1.stl gives 0.0.0_1, which no box has. The piece is still analysed and
// kept in its pose.
TEST(PieceAnalysis, SeparatedBodyPieceHasAnUnknownBox) {
    TwoBoxes two("pieces_separated");
    const fs::path body = two.wz / "splits_m" / "0.0.0_1_b1.stl";
    fs::rename(two.a, body);
    AnalysisRequest r = two.request();
    r.piece_files = {body};
    Pictures pictures;
    const Analysis a = analyze_workzone(r, pictures.factory());
    EXPECT_TRUE(has_error(a, "0.0.0_1_b1.stl: cut box 0.0.0_1 unknown, cut faces not measured"));
    EXPECT_EQ(a.pieces[0].print->rule, "as is");
}

TEST(PieceAnalysis, SmallGroupsJoinTheMainBodyAndRealBodiesAreLaidEachOnItsOwn) {
    const fs::path wz = test::scratch_dir("pieces_bodies");
    const CutBoxes boxes{{"0.0.0", {{0, 0, 0}, {40, 40, 40}}}, {"1.0.0", {{40, 0, 0}, {80, 40, 40}}}};
    const auto main_body = test::grid_box(2, 0, 30, {10, 0, 0});
    // Debris: 0.9 mm3, and a sliver 0.4 mm thin.
    const fs::path debris = wz / "splits_m" / "0.0.0_1.stl";
    // The second group is 10 x 0.4 x 5 = 20 mm3, far more than the first, so its thinness and not
    // its volume is what sets it apart as debris.
    test::write_piece(debris, test::joined({main_body, test::cuboid({0, 35, 0}, {0.9, 36, 1}),
                                            test::cuboid({0, 35, 5}, {10, 35.4, 10})}));
    // Two real bodies, both touching the cut plane X = 40.
    const fs::path two = wz / "splits_m" / "0.0.0_2.stl";
    // Smallest points are (30, 0, 0) and (20, 20, 0), so the body written second comes first in
    // the results. Its 20 x 20 x 10 becomes 10 x 20 x 20 once +X faces down, as X and Z change
    // places.
    test::write_piece(two, test::joined({test::cuboid({30, 0, 0}, {40, 10, 10}), test::cuboid({20, 20, 0}, {40, 40, 10})}));
    AnalysisRequest r;
    r.workzone = wz;
    r.piece_files = {debris, two};
    r.boxes = boxes;
    r.cut_size = Vec3{200, 200, 200};
    Pictures pictures;
    const Analysis a = analyze_workzone(r, pictures.factory());
    const PieceEntry& d = a.pieces[0];
    EXPECT_EQ(*d.body_count, 1);
    EXPECT_EQ(*d.debris_bodies, 2);
    EXPECT_FALSE(d.print->multi_body());

    const PieceEntry& m = a.pieces[1];
    EXPECT_EQ(*m.body_count, 2);
    ASSERT_TRUE(m.print->multi_body());
    EXPECT_EQ(m.print->rule, "2 separate bodies, each laid on its largest cut face; the slicer arranges them and adds "
                             "plates if needed");
    EXPECT_EQ(m.print->fits, true);
    EXPECT_FALSE(m.print->down_face);
    ASSERT_EQ(m.print->bodies.size(), 2u);
    for (const BodyPrint& b : m.print->bodies) {
        EXPECT_EQ(b.down_face, BoxFace::PositiveX);
        EXPECT_TRUE(fs::exists(wz / b.file)) << b.file;
        const PieceMesh laid = read_piece(wz / b.file);
        EXPECT_NEAR(volume_mm3(laid.points, laid.faces), b.volume_mm3, 1e-6);
    }
    EXPECT_EQ(m.print->bodies[0].file, "print/bodies/0.0.0_2_body_1.stl");
    EXPECT_EQ(m.print->bodies[0].size_mm, (Vec3{10, 20, 20})) << "the larger body, by its smallest point, comes first";
    EXPECT_EQ(m.print->bodies[1].size_mm, (Vec3{10, 10, 10}));
    // The row: bodies side by side along X, 5 mm apart, centred, on the bed.
    const PieceMesh row = read_piece(wz / "print" / "0.0.0_2.stl");
    const Bounds rb = bounds(row.points);
    EXPECT_NEAR(rb.low[0], -rb.high[0], 1e-9);
    EXPECT_NEAR(rb.low[2], 0.0, 1e-9);
    EXPECT_EQ(m.print->size_mm, (Vec3{10 + 5 + 10, 20, 20}));
    // The bed picture shows the faces the bodies lie on.
    EXPECT_EQ(pictures.pieces[1].bed.size(), 4u);

    const Json j = print_block_to_json(*m.print);
    EXPECT_TRUE(j["rotation"].is_null());
    EXPECT_EQ(j["body_count"], 2);
    EXPECT_EQ(j["body_gap_mm"], 5.0);
    EXPECT_EQ(j["bodies"][0]["rotation"].dump(), "[[0.0,0.0,1.0],[0.0,1.0,0.0],[-1.0,0.0,0.0]]");
}

TEST(PieceAnalysis, JoinsNeedAnOverlapOfArea) {
    const fs::path wz = test::scratch_dir("pieces_joins");
    const CutBoxes boxes{{"0.0.0", {{0, 0, 0}, {10, 20, 10}}}, {"1.0.0", {{10, 0, 0}, {20, 20, 10}}}};
    std::vector<fs::path> files;
    files = {wz / "s" / "0.0.0_1.stl", wz / "s" / "1.0.0_1.stl", wz / "s" / "1.0.0_2.stl", wz / "s" / "1.0.0_3.stl"};
    test::write_piece(files[0], test::cuboid({0, 0, 0}, {10, 20, 10}));
    // Against the 20 x 10 face of piece 1, this one covers Y 0 to 8 and the next Y 12 to 20, so
    // each shares 8 x 10 = 80 mm2 with it. The last piece sits in the gap from 8 to 12, but above
    // the face.
    test::write_piece(files[1], test::cuboid({10, 0, 0}, {20, 8, 10}));
    test::write_piece(files[2], test::cuboid({10, 12, 0}, {20, 20, 10}));
    // Touches the big face of piece 1 only along an edge (Z = 10 is the top of both).
    test::write_piece(files[3], test::cuboid({10, 8, 10}, {20, 12, 10.001}));
    AnalysisRequest r;
    r.workzone = wz;
    r.piece_files = files;
    r.boxes = boxes;
    Pictures pictures;
    const Analysis a = analyze_workzone(r, pictures.factory());
    EXPECT_EQ(*a.join_count, 2) << "one piece facing two pieces of the neighbour box";
    EXPECT_EQ(*a.pieces[0].neighbours, (std::vector<int>{2, 3}));
    // Present but empty: a piece that was measured and found no partner, unlike a failed piece,
    // whose `joins` is not set at all.
    EXPECT_TRUE(a.pieces[3].joins->empty());
}

TEST(PieceAnalysis, FailuresStayWithTheirPiece) {
    TwoBoxes two("pieces_failures");
    test::write_all(two.b, "not a mesh at all, and far too short");
    Pictures pictures;
    pictures.fail_on = "0.0.0_1.png";
    test::LogCapture log(core::LogLevel::Warning);
    const Analysis a = analyze_workzone(two.request(), pictures.factory());
    ASSERT_EQ(a.pieces.size(), 2u);
    const PieceEntry& broken = a.pieces[1];
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->rfind("analysis failed: ", 0), 0u);
    EXPECT_FALSE(broken.print);
    EXPECT_FALSE(broken.joins);
    EXPECT_TRUE(has_error(a, "0.0.0_1.stl: picture: no paint left"));
    EXPECT_EQ(*a.join_count, 0);
    EXPECT_EQ(*a.total_volume_mm3, 1000.0) << "the failed piece counts in no total";
    EXPECT_TRUE(log.any_containing("Quotation: piece analysis failed: " + two.b.string()));
    EXPECT_EQ(piece_entry_to_json(broken).size(), 4u) << "id, file, cube and error only";

    // A renderer that cannot start loses the pictures, nothing else.
    const Analysis none = analyze_workzone(two.request(), [] () -> std::unique_ptr<PictureMaker> {
        throw std::runtime_error("no display");
    });
    EXPECT_TRUE(has_error(none, "pictures: no display"));
    EXPECT_FALSE(none.overview_picture);
    EXPECT_TRUE(none.pieces[0].print);
}

TEST(PieceAnalysis, EachRunStartsFromEmptyOutputFolders) {
    TwoBoxes two("pieces_rerun");
    Pictures pictures;
    analyze_workzone(two.request(), pictures.factory());
    test::write_all(two.wz / "print" / "stale.stl", "old");
    // The link leads to the source pieces. Clearing the folder by following it would delete the
    // input of the analysis.
    fs::create_symlink(two.wz / "splits_m", two.wz / "pictures" / "link");
    AnalysisRequest r = two.request();
    r.piece_files = {two.a};
    analyze_workzone(r, pictures.factory());
    EXPECT_FALSE(fs::exists(two.wz / "print" / "stale.stl"));
    EXPECT_FALSE(fs::exists(two.wz / "print" / "1.0.0_1.stl"));
    EXPECT_TRUE(fs::exists(two.wz / "print" / "0.0.0_1.stl"));
    // symlink_status looks at the link itself; a plain exists() follows it and would also report
    // false for a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(two.wz / "pictures" / "link")));
    EXPECT_TRUE(fs::exists(two.b)) << "a link is removed, never what it points to";
}

TEST(PieceAnalysis, TenonPrintCopyLiesOnItsBase) {
    const fs::path wz = test::scratch_dir("pieces_tenon");
    // A square pyramid standing on its tip.
    Eigen::MatrixX3d V(5, 3);
    V << 0, 0, 0, -5, -5, 5, 5, -5, 5, 5, 5, 5, -5, 5, 5;
    Eigen::MatrixX3i F(6, 3);
    // Four side triangles meet at point 0, the tip; the last two make up the 10 x 10 base at Z =
    // 5. A side has about 35.4 mm2 and half of the base 50, so the 100 mm2 checked below needs
    // both base triangles taken as one face.
    F << 0, 2, 1, 0, 3, 2, 0, 4, 3, 0, 1, 4, 1, 2, 3, 1, 3, 4;
    geom::IndexedMesh tenon;
    tenon.V = V;
    tenon.F = F;
    test::write_piece(wz / "splits_m" / "_tenon_used" / "default_tenon_10 x4.stl", tenon);
    const TenonPrint p = write_tenon_print_copy(wz, "splits_m/_tenon_used/default_tenon_10 x4.stl");
    EXPECT_EQ(p.file, "print/default_tenon_10 x4.stl");
    EXPECT_EQ(p.rule, "largest face down");
    EXPECT_DOUBLE_EQ(p.face_area_mm2, 100.0);
    const PieceMesh laid = read_piece(wz / p.file);
    const Bounds b = bounds(laid.points);
    EXPECT_NEAR(b.size()[2], 5.0, 1e-6);
    // The base is at the bottom: four of the five points lie on the lowest plane.
    int low = 0;
    for (Eigen::Index i = 0; i < laid.points.rows(); ++i) low += std::abs(laid.points(i, 2) - b.low[2]) < 1e-6;
    EXPECT_EQ(low, 4);
    // A half turn about X: y and z change sign, which brings the base from Z = 5 to -5 and leaves
    // the tip at 0, on top.
    EXPECT_EQ(tenon_print_to_json(p)["rotation"].dump(), "[[1.0,0.0,0.0],[0.0,-1.0,0.0],[0.0,0.0,-1.0]]");
}

// A real model split by the Split engine: joins, sockets and print copies on what it wrote.
TEST(PieceAnalysis, RealModelSplitInTwo) {
    const auto model = test::shared_mesh("fandisk_13k.stl");
    const fs::path tenon = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (!model || !fs::exists(tenon)) GTEST_SKIP() << "the shared meshes or the tenon template are absent";
    const fs::path wz = test::scratch_dir("pieces_real");
    const auto mesh = io::read_stl(*model);
    Vec3 lo, hi;
    // One millimetre is added all round, so the outer sides of the boxes stay clear of the model
    // and only the plane between the boxes cuts it.
    for (int k = 0; k < 3; ++k) lo[k] = mesh.V.col(k).minCoeff() - 1, hi[k] = mesh.V.col(k).maxCoeff() + 1;
    auto boxes = test::grid_boxes(lo, hi, {2, 1, 1});
    for (auto& b : boxes) b.max_tenons_per_face = 4;
    surfacic::SplitJob job;
    job.model_path = *model;
    job.output_dir = wz / "splits_fandisk";
    fs::create_directories(job.output_dir);
    job.cube_queue = boxes;
    job.max_parallel = 2;
    job.joint_mode = core::JointMode::FemaleFemale;
    job.tenon_template = tenon;
    struct Count : surfacic::SplitCallbacks {
        int tenons = 0;
        void loose_tenons(int n) override { tenons = n; }
    } count;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        surfacic::run_surfacic_split(job, count);
    }
    // With no tenons the socket check further down would compare 0 with 0 and prove nothing.
    ASSERT_GT(count.tenons, 0);

    AnalysisRequest r;
    r.workzone = wz;
    r.piece_files = core::list_split_result_files(job.output_dir);
    for (const auto& b : boxes) r.boxes[b.name] = {b.min, b.max};
    r.cut_size = Vec3{300, 300, 300};
    Pictures pictures;
    const Analysis a = analyze_workzone(r, pictures.factory());
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
    EXPECT_EQ(*a.tenon_sockets, 2 * count.tenons) << "every loose tenon has a socket on both sides";
    EXPECT_GE(*a.join_count, 1);
    for (const PieceEntry& e : a.pieces) {
        for (const Join& j : *e.joins) {
            const auto& faces = *e.cut_faces;
            const auto cut = std::find_if(faces.begin(), faces.end(), [&](const CutFaceRecord& c) { return c.face == j.face; });
            ASSERT_NE(cut, faces.end());
            EXPECT_NEAR(j.area_mm2, cut->area_mm2, 0.01 * cut->area_mm2) << "the two sides of a cut match";
        }
        // The print copy is the same closed piece, turned.
        const PieceMesh copy = read_piece(wz / e.print->file);
        geom::IndexedMesh m;
        m.V = copy.points;
        m.F = copy.faces;
        // STL stores the corners of each triangle apart, so equal points are merged first;
        // otherwise no two triangles would share an edge and a closed piece would look open.
        EXPECT_TRUE(geom::edge_report(geom::merge_identical_points(m)).closed_manifold()) << e.file;
        EXPECT_NEAR(volume_mm3(copy.points, copy.faces), *e.volume_mm3, 1e-3 * *e.volume_mm3);
        // Laid on a cut face, the piece stands on the plane of that face.
        if (e.print->down_face) {
            const BoxFace down = *e.print->down_face;
            // The piece is turned about the origin and not lowered to Z = 0. A +X face at plane 10
            // ends at Z = -10, and a -X face at plane 10 at Z = 10, which is minus the sign times
            // the plane.
            EXPECT_NEAR(bounds(copy.points).low[2], -planning::face_sign(down) * face_plane(r.boxes.at(*e.cube), down), 1e-4);
        }
    }
}

}  // namespace
}  // namespace morcela::quotation
