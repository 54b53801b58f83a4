/*
 * Turns brush strokes and changed face colours into paint strings, one per triangle, with the
 * palette that numbers their states; state 0 is the base colour. Faces are worked on in their own
 * (u, v) coordinates, where a whole face has area 0.5: stroke pieces become leaves, what they
 * leave of the layer below becomes more leaves, and the leaf set is encoded. One path builds
 * strings for a mesh alone, one updates an existing table in fixed steps, and one adopts a mesh's
 * faces into a table. Workers write to slots of their own face or triangle, and failures are
 * logged.
 */
#include "colorize/table_payload.hpp"

#include "colorize/stroke_strings.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/geos_ops.hpp"
#include "paint/paint_codec.hpp"
#include "paint/paint_layer.hpp"
#include "paint/piece_fine.hpp"
#include "paint/subregion_encoder.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace morcela::colorize {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.table_payload"); }

GEOSContextHandle_t ctx() { return geom::geos_context(); }

using Tri3 = std::array<Eigen::Vector3d, 3>;

std::string overflow_text(int n) {
    return std::to_string(n) + " colours exceed the " + std::to_string(MAX_FILAMENTS) + " filament limit";
}

// Progress has no say in the result: what the callback throws is dropped, and a fraction outside 0
// to 1 is clamped.
void report(const Progress& progress, double f) {
    if (!progress) return;
    try {
        progress(std::clamp(f, 0.0, 1.0));
    } catch (...) {
    }
}

// Stroke pieces are read by the workers; the shared whole-face region by several at once.
void fill_envelopes(const BrushRegions& regions) {
    fill_envelope(_domain_poly());
    for (const FaceRegions& fr : regions)
        for (const RegionPiece& p : fr.pieces) fill_envelope(p.geom);
}

// The same for the faces the workers will read only.
void fill_envelopes(const std::vector<const FaceRegions*>& faces) {
    fill_envelope(_domain_poly());
    for (const FaceRegions* fr : faces)
        for (const RegionPiece& p : fr->pieces) fill_envelope(p.geom);
}

Tri3 soup_face(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, Eigen::Index f) {
    return {pts.row(faces(f, 0)).transpose(), pts.row(faces(f, 1)).transpose(), pts.row(faces(f, 2)).transpose()};
}

// With xform the corners go from the table's frame to that of the session faces: the 3x3 part is
// applied first, then the shift in the last column is added.
Tri3 table_tri(const paint::PaintTable& table, Eigen::Index k, const std::optional<Eigen::Matrix4d>& xform) {
    Tri3 t{table.verts.row(table.faces(k, 0)).transpose(), table.verts.row(table.faces(k, 1)).transpose(),
           table.verts.row(table.faces(k, 2)).transpose()};
    if (xform)
        for (auto& p : t) p = xform->topLeftCorner<3, 3>() * p + xform->topRightCorner<3, 1>();
    return t;
}

// A ring that GEOS calls invalid goes through a zero-width buffer, the usual GEOS way to rebuild a
// polygon, since the boolean operations need valid input. The result can be empty then.
geom::GeosGeom uv_polygon(const UvTri& t) {
    geom::Ring ring(3, 2);
    ring << t[0][0], t[0][1], t[1][0], t[1][1], t[2][0], t[2][1];
    geom::GeosGeom g = geom::make_polygon(ring);
    if (!geom::is_valid(g.get())) g = geom::buffer(g.get(), 0.0, 8);
    return g;
}

// Half the cross product of two edges, without its sign, so the winding of the triangle does not
// matter.
double uv_tri_area(const UvTri& t) {
    return 0.5 * std::abs((t[1][0] - t[0][0]) * (t[2][1] - t[0][1]) - (t[1][1] - t[0][1]) * (t[2][0] - t[0][0]));
}

// Areas per state in order of first entry; ties of the largest go to the first entered.
struct StateAreas {
    std::vector<std::pair<int, double>> areas;
    void add(int state, double a) {
        for (auto& [s, v] : areas)
            if (s == state) {
                v += a;
                return;
            }
        areas.emplace_back(state, a);
    }
    // The strict comparison keeps the first entered state on a tie. Starting from -1 lets a state
    // with area 0 win, and without entries the answer is 0, the base colour.
    int dominant() const {
        int best = 0;
        double best_a = -1.0;
        for (const auto& [s, v] : areas)
            if (v > best_a) {
                best = s;
                best_a = v;
            }
        return best;
    }
};

std::shared_ptr<const paint::LeafSet> leaf_set(const std::vector<paint::UvLeaf>& leaves) {
    return std::make_shared<const paint::LeafSet>(leaves);
}

// Appends the triangles of g as leaves of state.
double add_leaves(const GEOSGeometry* g, int state, std::vector<paint::UvLeaf>& out) {
    // The sum is taken from the triangles just added, so it measures what the leaves show and not
    // g itself.
    double a = 0.0;
    for (const UvTri& t : _triangulate_geom(g)) {
        out.push_back({t, state});
        a += uv_tri_area(t);
    }
    return a;
}

double add_leaves(const Region& r, int state, std::vector<paint::UvLeaf>& out) {
    // The shared whole-face region is a single leaf of area 0.5 and needs no triangulation.
    if (is_domain(r)) {
        out.push_back({_DOMAIN_UV, state});
        return 0.5;
    }
    return add_leaves(r->get(), state, out);
}

// from minus each region in turn, snapped once at the end (from itself when nothing is cut):
// the snap rounding costs far more than a difference.
geom::GeosGeom subtract_all(const GEOSGeometry* from, const std::vector<const GEOSGeometry*>& cut) {
    // g owns each intermediate result and cur only borrows it. A new difference is complete before
    // the assignment frees the old one, so cur stays valid while GEOS reads it.
    geom::GeosGeom g;
    const GEOSGeometry* cur = from;
    for (const GEOSGeometry* c : cut) {
        // Once nothing is left, further cuts cannot change the result.
        if (geom::is_empty(cur)) break;
        g = geom::geos_checked(GEOSDifference_r(ctx(), cur, c), "difference");
        cur = g.get();
    }
    // No cut was made, so from is copied as it is, without the snap, and the caller owns the copy.
    if (!g) return geom::geos_checked(GEOSGeom_clone_r(ctx(), from), "clone");
    return _snap(g.get());
}

// A leaf triangle minus the regions; the whole face is the shared domain polygon (the same
// ring), not built and checked again.
geom::GeosGeom leaf_rest(const UvTri& uv, const std::vector<const GEOSGeometry*>& cut) {
    if (uv == _DOMAIN_UV) return subtract_all(_domain_poly()->get(), cut);
    return subtract_all(uv_polygon(uv).get(), cut);
}

// Slivers below _AREA_EPS, such as rounding leaves along a cut, count as nothing and add no
// leaves.
bool big_enough(const GEOSGeometry* g) { return !geom::is_empty(g) && geom::area(g) >= _AREA_EPS; }

// The string of one face: its stroke pieces with a known state over the under-layer.
std::optional<EncodedFace> encode_face(const std::vector<RegionPiece>& pieces, const std::map<Rgb, int>& state_of,
                                       double edge_mm, double target_mm, const std::vector<paint::UvLeaf>* under) {
    // Pieces without geometry or with a colour outside state_of are dropped. With none left the
    // face gets no string, which the callers take as leaving the face alone.
    std::vector<std::pair<const RegionPiece*, int>> kept;
    for (const RegionPiece& p : pieces) {
        const auto it = state_of.find(p.rgb);
        if (it != state_of.end() && p.geom) kept.emplace_back(&p, it->second);
    }
    if (kept.empty()) return std::nullopt;
    // A face under one whole stroke is one leaf of its state: no boolean, no tree.
    if (kept.size() == 1 && is_domain(kept.front().first->geom))
        return EncodedFace{paint::encode_paint_state(kept.front().second), kept.front().second};
    // State 0 is entered first with no area, so it wins ties: a stroke over 0.25 of the face's
    // 0.5, with the other 0.25 unpainted, gives dominant 0.
    StateAreas areas;
    areas.add(0, 0.0);
    std::vector<paint::UvLeaf> leaves;
    for (const auto& [p, s] : kept) {
        const double a = add_leaves(p->geom, s, leaves);
        if (a > 0.0) areas.add(s, a);
    }
    std::vector<const GEOSGeometry*> cut;
    double covered = 0.0;
    for (const auto& [p, s] : kept) {
        cut.push_back(p->geom->get());
        // The sum is the covered area only because the pieces are disjoint; overlapping pieces
        // would be counted twice and could seem to fill the face.
        covered += is_domain(p->geom) ? 0.5 : geom::area(p->geom->get());
    }
    const std::vector<paint::UvLeaf> whole{{_DOMAIN_UV, 0}};
    // Disjoint pieces that fill the face leave no under-layer (no boolean needed to know it).
    const bool filled = covered >= 0.5 - 1e-12;
    // Without under, the layer below is one whole leaf of state 0. With it, each old leaf keeps
    // its state on the part the strokes leave, so earlier paint stays around a new stroke.
    for (const paint::UvLeaf& leaf : filled ? std::vector<paint::UvLeaf>{} : under ? *under : whole) {
        try {
            geom::GeosGeom rest = leaf_rest(leaf.uv, cut);
            if (!big_enough(rest.get())) continue;
            areas.add(leaf.state, add_leaves(rest.get(), leaf.state, leaves));
        } catch (const std::exception& e) {
            logger().debug("under leaf skipped: ", e.what());
        }
    }
    // An edge of 8 mm with a target of 0.5 mm asks for depth 4, and the encoder gets the target as
    // a fraction of the edge, 0.0625. The floor of 1e-9 avoids a division by zero on a face
    // without extent.
    const int depth = face_depth(edge_mm, target_mm);
    EncodedFace out;
    out.str = paint::encode_subregion(_DOMAIN_UV, leaf_set(leaves), {}, depth, target_mm / std::max(edge_mm, 1e-9));
    out.dominant = areas.dominant();
    return out;
}

// Each stroke face encoded by itself over its own colour (no under-layer), the faces on every
// worker; its string stored at the face, its PLY colour the dominant stroke colour when a stroke
// dominates. Failures are logged and leave the face as it was.
void encode_faces_alone(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, const BrushRegions& regions,
                        const std::map<Rgb, int>& state_of, const std::vector<Rgb>& palette, double target_mm,
                        const Progress& progress, const StrokeStrings* known, std::vector<std::string>& strings,
                        std::vector<Rgb>& ply_rgb) {
    const auto n = static_cast<std::size_t>(faces.rows());
    std::vector<const FaceRegions*> todo;
    // Ids outside the mesh and faces without pieces are left out here, so the steps below can
    // index faces, strings and ply_rgb without testing again.
    for (const FaceRegions& fr : regions)
        if (fr.face >= 0 && static_cast<std::size_t>(fr.face) < n && !fr.pieces.empty()) todo.push_back(&fr);
    report(progress, 0.0);
    std::vector<std::optional<EncodedFace>> encoded(todo.size());
    // Faces encoded ahead are taken as they are; the others are encoded here.
    if (known)
        core::parallel_ranges(todo.size(), 4096, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i) {
                const FaceRegions& fr = *todo[i];
                encoded[i] =
                    known->find(fr.face, fr.pieces, state_of, longest_edge(soup_face(pts, faces, fr.face)), target_mm);
            }
        });
    // Only faces not found ahead go to for_each_item, so its progress counts real encoding work.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < todo.size(); ++i)
        if (!encoded[i]) missing.push_back(i);
    if (known) logger().debug(todo.size() - missing.size(), " of ", todo.size(), " stroke faces encoded ahead");
    std::vector<const FaceRegions*> to_encode;
    to_encode.reserve(missing.size());
    for (const std::size_t i : missing) to_encode.push_back(todo[i]);
    // Faces found ahead need no envelope, since find compares their regions by address and runs no
    // GEOS call on them.
    fill_envelopes(to_encode);
    for_each_item(missing.size(), progress, [&](std::size_t m) {
        const std::size_t i = missing[m];
        const FaceRegions& fr = *todo[i];
        try {
            encoded[i] = encode_face(fr.pieces, state_of, longest_edge(soup_face(pts, faces, fr.face)), target_mm,
                                     nullptr);
        } catch (const std::exception& e) {
            logger().warning("face ", fr.face, " not encoded: ", e.what());
        }
    });
    for (std::size_t i = 0; i < todo.size(); ++i) {
        // Empty after a failure, or when no piece had a known state; the string and colour the
        // caller put in then stay.
        if (!encoded[i]) continue;
        const auto f = static_cast<std::size_t>(todo[i]->face);
        strings[f] = std::move(encoded[i]->str);
        // State s is palette[s - 1], so state_of must number the colours by their place in this
        // palette. Dominant 0 keeps the face's own colour.
        if (encoded[i]->dominant > 0) ply_rgb[f] = palette[static_cast<std::size_t>(encoded[i]->dominant - 1)];
    }
}

// The first index + 1 of each palette colour.
std::map<Rgb, int> states_of(const std::vector<Rgb>& palette) {
    std::map<Rgb, int> out;
    // A colour that the palette holds at both 0 and 2 gets state 1, because try_emplace ignores
    // the later entry.
    for (std::size_t i = 0; i < palette.size(); ++i) out.try_emplace(palette[i], static_cast<int>(i) + 1);
    return out;
}

// State 0 and numbers past the end of the palette, which a string decoded from the table might
// hold, fall back to base.
Rgb palette_colour(const std::vector<Rgb>& palette, int state, const Rgb& base) {
    return state >= 1 && static_cast<std::size_t>(state) <= palette.size() ? palette[static_cast<std::size_t>(state - 1)]
                                                                            : base;
}

std::vector<Rgb> table_palette(const paint::PaintTable& t) { return {t.palette.begin(), t.palette.end()}; }

}  // namespace

// n is the number of colours needed in all. colors is what the thrower lists: the ones past the
// limit for a new table, the newly wanted ones for an existing table.
PaletteOverflow::PaletteOverflow(int n_, std::vector<Rgb> colors_)
    : InputError(overflow_text(n_)), n(n_), colors(std::move(colors_)) {}

double longest_edge(const std::array<Eigen::Vector3d, 3>& t) {
    return std::max({(t[1] - t[0]).norm(), (t[2] - t[1]).norm(), (t[0] - t[2]).norm()});
}

// Runs the same encoder as the table builders with no layer below, so a string made ahead can take
// the place of one that encode_faces_alone would make.
std::optional<EncodedFace> encode_stroke_face(const std::vector<RegionPiece>& pieces, const std::map<Rgb, int>& state_of,
                                              double edge_mm, double target_mm) {
    return encode_face(pieces, state_of, edge_mm, target_mm, nullptr);
}

// The number of halvings that bring the edge down to the target: 10 mm at 0.3 mm is a ratio of
// 33.3, log2 gives 5.06, so 6. An edge within the target, or a target of 0 or less, gives 1; long
// edges stop at _MAX_DEPTH.
int face_depth(double edge_mm, double target_mm) {
    int depth = 1;
    if (target_mm > 0.0 && edge_mm > target_mm) depth = static_cast<int>(std::ceil(std::log2(edge_mm / target_mm)));
    return std::clamp(depth, 1, _MAX_DEPTH);
}

std::vector<std::string> table_strings(const paint::PaintTable& table) {
    std::vector<std::string> out(table.rows());
    // A triangle without a paint string gets an empty one, so that the list has one entry per
    // table row.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = paint::paint_string(table, i).value_or("");
    return out;
}

// The order of first appearance is the state numbering of a new table. StrokeStrings::encode
// counts in the same order, so strings made ahead from the same pieces in the same order fit
// without renumbering.
std::vector<Rgb> stroke_colours(const BrushRegions& regions) {
    std::vector<Rgb> out;
    for (const FaceRegions& fr : regions)
        for (const RegionPiece& p : fr.pieces)
            if (std::find(out.begin(), out.end(), p.rgb) == out.end()) out.push_back(p.rgb);
    return out;
}

// Takes no earlier table. Stroke colours get the first palette places, because the strings hold
// their states; the base colours behind them appear in no string made here.
NewTablePayload build_new_table_payload(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                                        const std::vector<Rgb>& face_rgb, const BrushRegions& regions,
                                        int max_filaments, double target_mm, const Progress& progress,
                                        const StrokeStrings* known) {
    const std::size_t n = static_cast<std::size_t>(faces.rows());
    if (face_rgb.size() != n) throw std::invalid_argument("one session colour per face is needed");
    const std::vector<Rgb> strokes = stroke_colours(regions);
    // Checked before the encoding starts. With 18 stroke colours and a limit of 16, the exception
    // says 18 and carries the last two.
    if (static_cast<int>(strokes.size()) > max_filaments)
        throw PaletteOverflow(static_cast<int>(strokes.size()),
                              {strokes.begin() + max_filaments, strokes.end()});
    NewTablePayload out;
    out.palette = strokes;
    // Frequent base colours fill the palette, so the exact export has a filament for them.
    std::map<Rgb, std::size_t> counts;
    std::vector<Rgb> first_seen;
    // The count is 0 only at a colour's first face, so first_seen holds each colour once, in face
    // order.
    for (const Rgb& c : face_rgb)
        if (counts[c]++ == 0) first_seen.push_back(c);
    // Equally frequent colours stay in the order of their first face, so the palette follows from
    // the input alone.
    std::stable_sort(first_seen.begin(), first_seen.end(),
                     [&](const Rgb& a, const Rgb& b) { return counts[a] > counts[b]; });
    for (const Rgb& c : first_seen) {
        // Base colours that no longer fit are left out without an error: with 3 stroke colours and
        // a limit of 4, only the most frequent other colour gets in.
        if (static_cast<int>(out.palette.size()) >= max_filaments) break;
        if (std::find(out.palette.begin(), out.palette.end(), c) == out.palette.end()) out.palette.push_back(c);
    }
    std::map<Rgb, int> state_of;
    for (std::size_t k = 0; k < strokes.size(); ++k) state_of[strokes[k]] = static_cast<int>(k) + 1;
    // Faces without strokes keep this empty string and their session colour.
    out.strings.assign(n, "");
    out.ply_rgb = face_rgb;
    encode_faces_alone(pts, faces, regions, state_of, out.palette, target_mm, progress, known, out.strings,
                       out.ply_rgb);
    report(progress, 1.0);
    return out;
}

// A spot check that src_tri fits the table: each sampled face must equal its triangle or, if
// allow_subregion is set, have a footprint in it. The first misfit, a triangle id past the table
// or an exception gives false.
bool faces_match_whole(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                       const std::vector<std::int32_t>& src_tri, const paint::PaintTable& table,
                       const std::optional<Eigen::Matrix4d>& xform, int n_samples, double tol, bool allow_subregion) {
    try {
        std::vector<Eigen::Index> prov;
        for (std::size_t f = 0; f < src_tri.size() && static_cast<Eigen::Index>(f) < faces.rows(); ++f)
            if (src_tri[f] >= 0) prov.push_back(static_cast<Eigen::Index>(f));
        // Without a linked face there is nothing to compare, and the answer is allow_subregion
        // itself.
        if (prov.empty()) return allow_subregion;
        // 1000 linked faces with n_samples 64 give a step of 15, so entries 0, 15 and so on up to
        // 945 of prov are tested, and then the counter stops the loop. With fewer faces than
        // samples the step is 1.
        const std::size_t step = std::max<std::size_t>(1, prov.size() / static_cast<std::size_t>(std::max(n_samples, 1)));
        std::size_t checked = 0;
        for (std::size_t i = 0; i < prov.size() && checked < static_cast<std::size_t>(n_samples); i += step, ++checked) {
            const Eigen::Index f = prov[i];
            const Eigen::Index k = src_tri[static_cast<std::size_t>(f)];
            if (k >= table.faces.rows()) return false;
            const Tri3 face = soup_face(pts, faces, f);
            const Tri3 tri = table_tri(table, k, xform);
            if (paint::_whole_face(face, tri, tol)) continue;
            if (allow_subregion && paint::_face_subregion_uv(face, tri, tol)) continue;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logger().warning("link check failed: ", e.what());
        return false;
    }
}

namespace {

// One table update: each step fills what the next ones read.
struct TableUpdate {
    TableUpdate(const paint::PaintTable& table, const std::vector<std::int32_t>& src_tri, const std::vector<Rgb>& face_rgb,
                const std::vector<Rgb>& face_rgb0, const BrushRegions& regions, const Eigen::MatrixX3d& pts,
                const Eigen::MatrixX3i& faces, double target_mm, const std::optional<Eigen::Matrix4d>& xform,
                const Progress& progress)
        : table(table), src_tri(src_tri), face_rgb(face_rgb), face_rgb0(face_rgb0), regions(regions), pts(pts),
          faces(faces), target_mm(target_mm), xform(xform), progress(progress), n(static_cast<std::size_t>(faces.rows())),
          n_tri(table.faces.rows()) {}

    // These are references to the caller's data, not copies, so the data must outlive this object;
    // build_table_update_payload keeps it as a local variable.
    const paint::PaintTable& table;
    const std::vector<std::int32_t>& src_tri;
    const std::vector<Rgb>& face_rgb;
    const std::vector<Rgb>& face_rgb0;
    const BrushRegions& regions;
    const Eigen::MatrixX3d& pts;
    const Eigen::MatrixX3i& faces;
    const double target_mm;
    const std::optional<Eigen::Matrix4d>& xform;
    const Progress& progress;
    const std::size_t n;
    const Eigen::Index n_tri;

    std::vector<char> ok;  // faces whose OK colour changed
    std::vector<std::size_t> ok_faces;
    // Points into regions. It lists only faces inside the mesh that have pieces, and the later
    // steps use it as the test for a stroke face.
    std::map<std::int64_t, const FaceRegions*> strokes;
    UpdatePayload out;
    std::map<Rgb, int> state_of;
    std::vector<Rgb> fresh;
    std::vector<Rgb> base;
    // char and not bool: workers set the entries of different triangles at once, and the packed
    // bits of a vector<bool> would share memory.
    std::vector<char> changed;  // per table triangle
    std::vector<std::size_t> touched, to_adopt;
    std::vector<char> whole;  // faces that are their table triangle
    // From a triangle to the faces cut out of it, each with its corners in the triangle's (u, v).
    std::map<Eigen::Index, std::vector<std::pair<std::size_t, UvTri>>> groups;
    std::size_t no_footprint = 0;
    std::vector<std::vector<const FaceRegions*>> by_triangle;
    std::size_t whole_stroked = 0, group_faces = 0;
    double work = 1.0;

    // Turns a step's own 0 to 1 into its part of the whole: with 30 triangle tasks and 10 groups,
    // half of the groups gives (30 + 5) / 40 = 0.875. work is copied in, so it must be set before
    // this is called.
    Progress share(double base_done, double count) const {
        return [&progress = progress, base_done, count, work = work](double f) {
            report(progress, (base_done + f * count) / work);
        };
    }

    void select_faces() {
        ok.assign(n, 0);
        // A face with the same colour in face_rgb and face_rgb0 counts as untouched, unless
        // strokes reach it.
        for (std::size_t f = 0; f < n; ++f)
            if (face_rgb[f] != face_rgb0[f]) {
                ok[f] = 1;
                ok_faces.push_back(f);
            }
        for (const FaceRegions& fr : regions)
            if (!fr.pieces.empty() && fr.face >= 0 && static_cast<std::size_t>(fr.face) < n) strokes.emplace(fr.face, &fr);
    }

    // Palette growth: OK colours by face, then stroke colours, each once.
    void grow_palette(int max_filaments) {
        out.palette = table_palette(table);
        state_of = states_of(out.palette);
        // A colour already in the table's palette keeps its state and is not added again, so a
        // recoloured face and a stroke can share one entry.
        auto want = [&](const Rgb& c) {
            if (!state_of.count(c) && std::find(fresh.begin(), fresh.end(), c) == fresh.end()) fresh.push_back(c);
        };
        for (std::size_t f : ok_faces) want(face_rgb[f]);
        for (const FaceRegions& fr : regions)
            if (strokes.count(fr.face))
                for (const RegionPiece& p : fr.pieces) want(p.rgb);
        // Thrown before any string is made. The exception carries each new colour here, not just
        // those past the limit.
        if (static_cast<int>(out.palette.size() + fresh.size()) > max_filaments)
            throw PaletteOverflow(static_cast<int>(out.palette.size() + fresh.size()), fresh);
        // The size after the push is the state: behind a palette of 3, the first new colour gets
        // 4. Appending leaves the older numbers alone, so the table's strings keep their meaning.
        for (const Rgb& c : fresh) {
            out.palette.push_back(c);
            state_of.emplace(c, static_cast<int>(out.palette.size()));
        }
        // The work starts from the table's own strings, and the steps below overwrite those of the
        // triangles they change.
        out.strings = table_strings(table);
        out.ply_rgb = face_rgb;
        base.assign(table.base_rgb.begin(), table.base_rgb.end());
        changed.assign(static_cast<std::size_t>(n_tri), 0);
    }

    // Classify the touched faces: whole table triangles, footprints in one, or to adopt.
    void classify_touched() {
        touched = ok_faces;
        whole.assign(n, 0);
        for (const auto& [f, fr] : strokes) touched.push_back(static_cast<std::size_t>(f));
        // A face can be both recoloured and stroked; it is kept once. The sorted order also passes
        // on to to_adopt and to the faces within a group.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (std::size_t f : touched) {
            const std::int32_t k = src_tri[f];
            const bool stroked = strokes.count(static_cast<std::int64_t>(f)) > 0;
            // There is no triangle in the table to change. A stroke face is adopted as a new one;
            // a face that is only recoloured already has its colour in ply_rgb.
            if (k < 0 || k >= n_tri) {
                if (stroked) to_adopt.push_back(f);
                continue;
            }
            const Tri3 face = soup_face(pts, faces, static_cast<Eigen::Index>(f));
            const Tri3 tri = table_tri(table, k, xform);
            double diff = 0.0;
            // The largest coordinate difference, corner by corner in stored order. The same
            // triangle listed from another corner does not count as whole and goes on to the
            // footprint test.
            for (int v = 0; v < 3; ++v) diff = std::max(diff, (face[static_cast<std::size_t>(v)] - tri[static_cast<std::size_t>(v)]).cwiseAbs().maxCoeff());
            if (diff <= 0.001) {
                whole[f] = 1;
                continue;
            }
            if (auto fp = paint::_face_subregion_uv(face, tri)) {
                groups[k].emplace_back(f, *fp);
            } else {
                // Only the first five are logged one by one; finish logs the total.
                if (no_footprint < 5) logger().debug("face ", f, " has no footprint in triangle ", k);
                ++no_footprint;
                if (stroked) to_adopt.push_back(f);
            }
        }
    }

    // OK-only whole faces: one leaf of the OK colour.
    void encode_ok_whole_faces() {
        // The single leaf replaces the whole string, earlier paint of the triangle included.
        // Recoloured faces that also have strokes wait for the next step, which lays the strokes
        // over the new colour.
        for (std::size_t f : touched)
            if (whole[f] && ok[f] && !strokes.count(static_cast<std::int64_t>(f))) {
                const auto k = static_cast<std::size_t>(src_tri[f]);
                out.strings[k] = paint::encode_paint_state(state_of.at(face_rgb[f]));
                changed[k] = 1;
            }
    }

    // Whole stroke faces, in map order; the faces of one triangle in one task, since each
    // builds on the string the one before left.
    void encode_whole_stroke_faces() {
        {
            // Maps a triangle to the index of its task in by_triangle, which is the size of that
            // list before the new task is added.
            std::map<std::size_t, std::size_t> task_of;
            for (const FaceRegions& fr : regions) {
                if (!strokes.count(fr.face)) continue;
                const auto f = static_cast<std::size_t>(fr.face);
                if (!whole[f]) continue;
                const auto [it, fresh_task] = task_of.try_emplace(static_cast<std::size_t>(src_tri[f]), by_triangle.size());
                if (fresh_task) by_triangle.emplace_back();
                by_triangle[it->second].push_back(&fr);
            }
        }
        for (const auto& task : by_triangle) whole_stroked += task.size();
        // At least 1, since share divides by it, and set before the first call of share below.
        work = static_cast<double>(std::max<std::size_t>(1, by_triangle.size() + groups.size()));
        report(progress, 0.0);
        // This covers the pieces for the group and adoption steps too, which read them on the
        // workers and fill no envelopes themselves.
        fill_envelopes(regions);
        for_each_item(by_triangle.size(), share(0.0, static_cast<double>(by_triangle.size())), [&](std::size_t t) {
            for (const FaceRegions* fr : by_triangle[t]) {
                const auto f = static_cast<std::size_t>(fr->face);
                const auto k = static_cast<std::size_t>(src_tri[f]);
                std::vector<paint::UvLeaf> under;
                try {
                    // A recoloured face starts from one whole leaf of its new colour. Otherwise
                    // the strokes go over the paint the triangle has now, which may come from the
                    // face before it in this task.
                    if (ok[f])
                        under.push_back({_DOMAIN_UV, state_of.at(face_rgb[f])});
                    else
                        under = paint::decode_leaves_uv(out.strings[k]);
                } catch (const std::exception& e) {
                    logger().warning("triangle ", k, " not decoded: ", e.what());
                    // Without its old layer the face is not encoded, and the triangle's string
                    // stays as it was.
                    continue;
                }
                try {
                    const auto enc = encode_face(fr->pieces, state_of, longest_edge(soup_face(pts, faces, fr->face)),
                                                 target_mm, &under);
                    if (!enc) continue;
                    out.strings[k] = enc->str;
                    changed[k] = 1;
                    // Dominant 0 means that the unpainted part is the largest, so the face shows
                    // the base colour of its triangle.
                    out.ply_rgb[f] = palette_colour(out.palette, enc->dominant, base[k]);
                } catch (const std::exception& e) {
                    logger().warning("face ", f, " not encoded: ", e.what());
                }
            }
        });
    }

    // Triangle groups: faces cut out of one table triangle; one task per triangle.
    void encode_triangle_groups() {
        // Pointers to the map's entries, which do not move, so that a worker can reach a group by
        // its index.
        std::vector<const std::pair<const Eigen::Index, std::vector<std::pair<std::size_t, UvTri>>>*> group_list;
        for (const auto& g : groups) {
            group_list.push_back(&g);
            group_faces += g.second.size();
        }
        for_each_item(group_list.size(), share(static_cast<double>(by_triangle.size()), static_cast<double>(group_list.size())),
                  [&](std::size_t item) {
            const auto& [k, members] = *group_list[item];
            const auto ku = static_cast<std::size_t>(k);
            std::vector<paint::UvLeaf> current;
            try {
                // Read from out.strings and not from the table, so that what the whole-face steps
                // wrote for this triangle is the layer below the group.
                current = paint::decode_leaves_uv(out.strings[ku]);
            } catch (const std::exception& e) {
                logger().warning("triangle ", k, " not decoded: ", e.what());
                // The string stays as it was, so the faces return to their earlier colours and
                // ply_rgb shows no change that the table lacks.
                for (const auto& [f, fp] : members) out.ply_rgb[f] = face_rgb0[f];
                return;
            }
            try {
                std::vector<std::pair<geom::GeosGeom, int>> pieces;
                for (const auto& [f, fp] : members) {
                    geom::GeosGeom foot = uv_polygon(fp);
                    // (u, v) of the face to (u, v) of the triangle: F0 + u (F1 - F0) + v (F2 - F0).
                    const double m[6] = {fp[1][0] - fp[0][0], fp[2][0] - fp[0][0], fp[1][1] - fp[0][1],
                                         fp[2][1] - fp[0][1], fp[0][0], fp[0][1]};
                    // As an example, a face with corners (0.5, 0), (1, 0) and (0.5, 0.5) in the
                    // triangle has m = {0.5, 0, 0, 0.5, 0.5, 0}, so its own point (0.5, 0.5) lands
                    // on (0.75, 0.25).
                    std::vector<std::pair<geom::GeosGeom, int>> face_pieces;
                    const auto sit = strokes.find(static_cast<std::int64_t>(f));
                    if (sit != strokes.end())
                        for (const RegionPiece& p : sit->second->pieces) {
                            const auto st = state_of.find(p.rgb);
                            if (st == state_of.end() || !p.geom) continue;
                            // The lambda captures nothing, so it converts to the plain function
                            // pointer that GEOS takes; the matrix comes in through data.
                            auto map_fn = [](double* x, double* y, void* data) {
                                const double* a = static_cast<const double*>(data);
                                // Both inputs are copied first, since writing *x would destroy the
                                // u that *y still needs.
                                const double u = *x, v = *y;
                                *x = a[4] + a[0] * u + a[1] * v;
                                *y = a[5] + a[2] * u + a[3] * v;
                                return 1;
                            };
                            geom::GeosGeom mapped = geom::geos_checked(
                                GEOSGeom_transformXY_r(ctx(), p.geom->get(), map_fn, const_cast<double*>(m)), "map piece");
                            // Rounding in the map can push an edge slightly over the footprint.
                            // The intersection keeps the piece off the neighbouring faces in the
                            // same triangle.
                            geom::GeosGeom inside = geom::geos_checked(GEOSIntersection_r(ctx(), mapped.get(), foot.get()),
                                                                       "intersection");
                            inside = _snap(inside.get());
                            if (big_enough(inside.get())) face_pieces.emplace_back(std::move(inside), st->second);
                        }
                    if (ok[f]) {
                        // The new colour fills only what the face's own strokes leave, so it never
                        // covers them.
                        std::vector<const GEOSGeometry*> cut;
                        for (auto& [g, s] : face_pieces) cut.push_back(g.get());
                        geom::GeosGeom rest = subtract_all(foot.get(), cut);
                        if (big_enough(rest.get())) pieces.emplace_back(std::move(rest), state_of.at(face_rgb[f]));
                    }
                    for (auto& fp_piece : face_pieces) pieces.push_back(std::move(fp_piece));
                }
                // When nothing big enough remains, the triangle keeps its string and is not marked
                // as changed.
                if (pieces.empty()) return;
                std::vector<paint::UvLeaf> leaves;
                std::vector<const GEOSGeometry*> cut;
                for (auto& [g, s] : pieces) {
                    add_leaves(g.get(), s, leaves);
                    cut.push_back(g.get());
                }
                // The old paint survives outside the new pieces, each leaf with its state. An
                // exception here gives up the whole triangle, unlike encode_face, which skips the
                // one leaf.
                for (const paint::UvLeaf& leaf : current) {
                    geom::GeosGeom rest = leaf_rest(leaf.uv, cut);
                    if (big_enough(rest.get())) add_leaves(rest.get(), leaf.state, leaves);
                }
                // The edge is that of the table triangle, not of the smaller faces in it, since
                // the string divides the triangle as a whole.
                const double edge = longest_edge(table_tri(table, k, xform));
                const int depth = face_depth(edge, target_mm);
                out.strings[ku] = paint::encode_subregion(_DOMAIN_UV, leaf_set(leaves), {}, depth,
                                                          target_mm / std::max(edge, 1e-9));
                changed[ku] = 1;
                for (const auto& [f, fp] : members) {
                    UvTri win = fp;
                    // The clip window is given positive winding: a footprint with negative area
                    // gets two corners swapped.
                    if (paint::_poly_area2({fp[0], fp[1], fp[2]}) < 0) std::swap(win[1], win[2]);
                    StateAreas areas;
                    for (const paint::UvLeaf& leaf : leaves) {
                        // The leaves of the whole triangle are clipped to this face, so each face
                        // gets a dominant colour of its own. The areas are only compared with one
                        // another, so a common factor would not matter.
                        const double a = std::abs(paint::_poly_area2(paint::_sh_clip_triangle(leaf.uv, win)));
                        if (a > 0) areas.add(leaf.state, a);
                    }
                    const int dom = areas.areas.empty() ? 0 : areas.dominant();
                    out.ply_rgb[f] = palette_colour(out.palette, dom, base[ku]);
                }
            } catch (const std::exception& e) {
                logger().warning("triangle ", k, " not re-encoded: ", e.what());
                for (const auto& [f, fp] : members) out.ply_rgb[f] = face_rgb0[f];
            }
        });
    }

    // Adoption of stroke faces without a place in the table.
    void adopt_unplaced_faces() {
        // xform leads from the table's frame to that of the faces, so the corners of new triangles
        // need the inverse before they can join the table's vertices.
        Eigen::Matrix4d inv = Eigen::Matrix4d::Identity();
        if (xform) inv = xform->inverse();
        std::vector<std::optional<EncodedFace>> adopted(to_adopt.size());
        for_each_item(to_adopt.size(), {}, [&](std::size_t i) {
            const std::size_t f = to_adopt[i];
            const auto sit = strokes.find(static_cast<std::int64_t>(f));
            if (sit == strokes.end()) return;
            try {
                adopted[i] = encode_face(sit->second->pieces, state_of,
                                         longest_edge(soup_face(pts, faces, static_cast<Eigen::Index>(f))), target_mm, nullptr);
            } catch (const std::exception& e) {
                logger().warning("face ", f, " not adopted: ", e.what());
            }
        });
        // The calling thread appends the results in to_adopt's order, so the order of the new
        // triangles does not depend on which worker finished first.
        for (std::size_t i = 0; i < to_adopt.size(); ++i) {
            if (!adopted[i]) continue;
            const std::size_t f = to_adopt[i];
            std::array<Eigen::Vector3d, 3> tp = soup_face(pts, faces, static_cast<Eigen::Index>(f));
            if (xform)
                for (auto& p : tp) p = inv.topLeftCorner<3, 3>() * p + inv.topRightCorner<3, 1>();
            out.adopted.fids.push_back(static_cast<std::int64_t>(f));
            out.adopted.strs.push_back(std::move(adopted[i]->str));
            // The string has state 0 where the strokes leave the face bare, so the face's session
            // colour must go along as its base.
            out.adopted.base.push_back(face_rgb[f]);
            out.adopted.pts.push_back(tp);
            if (adopted[i]->dominant > 0) out.ply_rgb[f] = out.palette[static_cast<std::size_t>(adopted[i]->dominant - 1)];
        }
    }

    void finish() {
        // Collected by triangle id, hence ascending and without duplicates, however many faces
        // changed the same triangle.
        for (Eigen::Index k = 0; k < n_tri; ++k)
            if (changed[static_cast<std::size_t>(k)]) out.changed.push_back(k);
        report(progress, 1.0);
        logger().debug("table update: ", out.changed.size(), " triangles changed, ", ok_faces.size(), " OK faces, ",
                       whole_stroked, " whole stroke faces, ", groups.size(), " groups of ", group_faces, " faces, ",
                       out.adopted.fids.size(), " adopted, ", no_footprint, " without footprint, palette ",
                       out.palette.size(), " (+", fresh.size(), ")");
    }
};

}  // namespace

// The order of the steps matters: the palette must be complete before a state is looked up, the
// faces must be classified before they are encoded, and the whole faces come before the groups,
// which build on their strings.
UpdatePayload build_table_update_payload(const paint::PaintTable& table, const std::vector<std::int32_t>& src_tri,
                                         const std::vector<Rgb>& face_rgb, const std::vector<Rgb>& face_rgb0,
                                         const BrushRegions& regions, const Eigen::MatrixX3d& pts,
                                         const Eigen::MatrixX3i& faces, int max_filaments, double target_mm,
                                         const std::optional<Eigen::Matrix4d>& xform, const Progress& progress) {
    const std::size_t n = static_cast<std::size_t>(faces.rows());
    if (src_tri.size() != n || face_rgb.size() != n || face_rgb0.size() != n)
        throw std::invalid_argument("provenance and colours must have one entry per face");
    TableUpdate u(table, src_tri, face_rgb, face_rgb0, regions, pts, faces, target_mm, xform, progress);
    u.select_faces();
    u.grow_palette(max_filaments);
    u.classify_touched();
    u.encode_ok_whole_faces();
    u.encode_whole_stroke_faces();
    u.encode_triangle_groups();
    u.adopt_unplaced_faces();
    u.finish();
    // out is a member of u and not a local variable itself, so without the move it would be
    // copied.
    return std::move(u.out);
}

// Hands over each face of the mesh as adopted, painted or not. The table's palette stays in front
// and new stroke colours go behind it, so the states in the table's strings still hold.
AdoptionPayload build_adoption_payload(const paint::PaintTable& table, const Eigen::MatrixX3d& pts,
                                       const Eigen::MatrixX3i& faces, const std::vector<Rgb>& face_rgb,
                                       const BrushRegions& regions, int max_filaments, double target_mm,
                                       const Progress& progress, const StrokeStrings* known) {
    const std::size_t n = static_cast<std::size_t>(faces.rows());
    if (face_rgb.size() != n) throw std::invalid_argument("one session colour per face is needed");
    AdoptionPayload out;
    out.palette = table_palette(table);
    std::map<Rgb, int> state_of = states_of(out.palette);
    std::vector<Rgb> fresh;
    // stroke_colours gives each colour once, so fresh needs no test for duplicates.
    for (const Rgb& c : stroke_colours(regions))
        if (!state_of.count(c)) fresh.push_back(c);
    if (static_cast<int>(out.palette.size() + fresh.size()) > max_filaments)
        throw PaletteOverflow(static_cast<int>(out.palette.size() + fresh.size()), fresh);
    for (const Rgb& c : fresh) {
        out.palette.push_back(c);
        state_of.emplace(c, static_cast<int>(out.palette.size()));
    }
    out.ply_rgb = face_rgb;
    std::vector<std::string> strs(n);
    encode_faces_alone(pts, faces, regions, state_of, out.palette, target_mm, progress, known, strs, out.ply_rgb);
    // fids[f] is f here. Faces without strokes go in with an empty string over their session
    // colour.
    for (std::size_t f = 0; f < n; ++f) {
        out.adopted.fids.push_back(static_cast<std::int64_t>(f));
        out.adopted.strs.push_back(std::move(strs[f]));
        out.adopted.base.push_back(face_rgb[f]);
        out.adopted.pts.push_back(soup_face(pts, faces, static_cast<Eigen::Index>(f)));
    }
    report(progress, 1.0);
    return out;
}

ExtendedTable extend_table_with_adopted(const paint::PaintTable& table, const std::vector<std::string>& strings,
                                        const std::vector<std::int32_t>& src_tri, const AdoptedFaces& adopted) {
    ExtendedTable out;
    const Eigen::Index nv = table.verts.rows(), nf = table.faces.rows();
    // The adopted vertices, de-duplicated among themselves by exact equality, in sorted order.
    std::vector<std::array<double, 3>> keys;
    for (const auto& tri : adopted.pts)
        for (const auto& p : tri) keys.push_back({p.x(), p.y(), p.z()});
    // Only this copy is sorted. keys stays in corner order, so corner k of adopted face a is still
    // keys[3a + k].
    std::vector<std::array<double, 3>> uniq = keys;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    out.verts.resize(nv + static_cast<Eigen::Index>(uniq.size()), 3);
    // The table's vertices keep their places, so the indices in its faces stay valid.
    out.verts.topRows(nv) = table.verts;
    for (std::size_t i = 0; i < uniq.size(); ++i)
        out.verts.row(nv + static_cast<Eigen::Index>(i)) << uniq[i][0], uniq[i][1], uniq[i][2];
    const auto na = static_cast<Eigen::Index>(adopted.fids.size());
    out.faces.resize(nf + na, 3);
    out.faces.topRows(nf) = table.faces;
    for (Eigen::Index a = 0; a < na; ++a)
        for (int k = 0; k < 3; ++k) {
            // uniq holds each key, so lower_bound lands on the equal entry: place 4 in uniq behind
            // 100 table vertices gives index 104.
            const auto& key = keys[static_cast<std::size_t>(3 * a + k)];
            const auto at = std::lower_bound(uniq.begin(), uniq.end(), key) - uniq.begin();
            out.faces(nf + a, k) = static_cast<int>(nv + at);
        }
    // These strings stand for the table's own, so there must be one per table triangle for the
    // adopted ones to line up with their ids.
    out.strings = strings;
    out.strings.insert(out.strings.end(), adopted.strs.begin(), adopted.strs.end());
    out.base.assign(table.base_rgb.begin(), table.base_rgb.end());
    out.base.insert(out.base.end(), adopted.base.begin(), adopted.base.end());
    out.src_tri = src_tri;
    for (Eigen::Index a = 0; a < na; ++a) {
        const std::int64_t id = nf + a;
        out.new_ids.push_back(id);
        // Links the face to its new triangle: with 200 triangles in the table, the first adopted
        // face gets id 200. A face id outside src_tri still gets a triangle, but no link.
        const auto f = static_cast<std::size_t>(adopted.fids[static_cast<std::size_t>(a)]);
        if (f < out.src_tri.size()) out.src_tri[f] = static_cast<std::int32_t>(id);
    }
    return out;
}

}  // namespace morcela::colorize
