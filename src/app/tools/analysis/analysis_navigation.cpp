/*
 * Finds the places worth looking at in each analysis layer and moves the camera from one to the
 * next. _compute_targets groups a layer's defects into padded boxes, and _ensure_targets keeps
 * them on the tool by layer key. _start_layer_nav makes a layer active and shows its first stop,
 * and _nav_step walks round the list from there. Both frame the box and then update the label. For
 * the bodies layer the same position also selects the cell range to highlight and the component to
 * delete, so stops, order and ranges have to run in parallel.
 */
#include "tools/analysis/analysis_navigation.hpp"

#include "core/log.hpp"
#include "geom/components.hpp"
#include "geom/kdtree.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace morcela::tools {

using widgets::guarded_error;
using widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_navigation"); }

constexpr double PI = 3.14159265358979323846;


// Accumulates points into one box, padded at the end.
struct BoxBuilder {
    // Starts inside out, so the first point sets both limits. With no point added the limits stay
    // infinite, so callers must add at least one before using the box.
    std::array<double, 3> lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    void add(const double* p) {
        for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], p[c]), hi[c] = std::max(hi[c], p[c]);
    }
    NavBox padded() const {
        double extent = 0.0;
        for (int c = 0; c < 3; ++c) extent = std::max(extent, hi[c] - lo[c]);
        // The margin is 15% of the longest side, applied to all three axes. Sides of 10, 4 and 0
        // get 1.5 at each end, so a flat defect still has a box 3 thick. The 1e-6 floor does the
        // same for a single point.
        const double pad = 0.15 * std::max(extent, 1e-6);
        return {lo[0] - pad, hi[0] + pad, lo[1] - pad, hi[1] + pad, lo[2] - pad, hi[2] + pad};
    }
};

// Groups numbered by their smallest member; the group number of each member.
std::vector<std::size_t> number_groups(geom::UnionFind& uf, std::size_t n, std::size_t* count) {
    // Roots are arbitrary members of their set, so they are renumbered in order of first
    // appearance. Sets {0, 3}, {1}, {2, 4} give 0, 1, 2, 0, 2 and a count of 3.
    std::vector<std::size_t> id_of_root(n, SIZE_MAX), group(n);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = uf.find(i);
        if (id_of_root[root] == SIZE_MAX) id_of_root[root] = next++;
        group[i] = id_of_root[root];
    }
    *count = next;
    return group;
}

void render(AnalysisTool& tool) { tool.services.render(); }

// Null when there is no actor, when its input is not poly data, or when the cells carry no byte
// colours, as with the grey actor of a single body.
vtkUnsignedCharArray* body_cell_colours(AnalysisTool& tool) {
    if (!tool.analysis_bodies_actor) return nullptr;
    auto* data = vtkPolyData::SafeDownCast(tool.analysis_bodies_actor->GetMapper()->GetInput());
    return data ? vtkUnsignedCharArray::SafeDownCast(data->GetCellData()->GetScalars()) : nullptr;
}

void set_body_cell_colours(AnalysisTool& tool, const std::vector<std::uint8_t>& rgba) {
    vtkUnsignedCharArray* colours = body_cell_colours(tool);
    // The copy below writes rgba.size() bytes into the actor's array, so both sizes must agree
    // exactly. On a mismatch the colours stay as they are.
    if (!colours || colours->GetNumberOfComponents() != 4 ||
        std::size_t(colours->GetNumberOfTuples()) * 4 != rgba.size())
        return;
    std::copy(rgba.begin(), rgba.end(), colours->GetPointer(0));
    // VTK does not notice a write through the raw pointer. Without this call the old colours would
    // stay on screen.
    colours->Modified();
}

}  // namespace

NavBox _bounds_with_padding(const double* xyz, std::size_t count) {
    BoxBuilder box;
    for (std::size_t i = 0; i < count; ++i) box.add(xyz + 3 * i);
    return box.padded();
}

NavBox _bounds_with_padding(const analyse::PointArray& points) {
    return _bounds_with_padding(points.data(), std::size_t(points.rows()));
}

std::vector<NavBox> _segment_clusters(const analyse::SegmentArray& segments) {
    const std::size_t n = std::size_t(segments.rows());
    if (n == 0) return {};
    // Above the limit grouping is skipped and the whole layer becomes one stop.
    if (n > _CLUSTER_MAX) return {_bounds_with_padding(segments.data(), 2 * n)};
    // Rounded end points, welded and numbered in ascending (x, y, z) order.
    std::vector<std::array<double, 3>> rounded(2 * n);
    // Ends that differ only by calculation noise must compare equal, so they are rounded to six
    // decimals: 1.0000001 and 1.0000002 both become 1.0. The rounded values serve only for
    // matching, and the boxes use the original coordinates.
    for (std::size_t e = 0; e < 2 * n; ++e)
        for (int c = 0; c < 3; ++c) rounded[e][c] = std::nearbyint(segments.data()[3 * e + c] * 1e6) / 1e6;
    std::vector<std::size_t> order(2 * n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rounded[a] < rounded[b]; });
    std::vector<std::size_t> point_of(2 * n);
    std::size_t points = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Equal points are neighbours after sorting, so the number goes up only when the value
        // changes.
        if (k > 0 && rounded[order[k]] != rounded[order[k - 1]]) ++points;
        point_of[order[k]] = points;
    }
    // Until here this was the highest number in use, and now it is the count.
    ++points;
    geom::UnionFind uf(points);
    // Segments sharing an end fall into one group, so a closed loop or a chain becomes one stop.
    // A-B, B-C and D-E give two groups.
    for (std::size_t s = 0; s < n; ++s) uf.unite(point_of[2 * s], point_of[2 * s + 1]);
    std::size_t groups = 0;
    const auto group = number_groups(uf, points, &groups);
    std::vector<BoxBuilder> boxes(groups);
    for (std::size_t s = 0; s < n; ++s) {
        // The start is enough to find the group, since both ends were united above.
        BoxBuilder& box = boxes[group[point_of[2 * s]]];
        box.add(segments.data() + 6 * s);
        box.add(segments.data() + 6 * s + 3);
    }
    std::vector<NavBox> out;
    for (const auto& box : boxes) out.push_back(box.padded());
    return out;
}

std::vector<NavBox> _face_clusters(const analyse::PointArray& vertices, const analyse::FaceArray& faces) {
    const std::size_t m = std::size_t(faces.rows()), nv = std::size_t(vertices.rows());
    if (m == 0) return {};
    // All indices are checked before one is used, because both the single box and the grouping
    // below read memory through them.
    for (std::size_t k = 0; k < 3 * m; ++k)
        if (faces.data()[k] < 0 || std::size_t(faces.data()[k]) >= nv)
            throw std::out_of_range("face refers to a missing vertex");
    if (m > _CLUSTER_MAX) {
        BoxBuilder box;
        // Walks the corners of the faces, not the vertex list, so unused vertices do not enlarge
        // the box.
        for (std::size_t k = 0; k < 3 * m; ++k) box.add(vertices.data() + 3 * faces.data()[k]);
        return {box.padded()};
    }
    geom::UnionFind uf(nv);
    for (std::size_t f = 0; f < m; ++f) {
        // Two unions connect all three corners. Faces are joined by a shared vertex index, so
        // vertices at the same place with different indices stay apart.
        uf.unite(std::size_t(faces(f, 0)), std::size_t(faces(f, 1)));
        uf.unite(std::size_t(faces(f, 1)), std::size_t(faces(f, 2)));
    }
    std::size_t groups = 0;
    const auto group = number_groups(uf, nv, &groups);
    std::vector<BoxBuilder> boxes(groups);
    // A vertex used by no face forms a group of its own. Its box would stay infinite, so such
    // groups are left out below.
    std::vector<bool> has_face(groups, false);
    for (std::size_t f = 0; f < m; ++f) {
        const std::size_t g = group[std::size_t(faces(f, 0))];
        has_face[g] = true;
        for (int c = 0; c < 3; ++c) boxes[g].add(vertices.data() + 3 * faces(f, c));
    }
    std::vector<NavBox> out;
    for (std::size_t g = 0; g < groups; ++g)
        if (has_face[g]) out.push_back(boxes[g].padded());
    return out;
}

// Groups crossing segments by the distance between their midpoints, not by shared ends, and lists
// the groups with the most segments first.
std::vector<NavBox> _crossing_clusters(const analyse::SegmentArray& segments) {
    const std::size_t n = std::size_t(segments.rows());
    if (n == 0) return {};
    if (n == 1 || n > _CLUSTER_MAX) return {_bounds_with_padding(segments.data(), 2 * n)};
    Eigen::MatrixX3d mid(Eigen::Index(n), 3);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) mid(Eigen::Index(i), c) = 0.5 * (segments(i, c) + segments(i, 3 + c));
    const double diagonal = (mid.colwise().maxCoeff() - mid.colwise().minCoeff()).norm();
    // The reach is 2% of the diagonal of the box around the midpoints: a diagonal of 50 gives 1.0.
    // The floor keeps it above zero when all midpoints coincide.
    const double radius = std::max(0.02 * diagonal, 1e-6);
    geom::UnionFind uf(n);
    const geom::KdTree tree(mid);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& hit : tree.within_radius(mid.row(Eigen::Index(i)).transpose(), radius * (1.0 + 1e-12)))
            if (hit.distance <= radius) uf.unite(i, std::size_t(hit.index));
    std::size_t groups = 0;
    const auto group = number_groups(uf, n, &groups);
    std::vector<BoxBuilder> boxes(groups);
    std::vector<std::size_t> sizes(groups, 0);
    for (std::size_t i = 0; i < n; ++i) {
        boxes[group[i]].add(segments.data() + 6 * i);
        boxes[group[i]].add(segments.data() + 6 * i + 3);
        ++sizes[group[i]];
    }
    std::vector<std::size_t> order(groups);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // On equal sizes the group holding the earliest segment comes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    std::vector<NavBox> out;
    for (std::size_t g : order) out.push_back(boxes[g].padded());
    return out;
}

std::vector<NavBox> _compute_targets(AnalysisTool& tool, const std::string& key) {
    const analyse::AnalysisResult* r = tool.analysis_result.get();
    if (!r) return {};
    try {
        if (key == "bodies") {
            std::vector<int> order = tool.analysis_body_order;
            // Without a stored order the components are taken as the result lists them.
            if (order.empty()) {
                order.resize(r->components.size());
                std::iota(order.begin(), order.end(), 0);
            }
            std::vector<NavBox> out;
            for (int index : order) {
                if (index < 0 || std::size_t(index) >= r->components.size()) continue;
                const auto& c = r->components[std::size_t(index)];
                if (c.vertices.rows() > 0) out.push_back(_bounds_with_padding(c.vertices));
            }
            return out;
        }
        if (key == "collisions") {
            std::vector<NavBox> out;
            // One stop per set that has points, without splitting a set any further.
            for (const auto& set : r->collision_points)
                if (set.rows() > 0) out.push_back(_bounds_with_padding(set));
            return out;
        }
        if (key == "open_edges") return _segment_clusters(r->open_edges);
        if (key == "non_manifold") return _segment_clusters(r->non_manifold_edges);
        if (key == "si_segments")
            return r->self_intersection_segments ? _crossing_clusters(*r->self_intersection_segments) : std::vector<NavBox>{};
        // Stays null for an unknown key, while a known layer without faces points to an empty
        // optional. Both end in the empty list at the bottom.
        const std::optional<analyse::MeshComponent>* faces = nullptr;
        if (key == "pinched") faces = &r->pinched_faces;
        if (key == "self_intersections") faces = &r->self_intersections;
        if (key == "foldovers") faces = &r->foldover_faces;
        if (key == "overlaps") faces = &r->overlap_faces;
        if (faces && *faces) return _face_clusters((*faces)->vertices, (*faces)->faces);
    } catch (const std::exception& e) {
        // A failure is logged and gives no stops, so the layer then behaves like one without
        // defects.
        logger().error("Failed to compute focus targets for layer ", key, ": ", e.what());
    }
    return {};
}

// Computes a layer's stops on first request and stores them, even an empty list. A stored list is
// returned unchanged while its key is present, so the entries must be dropped when the result
// changes.
const std::vector<NavBox>& _ensure_targets(AnalysisTool& tool, const std::string& key) {
    const auto found = tool.analysis_layer_targets.find(key);
    if (found != tool.analysis_layer_targets.end()) return found->second;
    return tool.analysis_layer_targets[key] = _compute_targets(tool, key);
}

void _set_active_layer_label(AnalysisTool& tool, const std::string& key) {
    AnalysisPanel* panel = analysis_panel(tool);
    if (!panel) return;
    // Goes through all the buttons, because the one that was bold before has to lose it.
    for (const auto& [name, button] : panel->layer_label_buttons) {
        if (!button) continue;
        QFont font = button->font();
        font.setBold(name == key);
        button->setFont(font);
    }
}

void _update_nav_label(AnalysisTool& tool) {
    AnalysisPanel* panel = analysis_panel(tool);
    if (!panel || !panel->nav_label || !tool.analysis_active_layer) return;
    const std::string& key = *tool.analysis_active_layer;
    const QString name = QString::fromStdString(support::_(analysis_layer_label(key)));
    const auto& stops = _ensure_targets(tool, key);
    if (stops.empty()) {
        panel->nav_label->setText(translated("analysis panel", "{name}   (none)", {{"name", name.toStdString()}}));
        return;
    }
    // The index counts from 0 and the label from 1, so index 2 of 7 stops reads 3/7.
    const int index = tool.analysis_nav_index[key];
    panel->nav_label->setText(QStringLiteral("%1   %2/%3").arg(name).arg(index + 1).arg(stops.size()));
}

void _start_layer_nav(AnalysisTool& tool, const std::string& key) {
    AnalysisPanel* panel = analysis_panel(tool);
    const auto& stops = _ensure_targets(tool, key);
    // Without stops only the strip is hidden. The active layer and its index stay as they were.
    if (stops.empty()) {
        if (panel && panel->nav_strip) panel->nav_strip->hide();
        return;
    }
    if (panel) {
        const auto box = panel->layer_checkboxes.find(key);
        // Done before framing, so the camera does not travel to a layer that is switched off.
        if (box != panel->layer_checkboxes.end() && box->second && !box->second->isChecked()) box->second->setChecked(true);
    }
    // Both values must be set before _update_nav_label runs, which reads them and returns early
    // when no layer is active.
    tool.analysis_active_layer = key;
    tool.analysis_nav_index[key] = 0;
    _set_active_layer_label(tool, key);
    _update_delete_btn(tool);
    if (panel && panel->nav_strip) panel->nav_strip->show();
    if (key == "bodies") {
        _highlight_body(tool, 0);
    } else {
        // Undoes the dimming that may be left from stepping through the bodies.
        _restore_bodies(tool);
        // A defect framed behind the opaque body shows nothing: the body turns see-through.
        if (!tool.analysis_layer_transparent["bodies"] && !_live_layer_actors(tool, "bodies").empty()) {
            // May stay null when there is no panel or no such button. The toggle is called either
            // way.
            QAbstractButton* button = nullptr;
            if (panel) {
                const auto found = panel->layer_transparency_buttons.find("bodies");
                if (found != panel->layer_transparency_buttons.end()) button = found->second;
            }
            _toggle_layer_transparent(tool, "bodies", button);
        }
    }
    _frame_bounds(tool, stops.front());
    _update_nav_label(tool);
}

void _nav_step(AnalysisTool& tool, int delta) {
    if (!tool.analysis_active_layer) return;
    const std::string key = *tool.analysis_active_layer;
    const auto& stops = _ensure_targets(tool, key);
    if (stops.empty()) return;
    const int n = int(stops.size());
    int& index = tool.analysis_nav_index[key];
    // Wraps in both directions. With 5 stops, index 0 and delta -1 the remainder is -1, adding 5
    // gives 4, and so the last stop follows the first.
    index = ((index + delta) % n + n) % n;
    if (key == "bodies") _highlight_body(tool, index);
    _frame_bounds(tool, stops[std::size_t(index)]);
    _update_nav_label(tool);
}

void _delete_active_body(AnalysisTool& tool) {
    // Comparing the optional also covers the case of no active layer, which is unequal to any key.
    if (tool.analysis_active_layer != "bodies") return;
    const auto found = tool.analysis_nav_index.find("bodies");
    const int position = found == tool.analysis_nav_index.end() ? 0 : found->second;
    const auto& order = tool.analysis_body_order;
    if (order.empty() || position < 0 || std::size_t(position) >= order.size()) return;
    // The position counts stops by size, while the signal carries the component's index in the
    // result. Sending the position itself would name the wrong body.
    const int component = order[std::size_t(position)];
    if (!tool.analysis_result || component < 0 || std::size_t(component) >= tool.analysis_result->components.size()) return;
    // Nothing is removed here: the request goes out as a signal, and the stops and the highlight
    // stay unchanged.
    emit tool.delete_body_requested(component);
}

// Moves the camera back along its line of sight until it is outside everything visible, then
// narrows the view so the framed part keeps its size. Without this, a close-up of a small defect
// could put the camera inside the model.
void _push_camera_outside(vtkRenderer* renderer, vtkCamera* camera) {
    if (!renderer || !camera) return;
    double bounds[6];
    renderer->ComputeVisiblePropBounds(bounds);
    // With nothing visible VTK returns a box whose minimum exceeds its maximum. The negated form
    // also rejects NaN.
    if (!(bounds[0] <= bounds[1]) || !std::isfinite(bounds[0])) return;
    const double centre[3] = {(bounds[0] + bounds[1]) / 2, (bounds[2] + bounds[3]) / 2, (bounds[4] + bounds[5]) / 2};
    const double radius =
        0.5 * std::sqrt(std::pow(bounds[1] - bounds[0], 2) + std::pow(bounds[3] - bounds[2], 2) + std::pow(bounds[5] - bounds[4], 2));
    double fp[3], pos[3];
    camera->GetFocalPoint(fp);
    camera->GetPosition(pos);
    const double d = std::sqrt(std::pow(pos[0] - fp[0], 2) + std::pow(pos[1] - fp[1], 2) + std::pow(pos[2] - fp[2], 2));
    if (!(d > 0.0) || !(radius > 0.0)) return;
    const double to_centre =
        std::sqrt(std::pow(centre[0] - fp[0], 2) + std::pow(centre[1] - fp[1], 2) + std::pow(centre[2] - fp[2], 2));
    // The far side of the sphere around the scene lies at most to_centre + radius from the focal
    // point, and 5% of the radius is added as a margin. With 3 and 10 the camera needs 13.5, so
    // one at distance 4 is moved out.
    const double need = to_centre + 1.05 * radius;
    if (d >= need) return;
    camera->SetPosition(fp[0] + (pos[0] - fp[0]) / d * need, fp[1] + (pos[1] - fp[1]) / d * need,
                        fp[2] + (pos[2] - fp[2]) / d * need);
    // In a parallel projection the distance does not change the size of the picture, so there is
    // nothing to correct.
    if (!camera->GetParallelProjection()) {
        const double half = camera->GetViewAngle() / 2.0 * PI / 180.0;
        // Keeps tan(half angle) times distance constant, which is the visible half height at the
        // focal point. A 30 degree view moved from 4 to 13.5 narrows to about 9.1 degrees.
        const double narrowed = std::atan(std::tan(half) * d / need);
        camera->SetViewAngle(2.0 * narrowed * 180.0 / PI);
    }
}

void _frame_bounds(AnalysisTool& tool, const NavBox& box) {
    view::Plotter* plt = tool.services.plotter();
    if (!plt || !plt->renderer()) return;
    guarded_error(logger(), "Failed to frame analysis defect bounds", [&] {
        vtkRenderer* renderer = plt->renderer();
        vtkCamera* camera = renderer->GetActiveCamera();
        // The first framing remembers the angle and later ones start from it again.
        // _push_camera_outside may have narrowed it, and ResetCamera derives its distance from the
        // angle, so the narrowing would otherwise add up from stop to stop.
        if (!tool.analysis_view_angle0) tool.analysis_view_angle0 = camera->GetViewAngle();
        else camera->SetViewAngle(*tool.analysis_view_angle0);
        double bounds[6] = {box[0], box[1], box[2], box[3], box[4], box[5]};
        renderer->ResetCamera(bounds);
        // Must follow ResetCamera, which sets the focal point and distance it works from. The
        // clipping range comes last, since the move makes the earlier one stale.
        _push_camera_outside(renderer, camera);
        renderer->ResetCameraClippingRange();
        plt->render();
    });
}

void _highlight_body(AnalysisTool& tool, int position) {
    if (tool.analysis_body_base_colors.empty() || tool.analysis_body_cell_ranges.empty()) return;
    guarded_error(logger(), "Failed to highlight body", [&] {
        // Starts from the colours as built and not from those on screen, so the previous highlight
        // disappears by itself.
        std::vector<std::uint8_t> rgba = tool.analysis_body_base_colors;
        // Alpha is the fourth byte of each cell, hence the start at 3 and the step of 4. Only
        // opacity changes, and the body keeps its hue.
        for (std::size_t k = 3; k < rgba.size(); k += 4) rgba[k] = _BODY_DIM_ALPHA;
        // A position outside the list leaves all bodies dimmed.
        if (position >= 0 && std::size_t(position) < tool.analysis_body_cell_ranges.size()) {
            const auto [start, end] = tool.analysis_body_cell_ranges[std::size_t(position)];
            // For the range [12, 32) this sets the alpha bytes 51 to 127. The size test stops a
            // range that reaches beyond the colours.
            for (vtkIdType c = start; c < end && std::size_t(4 * c + 3) < rgba.size(); ++c) rgba[std::size_t(4 * c + 3)] = 255;
        }
        set_body_cell_colours(tool, rgba);
        render(tool);
    });
}

// Writes the colours as built back into the actor, which ends any highlight. Without stored base
// colours there is nothing to undo.
void _restore_bodies(AnalysisTool& tool) {
    if (tool.analysis_body_base_colors.empty()) return;
    guarded_error(logger(), "Failed to restore the bodies", [&] {
        set_body_cell_colours(tool, tool.analysis_body_base_colors);
        render(tool);
    });
}

}  // namespace morcela::tools
