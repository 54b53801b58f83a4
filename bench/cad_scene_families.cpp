// The scene families: each draws its parameters from the random source and builds its bodies
// shifted by the offset.
#include "cad_scene_builder.hpp"

#include <algorithm>
#include <cmath>

namespace morcela::bench::scene_detail {

using V3 = Eigen::Vector3d;

namespace {

V3 cube(double s) { return V3(s, s, s); }

// count sizes from the candidates (some not cubic), fitted to the scene's extent.
void add_box_sizes(Rng& rng, SceneBuilder& builder, CadScene& scene, const std::vector<double>& candidates, int count) {
    // Reads the bounds of the bodies built so far, so callers add their bodies first; a size
    // fitted before a later body could leave too many boxes in the grid.
    const V3 extent = builder.max_corner() - builder.min_corner();
    for (int i = 0; i < count; ++i) {
        V3 size = cube(rng.pick(candidates));
        // Only z is redrawn, so a size has equal x and y going into the fit. The second pick is
        // drawn just when the chance succeeds, so this line uses one or two draws from the source.
        if (rng.chance(0.3)) size.z() = rng.pick(candidates);
        // The stored size can be larger than the candidate, because the fit grows it until the
        // grid over the extent is small enough.
        scene.box_sizes.push_back(fitted_box_size(extent, size));
    }
}

std::string box_text(const V3& lo, const V3& hi) { return point_text(lo) + "-" + point_text(hi); }

// Offsets of a face from a grid plane: on it, 1e-3 ... 1e-9 above or below, one float step.
struct NearOffset {
    // A nonzero step wins and eps is then ignored. The eps branch rounds to float, so a small eps
    // can vanish: floats near 99.5 are about 7.6e-6 apart, so 99.5 + 1e-6 comes back as 99.5,
    // while one step up gives about 99.5000076.
    double value(double plane) const {
        if (step != 0) return float_step(plane, step > 0);
        return to_float(plane + eps);
    }
    // Names the offset asked for, not the distance reached after rounding; near_text adds that.
    // Only the plus sign is added here, since num writes the minus itself.
    std::string text() const {
        if (step != 0) return step > 0 ? "+1 step" : "-1 step";
        return eps == 0 ? "on" : (eps > 0 ? "+" : "") + num(eps);
    }
    double eps = 0;
    int step = 0;
};

// Seventeen equally weighted kinds: 0 is on the plane, 15 and 16 are one float step up and down,
// and 1 to 14 pair a magnitude with a sign, odd being above. Kind 8 gives 3 + 7/2 = 6 in integer
// division and is even, so -1e-6; kind 13 gives +1e-9.
NearOffset random_near(Rng& rng) {
    const int kind = rng.integer(0, 16);
    if (kind == 0) return {};
    if (kind >= 15) return {0, kind == 15 ? 1 : -1};
    const int magnitude = 3 + (kind - 1) / 2;  // 1e-3 .. 1e-9
    return {(kind % 2 ? 1.0 : -1.0) * std::pow(10.0, -magnitude), 0};
}

// A face placed near plane: its text with the distance it really got.
std::string near_text(const char* what, int axis, double plane, const NearOffset& near, double value) {
    // value - plane is taken after float rounding, so the text shows when a requested 1e-9 ended
    // up exactly on the plane.
    return std::string(what) + " " + "xyz"[axis] + "=" + num(value) + " (plane " + num(plane) + " " + near.text() +
           ", off " + num(value - plane) + ")";
}

}  // namespace

// The scene follows from the order of the draws: adding, dropping or moving one changes what the
// same seed builds from there on.
void build_boxes(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const double q = rng.chance(0.5) ? 1.0 : 0.1;
    const int n = rng.integer(1, 3);
    const int relation = rng.integer(0, 2);
    const char* relation_names[] = {"separate", "touching", "overlapping"};
    auto random_size = [&] {
        // Braces: the draws happen in order.
        return V3{round_to(rng.uniform(20, 220), q), round_to(rng.uniform(20, 220), q), round_to(rng.uniform(5, 120), q)};
    };
    auto lift = [&] { return rng.chance(0.4) ? 0.0 : round_to(rng.uniform(0, 80), q); };
    std::vector<std::pair<V3, V3>> boxes;
    const V3 first_size = random_size();
    const V3 first_lo(0, 0, lift());
    boxes.emplace_back(first_lo, first_lo + first_size);
    for (int i = 1; i < n; ++i) {
        // The partner is any earlier box, and the relation is arranged against it alone; a third
        // box may meet the other one differently. The pair is copied, so it does not depend on the
        // vector's storage when boxes grows.
        const auto [plo, phi] = boxes[static_cast<std::size_t>(rng.integer(0, i - 1))];
        V3 size = random_size();
        V3 lo;
        if (relation == 0) {
            // Separation is along x or y only. The gap of 5 or more on that axis is enough by
            // itself, so the other two coordinates may overlap the partner's range freely.
            const int a = rng.integer(0, 1);
            lo[a] = phi[a] + round_to(rng.uniform(5, 40), q);
            lo[1 - a] = plo[1 - a] + round_to(rng.uniform(-20, 20), q);
            lo[2] = lift();
        } else if (relation == 1) {
            const int a = rng.integer(0, 2);
            for (int k = 0; k < 3; ++k) {
                if (k == a) continue;
                lo[k] = plo[k] + round_to(rng.uniform(-0.4, 0.8) * (phi[k] - plo[k]), q);
                // The faces share a region of at least 5 mm.
                size[k] = std::max(size[k], plo[k] - lo[k] + 5.0);
                // Together with the line above, this keeps 5 mm shared at either end. Partner
                // 0..100 with lo = -40 and size 30: size grows to 45 and the box ends at 5.
                // Partner 0..10 with lo = 8: lo drops to 5. Sides are at least 5, so lowering lo
                // does not break the first bound.
                lo[k] = std::min(lo[k], phi[k] - 5.0);
            }
            // Puts the box against the partner's upper or lower face on axis a. size[a] was not
            // changed by the loop, which skips a.
            lo[a] = rng.chance(0.5) ? phi[a] : plo[a] - size[a];
        } else {
            // The lower corner lands 20 to 80 percent into the partner on all three axes, so the
            // two share volume whatever size was drawn.
            for (int k = 0; k < 3; ++k) lo[k] = plo[k] + round_to(rng.uniform(0.2, 0.8) * (phi[k] - plo[k]), q);
        }
        boxes.emplace_back(lo, lo + size);
    }
    scene.description = std::to_string(n) + " box(es) " + (n > 1 ? relation_names[relation] : "") + ":";
    for (const auto& [lo, hi] : boxes) {
        // The offset goes into the geometry only; the description keeps the coordinates before the
        // shift.
        builder.box(offset + lo, offset + hi);
        scene.description += " " + box_text(lo, hi);
    }
    add_box_sizes(rng, builder, scene, {40, 50, 60, 70, 100, 45.5, 33.3, 25}, rng.integer(1, 2));
}

// Takes no random source: the bodies are fixed. The post starts at z = 0 in both cases, so without
// an offset the planes lie at -0.5 + k s. Size 60 cuts the plate at 59.5, while for 70 the next
// plane, 69.5, is above its top at 66.7.
void build_classic_plate(bool post_under, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    builder.box(offset + V3(0, 0, 41), offset + V3(200, 200, 66.7));
    if (post_under) builder.box(offset + V3(0, 0, 0), offset + V3(20, 20, 41));
    else builder.box(offset + V3(300, 0, 0), offset + V3(320, 20, 66.7));
    // The coordinates are repeated here as literal text, so a change to the boxes above has to be
    // made here too.
    scene.description = std::string("plate (0,0,41)-(200,200,66.7), post ") +
                        (post_under ? "(0,0,0)-(20,20,41) under it" : "(300,0,0)-(320,20,66.7) beside it");
    scene.box_sizes = {cube(60), cube(70), cube(100)};
}

void build_plate_on_post(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const int variant = rng.integer(0, 3);
    // Half of the draws take one of the two fixed scenes and return before anything else is drawn.
    if (variant < 2) return build_classic_plate(variant == 1, builder, scene, offset);
    // With s = 60 and the second layer, the bottom lies between 59.5 + 9 = 68.5 and 59.5 + 51 =
    // 110.5. The lowest case, s = 40 in the first layer, is -0.5 + 6 = 5.5, so the post under it
    // has a positive height.
    const double s = rng.pick(std::vector<double>{40, 50, 60, 70});
    // The post starts at z = 0, so the grid's planes are at -0.5 + k s; the plate's bottom
    // lies inside a layer.
    const double bottom = round_to(grid_plane(0, s, rng.integer(0, 1)) + rng.uniform(0.15, 0.85) * s, 0.1);
    const double thick = round_to(rng.uniform(2, 30), 0.1);
    const double w = round_to(rng.uniform(80, 220), 1), d = round_to(rng.uniform(80, 220), 1);
    const double post = round_to(rng.uniform(10, 40), 1);
    const int place = rng.integer(0, 2);
    // Place 0 sets the post at the plate's corner, 1 keeps it within the plate, and 2 lets half of
    // it stick out past the far x side. The plate is at least 80 wide and the post at most 40, so
    // the ranges are not reversed.
    const double px = place == 0 ? 0.0 : place == 1 ? round_to(rng.uniform(0, w - post), 0.1) : w - post / 2;
    const double py = place == 0 ? 0.0 : round_to(rng.uniform(0, d - post), 0.1);
    const int reach = rng.integer(0, 2);
    // The post ends on the plate's lower face, inside the plate, or level with its upper face. The
    // plate is at least 2 thick, so the middle case stays off both faces after rounding to 0.1.
    const double top = reach == 0 ? bottom : reach == 1 ? round_to(bottom + rng.uniform(0.2, 0.8) * thick, 0.1)
                                                       : bottom + thick;
    const V3 plate_lo(0, 0, bottom), plate_hi(w, d, bottom + thick);
    const V3 post_lo(px, py, 0), post_hi(px + post, py + post, top);
    builder.box(offset + plate_lo, offset + plate_hi);
    builder.box(offset + post_lo, offset + post_hi);
    const char* reach_names[] = {"touching", "entering", "through"};
    scene.description = "plate " + box_text(plate_lo, plate_hi) + " on post " + box_text(post_lo, post_hi) + " " +
                        reach_names[reach] + " it, grid " + num(s);
    // s is stored unfitted, because the plate's bottom was placed inside a layer of exactly this
    // grid.
    scene.box_sizes = {cube(s)};
    if (rng.chance(0.5)) add_box_sizes(rng, builder, scene, {40, 50, 60, 70, 100}, 1);
}

void build_rotated(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const int n = rng.integer(1, 3);
    scene.description = std::to_string(n) + " prism(s):";
    for (int i = 0; i < n; ++i) {
        const int kind = rng.integer(0, 2);
        const double h = rng.uniform(5, 80);
        // The ring is drawn around the local origin and the heights run from -h/2 to h/2, so this
        // point is the middle of the prism's height, with the offset already in it.
        const V3 centre = offset + V3{rng.uniform(0, 200), rng.uniform(0, 200), rng.uniform(0, 100)};
        std::vector<Eigen::Vector2d> ring;
        Frame frame;
        if (kind == 0) {
            // Half sides, so the box measures 20 to 160 each way; the description prints the
            // doubled values.
            const double a = rng.uniform(10, 80), b = rng.uniform(10, 80);
            ring = {{-a, -b}, {a, -b}, {a, b}, {-a, b}};
            frame = {random_rotation(rng, rng.chance(0.4)), centre};
            scene.description += " rotated box " + short_num(2 * a) + "x" + short_num(2 * b) + "x" + short_num(h);
        } else {
            const int corners = rng.integer(5, 10);
            const bool convex = rng.chance(0.3);
            ring = random_star_polygon(rng, corners, rng.uniform(15, 70), convex);
            if (kind == 1) {
                frame = {random_rotation(rng, rng.chance(0.4)), centre};
            } else {
                // Kind 2 stays aligned with the world axes and gets round coordinates, while h is
                // left unrounded, so its end faces generally do not fall on round values.
                for (auto& p : ring) p = {round_to(p.x(), 0.01), round_to(p.y(), 0.01)};
                frame = axis_frame(rng.integer(0, 2), V3(round_to(centre.x(), 0.1), round_to(centre.y(), 0.1),
                                                         round_to(centre.z(), 0.1)));
            }
            scene.description += std::string(kind == 1 ? " rotated" : " upright") + (convex ? " convex " : " ") +
                                 std::to_string(corners) + "-gon prism h=" + short_num(h);
        }
        builder.prism(ring, -h / 2, h / 2, frame);
    }
    add_box_sizes(rng, builder, scene, {40, 50, 60, 70, 80}, rng.integer(1, 2));
}

void build_near_plane(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const double s = rng.pick(std::vector<double>{40, 50, 60, 70, 64, 30});
    // Rounded first because the builder stores float corners: the planes have to be counted from
    // the minimum the mesh really has. The base box starts here and the later bodies stay above
    // it, so they do not move the grid.
    const V3 m = to_float(offset);  // the scene's minimum corner
    auto plane = [&](int axis, int k) { return grid_plane(m[axis], s, k); };
    scene.description = "grid " + num(s) + ":";

    // A base box whose upper face along one axis is near the second plane.
    const int a = rng.integer(0, 2);
    V3 hi;
    for (int k = 0; k < 3; ++k) hi[k] = m[k] + round_to(rng.uniform(1.6, 2.8) * s, 0.1);
    const NearOffset base_near = random_near(rng);
    // Replaces the value the loop drew for this axis. With m = 0 and s = 50 the face is aimed at
    // -0.5 + 100 = 99.5.
    hi[a] = base_near.value(plane(a, 2));
    builder.box(m, hi);
    scene.description += " " + near_text("base top", a, plane(a, 2), base_near, hi[a]) + ";";

    // Leaves axis skip of both corners unset; the caller must fill it before handing them to the
    // builder.
    auto span = [&](V3& lo, V3& top, int skip) {
        for (int k = 0; k < 3; ++k) {
            if (k == skip) continue;
            lo[k] = m[k] + round_to(rng.uniform(0.1, 0.6) * s, 0.1);
            top[k] = lo[k] + round_to(rng.uniform(0.5, 2.0) * s, 0.1);
        }
    };
    // A box or slab whose lower face is near a plane (its upper face near the next one, or not).
    if (rng.chance(0.8)) {
        const int b = rng.integer(0, 2);
        const int k = rng.integer(1, 2);
        V3 lo, top;
        span(lo, top, b);
        const NearOffset near = random_near(rng);
        lo[b] = near.value(plane(b, k));
        scene.description += " " + near_text("slab bottom", b, plane(b, k), near, lo[b]);
        if (rng.chance(0.4)) {
            const NearOffset upper = random_near(rng);
            // Measured from the next plane rather than from lo, so the slab is about s thick and
            // has both faces near planes.
            top[b] = upper.value(plane(b, k + 1));
            scene.description += ", " + near_text("top", b, plane(b, k + 1), upper, top[b]);
        } else {
            top[b] = to_float(lo[b] + round_to(rng.uniform(2, 20), 0.1));
        }
        builder.box(lo, top);
        scene.description += ";";
    }
    // A box whose upper face is near a plane, coming from below.
    if (rng.chance(0.4)) {
        const int c = rng.integer(0, 2);
        V3 lo, top;
        span(lo, top, c);
        const NearOffset near = random_near(rng);
        top[c] = near.value(plane(c, 1));
        // The floor of m + 1 keeps the box above the scene's minimum corner. With s = 30 the top
        // is near 29.5, and a depth of 30 would reach -0.5 and shift every plane.
        lo[c] = std::max(m[c] + 1.0, top[c] - round_to(rng.uniform(3, 30), 0.1));
        builder.box(lo, top);
        scene.description += " " + near_text("box top", c, plane(c, 1), near, top[c]) + ";";
    }
    // Not passed through fitted_box_size: another size would move the planes away from the faces
    // placed near them.
    scene.box_sizes = {cube(s)};
}

void build_thin(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const double s = rng.pick(std::vector<double>{30, 40, 50, 60, 70});
    const V3 m = to_float(offset);
    // Thicknesses stay at least two float steps where the scene lies.
    const double far = offset.cwiseAbs().maxCoeff() + 400.0;
    const double min_thick = 2.0 * (float_step(far, true) - to_float(far));
    const bool base = rng.chance(0.6);
    scene.description = "grid " + num(s) + ":";
    if (base) {
        const V3 hi = m + V3{round_to(rng.uniform(60, 200), 0.1), round_to(rng.uniform(60, 200), 0.1),
                             round_to(rng.uniform(5, 15), 0.1)};
        builder.box(m, hi);
        scene.description += " base " + box_text(m, hi) + ";";
    }
    const int n = rng.integer(1, 3);
    for (int i = 0; i < n; ++i) {
        const int kind = rng.integer(0, 2);
        const double t = std::max(kind == 0 ? rng.pick(std::vector<double>{0.3, 0.2, 0.1, 0.05, 0.02, 0.01}) : 1e-4,
                                  min_thick);
        const int a = rng.integer(0, 2);
        const bool at_min = !base && i == 0;  // the first body sets the scene's minimum corner
        V3 lo, size;
        for (int k = 0; k < 3; ++k) {
            // Without a base, the first body must start exactly at m, since the grid is counted
            // from the lowest corner.
            lo[k] = at_min ? m[k] : m[k] + round_to(rng.uniform(0, 40), 0.1);
            size[k] = round_to(rng.uniform(50, 200), 0.1);
        }
        size[a] = t;
        std::string where = "free";
        if (base && rng.chance(0.5)) {
            // Across a grid plane in its thickness.
            const double p = grid_plane(m[a], s, rng.integer(1, 2));
            // Puts the plane 10 to 90 percent of the way through the thickness, before float
            // rounding. For p = 49.5 and t = 0.1, lo is between 49.41 and 49.49.
            lo[a] = p - t * rng.uniform(0.1, 0.9);
            where = "across plane " + num(p);
        } else if (!at_min) {
            lo[a] = m[a] + round_to(rng.uniform(0, 100), 0.1);
        }
        const char* kinds[] = {"slab", "sliver", "wedge"};
        scene.description += std::string(" ") + kinds[kind] + " " + num(t) + " thick along " + "xyz"[a] + " " + where;
        // Slab and sliver are both boxes and differ only in how t was chosen.
        if (kind < 2) {
            builder.box(lo, lo + size);
        } else {
            // A triangle (0,0), (L,0), (L,t) in (u, thickness), extruded along the third axis.
            const int e = (a + 1) % 3;
            // axis_frame(e) runs local x along e + 1 and local y along e + 2, cyclically, which
            // are u and a. For a = 2 this gives e = 0 and u = 1, so the ring's second coordinate
            // is the thickness along z.
            const int u = (e + 1) % 3;
            const std::vector<Eigen::Vector2d> ring = {{0, 0}, {size[u], 0}, {size[u], t}};
            builder.prism(ring, 0, size[e], axis_frame(e, lo));
        }
        scene.description += ";";
    }
    // Comes after the loop because the fit needs the bounds of all the bodies.
    scene.box_sizes = {fitted_box_size(builder.max_corner() - builder.min_corner(), cube(s))};
}

void build_notch(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const double s = rng.chance(0.5) ? 70.0 : rng.pick(std::vector<double>{40, 50, 60});
    const int k = s == 70.0 ? 1 : rng.integer(1, 2);
    const int e = rng.chance(0.6) ? 2 : rng.integer(0, 1);  // extrusion axis
    const int wall_axis = frame_y_axis(e);
    const V3 m = to_float(offset);
    const double plane = grid_plane(m[wall_axis], s, k);
    // One draw in ten puts the wall on the plane, two in ten one float step below it, and seven in
    // ten one step above.
    const int side = rng.integer(0, 9);
    NearOffset near;
    if (side > 0) near.step = side <= 2 ? -1 : 1;
    const double wall = near.value(plane);
    // The ring is in local coordinates and the frame adds m back, so the wall is given relative to
    // m.
    const double y_wall = wall - m[wall_axis];
    const double plane_local = plane - m[wall_axis];
    const double w = round_to(rng.uniform(s + 20, 220), 0.5);
    // The outer edge is at least 10 beyond the plane, so the one-step shift of the wall cannot
    // close the notch.
    const double d = round_to(rng.uniform(plane_local + 10, plane_local + 90), 0.5);
    // x1 is at most 0.4 w and x2 at least 0.6 w, so the notch keeps its width and the ring does
    // not cross itself.
    const double x1 = round_to(rng.uniform(0.15, 0.4) * w, 0.5), x2 = round_to(rng.uniform(0.6, 0.85) * w, 0.5);
    const double t = round_to(rng.uniform(3, 30), 0.5);
    // Counter-clockwise U shape: the notch opens on the side y = d and its floor is the wall at
    // y_wall. With s = 70 and m = 0 that floor is at 69.5 or one float step from it.
    const std::vector<Eigen::Vector2d> ring = {{0, 0},  {w, 0},       {w, d},       {x2, d},
                                               {x2, y_wall}, {x1, y_wall}, {x1, d}, {0, d}};
    builder.prism(ring, 0, t, axis_frame(e, m));
    scene.description = "notched slab " + num(w) + "x" + num(d) + "x" + num(t) + ", notch " + num(x1) + ".." + num(x2) +
                        ", " + near_text("wall", wall_axis, plane, near, wall);
    scene.box_sizes = {cube(s)};
}

void build_hulls(Rng& rng, SceneBuilder& builder, CadScene& scene, const V3& offset) {
    const int n = rng.integer(1, 4);
    // Corners spread over at most 16 and clouds span 7, so the hulls lie within about 23 units and
    // may overlap.
    const double region = rng.uniform(8, 16);
    scene.description = std::to_string(n) + " convex hull(s) of";
    for (int i = 0; i < n; ++i) {
        const V3 corner = offset + V3{rng.uniform(0, region), rng.uniform(0, region), rng.uniform(0, region)};
        const int count = rng.integer(8, 20);
        std::vector<V3> points;
        // The order of the points matters as well as their positions, since convex_hull_triangles
        // adds them one by one and its triangles depend on that order.
        for (int p = 0; p < count; ++p) points.push_back(corner + V3{rng.uniform(0, 7), rng.uniform(0, 7), rng.uniform(0, 7)});
        builder.hull(points);
        // Counts the points drawn, not the hull's corners; points inside the hull add no
        // triangles.
        scene.description += " " + std::to_string(count);
    }
    scene.description += " points in 7 mm boxes";
    // The fit matters here: an extent of 14 each way with size 2 needs at least 7 x 7 x 7 = 343
    // boxes, over the default limit of 250, so the size is enlarged.
    add_box_sizes(rng, builder, scene, {2, 2.5, 3, 4, 5}, 1);
}

}  // namespace morcela::bench::scene_detail
