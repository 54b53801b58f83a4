/*
 * Sets up a plotter's scene and derives the colours and section lines drawn in it. build_scene
 * attaches the mouse callback, applies the theme background, points the camera and then shows the
 * plotter. Colour text goes through parse_colour, which reads hex itself and leaves names to
 * colour_from_name. Problems with theme colours are logged and do not stop the scene from being
 * built.
 */
#include "view/viewer.hpp"

#include "core/log.hpp"
#include "geom/polydata.hpp"
#include "view/plotter.hpp"
#include "view/viewport_colors.hpp"

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkCutter.h>
#include <vtkDataSet.h>
#include <vtkMapper.h>
#include <vtkPlane.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.viewer"); }

constexpr Rgb NEUTRAL_EDGES{0.15, 0.15, 0.15};

// An array that exists but holds no tuples does not count as paint.
bool has_entries(vtkAbstractArray* array) { return array && array->GetNumberOfTuples() > 0; }

}  // namespace

void on_mouse_move(vtkRenderWindowInteractor*, unsigned long) {}

bool on_left_click(vtkRenderWindowInteractor*, unsigned long) { return false; }

void build_scene(Plotter& plotter, MouseMoveCallback on_move) {
    // The callback survives show() when the plotter's own mode routine runs, because that drops
    // CharEvent observers only.
    if (on_move) plotter.add_callback("mouse move", vtkCommand::MouseMoveEvent, std::move(on_move));
    apply_viewport_theme(plotter);
    set_iso_view(plotter);
    plotter.show();
}

std::optional<Rgb> parse_colour(const std::string& value) {
    if (value.empty() || value.front() != '#') return colour_from_name(value);
    // Only the #RRGGBB form is read; "#fff" gives none.
    if (value.size() != 7) return std::nullopt;
    // Checked beforehand because stoi stops quietly at a bad character: "1g" would read as 1.
    for (std::size_t i = 1; i < value.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
    Rgb rgb{};
    // Pairs start at 1, 3 and 5: "#3366cc" gives 51, 102, 204, so 0.2, 0.4, 0.8.
    for (std::size_t c = 0; c < 3; ++c) rgb[c] = std::stoi(value.substr(1 + 2 * c, 2), nullptr, 16) / 255.0;
    return rgb;
}

void apply_viewport_theme(Plotter& plotter) {
    std::string background = "white";
    try {
        background = get_viewport_colors().bg;
    } catch (const std::exception& e) {
        logger().debug("theme colours unavailable: ", e.what());
    }
    try {
        const auto rgb = parse_colour(background);
        // Thrown to reach the handler below, which logs it and leaves the present background;
        // white stands in only when the theme lookup throws.
        if (!rgb) throw std::invalid_argument("not a colour: \"" + background + "\"");
        plotter.set_background((*rgb)[0], (*rgb)[1], (*rgb)[2]);
    } catch (const std::exception& e) {
        logger().debug("viewport background not set: ", e.what());
    }
    plotter.render();
}

void set_iso_view(Plotter& plotter) {
    vtkRenderer* renderer = plotter.renderer();
    if (!renderer) return;
    vtkCamera* camera = renderer->GetActiveCamera();
    camera->ParallelProjectionOn();
    camera->SetPosition(1, 1, 1);
    camera->SetFocalPoint(0, 0, 0);
    camera->SetViewUp(0, 0, 1);
    // The camera has moved, so the near and far planes are refitted, or objects could be cut off.
    // The parallel scale, and so the zoom, is left alone.
    renderer->ResetCameraClippingRange();
    plotter.render();
}

// position and normal are plain x, y, z triples despite their type. A plane that misses the body
// still yields an actor, with no lines in it.
vtkActor* create_plane_intersection(Plotter& plotter, vtkPolyData* body, const Rgb& position, const Rgb& normal,
                                    const Rgb& colour, const std::string& name) {
    if (!body) return nullptr;
    if (normal[0] == 0.0 && normal[1] == 0.0 && normal[2] == 0.0) {
        logger().warning("plane intersection: the plane normal is zero");
        return nullptr;
    }
    auto plane = vtkSmartPointer<vtkPlane>::New();
    plane->SetOrigin(position.data());
    plane->SetNormal(normal.data());
    auto cutter = vtkSmartPointer<vtkCutter>::New();
    cutter->SetCutFunction(plane);
    cutter->SetInputData(body);
    cutter->Update();
    auto lines = vtkSmartPointer<vtkPolyData>::New();
    // The copy shares the arrays but is an object of its own, independent of the cutter's output.
    lines->ShallowCopy(cutter->GetOutput());

    MeshStyle style;
    style.colour = colour;
    style.line_width = 3.0;
    vtkActor* actor = plotter.add_mesh(lines, name, style);
    plotter.render();
    return actor;
}

Rgb actor_edge_color(vtkActor* actor) {
    if (!actor) return NEUTRAL_EDGES;
    if (vtkMapper* mapper = actor->GetMapper())
        if (vtkDataSet* data = mapper->GetInputAsDataSet())
            if (has_entries(data->GetCellData()->GetAbstractArray(geom::kRgbArray)) ||
                has_entries(data->GetPointData()->GetAbstractArray(geom::kRgbArray)))
                return NEUTRAL_EDGES;  // one edge colour per object: painted bodies get neutral grey

    Rgb c{};
    actor->GetProperty()->GetColor(c.data());
    for (double v : c)
        if (!std::isfinite(v)) return NEUTRAL_EDGES;
    const double luminance = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    // Bright colours are darkened and others lightened, so edges stand out: grey 0.8 becomes 0.48,
    // grey 0.2 becomes 0.52, and exactly 0.5 is lightened to 0.7.
    for (double& v : c) v = luminance > 0.5 ? v * 0.6 : v + (1.0 - v) * 0.4;
    return c;
}

}  // namespace morcela::view
