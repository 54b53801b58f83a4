/*
 * Renders pieces as coloured meshes in one hidden VTK window and writes each view as a PNG. piece
 * and overview both build actors, gather the points to be framed and hand them to render_views,
 * which places a camera for each direction, lets frame_points fit it, positions the labels,
 * renders and saves. The window is made once by shared_window and reused by every call, so each
 * call must take its renderer out again. Failures to get a window or write a file are thrown to
 * the caller, while framing that does not settle is only logged.
 */
#include "quotation/pictures.hpp"

#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/statistics.hpp"
#include "quotation/display_check.hpp"

#include <vtkActor.h>
#include <vtkActor2D.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkImageData.h>
#include <vtkPNGWriter.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWindowToImageFilter.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace morcela::quotation {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.pictures"); }

// The program's one off-screen window for pictures.
vtkRenderWindow* shared_window() {
    static vtkSmartPointer<vtkRenderWindow> window;
    if (!window) {
#if defined(__linux__)
        const char* display = std::getenv("DISPLAY");
        // An unset DISPLAY and an empty one are treated alike, and both throw before VTK gets a
        // chance to try.
        if (!display || !*display) throw std::runtime_error("no display to draw the pictures on");
        // VTK ends the whole process when it cannot reach the X server: it is handed a
        // connection that already stands instead of opening its own.
        void* connection = open_display(display);
        if (!connection)
            throw std::runtime_error(std::string("the display ") + display + " refuses a connection to draw the pictures");
#endif
        auto made = vtkSmartPointer<vtkRenderWindow>::New();
#if defined(__linux__)
        made->SetDisplayId(connection);
#endif
        made->SetOffScreenRendering(1);
        made->SetMultiSamples(0);
        made->SetAlphaBitPlanes(0);
        made->SetSize(PICTURE_WIDTH, PICTURE_HEIGHT);
        if (!made->SupportsOpenGL()) throw std::runtime_error("the off-screen window has no OpenGL");
        // The static is set last, once every check has passed. A throw above leaves it null, so
        // the next call tries again instead of handing out a half-prepared window.
        window = made;
    }
    return window;
}

// Where the points lie in the camera's view: depth along the view, tangents across it.
struct Projection {
    Eigen::Vector3d forward, up, right;
    std::vector<double> depth, tx, ty;
    double min_depth = 0.0;
};

// Tangents are sideways offset divided by depth: a point 2 to the right at depth 10 has tx 0.2.
// They mean something only for points in front of the camera, so callers must see min_depth > 0
// before using tx or ty. With no points min_depth stays infinite.
Projection project(vtkCamera* camera, const Eigen::MatrixX3d& points) {
    Projection p;
    Eigen::Vector3d position, target, view_up;
    camera->GetPosition(position.data());
    camera->GetFocalPoint(target.data());
    camera->GetViewUp(view_up.data());
    p.forward = (target - position).normalized();
    // Takes out the part of view_up that runs along the view, so that forward, up and right are at
    // right angles even when the camera's up vector is tilted against the view.
    p.up = (view_up - view_up.dot(p.forward) * p.forward).normalized();
    p.right = p.forward.cross(p.up);
    const auto n = static_cast<std::size_t>(points.rows());
    p.depth.resize(n);
    p.tx.resize(n);
    p.ty.resize(n);
    p.min_depth = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d r = points.row(static_cast<Eigen::Index>(i)).transpose() - position;
        const double d = r.dot(p.forward);
        p.depth[i] = d;
        p.tx[i] = r.dot(p.right) / d;
        p.ty[i] = r.dot(p.up) / d;
        p.min_depth = std::min(p.min_depth, d);
    }
    return p;
}

// Position and focal point move by the same vector, which keeps the viewing direction and the
// distance between them unchanged.
void shift_camera(vtkCamera* camera, const Eigen::Vector3d& by) {
    Eigen::Vector3d position, target;
    camera->GetPosition(position.data());
    camera->GetFocalPoint(target.data());
    position += by;
    target += by;
    camera->SetPosition(position.data());
    camera->SetFocalPoint(target.data());
}

// A copy of the piece coloured per triangle: body, then cut faces, then the bed.
vtkSmartPointer<vtkActor> coloured_actor(vtkPolyData* polydata, const geom::Rgb& body, const std::vector<int>& caps,
                                         const std::vector<int>& bed) {
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    // The copy shares the geometry with the piece but has its own cell data, so the colours set
    // below do not appear on the caller's mesh.
    copy->ShallowCopy(polydata);
    const vtkIdType cells = copy->GetNumberOfCells();
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("QuotationColors");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(cells);
    // Colours lie one after another, three bytes per triangle: triangle 2 fills values 6, 7 and 8.
    // Later calls overwrite earlier ones, so the order of the loops below decides which colour
    // wins, and indices outside the mesh are passed over.
    const auto paint = [&](vtkIdType c, const geom::Rgb& rgb) {
        for (int k = 0; k < 3; ++k) colours->SetValue(3 * c + k, rgb[static_cast<std::size_t>(k)]);
    };
    for (vtkIdType c = 0; c < cells; ++c) paint(c, body);
    for (int c : caps)
        if (c >= 0 && c < cells) paint(c, CAP_COLOR);
    for (int c : bed)
        if (c >= 0 && c < cells) paint(c, BED_COLOR);
    copy->GetCellData()->SetScalars(colours);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(copy);
    mapper->ScalarVisibilityOn();
    mapper->SetScalarModeToUseCellData();
    // The bytes are used as the RGB colour itself; otherwise VTK would send them through a lookup
    // table.
    mapper->SetColorModeToDirectScalars();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetSpecular(0.15);
    actor->GetProperty()->SetDiffuse(0.85);
    return actor;
}

struct Label {
    vtkSmartPointer<vtkTextActor> actor;
    // A point in model space. Its place on the picture depends on the camera, so render_views
    // works it out anew for each view.
    Vec3 centre;
};

Label make_label(const std::string& text, const Vec3& centre) {
    auto actor = vtkSmartPointer<vtkTextActor>::New();
    actor->SetInput(text.c_str());
    // Keeps the font at its set size instead of scaling the text with the window.
    actor->SetTextScaleModeToNone();
    vtkTextProperty* p = actor->GetTextProperty();
    p->SetFontSize(LABEL_FONT_SIZE);
    p->BoldOn();
    p->SetColor(0.1, 0.1, 0.1);
    p->SetBackgroundColor(1.0, 1.0, 1.0);
    p->SetBackgroundOpacity(0.85);
    p->SetJustificationToCentered();
    p->SetVerticalJustificationToCentered();
    return {actor, centre};
}

// Null parts are left out of both the count and the copy, so the rows filled always match the rows
// allocated.
Eigen::MatrixX3d stacked_points(const std::vector<vtkPolyData*>& parts) {
    Eigen::Index n = 0;
    for (vtkPolyData* p : parts) n += p ? p->GetNumberOfPoints() : 0;
    Eigen::MatrixX3d out(n, 3);
    Eigen::Index row = 0;
    for (vtkPolyData* p : parts) {
        if (!p) continue;
        for (vtkIdType i = 0; i < p->GetNumberOfPoints(); ++i, ++row) {
            double x[3];
            p->GetPoint(i, x);
            out.row(row) << x[0], x[1], x[2];
        }
    }
    return out;
}

// Draws the actors and labels once per (direction, file).
void render_views(int width, int height, const std::vector<vtkSmartPointer<vtkActor>>& actors,
                  const std::vector<Label>& labels, const Eigen::MatrixX3d& points,
                  const std::vector<std::pair<Vec3, fs::path>>& views) {
    vtkRenderWindow* window = shared_window();
    window->SetSize(width, height);
    auto renderer = vtkSmartPointer<vtkRenderer>::New();
    renderer->SetBackground(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2]);
    for (const auto& actor : actors) renderer->AddActor(actor);
    for (const Label& label : labels) renderer->AddActor2D(label.actor);
    window->AddRenderer(renderer);
    // Takes the renderer out on every way out, a throw included. If it stayed in the shared
    // window, the next picture would show this scene as well.
    struct Removal {
        vtkRenderWindow* window;
        vtkRenderer* renderer;
        ~Removal() { window->RemoveRenderer(renderer); }
    } removal{window, renderer};
    const double aspect = height == 0 ? 4.0 / 3.0 : double(width) / double(height);
    for (const auto& [direction, file] : views) {
        auto camera = vtkSmartPointer<vtkCamera>::New();
        camera->SetViewAngle(30.0);
        camera->SetViewUp(0.0, 0.0, 1.0);
        camera->SetFocalPoint(0.0, 0.0, 0.0);
        // With the focal point at the origin this sets only the direction. ResetCamera then finds
        // a distance from which the actors are seen, and frame_points tightens it.
        camera->SetPosition(direction[0], direction[1], direction[2]);
        renderer->SetActiveCamera(camera);
        renderer->ResetCamera();
        frame_points(camera, points, aspect);
        // The near and far planes depend on where the camera stands, so they are set after
        // frame_points has moved it; with the old ones parts of the piece could be clipped away.
        renderer->ResetCameraClippingRange();
        // Labels are projected with the final camera. Done before the framing, they would sit
        // where the pieces no longer are.
        for (const Label& label : labels) {
            renderer->SetWorldPoint(label.centre[0], label.centre[1], label.centre[2], 1.0);
            renderer->WorldToDisplay();
            double d[3];
            renderer->GetDisplayPoint(d);
            label.actor->SetDisplayPosition(static_cast<int>(std::lround(d[0])), static_cast<int>(std::lround(d[1])));
        }
        window->Render();
        auto grab = vtkSmartPointer<vtkWindowToImageFilter>::New();
        grab->SetInput(window);
        grab->ReadFrontBufferOff();
        grab->SetInputBufferTypeToRGB();
        grab->Update();
        auto writer = vtkSmartPointer<vtkPNGWriter>::New();
        writer->SetFileName(file.string().c_str());
        writer->SetInputConnection(grab->GetOutputPort());
        writer->Write();
        // The writer reports trouble through its error code and does not throw, so a full disk or
        // a missing folder would otherwise go unnoticed.
        if (writer->GetErrorCode() != 0) throw std::runtime_error("cannot write the picture " + file.string());
    }
}

}  // namespace

geom::Rgb palette_color(int index) {
    const auto& palette = core::MULTICOLOR_PALETTE;
    if (palette.empty() || index < 0) return BODY_COLOR;
    // Wraps round at the end of the palette: with 12 colours, index 12 gets the first one again.
    const auto& c = palette[static_cast<std::size_t>(index) % palette.size()];
    return {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2])};
}

// Works in two stages: a few passes aim for FRAME_FILL of the view, then a check steps back until
// all points are within FRAME_SAFETY. The gap between the two limits lets a slightly imperfect fit
// pass without a further step.
bool frame_points(vtkCamera* camera, const Eigen::MatrixX3d& points, double aspect) {
    if (points.rows() == 0) return true;
    // Tangent of half the vertical view angle, hence 360 and not 180. For 30 degrees it is tan 15
    // = 0.268, and with an aspect of 4/3 the horizontal one is 0.357.
    const double hv = std::tan(camera->GetViewAngle() * std::numbers::pi / 360.0);
    const double hh = hv * aspect;
    // Points at different depths change size by different amounts when the camera moves, so one
    // correction is not exact and the pass is repeated.
    for (int pass = 0; pass < FRAME_PASSES; ++pass) {
        const Projection p = project(camera, points);
        // A point level with or behind the camera makes the tangents useless; the loop below then
        // backs away first.
        if (!(p.min_depth > 0.0)) break;
        const double centre_depth = core::median(p.depth);
        const auto [tx0, tx1] = std::minmax_element(p.tx.begin(), p.tx.end());
        const auto [ty0, ty1] = std::minmax_element(p.ty.begin(), p.ty.end());
        const double cx = (*tx0 + *tx1) / 2.0, cy = (*ty0 + *ty1) / 2.0;
        const double scale =
            std::max((*tx1 - *tx0) / 2.0 / (hh * FRAME_FILL), (*ty1 - *ty0) / 2.0 / (hv * FRAME_FILL));
        // Apparent size goes with 1 / depth, so the wanted depth is centre_depth * scale. At depth
        // 100 a scale of 0.6 moves 40 forward and a scale of 1.2 moves 20 back. The cap stops the
        // camera short of the nearest point.
        const double move = std::min(centre_depth * (1.0 - scale), 0.8 * p.min_depth);
        // Multiplying by the depth turns the tangent offset back into a length, which puts the
        // middle of the points on the view axis.
        shift_camera(camera, (cx * p.right + cy * p.up) * centre_depth + p.forward * move);
    }
    for (int check = 0; check < 40; ++check) {
        const Projection p = project(camera, points);
        bool inside = p.min_depth > 0.0;
        for (std::size_t i = 0; inside && i < p.tx.size(); ++i)
            inside = std::abs(p.tx[i]) <= hh * FRAME_SAFETY && std::abs(p.ty[i]) <= hv * FRAME_SAFETY;
        if (inside) return true;
        std::vector<double> magnitudes(p.depth.size());
        // Depths can be negative here, when points lie behind the camera. Their magnitudes keep
        // the step backwards from turning into one forwards.
        std::transform(p.depth.begin(), p.depth.end(), magnitudes.begin(), [](double d) { return std::abs(d); });
        shift_camera(camera, -p.forward * (0.05 * core::median(std::move(magnitudes))));
    }
    logger().warning("Quotation: picture framing did not settle, part of the piece may be cut");
    return false;
}

// Asks for the window at once, so a missing display is reported when the object is made and not at
// the first picture.
OffscreenPictures::OffscreenPictures(int width, int height) : width_(width), height_(height) { shared_window(); }

void OffscreenPictures::piece(vtkPolyData* polydata, const std::vector<int>& cap_indices, const fs::path& path,
                              const geom::Rgb& body_color, const std::vector<int>& bed_indices,
                              const std::optional<fs::path>& back_path) {
    if (!polydata) throw std::invalid_argument("no piece to draw");
    // The front view comes first; if it fails, the throw means the back view is not attempted.
    std::vector<std::pair<Vec3, fs::path>> views{{VIEW_DIRECTION, path}};
    if (back_path) views.emplace_back(VIEW_DIRECTION_BACK, *back_path);
    render_views(width_, height_, {coloured_actor(polydata, body_color, cap_indices, bed_indices)}, {},
                 stacked_points({polydata}), views);
}

void OffscreenPictures::overview(const std::vector<PictureItem>& items, const fs::path& path,
                                 const std::optional<fs::path>& back_path) {
    std::vector<vtkSmartPointer<vtkActor>> actors;
    std::vector<Label> labels;
    std::vector<vtkPolyData*> parts;
    for (const PictureItem& item : items) {
        // An item without a mesh is dropped together with its label. The raw pointers in parts are
        // only borrowed from items, which outlives the drawing.
        if (!item.polydata) continue;
        actors.push_back(coloured_actor(item.polydata, item.colour, item.cap_indices, {}));
        labels.push_back(make_label(item.label, item.centre));
        parts.push_back(item.polydata);
    }
    std::vector<std::pair<Vec3, fs::path>> views{{VIEW_DIRECTION, path}};
    if (back_path) views.emplace_back(VIEW_DIRECTION_BACK, *back_path);
    render_views(width_, height_, actors, labels, stacked_points(parts), views);
}

}  // namespace morcela::quotation
