/*
 * Checks the pictures on three levels: palette and camera framing as plain arithmetic, the
 * renderer on simple boxes, and a real model split and analysed from end to end. Rendered PNG
 * files are read back and judged by counting pixels of a colour against loose thresholds, not by
 * comparing whole images. The rendering tests skip when no display is set. Each clears its own
 * artifacts folder first, so that files of an earlier run cannot satisfy its checks, and leaves
 * its pictures there to look at.
 */
#include "quotation/pieces.hpp"

#include "core/utils.hpp"

#include "box_fixtures.hpp"
#include "log_capture.hpp"
#include "quotation_fixtures.hpp"
#include "surfacic/split_runner.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkPNGReader.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdlib>
#include <numbers>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;

// An empty DISPLAY counts as none, like an unset one. No connection is tried.
bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

struct Image {
    int width = 0, height = 0;
    vtkSmartPointer<vtkImageData> data;
    geom::Rgb at(int x, int y) const {
        // Reads 8-bit channels and needs at least three of them; x and y are not checked against
        // the size. VTK counts rows from the bottom, so (0, 0) is the lower left corner.
        const auto* p = static_cast<unsigned char*>(data->GetScalarPointer(x, y, 0));
        return {p[0], p[1], p[2]};
    }
    // How many pixels have exactly this colour, give or take the shading.
    int count_near(const geom::Rgb& c, int slack) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const geom::Rgb p = at(x, y);
                bool near = true;
                // Every channel must be within the slack on its own; a slack of 0 asks for the
                // exact colour.
                for (int k = 0; k < 3; ++k) near = near && std::abs(int(p[k]) - int(c[k])) <= slack;
                n += near;
            }
        return n;
    }
    // Is the hue that of c (each channel in the same order of size)?
    int count_hue(const geom::Rgb& c) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const geom::Rgb p = at(x, y);
                if (p == geom::Rgb{255, 255, 255}) continue;
                // A small spread between channels means a grey, whose channel order says nothing,
                // so such pixels are left out.
                const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
                // Shading darkens a colour but mostly keeps its channel order: (200, 120, 40) and
                // its half (100, 60, 20) both match, while (25, 25, 25) has no spread.
                const bool same = (p[0] > p[1]) == (c[0] > c[1]) && (p[1] > p[2]) == (c[1] > c[2]) &&
                                  (p[0] > p[2]) == (c[0] > c[2]) && spread > 30;
                n += same;
            }
        return n;
    }
};

Image read_png(const fs::path& path) {
    auto reader = vtkSmartPointer<vtkPNGReader>::New();
    reader->SetFileName(path.c_str());
    reader->Update();
    Image image;
    // The smart pointer holds a reference of its own, so the pixels outlive the local reader.
    image.data = reader->GetOutput();
    int dims[3];
    image.data->GetDimensions(dims);
    image.width = dims[0];
    image.height = dims[1];
    return image;
}

TEST(QuotationPictures, PaletteWrapsAfterTwelveColours) {
    EXPECT_EQ(palette_color(0), palette_color(12)) << "piece ids 1 and 13 share the first colour";
    EXPECT_EQ(palette_color(0), (geom::Rgb{166, 206, 227}));
    EXPECT_NE(palette_color(0), palette_color(1));
}

TEST(QuotationPictures, FramingKeepsEveryPointOfALongModelInView) {
    Eigen::MatrixX3d points(4, 3);
    points << 0, 0, 0, 1000, 0, 0, 1000, 50, 40, 0, 50, 40;
    auto camera = vtkSmartPointer<vtkCamera>::New();
    camera->SetViewAngle(30.0);
    camera->SetViewUp(0, 0, 1);
    // Aimed at the model from far away, as the renderer's reset leaves it.
    camera->SetFocalPoint(500, 25, 20);
    camera->SetPosition(500 + 3000 * 1.0, 25 - 3000 * 1.2, 20 + 3000 * 0.8);
    const double aspect = 800.0 / 600.0;
    EXPECT_TRUE(frame_points(camera, points, aspect));
    // VTK's view angle is the full vertical one, so half of 30 degrees gives a tangent of about
    // 0.268 up and down, and 4/3 of that, about 0.357, sideways.
    const double hv = std::tan(15.0 * std::numbers::pi / 180.0), hh = hv * aspect;
    Eigen::Vector3d pos, target, up;
    camera->GetPosition(pos.data());
    camera->GetFocalPoint(target.data());
    camera->GetViewUp(up.data());
    const Eigen::Vector3d f = (target - pos).normalized();
    // The view-up vector need not be square to the viewing direction, so its part along f is
    // removed before it serves as the picture's vertical axis.
    const Eigen::Vector3d u = (up - up.dot(f) * f).normalized();
    const Eigen::Vector3d r = f.cross(u);
    double widest = 0.0;
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const Eigen::Vector3d d = points.row(i).transpose() - pos;
        const double depth = d.dot(f);
        // A point behind the camera would make the ratios below meaningless, so the test stops
        // here.
        ASSERT_GT(depth, 0.0);
        EXPECT_LE(std::abs(d.dot(r) / depth), hh * FRAME_SAFETY + 1e-12);
        EXPECT_LE(std::abs(d.dot(u) / depth), hv * FRAME_SAFETY + 1e-12);
        widest = std::max(widest, std::abs(d.dot(r) / depth) / hh);
    }
    // Without this a camera much too far away would pass every check above.
    EXPECT_GT(widest, 0.8) << "the model fills the picture, not a corner of it";
}

TEST(QuotationPictures, PieceAndOverviewPictures) {
    if (!have_display()) GTEST_SKIP() << "no display to render on";
    const fs::path dir = test::artifacts_dir() / "quotation_pictures";
    fs::remove_all(dir);
    fs::create_directories(dir);
    PieceMesh box;
    const auto mesh = test::cuboid({0, 0, 0}, {40, 30, 20});
    box.points = mesh.V;
    box.faces = mesh.F;
    const auto polydata = box.polydata();
    // Cut face on -Y (triangles 4, 5), the bed on +X (10, 11), and triangle 10 both: green wins.
    OffscreenPictures pictures;
    pictures.piece(polydata, {4, 5, 10}, dir / "piece.png", palette_color(2), {10, 11}, dir / "piece_back.png");
    // Without a path for the back view only the front picture is written.
    pictures.piece(polydata, {}, dir / "front_only.png", BODY_COLOR, {}, std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "front_only_back.png"));

    const Image front = read_png(dir / "piece.png");
    EXPECT_EQ(front.width, PICTURE_WIDTH);
    EXPECT_EQ(front.height, PICTURE_HEIGHT);
    EXPECT_EQ(front.at(0, 0), (geom::Rgb{255, 255, 255})) << "white background";
    EXPECT_GT(front.count_hue(CAP_COLOR), 1000) << "the cut face shows orange from the front";
    EXPECT_GT(front.count_hue(BED_COLOR), 1000) << "the bed face shows green";
    const Image back = read_png(dir / "piece_back.png");
    // Any body pixel with the cap's channel order would be counted as well, so the zero also
    // depends on the body colour passed above.
    EXPECT_EQ(back.count_hue(CAP_COLOR), 0) << "the cut face looks away from the back view";

    std::vector<PictureItem> items;
    for (int i = 0; i < 4; ++i) {
        // Boxes 40 wide stand 300 apart, each numbered from 1 with its label at the box centre.
        const auto part = test::cuboid({i * 300.0, 0, 0}, {i * 300.0 + 40, 30, 20});
        PieceMesh m;
        m.points = part.V;
        m.faces = part.F;
        items.push_back({m.polydata(), {0, 1}, std::to_string(i + 1), {i * 300.0 + 20, 15, 10}, palette_color(i)});
    }
    pictures.overview(items, dir / "overview.png", dir / "overview_back.png");
    const Image overview = read_png(dir / "overview.png");
    // More than 5000 pixels must differ from pure white.
    EXPECT_LT(overview.count_near({255, 255, 255}, 0), PICTURE_WIDTH * PICTURE_HEIGHT - 5000) << "the pieces are drawn";
    EXPECT_GT(overview.count_near({25, 25, 25}, 20), 50) << "the numbers are drawn";
    EXPECT_TRUE(fs::exists(dir / "overview_back.png"));
}

// A real model split in two and analysed with the real renderer: what a customer's report shows.
TEST(QuotationPictures, RealPiecesArePictured) {
    if (!have_display()) GTEST_SKIP() << "no display to render on";
    const auto model = test::shared_mesh("fandisk_13k.stl");
    const fs::path tenon = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (!model || !fs::exists(tenon)) GTEST_SKIP() << "the shared meshes or the tenon template are absent";
    const fs::path wz = test::artifacts_dir() / "quotation_real_pieces";
    fs::remove_all(wz);
    const auto mesh = io::read_stl(*model);
    Vec3 lo, hi;
    // The margin of 1 on every side keeps the model clear of the outer box faces, so only the
    // plane between the two boxes cuts it.
    for (int k = 0; k < 3; ++k) lo[k] = mesh.V.col(k).minCoeff() - 1, hi[k] = mesh.V.col(k).maxCoeff() + 1;
    const auto boxes = test::grid_boxes(lo, hi, {2, 1, 1});
    surfacic::SplitJob job;
    job.model_path = *model;
    job.output_dir = wz / "splits_fandisk";
    fs::create_directories(job.output_dir);
    job.cube_queue = boxes;
    job.joint_mode = core::JointMode::MaleFemale;
    job.tenon_template = tenon;
    surfacic::SplitCallbacks callbacks;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        surfacic::run_surfacic_split(job, callbacks);
    }
    AnalysisRequest r;
    r.workzone = wz;
    r.piece_files = core::list_split_result_files(job.output_dir);
    // The analysis gets the same boxes under the same names as the split did.
    for (const auto& b : boxes) r.boxes[b.name] = {b.min, b.max};
    const Analysis a = analyze_workzone(r);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
    ASSERT_TRUE(a.overview_picture);
    for (const PieceEntry& e : a.pieces) {
        ASSERT_TRUE(e.picture) << e.file;
        // Picture paths are stored relative to the Workzone.
        const Image front = read_png(wz / *e.picture);
        EXPECT_EQ(front.width, PICTURE_WIDTH);
        // The two colours are added up because a cut face chosen as the bed is drawn green instead
        // of orange.
        EXPECT_GT(front.count_hue(CAP_COLOR) + front.count_hue(BED_COLOR), 500) << "the cut face shows, orange or green";
    }
    EXPECT_GT(read_png(wz / *a.overview_picture).count_near({25, 25, 25}, 20), 20) << "the numbers are drawn";
}

}  // namespace
}  // namespace morcela::quotation
