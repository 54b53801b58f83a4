// The step builders of the developer's step viewer: cap steps A1 to A9, tenon steps B1 to B8.
#include "surfacic/tenon_debug.hpp"

#include "geom/geos_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>

namespace morcela::surfacic::tenon_debug {

using detail::face_outline;
using detail::line;
using detail::palette;
using detail::panel;
using detail::push;
using detail::ring_points;

namespace {

// The hole rings of A9, B1, B5, B6 and B8 share this red, whatever colour the ring around them
// has.
constexpr const char* kHoleColor = "#e74c3c";
constexpr const char* kOrange = "#f39c12";

// The precision is passed as an argument through "%.*f", so fixed(1234.56, 0) gives "1235" and
// fixed(1234.56, 1) gives "1234.6". snprintf cuts a longer result at 63 characters and still ends
// it with a null, so a huge value comes out shortened instead of overrunning buf.
std::string fixed(double x, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string count(std::size_t n) { return std::to_string(n); }

// Two wings at p1 along the travel p0 -> p1 turned by +-160 degrees; nothing on a null segment.
std::optional<Drawable> arrowhead(const Uv& p0, const Uv& p1, double size, const std::string& color, double width) {
    const double du = p1[0] - p0[0], dv = p1[1] - p0[1];
    const double len = std::hypot(du, dv);
    // On a null segment atan2(0, 0) gives 0 and the head would point along +u, a direction the
    // data does not hold. Callers test the optional and leave the arrow out.
    if (len < 1e-10) return std::nullopt;
    const double a = std::atan2(dv, du);
    // The wings leave p1 at 160 degrees from the travel, that is 20 degrees either side of
    // straight back. For p0 (0, 0), p1 (10, 0) and size 2 they end at about (8.12, 0.68) and
    // (8.12, -0.68), and the polyline w1, p1, w2 draws the tip.
    const double turn = 160.0 * std::numbers::pi / 180.0;
    const Uv w1{p1[0] + size * std::cos(a + turn), p1[1] + size * std::sin(a + turn)};
    const Uv w2{p1[0] + size * std::cos(a - turn), p1[1] + size * std::sin(a - turn)};
    return line({w1, p1, w2}, color, width);
}

// n arrowheads along a polyline, the k-th on the segment ending at round-half-even(k (m - 1) / (n + 1)).
void direction_arrows(std::vector<Drawable>& out, const std::vector<Uv>& pts, int n, double size,
                      const std::string& color, double width) {
    const auto m = static_cast<long>(pts.size());
    // Fewer than two points make no segment. Returning here also keeps the clamp below valid,
    // since its upper bound m - 1 must not fall under 1.
    if (m < 2) return;
    for (int k = 1; k <= n; ++k) {
        // With 11 points and n = 4 the arrows end at points 2, 4, 6 and 8. lrint rounds halves to
        // even in the default rounding mode, so 1.5 and 2.5 both give 2.
        long j = std::lrint(static_cast<double>(k) * static_cast<double>(m - 1) / (n + 1));
        // The arrow uses points j - 1 and j, so j must stay in 1 to m - 1. On a two-point line
        // with n = 4 the raw values are 0, 0, 1, 1, and after the clamp all four arrows sit on the
        // one segment.
        j = std::clamp(j, 1L, m - 1);
        if (auto a = arrowhead(pts[static_cast<std::size_t>(j - 1)], pts[static_cast<std::size_t>(j)], size, color, width))
            out.push_back(std::move(*a));
    }
}

Drawable points(const std::vector<Uv>& pts, const std::string& color, double radius) {
    Drawable d;
    d.kind = Drawable::Kind::Points;
    // The step views are flat: u and v go in as x and y, and z stays 0.
    for (const Uv& p : pts) d.points.push_back({p[0], p[1], 0.0});
    d.color = color;
    d.radius = radius;
    return d;
}

Drawable text(const std::string& s, const Uv& at, double height, const std::string& color = "#ffffff") {
    Drawable d;
    d.kind = Drawable::Kind::Text;
    d.text = s;
    // The single point of a text drawable is its anchor in the plane.
    d.points.push_back({at[0], at[1], 0.0});
    d.height = height;
    d.color = color;
    return d;
}

std::string triple(const Xyz& p) { return "(" + fixed(p[0], 4) + ", " + fixed(p[1], 4) + ", " + fixed(p[2], 4) + ")"; }

std::vector<geom::PolygonRings> rings_of(const GEOSGeometry* g) {
    // A null geometry gives an empty list, so the step builders loop over a cap or footprint
    // without testing it first.
    return g ? geom::polygon_rings(g) : std::vector<geom::PolygonRings>{};
}

double area(const GEOSGeometry* g) { return g ? geom::area_of(g) : 0.0; }

// The polygon part of largest area, if any.
std::optional<geom::PolygonRings> largest(const GEOSGeometry* g) {
    std::optional<geom::PolygonRings> best;
    // Starting below zero lets a part of zero area still be chosen when nothing larger exists.
    // Parts of equal area keep the first one met.
    double best_area = -1.0;
    if (!g) return best;
    for (const geom::GeosGeom& part : geom::polygon_parts(g)) {
        const double a = geom::area_of(part.get());
        if (a > best_area) {
            const auto rings = geom::polygon_rings(part.get());
            // A part without rings is skipped before best_area changes, so it cannot hide a
            // smaller part that can be drawn.
            if (rings.empty()) continue;
            best = rings.front();
            best_area = a;
        }
    }
    return best;
}

// A closed ring with an arrowhead on every edge.
void ring_with_arrows(std::vector<Drawable>& out, std::vector<Uv> ring, const std::string& color, double width,
                      double arrow) {
    // The ring is taken by value so that it can be closed here without touching the caller's data.
    // Closing it gives the last edge its arrow too: four open corners become five points and four
    // arrows.
    if (ring.size() >= 2 && ring.front() != ring.back()) ring.push_back(ring.front());
    out.push_back(line(ring, color, width));
    for (std::size_t i = 1; i < ring.size(); ++i)
        if (auto a = arrowhead(ring[i - 1], ring[i], arrow, color, width)) out.push_back(std::move(*a));
}

Step start(const std::string& title, const Corners& corners) {
    // The face outline goes in first, and each builder appends its own shapes after it and ends
    // with a panel. A6 does not use this helper because it draws the rectangle in its own colour.
    Step step;
    step.title = title;
    step.drawables.push_back(face_outline(corners));
    return step;
}

}  // namespace

void cap_step_segments(const std::vector<std::array<Uv, 2>>& raw_before, const std::vector<std::array<Uv, 2>>& raw_after,
                       const Corners& corners, const std::string& u_label, const std::string& v_label) {
    Step a1 = start("A1 — Segments bruts (" + count(raw_before.size()) + ")", corners);
    for (const auto& s : raw_before) a1.drawables.push_back(line({s[0], s[1]}, "#888888", 1.0));
    a1.drawables.push_back(panel("A1 — Segments bruts", {count(raw_before.size()) + " segment(s)"}, u_label, v_label));
    push(std::move(a1));
    // The second step appears only when the number of segments changed. The test compares counts
    // alone, not the segments themselves.
    if (raw_after.size() == raw_before.size()) return;
    // The removed count in the panel is before minus after in unsigned arithmetic, which relies on
    // raw_after being the shorter list. With 120 segments before and 96 after, the panel reads 24
    // removed.
    Step a2 = start("A2 — Après parity (" + count(raw_after.size()) + ")", corners);
    for (const auto& s : raw_after) a2.drawables.push_back(line({s[0], s[1]}, "#ffffff", 1.2));
    a2.drawables.push_back(panel("A2 — Après parity",
                                 {"avant : " + count(raw_before.size()) + ", après : " + count(raw_after.size()),
                                  "retirés : " + count(raw_before.size() - raw_after.size()) + " (arêtes intérieures)"},
                                 u_label, v_label));
    push(std::move(a2));
}

void cap_step_polylines(const std::vector<std::vector<Uv>>& polylines, const Corners& corners,
                        const std::string& u_label, const std::string& v_label, bool oriented,
                        const std::vector<std::optional<VoteDecision>>* decisions) {
    // One builder serves two steps: the flag picks the name, and the drawing is the same apart
    // from the vote labels, which need a decisions list.
    const std::string name = oriented ? "A4 — Polylines orientées" : "A3 — Polylines chaînées";
    Step step = start(name + " (" + count(polylines.size()) + ")", corners);
    std::size_t closed = 0;
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        const auto& pl = polylines[i];
        // An empty polyline is skipped but keeps its index, so colours, the c1, c2... labels and
        // the entries of decisions still match the caller's numbering.
        if (pl.empty()) continue;
        // Closed means that the first and last points are exactly equal, with no tolerance. A
        // single point does not count as closed.
        if (pl.size() >= 2 && pl.front() == pl.back()) ++closed;
        step.drawables.push_back(line(pl, palette(i), 2.0));
        direction_arrows(step.drawables, pl, 4, 2.0, palette(i), 2.0);
        const std::string c = "c" + std::to_string(i + 1);
        // The start and end labels are shifted by 1.5 in u and v so that they do not cover the
        // endpoint. On a closed polyline both get the same anchor.
        step.drawables.push_back(text(c + "-S", {pl.front()[0] + 1.5, pl.front()[1] + 1.5}, 2.2, palette(i)));
        step.drawables.push_back(text(c + "-E", {pl.back()[0] + 1.5, pl.back()[1] + 1.5}, 2.2, palette(i)));
        // The list of decisions may be null, shorter than the polylines, or hold empty entries.
        // Each case is tested in turn, and the polyline is then drawn without a vote label.
        if (decisions && i < decisions->size() && (*decisions)[i]) {
            // The vote text is anchored at the middle vertex, pl[size / 2], which is index 2 of
            // five points. This keeps it away from the S and E labels on an open line.
            const VoteDecision& d = *(*decisions)[i];
            step.drawables.push_back(text(c + ": vote=" + fixed(d.vote, 3) + " (" + std::to_string(d.n_votes) + "v/" +
                                              std::to_string(d.n_skipped) + "skip) -> " + d.decision,
                                          pl[pl.size() / 2], 2.0, palette(i)));
        }
    }
    step.drawables.push_back(panel(name, {count(polylines.size()) + " polyline(s), " + count(closed) + " fermée(s)",
                                          "Flèche = sens de parcours"},
                                   u_label, v_label));
    push(std::move(step));
}

void cap_step_snap(const std::vector<std::vector<Uv>>& oriented, const Corners& corners, const std::string& u_label,
                   const std::string& v_label, const std::vector<SnapLabel>& labels) {
    Step step = start("A5 — Snap endpoints", corners);
    std::vector<Uv> ends;
    std::size_t open = 0;
    for (std::size_t i = 0; i < oriented.size(); ++i) {
        const auto& pl = oriented[i];
        if (pl.empty()) continue;
        step.drawables.push_back(line(pl, palette(i), 1.5));
        // Only an open polyline has ends to mark. The comparison is exact, so ends that differ by
        // a rounding error count as open and get their two red points.
        if (pl.size() >= 2 && pl.front() != pl.back()) {
            ++open;
            ends.push_back(pl.front());
            ends.push_back(pl.back());
        }
    }
    step.drawables.push_back(points(ends, "#ff0000", 10.0));
    for (const SnapLabel& l : labels) {
        bool moved = false;
        // One coordinate moved by more than 1e-6 is enough to turn the label orange. The texts
        // show four decimals, so 10.0 snapped to 10.00002 reads the same on both lines and the
        // colour alone tells them apart.
        for (std::size_t k = 0; k < 3; ++k) moved = moved || std::abs(l.raw[k] - l.snapped[k]) > 1e-6;
        step.drawables.push_back(text("raw " + triple(l.raw) + "\nproj" + triple(l.snapped), {l.at[0] + 2, l.at[1] + 2},
                                      2.4, moved ? kOrange : "#2ecc71"));
    }
    step.drawables.push_back(panel("A5 — Snap endpoints",
                                   {"points rouges = extrémités", "orange = déplacé, vert = inchangé",
                                    count(open) + " polyline(s) ouverte(s)"},
                                   u_label, v_label));
    push(std::move(step));
}

void cap_step_rect_cb(const Corners& corners, const std::vector<std::pair<Uv, Uv>>& cb_segments,
                      const std::vector<Uv>& endpoints, const std::string& u_label, const std::string& v_label,
                      const std::vector<std::pair<Uv, Xyz>>& labels, const std::vector<std::vector<Uv>>* polylines) {
    Step step;
    step.title = "A6 — Rect + cb (" + count(cb_segments.size()) + " segs)";
    // The whole rectangle is drawn first in dark grey, and its sub-segments follow in light grey,
    // so a stretch that no sub-segment covers stays dark.
    step.drawables.push_back(line({corners.begin(), corners.end()}, "#333333", 1.0, true));
    // The polylines are optional here. When given, they keep the same palette index and c1, c2...
    // numbering as in A3 and A4, so a line can be followed from step to step.
    if (polylines)
        for (std::size_t i = 0; i < polylines->size(); ++i) {
            const auto& pl = (*polylines)[i];
            if (pl.empty()) continue;
            step.drawables.push_back(line(pl, palette(i), 1.5));
            direction_arrows(step.drawables, pl, 3, 3.0, palette(i), 1.5);
            step.drawables.push_back(text("c" + std::to_string(i + 1), pl.front(), 2.2, palette(i)));
        }
    for (const auto& [a, b] : cb_segments) {
        step.drawables.push_back(line({a, b}, "#cccccc", 2.5));
        // The head sits at b and shows the direction in which the sub-segment is stored. A
        // sub-segment of no length is drawn without a head.
        if (auto head = arrowhead(a, b, 3.0, "#cccccc", 2.5)) step.drawables.push_back(std::move(*head));
    }
    step.drawables.push_back(points(endpoints, "#ff0000", 10.0));
    // The anchor is the 2D place in the face, while the text gives the 3D coordinates paired with
    // it.
    for (const auto& [at, p] : labels) step.drawables.push_back(text(triple(p), at, 2.4, "#ffff00"));
    step.drawables.push_back(panel("A6 — Rect + cb",
                                   {count(cb_segments.size()) + " sous-segment(s) du rectangle",
                                    "gris = rectangle découpé, rouge = extrémités"},
                                   u_label, v_label));
    push(std::move(step));
}

void cap_step_loops(const std::vector<std::vector<Uv>>& loops, const Corners& corners, const std::string& u_label,
                    const std::string& v_label, bool fixed_loops) {
    const std::string name = fixed_loops ? "A8 — Boucles après fix auto-intersection" : "A7 — Boucles tracées";
    Step step = start(name + " (" + count(loops.size()) + ")", corners);
    for (std::size_t i = 0; i < loops.size(); ++i) {
        std::vector<Uv> ring = loops[i];
        // The copy is closed so that the arrows also cover the edge from the last point back to
        // the first.
        if (ring.size() >= 2 && ring.front() != ring.back()) ring.push_back(ring.front());
        step.drawables.push_back(line(ring, palette(i), 2.5));
        // The eight arrows are spread by point index, not by length. A square closes to 5 points,
        // and its arrows fall on edges 1, 1, 1, 2, 2, 3, 3 and 4.
        direction_arrows(step.drawables, ring, 8, 3.0, palette(i), 2.5);
    }
    step.drawables.push_back(panel(name, {count(loops.size()) + " boucle(s)"}, u_label, v_label));
    push(std::move(step));
}

void cap_step_groups(const std::vector<RingGroup>& groups, const Corners& corners, const std::string& u_label,
                     const std::string& v_label) {
    std::size_t holes = 0;
    // The holes are summed before the step is started because the title already shows their total.
    for (const auto& g : groups) holes += g.holes.size();
    Step step = start("A9 — Groupes (" + count(groups.size()) + " ext, " + count(holes) + " trous)", corners);
    for (const auto& g : groups) {
        step.drawables.push_back(line(g.outer, "#3498db", 2.5, true));
        for (const auto& h : g.holes) step.drawables.push_back(line(h, kHoleColor, 2.0, true));
    }
    step.drawables.push_back(panel("A9 — Groupes",
                                   {count(groups.size()) + " extérieur(s), " + count(holes) + " trou(s)",
                                    "bleu = extérieur, rouge = trou"},
                                   u_label, v_label));
    push(std::move(step));
}

void tenon_step_cap_contour(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                            const std::string& v_label) {
    const auto polygons = rings_of(cap);
    // A null cap gives no polygons and area 0, and the step is still pushed, so a missing cap
    // shows as "0 ext, 0 mm²" rather than as a gap in the sequence.
    const double a = area(cap);
    Step step = start("B1 — Contour cap (" + count(polygons.size()) + " ext, " + fixed(a, 0) + " mm²)", corners);
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        step.drawables.push_back(line(ring_points(polygons[i].exterior), palette(i), 2.5, true));
        // The outer ring takes the palette colour of its polygon, while its holes use the fixed
        // hole colour and a thinner line.
        for (const auto& h : polygons[i].holes) step.drawables.push_back(line(ring_points(h), kHoleColor, 1.5, true));
    }
    step.drawables.push_back(panel("B1 — Contour cap",
                                   {count(polygons.size()) + " extérieur(s)", "aire " + fixed(a, 1) + " mm²"}, u_label,
                                   v_label));
    push(std::move(step));
}

void tenon_step_cap_polygon(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                            const std::string& v_label) {
    const double a = area(cap);
    Step step = start("B2 — Cap polygon (" + fixed(a, 0) + " mm²)", corners);
    // Only the outer rings are drawn here. The area in the title is measured on the geometry
    // itself, not on these rings, and the holes can be seen in B1.
    for (const auto& p : rings_of(cap)) step.drawables.push_back(line(ring_points(p.exterior), "#2ecc71", 2.5, true));
    step.drawables.push_back(panel("B2 — Cap polygon", {"aire " + fixed(a, 1) + " mm²"}, u_label, v_label));
    push(std::move(step));
}

void tenon_step_positions(const std::vector<Uv>& positions_2d, double half_base, const GEOSGeometry* cap,
                          const Corners& corners, const std::string& u_label, const std::string& v_label) {
    Step step = start("B3 — Positions (" + count(positions_2d.size()) + ")", corners);
    for (const auto& p : rings_of(cap)) step.drawables.push_back(line(ring_points(p.exterior), "#2ecc71", 1.5, true));
    step.drawables.push_back(points(positions_2d, kOrange, 10.0));
    // Each position gets a square of side 2 * half_base, parallel to the axes. With half_base 4
    // and centre (10, 20) it runs from (6, 16) to (14, 24), and the panel says 8.0 mm.
    // apply_tenons_to_part passes the base without the gap, so with a positive gap the sockets in
    // B4 are wider than these squares.
    for (const Uv& c : positions_2d)
        step.drawables.push_back(line({{c[0] - half_base, c[1] - half_base},
                                       {c[0] + half_base, c[1] - half_base},
                                       {c[0] + half_base, c[1] + half_base},
                                       {c[0] - half_base, c[1] + half_base}},
                                      kOrange, 1.5, true));
    step.drawables.push_back(panel("B3 — Positions",
                                   {count(positions_2d.size()) + " position(s)", "base " + fixed(2 * half_base, 1) + " mm"},
                                   u_label, v_label));
    push(std::move(step));
}

void tenon_step_footprints(const std::vector<const GEOSGeometry*>& footprints, const std::vector<Uv>& positions_2d,
                           const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                           const std::string& v_label) {
    // The list may hold nulls. The title counts the footprints that exist, and the panel sets that
    // count against the full length of the list.
    const auto present = static_cast<std::size_t>(
        std::count_if(footprints.begin(), footprints.end(), [](const GEOSGeometry* g) { return g != nullptr; }));
    Step step = start("B4 — Footprints (" + count(present) + ")", corners);
    for (const auto& p : rings_of(cap)) step.drawables.push_back(line(ring_points(p.exterior), "#2ecc71", 1.5, true));
    for (std::size_t i = 0; i < footprints.size(); ++i) {
        // A null entry is skipped without shifting the index, so a footprint keeps the colour of
        // its place in the list.
        if (!footprints[i]) continue;
        for (const auto& p : rings_of(footprints[i]))
            step.drawables.push_back(line(ring_points(p.exterior), palette(i), 2.5, true));
    }
    step.drawables.push_back(points(positions_2d, kOrange, 6.0));
    step.drawables.push_back(
        panel("B4 — Footprints", {count(present) + " / " + count(footprints.size()) + " empreinte(s)"}, u_label, v_label));
    push(std::move(step));
}

void tenon_step_diff(const GEOSGeometry* modified_cap, const GEOSGeometry* hole, int tenon_idx, const Corners& corners,
                     const std::string& u_label, const std::string& v_label) {
    const double a = area(modified_cap);
    Step step = start("B5 — Cap − trou " + std::to_string(tenon_idx) + " (" + fixed(a, 0) + " mm²)", corners);
    // Only the largest part is drawn with its holes, while the area shown covers the whole of
    // modified_cap. The two can differ when the subtraction splits the cap.
    if (const auto big = largest(modified_cap)) {
        step.drawables.push_back(line(ring_points(big->exterior), "#2ecc71", 2.5, true));
        for (const auto& h : big->holes) step.drawables.push_back(line(ring_points(h), kHoleColor, 2.0, true));
    }
    // The subtracted hole is added after the cap, so its orange outline comes later in the drawing
    // list than the edge it leaves in the cap.
    for (const auto& p : rings_of(hole)) step.drawables.push_back(line(ring_points(p.exterior), kOrange, 2.0, true));
    step.drawables.push_back(panel("B5 — Cap − trou",
                                   {"cap restant " + fixed(a, 1) + " mm²", "trou " + fixed(area(hole), 1) + " mm²",
                                    "vert = cap, rouge = trous, orange = trou soustrait"},
                                   u_label, v_label));
    push(std::move(step));
}

void tenon_step_final_poly(const GEOSGeometry* final_cap, const Corners& corners, const std::string& u_label,
                           const std::string& v_label) {
    const auto big = largest(final_cap);
    const std::size_t holes = big ? big->holes.size() : 0;
    double a = 0.0;
    if (big) {
        // largest returns rings, not a geometry, so the polygon is rebuilt to measure it. The area
        // and hole count shown here belong to the part that is drawn, whereas B8 reports on all
        // parts together.
        geom::GeosGeom poly = geom::make_polygon(big->exterior, big->holes);
        a = area(poly.get());
    }
    Step step = start("B6 — Poly final (" + fixed(a, 0) + " mm², " + count(holes) + " trou(s))", corners);
    if (big) {
        // Arrows on each edge show the direction in which the rings are stored, for the outer ring
        // and for the holes.
        ring_with_arrows(step.drawables, ring_points(big->exterior), "#3498db", 2.5, 3.0);
        for (const auto& h : big->holes) ring_with_arrows(step.drawables, ring_points(h), kHoleColor, 2.0, 2.5);
    }
    step.drawables.push_back(panel("B6 — Poly final",
                                   {"aire " + fixed(a, 1) + " mm²", count(holes) + " trou(s)",
                                    "bleu = extérieur, rouge = trous"},
                                   u_label, v_label));
    push(std::move(step));
}

void tenon_step_final_contour(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                              const std::string& v_label) {
    const auto polygons = rings_of(cap);
    std::size_t holes = 0;
    // All parts count here, not just the largest, so a cap split in two shows two outer rings and
    // the holes of both.
    for (const auto& p : polygons) holes += p.holes.size();
    Step step = start("B8 — Contour final (" + count(polygons.size()) + " ext, " + count(holes) + " trou(s))", corners);
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        ring_with_arrows(step.drawables, ring_points(polygons[i].exterior), palette(i), 2.5, 3.0);
        for (const auto& h : polygons[i].holes) ring_with_arrows(step.drawables, ring_points(h), kHoleColor, 2.0, 2.5);
    }
    step.drawables.push_back(panel("B8 — Contour final",
                                   {count(polygons.size()) + " extérieur(s), " + count(holes) + " trou(s)",
                                    "aire " + fixed(area(cap), 1) + " mm²"},
                                   u_label, v_label));
    push(std::move(step));
}

}  // namespace morcela::surfacic::tenon_debug

namespace morcela::surfacic::tenon_debug {

namespace {

// Edges used by one triangle (open) and by more than two (non-manifold), as 3D segments.
struct EdgeSets {
    // Edges used by exactly two triangles are the regular case and go in neither list.
    std::vector<std::array<Xyz, 2>> open, non_manifold;
};

EdgeSets edge_sets(const geom::IndexedMesh& m) {
    // Edges are counted by vertex index, not by position: two vertices at the same place but with
    // different indices make a seam that looks open.
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            // The pair is stored low index first, so both directions of an edge share one entry.
            // Triangles (0, 1, 2) and (2, 1, 3) use edge 1-2 twice and their other four edges
            // once, which gives four open edges.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    EdgeSets out;
    auto xyz = [&](int i) { return Xyz{m.V(i, 0), m.V(i, 1), m.V(i, 2)}; };
    for (const auto& [e, n] : uses) {
        // The pair is ordered, so testing the low index against 0 and the high one against the row
        // count covers both. Without it xyz would read outside V.
        if (e.first < 0 || e.second >= m.V.rows()) continue;
        if (n == 1) out.open.push_back({xyz(e.first), xyz(e.second)});
        else if (n > 2) out.non_manifold.push_back({xyz(e.first), xyz(e.second)});
    }
    return out;
}

Drawable mesh_drawable(const geom::IndexedMesh& m, const std::string& color, double opacity) {
    Drawable d;
    d.kind = Drawable::Kind::Mesh;
    d.color = color;
    d.opacity = opacity;
    // The vertices are copied in their original order, so the indices of the triangles stay valid
    // as they are.
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) d.points.push_back({m.V(i, 0), m.V(i, 1), m.V(i, 2)});
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) d.triangles.push_back({m.F(f, 0), m.F(f, 1), m.F(f, 2)});
    return d;
}

void add_segments(std::vector<Drawable>& out, const std::vector<std::array<Xyz, 2>>& segments, const std::string& color,
                  double width) {
    // Each segment becomes a drawable of its own, because the points of one Line drawable would be
    // joined into a single path.
    for (const auto& s : segments) {
        Drawable d;
        d.kind = Drawable::Kind::Line;
        d.points = {s[0], s[1]};
        d.color = color;
        d.width = width;
        out.push_back(std::move(d));
    }
}

}  // namespace

void engrave_step_face(const std::vector<Uv>& exterior, const std::vector<std::vector<Uv>>& holes) {
    std::vector<Drawable> d;
    d.push_back(line(exterior, "#ffffff", 2.0, true));
    for (const auto& h : holes) d.push_back(line(h, kOrange, 1.5, true));
    engrave_step("1. Face (ext blanc, trous tenons orange)", std::move(d));
}

void engrave_step_placement(const GEOSGeometry* usable, const std::vector<geom::PolygonRings>& letters) {
    std::vector<Drawable> d;
    // A null usable zone simply adds no cyan rings, and the letters are still shown.
    for (const auto& p : rings_of(usable)) {
        d.push_back(line(ring_points(p.exterior), "#00ffff", 1.5, true));
        for (const auto& h : p.holes) d.push_back(line(ring_points(h), "#00ffff", 1.0, true));
    }
    for (const auto& l : letters) {
        d.push_back(line(ring_points(l.exterior), "#ff0000", 1.5, true));
        for (const auto& h : l.holes) d.push_back(line(ring_points(h), "#ff0000", 1.0, true));
    }
    engrave_step("2. Zone utilisable (cyan) + texte placé (jaune)", std::move(d));
}

void engrave_step_triangulation(const geom::IndexedMesh& cap, int u_idx, int v_idx, int fixed_idx, double plane) {
    // Flat triangles are split by their height along the fixed axis: those on the face plane go to
    // rest, and those at another height go to floors.
    Drawable floors, rest;
    floors.kind = rest.kind = Drawable::Kind::Mesh;
    floors.wireframe = rest.wireframe = true;
    floors.color = "#ff0000";
    rest.color = "#888888";
    floors.width = rest.width = 0.8;
    for (Eigen::Index f = 0; f < cap.F.rows(); ++f) {
        // hi starts at minus infinity because lo is initialised first in the same declaration, so
        // the first vertex sets both.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int k = 0; k < 3; ++k) {
            const double w = cap.V(cap.F(f, k), fixed_idx);
            lo = std::min(lo, w);
            hi = std::max(hi, w);
        }
        // With a plane at 50, heights 50, 50, 50 go to rest and 49.5, 49.5, 49.5 to floors, while
        // 50, 50, 49.5 spans 0.5 and is skipped. Seen along the fixed axis, an upright wall would
        // only add a line.
        if (hi - lo > 1e-6) continue;  // a letter wall
        Drawable& into = std::abs(lo - plane) <= 1e-6 ? rest : floors;
        // The corners are copied for each triangle rather than shared, so the new triangle refers
        // to the three points that follow the current end of the list.
        const int base = static_cast<int>(into.points.size());
        for (int k = 0; k < 3; ++k)
            into.points.push_back({cap.V(cap.F(f, k), u_idx), cap.V(cap.F(f, k), v_idx), 0.0});
        into.triangles.push_back({base, base + 1, base + 2});
    }
    engrave_step("3. Triangulation 2D — fond gravé (rouge) vs remainder (gris)", {std::move(rest), std::move(floors)});
}

void engrave_step_borders(const geom::IndexedMesh& piece_without_cap, const geom::IndexedMesh& cap) {
    std::vector<Drawable> d;
    d.push_back(mesh_drawable(piece_without_cap, "#aaaaaa", 0.3));
    // The open edges of the piece are drawn wide and those of the cap thin and later, so both can
    // be seen where they coincide. An edge in one colour alone marks a place where the two borders
    // do not meet.
    add_segments(d, edge_sets(piece_without_cap).open, "#ff00ff", 3.0);
    add_segments(d, edge_sets(cap).open, "#00ff00", 1.5);
    engrave_step("4. Bord pièce (magenta) vs bord cap gravé (vert) — doivent coïncider", std::move(d));
}

void engrave_step_result(const geom::IndexedMesh& welded) {
    std::vector<Drawable> d;
    d.push_back(mesh_drawable(welded, "#aaaaaa", 0.3));
    // The edge sets are computed once and used for both colours. A closed mesh whose edges each
    // have two triangles adds no coloured segment.
    const EdgeSets edges = edge_sets(welded);
    add_segments(d, edges.open, "#ff0000", 3.0);
    add_segments(d, edges.non_manifold, "#0000ff", 3.0);
    engrave_step("5. Résultat soudé — trous (rouge) + non-manifold (bleu)", std::move(d));
}

}  // namespace morcela::surfacic::tenon_debug
