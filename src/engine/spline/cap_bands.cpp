/*
 * Builds a cap strip by strip over the unrolled cut outline. Construction flattens the outline,
 * indexes its points and edges for lookup, and derives a spacing from the line's segment lengths.
 * run then intersects each outer area, less its holes, with one rectangle per line segment and
 * hands the pieces to emit, which triangulates them and maps the vertices back to 3-D. Pieces are
 * joined only through the shared vertex store, so both strips at a fold must produce the same
 * points there. Problems with the outline or a triangulation end in a CapError carrying the
 * outline's defects.
 */
#include "spline/cap_bands.hpp"

#include "spline/patch_split.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/kdtree.hpp"
#include "geom/triangle_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.cap_bands"); }

using Vec2 = Eigen::Vector2d;


// One object builds one cap: run moves cap_ out and resets neither the store nor the counters.
class CapBands {
public:
    CapBands(const HalfMesh& half, const std::vector<Vec3>& line, const CreationPlane& plane)
        : pattern_(line, plane), outline_(unroll_outline(half, pattern_, "Spline band cap")), store_(false) {
        Eigen::MatrixX3d pts(outline_.unrolled.rows(), 3);
        pts.leftCols(2) = outline_.unrolled;
        // The tree works in 3-D. With z at 0 here and in the queries of outline_point, its
        // distances are plain distances on the sheet.
        pts.col(2).setZero();
        tree_ = std::make_unique<geom::KdTree>(pts);
        for (const auto& loop : outline_.loops)
            for (std::size_t i = 0; i < loop.size(); ++i) {
                const auto a = loop[i], b = loop[(i + 1) % loop.size()];
                // Stored with the smaller index first, so densify can look up a side whichever way
                // a ring runs.
                outline_edges_.insert({std::min(a, b), std::max(a, b)});
            }
        std::vector<double> lengths = pattern_.lengths;
        std::sort(lengths.begin(), lengths.end());
        // Lengths 2, 4, 10 give 4, and 2, 4, 6, 10 give 5. A single very long segment hardly moves
        // the median, whereas it would stretch a mean.
        double median = 0.0;
        if (!lengths.empty())
            median = lengths.size() % 2 ? lengths[lengths.size() / 2]
                                        : 0.5 * (lengths[lengths.size() / 2 - 1] + lengths[lengths.size() / 2]);
        pitch_ = ASPECT_RATIO * median;
        logger().info("Spline band cap: pitch ", pitch_, " mm");
    }

    CapMesh run() {
        const auto& cum = pattern_.cumulative;
        const long bands = long(pattern_.lengths.size());
        for (std::size_t o = 0; o < outline_.nest.outer.size(); ++o) {
            std::vector<geom::Ring> holes;
            for (auto h : outline_.nest.holes[o]) holes.push_back(to_ring(outline_.loops2d[h]));
            const auto& outer = outline_.loops2d[outline_.nest.outer[o]];
            geom::GeosGeom area;
            try {
                area = geom::make_polygon(to_ring(outer), holes);
            } catch (const std::exception& e) {
                throw CapError(std::string("the cut face is not a valid area (") + e.what() + ")", outline_.defects);
            }
            // polygons_with_holes has checked each loop alone; this checks the outer ring together
            // with its holes, for instance a hole crossing the outer ring.
            if (!geom::is_valid(area.get()))
                throw CapError("the cut face is not a valid area (" + geom::invalid_reason(area.get()) + ")", outline_.defects);
            double a0 = 1e300, a1 = -1e300, h0 = 1e300, h1 = -1e300;
            for (const auto& p : outer) a0 = std::min(a0, p.x()), a1 = std::max(a1, p.x()), h0 = std::min(h0, p.y()), h1 = std::max(h1, p.y());
            // The strip reaches past the area above and below, so only its two fold sides cut the
            // area.
            const double margin = std::max(1.0, 0.01 * (h1 - h0));
            // Picks the bands the area really enters. With folds at 0, 10, 20, 30, an area from 10
            // to 20 gives band 1 alone, and one from 5 to 25 gives bands 0 to 2.
            long first = long(std::upper_bound(cum.begin(), cum.end(), a0) - cum.begin()) - 1;
            long last = long(std::lower_bound(cum.begin() + 1, cum.end(), a1) - cum.begin()) - 1;
            // An area that starts exactly at the end of the line would give an index one past the
            // last band.
            first = std::clamp(first, 0L, bands - 1);
            last = std::clamp(last, first, bands - 1);
            for (long b = first; b <= last; ++b) {
                // A repeated line point makes a band of zero width, which has no area to cut out.
                if (!(cum[std::size_t(b) + 1] > cum[std::size_t(b)])) continue;
                const auto strip = geom::make_rectangle(cum[std::size_t(b)], cum[std::size_t(b) + 1], h0 - margin, h1 + margin);
                geom::GeosGeom part;
                try {
                    part = geom::intersection(area.get(), strip.get());
                } catch (const std::exception& e) {
                    throw CapError(std::string("the cut face is not a valid area (") + e.what() + ")", outline_.defects);
                }
                // A strip can meet the area in several separate places, each of which is
                // triangulated on its own.
                for (const auto& piece : geom::polygon_rings(part.get())) {
                    ++pieces_;
                    emit(piece);
                }
            }
        }
        if (cap_.triangles.empty()) throw CapError("no cut face was produced", outline_.defects);
        // Every outline point must be a cap point, with its own coordinates.
        long missing = 0;
        for (Eigen::Index i = 0; i < outline_.graph.points.rows(); ++i) {
            const Vec3 p = outline_.graph.points.row(i);
            const auto id = store_.find(p);
            // Finding a point is not enough: it must equal the outline point exactly, or the cap
            // would not meet the body's border there.
            if (!id || !(store_.points()[std::size_t(*id)] == p)) ++missing;
        }
        if (missing > 0) {
            char text[128];
            std::snprintf(text, sizeof text, "the cut face lost %ld outline point(s)", missing);
            throw CapError(text, outline_.defects);
        }
        cap_.points.resize(Eigen::Index(store_.size()), 3);
        // Rows follow the store's ids, so the triangles can index them directly.
        for (std::size_t i = 0; i < store_.size(); ++i) cap_.points.row(Eigen::Index(i)) = store_.points()[i].transpose();
        const long added = long(store_.size()) - long(outline_.graph.points.rows());
        logger().info("Spline band cap: ", cap_.triangles.size(), " triangle(s), ", store_.size(), " point(s) of which ", added,
                      " added, ", pieces_, " band piece(s), ", flat_, " flat triangle(s) dropped");
        // Extra vertices on a border matter because the neighbouring strip or the body may have no
        // matching vertex.
        if (border_added_ > 0)
            logger().warning("Spline band cap: ", border_added_, " vertex(es) added by the triangulation on a border");
        return std::move(cap_);
    }

private:
    // Outline point at a pattern position, when within MATCH_TOLERANCE.
    std::optional<std::int64_t> outline_point(const Vec2& p) const {
        const auto hit = tree_->nearest(Vec3(p.x(), p.y(), 0.0));
        if (hit.index < 0 || hit.distance > MATCH_TOLERANCE) return std::nullopt;
        return hit.index;
    }

    // The ring with ladder points on its sides that lie on a fold line.
    std::vector<Vec2> densify(const std::vector<Vec2>& ring) const {
        // Ladder heights are multiples of pitch_, counted from height 0 and not from the end of a
        // side. The two strips at a fold therefore get the same points even if their sides start
        // at different heights or run in opposite directions.
        const auto& cum = pattern_.cumulative;
        std::vector<Vec2> out;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Vec2& p = ring[i];
            const Vec2& q = ring[(i + 1) % ring.size()];
            out.push_back(p);
            // Folds are lines of constant abscissa, so a side whose ends differ in x cannot lie on
            // one.
            if (std::abs(p.x() - q.x()) > FOLD_TOLERANCE) continue;
            const double mean = 0.5 * (p.x() + q.x());
            long k = long(std::upper_bound(cum.begin(), cum.end(), mean) - cum.begin()) - 1;
            double fold = 0.0;
            bool on_fold = false;
            // The mean may fall a hair below its fold: with folds at 0, 10, 20 and a mean just
            // under 10, k is 0 and only k + 1 finds the fold at 10.
            for (long kk : {k, k + 1})
                if (kk >= 0 && kk < long(cum.size()) && std::abs(mean - cum[std::size_t(kk)]) <= FOLD_TOLERANCE) {
                    fold = cum[std::size_t(kk)];
                    on_fold = true;
                    break;
                }
            if (!on_fold || !(pitch_ > 0.0)) continue;
            const auto pa = outline_point(p), qa = outline_point(q);
            // A side that is itself an outline edge borders the body, which has no vertex between
            // its ends, so it must stay whole.
            if (pa && qa && outline_edges_.count({std::min(*pa, *qa), std::max(*pa, *qa)})) continue;
            // Keeps ladder points clear of the side's own ends, where they would create tiny
            // edges.
            const double lo = std::min(p.y(), q.y()) + FOLD_TOLERANCE, hi = std::max(p.y(), q.y()) - FOLD_TOLERANCE;
            std::vector<double> heights;
            // With a pitch of 4, a side from height 1 to 13 receives 4, 8 and 12.
            for (double k2 = std::ceil(lo / pitch_); k2 * pitch_ < hi; k2 += 1.0)
                if (k2 * pitch_ > lo) heights.push_back(k2 * pitch_);
            // Heights were collected upwards, but the new points must follow the direction of the
            // ring.
            if (p.y() > q.y()) std::reverse(heights.begin(), heights.end());
            // Uses the fold's own abscissa, not the mean, so both strips place the point at
            // exactly the same position.
            for (double h : heights) out.emplace_back(fold, h);
        }
        return out;
    }

    // Consecutive points closer than tol merged: the triangulator refuses them, and they match
    // the same outline point anyway.
    static std::vector<Vec2> clean(const std::vector<Vec2>& ring, double tol) {
        // Each point is compared with the last one kept. The ring closes implicitly, so the end is
        // also trimmed against the front, which removes a repeated closing point.
        std::vector<Vec2> out;
        for (const auto& p : ring)
            if (out.empty() || (p - out.back()).norm() > tol) out.push_back(p);
        while (out.size() > 1 && (out.front() - out.back()).norm() <= tol) out.pop_back();
        return out;
    }

    void emit(const geom::PolygonRings& piece) {
        std::vector<std::vector<Vec2>> rings;
        const auto add = [&](const geom::Ring& r) {
            std::vector<Vec2> pts;
            for (Eigen::Index i = 0; i < r.rows(); ++i) pts.emplace_back(r(i, 0), r(i, 1));
            // The tolerance follows the abscissa: 1e-9 near the start of the line, 5e-6 at 5000.
            const double extent = std::max(1.0, std::abs(pts.empty() ? 0.0 : pts[0].x()));
            pts = clean(pts, 1e-9 * extent);
            // A ring this small encloses nothing. The piece is dropped if it is the exterior; a
            // hole is simply ignored.
            if (pts.size() < 3) return false;
            rings.push_back(densify(pts));
            return true;
        };
        if (!add(piece.exterior)) return;
        std::vector<Vec2> seeds;
        for (const auto& h : piece.holes) {
            if (!add(h)) continue;
            try {
                const auto poly = geom::make_polygon(h);
                // A point inside the hole tells the triangulator which region to leave empty.
                if (const auto p = geom::representative_point(poly.get())) seeds.emplace_back((*p)[0], (*p)[1]);
            } catch (const std::exception&) {
            }
        }
        std::size_t total = 0;
        for (const auto& r : rings) total += r.size();
        if (total < 3) return;
        geom::TriangulateInput in;
        in.points.resize(Eigen::Index(total), 2);
        in.segments.resize(Eigen::Index(total), 2);
        Eigen::Index at = 0;
        for (const auto& r : rings) {
            const Eigen::Index first = at;
            for (std::size_t k = 0; k < r.size(); ++k, ++at) {
                in.points.row(at) = r[k].transpose();
                // The last point of each ring links back to the first of the same ring, not to the
                // next ring.
                in.segments.row(at) << int(at), int(k + 1 < r.size() ? at + 1 : first);
            }
        }
        in.holes.resize(Eigen::Index(seeds.size()), 2);
        for (std::size_t k = 0; k < seeds.size(); ++k) in.holes.row(Eigen::Index(k)) = seeds[k].transpose();
        geom::TriangulateResult res;
        try {
            // p triangulates the given segments, Y forbids new points on the border, and a limits
            // the area to that of a right triangle with both legs equal to the pitch: a pitch of 4
            // gives "pYa8". Without Y, neighbouring strips could split a shared fold differently.
            res = geom::triangulate(in, "pYa" + positional(0.5 * pitch_ * pitch_, 10));
        } catch (const std::exception& e) {
            logger().warning("Spline band cap: triangulation of a band failed: ", e.what());
            throw CapError("a strip of the cut face could not be triangulated", outline_.defects);
        }
        if (res.triangles.rows() == 0) throw CapError("a strip of the cut face could not be triangulated", outline_.defects);
        // Input points keep the first total indices, so a higher one on a border segment belongs
        // to an added vertex.
        for (Eigen::Index k = 0; k < res.segments.rows(); ++k)
            border_added_ += (res.segments(k, 0) >= Eigen::Index(total)) + (res.segments(k, 1) >= Eigen::Index(total));
        std::vector<std::int64_t> vid(std::size_t(res.points.rows()));
        for (Eigen::Index i = 0; i < res.points.rows(); ++i) {
            const Vec2 p = res.points.row(i);
            // A vertex on the outline takes the original 3-D point. Rolling it back would put it
            // on the sheet, which may be slightly away from the body's border.
            if (const auto o = outline_point(p)) vid[std::size_t(i)] = store_.add(outline_.graph.points.row(*o).transpose());
            else vid[std::size_t(i)] = store_.add(pattern_.roll(p.x(), p.y()));
        }
        for (Eigen::Index t = 0; t < res.triangles.rows(); ++t) {
            const Tri64 tri = {vid[std::size_t(res.triangles(t, 0))], vid[std::size_t(res.triangles(t, 1))],
                               vid[std::size_t(res.triangles(t, 2))]};
            // Vertices that share one id in the store leave a triangle without area.
            if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) ++flat_;
            else cap_.triangles.push_back(tri);
        }
    }

    // Members are initialised in this order, and outline_ is built from pattern_, so pattern_ has
    // to stay first.
    SurfacePattern pattern_;
    UnrolledOutline outline_;
    Vertices store_;
    std::unique_ptr<geom::KdTree> tree_;
    std::set<std::pair<std::int64_t, std::int64_t>> outline_edges_;
    double pitch_ = 0.0;
    CapMesh cap_;
    long pieces_ = 0, flat_ = 0, border_added_ = 0;
};

}  // namespace

CapMesh build_cap_on_bands(const HalfMesh& half, const std::vector<Vec3>& line, const CreationPlane& plane) {
    return CapBands(half, line, plane).run();
}

}  // namespace morcela::spline
