/*
 * Builds the cap that closes one border loop, settles which way it must wind, and sews it onto the
 * extracted piece and, reversed, onto the body. Sewing runs in a fixed order: append, weld
 * identical points, drop cancelling faces, drop collapsed ones, orient outward. The cancelling
 * step compares point ids and needs to know where the added faces begin, so welding comes before
 * it and the other removal of faces after it. The winding tests rest on one fact: two faces that
 * are wound alike and share an edge walk it in opposite directions. Exceptions in building, sewing
 * and the ring test end in a logged warning and a fallback result.
 */
#include "extract/cap_sewing.hpp"

#include "core/log.hpp"
#include "extract/patch.hpp"
#include "geom/kdtree.hpp"
#include "geom/point_key.hpp"
#include "geom/point_merge.hpp"
#include "smart_select/inner_shells.hpp"
#include "smart_select/mesh_core.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <unordered_map>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.cap_sewing"); }

std::string tag(const std::string& label) { return label.empty() ? std::string("cap") : label; }

// Directed border edges (an undirected edge used once), by ascending key min * n + max.
std::map<std::int64_t, std::pair<int, int>> border_edges(const geom::IndexedMesh& m) {
    const std::int64_t n = m.num_points();
    // Per edge, the number of uses and the direction of the first one. The direction is read only
    // when the count ends at one, so later uses need not be stored.
    std::unordered_map<std::int64_t, std::pair<int, std::pair<int, int>>> uses;
    uses.reserve(std::size_t(m.num_faces()) * 3);
    for (Eigen::Index f = 0; f < m.num_faces(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            // Both directions of an edge meet in one entry, and no two edges share a key because
            // max < n: with n = 10, 7 -> 3 and 3 -> 7 both give 3 * 10 + 7 = 37. The product is
            // taken in 64 bits because n squared soon passes the range of int.
            const std::int64_t key = std::int64_t(std::min(a, b)) * n + std::max(a, b);
            auto& u = uses[key];
            if (u.first++ == 0) u.second = {a, b};
        }
    // Copied into an ordered map because a hash map has no fixed order, while _cap_needs_flip lets
    // the first matching edge decide. The same meshes must give the same verdict.
    std::map<std::int64_t, std::pair<int, int>> out;
    for (const auto& [key, u] : uses)
        if (u.first == 1) out.emplace(key, u.second);
    return out;
}

}  // namespace

// Faces keep their rows, so colours and provenance stored per face still belong to the right one
// afterwards.
void reverse_faces(geom::IndexedMesh& mesh) { mesh.F.col(1).swap(mesh.F.col(2)); }

// The result is not a unit vector: two faces at right angles give a length of about 0.71, two
// opposed faces give zero. Callers use its sign against another direction, or negate it. An empty
// mesh gives the zero vector.
Eigen::Vector3d average_normal(const geom::IndexedMesh& mesh) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (Eigen::Index f = 0; f < mesh.num_faces(); ++f) {
        const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0)), b = mesh.V.row(mesh.F(f, 1)), c = mesh.V.row(mesh.F(f, 2));
        const Eigen::Vector3d n = (b - a).cross(c - a);
        const double len = n.norm();
        // The length is twice the face's area. Below the limit the direction would be rounding
        // noise, so the face adds nothing to the sum but still counts in the divisor.
        if (len > 1e-12) sum += n / len;
    }
    return mesh.num_faces() > 0 ? Eigen::Vector3d(sum / double(mesh.num_faces())) : sum;
}

// Points and faces keep the order of the parts, so the second part's faces start at the first
// part's face count. _sew_cap_onto_meshes relies on this when it passes the piece's or body's face
// count as the first added face.
geom::IndexedMesh append_meshes(const std::vector<const geom::IndexedMesh*>& parts) {
    geom::IndexedMesh out;
    Eigen::Index nv = 0, nf = 0;
    bool rgb = !parts.empty(), src = !parts.empty();
    for (const auto* p : parts) {
        nv += p->num_points();
        nf += p->num_faces();
        rgb = rgb && p->has_rgb();
        src = src && p->has_src_tri();
    }
    out.V.resize(nv, 3);
    out.F.resize(nf, 3);
    Eigen::Index v0 = 0, f0 = 0;
    for (const auto* p : parts) {
        out.V.middleRows(v0, p->num_points()) = p->V;
        // Point ids move up by the points already placed: after a part of 5 points, face (0, 1, 2)
        // of the next becomes (5, 6, 7).
        out.F.middleRows(f0, p->num_faces()) = p->F.array() + int(v0);
        if (rgb) out.face_rgb.insert(out.face_rgb.end(), p->face_rgb.begin(), p->face_rgb.end());
        if (src) out.src_tri.insert(out.src_tri.end(), p->src_tri.begin(), p->src_tri.end());
        v0 += p->num_points();
        f0 += p->num_faces();
    }
    return out;
}

FlipVerdict _cap_needs_flip(const geom::IndexedMesh& cap, const geom::IndexedMesh& piece) {
    if (cap.num_faces() == 0 || piece.num_faces() == 0 || piece.num_points() == 0) return FlipVerdict::Undecided;
    const auto cap_border = border_edges(cap);
    const auto piece_border = border_edges(piece);
    if (cap_border.empty() || piece_border.empty()) return FlipVerdict::Undecided;

    std::unordered_map<geom::PointKey, int, geom::PointKeyHash> piece_at;
    for (const auto& [key, e] : piece_border)
        for (const int p : {e.first, e.second}) {
            auto [it, fresh] = piece_at.emplace(geom::point_key(piece.V.row(p).transpose()), p);
            // Several border points can share one position in a piece that is not welded. The
            // lowest id wins whatever the order in which the edges are visited.
            if (!fresh) it->second = std::min(it->second, p);
        }
    std::optional<geom::KdTree> tree;
    std::unordered_map<int, int> match;
    const auto matched = [&](int c) {
        if (const auto it = match.find(c); it != match.end()) return it->second;
        const Eigen::Vector3d p = cap.V.row(c).transpose();
        int m;
        if (const auto it = piece_at.find(geom::point_key(p)); it != piece_at.end()) {
            m = it->second;
        } else {
            // The tree is built at the first border point without an exact twin, so caps that
            // match bit for bit never pay for it. It covers all the piece's points, not just the
            // border ones; a match on an inner point then finds no border edge, and the search
            // goes on with the next cap edge.
            if (!tree) tree.emplace(piece.V);
            m = int(tree->nearest(p).index);
            logger().debug("cap border point ", c, " has no identical piece point; nearest point ", m, " used");
        }
        match.emplace(c, m);
        return m;
    };
    const std::int64_t np = piece.num_points();
    for (const auto& [key, e] : cap_border) {
        const int a = matched(e.first), b = matched(e.second);
        // Both ends can fall on one piece point when the nearest point stands in for an exact
        // match. Such an edge has no direction to compare.
        if (a < 0 || b < 0 || a == b) continue;
        // The key must be formed as in border_edges, with the piece's own point count and not the
        // cap's.
        const auto it = piece_border.find(std::int64_t(std::min(a, b)) * np + std::max(a, b));
        if (it == piece_border.end()) continue;
        // If the cap walks 3 -> 8 and the piece's border edge is stored as (3, 8), first equals a
        // and the cap must turn; stored as (8, 3), the two already run against each other and the
        // cap stays.
        return it->second.first == a ? FlipVerdict::Flip : FlipVerdict::NoFlip;
    }
    return FlipVerdict::Undecided;
}

std::optional<BuiltCap> _build_one_cap(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece,
                                       const std::string& label, bool orient_opposite) {
    try {
        const PatchResult patch = try_build_patch(loop);
        logger().debug(tag(label), ": ", patch.message);
        if (!patch.ok()) {
            logger().warning(tag(label), ": no patch (", patch.message, ")");
            return std::nullopt;
        }
        geom::IndexedMesh raw;
        raw.V = patch.vertices;
        raw.F = patch.faces;
        // Welded before the verdict is sought: border edges are found by point id, so a seam of
        // doubled points inside the patch would pass for border.
        BuiltCap cap{geom::weld_identical_points(raw), Eigen::Vector3d::Zero()};
        cap.normal = average_normal(cap.mesh);
        FlipVerdict verdict = _cap_needs_flip(cap.mesh, piece);
        // An undecided verdict is left alone, as there is nothing to invert; the patch then keeps
        // its own winding whatever orient_opposite says.
        if (orient_opposite && verdict != FlipVerdict::Undecided)
            verdict = verdict == FlipVerdict::Flip ? FlipVerdict::NoFlip : FlipVerdict::Flip;
        if (verdict == FlipVerdict::Flip) {
            reverse_faces(cap.mesh);
            // Reversal negates each face normal and leaves the count of faces as it was, so the
            // average need not be computed again.
            cap.normal = -cap.normal;
            logger().debug(tag(label), ": cap turned to match the piece's winding");
        } else if (verdict == FlipVerdict::Undecided) {
            logger().warning(tag(label), ": cap orientation undecided (no shared border edge); winding kept");
        }
        return cap;
    } catch (const std::exception& e) {
        logger().warning(tag(label), ": cap failed: ", e.what());
        return std::nullopt;
    }
}

geom::IndexedMesh _drop_degenerate_cells(geom::IndexedMesh mesh, const std::string& label) {
    const Eigen::Index before = mesh.num_faces();
    geom::drop_collapsed_faces(mesh);
    if (mesh.num_faces() != before)
        logger().warning(label, ": ", before - mesh.num_faces(), " crushed triangle(s) removed, ", mesh.num_faces(),
                         " kept");
    return mesh;
}

geom::IndexedMesh _drop_cancelling_faces(geom::IndexedMesh mesh, Eigen::Index first_added, const std::string& label) {
    const Eigen::Index nf = mesh.num_faces();
    // Without earlier faces, or without added ones, no pair can form.
    if (first_added >= nf || first_added <= 0) return mesh;
    // A face by its points in ascending order: before the outward orientation a cap's winding
    // says nothing, and two faces on one triangle make a sheet either way.
    const auto sorted = [&](Eigen::Index f) {
        std::array<int, 3> p{mesh.F(f, 0), mesh.F(f, 1), mesh.F(f, 2)};
        std::sort(p.begin(), p.end());
        return p;
    };
    // Two triples with the same hash cost only time, since the map compares the whole key before
    // it calls them equal.
    struct Hash {
        std::size_t operator()(const std::array<int, 3>& k) const {
            return std::hash<std::int64_t>()((std::int64_t(k[0]) << 42) ^ (std::int64_t(k[1]) << 21) ^ k[2]);
        }
    };
    std::unordered_map<std::array<int, 3>, std::vector<Eigen::Index>, Hash> added;
    // The points of the added faces: an earlier face elsewhere is passed over at a glance.
    std::vector<char> on_added(std::size_t(mesh.num_points()), 0);
    for (Eigen::Index f = first_added; f < nf; ++f) {
        added[sorted(f)].push_back(f);
        for (int k = 0; k < 3; ++k) on_added[std::size_t(mesh.F(f, k))] = 1;
    }
    std::vector<char> drop(std::size_t(nf), 0);
    std::size_t pairs = 0;
    for (Eigen::Index f = 0; f < first_added; ++f) {
        if (!on_added[std::size_t(mesh.F(f, 0))] || !on_added[std::size_t(mesh.F(f, 1))] ||
            !on_added[std::size_t(mesh.F(f, 2))])
            continue;
        const auto it = added.find(sorted(f));
        if (it == added.end() || it->second.empty()) continue;
        drop[std::size_t(f)] = drop[std::size_t(it->second.back())] = 1;
        // Each added face cancels one earlier face at most. If two earlier faces and one added
        // face share the same three points, one earlier face goes with the added one and the
        // second stays.
        it->second.pop_back();
        ++pairs;
    }
    // Nothing of the piece or body left: a sheet, left for the volumes to tell.
    if (pairs == 0 || Eigen::Index(pairs) == first_added) return mesh;
    // Compacts in place: kept never runs ahead of f, so no row is overwritten before it has been
    // read. Colours and provenance move with the same index, and the remaining faces keep their
    // order.
    Eigen::Index kept = 0;
    for (Eigen::Index f = 0; f < nf; ++f) {
        if (drop[std::size_t(f)]) continue;
        mesh.F.row(kept) = mesh.F.row(f);
        if (mesh.has_rgb()) mesh.face_rgb[std::size_t(kept)] = mesh.face_rgb[std::size_t(f)];
        if (mesh.has_src_tri()) mesh.src_tri[std::size_t(kept)] = mesh.src_tri[std::size_t(f)];
        ++kept;
    }
    mesh.F.conservativeResize(kept, 3);
    if (mesh.has_rgb()) mesh.face_rgb.resize(std::size_t(kept));
    if (mesh.has_src_tri()) mesh.src_tri.resize(std::size_t(kept));
    logger().info(label, ": ", pairs, " cap face(s) lay on a face of the piece or body; both dropped");
    return mesh;
}

geom::IndexedMesh _orient_outward(geom::IndexedMesh mesh, const std::string& label) {
    if (mesh.num_faces() == 0) return mesh;
    const smart_select::PointArray points = mesh.V;
    smart_select::FaceArray faces = mesh.F;
    // Works on a copy of the faces, so that the winding each face came with is still at hand for
    // the comparison and for the cavities below.
    smart_select::ensure_consistent_winding(points, faces);
    // The faces as they came are mesh.F until the end.
    smart_select::Mask changed(std::size_t(faces.rows()), 0);
    std::int64_t turned = 0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        if (faces(f, 0) != mesh.F(f, 0) || faces(f, 1) != mesh.F(f, 1) || faces(f, 2) != mesh.F(f, 2)) {
            changed[std::size_t(f)] = 1;
            ++turned;
        }
    if (turned == 0) return mesh;
    // A cavity shell keeps its inward winding.
    const smart_select::Mask cavity = smart_select::_enclosed_separate_faces(points, faces, changed);
    std::int64_t kept = 0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        if (cavity[std::size_t(f)]) {
            faces.row(f) = mesh.F.row(f);
            // Counts only the faces that had been turned and are now put back; a cavity face that
            // was never turned is not counted. With 10 turned and 4 put back, the log reports 6
            // turned outward.
            kept += changed[std::size_t(f)];
        }
    if (kept > 0) logger().info(label, ": ", kept, " face(s) of inner shells keep their winding");
    logger().debug(label, ": ", turned - kept, " face(s) turned outward");
    mesh.F = faces;
    return mesh;
}

std::optional<geom::IndexedMesh> _orient_caps_like_model(geom::IndexedMesh mesh, Eigen::Index first_cap,
                                                          const std::string& label) {
    const Eigen::Index nf = mesh.num_faces();
    // The mesh is taken by value, so a caller's own copy is untouched when this gives nothing,
    // even if some cap faces had already been turned.
    if (first_cap <= 0 || first_cap > nf) return std::nullopt;
    if (first_cap == nf) return mesh;
    std::vector<char> on_cap(std::size_t(mesh.num_points()), 0);
    for (Eigen::Index f = first_cap; f < nf; ++f)
        for (int k = 0; k < 3; ++k) on_cap[std::size_t(mesh.F(f, k))] = 1;
    // The faces on the caps' points, model faces first (in the mesh's order).
    std::vector<Eigen::Index> near;
    for (Eigen::Index f = 0; f < nf; ++f)
        if (on_cap[std::size_t(mesh.F(f, 0))] || on_cap[std::size_t(mesh.F(f, 1))] || on_cap[std::size_t(mesh.F(f, 2))])
            near.push_back(f);
    // The small array has its own face numbers: row i stands for face near[i]. The pairing and the
    // blocks below speak of i, and only writes to mesh go back through near.
    smart_select::FaceArray faces(Eigen::Index(near.size()), 3);
    for (std::size_t i = 0; i < near.size(); ++i) faces.row(Eigen::Index(i)) = mesh.F.row(near[i]);
    smart_select::EdgePartners partners = smart_select::pair_face_edges(faces, false);
    const smart_select::WindingBlocks blocks = smart_select::winding_blocks(faces, partners);
    // Per block: 0 no model face yet, 1 its model faces stay, 2 they would all turn (the block
    // turns back). A block whose model faces disagree, or that holds none, is not settled here.
    std::unordered_map<smart_select::FaceId, int> model_side;
    for (std::size_t i = 0; i < near.size(); ++i) {
        // near is in ascending order, so the first cap face ends the model faces.
        if (near[i] >= first_cap) break;
        const int side = blocks.reversed[i] ? 2 : 1;
        // A block seen for the first time starts at 0, the state in which no model face is known
        // yet.
        int& known = model_side[blocks.block[i]];
        if (known != 0 && known != side) return std::nullopt;
        known = side;
    }
    // A block goes on past these faces when a model face of it has an edge off the caps' points
    // without a partner here: a shell of its own among them (a pocket between a cap and the
    // model) is not settled here.
    std::unordered_map<smart_select::FaceId, bool> goes_on;
    // An edge with an end on a cap point has all its faces in near, so a missing partner there is
    // a true open edge. Only an edge with both ends off the caps can have lost its neighbour to
    // the selection, which shows that the surface continues.
    for (std::size_t i = 0; i < near.size() && near[i] < first_cap; ++i)
        for (int k = 0; k < 3; ++k)
            if (partners.partner[3 * i + std::size_t(k)] == smart_select::EDGE_BORDER &&
                !on_cap[std::size_t(faces(Eigen::Index(i), k))] && !on_cap[std::size_t(faces(Eigen::Index(i), (k + 1) % 3))])
                goes_on[blocks.block[i]] = true;
    std::int64_t turned = 0;
    for (std::size_t i = 0; i < near.size(); ++i) {
        if (near[i] < first_cap) continue;
        if (!goes_on.count(blocks.block[i])) return std::nullopt;
        const auto it = model_side.find(blocks.block[i]);
        if (it == model_side.end()) return std::nullopt;
        // A cap face must turn when its flag differs from that of its block's model faces. If the
        // model faces are marked reversed and the cap face is not, the model faces stay as they
        // are and the cap face turns instead.
        if (bool(blocks.reversed[i]) != (it->second == 2)) {
            std::swap(mesh.F(near[i], 0), mesh.F(near[i], 2));
            ++turned;
        }
    }
    logger().debug(label, ": ", turned, " cap face(s) turned to the model's winding");
    return mesh;
}

SewnMeshes _sew_cap_onto_meshes(const geom::IndexedMesh& piece, const geom::IndexedMesh& body,
                                const geom::IndexedMesh& cap_in, const std::optional<geom::Rgb>& body_rgb) {
    try {
        geom::IndexedMesh cap = cap_in;
        if (piece.num_points() > 0 && cap.num_points() > 0) {
            const Eigen::RowVector3d pc = piece.V.colwise().mean(), cc = cap.V.colwise().mean();
            // A positive product means that the cap's normal looks toward the piece's mean point.
            // On the piece the cap is an outer face and must look away, so it is reversed; the
            // body's copy then looks the other way.
            if (average_normal(cap).dot((pc - cc).transpose()) > 0) {
                reverse_faces(cap);
                logger().debug("cap turned away from the piece");
            }
        }
        geom::IndexedMesh body_cap = cap;
        reverse_faces(body_cap);
        // append_meshes keeps colours only when both parts have them, so a coloured body would
        // lose its own if its cap came without any.
        if (body_rgb) body_cap.face_rgb.assign(std::size_t(body_cap.num_faces()), *body_rgb);

        SewnMeshes out;
        // The piece's face count marks the first cap face, which holds only while welding leaves
        // the faces in number and order. Collapsed faces are therefore dropped afterwards, not
        // before.
        out.piece = _drop_cancelling_faces(geom::weld_identical_points(append_meshes({&piece, &cap})), piece.num_faces(),
                                           "extract");
        out.body = _drop_cancelling_faces(geom::weld_identical_points(append_meshes({&body, &body_cap})), body.num_faces(),
                                          "remain");
        out.piece = _orient_outward(_drop_degenerate_cells(std::move(out.piece), "extract"), "extract");
        out.body = _orient_outward(_drop_degenerate_cells(std::move(out.body), "remain"), "remain");
        out.sewn = true;
        return out;
    } catch (const std::exception& e) {
        logger().warning("sewing failed: ", e.what());
        // A mesh already finished in out is discarded: piece and body must change together or not
        // at all, or the two sides of the cut would no longer match.
        return {piece, body, false};
    }
}

bool _has_concentric_loops(const std::vector<smart_select::BoundaryLoop>& loops) {
    try {
        if (loops.size() < 2) return false;
        for (const auto& A : loops) {
            if (A.points.rows() < 3) continue;
            const Eigen::RowVector3d cA = A.points.colwise().mean();
            const Eigen::MatrixX3d centred = A.points.rowwise() - cA;
            // Singular values come in descending order, so the first two columns span the loop's
            // plane and the third, the direction of least spread, is its normal. The points are
            // centred first because the plane must pass through their mean.
            const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(centred, Eigen::ComputeFullV);
            const Eigen::Vector3d u = svd.matrixV().col(0), v = svd.matrixV().col(1), n = svd.matrixV().col(2);
            Eigen::MatrixX2d poly(A.points.rows(), 2);
            for (Eigen::Index i = 0; i < A.points.rows(); ++i) {
                const Eigen::Vector3d d = centred.row(i).transpose();
                poly.row(i) << d.dot(u), d.dot(v);
            }
            for (const auto& B : loops) {
                // The strict comparison keeps two loops of equal area from counting as a ring in
                // each other.
                if (&A == &B || B.points.rows() < 3 || !(B.area < A.area)) continue;
                const double size = (B.points.colwise().maxCoeff() - B.points.colwise().minCoeff()).norm();
                if (size == 0.0) continue;
                std::vector<double> dist(std::size_t(B.points.rows()));
                for (Eigen::Index i = 0; i < B.points.rows(); ++i)
                    dist[std::size_t(i)] = std::abs((B.points.row(i) - cA).dot(n.transpose()));
                const auto mid = dist.begin() + std::ptrdiff_t(dist.size() / 2);
                std::nth_element(dist.begin(), mid, dist.end());
                double median = *mid;
                // For an even count nth_element gives the upper middle value, and the lower one is
                // the largest before it: distances 0, 1, 2, 9 give 2 and 1, so 1.5. The median
                // lets a few points stray far from the plane without failing the loop.
                if (dist.size() % 2 == 0) median = 0.5 * (median + *std::max_element(dist.begin(), mid));
                if (median > CONCENTRIC_PLANE_TOL * size) continue;
                Eigen::Index inside = 0;
                for (Eigen::Index i = 0; i < B.points.rows(); ++i) {
                    const Eigen::Vector3d d = (B.points.row(i) - cA).transpose();
                    const double px = d.dot(u), py = d.dot(v);
                    bool in = false;
                    for (Eigen::Index e = 0; e < poly.rows(); ++e) {
                        const double xa = poly(e, 0), ya = poly(e, 1);
                        const double xb = poly((e + 1) % poly.rows(), 0), yb = poly((e + 1) % poly.rows(), 1);
                        // Even-odd rule: a ray from the point along +x changes the state at each
                        // polygon edge it crosses. The first test lets through only edges with
                        // ends on different sides of py, so horizontal edges never reach the
                        // division.
                        if ((ya > py) != (yb > py) && px < (xb - xa) * (py - ya) / (yb - ya + 1e-30) + xa) in = !in;
                    }
                    inside += in;
                }
                // A share is enough, so a loop that strays a little over the border still counts:
                // of 40 points, 36 must lie inside.
                if (double(inside) >= CONCENTRIC_INSIDE_SHARE * double(B.points.rows())) return true;
            }
        }
        return false;
    } catch (const std::exception& e) {
        logger().warning("ring test failed: ", e.what());
        return false;
    }
}

}  // namespace morcela::extract
