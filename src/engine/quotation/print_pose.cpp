/*
 * Finds how to turn a piece for printing. For a piece with cut faces, candidate sides are ranked
 * from their areas, the flat contact areas and the height each would give, then tried in order
 * against the size limits. For a part without cut faces, triangles are grouped into planes and a
 * free rotation lays the largest plane down. Box faces use exact axis turns, so sizes can be
 * computed from the box alone without turning the mesh.
 */
#include "quotation/print_pose.hpp"

#include "quotation/job_files.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace morcela::quotation {

namespace {

bool blocked_face(const std::vector<BoxFace>& blocked, BoxFace face) {
    return std::find(blocked.begin(), blocked.end(), face) != blocked.end();
}

// A face not in the list counts as 0, so callers need no separate lookup.
double area_of(const CapAreas& areas, BoxFace face) {
    for (const auto& [f, a] : areas)
        if (f == face) return a;
    return 0.0;
}

// The side the piece may lie on when no cut face suits.
std::optional<BoxFace> flat_face(const Vec3& size, const CapAreas& usable, const std::vector<BoxFace>& blocked,
                                 const planning::PerFace<double>& contact) {
    // The comparison is strict, so on equal contact the face earlier in BOX_FACES stays.
    std::optional<BoxFace> best;
    for (BoxFace face : planning::BOX_FACES)
        if (!blocked_face(blocked, face) && (!best || contact[face] > contact[*best])) best = face;
    if (best && contact[*best] >= FLAT_CONTACT_MIN_MM2) return best;
    // No side has enough real contact, so lie on a side across the shortest dimension, which gives
    // the lowest height; equal lengths keep the lower axis.
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (size[static_cast<std::size_t>(k)] < size[static_cast<std::size_t>(axis)]) axis = k;
    // Relies on BoxFace being numbered in axis pairs, positive before negative: axis 1 gives
    // values 2 and 3.
    const BoxFace pos = static_cast<BoxFace>(2 * axis), neg = static_cast<BoxFace>(2 * axis + 1);
    const bool pos_blocked = blocked_face(blocked, pos), neg_blocked = blocked_face(blocked, neg);
    if (pos_blocked && neg_blocked) return std::nullopt;
    if (pos_blocked) return neg;
    if (neg_blocked) return pos;
    // Equal cut areas, including none on either side, choose the negative side.
    return area_of(usable, pos) > area_of(usable, neg) ? pos : neg;
}

}  // namespace

Eigen::Matrix3d rotation_matrix(std::optional<BoxFace> face) {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    if (!face) return R;
    switch (*face) {
    case BoxFace::NegativeZ: break;
    case BoxFace::PositiveZ: R << 1, 0, 0, 0, -1, 0, 0, 0, -1; break;
    case BoxFace::NegativeX: R << 0, 0, -1, 0, 1, 0, 1, 0, 0; break;
    // The matrix is filled row by row; here (1, 0, 0) becomes (0, 0, -1), so the positive X side
    // faces the bed.
    case BoxFace::PositiveX: R << 0, 0, 1, 0, 1, 0, -1, 0, 0; break;
    case BoxFace::NegativeY: R << 1, 0, 0, 0, 0, -1, 0, 1, 0; break;
    case BoxFace::PositiveY: R << 1, 0, 0, 0, 0, 1, 0, -1, 0; break;
    }
    return R;
}

// The turn only swaps axes and flips signs, hence the absolute values: 10 x 20 x 30 on its
// positive X side gives (30, 20, -10), so 30 x 20 x 10.
Vec3 rotated_size(const Vec3& size, std::optional<BoxFace> face) {
    const Eigen::Vector3d r = rotation_matrix(face) * Eigen::Vector3d(size[0], size[1], size[2]);
    return {std::abs(r[0]), std::abs(r[1]), std::abs(r[2])};
}

bool is_tall(const Vec3& rotated, double tall_ratio) {
    const double foot = std::min(rotated[0], rotated[1]);
    return foot > 0.0 && rotated[2] > tall_ratio * foot;
}

std::optional<bool> fits_in(const Vec3& rotated, const std::optional<Vec3>& cut_size) {
    if (!cut_size) return std::nullopt;
    // Written as a negated test so that NaN also makes the limits unknown.
    for (double v : *cut_size)
        if (!(v > 0.0)) return std::nullopt;
    const auto& [lx, ly, lz] = *cut_size;
    const double w = rotated[0], d = rotated[1], h = rotated[2], t = FIT_TOLERANCE_MM;
    if (h > lz + t) return false;
    // Only width and depth may swap; the height was already checked against its own limit.
    return (w <= lx + t && d <= ly + t) || (w <= ly + t && d <= lx + t);
}

Eigen::MatrixX3d rotate_points(const Eigen::MatrixX3d& points, const Eigen::Matrix3d& R) {
    // Points are rows, so R p for each of them is the row times R transposed.
    return points * R.transpose();
}

planning::PerFace<double> flat_contact_areas(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                             const Bounds& box) {
    planning::PerFace<double> out{};
    const Eigen::VectorXd areas = triangle_areas(points, faces);
    for (BoxFace face : planning::BOX_FACES) {
        const auto axis = static_cast<std::size_t>(planning::face_axis(face));
        const double plane = planning::is_positive(face) ? box.high[axis] : box.low[axis];
        double sum = 0.0;
        for (Eigen::Index f = 0; f < faces.rows(); ++f) {
            bool all = true;
            for (int k = 0; k < 3 && all; ++k)
                all = std::abs(points(faces(f, k), static_cast<Eigen::Index>(axis)) - plane) <= FLAT_CONTACT_TOL_MM;
            if (all) sum += areas(f);
        }
        out[face] = sum;
    }
    return out;
}

Pose choose_orientation(const Vec3& size, const CapAreas& cap_areas, double tall_ratio,
                        const std::optional<Vec3>& cut_size, const std::vector<BoxFace>& blocked,
                        const planning::PerFace<double>& contact) {
    struct Candidate {
        std::optional<BoxFace> face;
        std::string rule;
    };
    std::vector<Candidate> candidates;
    const auto listed = [&](BoxFace face) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.face == face; });
    };
    // Without cut faces the contact areas are not consulted, and "as is" is the only candidate.
    if (!cap_areas.empty()) {
        CapAreas usable;
        for (const auto& [face, area] : cap_areas)
            if (!blocked_face(blocked, face)) usable.emplace_back(face, area);
        const std::optional<BoxFace> flat = flat_face(size, usable, blocked, contact);
        const double flat_area = flat ? contact[*flat] : 0.0;
        const bool real = flat_area >= FLAT_CONTACT_MIN_MM2;
        // The stable sort keeps equal areas in their incoming order, so the choice is repeatable.
        std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::vector<BoxFace> deferred;
        for (const auto& [face, area] : usable) {
            const bool tall = is_tall(rotated_size(size, face), tall_ratio);
            // Example with ratio 3: a 10 x 10 x 100 bar with a 100 mm2 cut end stands 100 high on
            // a foot of 10, so a 1000 mm2 long side goes first. A flat side on the same axis would
            // give the same height, so it defers nothing.
            if (tall && flat && planning::face_axis(*flat) != planning::face_axis(face) && flat_area > area) {
                deferred.push_back(face);
                continue;
            }
            // The label goes to the first face that enters the list, so a smaller face can carry
            // it when a larger one was deferred.
            candidates.push_back({face, candidates.empty() ? "largest cut face" : "other cut face"});
        }
        // The flat side may itself be a cut face already listed; it must come before the deferred
        // faces are added.
        if (flat && !listed(*flat)) candidates.push_back({flat, real ? "largest flat face" : "lying flat"});
        for (BoxFace face : deferred)
            if (!listed(face)) candidates.push_back({face, "other cut face"});
    }
    // Always added, so the list is never empty and index 0 below is valid.
    candidates.push_back({std::nullopt, "as is"});

    std::size_t chosen = candidates.size();
    std::optional<bool> fits;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        fits = fits_in(rotated_size(size, candidates[i].face), cut_size);
        // An unknown fit accepts the candidate at once, so without limits the first one wins.
        if (!fits || *fits) {
            chosen = i;
            break;
        }
    }
    Pose pose;
    // Nothing fits: return to the preferred pose and report the misfit, with no fallback since the
    // first candidate is kept.
    if (chosen == candidates.size()) {
        chosen = 0;
        pose.fits = false;
        pose.fallback = false;
    } else {
        pose.fits = fits;
        pose.fallback = chosen != 0;
    }
    pose.down_face = candidates[chosen].face;
    pose.rule = candidates[chosen].rule;
    const Vec3 r = rotated_size(size, pose.down_face);
    for (std::size_t k = 0; k < 3; ++k) pose.size_mm[k] = round_to(r[k], 3);
    return pose;
}

FaceDownTurn largest_face_down(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces) {
    struct Group {
        double area = 0.0;
        Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
    };
    std::map<std::tuple<long long, long long, long long, long long>, std::size_t> index;
    std::vector<Group> groups;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const Eigen::Vector3d a = points.row(faces(f, 0)), b = points.row(faces(f, 1)), c = points.row(faces(f, 2));
        const Eigen::Vector3d cross = (b - a).cross(c - a);
        const double area = 0.5 * cross.norm();
        // Drops degenerate triangles, whose cross product gives no usable normal.
        if (!(area > 1e-12)) continue;
        const Eigen::Vector3d n = cross.normalized();
        // The offset along the normal separates parallel planes; normals are matched to 4 decimals
        // and offsets to 0.001 mm, which absorbs small numeric noise within a plane.
        const auto key = std::make_tuple(std::llround(n[0] * 1e4), std::llround(n[1] * 1e4), std::llround(n[2] * 1e4),
                                         std::llround(n.dot(a) * 1e3));
        // The map holds positions in groups, which stays in first-seen order; on equal areas the
        // plane met first wins below.
        const auto [it, added] = index.try_emplace(key, groups.size());
        if (added) groups.emplace_back();
        Group& g = groups[it->second];
        g.area += area;
        // Weighting by area lets large triangles dominate the averaged normal, so slivers hardly
        // tilt it.
        g.weighted += area * n;
    }
    FaceDownTurn turn;
    if (groups.empty()) {
        turn.rule = "no face found, kept as is";
        return turn;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < groups.size(); ++i)
        if (groups[i].area > groups[best].area) best = i;
    const Group& g = groups[best];
    Eigen::Vector3d n = g.weighted;
    if (n.norm() > 0.0) n.normalize();
    const Eigen::Vector3d t(0.0, 0.0, -1.0);
    const Eigen::Vector3d v = n.cross(t);
    const double s = v.norm(), c = n.dot(t);
    // When the normal is already vertical the cross product gives no axis and the formula below
    // would divide by about zero. Pointing down needs no turn; pointing up takes a half turn about
    // X.
    if (s < 1e-12) {
        turn.rotation.setIdentity();
        if (!(c > 0.0)) turn.rotation.diagonal() << 1.0, -1.0, -1.0;
    } else {
        Eigen::Matrix3d K;
        K << 0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0;
        // Rodrigues' formula, with K the cross-product matrix of v, s the sine and c the cosine.
        // For n = (1, 0, 0), v is (0, 1, 0), s is 1 and c is 0, which gives the same matrix as the
        // positive X case of rotation_matrix.
        turn.rotation = Eigen::Matrix3d::Identity() + K + K * K * ((1.0 - c) / (s * s));
    }
    turn.rule = "largest face down";
    // Only the reported area and normal are rounded; the rotation keeps full precision.
    turn.face_area_mm2 = round_to(g.area, 3);
    for (std::size_t k = 0; k < 3; ++k) turn.face_normal[k] = round_to(n[static_cast<Eigen::Index>(k)], 6);
    return turn;
}

}  // namespace morcela::quotation
