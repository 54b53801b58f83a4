// The actors the drawing session adds to the view: pass points and handles at a constant size
// on screen, the curve and its see-through copy, the sheet or membrane, the preview of where the
// sheet meets the body, finished curves, defects and section curves. None can be picked.
#include "cut_by_plane/draw_session.hpp"

#include "core/log.hpp"
#include "cut_by_plane/gizmo_drive.hpp"
#include "spline/local_cut.hpp"

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkUnsignedCharArray.h>

#include <array>
#include <chrono>
#include <cmath>

namespace morcela::cut_by_plane {

using P3 = spline::Vec3;

namespace {

// Turns the session's curve, state and plane into VTK actors that mirror them. The refresh methods
// read that state and either rebuild spheres from scratch or hand new polydata to a line or
// surface actor that stays in the renderer. Spheres live in vectors whose order matches the
// curve's points or the handle keys, and hover and rescaling find them by that index. full_refresh
// runs the surface step before the intersection step, while light_refresh leaves out the costly
// parts. The refresh methods do not call render() themselves, whereas hovering, showing defects
// and showing section curves do.
const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.draw_session"); }

using Rgb = std::array<double, 3>;
constexpr Rgb POINT_COLOR{0.15, 0.45, 0.9};
constexpr double POINT_RADIUS_PX = 5.0;
constexpr Rgb HANDLE_COLOR{0.95, 0.55, 0.1};
constexpr double HANDLE_RADIUS_PX = 3.8;
constexpr Rgb TANGENT_COLOR{0.55, 0.55, 0.55};
constexpr double TANGENT_WIDTH = 1.0;
constexpr Rgb LINE_COLOR{0.1, 0.7, 0.2};
constexpr double LINE_WIDTH = 3.0;
constexpr double CURVE_GHOST_ALPHA = 0.35;
constexpr double CURVE_GHOST_WIDTH = 0.8;
// Negative polygon offset units pull the line towards the viewer in the depth test; the size is
// what carries it past surfaces far in front of it.
constexpr double CURVE_GHOST_DEPTH_UNITS = -1000000.0;
constexpr Rgb FINISHED_COLOR = LINE_COLOR;
constexpr double FINISHED_WIDTH = LINE_WIDTH * 1.5;
constexpr double HOVER_SCALE = 1.5;
constexpr double HOVER_LIGHTEN = 0.25;
constexpr Rgb SURFACE_COLOR{1.0, 0.647, 0.0};
constexpr double SURFACE_ALPHA = 0.2;
constexpr double SURFACE_VIEW_ANGLE_DEG = 5.0;
constexpr double INTERSECTION_WIDTH = 3.0;
// Bytes rather than 0 to 1 values, because they go straight into the cell array that the mapper
// reads as direct colours.
constexpr std::array<unsigned char, 3> SIDE_POSITIVE_COLOR{255, 0, 0};
constexpr std::array<unsigned char, 3> SIDE_NEGATIVE_COLOR{0, 0, 255};
constexpr Rgb DEFECT_COLOR{1.0, 0.0, 0.0};
constexpr double DEFECT_WIDTH = 8.0;
constexpr double DEFECT_RADIUS_PX = 14.0;
constexpr double DEFECT_ALPHA = 0.5;
struct NamedColour {
    const char* name;
    Rgb colour;
};
// The name is returned in the legend and written to the log beside the colour drawn, so the two
// must be changed together.
constexpr std::array<NamedColour, 9> SECTION_COLORS{{{"red", {1.0, 0.0, 0.0}},
                                                      {"green", {0.0, 1.0, 0.0}},
                                                      {"blue", {0.2, 0.4, 1.0}},
                                                      {"yellow", {1.0, 1.0, 0.0}},
                                                      {"magenta", {1.0, 0.0, 1.0}},
                                                      {"violet", {0.6, 0.3, 1.0}},
                                                      {"orange", {1.0, 0.55, 0.0}},
                                                      {"white", {1.0, 1.0, 1.0}},
                                                      {"pink", {1.0, 0.6, 0.8}}}};

Rgb lighten(const Rgb& c) {
    return {c[0] + (1 - c[0]) * HOVER_LIGHTEN, c[1] + (1 - c[1]) * HOVER_LIGHTEN, c[2] + (1 - c[2]) * HOVER_LIGHTEN};
}

// One mapper is shared by all the spheres and kept alive by the static pointer, so callers must
// not change it for a single sphere. Size, place and colour belong on the actor; with a radius of
// 1 the actor's scale is the world radius itself.
vtkPolyDataMapper* unit_sphere_mapper() {
    static vtkSmartPointer<vtkPolyDataMapper> mapper = [] {
        auto source = vtkSmartPointer<vtkSphereSource>::New();
        source->SetRadius(1.0);
        source->SetThetaResolution(16);
        source->SetPhiResolution(16);
        source->Update();
        auto m = vtkSmartPointer<vtkPolyDataMapper>::New();
        m->SetInputData(source->GetOutput());
        return m;
    }();
    return mapper;
}

// Segments between consecutive points, as two-point line cells.
vtkSmartPointer<vtkPolyData> polyline_segments(const std::vector<P3>& points) {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    // vtkPoints stores floats by default, which would round the curve's double coordinates.
    pts->SetDataTypeToDouble();
    for (const P3& p : points) pts->InsertNextPoint(p.data());
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    // Gives one cell fewer than there are points, and none for zero or one point.
    for (vtkIdType i = 0; i + 1 < vtkIdType(points.size()); ++i) {
        const vtkIdType ids[2] = {i, i + 1};
        lines->InsertNextCell(2, ids);
    }
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(pts);
    data->SetLines(lines);
    return data;
}

// Segments share no points: segment i is cell i and owns points 2i and 2i + 1. Per-cell colours
// rely on that order.
vtkSmartPointer<vtkPolyData> pair_segments(const std::vector<std::array<P3, 2>>& segments) {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToDouble();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    for (const auto& s : segments) {
        // Braced initialisers are evaluated left to right, so the first end is inserted first and
        // gets the lower id.
        const vtkIdType ids[2] = {pts->InsertNextPoint(s[0].data()), pts->InsertNextPoint(s[1].data())};
        lines->InsertNextCell(2, ids);
    }
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(pts);
    data->SetLines(lines);
    return data;
}

// Colours are matched to cells by position, so the caller passes exactly one per cell, in the
// order the cells were inserted.
void cell_colours(vtkPolyData* data, const std::vector<std::array<unsigned char, 3>>& colours) {
    auto array = vtkSmartPointer<vtkUnsignedCharArray>::New();
    array->SetName("colors");
    array->SetNumberOfComponents(3);
    array->SetNumberOfTuples(vtkIdType(colours.size()));
    for (vtkIdType i = 0; i < vtkIdType(colours.size()); ++i)
        array->SetTypedTuple(i, colours[std::size_t(i)].data());
    data->GetCellData()->SetScalars(array);
}

// Builds the actor without adding it to the renderer, which is left to the caller. With
// cell_scalars on, the colours come from the data's cell array and the colour argument does not
// show; with it off, an array in the data is ignored, which lets the ghost share polydata with the
// coloured curve.
vtkSmartPointer<vtkActor> line_actor(vtkPolyData* data, const Rgb& colour, double width, bool cell_scalars) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    if (cell_scalars) {
        mapper->SetScalarModeToUseCellData();
        // Takes the three bytes as the colour itself instead of passing them through a lookup
        // table.
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else {
        mapper->ScalarVisibilityOff();
    }
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->SetLineWidth(float(width));
    actor->GetProperty()->LightingOff();
    actor->PickableOff();
    return actor;
}

// Drawn in front of every surface, faintly: the whole curve stays visible through the body.
vtkSmartPointer<vtkActor> ghost_actor(vtkPolyData* data, const Rgb& colour, double width) {
    // This is a static setting that applies to all mappers in the program, and without it the line
    // offset set below has no effect.
    vtkMapper::SetResolveCoincidentTopologyToPolygonOffset();
    auto actor = line_actor(data, colour, width, false);
    auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
    mapper->SetRelativeCoincidentTopologyLineOffsetParameters(0.0, CURVE_GHOST_DEPTH_UNITS);
    actor->GetProperty()->SetOpacity(CURVE_GHOST_ALPHA);
    return actor;
}

// Swapping the mapper's input keeps the actor, its look and its place in the renderer, so a
// refresh need not remove and add it again.
void set_line_data(vtkActor* actor, vtkPolyData* data) {
    if (auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper())) mapper->SetInputData(data);
}

}  // namespace

// Converts a length in pixels to a world length at the point p, by finding how much world height
// the window shows there and taking the share px / h. Without a renderer, camera or window, or on
// an exception, it falls back to 1.0.
double SplineDrawSession::world_radius(const P3& p, double px) const {
    try {
        vtkCamera* camera = renderer ? renderer->GetActiveCamera() : nullptr;
        vtkRenderWindow* window = renderer ? renderer->GetRenderWindow() : nullptr;
        if (!camera || !window) return 1.0;
        // A window may report zero height, and this value is a divisor below.
        const double h = std::max(1, window->GetSize()[1]);
        double world_h;
        if (camera->GetParallelProjection()) {
            // VTK's parallel scale is half the visible height, and the distance to p plays no
            // part.
            world_h = 2.0 * camera->GetParallelScale();
        } else {
            const double d = std::max(1e-6, (P3(camera->GetPosition()) - p).norm());
            // Dividing by 360 rather than 180 halves the view angle while converting it to
            // radians. At distance 100 with a 30 degree angle the visible height is 2 * 100 *
            // tan(15 deg) = 53.6, so 5 px in a 1000 px window come to about 0.27.
            world_h = 2.0 * d * std::tan(camera->GetViewAngle() * M_PI / 360.0);
        }
        // A scale of zero would make the actor's matrix singular, hence the small floor.
        return std::max(1e-9, world_h * px / h);
    } catch (const std::exception& e) {
        logger().warning("Spline: sphere size: ", e.what());
        return 1.0;
    }
}

// Adds the sphere to the renderer at once, sized for the camera as it is now. Callers store the
// actor with its pixel radius, so that the size can be worked out again once the view changes.
vtkSmartPointer<vtkActor> SplineDrawSession::make_sphere(const P3& centre, double px, const Rgb& colour, double opacity) {
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(unit_sphere_mapper());
    actor->SetPosition(centre[0], centre[1], centre[2]);
    const double r = world_radius(centre, px);
    actor->SetScale(r, r, r);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->SetOpacity(opacity);
    actor->GetProperty()->LightingOff();
    actor->PickableOff();
    if (renderer) renderer->AddActor(actor);
    return actor;
}

// Clears the caller's own pointer, even when the removal throws. The refresh methods test that
// pointer for null to decide between building an actor and updating it. A null actor is accepted.
void SplineDrawSession::remove_actor(vtkSmartPointer<vtkActor>& actor) {
    if (!actor) return;
    try {
        if (renderer) renderer->RemoveActor(actor);
    } catch (const std::exception& e) {
        logger().warning("Spline: actor not removed: ", e.what());
    }
    actor = nullptr;
}

void SplineDrawSession::remove_spheres(std::vector<std::pair<vtkSmartPointer<vtkActor>, double>>& spheres) {
    for (auto& [actor, px] : spheres) remove_actor(actor);
    spheres.clear();
}

// Rebuilds the spheres so that point_actors_[i] stands for curve.points[i], the match that
// set_hover and rescale_spheres depend on.
void SplineDrawSession::refresh_points() {
    remove_spheres(point_actors_);
    // The new spheres have the plain look. If the old target were kept, set_hover would see no
    // change for the same point and leave it without its highlight.
    hover_.reset();
    for (const P3& p : curve.points) point_actors_.emplace_back(make_sphere(p, POINT_RADIUS_PX, POINT_COLOR), POINT_RADIUS_PX);
}

void SplineDrawSession::refresh_curve() {
    const auto samples = curve.sample(spline::SAMPLES_PER_SPAN);
    // Fewer than two samples make no segment, so a curve drawn earlier is taken away instead of
    // being left stale.
    if (!samples || samples->size() < 2) {
        remove_actor(curve_actor_);
        remove_actor(curve_ghost_actor_);
        return;
    }
    auto data = polyline_segments(*samples);
    // The cast truncates, so the line colour becomes 25, 178, 51.
    const std::array<unsigned char, 3> green{static_cast<unsigned char>(LINE_COLOR[0] * 255), static_cast<unsigned char>(LINE_COLOR[1] * 255),
                                             static_cast<unsigned char>(LINE_COLOR[2] * 255)};
    // The curve actor was made to read cell colours, so each new polydata has to bring its own
    // array.
    cell_colours(data, std::vector<std::array<unsigned char, 3>>(std::size_t(data->GetNumberOfCells()), green));
    // The curve and its ghost are created and removed together, so testing one of them covers
    // both.
    if (!curve_actor_) {
        curve_actor_ = line_actor(data, LINE_COLOR, LINE_WIDTH, true);
        curve_ghost_actor_ = ghost_actor(data, LINE_COLOR, LINE_WIDTH * CURVE_GHOST_WIDTH);
        if (renderer) {
            renderer->AddActor(curve_actor_);
            renderer->AddActor(curve_ghost_actor_);
        }
    } else {
        set_line_data(curve_actor_, data);
        set_line_data(curve_ghost_actor_, data);
    }
}

// Rebuilds handle_actors_ and handle_keys_ side by side: entry i of one describes entry i of the
// other, and both must grow and shrink together.
void SplineDrawSession::refresh_handles() {
    remove_spheres(handle_actors_);
    handle_keys_.clear();
    hover_.reset();
    // The handle spheres are already gone by now, so only the tangent lines remain to be removed.
    if (state != State::editing || curve.size() < 2) {
        remove_actor(tangent_actor_);
        return;
    }
    std::vector<std::array<P3, 2>> segments;
    for (const auto& [index, side] : curve.handles()) {
        const P3 h = curve.handle_position(index, side);
        handle_actors_.emplace_back(make_sphere(h, HANDLE_RADIUS_PX, HANDLE_COLOR), HANDLE_RADIUS_PX);
        handle_keys_.push_back({PickTarget::Kind::handle, index, side});
        // Joins the curve point that owns the handle to the handle, one segment for each.
        segments.push_back({curve.points[std::size_t(index)], h});
    }
    auto data = pair_segments(segments);
    if (!tangent_actor_) {
        tangent_actor_ = line_actor(data, TANGENT_COLOR, TANGENT_WIDTH, false);
        if (renderer) renderer->AddActor(tangent_actor_);
    } else {
        set_line_data(tangent_actor_, data);
    }
}

// An open curve gets a new sheet on each call. For a closed one the patch is kept in patch_ and
// made again only on request or when there is none. If data is still null after that, because
// editing is over or no surface came out, the actor and surface_polydata_ are dropped.
void SplineDrawSession::refresh_surface(bool rebuild_patch_now) {
    vtkSmartPointer<vtkPolyData> data;
    if (state == State::editing) {
        if (!closed) {
            data = build_surface();
        } else {
            if (rebuild_patch_now || !patch_) rebuild_patch();
            if (patch_) data = spline::make_polydata(patch_->points, *patch_->triangles);
        }
    }
    if (!data) {
        remove_actor(surface_actor_);
        surface_polydata_ = nullptr;
        return;
    }
    surface_polydata_ = data;
    if (!surface_actor_) {
        auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
        mapper->SetInputData(data);
        mapper->ScalarVisibilityOff();
        surface_actor_ = vtkSmartPointer<vtkActor>::New();
        surface_actor_->SetMapper(mapper);
        surface_actor_->GetProperty()->SetColor(SURFACE_COLOR[0], SURFACE_COLOR[1], SURFACE_COLOR[2]);
        surface_actor_->GetProperty()->SetOpacity(SURFACE_ALPHA);
        surface_actor_->GetProperty()->LightingOff();
        surface_actor_->PickableOff();
        if (renderer) renderer->AddActor(surface_actor_);
    } else {
        set_line_data(surface_actor_, data);
    }
    // Needed for a reused actor too: one hidden while the curve was open has to reappear once it
    // is closed.
    update_surface_visibility();
}

// Hides the open sheet when the view runs within 5 degrees of the plane's normal; a closed curve's
// membrane is shown from any direction. The camera's direction matters, so the result holds only
// until the view turns.
void SplineDrawSession::update_surface_visibility() {
    if (!surface_actor_ || !plane) return;
    if (closed) {
        surface_actor_->SetVisibility(true);
        return;
    }
    vtkCamera* camera = renderer ? renderer->GetActiveCamera() : nullptr;
    if (!camera) return;
    P3 view = P3(camera->GetFocalPoint()) - P3(camera->GetPosition());
    // Written as a negation so that a NaN length is turned away along with a zero one, since
    // neither can be normalised.
    if (!(view.norm() > 0.0)) return;
    // The absolute value treats both sides of the plane alike. The limit is cos(5 deg) = 0.9962: a
    // view 3 degrees off the normal gives 0.9986 and hides the sheet, one 10 degrees off gives
    // 0.9848 and shows it.
    const double c = std::abs(view.normalized().dot(plane->normal));
    surface_actor_->SetVisibility(c < std::cos(SURFACE_VIEW_ANGLE_DEG * M_PI / 180.0));
}

void SplineDrawSession::ensure_arrays() {
    // The arrays are built once and then reused, so a changed body is read again only after
    // model_points_ has been cleared. When there is no skin nothing is stored, and the next call
    // tries again.
    if (model_points_) return;
    const spline::Skin* skin = _skin_locator();
    if (!skin) return;
    model_points_ = spline::points_array(skin->triangles());
    model_triangles_ = spline::triangles_array(skin->triangles());
}

// The sheet's meeting with the body, drawn from the band cutter's own outline: the same
// segments the cut will follow, split by the side of the creation plane each lies on.
void SplineDrawSession::refresh_intersection() {
    // The preview exists only for an open curve being edited that has both a surface line and a
    // plane; otherwise the old one is removed.
    if (closed || state != State::editing || !surface_line_ || !plane) {
        remove_actor(intersection_actor_);
        return;
    }
    try {
        ensure_arrays();
        if (!model_points_ || !model_triangles_) {
            remove_actor(intersection_actor_);
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto contour = spline::band_contour(*model_points_, *model_triangles_, *surface_line_, *plane);
        logger().debug("Spline: intersection preview in ",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), " ms, ",
                       contour.size(), " segments");
        if (contour.empty()) {
            logger().info("Spline: the sheet does not meet the piece");
            remove_actor(intersection_actor_);
            return;
        }
        std::vector<std::array<P3, 2>> segments(contour.begin(), contour.end());
        auto data = pair_segments(segments);
        std::vector<std::array<unsigned char, 3>> colours;
        colours.reserve(segments.size());
        long positive = 0;
        for (const auto& s : segments) {
            // The midpoint decides for the whole segment, so one that crosses the plane still gets
            // a single colour. With the plane at z = 0 and its normal along +z, ends at z = -1 and
            // z = 3 have their middle at 1 and count as positive, as does a middle lying exactly
            // on the plane.
            const P3 m = (s[0] + s[1]) / 2.0;
            const bool plus = (m - plane->origin).dot(plane->normal) >= 0.0;
            positive += plus ? 1 : 0;
            colours.push_back(plus ? SIDE_POSITIVE_COLOR : SIDE_NEGATIVE_COLOR);
        }
        cell_colours(data, colours);
        if (!intersection_actor_) {
            // The orange passed here does not show, because the cell colours take its place.
            intersection_actor_ = line_actor(data, {1.0, 0.5, 0.0}, INTERSECTION_WIDTH, true);
            if (renderer) renderer->AddActor(intersection_actor_);
        } else {
            set_line_data(intersection_actor_, data);
        }
        logger().info("Spline: intersection preview, ", segments.size(), " segments, ", positive, " positive, ",
                      long(segments.size()) - positive, " negative");
    } catch (const std::exception& e) {
        logger().warning("Spline: intersection preview failed: ", e.what());
        // Without this, a failure would leave the outline of an earlier sheet on screen.
        remove_actor(intersection_actor_);
    }
}

// The pointer is borrowed from the mapper and may go away when the preview is next refreshed or
// removed, so it should not be stored. It is null when there is no preview.
vtkPolyData* SplineDrawSession::intersection_preview() const {
    if (!intersection_actor_ || !intersection_actor_->GetMapper()) return nullptr;
    return vtkPolyData::SafeDownCast(intersection_actor_->GetMapper()->GetInput());
}

void SplineDrawSession::full_refresh() {
    refresh_points();
    refresh_curve();
    refresh_handles();
    refresh_surface(true);
    refresh_intersection();
    // Recentring in the middle of a drag would move the gizmo away from the pointer.
    if (gizmo_ && !gizmo_->dragging()) gizmo_->recenter();
}

// Reuses an existing patch and does not touch the intersection preview, which keeps its last shape
// until refresh_intersection runs again.
void SplineDrawSession::light_refresh() {
    refresh_points();
    refresh_curve();
    refresh_handles();
    refresh_surface(false);
    if (gizmo_ && !gizmo_->dragging()) gizmo_->recenter();
}

// Spheres have a fixed world size between calls, so this must run after the camera or window
// changes for their pixel size to hold.
void SplineDrawSession::rescale_spheres() {
    const auto rescale = [&](std::vector<std::pair<vtkSmartPointer<vtkActor>, double>>& spheres, bool handles) {
        for (std::size_t i = 0; i < spheres.size(); ++i) {
            auto& [actor, px] = spheres[i];
            if (!actor) continue;
            const PickTarget key = handles ? handle_keys_[i] : PickTarget{PickTarget::Kind::point, int(i), 0};
            // The hovered sphere keeps its enlargement through a zoom: 7.5 px instead of 5 for a
            // point, 5.7 instead of 3.8 for a handle.
            const double scale = hover_ && *hover_ == key ? HOVER_SCALE : 1.0;
            const double r = world_radius(P3(actor->GetPosition()), px * scale);
            actor->SetScale(r, r, r);
        }
    };
    rescale(point_actors_, false);
    rescale(handle_actors_, true);
}

// Puts the old target's sphere back to its plain size and colour before enlarging and lightening
// the new one. An unchanged target returns early and so costs no render.
void SplineDrawSession::set_hover(const std::optional<PickTarget>& target) {
    if (target == hover_) return;
    // Finds a target's sphere and its plain look. The actor is null when the target no longer has
    // a sphere, and both uses below check for that.
    const auto sphere_of = [&](const PickTarget& t) -> std::pair<vtkActor*, std::pair<double, Rgb>> {
        if (t.kind == PickTarget::Kind::point) {
            if (t.index >= 0 && std::size_t(t.index) < point_actors_.size())
                return {point_actors_[std::size_t(t.index)].first, {POINT_RADIUS_PX, POINT_COLOR}};
            return {nullptr, {}};
        }
        for (std::size_t i = 0; i < handle_keys_.size(); ++i)
            if (handle_keys_[i] == t) return {handle_actors_[i].first, {HANDLE_RADIUS_PX, HANDLE_COLOR}};
        return {nullptr, {}};
    };
    if (hover_) {
        const auto [actor, look] = sphere_of(*hover_);
        if (actor) {
            const double r = world_radius(P3(actor->GetPosition()), look.first);
            actor->SetScale(r, r, r);
            actor->GetProperty()->SetColor(look.second[0], look.second[1], look.second[2]);
        }
    }
    hover_ = target;
    if (hover_) {
        const auto [actor, look] = sphere_of(*hover_);
        if (actor) {
            const double r = world_radius(P3(actor->GetPosition()), look.first * HOVER_SCALE);
            actor->SetScale(r, r, r);
            actor->GetProperty()->SetColor(lighten(look.second)[0], lighten(look.second)[1], lighten(look.second)[2]);
        }
    }
    render();
}

// Clears what belongs to the curve in progress, including the results derived from it, while
// finished curves and section curves stay in view. The curve's own points are not touched.
void SplineDrawSession::remove_current_actors() {
    remove_spheres(point_actors_);
    remove_spheres(handle_actors_);
    handle_keys_.clear();
    hover_.reset();
    clear_defects();
    remove_actor(curve_actor_);
    remove_actor(curve_ghost_actor_);
    remove_actor(tangent_actor_);
    remove_actor(surface_actor_);
    remove_actor(intersection_actor_);
    surface_polydata_ = nullptr;
    // With the patch gone, the next refresh_surface on a closed curve has to build a new one.
    patch_ = nullptr;
    patch_error_.reset();
    surface_line_.reset();
    sheet_.reset();
}

void SplineDrawSession::show_defects(const std::vector<spline::Defect>& defects) {
    clear_defects();
    // An empty list just removes the old markers and returns before render().
    if (defects.empty()) return;
    std::vector<std::array<P3, 2>> segments;
    std::string first;
    for (std::size_t i = 0; i < defects.size(); ++i) {
        const auto& d = defects[i];
        // The target is optional: a defect without one gets a sphere but no line.
        if (d.target) segments.push_back({d.point, *d.target});
        defect_spheres_.emplace_back(make_sphere(d.point, DEFECT_RADIUS_PX, DEFECT_COLOR, DEFECT_ALPHA), DEFECT_RADIUS_PX);
        // Only the first eight positions go into the log text, while the count logged covers all
        // the spheres.
        if (i < 8) {
            char text[96];
            std::snprintf(text, sizeof text, "%s(%.2f, %.2f, %.2f)", i ? ", " : "", d.point.x(), d.point.y(), d.point.z());
            first += text;
        }
    }
    if (!segments.empty()) {
        defect_actor_ = line_actor(pair_segments(segments), DEFECT_COLOR, DEFECT_WIDTH, false);
        if (renderer) renderer->AddActor(defect_actor_);
    }
    logger().warning("Spline: ", defect_spheres_.size(), " defect(s) shown: ", first);
    render();
}

void SplineDrawSession::clear_defects() {
    remove_spheres(defect_spheres_);
    remove_actor(defect_actor_);
}

// Draws each non-empty curve in its own actor and returns the matching legend rows. With clear
// false the new actors join those already shown, and the colours start again from the first.
std::vector<SplineDrawSession::LegendEntry> SplineDrawSession::show_section_curves(const std::vector<spline::SectionCurve>& curves,
                                                                                   double width, bool clear) {
    if (clear) clear_section_curves();
    std::vector<LegendEntry> legend;
    for (std::size_t k = 0; k < curves.size(); ++k) {
        const auto& c = curves[k];
        if (c.segments.empty()) continue;
        // The colour follows the position in the list, and skipped empty curves use up theirs: if
        // the second of three is empty, the third is still blue. The tenth curve is red again.
        const NamedColour& named = SECTION_COLORS[k % SECTION_COLORS.size()];
        std::vector<std::array<P3, 2>> segments(c.segments.begin(), c.segments.end());
        auto actor = line_actor(pair_segments(segments), named.colour, width, false);
        if (renderer) renderer->AddActor(actor);
        section_actors_.push_back(actor);
        legend.push_back({c.index, named.name, int(c.segments.size()), c.open});
        logger().info("Spline: section curve ", c.index, " ", named.name, ", ", c.segments.size(), " segments, ",
                      c.open ? "OPEN" : "closed");
    }
    render();
    return legend;
}

void SplineDrawSession::clear_section_curves() {
    for (auto& actor : section_actors_) remove_actor(actor);
    section_actors_.clear();
}

// Redraws from the finished list, so a change to that list shows only after this is called.
void SplineDrawSession::draw_finished() {
    for (auto& actor : finished_actors_) remove_actor(actor);
    finished_actors_.clear();
    for (const auto& [kept, membrane] : finished) {
        const auto samples = kept.sample(spline::SAMPLES_PER_SPAN);
        if (!samples || samples->size() < 2) continue;
        auto data = polyline_segments(*samples);
        auto line = line_actor(data, FINISHED_COLOR, FINISHED_WIDTH, false);
        auto ghost = ghost_actor(data, FINISHED_COLOR, FINISHED_WIDTH * CURVE_GHOST_WIDTH);
        if (renderer) {
            renderer->AddActor(line);
            renderer->AddActor(ghost);
        }
        // The line and its ghost go into the same vector, so one loop removes both.
        finished_actors_.push_back(line);
        finished_actors_.push_back(ghost);
    }
}

// Drops the finished curves themselves as well as their actors, so draw_finished has nothing to
// bring back.
void SplineDrawSession::clear_finished() {
    for (auto& actor : finished_actors_) remove_actor(actor);
    finished_actors_.clear();
    finished.clear();
}

}  // namespace morcela::cut_by_plane
