/*
 * Builds scenes from a seed or from a fixed plate-and-post layout, and measures them by clipping
 * convex tiles. A seed picks a family and starts one random stream, and build_family hands both to
 * the builder of that family together with the scene to fill. The measuring functions read a
 * finished scene: bounds and grid positions come from the mesh vertices, volumes and areas from
 * the tiles alone, so these do not depend on the mesh triangles.
 */
#include "cad_scenes.hpp"

#include "cad_scene_builder.hpp"
#include "convex_clip.hpp"

#include <algorithm>

namespace morcela::bench {

using namespace scene_detail;

const char* family_name(SceneFamily family) {
    // Indexed by the enum's value, so the order must match SceneFamily; there is no range check.
    constexpr const char* names[] = {"boxes", "plate_on_post", "rotated", "near_plane",
                                     "thin",  "huge_offset",   "notch",   "hulls"};
    return names[static_cast<int>(family)];
}

namespace {

void build_family(SceneFamily family, Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset) {
    switch (family) {
    case SceneFamily::Boxes: return build_boxes(rng, builder, scene, offset);
    case SceneFamily::PlateOnPost: return build_plate_on_post(rng, builder, scene, offset);
    case SceneFamily::Rotated: return build_rotated(rng, builder, scene, offset);
    case SceneFamily::NearPlane: return build_near_plane(rng, builder, scene, offset);
    case SceneFamily::Thin: return build_thin(rng, builder, scene, offset);
    case SceneFamily::Notch: return build_notch(rng, builder, scene, offset);
    case SceneFamily::Hulls: return build_hulls(rng, builder, scene, offset);
    case SceneFamily::HugeOffset: {
        // Any other family, about 1e5 mm away from the origin on every axis.
        const std::vector<SceneFamily> bases = {SceneFamily::Boxes, SceneFamily::PlateOnPost, SceneFamily::Rotated,
                                                SceneFamily::NearPlane, SceneFamily::Thin, SceneFamily::Notch,
                                                SceneFamily::Hulls};
        const SceneFamily base = rng.pick(bases);
        Eigen::Vector3d far;
        // Each axis draws its sign first, then its distance: a minus sign and a draw of 250 give
        // -100250. Changing the order or number of draws changes the scene that a seed stands for.
        for (int a = 0; a < 3; ++a) {
            const double sign = rng.chance(0.5) ? 1.0 : -1.0;
            far[a] = sign * (1e5 + rng.integer(0, 999));
        }
        build_family(base, rng, builder, scene, offset + far);
        // Done after the recursive call, so that the prefix goes in front of the text the scene
        // holds by then.
        scene.description = std::string(family_name(base)) + " moved by " + point_text(far) + ": " + scene.description;
        return;
    }
    }
}

}  // namespace

CadScene make_cad_scene(std::uint64_t seed) {
    CadScene scene;
    scene.seed = seed;
    // Seed 13 gives 13 % 8 = 5, HugeOffset. The cast needs SCENE_FAMILY_COUNT to equal the number
    // of enum values.
    scene.family = static_cast<SceneFamily>(seed % SCENE_FAMILY_COUNT);
    Rng rng(seed);
    SceneBuilder builder(scene);
    build_family(scene.family, rng, builder, scene, Eigen::Vector3d::Zero());
    return scene;
}

CadScene make_plate_on_post(bool post_under) {
    CadScene scene;
    scene.family = SceneFamily::PlateOnPost;
    SceneBuilder builder(scene);
    build_classic_plate(post_under, builder, scene, Eigen::Vector3d::Zero());
    return scene;
}

std::array<double, 6> scene_bounds(const CadScene& scene) {
    // The mesh needs at least one vertex, as Eigen has no minimum of an empty matrix.
    const Eigen::Vector3d lo = scene.mesh.V.colwise().minCoeff().transpose();
    const Eigen::Vector3d hi = scene.mesh.V.colwise().maxCoeff().transpose();
    return {lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()};
}

std::array<std::vector<double>, 3> grid_positions(const CadScene& scene, const Eigen::Vector3d& box_size) {
    const auto b = scene_bounds(scene);
    std::array<std::vector<double>, 3> positions;
    // Bounds 0 to 200 with a step of 60 give -0.5, 59.5, 119.5 and 179.5; 239.5 is past 200.5.
    // Each step must be positive or the loop does not end.
    for (int a = 0; a < 3; ++a)
        for (double p = b[2 * a] - 0.5; p < b[2 * a + 1] + 0.5; p += box_size[a]) positions[a].push_back(p);
    return positions;
}

double tile_volume(const ConvexTile& tile) { return static_cast<double>(clip_volume(clip_polyhedron(tile))); }

double exact_volume(const CadScene& scene) {
    long double sum = 0;
    for (const auto& body : scene.bodies)
        for (const auto& tile : body.tiles) sum += clip_volume(clip_polyhedron(tile));
    return static_cast<double>(sum);
}

BoxMeasure exact_measure_in_box(const CadScene& scene, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi) {
    long double volume = 0, area = 0;
    for (const auto& body : scene.bodies) {
        for (const auto& tile : body.tiles) {
            bool apart = false;
            for (int a = 0; a < 3 && !apart; ++a) {
                double tlo = tile.points.front()[a], thi = tlo;
                for (const auto& p : tile.points) {
                    tlo = std::min(tlo, p[a]);
                    thi = std::max(thi, p[a]);
                }
                // One separating axis is enough. Touching counts as apart: a tile that ends at z =
                // 41 adds nothing to a box that starts there.
                apart = thi <= lo[a] || tlo >= hi[a];
            }
            if (apart) continue;
            ClipPolyhedron poly = clip_polyhedron(tile);
            for (int a = 0; a < 3 && !poly.empty(); ++a) {
                // An empty result of the first clip may go straight into the second, which returns
                // at once.
                clip_axis(poly, a, false, lo[a]);
                clip_axis(poly, a, true, hi[a]);
            }
            volume += clip_volume(poly);
            area += counted_area(poly);
        }
    }
    return {static_cast<double>(volume), static_cast<double>(area)};
}

double exact_volume_in_box(const CadScene& scene, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi) {
    return exact_measure_in_box(scene, lo, hi).volume;
}

}  // namespace morcela::bench
