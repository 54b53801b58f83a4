/*
 * Finds triangles folded back onto a neighbour, cuts them out with the faces around them and
 * closes the gap. Detection compares the normals over each shared edge, the expansion walks from
 * point to point, and fix_foldovers() repeats both on its own copy of the mesh. The index lists
 * name rows of the current F, so each round has to detect again after the faces were removed and
 * rebuilt. When sealing throws, the round goes on with the cleaned mesh and the small holes
 * closed.
 */
#include "repair/foldovers.hpp"

#include "core/log.hpp"
#include "repair/piece_ops.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace morcela::repair {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.repair.foldovers"); }

double face_area(const Eigen::MatrixX3i& faces, const Eigen::MatrixX3d& vertices, Eigen::Index f) {
    const Eigen::Vector3d a = vertices.row(faces(f, 0)).transpose();
    return 0.5 * (vertices.row(faces(f, 1)).transpose() - a).cross(vertices.row(faces(f, 2)).transpose() - a).norm();
}

void report(const FoldoverProgress& progress, const std::string& text) {
    if (!progress) return;
    try {
        progress(-1, text);
    } catch (...) {  // a failing report never stops the fix
    }
}

}  // namespace

std::vector<int> _detect_foldovers_angle(const Eigen::MatrixX3i& faces, const Eigen::MatrixX3d& vertices,
                                         double angle_deg) {
    const Eigen::Index m = faces.rows();
    if (m == 0) return {};
    Eigen::MatrixX3d normals(m, 3);
    for (Eigen::Index f = 0; f < m; ++f) {
        const Eigen::Vector3d v0 = vertices.row(faces(f, 0)).transpose();
        Eigen::Vector3d n = (vertices.row(faces(f, 1)).transpose() - v0).cross(vertices.row(faces(f, 2)).transpose() - v0);
        const double len = n.norm();
        // A triangle with almost no area keeps its tiny normal, which avoids dividing by zero. Its
        // dot product with a neighbour is then near 0, far above the default limit of about
        // -0.99985, so it is not marked.
        if (len >= 1e-12) n /= len;
        normals.row(f) = n.transpose();
    }
    // One more than the highest point index, so a * n_points + b is different for each pair. With
    // 10 points the edge 7-3 is swapped to 3-7 and gives 37 from either triangle.
    const auto n_points = static_cast<std::uint64_t>(faces.maxCoeff()) + 1;
    static constexpr int PAIRS[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
    keys.reserve(static_cast<std::size_t>(m) * 3);
    for (Eigen::Index f = 0; f < m; ++f)
        for (const auto& pair : PAIRS) {
            auto a = static_cast<std::uint64_t>(faces(f, pair[0])), b = static_cast<std::uint64_t>(faces(f, pair[1]));
            if (a > b) std::swap(a, b);
            keys.emplace_back(a * n_points + b, static_cast<std::uint32_t>(f));
        }
    // Sorting puts the triangles of one edge next to each other, so the loop below only has to
    // look at runs of equal keys.
    std::sort(keys.begin(), keys.end());
    // Cosine falls as the angle grows, so a dot product below the limit means an angle above
    // angle_deg.
    const double limit = std::cos(angle_deg * std::numbers::pi / 180.0);
    std::vector<char> bad(static_cast<std::size_t>(m), 0);
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j].first == keys[i].first) ++j;
        // A run of one is an open edge, and in a run of three or more no single triangle is the
        // opposite one; both are passed over.
        if (j - i == 2) {
            const auto f = keys[i].second, g = keys[i + 1].second;
            if (normals.row(f).dot(normals.row(g)) < limit) bad[f] = bad[g] = 1;
        }
        i = j;
    }
    std::vector<int> out;
    for (std::size_t f = 0; f < bad.size(); ++f)
        if (bad[f]) out.push_back(static_cast<int>(f));
    return out;
}

std::vector<int> _expand_to_neighbors(const Eigen::MatrixX3i& faces, const std::vector<int>& bad, int rings,
                                      const Eigen::MatrixX3d* vertices, double max_area_ratio) {
    const Eigen::Index m = faces.rows();
    if (m == 0 || bad.empty()) return bad;
    // Point -> triangles, as offsets into one array.
    const Eigen::Index n = faces.maxCoeff() + 1;
    // Counts are stored one place further on, so that after the running sum the triangles of point
    // p lie from offsets[p] up to offsets[p + 1]. Points with 2, 0 and 3 triangles give 0, 2, 2,
    // 5.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (Eigen::Index f = 0; f < m; ++f)
        for (int k = 0; k < 3; ++k) ++offsets[static_cast<std::size_t>(faces(f, k)) + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    std::vector<std::uint32_t> incident(offsets.back());
    {
        // The write positions move forward while filling, so they are a copy; offsets must keep
        // the starts for the search below.
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (Eigen::Index f = 0; f < m; ++f)
            for (int k = 0; k < 3; ++k) incident[fill[static_cast<std::size_t>(faces(f, k))]++] = static_cast<std::uint32_t>(f);
    }
    // A negative limit means no area test, as when no vertices are given.
    double limit = -1.0;
    if (vertices) {
        double sum = 0.0;
        for (int f : bad) sum += face_area(faces, *vertices, f);
        // Foldovers of area 1 and 3 with a ratio of 20 give a limit of 40.
        limit = max_area_ratio * sum / static_cast<double>(bad.size());
    }
    std::vector<char> selected(static_cast<std::size_t>(m), 0);
    for (int f : bad) selected[static_cast<std::size_t>(f)] = 1;
    std::vector<int> front = bad;
    for (int ring = 0; ring < rings && !front.empty(); ++ring) {
        std::vector<int> next;
        for (int f : front)
            for (int k = 0; k < 3; ++k) {
                const auto p = static_cast<std::size_t>(faces(f, k));
                for (std::uint32_t i = offsets[p]; i < offsets[p + 1]; ++i) {
                    const std::uint32_t g = incident[i];
                    if (selected[g]) continue;
                    // A triangle that is too large is neither selected nor put in the next front,
                    // so the selection does not spread through it.
                    if (limit >= 0.0 && face_area(faces, *vertices, g) > limit) continue;
                    selected[g] = 1;
                    next.push_back(static_cast<int>(g));
                }
            }
        front = std::move(next);
    }
    std::vector<int> out;
    for (std::size_t f = 0; f < selected.size(); ++f)
        if (selected[f]) out.push_back(static_cast<int>(f));
    return out;
}

geom::IndexedMesh fix_foldovers(const geom::IndexedMesh& input, double angle_deg, int max_rounds,
                                const FoldoverProgress& progress) {
    geom::IndexedMesh mesh = input;
    // Faces are removed and rebuilt below, so data kept per face would no longer match the rows of
    // F.
    mesh.face_rgb.clear();
    mesh.src_tri.clear();
    std::size_t previous = 0;
    for (int rnd = 1; rnd <= max_rounds; ++rnd) {
        const std::string round = "Foldover round " + std::to_string(rnd) + ": ";
        report(progress, round + "detecting…");
        const std::vector<int> bad = _detect_foldovers_angle(mesh.F, mesh.V, angle_deg);
        // In round 1 previous is still 0 and is not compared. Later an unchanged count ends the
        // loop before more faces are cut away.
        if (bad.empty() || (rnd > 1 && bad.size() == previous)) break;
        previous = bad.size();
        report(progress, round + "expanding " + std::to_string(bad.size()) + " faces…");
        const std::vector<int> selection = _expand_to_neighbors(mesh.F, bad, 1, &mesh.V, 20.0);
        report(progress, round + "repairing (" + std::to_string(selection.size()) + " faces removed)…");
        Mesh cleaned;
        {
            std::vector<char> drop(static_cast<std::size_t>(mesh.F.rows()), 0);
            for (int f : selection) drop[static_cast<std::size_t>(f)] = 1;
            cleaned.V = mesh.V;
            // The selection holds no index twice, so this size matches the rows copied below
            // exactly.
            cleaned.F.resize(mesh.F.rows() - static_cast<Eigen::Index>(selection.size()), 3);
            Eigen::Index row = 0;
            for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
                if (!drop[static_cast<std::size_t>(f)]) cleaned.F.row(row++) = mesh.F.row(f);
        }
        // Merging points can collapse triangles or make two of them alike, so those checks come
        // after it. Unused points go last, because each removal of faces may leave more of them.
        merge_vertices(cleaned);
        remove_degenerate_faces(cleaned);
        remove_duplicate_faces(cleaned);
        remove_unused_vertices(cleaned);
        report(progress, round + "sealing…");
        try {
            std::optional<Mesh> sealed = rebuild_closed(cleaned);
            // A rebuild that returns nothing keeps the cleaned mesh with its gap; only an
            // exception leads to close_small_holes().
            mesh = sealed ? std::move(*sealed) : cleaned;
        } catch (const std::exception& error) {
            logger().warning("Foldover round ", rnd, ": sealing failed: ", error.what());
            mesh = cleaned;
            close_small_holes(mesh);
        }
        report(progress, round + "cleanup…");
        try {
            orient_outward(mesh);
        } catch (const std::exception& error) {
            logger().debug("orientation failed: ", error.what());
        }
        merge_vertices(mesh);
        logger().info("Foldover round ", rnd, ": ", bad.size(), " foldovers, ", selection.size(), " faces removed, ",
                      mesh.F.rows(), " faces");
    }
    return mesh;
}

}  // namespace morcela::repair
