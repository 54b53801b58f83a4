/*
 * Turns brush dabs on a triangle soup into coloured regions per face and keeps them through
 * painting, erasing and restoring. A soup view supplies centroids and edge lengths, from which
 * stroke_footprints picks the faces under a capsule-shaped brush and maps the overlap into the (u,
 * v) domain of the face. The journal applies those footprints by swapping in new records, so
 * snapshots keep the old ones intact. Records are read back as regions for the Save or as triangle
 * arrays for display. A dab that fails is noted in the face's record and surfaces when the regions
 * are asked for.
 */
#include "colorize/stroke_journal.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/geos_ops.hpp"
#include "geom/kdtree.hpp"

#include <Eigen/Geometry>

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace morcela::colorize {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.stroke_journal"); }

GEOSContextHandle_t ctx() { return geom::geos_context(); }

// Distance of q to the segment from a to the origin (a absent: to the origin).
double planar_distance(double qx, double qy, const std::optional<Uv>& a) {
    if (!a) return std::hypot(qx, qy);
    const double ax = (*a)[0], ay = (*a)[1];
    const double bx = -ax, by = -ay;  // origin minus a
    const double len2 = bx * bx + by * by;
    // Projects q on the segment and clamps to its ends; a zero-length segment uses a itself. With
    // a = (3, 0) and q = (1, 2), t = 6 / 9, the nearest point is (1, 0) and the distance 2.
    double t = len2 > 0.0 ? ((qx - ax) * bx + (qy - ay) * by) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(qx - (ax + t * bx), qy - (ay + t * by));
}

// Identity of a vertex by position, because neighbouring faces may refer to the same corner
// through different point indices.
struct VertexKey {
    long long x, y, z;
    bool operator==(const VertexKey&) const = default;
};
struct VertexKeyHash {
    std::size_t operator()(const VertexKey& k) const noexcept {
        std::size_t h = std::hash<long long>{}(k.x);
        h ^= std::hash<long long>{}(k.y) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<long long>{}(k.z) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
// Rounds to steps of 1e-6, so 0.1234561 and 0.1234564 both give 123456. Two points on either side
// of a rounding boundary stay distinct, however close they are.
VertexKey key6(const Eigen::Vector3d& p) {
    return {std::llround(p.x() * 1e6), std::llround(p.y() * 1e6), std::llround(p.z() * 1e6)};
}

// Candidates reached from seed through shared edges among the candidates.
std::vector<std::int64_t> connected_from_seed(const SoupView& soup, const std::vector<std::int64_t>& cands,
                                              std::int64_t seed) {
    // Ids run from 0 without gaps: the map's size is read before the insertion, and a corner
    // already known keeps its first id.
    std::unordered_map<VertexKey, std::int64_t, VertexKeyHash> ids;
    std::vector<std::array<std::int64_t, 3>> vid(cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            auto [it, fresh] = ids.try_emplace(key6(soup.vertex(cands[i], k)), static_cast<std::int64_t>(ids.size()));
            vid[i][static_cast<std::size_t>(k)] = it->second;
        }
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> edges;
    // Ordering the ends makes the key independent of winding, so edges (5, 2) and (2, 5) meet in
    // one entry. The packing is unique as long as ids fit in 32 bits.
    auto edge_key = [](std::int64_t a, std::int64_t b) {
        if (a > b) std::swap(a, b);
        return (static_cast<std::uint64_t>(a) << 32) ^ static_cast<std::uint64_t>(b);
    };
    std::size_t seed_at = cands.size();
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (cands[i] == seed) seed_at = i;
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = vid[i][static_cast<std::size_t>(k)], b = vid[i][static_cast<std::size_t>((k + 1) % 3)];
            // A side whose ends round to the same vertex is no edge; kept, it would join faces
            // that touch at a single point.
            if (a != b) edges[edge_key(a, b)].push_back(i);
        }
    }
    std::vector<char> seen(cands.size(), 0);
    // The seed must be among the candidates, otherwise seed_at is still one past the end. The
    // caller appends a missing seed before calling.
    std::deque<std::size_t> queue{seed_at};
    seen[seed_at] = 1;
    while (!queue.empty()) {
        const std::size_t i = queue.front();
        queue.pop_front();
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = vid[i][static_cast<std::size_t>(k)], b = vid[i][static_cast<std::size_t>((k + 1) % 3)];
            if (a == b) continue;
            // The flood passes to every candidate on the edge, including where more than two faces
            // share it.
            for (std::size_t j : edges[edge_key(a, b)])
                if (!seen[j]) {
                    seen[j] = 1;
                    queue.push_back(j);
                }
        }
    }
    // Collected in candidate order rather than in the order of the flood, so the sorting done by
    // the caller survives.
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < cands.size(); ++i)
        if (seen[i]) out.push_back(cands[i]);
    return out;
}

// The footprint of one face in its (u, v) frame, or null.
Region face_footprint(const SoupView& soup, std::int64_t f, const Eigen::Vector3d& P, const ViewBasis& b,
                      const std::optional<Uv>& pp, double r, const std::vector<Uv>& brush) {
    // The corners are projected on the view plane with P as origin, the same frame in which the
    // brush outline is built.
    std::array<Uv, 3> t{};
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector3d q = soup.vertex(f, k) - P;
        t[static_cast<std::size_t>(k)] = {q.dot(b.ex), q.dot(b.ey)};
    }
    double far = 0.0;
    for (const Uv& p : t) far = std::max(far, planar_distance(p[0], p[1], pp));
    // The capsule is convex, so three corners inside it put the whole face inside and no clipping
    // is needed.
    if (far <= r) return _domain_poly();
    const double gx = t[1][0] - t[0][0], gy = t[1][1] - t[0][1];
    const double hx = t[2][0] - t[0][0], hy = t[2][1] - t[0][1];
    // Twice the signed area of the projected face, negative when it appears clockwise. It is also
    // the determinant that the mapping below divides by.
    const double A = gx * hy - gy * hx;
    double L2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const Uv& a = t[static_cast<std::size_t>(k)];
        const Uv& c = t[static_cast<std::size_t>((k + 1) % 3)];
        L2 = std::max(L2, (c[0] - a[0]) * (c[0] - a[0]) + (c[1] - a[1]) * (c[1] - a[1]));
    }
    // A face seen almost edge-on has too small a determinant to invert, so it is taken whole or
    // not at all, by its centroid. With a longest projected edge of 2 the limit is 4e-4, which is
    // a projected height of 2e-4.
    if (std::abs(A) < std::max(1e-12, 1e-4 * L2)) {
        const Eigen::Vector3d q = soup.centroids.row(f).transpose() - P;
        if (planar_distance(q.dot(b.ex), q.dot(b.ey), pp) > r) return nullptr;
        geom::Ring ring(3, 2);
        ring << 0.0, 0.0, 1.0, 0.0, 0.0, 1.0;
        return make_region(geom::make_polygon(ring));
    }
    std::vector<Uv> window{t[0], t[1], t[2]};
    // The clip window is always passed counter-clockwise. The mapping below uses t and not the
    // window, so the reversal does not disturb u and v.
    if (A < 0) std::reverse(window.begin(), window.end());
    const std::vector<Uv> clipped = _clip_convex(brush, window);
    if (clipped.size() < 3) return nullptr;
    try {
        geom::Ring ring(static_cast<Eigen::Index>(clipped.size()), 2);
        for (std::size_t i = 0; i < clipped.size(); ++i) {
            // Inverts the projection for one clipped corner. With t0 = (0, 0), g = (2, 0), h = (0,
            // 4) and c = (1, 1), A is 8, u = 4 / 8 = 0.5 and v = 2 / 8 = 0.25.
            const double cx = clipped[i][0] - t[0][0], cy = clipped[i][1] - t[0][1];
            // M^-1 (c - t0), M = [g h]
            ring(static_cast<Eigen::Index>(i), 0) = (cx * hy - cy * hx) / A;
            ring(static_cast<Eigen::Index>(i), 1) = (gx * cy - gy * cx) / A;
        }
        geom::GeosGeom poly = geom::make_polygon(ring);
        // A zero-width buffer makes GEOS rebuild an invalid ring as valid geometry before its area
        // is measured.
        if (!geom::is_valid(poly.get())) poly = geom::buffer(poly.get(), 0.0, 8);
        // The area is measured in (u, v), where a full face is 0.5, so the threshold is relative
        // to the face and not a size on the body.
        if (geom::is_empty(poly.get()) || geom::area(poly.get()) < _AREA_EPS) return nullptr;
        return make_region(std::move(poly));
    } catch (const std::exception& e) {
        logger().debug("footprint of face ", f, " dropped: ", e.what());
        return nullptr;
    }
}

}  // namespace

// Returns nothing for an empty mesh or an index outside the points, so code holding a view can
// look up its vertices without checking again.
std::optional<SoupView> build_soup_view(const Eigen::MatrixX3d& points,
                                        const Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3>& faces,
                                        const void* body) {
    if (points.rows() == 0 || faces.rows() == 0) return std::nullopt;
    if ((faces.array() < 0).any() || (faces.array() >= points.rows()).any()) return std::nullopt;
    SoupView s;
    s.body = body;
    s.n = faces.rows();
    s.points = points;
    s.faces = faces;
    s.centroids.resize(s.n, 3);
    s.max_edge.resize(s.n);
    for (Eigen::Index f = 0; f < s.n; ++f) {
        const Eigen::Vector3d p0 = points.row(faces(f, 0)).transpose();
        const Eigen::Vector3d p1 = points.row(faces(f, 1)).transpose();
        const Eigen::Vector3d p2 = points.row(faces(f, 2)).transpose();
        s.centroids.row(f) = ((p0 + p1 + p2) / 3.0).transpose();
        s.max_edge(f) = std::max({(p1 - p0).norm(), (p2 - p1).norm(), (p0 - p2).norm()});
    }
    // The longest edge of the whole soup widens the index search, which cannot know the size of
    // the faces it is about to find.
    s.max_edge_all = s.max_edge.maxCoeff();
    s.centroid_index = std::make_shared<const geom::KdTree>(s.centroids);
    return s;
}

// Accepts a body made purely of triangles; anything else, an exception included, gives no view.
std::optional<SoupView> build_soup_view(vtkPolyData* body) {
    try {
        if (!body || !body->GetPoints() || !body->GetPolys()) return std::nullopt;
        vtkCellArray* polys = body->GetPolys();
        const vtkIdType n = polys->GetNumberOfCells();
        // Vertex, line or strip cells would make the cell count differ from the polygon count, and
        // cell ids would no longer match face rows.
        if (n == 0 || body->GetNumberOfCells() != n) return std::nullopt;
        if (polys->GetNumberOfConnectivityIds() != 3 * n) return std::nullopt;
        Eigen::MatrixX3d pts(body->GetNumberOfPoints(), 3);
        for (vtkIdType i = 0; i < body->GetNumberOfPoints(); ++i) {
            double p[3];
            body->GetPoints()->GetPoint(i, p);
            pts.row(i) << p[0], p[1], p[2];
        }
        Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> faces(n, 3);
        const auto iter = vtk::TakeSmartPointer(polys->NewIterator());
        vtkIdType f = 0;
        for (iter->GoToFirstCell(); !iter->IsDoneWithTraversal(); iter->GoToNextCell(), ++f) {
            vtkIdType npts = 0;
            const vtkIdType* ids = nullptr;
            iter->GetCurrentCell(npts, ids);
            // The total checked above is not proof enough: a four-sided and a two-sided cell also
            // add up to 6 ids for 2 cells.
            if (npts != 3) return std::nullopt;
            faces.row(f) << ids[0], ids[1], ids[2];
        }
        return build_soup_view(pts, faces, body);
    } catch (const std::exception& e) {
        logger().debug("soup view not built: ", e.what());
        return std::nullopt;
    }
}

// Selects candidate faces by centroid, narrows them by connection to the seed or by facing, then
// cuts the brush outline against those left. An unusable radius or basis gives an empty map; the
// negated comparison also catches a NaN radius.
FootprintMap stroke_footprints(const SoupView& soup, const std::optional<Eigen::Vector3d>& p_prev,
                               const Eigen::Vector3d& p_cur, const ViewBasis& basis, double r, std::int64_t seed) {
    FootprintMap out;
    if (soup.n == 0 || !(r > 0.0) || !basis.d.allFinite() || !basis.ex.allFinite() || !basis.ey.allFinite() ||
        basis.d.norm() < 1e-12)
        return out;
    const Eigen::Vector3d& P = p_cur;
    double span = 0.0;
    std::optional<Uv> pp;
    if (p_prev) {
        const Eigen::Vector3d q = *p_prev - P;
        span = std::abs(q.dot(basis.d));
        const Uv c{q.dot(basis.ex), q.dot(basis.ey)};
        // A step shorter than a twentieth of the radius in the view plane counts as a round dab:
        // with r = 2, anything under 0.1. Its depth still counts in span.
        if (std::hypot(c[0], c[1]) >= 0.05 * r) pp = c;
    }
    // Prefilter by centroid through the index: a ball around P that holds every candidate.
    const double M = soup.max_edge_all;
    const double pp_len = pp ? std::hypot((*pp)[0], (*pp)[1]) : 0.0;
    // Bounds the distance from P of any centroid that can pass the test below, by the triangle
    // inequality. With r = 1, M = 0.5, pp_len = 3 and span = 0 it is 3 + hypot(1.5, 2.5), about
    // 5.92.
    const double reach = pp_len + std::hypot(r + M, 2.0 * r + span + M);
    std::vector<std::int64_t> cands;
    auto test = [&](std::int64_t f) {
        const Eigen::Vector3d q = soup.centroids.row(f).transpose() - P;
        const double axial = q.dot(basis.d);
        // No point of a triangle is farther from its centroid than its longest edge, so this
        // margin keeps large faces whose centroid lies outside the brush.
        const double me = soup.max_edge(f);
        if (std::abs(axial) > 2.0 * r + span + me) return;
        if (planar_distance(q.dot(basis.ex), q.dot(basis.ey), pp) > r + me) return;
        cands.push_back(f);
    };
    if (soup.centroid_index) {
        for (const auto& hit : soup.centroid_index->within_radius(P, reach)) test(hit.index);
        // The binary search for the seed needs ascending order, and the result then does not
        // depend on the order in which the index reports hits.
        std::sort(cands.begin(), cands.end());
    } else {
        for (std::int64_t f = 0; f < soup.n; ++f) test(f);
    }
    if (cands.empty()) return out;
    bool seed_appended = false;
    std::vector<std::int64_t> kept;
    if (seed >= 0 && seed < soup.n) {
        // The face under the brush takes part even if the prefilter missed it, as the flood has to
        // start there. Appended last, it breaks the ascending order, so nothing may search cands
        // after this.
        if (!std::binary_search(cands.begin(), cands.end(), seed)) {
            cands.push_back(seed);
            seed_appended = true;
        }
        kept = connected_from_seed(soup, cands, seed);
    } else {
        // Without a usable seed, connection cannot tell near surfaces from far ones, so faces are
        // kept when their normal points against the view direction.
        for (std::int64_t f : cands) {
            const Eigen::Vector3d p0 = soup.vertex(f, 0);
            const Eigen::Vector3d nrm = (soup.vertex(f, 1) - p0).cross(soup.vertex(f, 2) - p0);
            if (nrm.dot(basis.d) < 0.0) kept.push_back(f);
        }
    }
    if (kept.empty()) return out;
    const std::vector<Uv> brush = _capsule_poly(pp, r);
    for (std::int64_t f : kept) {
        if (seed_appended && f == seed) continue;
        if (Region g = face_footprint(soup, f, P, basis, pp, r, brush)) out.push_back({f, std::move(g)});
    }
    if (seed_appended && std::find(kept.begin(), kept.end(), seed) != kept.end())
        if (Region g = face_footprint(soup, seed, P, basis, pp, r, brush)) out.push_back({seed, std::move(g)});
    return out;
}

// Paints or, with no colour, erases each footprint and returns the faces whose pieces changed. A
// record is replaced and not edited, so snapshots and records handed out earlier keep their
// contents.
std::vector<std::int64_t> StrokeJournal::apply_footprints(const FootprintMap& fps, const std::optional<Rgb>& rgb) {
    std::vector<std::int64_t> changed;
    for (const Footprint& fp : fps) {
        if (!fp.geom) continue;
        auto it = slot_.find(fp.face);
        if (it == slot_.end()) {
            if (!rgb) continue;  // the eraser only takes away strokes of this session
            it = slot_.emplace(fp.face, faces_.size()).first;
            auto fresh = std::make_shared<FacePieces>();
            fresh->face = fp.face;
            faces_.push_back(std::move(fresh));
        }
        const FacePieces& was = *faces_[it->second];
        auto next = std::make_shared<FacePieces>();
        next->face = fp.face;
        next->colours = was.colours;
        // A fault outlives later successful dabs on the face; going back to a record without it,
        // through restore, clears it.
        next->fault = was.fault;
        // Colours are added once and not removed when later paint covers them, so the list can
        // hold more than the pieces show.
        if (rgb && std::find(next->colours.begin(), next->colours.end(), *rgb) == next->colours.end())
            next->colours.push_back(*rgb);
        bool differs = false;
        try {
            next->pieces = _paint_over(was.pieces, fp.geom, rgb, differs);
        } catch (const std::exception& e) {
            // The face keeps what it showed; the Save refuses rather than write it wrong.
            logger().warning("dab on face ", fp.face, " not painted: ", e.what());
            next->pieces = was.pieces;
            next->fault = e.what();
        }
        for (const RegionPiece& p : next->pieces) fill_envelope(p.geom);
        // A new colour or fault alone still replaces the record, but the face is not reported, as
        // its pieces look the same.
        if (!differs && next->colours == was.colours && next->fault == was.fault) continue;
        faces_[it->second] = std::move(next);
        if (differs) changed.push_back(fp.face);
    }
    return changed;
}

// The pointer belongs to the current record and may dangle after the next dab or restore; record()
// shares ownership instead.
const std::vector<RegionPiece>* StrokeJournal::pieces(std::int64_t face) const {
    const auto it = slot_.find(face);
    return it == slot_.end() ? nullptr : &faces_[it->second]->pieces;
}

StrokeJournal::Record StrokeJournal::record(std::int64_t face) const {
    const auto it = slot_.find(face);
    return it == slot_.end() ? nullptr : faces_[it->second];
}

// The set gives each colour once and in sorted order, including colours since painted over.
std::vector<Rgb> StrokeJournal::journal_colors() const {
    std::set<Rgb> seen;
    for (const Record& f : faces_) seen.insert(f->colours.begin(), f->colours.end());
    return {seen.begin(), seen.end()};
}

// Runs job once for each index, on several threads at once, so job must tolerate concurrent calls
// with different indices.
void for_each_item(std::size_t count, const std::function<void(double)>& progress,
                   const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0}, done{0};
    core::parallel_ranges(core::parallel_range_count(count, 1), 1, [&](std::size_t, std::size_t, unsigned worker) {
        std::size_t reported = 0;
        // Workers draw indices from a shared counter and ignore the range they were given, so a
        // few slow items do not hold up a whole block.
        for (std::size_t i = next++; i < count; i = next++) {
            job(i);
            const std::size_t d = ++done;
            // One worker reports, so progress is not called concurrently. If it sees 10, 35 and 60
            // items done out of 100, it reports 0.35 alone; under 32 items nothing is reported,
            // and a final 1.0 is not guaranteed.
            if (worker == 0 && progress && d - reported >= 32) {
                reported = d;
                try {
                    progress(static_cast<double>(d) / static_cast<double>(count));
                } catch (...) {
                }
            }
        }
    });
}

// GEOS can compute an envelope on first request and store it inside the geometry. Asking here does
// that before the region is shared; an empty region has no minimum x to ask for.
void fill_envelope(const Region& region) {
    if (!region || !region->get() || GEOSisEmpty_r(ctx(), region->get()) == 1) return;
    double x = 0.0;
    GEOSGeom_getXMin_r(ctx(), region->get(), &x);
}

// One faulted face stops the whole request, even if it has no pieces left. Faces erased completely
// are left out.
BrushRegions StrokeJournal::get_regions() const {
    BrushRegions out;
    for (const Record& f : faces_) {
        if (!f->fault.empty())
            throw std::runtime_error("the brush strokes of face " + std::to_string(f->face) +
                                     " could not be resolved: " + f->fault);
        if (!f->pieces.empty()) out.push_back({f->face, f->pieces});
    }
    return out;
}

// Replaces the journal's contents with the snapshot's records and returns the faces that will look
// different. The comparison has to finish before the clearing, since it reads the old records and
// slots.
std::vector<std::int64_t> StrokeJournal::restore(const Snapshot& snap) {
    std::unordered_map<std::int64_t, const FacePieces*> next;
    for (const Record& f : snap)
        if (f) next.emplace(f->face, f.get());
    // Pieces are compared by geometry pointer, which is cheap and works because restored records
    // share their geometry. An equal shape built anew counts as changed, while a missing record
    // equals one without pieces.
    auto differ = [](const FacePieces* a, const FacePieces* b) {
        if (a == b) return false;
        const std::size_t na = a ? a->pieces.size() : 0, nb = b ? b->pieces.size() : 0;
        if (na != nb) return true;
        for (std::size_t i = 0; i < na; ++i)
            if (a->pieces[i].geom.get() != b->pieces[i].geom.get() || a->pieces[i].rgb != b->pieces[i].rgb) return true;
        return false;
    };
    std::vector<std::int64_t> changed;
    for (const Record& f : faces_) {
        const auto it = next.find(f->face);
        if (differ(f.get(), it == next.end() ? nullptr : it->second)) changed.push_back(f->face);
    }
    // The loop above covers faces already in the journal; this one adds those found in the
    // snapshot alone.
    for (const Record& f : snap)
        if (f && !slot_.count(f->face) && !f->pieces.empty()) changed.push_back(f->face);
    faces_.clear();
    slot_.clear();
    for (const Record& f : snap) {
        // The first record of a repeated face wins, matching the emplace used for the comparison.
        if (!f || slot_.count(f->face)) continue;
        slot_.emplace(f->face, faces_.size());
        faces_.push_back(f);
    }
    return changed;
}

std::optional<FaceArrays> StrokeJournal::face_arrays(const SoupView& soup, std::int64_t face, bool preview,
                                                     const std::function<std::optional<Rgb>(std::int64_t)>& base_rgb) const {
    const Record r = record(face);
    if (!r) return std::nullopt;
    return face_arrays(soup, *r, preview, base_rgb);
}

// Needs no journal, so a caller holding a record can build arrays from it whatever happens to the
// journal meanwhile. A face without pieces gives nothing, even in preview.
std::optional<FaceArrays> StrokeJournal::face_arrays(const SoupView& soup, const FacePieces& record, bool preview,
                                                     const std::function<std::optional<Rgb>(std::int64_t)>& base_rgb) {
    const std::int64_t face = record.face;
    const std::vector<RegionPiece>* shown = &record.pieces;
    if (shown->empty() || face < 0 || face >= soup.n) return std::nullopt;
    const Eigen::Vector3d p0 = soup.vertex(face, 0);
    const Eigen::Vector3d e1 = soup.vertex(face, 1) - p0;
    const Eigen::Vector3d e2 = soup.vertex(face, 2) - p0;
    FaceArrays out;
    auto emit = [&](const std::vector<UvTri>& tris, const Rgb& rgb) {
        for (const UvTri& t : tris)
            for (const Uv& q : t) {
                // Maps (u, v) back to the body: with e1 = (2, 0, 0) and e2 = (0, 4, 0), the point
                // (0.5, 0.25) lands at p0 + (1, 1, 0). Corners are written per triangle and not
                // shared, which keeps colours sharp at borders.
                const Eigen::Vector3d p = p0 + q[0] * e1 + q[1] * e2;
                out.points.insert(out.points.end(),
                                  {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
                out.rgb.insert(out.rgb.end(), rgb.begin(), rgb.end());
            }
    };
    // This runs outside the try below, so a failure to triangulate painted pieces reaches the
    // caller.
    for (const RegionPiece& piece : *shown) emit(_triangulate_geom(piece.geom), piece.rgb);
    if (preview) {
        try {
            // Starts from a full face and subtracts the pieces in turn; rest owns its geometry and
            // is replaced at every step, hence the clone.
            geom::GeosGeom rest = geom::geos_checked(GEOSGeom_clone_r(ctx(), _domain_poly()->get()), "clone");
            for (const RegionPiece& piece : *shown) {
                if (geom::is_empty(rest.get())) break;
                geom::GeosGeom d = geom::geos_checked(GEOSDifference_r(ctx(), rest.get(), piece.geom->get()), "difference");
                rest = _snap(d.get());
            }
            // A remainder no larger than the threshold is a sliver left by the subtraction and is
            // not drawn.
            if (!geom::is_empty(rest.get()) && geom::area(rest.get()) > _AREA_EPS) {
                std::optional<Rgb> base = base_rgb ? base_rgb(face) : std::nullopt;
                emit(_triangulate_geom(rest.get()), base.value_or(NEUTRAL_GREY));
            }
        } catch (const std::exception& e) {
            // The painted triangles are already in out, so the face is still returned, without its
            // unpainted part.
            logger().debug("remainder of face ", face, " not drawn: ", e.what());
        }
    }
    if (out.points.empty()) return std::nullopt;
    return out;
}

}  // namespace morcela::colorize
