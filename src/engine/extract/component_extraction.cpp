/*
 * Splits selected face sets off a model: a capped piece file is written for each, and what is left
 * of the model comes back as one mesh closed with the same caps, reversed. An attempt handles the
 * components in turn, building, capping, sewing and writing each piece, and gathers the body's
 * copies of the caps, which are welded onto the remaining faces in one pass at the end. The
 * volumes of the outputs are then compared with the model's, and in interlocking mode a mismatch
 * leads to one second attempt with the caps on the other side. The body is returned, not written.
 */
#include "extract/component_extraction.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "cut_by_plane/cut_output.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/cap_tenon.hpp"
#include "extract/extract_files.hpp"
#include "geom/mesh_metrics.hpp"
#include "core/text_error.hpp"
#include "geom/point_merge.hpp"
#include "offset/engine.hpp"
#include "smart_select/selection_components.hpp"

#include <Eigen/SVD>

#include <cmath>
#include <exception>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace morcela::extract {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.component_extraction"); }

// An empty step is allowed; the progress text is then dropped.
void say(const StepFn& step, const std::string& text) {
    if (step) step(text);
}

// Used for progress text alone; a suffix other than exactly ".ply" is named STL.
const char* format_name(const std::string& suffix) { return suffix == ".ply" ? "PLY" : "STL"; }

// Starts in lower case and has no full stop because it is put after a border's place, and
// _extract_one_component later adds the file name in front and the stop behind.
constexpr const char* NO_TENON_NOTE = "no tenon fits on its cap, so it was closed without one";
// No preview is open while extracting: nothing is marked.
constexpr const char* MARKED_IN_PREVIEW = ", marked in the preview";


// A lone cap is moved out of the list and returned without a weld, so callers must not use the
// list afterwards. Callers make sure the list is not empty. With weld set, points that several
// caps have at identical coordinates become one.
geom::IndexedMesh merged(std::vector<geom::IndexedMesh>& caps, bool weld) {
    if (caps.size() == 1) return std::move(caps.front());
    std::vector<const geom::IndexedMesh*> parts;
    for (const auto& c : caps) parts.push_back(&c);
    geom::IndexedMesh all = append_meshes(parts);
    return weld ? geom::weld_identical_points(all) : all;
}


// Red ends up in the high bits, so {255, 128, 0} becomes 0xFF8000. The packed value is both the
// map key and the tie-breaker in dominant.
std::uint32_t pack(const geom::Rgb& c) { return (std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2]; }

// Colour counts of a set of faces, for the body's cap colour without a pass over the body
// per component.
using Histogram = std::unordered_map<std::uint32_t, std::int64_t>;
// The ids must be valid indices into rgb; there is no bounds check.
Histogram histogram(const std::vector<geom::Rgb>& rgb, std::span<const smart_select::FaceId> ids) {
    Histogram h;
    for (const auto f : ids) ++h[pack(rgb[std::size_t(f)])];
    return h;
}
// The result must not depend on the iteration order of the hash map, so equal counts go to the
// smaller packed colour: with five faces each of 0xFF0000 and 0x0000FF, the second wins. Counts
// that a subtraction brought down to zero are passed over, and nothing is returned when no
// positive count is left.
std::optional<geom::Rgb> dominant(const Histogram& h) {
    std::optional<std::uint32_t> best;
    std::int64_t best_n = 0;
    for (const auto& [v, n] : h)
        if (n > 0 && (n > best_n || (n == best_n && v < *best))) {
            best = v;
            best_n = n;
        }
    if (!best) return std::nullopt;
    // Each cast keeps the low byte: 0xFF8000 shifted by 8 is 0xFF80, which leaves 0x80 for green.
    return geom::Rgb{std::uint8_t(*best >> 16), std::uint8_t(*best >> 8), std::uint8_t(*best)};
}

// The tenon of one patch cap; none when it cannot be made (the bare cap stays).
std::optional<geom::IndexedMesh> tenon_one_cap(const geom::IndexedMesh& piece, const PatchPart& part, double size_pct,
                                               bool invert) {
    // An exception costs the tenon and not the extraction: it is logged and reported as no tenon,
    // like a pyramid that does not fit.
    try {
        // Written as a negated comparison so that a NaN size is turned away along with zero and
        // negative ones.
        if (part.cap.num_faces() == 0 || !(part.char_size > 0)) return std::nullopt;
        const Eigen::Vector3d dir = _orient_tenon_normal(piece, part.centroid, part.normal, invert);
        // _orient_tenon_normal hands a zero normal back unchanged, and it is caught here before it
        // can be used as a direction.
        if (dir.norm() < 1e-12) return std::nullopt;
        // size_pct scales the base ratio: 100 gives TENON_BASE_RATIO itself, 50 gives half of it.
        return apply_tenon_to_meshes(part.cap, part.centroid, dir, part.char_size, TENON_BASE_RATIO * size_pct / 100.0);
    } catch (const std::exception& e) {
        logger().warning("tenon failed: ", e.what());
        return std::nullopt;
    }
}

// Gathers what a tenon needs from one cap. The size is the mean of the loop's extents along its
// two main directions, so a 10 by 6 rectangle gives (10 + 6) / 2 = 8. The loop points are kept so
// that the loop's own parameters can be looked up again later.
PatchPart patch_part(BuiltCap cap, const Eigen::MatrixX3d& loop) {
    PatchPart p;
    // The mean of the cap's points, not of its area: it leans towards places where points are
    // dense.
    p.centroid = cap.mesh.V.colwise().mean().transpose();
    const Eigen::MatrixX3d rel = loop.rowwise() - p.centroid.transpose();
    // Eigen sorts singular values in decreasing order, so the first two columns of V are the
    // directions in which the loop spreads most and the third, close to the normal of a nearly
    // flat loop, is left out. The full V keeps three columns even for a loop of fewer than three
    // points.
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(rel, Eigen::ComputeFullV);
    double extents = 0.0;
    for (int k = 0; k < 2; ++k) {
        const Eigen::VectorXd s = rel * svd.matrixV().col(k);
        extents += s.maxCoeff() - s.minCoeff();
    }
    p.char_size = 0.5 * extents;
    p.normal = cap.normal;
    // Moved only now, since the centroid above is computed from this mesh.
    p.cap = std::move(cap.mesh);
    p.loop_pts = loop;
    return p;
}

}  // namespace

// The length of the cross product is twice a triangle's area, hence the half at the end: legs of 3
// and 4 give 12, so 6. Degenerate faces add nothing.
double component_area_mm2(const WorkingData& d, const smart_select::FaceSet& comp) {
    double twice = 0.0;
    for (const auto f : comp) {
        const Eigen::Vector3d a = d.pts->row((*d.faces)(f, 0)), b = d.pts->row((*d.faces)(f, 1)),
                              c = d.pts->row((*d.faces)(f, 2));
        twice += (b - a).cross(c - a).norm();
    }
    return 0.5 * twice;
}

// Counts the edges of the chosen faces that the whole model does not use exactly twice: one use is
// an open border, three or more an edge shared by too many faces. extract_components refuses the
// selection when the result is not zero.
std::size_t model_border_edges(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                               const smart_select::FaceSet& chosen) {
    // Marks the points of the chosen faces, so that the table below holds only edges with both
    // ends on them instead of those of the whole model. An edge of a chosen face always passes
    // this test, so its count is complete.
    std::vector<char> near(std::size_t(pts.rows()), 0);
    for (const auto f : chosen)
        for (int k = 0; k < 3; ++k) near[std::size_t(faces(f, k))] = 1;
    // The smaller index goes into the high half, so the direction of travel does not matter: 7 to
    // 3 and 3 to 7 give the same key.
    const auto key = [](int a, int b) { return (std::int64_t(std::min(a, b)) << 32) | std::uint32_t(std::max(a, b)); };
    // The uses of every edge between two points of the chosen faces, over the whole model.
    std::unordered_map<std::int64_t, int> uses;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = faces(f, k), b = faces(f, (k + 1) % 3);
            // An edge with both ends at the same point comes from a collapsed face and is not
            // counted.
            if (a != b && near[std::size_t(a)] && near[std::size_t(b)]) ++uses[key(a, b)];
        }
    // A set, because two chosen faces may both meet the same faulty edge, which must count once.
    std::unordered_set<std::int64_t> faulty;
    for (const auto f : chosen)
        for (int k = 0; k < 3; ++k) {
            const int a = faces(f, k), b = faces(f, (k + 1) % 3);
            if (a != b && uses[key(a, b)] != 2) faulty.insert(key(a, b));
        }
    return faulty.size();
}

// Identifies a loop by its points rounded to 0.001, for example 1.23449 to 1.234. Being a set, the
// key does not depend on where the loop starts, which way it runs or whether a point is repeated.
std::set<std::array<double, 3>> _loop_match_key(const Eigen::MatrixX3d& pts) {
    std::set<std::array<double, 3>> key;
    for (Eigen::Index i = 0; i < pts.rows(); ++i)
        key.insert({std::round(pts(i, 0) * 1000.0) / 1000.0, std::round(pts(i, 1) * 1000.0) / 1000.0,
                    std::round(pts(i, 2) * 1000.0) / 1000.0});
    return key;
}

// All or nothing: each border loop must find a previewed part with the same key and a cap that has
// faces. Otherwise nothing is returned and the caller builds the standard patch, so previewed and
// new caps are never mixed in one piece.
std::optional<geom::IndexedMesh> _reuse_preview_patch(const geom::IndexedMesh& piece,
                                                      const std::vector<PreviewPatchPart>& parts, const std::string& label) {
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F, true);
    if (loops.empty()) return std::nullopt;
    std::vector<geom::IndexedMesh> caps;
    for (const auto& loop : loops) {
        const auto key = _loop_match_key(loop.points);
        // The search does not stop at the first hit, so if two parts share a key the later one is
        // taken.
        const PreviewPatchPart* match = nullptr;
        for (const auto& p : parts)
            if (p.loop_key == key) match = &p;
        if (!match) {
            logger().warning("preview caps", label, ": a border loop has no previewed cap");
            return std::nullopt;
        }
        // The final cap takes precedence over the plain one when the preview holds both.
        const geom::IndexedMesh& cap = match->cap_final ? *match->cap_final : match->cap;
        if (cap.num_faces() == 0) return std::nullopt;
        caps.push_back(cap);
    }
    return merged(caps, true);
}

// Unlike the reuse of previewed caps, this accepts partial success: a loop that cannot be capped
// is skipped with a warning, and nothing is returned only if no loop got a cap or an error
// occurred. The parts stay separate beside the merged mesh because tenons are applied cap by cap.
std::optional<PatchAssembly> _build_patch_assembly(const geom::IndexedMesh& piece) {
    try {
        const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F, true);
        if (loops.empty()) {
            logger().warning("patch assembly: the piece has no border loop");
            return std::nullopt;
        }
        PatchAssembly out;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            const std::string label = i == 0 ? std::string("main") : "secondary " + std::to_string(i);
            const Eigen::MatrixX3d pts = loops[i].points;
            auto cap = _build_one_cap(pts, piece, label, true);
            if (!cap) {
                logger().warning(label, ": no patch cap; this border is left open");
                continue;
            }
            out.parts.push_back(patch_part(std::move(*cap), pts));
        }
        if (out.parts.empty()) return std::nullopt;
        std::vector<geom::IndexedMesh> caps;
        // Copied, as merged may move meshes out of its list while the parts must keep theirs for
        // the tenon step.
        for (const auto& p : out.parts) caps.push_back(p.cap);
        out.mesh = merged(caps, true);
        return out;
    } catch (const std::exception& e) {
        logger().warning("patch assembly failed: ", e.what());
        return std::nullopt;
    }
}

// Points the normal away from the mean of the piece's points. With that mean at height 0, the cap
// at height 5 and a normal of (0, 0, -1), the dot product is -5, so it is flipped to (0, 0, 1);
// invert then gives (0, 0, -1) again.
Eigen::Vector3d _orient_tenon_normal(const geom::IndexedMesh& piece, const Eigen::Vector3d& patch_centroid,
                                     const Eigen::Vector3d& patch_normal, bool invert) {
    // Normalising a zero vector gives no direction, so it is returned as it is for the caller to
    // test.
    if (patch_normal.norm() < 1e-12) return patch_normal;
    Eigen::Vector3d n = patch_normal.normalized();
    // For a piece without points the difference below is zero and the normal keeps its own sense.
    const Eigen::Vector3d pc = piece.num_points() > 0 ? Eigen::Vector3d(piece.V.colwise().mean().transpose()) : patch_centroid;
    if (n.dot(patch_centroid - pc) < 0) n = -n;
    return invert ? Eigen::Vector3d(-n) : n;
}

// Settles one mode for the whole component, or nothing when its loops disagree, which the caller
// takes as mixed caps. Offset on a single loop decides for all of them, since the offset cap is
// computed for the piece as a whole. With Patch as the general mode and one of two loops set to
// Interlocking, the modes differ and the result is empty.
std::optional<FillMode> component_fill_mode(const geom::IndexedMesh& piece, const ExtractSettings& s) {
    if (s.fill_mode == FillMode::Offset) return FillMode::Offset;
    if (s.loop_params.empty()) return s.fill_mode;
    std::vector<FillMode> modes;
    try {
        for (const auto& loop : smart_select::detect_boundary_loops(piece.V, piece.F, true)) {
            // A loop without parameters, or with parameters that name no mode, follows the general
            // mode.
            const LoopParams* p = loop_params_for(s.loop_params, loop.points);
            modes.push_back(p && p->mode ? *p->mode : s.fill_mode);
        }
    } catch (const std::exception& e) {
        logger().warning("per-loop modes ignored: ", e.what());
        return s.fill_mode;
    }
    // A piece without borders has nothing to disagree about.
    if (modes.empty()) return s.fill_mode;
    for (const auto m : modes)
        if (m == FillMode::Offset) return FillMode::Offset;
    for (const auto m : modes)
        if (m != modes.front()) return std::nullopt;
    return modes.front();
}

// Colours decide the route: with them the mesh also carries the source triangles if there are any,
// without them it is built plain.
geom::IndexedMesh component_piece(const WorkingData& d, const smart_select::FaceSet& comp) {
    if (d.face_rgb) return _build_colored_mesh(*d.pts, *d.faces, comp.ids(), *d.face_rgb, d.src_tri);
    return plain_mesh(*d.pts, *d.faces, comp.ids());
}

namespace {

// The caps of each boundary loop of a piece in the mode its loop parameters name (interlocking
// alone, else a patch, with its tenon when asked); a loop without a cap is left open.
std::vector<geom::IndexedMesh> mixed_caps(const geom::IndexedMesh& piece, const ExtractSettings& s, const ModelFaces* model,
                                          std::vector<std::string>& notes) {
    const Eigen::Vector3d centroid = piece.V.colwise().mean().transpose();
    std::vector<geom::IndexedMesh> caps;
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F, true);
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const Eigen::MatrixX3d pts = loops[i].points;
        const LoopParams* p = loop_params_for(s.loop_params, pts);
        // Must agree with the choice in component_fill_mode, which sent the piece here because
        // these modes differ.
        const FillMode m = p && p->mode ? *p->mode : s.fill_mode;
        const std::string name = std::string(i == 0 ? "mixed main" : "mixed secondary " + std::to_string(i)) + " (" +
                                 fill_mode_name(m) + ")";
        if (m == FillMode::Interlocking) {
            InterlockOptions o;
            o.offset_mm = p && p->depth ? *p->depth : s.interlock_depth;
            // Conicity is a percentage taken off the scale: 10 gives 1.0 - 0.1 = 0.9. The general
            // setting is already a scale and is used directly.
            o.scale = p && p->conicity ? 1.0 - *p->conicity / 100.0 : s.interlock_scale;
            o.swap_side = p && p->swap ? *p->swap : s.interlock_swap_side;
            o.direction = p ? p->direction : std::nullopt;
            o.label = name;
            o.isolated = true;
            o.launch = s.launch;
            std::string note;
            auto cap = fitted_interlocking_cap(pts, centroid, o, model, &note, &piece);
            // A note can come with a cap as well as without one; the words about the flat patch
            // are added only when there is no cap.
            if (!note.empty())
                notes.push_back(border_place(i + 1, loops.size(), pts) + ": " + note +
                                (cap ? "" : "; it was closed flat with a patch cap instead (a smaller Depth may let it interlock)"));
            // Without a fitted cap, control falls through to the patch below instead of leaving
            // the loop open.
            if (cap) {
                caps.push_back(std::move(cap->mesh));
                continue;
            }
        }
        auto cap = _build_one_cap(pts, piece, name, true);
        if (!cap) {
            logger().warning(name, ": boundary left open");
            continue;
        }
        const bool tenon = p && p->tenon ? *p->tenon : s.tenon_enabled;
        // An interlocking loop that fell back to a patch still has its own mode here, so it gets
        // no tenon.
        if (m == FillMode::Patch && tenon) {
            // Takes a copy of the cap, because the bare one is still needed if the tenon fails.
            const PatchPart part = patch_part(*cap, pts);
            if (auto t = tenon_one_cap(piece, part, p && p->tenon_size ? *p->tenon_size : s.tenon_size_pct,
                                       p && p->tenon_invert ? *p->tenon_invert : s.tenon_invert))
                cap->mesh = std::move(*t);
            else
                notes.push_back(border_place(i + 1, loops.size(), pts) + ": " + NO_TENON_NOTE);
        }
        caps.push_back(std::move(cap->mesh));
    }
    return caps;
}

}  // namespace

// Builds the caps for one piece, sews them on, checks the result if asked and writes it. A failed
// offset throws, whereas failed interlocking or mixed caps fall back to patches. If nothing can be
// sewn, the piece is still written, open, and capped stays false. The body's cap is returned for
// body_with_caps to weld later.
ComponentResult _extract_one_component(const WorkingData& d, const smart_select::FaceSet& comp,
                                       const geom::IndexedMesh& piece, const fs::path& results_folder,
                                       const ExtractSettings& s, const std::string& suffix,
                                       const std::optional<geom::Rgb>& body_rgb, const std::string& label,
                                       const StepFn& step, const std::vector<PreviewPatchPart>* preview,
                                       const ModelFaces* model) {
    const std::optional<FillMode> mode = component_fill_mode(piece, s);
    ComponentResult out;
    // The caps fitted against the model only when the outputs are checked.
    const ModelFaces* fit_model = s.check_outputs ? model : nullptr;

    // assembly is the cap mesh that will be sewn. plain keeps the patches loop by loop, and
    // plain_stands below tells whether assembly still consists of them, which is what allows
    // tenons to be put on.
    std::optional<geom::IndexedMesh> assembly;
    std::optional<PatchAssembly> plain;
    bool from_preview = false;
    if (mode == FillMode::Offset) {
        say(step, "Building offset" + label + "...");
        offset::OffsetCallbacks cb;
        cb.progress = [&](const std::string& text) { say(step, text + label); };
        offset::OffsetResult r = offset::compute_offset_cap(piece, s.offset, cb, s.offset_resolution);
        if (!r.ok || !r.cap) {
            // A cancelled build, or a setting with no other offsets to try, is reported with its
            // own message; only other failures start the search for a working value.
            if (r.cancelled() || offset::offsets_to_try(s.offset).empty()) {
                if (r.key.empty()) throw core::TextError("offset", "Offset build failed.");
                throw core::TextError("offset", r.key, r.args);
            }
            // Said with a value that works, when one does: the user need not guess.
            say(step, "Looking for an Offset value that works" + label + "...");
            std::string reason = r.key.empty() ? std::string("Offset build failed.") : r.message;
            if (const auto at = reason.find(MARKED_IN_PREVIEW); at != std::string::npos)
                reason.erase(at, std::string_view(MARKED_IN_PREVIEW).size());
            // The value found is only suggested in the message: both outcomes throw, and no cap is
            // built with it here.
            if (const auto works = offset::offset_that_works(piece, s.offset, cb, s.offset_resolution))
                throw core::TextError("extract", MSG_OFFSET_WORKS_AT, {{"reason", reason}, {"value", *works}});
            throw core::TextError("extract", MSG_OFFSET_NONE_WORKS, {{"reason", reason}});
        }
        assembly = std::move(r.cap);
    } else {
        say(step, "Building patch" + label + "...");
    }
    // Previewed caps serve only when the whole component is in patch mode. Once reused they are
    // final: plain stays empty, so the tenon step further down is skipped.
    if (mode == FillMode::Patch && preview && !preview->empty()) {
        assembly = _reuse_preview_patch(piece, *preview, label);
        from_preview = assembly.has_value();
        if (!from_preview) logger().warning("preview caps", label, " not reused; building the standard patch");
    }
    // Also run for interlocking and mixed caps, so that a patch is ready if those fail.
    if (!from_preview && mode != FillMode::Offset) {
        plain = _build_patch_assembly(piece);
        if (plain) assembly = plain->mesh;
    }
    bool plain_stands = plain.has_value();

    if (mode == FillMode::Interlocking) {
        say(step, "Building interlocking cap" + label + "...");
        InterlockOptions o;
        o.offset_mm = s.interlock_depth;
        o.scale = s.interlock_scale;
        o.swap_side = s.interlock_swap_side;
        o.launch = s.launch;
        // On success the patches no longer stand, which keeps the tenon step from replacing the
        // interlocking caps.
        if (auto inter = build_interlocking_assembly(piece, o, &s.loop_params, fit_model, &out.notes)) {
            assembly = std::move(inter);
            plain_stands = false;
        } else {
            logger().warning("interlocking caps", label, " failed; patch caps instead");
        }
    } else if (!mode) {
        say(step, "Building mixed caps" + label + "...");
        std::vector<geom::IndexedMesh> caps = mixed_caps(piece, s, fit_model, out.notes);
        if (!caps.empty()) {
            assembly = merged(caps, false);
            plain_stands = false;
        } else {
            logger().warning("mixed caps", label, " failed; patch caps instead");
        }
    }

    // Tenons on plain patch caps.
    bool any_tenon = s.tenon_enabled;
    // A loop may ask for a tenon while the general setting is off, so the parameters of the loops
    // are looked at too.
    for (const auto& p : s.loop_params) any_tenon = any_tenon || p.tenon.value_or(false);
    if (plain_stands && plain && any_tenon) {
        say(step, "Applying tenon" + label + "...");
        std::vector<geom::IndexedMesh> caps;
        int done = 0;
        for (std::size_t k = 0; k < plain->parts.size(); ++k) {
            const PatchPart& part = plain->parts[k];
            const LoopParams* p = loop_params_for(s.loop_params, part.loop_pts);
            const bool want = p && p->tenon ? *p->tenon : s.tenon_enabled;
            std::optional<geom::IndexedMesh> t;
            if (want)
                t = tenon_one_cap(piece, part, p && p->tenon_size ? *p->tenon_size : s.tenon_size_pct,
                                  p && p->tenon_invert ? *p->tenon_invert : s.tenon_invert);
            // A cap that was to have a tenon and got none stays bare, and the user is told.
            if (want && !t) out.notes.push_back(border_place(k + 1, plain->parts.size(), part.loop_pts) + ": " + NO_TENON_NOTE);
            done += t.has_value();
            caps.push_back(t ? std::move(*t) : part.cap);
        }
        // Merged again only if some tenon was made; otherwise assembly already holds these bare
        // caps.
        if (done > 0) assembly = merged(caps, true);
    }

    say(step, "Sewing cap" + label + "...");
    // Starts as the open piece, so that is what gets written if there is no cap or the sewing
    // fails.
    geom::IndexedMesh closed = piece;
    std::vector<cutkit::Zone> cap_zone;
    if (assembly && assembly->num_faces() > 0) {
        geom::IndexedMesh cap = std::move(*assembly);
        if (model) {
            std::size_t split = 0;
            cap = split_model_chords(std::move(cap), *model, &split);
            if (split > 0) logger().info("cap", label, ": ", split, " edge(s) along the model's own split");
            if (fit_model) {
                std::size_t lifted = 0;
                cap = lift_flat_faces(std::move(cap), *fit_model, &lifted);
                if (lifted > 0) logger().info("cap", label, ": ", lifted, " face(s) lying flat on the model lifted into it");
            }
        }
        // Taken after the splitting and lifting, so that the zone surrounds the cap in its final
        // shape.
        cap_zone.push_back(zone_around(cap));
        if (d.face_rgb) {
            _colorize_cap(cap, _dominant_rgb(*d.face_rgb, comp.ids()), d.src_tri != nullptr);
        } else {
            // The piece was built without colours in this case, so the cap must not bring any.
            cap.face_rgb.clear();
            cap.src_tri.clear();
        }
        // The piece is sewn here; the body's cap is sewn with all the others in one pass.
        geom::IndexedMesh none;
        const SewnMeshes sewn = _sew_cap_onto_meshes(piece, none, cap, std::nullopt);
        if (sewn.sewn) {
            closed = sewn.piece;
            // The cap as sewn onto the piece, turned to face away from it: reversed for the body.
            geom::IndexedMesh body_cap = cap;
            const Eigen::RowVector3d pc = piece.V.colwise().mean(), cc = cap.V.colwise().mean();
            // A positive product means that the cap faces the piece, so it is turned away first
            // and the next line then reverses it in either case. With the piece's mean at height
            // 0, the cap's at 5 and an upward normal, the product is negative and one reversal
            // makes it face down, out of the body and into the space the piece leaves.
            if (average_normal(body_cap).dot((pc - cc).transpose()) > 0) reverse_faces(body_cap);
            reverse_faces(body_cap);
            if (body_rgb && d.face_rgb) body_cap.face_rgb.assign(std::size_t(body_cap.num_faces()), *body_rgb);
            out.body_cap = std::move(body_cap);
            out.capped = true;
        }
    } else {
        logger().warning("component", label, ": no cap could be built; the piece is written open");
    }

    // The name is settled before the check because the verdict and the notes both carry it.
    const fs::path path = next_incremental_path(results_folder, "Extract", suffix);
    out.piece_verdict.file = path.filename().string();
    if (s.check_outputs) {
        say(step, "Checking the piece" + label + "...");
        // The zones are empty when no cap was built; they are moved, so they cannot be used after
        // this.
        out.piece_verdict = judge_output(closed, out.piece_verdict.file, std::move(cap_zone), model);
    }
    for (auto& note : out.notes) note = out.piece_verdict.file + ": " + note + ".";

    say(step, std::string("Writing ") + format_name(suffix) + " file" + label + "...");
    out.piece_path = _write_piece(closed, path);
    return out;
}

namespace {

// The faces left on the body (ascending ids) and the body caps in one mesh, identical points
// merged in one weld: the same as the body's own faces merged first and the caps merged onto
// them, without a second pass over the body. Cap faces cancelling a face they lie on and
// degenerate faces are dropped, and each shell is turned outward (on a closed model whose shells
// all wind outward, the caps alone are wound like the faces they meet).
geom::IndexedMesh body_with_caps(const WorkingData& d, const std::vector<smart_select::FaceId>& rest,
                                 const std::vector<geom::IndexedMesh>& caps, const ModelFaces* model) {
    const Eigen::Index np = d.pts->rows();
    Eigen::Index nv = np, nf = Eigen::Index(rest.size());
    // The colour list needs one entry per face, so a single cap without colours drops them for the
    // whole body; a partial list would no longer line up with the faces. Source triangles are kept
    // only together with colours.
    bool rgb = d.face_rgb != nullptr, src = rgb && d.src_tri != nullptr;
    for (const auto& c : caps) {
        nv += c.num_points();
        nf += c.num_faces();
        rgb = rgb && c.has_rgb();
        src = src && c.has_src_tri();
    }
    geom::IndexedMesh all;
    all.V.resize(nv, 3);
    // The model's points go in whole and in order, so the remaining faces can be copied without
    // renumbering.
    all.V.topRows(np) = *d.pts;
    all.F.resize(nf, 3);
    for (std::size_t i = 0; i < rest.size(); ++i) all.F.row(Eigen::Index(i)) = d.faces->row(rest[i]);
    if (rgb) {
        all.face_rgb.reserve(std::size_t(nf));
        for (const auto f : rest) all.face_rgb.push_back((*d.face_rgb)[std::size_t(f)]);
    }
    if (src) {
        all.src_tri.reserve(std::size_t(nf));
        for (const auto f : rest) all.src_tri.push_back((*d.src_tri)[std::size_t(f)]);
    }
    Eigen::Index v0 = np, f0 = Eigen::Index(rest.size());
    for (const auto& c : caps) {
        all.V.middleRows(v0, c.num_points()) = c.V;
        // The cap's indices are shifted past the points already placed: with v0 at 1000, its point
        // 2 becomes 1002.
        all.F.middleRows(f0, c.num_faces()) = c.F.array() + int(v0);
        if (rgb) all.face_rgb.insert(all.face_rgb.end(), c.face_rgb.begin(), c.face_rgb.end());
        if (src) all.src_tri.insert(all.src_tri.end(), c.src_tri.begin(), c.src_tri.end());
        v0 += c.num_points();
        f0 += c.num_faces();
    }
    std::vector<Eigen::Index> source;
    geom::IndexedMesh body = geom::weld_identical_points(all, &source);
    // The body's own faces that stay come first.
    const auto own = std::lower_bound(source.begin(), source.end(), Eigen::Index(rest.size())) - source.begin();
    // Read before the mesh is moved away, since the number of dropped faces is needed below.
    const Eigen::Index welded = body.num_faces();
    body = _drop_cancelling_faces(std::move(body), Eigen::Index(own), "remain");
    // Each cancelled pair held one face of the body's own (they keep their order).
    const Eigen::Index own_kept = Eigen::Index(own) - (welded - body.num_faces()) / 2;
    // own_kept marks the border between body and caps only while no further face goes. If dropping
    // degenerate faces changes the count, the shortcut below is not taken.
    const Eigen::Index sound = body.num_faces();
    body = _drop_degenerate_cells(std::move(body), "remain");
    // The faces of a closed model whose every shell winds outward keep their winding (the whole
    // would not turn them): only the caps are looked at.
    if (model && body.num_faces() == sound && model->closed() && model->shells_outward())
        if (auto oriented = _orient_caps_like_model(body, own_kept, "remain")) {
            return std::move(*oriented);
        }
    // The general route, also taken when the caps could not be oriented from the faces they meet.
    body = _orient_outward(std::move(body), "remain");
    return body;
}

// One complete attempt, from the choice of components to the finished body. It writes the piece
// files as it goes, so a caller that rejects the result has to call remove_pieces. body_file
// serves only as the name in the body's verdict.
ExtractionResult extract_once(const WorkingData& d, const std::vector<smart_select::FaceSet>& components_in,
                              const fs::path& results_folder, const ExtractSettings& s, const std::string& suffix,
                              const StepFn& step, const std::vector<PreviewPatchPart>* preview,
                              const std::string& body_file, const ModelFaces* model) {
    ExtractionResult result;
    std::vector<smart_select::FaceSet> components = components_in;

    // Tiny islands stay on the body, unless every component is tiny.
    try {
        // Components are copied here, not moved, because the original list stays in use when none
        // or all of them are tiny.
        std::vector<smart_select::FaceSet> kept;
        int tiny = 0;
        for (auto& c : components) {
            if (component_area_mm2(d, c) < MIN_COMPONENT_AREA_MM2)
                ++tiny;
            else
                kept.push_back(c);
        }
        if (tiny > 0 && !kept.empty()) {
            components = std::move(kept);
            result.tiny_islands = tiny;
        }
    } catch (const std::exception& e) {
        logger().warning("tiny-island filter failed: ", e.what());
    }

    std::vector<geom::IndexedMesh> pieces;
    pieces.reserve(components.size());
    for (const auto& c : components) {
        pieces.push_back(component_piece(d, c));
    }

    smart_select::FaceSet selected;
    // Built from the filtered list, so the faces of tiny islands are not selected and end up in
    // rest.
    for (const auto& c : components) selected.insert_all(c);
    const std::size_t n_faces = std::size_t(d.faces->rows());
    std::vector<smart_select::FaceId> rest;
    // The minimum keeps the unsigned subtraction from wrapping round.
    rest.reserve(n_faces - std::min(n_faces, selected.size()));
    {
        const smart_select::Mask mask = selected.mask(n_faces);
        for (std::size_t f = 0; f < n_faces; ++f)
            if (!mask[f]) rest.push_back(smart_select::FaceId(f));
    }
    // Colour counts of every face, less each component's own when its body cap is coloured.
    Histogram all_faces;
    // With 10 red faces left on the body, 4 blue in component A and 12 blue in B, the totals are
    // 10 red and 16 blue. Outside A that leaves 12 blue, so its body cap is blue; outside B it
    // leaves 4, so that one is red.
    std::vector<Histogram> own(components.size());
    if (d.face_rgb) {
        all_faces = histogram(*d.face_rgb, rest);
        for (std::size_t i = 0; i < components.size(); ++i) {
            own[i] = histogram(*d.face_rgb, components[i].ids());
            for (const auto& [v, n] : own[i]) all_faces[v] += n;
        }
    }

    std::vector<geom::IndexedMesh> body_caps;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string label =
            components.size() > 1 ? " (" + std::to_string(i + 1) + "/" + std::to_string(components.size()) + ")" : "";
        say(step, "Building extract mesh" + label + "...");
        // The body's cap takes the most frequent colour of the faces outside this component.
        std::optional<geom::Rgb> body_rgb;
        if (d.face_rgb) {
            Histogram h = all_faces;
            for (const auto& [v, n] : own[i]) h[v] -= n;
            body_rgb = dominant(h);
        }
        ComponentResult r =
            _extract_one_component(d, components[i], pieces[i], results_folder, s, suffix, body_rgb, label, step, preview,
                                   model);
        result.notes.insert(result.notes.end(), r.notes.begin(), r.notes.end());
        const std::string name = r.piece_path.filename().string();
        result.pieces.push_back(r.piece_path);
        // A piece without a border (a whole shell selected) needs no cap.
        if (!r.capped && !(s.check_outputs && output_sound(r.piece_verdict)))
            result.warnings.push_back(name + ": no cap could be built; the piece and the body stay open there.");
        else if (auto w = verdict_warning(r.piece_verdict))
            result.warnings.push_back(std::move(*w));
        // Moved only after the tests above have read it. The verdicts follow the order of the
        // components, and the body's comes last.
        result.verdicts.push_back(std::move(r.piece_verdict));
        if (r.capped) body_caps.push_back(std::move(r.body_cap));
    }

    // Tested after the loop, so the pieces already exist on disk when this is thrown, as the
    // message says.
    if (rest.empty())
        throw InputError(
            "the remaining body would be empty (the selection covers the whole body). The extracted piece(s) were "
            "written; the body file is left unchanged.");

    say(step, "Sewing the body...");
    geom::IndexedMesh body = body_with_caps(d, rest, body_caps, model);
    if (s.check_outputs) {
        say(step, "Checking the body...");
        std::vector<cutkit::Zone> zones;
        for (const auto& c : body_caps) zones.push_back(zone_around(c));
        // Away from the caps, the body of a closed model is that model's own surface.
        const bool elsewhere = model && model->closed() && borders_in_zones(pieces, zones);
        result.verdicts.push_back(judge_output(body, body_file, std::move(zones), model, elsewhere));
        if (auto w = verdict_warning(result.verdicts.back())) result.warnings.push_back(std::move(*w));
    } else {
        // Without checks the body still gets an entry carrying its name, so verdicts has one for
        // each output.
        result.verdicts.push_back({body_file, {}, 0});
    }
    result.body = std::move(body);
    return result;
}

// Deletes the files alone; the paths stay in the result, which the caller then replaces or
// abandons.
void remove_pieces(const ExtractionResult& r) {
    for (const auto& p : r.pieces) cut_by_plane::remove_mesh_file(p);
}

}  // namespace

ExtractionResult extract_components(const WorkingData& d, const std::vector<smart_select::FaceSet>& components,
                                    const fs::path& results_folder, const ExtractSettings& s, const std::string& suffix,
                                    const StepFn& step, const std::vector<PreviewPatchPart>* preview,
                                    const std::string& body_file) {
    // Borders are checked before anything is built, so a refused selection leaves no files behind.
    smart_select::FaceSet chosen;
    for (const auto& c : components) chosen.insert_all(c);
    if (const std::size_t edges = model_border_edges(*d.pts, *d.faces, chosen); edges > 0)
        throw core::TextError("extract", MSG_MODEL_BORDER, {{"n", static_cast<long long>(edges)}});
    // Built once and used by both attempts, since the model itself does not change between them.
    const ModelFaces model(*d.pts, *d.faces);
    const ModelFaces* m = &model;
    ExtractionResult result = extract_once(d, components, results_folder, s, suffix, step, preview, body_file, m);
    const double model_v = faces_volume(*d.pts, *d.faces);
    std::string fault = account_fault(result.verdicts, model_v);
    if (!fault.empty() && s.fill_mode == FillMode::Interlocking) {
        // The caps went out of the body: built again on the other side.
        logger().warning("Volume check: ", fault, "; the caps are built again on the other side");
        remove_pieces(result);
        ExtractSettings swapped = s;
        swapped.interlock_swap_side = !s.interlock_swap_side;
        // A loop without its own side takes the general one before being flipped: unset with a
        // general false becomes true, while a set true becomes false. Flipping only the general
        // setting would leave loops with their own side where they were.
        for (auto& p : swapped.loop_params) p.swap = !p.swap.value_or(s.interlock_swap_side);
        // Replaces the first result whole, so its notes and warnings do not reach the user.
        result = extract_once(d, components, results_folder, swapped, suffix, step, preview, body_file, m);
        fault = account_fault(result.verdicts, model_v);
    }
    // fault now describes the second attempt. Its pieces are deleted before the throw, so neither
    // attempt leaves piece files.
    if (!fault.empty() && s.fill_mode == FillMode::Interlocking) {
        remove_pieces(result);
        throw InputError("The caps would lie outside the body: " + fault +
                         ". Nothing was extracted; try Swap side or set the cap's direction by hand.");
    }
    // Other caps have no other side: kept, and said.
    if (!fault.empty()) result.warnings.push_back("The volumes do not add up: " + fault + ".");
    std::size_t own = 0;
    for (const auto& v : result.verdicts) own += v.model_edges;
    if (own > 0)
        result.notes.push_back("The model itself is not closed: " + std::to_string(own) +
                               " of its open or shared edges stay as they were in the outputs (Repair can close them).");
    // Logged at the very end, so that the volume warning added above is included and those of a
    // discarded attempt are not.
    for (const auto& w : result.warnings) logger().warning(w);
    return result;
}

}  // namespace morcela::extract
