/*
 * Closes the open borders of a piece with plugs: walls rise from the border loop to a scaled copy
 * of it on a plane beyond, and a triangulated top closes that copy. One function builds a single
 * plug, a second tests it against the model and retries with other directions, and the assembly
 * does this for each border loop, falls back on a patch and welds the results. The mesh layout is
 * shared by all steps: the loop's own points come first and the wall faces come before the top.
 * Most failures become an empty result and a log line, but CapEngineDied passes through to the
 * caller.
 */
#include "extract/interlocking_cap.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/core_2d.hpp"
#include "extract/patch.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_key.hpp"
#include "geom/point_merge.hpp"
#include "smart_select/selection_components.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <numbers>
#include <cmath>
#include <exception>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.interlocking_cap"); }

// Coordinates compared bit for bit, without tolerance.
struct Key2 {
    std::uint64_t x, y;
    bool operator==(const Key2&) const = default;
};
// Collisions cost only time, since the equality of Key2 decides.
struct Key2Hash {
    std::size_t operator()(const Key2& k) const { return std::size_t(k.x * 0x9E3779B97F4A7C15ull ^ (k.y + (k.x << 6))); }
};
// 0.0 and -0.0 are equal but differ in bits, so both are given the bits of 0.0.
Key2 key2(double x, double y) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); };
    return {bits(x), bits(y)};
}

// Picks the entry whose centroid lies nearest to the mean of pts, and accepts it only within half
// the diagonal of their bounding box, or 1.0 if that is more. A diagonal of 10 accepts up to 5
// away, a diagonal of 1 still accepts 1.0. As a template it serves both the const and the mutable
// lookup.
template <typename Entries>
auto* find_params(Entries& per_loop, const Eigen::MatrixX3d& pts) {
    using Ptr = decltype(&per_loop[0]);
    if (per_loop.empty() || pts.rows() == 0) return Ptr(nullptr);
    const Eigen::Vector3d c = pts.colwise().mean().transpose();
    const double diag = (pts.colwise().maxCoeff() - pts.colwise().minCoeff()).norm();
    Ptr best = nullptr;
    double best_d = 0.0;
    for (auto& entry : per_loop) {
        const double d = (entry.centroid - c).norm();
        // A NaN distance taken as the first best would never be displaced, since every comparison
        // with it is false.
        if (!std::isfinite(d)) continue;
        if (!best || d < best_d) {
            best = &entry;
            best_d = d;
        }
    }
    if (best && best_d <= std::max(1.0, diag / 2.0)) return best;
    return Ptr(nullptr);
}

}  // namespace

const char* fill_mode_name(FillMode mode) {
    switch (mode) {
    case FillMode::Interlocking: return "interlocking";
    case FillMode::Patch: return "patch";
    case FillMode::Offset: return "offset";
    }
    // Reached only by a value outside the enumerators.
    return "interlocking";
}

// The inverse of fill_mode_name; the match is exact, so other spellings or capitals give nullopt.
std::optional<FillMode> parse_fill_mode(const std::string& text) {
    if (text == "interlocking") return FillMode::Interlocking;
    if (text == "patch") return FillMode::Patch;
    if (text == "offset") return FillMode::Offset;
    return std::nullopt;
}

const LoopParams* loop_params_for(const std::vector<LoopParams>& per_loop, const Eigen::MatrixX3d& pts) {
    return find_params(per_loop, pts);
}
LoopParams* loop_params_for(std::vector<LoopParams>& per_loop, const Eigen::MatrixX3d& pts) {
    return find_params(per_loop, pts);
}

// The singular values come in decreasing order, so the last row of vh is the direction in which
// the points spread least: the normal of their best-fitting plane. It is turned to point away from
// extract_centroid. Only normal is flipped; vh keeps the row as it came, and its first two rows
// span the plane.
AutoDirection auto_direction(const Eigen::MatrixX3d& pts, const Eigen::Vector3d& extract_centroid) {
    AutoDirection a;
    a.center = pts.colwise().mean().transpose();
    const Eigen::MatrixX3d centred = pts.rowwise() - a.center.transpose();
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(centred, Eigen::ComputeFullV);
    a.vh = svd.matrixV().transpose();
    a.normal = a.vh.row(2).transpose();
    if (a.normal.dot(extract_centroid - a.center) > 0) a.normal = -a.normal;
    return a;
}

// An empty result means the automatic direction, whether none was stored or the stored one has no
// usable length. A stored (0, 0, 2) gives (0, 0, 1).
std::optional<Eigen::Vector3d> unit_direction(const std::optional<Eigen::Vector3d>& direction) {
    if (!direction) return std::nullopt;
    const double len = direction->norm();
    if (!std::isfinite(len) || len < 1e-12) {
        logger().warning("stored direction unusable; the automatic direction is used");
        return std::nullopt;
    }
    return Eigen::Vector3d(*direction / len);
}

// Takes the first row of vh that keeps some length once its part along normal is removed; v then
// completes a right-handed frame with u and normal. normal must have unit length. For orthonormal
// rows the three squared remainders add up to 2, so one of them passes, and the throw is left for
// input such as NaN.
std::pair<Eigen::Vector3d, Eigen::Vector3d> plane_axes(const Eigen::Vector3d& normal, const Eigen::Matrix3d& vh) {
    for (int r = 0; r < 3; ++r) {
        const Eigen::Vector3d axis = vh.row(r).transpose();
        const Eigen::Vector3d across = axis - axis.dot(normal) * normal;
        if (across.norm() > 1e-6) {
            const Eigen::Vector3d u = across.normalized();
            return {u, normal.cross(u)};
        }
    }
    throw InternalError("no in-plane axis for this direction");
}

namespace {

// The plugs of a loop through one point twice, one per run, as one cap: the loop's points,
// then each plug's own; every plug's wall faces before the tops.
InterlockCap join_plugs(const Eigen::MatrixX3d& loop, const std::vector<std::vector<int>>& runs,
                        const std::vector<InterlockCap>& plugs) {
    const Eigen::Index N = loop.rows();
    Eigen::Index rows = N;
    // A plug's first rows are its run's points, which the loop already holds, so only the rest is
    // added. A loop of 10 points with runs of 4 and 5 and plugs of 8 and 10 points gives 10 + 4 +
    // 5 = 19 rows.
    for (std::size_t r = 0; r < runs.size(); ++r) rows += plugs[r].mesh.num_points() - Eigen::Index(runs[r].size());
    InterlockCap cap;
    cap.top_method = plugs.front().top_method;
    cap.mesh.V.resize(rows, 3);
    cap.mesh.V.topRows(N) = loop;
    std::vector<Eigen::Vector3i> walls, tops;
    Eigen::Index next = N;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const InterlockCap& p = plugs[r];
        const Eigen::Index m = Eigen::Index(runs[r].size()), own = p.mesh.num_points() - m;
        cap.mesh.V.middleRows(next, own) = p.mesh.V.bottomRows(own);
        // Maps a plug's index to the joined mesh: below m it is a loop point found through the
        // run, above it one of the plug's own rows, which start at next.
        const auto to = [&](int i) { return i < m ? runs[r][std::size_t(i)] : int(next + (i - m)); };
        for (Eigen::Index k = 0; k < p.mesh.num_faces(); ++k)
            (k < p.lateral_faces ? walls : tops).emplace_back(to(p.mesh.F(k, 0)), to(p.mesh.F(k, 1)), to(p.mesh.F(k, 2)));
        next += own;
        // The lowest method number stands for the whole, so a single fan (0) shows in the result.
        cap.top_method = std::min(cap.top_method, p.top_method);
    }
    // Walls first keeps lateral_faces meaning the length of the leading wall block, as in a single
    // plug.
    cap.lateral_faces = Eigen::Index(walls.size());
    cap.mesh.F.resize(Eigen::Index(walls.size() + tops.size()), 3);
    for (std::size_t k = 0; k < walls.size(); ++k) cap.mesh.F.row(Eigen::Index(k)) = walls[k].transpose();
    for (std::size_t k = 0; k < tops.size(); ++k) cap.mesh.F.row(Eigen::Index(walls.size() + k)) = tops[k].transpose();
    return cap;
}

}  // namespace

// Rows 0 to N-1 of the result are the loop unchanged, N to 2N-1 the top ring in the same order,
// and any further points of the top follow; the first 2N faces are the walls. A loop that touches
// itself is the exception: its runs are built by recursion and joined.
std::optional<InterlockCap> _build_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& extract_centroid,
                                                    const InterlockOptions& o) {
    const std::string label = o.label.empty() ? std::string("cap") : o.label;
    const Eigen::Index N = loop.rows();
    if (N < 3) {
        logger().warning(label, ": interlocking cap needs three loop points");
        return std::nullopt;
    }
    if (_touches_itself(loop)) {
        // One wall through the point visited twice would have four faces on the edge standing
        // there: each run between the visits gets its own plug, as a loop of its own would.
        const auto runs = _touching_runs(loop);
        std::vector<InterlockCap> plugs;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            Eigen::MatrixX3d pts(Eigen::Index(runs[r].size()), 3);
            for (std::size_t k = 0; k < runs[r].size(); ++k) pts.row(Eigen::Index(k)) = loop.row(runs[r][k]);
            InterlockOptions run_options = o;
            run_options.label = label + " run " + std::to_string(r + 1);
            // Every run must succeed: a plug for only some of them would leave part of the border
            // open.
            auto plug = _build_interlocking_cap(pts, extract_centroid, run_options);
            if (!plug) {
                logger().warning(label, ": the border passes twice through one point and run ", r + 1, " of ",
                                 runs.size(), " got no plug; no interlocking cap");
                return std::nullopt;
            }
            plugs.push_back(std::move(*plug));
        }
        if (plugs.empty()) {
            logger().warning(label, ": the border folds onto itself; no interlocking cap");
            return std::nullopt;
        }
        return join_plugs(loop, runs, plugs);
    }
    try {
        const AutoDirection autod = auto_direction(loop, extract_centroid);
        const auto chosen = unit_direction(o.direction);
        // A chosen direction is used with the sign it has; only the automatic one has been turned
        // away from the extracted part. swap_side reverses either.
        Eigen::Vector3d normal = chosen ? *chosen : autod.normal;
        if (o.swap_side) normal = -normal;

        // Top plane: depth beyond the loop point farthest along the normal.
        double dmax = -std::numeric_limits<double>::infinity();
        // Measured from the farthest point, so that with a positive offset the plane clears the
        // whole loop. Heights from -0.5 to 0.5 and an offset of 2 give h = 2.5 and walls between 2
        // and 3 high.
        for (Eigen::Index i = 0; i < N; ++i) dmax = std::max(dmax, (loop.row(i).transpose() - autod.center).dot(normal));
        const double h = dmax + o.offset_mm;
        Eigen::MatrixX3d proj(N, 3);
        for (Eigen::Index i = 0; i < N; ++i) {
            const Eigen::Vector3d p = loop.row(i).transpose();
            // Slides each point along normal until its height above the centre is h.
            proj.row(i) = (p + (h - (p - autod.center).dot(normal)) * normal).transpose();
        }
        const Eigen::RowVector3d cg = proj.colwise().mean();
        // Scaled about the ring's own mean, within the plane: 0.9 tapers the plug to nine tenths
        // of its width, 1.0 keeps the walls parallel to normal.
        const Eigen::MatrixX3d top = (o.scale * (proj.rowwise() - cg)).rowwise() + cg;

        Eigen::Vector3d u, v;
        if (chosen) {
            // The rows of vh lie in the top plane only for the automatic normal; for a chosen one,
            // axes in its plane must be derived.
            std::tie(u, v) = plane_axes(normal, autod.vh);
        } else {
            u = autod.vh.row(0).transpose();
            v = autod.vh.row(1).transpose();
        }
        Eigen::MatrixX2d contour(N, 2);
        Eigen::MatrixX2i segments(N, 2);
        for (Eigen::Index i = 0; i < N; ++i) {
            const Eigen::Vector3d d = (top.row(i) - cg).transpose();
            // Coordinates relative to cg, so that cg plus x times u plus y times v leads back to
            // the same place in space.
            contour.row(i) << d.dot(u), d.dot(v);
            segments.row(i) << int(i), int((i + 1) % N);
        }
        // A contour that crosses itself starts at method 2, since method 1 is kept for simple
        // ones.
        const bool valid = _polygon_2d_is_valid(contour);

        TopTriangulation t;
        if (o.isolated) {
            t = triangulate_isolated(contour, segments, valid ? 1 : 2, o.label, o.launch);
        } else {
            if (!valid && !o.quiet) logger().warning(label, ": top contour is not simple; Triangle skipped");
            // Goes on until a method sets t.method. An empty result moves on to the next method,
            // except from method 3, whose answer is taken as it is; an exception counts as a
            // failed method. If none delivers, t.method stays 0 and the fan is used.
            for (int m = valid ? 1 : 2; m <= LAST_STRATEGY && t.method == 0; ++m) {
                try {
                    if (auto r = run_top_method(m, contour, segments); r && (r->triangles.rows() > 0 || m == 3)) t = *r;
                } catch (const std::exception& e) {
                    if (!o.quiet) logger().warning(label, ": top method ", m, " failed: ", e.what());
                }
            }
        }

        InterlockCap cap;
        cap.top_method = t.method;
        std::vector<Eigen::RowVector3d> extra;
        std::vector<Eigen::Vector3i> faces;
        faces.reserve(std::size_t(2 * N + t.triangles.rows() + N));
        for (Eigen::Index i = 0; i < N; ++i) {
            const int a = int(i), b = int((i + 1) % N);
            // Two triangles for each wall quad, with the last one wrapping round. For N = 4 and i
            // = 3 they are (3, 0, 4) and (3, 4, 7). The walls walk each top edge backwards, so the
            // top has to walk it forwards, as the fan does, for the faces to agree in orientation.
            faces.emplace_back(a, b, int(N) + b);
            faces.emplace_back(a, int(N) + b, int(N) + a);
        }
        cap.lateral_faces = Eigen::Index(faces.size());
        // Method 2 indexes the contour points directly, so adding N reaches the top ring and no
        // points are appended.
        if (t.method == 2) {
            for (Eigen::Index k = 0; k < t.triangles.rows(); ++k)
                faces.emplace_back(int(N + t.triangles(k, 0)), int(N + t.triangles(k, 1)), int(N + t.triangles(k, 2)));
        } else if (t.method == 1 || t.method == 3) {
            // Points of the contour are the top ring's own; the others are lifted and appended.
            std::unordered_map<Key2, int, Key2Hash> ring_at;
            // Only coordinates returned bit for bit find their ring point. One that has shifted is
            // appended as a new point, which leaves the ring unjoined there for the closure check
            // below to catch.
            for (Eigen::Index i = 0; i < N; ++i) ring_at.emplace(key2(contour(i, 0), contour(i, 1)), int(N + i));
            std::vector<int> index(std::size_t(t.points.rows()));
            for (Eigen::Index p = 0; p < t.points.rows(); ++p) {
                if (const auto it = ring_at.find(key2(t.points(p, 0), t.points(p, 1))); it != ring_at.end()) {
                    index[std::size_t(p)] = it->second;
                } else {
                    // Appended points follow both rings: for N = 4 the first gets index 8.
                    index[std::size_t(p)] = int(2 * N + Eigen::Index(extra.size()));
                    extra.push_back(cg + t.points(p, 0) * u.transpose() + t.points(p, 1) * v.transpose());
                }
            }
            for (Eigen::Index k = 0; k < t.triangles.rows(); ++k)
                faces.emplace_back(index[std::size_t(t.triangles(k, 0))], index[std::size_t(t.triangles(k, 1))],
                                   index[std::size_t(t.triangles(k, 2))]);
        } else {
            // Method 0: one centre point, at index 2N, joined to every edge of the top ring.
            extra.push_back(cg);
            for (Eigen::Index i = 0; i < N; ++i) faces.emplace_back(int(2 * N), int(N + i), int(N + (i + 1) % N));
        }
        const auto assemble = [&] {
            cap.mesh.V.resize(2 * N + Eigen::Index(extra.size()), 3);
            cap.mesh.V.topRows(N) = loop;
            cap.mesh.V.middleRows(N, N) = top;
            for (std::size_t i = 0; i < extra.size(); ++i) cap.mesh.V.row(2 * N + Eigen::Index(i)) = extra[i];
            cap.mesh.F.resize(Eigen::Index(faces.size()), 3);
            for (std::size_t f = 0; f < faces.size(); ++f) cap.mesh.F.row(Eigen::Index(f)) = faces[f].transpose();
        };
        assemble();
        // A top that does not close the ring (a repaired contour, a partial triangulation)
        // would leave the piece open: the fan closes it instead.
        const geom::EdgeReport closure = geom::edge_report(cap.mesh);
        // In a closed plug the only open edges are the N of the loop itself. With N = 40 exactly
        // 40 are expected, while the walls without a top would show 80.
        if (t.method != 0 && (closure.boundary != std::size_t(N) || closure.non_manifold != 0)) {
            logger().warning(label, ": top of method ", t.method, " does not close the ring; fan instead");
            // Cutting back to the 2N wall faces keeps lateral_faces valid; the points of the
            // rejected top are replaced by the fan's centre.
            faces.resize(std::size_t(2 * N));
            extra.assign(1, cg);
            for (Eigen::Index i = 0; i < N; ++i) faces.emplace_back(int(2 * N), int(N + i), int(N + (i + 1) % N));
            cap.top_method = 0;
            assemble();
        }
        if (!o.quiet)
            logger().info(label, ": interlocking cap, ", N, " loop points, depth ", o.offset_mm, " mm, scale ", o.scale,
                          ", top method ", t.method);
        return cap;
    } catch (const CapEngineDied&) {
        // Must stand ahead of the general handler, so that it reaches the caller instead of being
        // taken for a cap that could not be built.
        throw;
    } catch (const std::exception& e) {
        logger().warning(label, ": interlocking cap failed: ", e.what());
        return std::nullopt;
    }
}

// k counts from 1 as the assembly passes it. An empty loop reports the origin, because the mean of
// no points is undefined.
std::string border_place(std::size_t k, std::size_t n, const Eigen::MatrixX3d& loop) {
    const Eigen::RowVector3d c = loop.rows() > 0 ? Eigen::RowVector3d(loop.colwise().mean()) : Eigen::RowVector3d::Zero();
    char text[160];
    std::snprintf(text, sizeof text, "border %zu of %zu near (%.1f, %.1f, %.1f)", k, n, c[0], c[1], c[2]);
    return text;
}

// Gives a unit vector along the axis the opening faces, opposite to the loop's oriented area, or
// nullopt when the loop has no usable area or its first edge is not found in the piece.
std::optional<Eigen::Vector3d> opening_axis(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece) {
    const Eigen::Index n = loop.rows();
    if (n < 3 || piece.num_faces() == 0) return std::nullopt;
    // Which way the piece's faces walk the loop's first edge (a face walks its border with the
    // piece's outside on its left).
    const geom::PointKey k0 = geom::point_key(loop.row(0).transpose()), k1 = geom::point_key(loop.row(1).transpose());
    // Found by coordinates, because the loop is a list of points without the piece's vertex
    // indices. 1 means a face walks the edge in the loop's order, -1 against it.
    int along = 0;
    for (Eigen::Index f = 0; f < piece.num_faces() && along == 0; ++f)
        for (int k = 0; k < 3; ++k) {
            const geom::PointKey a = geom::point_key(piece.V.row(piece.F(f, k)).transpose());
            const geom::PointKey b = geom::point_key(piece.V.row(piece.F(f, (k + 1) % 3)).transpose());
            if (a == k0 && b == k1) along = 1;
            else if (a == k1 && b == k0) along = -1;
        }
    if (along == 0) return std::nullopt;
    // The vector area of the loop walked as the piece walks it points to the piece's outside.
    const Eigen::RowVector3d c = loop.colwise().mean();
    Eigen::Vector3d area = Eigen::Vector3d::Zero();
    // Sums the triangles between the mean point and each edge. For a bent loop this still gives
    // one overall direction, where a plane fitted to the points may stand across the opening.
    for (Eigen::Index i = 0; i < n; ++i)
        area += 0.5 * (loop.row(i) - c).cross(loop.row((i + 1) % n) - c).transpose();
    area *= double(along);
    // The limit is a thousandth of the area of a circle with the same perimeter. A perimeter of 40
    // gives a circle of about 127.3, so the area must exceed about 0.127; a 10 by 10 square has
    // 100. The negated comparison turns NaN away as well.
    double perimeter = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) perimeter += (loop.row((i + 1) % n) - loop.row(i)).norm();
    // A loop that encloses next to nothing seen from any side has no axis.
    if (!(area.norm() > 1e-3 * perimeter * perimeter / (4.0 * std::numbers::pi))) return std::nullopt;
    return Eigen::Vector3d(-area.normalized());
}

// Without a model the cap is returned untested. Otherwise the first cap that fits wins, in the
// order: as asked, other side, along the opening's axis, the same axis reversed. When none fits
// the result is empty and note says why, which lets the assembly turn to a patch.
std::optional<InterlockCap> fitted_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& centroid,
                                                    const InterlockOptions& o, const ModelFaces* model, std::string* note,
                                                    const geom::IndexedMesh* piece) {
    auto cap = _build_interlocking_cap(loop, centroid, o);
    if (!cap || !model) return cap;
    const CapFit fit = fit_cap(cap->mesh, *model);
    if (fit.fits()) return cap;
    const std::string label = o.label.empty() ? std::string("cap") : o.label;
    struct Attempt {
        InterlockOptions options;
        const char* what;
    };
    std::vector<Attempt> attempts;
    InterlockOptions other = o;
    // Relative to what was asked: if the sides were already swapped, this attempt goes back to the
    // unswapped one.
    other.swap_side = !o.swap_side;
    attempts.push_back({other, "so it was built on the other side"});
    // The automatic direction (the border's mean plane) may stand across the opening: the axis
    // the opening faces along, on either side. A direction chosen by hand is kept.
    const std::optional<Eigen::Vector3d> axis = piece && !unit_direction(o.direction) ? opening_axis(loop, *piece) : std::nullopt;
    if (axis) {
        InterlockOptions along = o;
        along.direction = *axis;
        attempts.push_back({along, "so it was built along the axis the opening faces"});
        // along is copied into the list by the first push, so changing it here leaves that attempt
        // as it was.
        along.swap_side = !o.swap_side;
        attempts.push_back({along, "so it was built along the axis the opening faces, on the other side"});
    }
    std::string faults = fit.fault() + " as asked";
    for (const Attempt& a : attempts) {
        // Tried with the top made in this process, as the preview makes it; built as asked (in the
        // child) only once it fits.
        InterlockOptions trial = a.options;
        trial.isolated = false;
        trial.quiet = true;
        auto again = _build_interlocking_cap(loop, centroid, trial);
        CapFit again_fit = again ? fit_cap(again->mesh, *model) : CapFit{};
        // The fit is tested again because the isolated build makes its own top, which need not
        // match that of the trial.
        if (again && again_fit.fits() && a.options.isolated) {
            again = _build_interlocking_cap(loop, centroid, a.options);
            again_fit = again ? fit_cap(again->mesh, *model) : CapFit{};
        }
        if (again && again_fit.fits()) {
            logger().warning(label, ": the interlocking cap ", fit.fault(), "; ", a.what);
            if (note) *note = "its interlocking cap " + fit.fault() + " as asked, " + a.what;
            return again;
        }
        // Each failed attempt adds its reason, so the closing note lists them all after the fault
        // of the cap as asked.
        faults += ", " + (again ? again_fit.fault() : std::string("could not be built")) + " " +
                  (a.options.swap_side != o.swap_side ? "on the other side" : "along the opening's axis");
    }
    logger().warning(label, ": no interlocking cap fits (", faults, ")");
    if (note) *note = "no interlocking cap fits there (it " + faults + ")";
    return std::nullopt;
}

// Returns the caps alone, not joined to the piece. The result is empty only when no border got a
// cap; when just some did, the others stay open and are logged.
std::optional<geom::IndexedMesh> build_interlocking_assembly(const geom::IndexedMesh& piece, const InterlockOptions& options,
                                                             const std::vector<LoopParams>* per_loop,
                                                             const ModelFaces* model, std::vector<std::string>* notes) {
    try {
        const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F, true);
        if (loops.empty()) {
            logger().warning("interlocking assembly: the piece has no border loop");
            return std::nullopt;
        }
        // The mean of the piece's points serves all of its loops, so each automatic direction
        // points away from the same place.
        const Eigen::Vector3d centroid = piece.V.colwise().mean().transpose();
        std::vector<geom::IndexedMesh> caps;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            const Eigen::MatrixX3d pts = loops[i].points;
            InterlockOptions o = options;
            o.label = i == 0 ? std::string("main") : "secondary " + std::to_string(i);
            // The shared options supply no direction; only a matching per_loop entry does, and its
            // unset depth, conicity or swap leave the shared value in place.
            o.direction.reset();
            o.isolated = true;
            if (const LoopParams* p = per_loop ? loop_params_for(*per_loop, pts) : nullptr) {
                if (p->depth) o.offset_mm = *p->depth;
                // Conicity is a percentage of narrowing: 15 gives a scale of 0.85, 0 gives
                // straight walls.
                if (p->conicity) o.scale = 1.0 - *p->conicity / 100.0;
                if (p->swap) o.swap_side = *p->swap;
                o.direction = p->direction;
            }
            // A loop of almost no area gets a patch: a plug on it would be a needle.
            const bool tiny = loops[i].area < smart_select::DEGENERATE_LOOP_AREA;
            std::string note;
            // A tiny loop skips the plug, so its note stays empty and the patch is made without a
            // word in notes. After a plug that did not fit, the note is already filled and is
            // extended below.
            if (auto cap = tiny ? std::nullopt : fitted_interlocking_cap(pts, centroid, o, model, &note, &piece)) {
                caps.push_back(std::move(cap->mesh));
            } else if (auto patch = _build_one_cap(pts, piece, o.label)) {
                logger().warning(o.label, ": interlocking cap failed; patch cap instead");
                if (!note.empty()) note += "; it was closed flat with a patch cap instead (a smaller Depth may let it interlock)";
                caps.push_back(std::move(patch->mesh));
            } else {
                logger().warning(o.label, ": no cap; this border is left open");
                if (!note.empty()) note += "; no patch cap could close it either";
            }
            // Places count from 1 while labels start at main, so border 2 of 3 is the one logged
            // as secondary 1.
            if (!note.empty() && notes) notes->push_back(border_place(i + 1, loops.size(), pts) + ": " + note);
        }
        if (caps.empty()) return std::nullopt;
        if (caps.size() == 1) return std::move(caps.front());
        // Pointers into caps, which must not grow or move from here until the meshes are appended.
        std::vector<const geom::IndexedMesh*> parts;
        for (const auto& c : caps) parts.push_back(&c);
        // Points that two caps have in common stand twice after appending; the weld makes them one
        // vertex again.
        return geom::weld_identical_points(append_meshes(parts));
    } catch (const CapEngineDied&) {
        throw;
    } catch (const std::exception& e) {
        logger().warning("interlocking assembly failed: ", e.what());
        return std::nullopt;
    }
}

}  // namespace morcela::extract
