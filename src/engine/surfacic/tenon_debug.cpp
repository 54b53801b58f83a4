/*
 * Keeps, for the whole process, one debug target, a list of recorded drawing steps and the
 * presenter that displays them, with one mutex over that state. Configuring a target empties the
 * list; recorders then turn planar geometry into drawables and append them through push, which
 * does not look at the target, so a recorder has to ask first, as record_cap_polygons does. show
 * hands a copy of the list to the presenter, then clears the steps and the target. The presenter
 * and the development flag outlive a showing.
 */
#include "surfacic/tenon_debug.hpp"

#include "core/log.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace morcela::surfacic::tenon_debug {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.tenon_debug"); }

constexpr std::array<const char*, 8> COLORS = {"#e74c3c", "#2ecc71", "#3498db", "#f39c12",
                                               "#9b59b6", "#1abc9c", "#e67e22", "#e91e63"};

struct State {
    // Not recursive: code that holds it must not call push, is_target, has_steps or another
    // function here that locks.
    std::mutex mutex;
    Presenter presenter;
    bool development_run = false;
    std::optional<std::string> piece, face, engrave;
    // Shared by the cap and engraving recorders, in the order they were pushed.
    std::vector<Step> steps;
};

// Built on first use, so a call made during static initialisation still finds a constructed state.
State& state() {
    static State s;
    return s;
}

}  // namespace

namespace detail {

Drawable line(std::vector<Uv> pts, const std::string& color, double width, bool closed) {
    Drawable d;
    d.kind = Drawable::Kind::Line;
    // Four corners become five points. A ring that already ends on its first point gets no
    // duplicate, and a single point stays as it is.
    if (closed && pts.size() >= 2 && pts.front() != pts.back()) pts.push_back(pts.front());
    for (const Uv& p : pts) d.points.push_back({p[0], p[1], 0.0});
    d.color = color;
    d.width = width;
    return d;
}

std::vector<Uv> ring_points(const geom::Ring& r) {
    std::vector<Uv> out;
    for (Eigen::Index i = 0; i < r.rows(); ++i) out.push_back({r(i, 0), r(i, 1)});
    return out;
}

Drawable face_outline(const std::array<Uv, 4>& corners) {
    return line({corners.begin(), corners.end()}, "#444444", 1.2, true);
}

Drawable panel(const std::string& name, const std::vector<std::string>& counts, const std::string& u_label,
               const std::string& v_label) {
    Drawable d;
    d.kind = Drawable::Kind::ScreenText;
    d.text = name;
    for (const auto& c : counts) d.text += "\n" + c;
    d.text += "\nu=" + u_label + "  v=" + v_label;
    return d;
}

void push(Step step) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.steps.push_back(std::move(step));
}

const char* palette(std::size_t i) { return COLORS[i % COLORS.size()]; }

}  // namespace detail

using detail::face_outline;
using detail::line;
using detail::panel;
using detail::push;
using detail::ring_points;

void guarded(const char* step, const std::function<void()>& build) {
    try {
        build();
    } catch (const std::exception& e) {
        logger().debug("tenon_debug: ", step, " failed (", e.what(), ")");
    }
}

void set_presenter(Presenter presenter) {
    std::lock_guard lock(state().mutex);
    state().presenter = std::move(presenter);
}

void set_development_run(bool on) {
    std::lock_guard lock(state().mutex);
    state().development_run = on;
}

// Leaves the engraving target alone but drops the steps recorded for it, since both kinds share
// one list.
void configure(const std::string& piece_name, const std::string& face_name) {
    std::lock_guard lock(state().mutex);
    state().piece = piece_name;
    state().face = face_name;
    state().steps.clear();
}

void configure_engrave(const std::string& part_name) {
    std::lock_guard lock(state().mutex);
    state().engrave = part_name;
    state().steps.clear();
}

// Both names must match exactly. The optionals are tested before they are dereferenced, so this is
// false until configure has run and again after show has reset the target.
bool is_target(const std::string& piece_name, const std::string& face_name) {
    std::lock_guard lock(state().mutex);
    return state().development_run && state().piece && *state().piece == piece_name && state().face &&
           *state().face == face_name;
}

// Compares with the same piece name as is_target but ignores the face.
bool is_target_cube(const std::string& cube_name) {
    std::lock_guard lock(state().mutex);
    return state().development_run && state().piece && *state().piece == cube_name;
}

bool is_engrave_target(const std::string& part_name) {
    std::lock_guard lock(state().mutex);
    return state().development_run && state().engrave && *state().engrave == part_name;
}

void engrave_step(const std::string& title, std::vector<Drawable> drawables) {
    push({title, std::move(drawables)});
}

bool has_steps() {
    std::lock_guard lock(state().mutex);
    return !state().steps.empty();
}

void show() {
    Presenter presenter;
    std::vector<Step> steps;
    std::string title;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.steps.empty()) return;
        // Without a presenter the steps and the target stay, so a later call can still show them
        // once one is set.
        if (!s.presenter) {
            std::cout << "[tenon_debug] no viewer window in this build: " << s.steps.size() << " step(s) kept"
                      << std::endl;
            return;
        }
        // Copies let the lock go before the presenter runs. It blocks until the window closes, and
        // threads asking is_target would otherwise wait that long.
        presenter = s.presenter;
        steps = s.steps;
        // A non-empty piece name wins over the engraving target in the title; a missing or empty
        // face reads "-".
        const bool piece = s.piece && !s.piece->empty();
        const std::string target = piece ? *s.piece : s.engrave.value_or("");
        const std::string face = s.face && !s.face->empty() ? *s.face : "-";
        title = "Debug — pièce " + target + "  face " + face + "  (" + std::to_string(steps.size()) + " étapes)";
    }
    try {
        presenter(title, steps);
    } catch (const std::exception& e) {
        logger().warning("tenon_debug: viewer failed: ", e.what());
    }
    // Reached after a failed viewer too. With the targets reset, is_target and is_engrave_target
    // answer false until something is configured again.
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.steps.clear();
    s.piece.reset();
    s.face.reset();
    s.engrave.reset();
}

void cap_step_triangulation(const std::vector<geom::PolygonRings>& polygons, const std::array<Uv, 4>& corners,
                            const std::string& u_label, const std::string& v_label) {
    Step step;
    step.title = "A10 — Polygones cap (" + std::to_string(polygons.size()) + " poly)";
    step.drawables.push_back(face_outline(corners));
    std::size_t holes = 0;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        // The ninth polygon takes the first colour again. That colour is also the red of the
        // holes, which are told apart by their thinner line, 2.0 against 2.5.
        step.drawables.push_back(line(ring_points(polygons[i].exterior), COLORS[i % COLORS.size()], 2.5, true));
        for (const auto& h : polygons[i].holes) {
            step.drawables.push_back(line(ring_points(h), "#e74c3c", 2.0, true));
            ++holes;
        }
    }
    step.drawables.push_back(panel("A10 — Polygones cap",
                                   {std::to_string(polygons.size()) + " polygone(s), " + std::to_string(holes) + " trou(s)"},
                                   u_label, v_label));
    push(std::move(step));
}

void step_vtk_triangulation(const std::vector<Uv>& tri_uvs, const std::array<Uv, 4>& corners,
                            const std::string& u_label, const std::string& v_label, const std::string& title,
                            const std::string& color) {
    Step step;
    step.title = title;
    step.drawables.push_back(face_outline(corners));
    Drawable mesh;
    mesh.kind = Drawable::Kind::Mesh;
    mesh.wireframe = true;
    mesh.color = color;
    mesh.width = 0.8;
    // Adding 2 to i, rather than subtracting from the size, avoids unsigned wrap-around on an
    // empty list. Seven points give triangles at i = 0 and 3; the seventh point is left out,
    // matching the panel's 7 / 3 = 2.
    for (std::size_t i = 0; i + 2 < tri_uvs.size(); i += 3) {
        // Vertices are not shared between triangles: the second one starts at base 3 and uses 3, 4
        // and 5.
        const int base = static_cast<int>(mesh.points.size());
        for (std::size_t k = 0; k < 3; ++k) mesh.points.push_back({tri_uvs[i + k][0], tri_uvs[i + k][1], 0.0});
        mesh.triangles.push_back({base, base + 1, base + 2});
    }
    step.drawables.push_back(std::move(mesh));
    step.drawables.push_back(panel(title, {std::to_string(tri_uvs.size() / 3) + " triangles"}, u_label, v_label));
    push(std::move(step));
}

void record_cap_polygons(const std::string& box_name, BoxFace face, const GEOSGeometry* region, const Xyz& center,
                         const Xyz& size) {
    // Tested before the rings are extracted, so a face that is not the target costs little more
    // than a name lookup and a lock.
    if (!region || !is_target(box_name, std::string(face_name(face)))) return;
    try {
        const FaceFrame f = face_frame(face);
        cap_step_triangulation(geom::polygon_rings(region), face_corners(face, center, size), axis_label(f.u_idx),
                               axis_label(f.v_idx));
    } catch (const std::exception& e) {
        logger().debug("tenon_debug: A10 failed: ", e.what());
    }
}

void show_for_box(const std::string& box_name) {
    // Each test takes and releases the lock itself; show checks for an empty list again under its
    // own.
    if (has_steps() && is_target_cube(box_name)) show();
}

std::array<Uv, 4> face_corners(BoxFace face, const Xyz& center, const Xyz& size) {
    const FaceFrame f = face_frame(face);
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx);
    const double u0 = center[u] - size[u] / 2.0, u1 = center[u] + size[u] / 2.0;
    const double v0 = center[v] - size[v] / 2.0, v1 = center[v] + size[v] / 2.0;
    // The corners follow the perimeter, so face_outline draws a rectangle and not a crossed shape.
    // With centre 10 and size 4 along u, and centre 0 and size 2 along v, they are (8, 1), (12,
    // 1), (12, -1), (8, -1).
    return {Uv{u0, v1}, Uv{u1, v1}, Uv{u1, v0}, Uv{u0, v0}};
}

std::string axis_label(int axis) { return axis == 0 ? "X" : axis == 1 ? "Y" : "Z"; }

}  // namespace morcela::surfacic::tenon_debug
