/*
 * Builds brush footprints as plain point lists, subtracts a dab from the coloured regions a face
 * already shows, and cuts regions into triangles. Footprints and clipping are plain arithmetic;
 * painting and triangulation go through GEOS, with VTK taking the polygons that are concave or
 * have holes. The whole face is one shared region compared by pointer, which lets painting and
 * triangulation skip the geometry work. Snapping and triangulation fall back to something simpler
 * when a library call fails, whereas the boolean step throws to its caller.
 */
#include "colorize/brush_geometry.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkContourTriangulator.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morcela::colorize {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.brush_geometry"); }

GEOSContextHandle_t ctx() { return geom::geos_context(); }

// The exterior ring of a polygon, open.
std::vector<Uv> ring_points(const GEOSGeometry* ring) {
    std::vector<Uv> out;
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx(), ring);
    unsigned n = 0;
    // An unreadable ring comes back empty, and the callers treat fewer than three points as
    // nothing to triangulate.
    if (!seq || !GEOSCoordSeq_getSize_r(ctx(), seq, &n)) return out;
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        double x = 0, y = 0;
        GEOSCoordSeq_getXY_r(ctx(), seq, i, &x, &y);
        out.push_back({x, y});
    }
    // GEOS repeats the first point at the end of a ring; left in, it would give the fan a triangle
    // of zero area.
    if (out.size() > 1 && out.front() == out.back()) out.pop_back();
    return out;
}

std::vector<UvTri> fan(const std::vector<Uv>& ring) {
    std::vector<UvTri> out;
    // A ring of n points gives n - 2 triangles, all sharing ring[0], which covers exactly the
    // polygon only when it is convex. Writing the test as k + 1 < size keeps an empty ring from
    // wrapping the unsigned subtraction.
    for (std::size_t k = 1; k + 1 < ring.size(); ++k) out.push_back({ring[0], ring[k], ring[k + 1]});
    return out;
}

// Compares the hull's area with a, the polygon's own area: a dent makes the hull larger. One part
// in a million is left for rounding. A failing hull counts as not convex, which only sends the
// polygon to the slower triangulator.
bool is_convex(const GEOSGeometry* poly, double a) {
    try {
        geom::GeosGeom hull = geom::geos_checked(GEOSConvexHull_r(ctx(), poly), "convex hull");
        return geom::area(hull.get()) <= 1.000001 * a;
    } catch (const std::exception&) {
        return false;
    }
}

// Bounding box of a geometry (its envelope, kept by GEOS once computed).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Boxes that merely touch count as meeting, so the quick test in _paint_over can only err
    // toward doing the exact difference.
    bool meets(const Box& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
};
Box box_of(const GEOSGeometry* g) {
    Box b;
    if (!GEOSGeom_getXMin_r(ctx(), g, &b.x0) || !GEOSGeom_getYMin_r(ctx(), g, &b.y0) ||
        !GEOSGeom_getXMax_r(ctx(), g, &b.x1) || !GEOSGeom_getYMax_r(ctx(), g, &b.y1))
        geom::throw_geos_error("envelope");
    return b;
}

}  // namespace

// Takes over the geometry; from here it is shared by pointer and constant, so copying a
// RegionPiece costs no GEOS work.
Region make_region(geom::GeosGeom g) { return std::make_shared<const geom::GeosGeom>(std::move(g)); }

const Region& _domain_poly() {
    // Made on the first caller's thread and kept for the run; GEOS reads it from any thread.
    static const Region domain = [] {
        geom::Ring ring(3, 2);
        ring << 0.0, 0.0, 1.0, 0.0, 0.0, 1.0;
        return make_region(geom::make_polygon(ring));
    }();
    return domain;
}

// Identity, not shape: an equal triangle built elsewhere answers false and takes the general path.
bool is_domain(const Region& region) { return region && region.get() == _domain_poly().get(); }

std::vector<Uv> _capsule_poly(const std::optional<Uv>& pp, double r, int segs) {
    constexpr double pi = std::numbers::pi;
    std::vector<Uv> out;
    if (!pp) {
        // Dividing by the cosine of half a step puts the middle of each edge, not the corners, on
        // the circle of radius r. With 24 segments the half step is 7.5 degrees and rc is about
        // 1.0086 r. segs must be at least 3 here.
        const double rc = r / std::cos(pi / segs);
        out.reserve(static_cast<std::size_t>(segs));
        for (int k = 0; k < segs; ++k) {
            const double a = 2.0 * pi * k / segs;
            out.push_back({rc * std::cos(a), rc * std::sin(a)});
        }
        return out;
    }
    // Each cap spans half a turn in n steps, so 24 segments give n = 12, the same 15 degree step
    // as the round dab, and 2 * 13 = 26 vertices.
    const int n = std::max(4, segs / 2);
    const double rc = r / std::cos(pi / (2.0 * n));
    // Direction from the previous centre to the current one, which is the origin of this frame.
    const double a0 = std::atan2(-(*pp)[1], -(*pp)[0]);
    out.reserve(static_cast<std::size_t>(2 * (n + 1)));
    // The cap around the current centre runs from 90 degrees right of the travel direction to 90
    // degrees left of it. The cap around pp goes on from there, so the joined outline stays
    // counter-clockwise and the two straight sides need no points of their own.
    for (int k = 0; k <= n; ++k) {
        const double a = a0 - pi / 2.0 + pi * k / n;
        out.push_back({rc * std::cos(a), rc * std::sin(a)});
    }
    for (int k = 0; k <= n; ++k) {
        const double a = a0 + pi / 2.0 + pi * k / n;
        out.push_back({(*pp)[0] + rc * std::cos(a), (*pp)[1] + rc * std::sin(a)});
    }
    return out;
}

std::vector<Uv> _clip_convex(const std::vector<Uv>& subject, const std::vector<Uv>& window) {
    std::vector<Uv> poly = subject;
    const std::size_t m = window.size();
    // One pass per window edge, each cutting what the last one left; an empty polygon ends the
    // loop since nothing can come back.
    for (std::size_t i = 0; i < m && !poly.empty(); ++i) {
        const Uv& a = window[i];
        const Uv& b = window[(i + 1) % m];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        // Cross product with the window edge: positive to its left, which is the inside only
        // because the window is counter-clockwise.
        auto side = [&](const Uv& c) { return ex * (c[1] - a[1]) - ey * (c[0] - a[0]); };
        std::vector<Uv> next;
        next.reserve(poly.size() + 2);
        // Starting from the last point makes the closing edge of the polygon the first one tested.
        Uv prev = poly.back();
        double sp = side(prev);
        for (const Uv& cur : poly) {
            const double sc = side(cur);
            const bool in_c = sc >= 0.0, in_p = sp >= 0.0;
            if (in_c != in_p && sc - sp != 0.0) {
                // Fraction of the way from prev to cur where the side value is zero: sp = 2 and sc
                // = -2 give t = -2 / -4 = 0.5. The crossing goes in before cur to keep the outline
                // in order. A point lying exactly on the edge and followed by one outside is
                // written twice, since t is then 0.
                const double t = -sp / (sc - sp);
                next.push_back({prev[0] + t * (cur[0] - prev[0]), prev[1] + t * (cur[1] - prev[1])});
            }
            if (in_c) next.push_back(cur);
            prev = cur;
            sp = sc;
        }
        poly = std::move(next);
    }
    return poly;
}

geom::GeosGeom _snap(const GEOSGeometry* g) {
    // Without this, a null input would reach the clone in the handler below.
    if (!g) return {};
    try {
        return geom::geos_checked(GEOSGeom_setPrecision_r(ctx(), g, SNAP_GRID, 0), "snap");
    } catch (const std::exception& e) {
        logger().debug("snap failed: ", e.what());
        // The caller owns the result on both paths, hence a clone; a failing clone does throw.
        return geom::geos_checked(GEOSGeom_clone_r(ctx(), g), "clone");
    }
}

// Walks nested collections with its own stack. The pointers returned still belong to g and must
// not outlive it.
std::vector<const GEOSGeometry*> _iter_polys(const GEOSGeometry* g) {
    std::vector<const GEOSGeometry*> out;
    if (!g) return out;
    std::vector<const GEOSGeometry*> stack{g};
    while (!stack.empty()) {
        const GEOSGeometry* cur = stack.back();
        stack.pop_back();
        const int type = GEOSGeomTypeId_r(ctx(), cur);
        if (type == GEOS_POLYGON) {
            if (GEOSisEmpty_r(ctx(), cur) != 1) out.push_back(cur);
        } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
            const int n = GEOSGetNumGeometries_r(ctx(), cur);
            // Pushed last to first, so that they are popped, and listed, in their stored order.
            for (int i = n - 1; i >= 0; --i) stack.push_back(GEOSGetGeometryN_r(ctx(), cur, i));
        }
    }
    return out;
}

std::vector<UvTri> _triangulate_pslg(const GEOSGeometry* polygon) {
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(ctx(), polygon);
    const std::vector<Uv> outer = shell ? ring_points(shell) : std::vector<Uv>{};
    try {
        vtkNew<vtkPoints> points;
        vtkNew<vtkCellArray> lines;
        auto add_ring = [&](const std::vector<Uv>& ring) {
            if (ring.size() < 3) return;
            const vtkIdType first = points->GetNumberOfPoints();
            for (const Uv& p : ring) points->InsertNextPoint(p[0], p[1], 0.0);
            // A closed contour is a polyline of size + 1 ids whose last id is the first again; the
            // point itself is not stored twice.
            lines->InsertNextCell(static_cast<vtkIdType>(ring.size() + 1));
            for (std::size_t i = 0; i < ring.size(); ++i) lines->InsertCellPoint(first + static_cast<vtkIdType>(i));
            lines->InsertCellPoint(first);
        };
        add_ring(outer);
        const int nh = GEOSGetNumInteriorRings_r(ctx(), polygon);
        // Holes are added as further contours, wound as GEOS stores them; the triangulator
        // recognises a hole by its winding being opposite to the outline's.
        for (int i = 0; i < nh; ++i) add_ring(ring_points(GEOSGetInteriorRingN_r(ctx(), polygon, i)));
        vtkNew<vtkPolyData> input;
        input->SetPoints(points);
        input->SetLines(lines);
        // What the filter's update does, without a pipeline per polygon: triangles on the
        // input's points; a failure leaves holes, as the filter's output would have.
        if (lines->GetNumberOfCells() == 0) throw std::runtime_error("no triangle");
        // Makes the contours reachable by cell index, which the triangulator relies on.
        input->BuildCells();
        vtkNew<vtkCellArray> polys;
        vtkContourTriangulator::TriangulateContours(input, 0, lines->GetNumberOfCells(), polys, nullptr);
        // Throwing here leads to the handler at the end of this function, so an empty answer and a
        // library error share one fallback.
        if (polys->GetNumberOfCells() == 0) throw std::runtime_error("no triangle");
        std::vector<UvTri> tris;
        tris.reserve(static_cast<std::size_t>(polys->GetNumberOfCells()));
        vtkPoints* op = points;
        const auto iter = vtk::TakeSmartPointer(polys->NewIterator());
        for (iter->GoToFirstCell(); !iter->IsDoneWithTraversal(); iter->GoToNextCell()) {
            vtkIdType npts = 0;
            const vtkIdType* ids = nullptr;
            iter->GetCurrentCell(npts, ids);
            if (npts != 3) throw std::runtime_error("a cell that is not a triangle");
            UvTri t{};
            for (int k = 0; k < 3; ++k) {
                double p[3];
                op->GetPoint(ids[k], p);
                t[static_cast<std::size_t>(k)] = {p[0], p[1]};
            }
            tris.push_back(t);
        }
        return tris;
    } catch (const std::exception& e) {
        logger().debug("contour triangulation failed (", e.what(), "), exterior ring fanned");
        // The fan knows only the exterior ring, so holes are covered as well; a face keeps some
        // triangles rather than none.
        return fan(outer);
    }
}

std::vector<UvTri> _triangulate_geom(const GEOSGeometry* g) {
    std::vector<UvTri> out;
    for (const GEOSGeometry* poly : _iter_polys(g)) {
        double a = 0.0;
        // The unit triangle has area 0.5, so 1e-10 is a 5-billionth of a face. A polygon whose
        // area cannot be computed is skipped too.
        if (!GEOSArea_r(ctx(), poly, &a) || a < _AREA_EPS) continue;
        if (GEOSGetNumInteriorRings_r(ctx(), poly) == 0) {
            const std::vector<Uv> ring = ring_points(GEOSGetExteriorRing_r(ctx(), poly));
            if (ring.size() < 3) continue;
            // Most of the work is avoided here: a convex outline without holes needs no VTK
            // objects.
            if (is_convex(poly, a)) {
                for (const UvTri& t : fan(ring)) out.push_back(t);
                continue;
            }
        }
        for (const UvTri& t : _triangulate_pslg(poly)) out.push_back(t);
    }
    return out;
}

std::vector<UvTri> _triangulate_geom(const Region& region) {
    if (is_domain(region)) return {_DOMAIN_UV};
    if (!region) return {};
    return _triangulate_geom(region->get());
}

std::vector<Rgb> _edge_tint(const std::vector<Rgb>& colors) {
    std::vector<Rgb> out;
    out.reserve(colors.size());
    for (const Rgb& c : colors) {
        const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
        Rgb t{};
        for (int k = 0; k < 3; ++k) {
            const float v = static_cast<float>(c[static_cast<std::size_t>(k)]);
            // Brightness is judged once per colour, then each channel moves by its own value:
            // white becomes 255 * 0.55 = 140, black becomes 255 * 0.45 = 114, both cut to whole
            // numbers.
            float w = y >= 140.0f ? v * 0.55f : v + (255.0f - v) * 0.45f;
            w = std::clamp(w, 0.0f, 255.0f);
            t[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(w);
        }
        out.push_back(t);
    }
    return out;
}

std::vector<RegionPiece> _paint_over(const std::vector<RegionPiece>& pieces, const Region& g,
                                     const std::optional<Rgb>& rgb, bool& changed) {
    changed = false;
    std::vector<RegionPiece> out;
    const GEOSGeometry* cut = g ? g->get() : nullptr;
    if (!cut || GEOSisEmpty_r(ctx(), cut) == 1) {
        // An empty footprint paints nothing, even when a colour is given.
        out = pieces;
        return out;
    }
    // The whole face under the dab hides everything it showed.
    if (is_domain(g)) {
        changed = !pieces.empty();
    } else {
        const Box cut_box = box_of(cut);
        out.reserve(pieces.size() + 1);
        for (const RegionPiece& p : pieces) {
            const GEOSGeometry* pg = p.geom ? p.geom->get() : nullptr;
            if (!pg) continue;
            // Pieces away from the dab skip the boolean operation, the costly part of a stroke.
            if (!cut_box.meets(box_of(pg))) {
                out.push_back(p);
                continue;
            }
            geom::GeosGeom diff = geom::geos_checked(GEOSDifference_r(ctx(), pg, cut), "difference");
            double before = 0.0, after = 0.0;
            if (!GEOSArea_r(ctx(), pg, &before) || !GEOSArea_r(ctx(), diff.get(), &after)) geom::throw_geos_error("area");
            // A piece the dab misses stays the very same region.
            if (after >= before) {
                // Pushing p rather than the difference keeps the pointer, so the domain region
                // stays recognisable and journal copies go on sharing it.
                out.push_back(p);
                continue;
            }
            changed = true;
            geom::GeosGeom rest = _snap(diff.get());
            // Snapping can collapse a thin remainder to nothing; the piece then goes, and changed
            // already says so.
            if (!rest.get() || GEOSisEmpty_r(ctx(), rest.get()) == 1) continue;
            double a = 0.0;
            if (!GEOSArea_r(ctx(), rest.get(), &a)) geom::throw_geos_error("area");
            if (a < _AREA_EPS) continue;
            out.push_back({make_region(std::move(rest)), p.rgb});
        }
    }
    if (rgb) {
        // Appended last because pieces run from oldest to newest. Painting counts as a change even
        // in the colour already shown.
        out.push_back({g, *rgb});
        changed = true;
    }
    return out;
}

}  // namespace morcela::colorize
