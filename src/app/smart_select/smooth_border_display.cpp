/*
 * Draws the border of the current selection in the 3D view, either as the raw staircase or as a
 * smoothed guide line with a trial re-cut. The smooth drawing works out the loops and the body
 * surface once, hands both to the guide line and to the cached re-cut, and gathers its actors
 * before it adds them to the view. When the re-cut gives no result, it warns, keeps only the
 * failure marks and falls back to the raw border. The warnings take their reasons from the
 * session's cache, so the cache has to be asked before they are called.
 */
#include "smart_select/smooth_border_display.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "smart_select/overlay_actors.hpp"
#include "smart_select/selection_display.hpp"
#include "smart_select/selection_loops.hpp"
#include "smart_select/smart_select_session.hpp"
#include "smart_select/smooth_border.hpp"
#include "support/i18n.hpp"
#include "widgets/translation.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <vtkActor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smooth_border_display"); }

vtkRenderer* renderer_of(SmartSelectSession& session) { return view_renderer(session); }
void render(SmartSelectSession& session) { render_view(session); }

// Eigen hands out rows as row vectors, so each is transposed into a column point. Whether the line
// closes is not stored here; callers pass that to line_actor.
Polyline polyline(const PointArray& points) {
    Polyline line;
    line.reserve(std::size_t(points.rows()));
    for (Eigen::Index r = 0; r < points.rows(); ++r) line.push_back(points.row(r).transpose());
    return line;
}

// The two marks of a loop that keeps its staircase: the ends of an open chain; for a closed
// loop the point farthest from its mean and the point farthest from that one.
std::pair<Eigen::Vector3d, Eigen::Vector3d> loop_ends(const PointArray& pts, bool closed) {
    // Needs at least one row; the caller skips loops with fewer than two points.
    if (!closed) return {pts.row(0).transpose(), pts.row(pts.rows() - 1).transpose()};
    // Squared distances are enough, since only their order matters. For points (0,0), (6,0), (1,2)
    // the mean is about (2.33, 0.67), so the first mark is (6,0); from there (0,0) lies at 36 and
    // (1,2) at 29, so the second is (0,0).
    const Eigen::RowVector3d mean = pts.colwise().mean();
    Eigen::Index a = 0, b = 0;
    (pts.rowwise() - mean).rowwise().squaredNorm().maxCoeff(&a);
    (pts.rowwise() - pts.row(a)).rowwise().squaredNorm().maxCoeff(&b);
    return {pts.row(a).transpose(), pts.row(b).transpose()};
}

// The box is modal: exec returns only once it is closed, so callers must have their state in order
// beforehand. A box that throws is only logged, and the caller still returns its text.
void show_warning(SmartSelectSession& session, const char* name, const QString& text) {
    try {
        QMessageBox box(QMessageBox::Warning, widgets::translated("extract", "Smooth border"), text, QMessageBox::Ok,
                        session.services().window_widget());
        box.setObjectName(QString::fromLatin1(name));
        box.exec();
    } catch (const std::exception& e) {
        logger().warning("smooth border warning not shown: ", e.what());
    }
}

}  // namespace

QString _context_label(const std::string& context) {
    // These three literals are also the translation keys. A caller that words its context
    // differently gets it back untranslated.
    if (context == "this preview" || context == "this extraction" || context == "the preview and the extraction")
        return widgets::translated("extract", context);
    return QString::fromStdString(context);
}

QString warn_smooth_border_unavailable(SmartSelectSession& session, const std::string& context) {
    const auto reason = session.smooth_border_cache().fail_reason();
    const QString why = reason ? QString::fromStdString(support::translate_text(*reason))
                               : widgets::translated("extract", "unknown reason");
    logger().warning("[SmoothBorder] not applied for ", context, ": ", why.toStdString());
    // The option and its button are released before the box opens, so they already agree while the
    // user reads it.
    session.smooth_border = false;
    if (QPushButton* button = session.panel().smooth_border_btn) {
        // Without the blocker, setChecked(false) would emit toggled and run the connected slots as
        // if the user had released the button.
        const QSignalBlocker block(button);
        button->setChecked(false);
    }
    // The context is put in after translation, so every translated text must keep the {context}
    // placeholder as it is.
    const QString text = widgets::translated("extract", "Smooth border could not be applied:") + "\n" + why + "\n\n" +
                         widgets::translated("extract", "The original (jagged) border is used for {context}.")
                             .replace(QStringLiteral("{context}"), _context_label(context)) +
                         "\n" +
                         widgets::translated("extract",
                                             "Adjust the selection by hand with the triangle brush where the border is "
                                             "irregular or try another segment length, Fill / Clean can also help.");
    show_warning(session, "smooth_border_unavailable", text);
    return text;
}

QString warn_smooth_border_partial(SmartSelectSession& session, const std::string& context) {
    const auto reason = session.smooth_border_cache().partial_reason();
    // A missing reason and an empty one both mean there is nothing to report. Unlike the full
    // failure, a partial one leaves the Smooth border option on.
    if (!reason || reason->empty()) return {};
    logger().warning("[SmoothBorder] partial for ", context, ": ", *reason);
    const QString text = widgets::translated("extract", "Smooth border was applied only partially:") + "\n" +
                         QString::fromStdString(*reason) + "\n\n" +
                         widgets::translated("extract", "These border loops keep their original (jagged) border for {context}.")
                             .replace(QStringLiteral("{context}"), _context_label(context));
    show_warning(session, "smooth_border_partial", text);
    return text;
}

void SmartSelectSession::show_raw_border_curve() {
    SmartSelector* s = selector_.get();
    if (!s || !renderer_of(*this) || s->_sel.empty()) return;
    try {
        // Receives the positions in loops of the chains that do not close. With three loops and
        // open = {1}, loops 0 and 2 are drawn green and closed, loop 1 magenta and open.
        std::vector<int> open;
        const auto loops = _selection_loops(s->_pts, s->_faces, s->_sel, &open);
        if (loops.empty()) return;
        std::vector<Polyline> closed_lines, open_lines;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            const bool is_open = std::find(open.begin(), open.end(), int(i)) != open.end();
            (is_open ? open_lines : closed_lines).push_back(polyline(loops[i].points));
        }
        if (!closed_lines.empty()) add_visual_actor(line_actor(closed_lines, true, OVERLAY_GREEN, 4));
        if (!open_lines.empty()) add_visual_actor(line_actor(open_lines, false, OVERLAY_MAGENTA, 6));
        render(*this);
        logger().info("raw border: ", closed_lines.size(), " loop(s), ", open_lines.size(), " open chain(s)");
        // Set only for open chains, so when this runs as the fallback of the smooth view, the
        // fallback status stays unless the border is broken.
        if (!open_lines.empty()) set_status(broken_text(open_lines.size()));
    } catch (const std::exception& e) {
        logger().warning("raw border curve ERROR: ", e.what());
    }
}

void SmartSelectSession::show_smooth_border_curve() {
    SmartSelector* s = selector_.get();
    // Reset before the early returns, so the counts of an earlier drawing never outlive it.
    smooth_view_ = {};
    if (!s || !renderer_of(*this) || s->_sel.empty()) return;
    try {
        auto t0 = std::chrono::steady_clock::now();
        // The loops and the locator, once for the guide line and the re-cut.
        const auto loops = _selection_loops(s->_pts, s->_faces, s->_sel);
        // Built only when there are loops. The guide line and the re-cut both receive a pointer to
        // it, so it must live until the cache call below has returned.
        std::optional<BodySurface> body;
        if (!loops.empty()) body.emplace(s->_pts, s->_faces);
        logger().debug("smooth border: loops and locator in ",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
        const auto guides = loops.empty() ? std::nullopt
                                          : smooth_border_preview(s->_pts, s->_faces, s->_sel, smooth_step_mm, &loops,
                                                                  body ? &*body : nullptr);
        // Leaves before the re-cut is requested: no warning box opens and smooth_view_ keeps its
        // reset values.
        if (!guides || guides->empty()) {
            logger().info("smooth border: no guide line");
            set_status(widgets::translated("extract", "Smooth border: not applicable (jagged border kept)"));
            return;
        }
        // Actors wait here until the outcome is known. The failure branch can then drop them, and
        // an exception on the way leaves no half-drawn overlay.
        std::vector<vtkSmartPointer<vtkActor>> built;
        auto keep = [&built](vtkSmartPointer<vtkActor> actor) {
            if (actor) built.push_back(std::move(actor));
        };
        const std::vector<Polyline> lines(guides->begin(), guides->end());
        keep(line_actor(lines, true, OVERLAY_MAGENTA, 6));
        std::vector<Eigen::Vector3d> dots;
        for (const auto& line : lines) dots.insert(dots.end(), line.begin(), line.end());
        keep(dots_actor(dots, OVERLAY_RED, 7));

        // The re-cut, kept by the cache for the previews and the extraction.
        const std::vector<FaceSet>* comps = nullptr;
        // Components are passed only when topology and adjacency are ready; otherwise the option
        // stays null.
        if (s->_topology_ready && s->_adj) comps = &selection_components();
        SmoothBorderDebug dbg;
        SmoothBorderOptions options;
        options.colours = s->_face_rgb ? &*s->_face_rgb : nullptr;
        options.provenance = s->_src_tri ? &*s->_src_tri : nullptr;
        options.components = comps;
        options.debug = &dbg;
        options.step_mm = smooth_step_mm;
        options.need_adj = false;
        options.loops = &loops;
        options.body = body ? &*body : nullptr;
        std::shared_ptr<const SmoothBorderResult> res;
        // Caught here rather than by the outer handler, so a failed re-cut leaves res null and
        // still reaches the failure marks, the warning and the raw border.
        try {
            res = smooth_cache_.get(*s, options);
        } catch (const std::exception& e) {
            logger().warning("smooth border preview: recut failed: ", e.what());
        }
        smooth_view_.guide_loops = int(lines.size());
        smooth_view_.recut = bool(res);

        if (res && !dbg.cut_faces.empty()) {
            const std::unordered_set<FaceId> cut(dbg.cut_faces.begin(), dbg.cut_faces.end());
            std::vector<FaceId> rows;
            // new_srcface gives the source face of each new face. With cut_faces = {7} and
            // new_srcface = {5, 7, 7, 9}, rows 1 and 2 are drawn. The second bound keeps rows
            // within the faces of the result.
            for (std::size_t i = 0; i < dbg.new_srcface.size() && Eigen::Index(i) < res->faces.rows(); ++i)
                if (cut.count(dbg.new_srcface[i])) rows.push_back(FaceId(i));
            TriangleStyle wire;
            wire.wireframe = true;
            wire.lit = false;
            wire.line_offset = true;
            keep(compact_triangles_actor(res->points, res->faces, rows, OVERLAY_BLACK, wire));
            smooth_view_.recut_faces = rows.size();
            logger().info("smooth border: ", rows.size(), " re-cut face(s) from ", cut.size(), " cut face(s)");
        }
        if (res) {
            // Each start is a pair of points and both get a sphere, while zip_starts counts pairs:
            // 3 starts give 6 points.
            std::vector<Eigen::Vector3d> starts;
            for (const auto& [b, c] : dbg.zip_starts) starts.insert(starts.end(), {b, c});
            keep(spheres_actor(starts, OVERLAY_BLUE, 0.2));
            smooth_view_.zip_starts = dbg.zip_starts.size();
        }
        TriangleStyle filled;
        filled.lit = false;
        filled.polygon_offset = true;
        // These ids refer to the selector's faces, not to those of the re-cut, hence engine_points
        // and s->_faces. Each set has its own handler, so one that cannot be drawn does not cost
        // the other.
        for (const auto& [ids, colour] : {std::pair{&dbg.adjust_in, OVERLAY_CYAN}, std::pair{&dbg.adjust_out, OVERLAY_GREEN}}) {
            try {
                keep(triangles_actor(engine_points(), s->_faces, *ids, colour, filled));
            } catch (const std::exception& e) {
                logger().warning("smooth border: adjusted faces not drawn: ", e.what());
            }
        }
        smooth_view_.entering = dbg.adjust_in.size();
        smooth_view_.leaving = dbg.adjust_out.size();
        if (!dbg.adjust_in.empty() || !dbg.adjust_out.empty())
            logger().info("smooth border: ", dbg.adjust_in.size(), " face(s) enter, ", dbg.adjust_out.size(), " leave");
        // Held under its own name as well, because it is the one actor put back after built is
        // cleared.
        auto failures = spheres_actor(dbg.fail_points, OVERLAY_RED, 0.25);
        keep(failures);
        smooth_view_.fail_points = dbg.fail_points.size();
        std::size_t jagged = 0;
        for (const auto& loop : dbg.jagged_loops) {
            // A single point makes no line, and loop_ends would read rows that an empty loop
            // lacks. Skipped loops are not counted either.
            if (loop.points.rows() < 2) continue;
            ++jagged;
            keep(line_actor({polyline(loop.points)}, loop.closed, OVERLAY_RED, 8));
            const auto [a, b] = loop_ends(loop.points, loop.closed);
            keep(spheres_actor({a, b}, OVERLAY_RED, 2.0));
        }
        smooth_view_.jagged_loops = jagged;
        if (jagged) logger().info("smooth border: ", jagged, " loop(s) keep their staircase");
        keep(spheres_actor(dbg.anchor_points, OVERLAY_GREEN, 0.175));
        keep(spheres_actor(dbg.corner_candidates, OVERLAY_WHITE, 0.125));
        if (!dbg.anchor_points.empty() || !dbg.corner_candidates.empty())
            logger().info("smooth border: ", dbg.anchor_points.size(), " anchor(s), ", dbg.corner_candidates.size(),
                          " corner candidate(s) smoothed away");

        if (!res) {
            set_status(widgets::translated("extract", "Smooth border: fallback (jagged border would be used)"));
            // This also switches the Smooth border option off. The box blocks here, so the
            // overlays appear only after it is closed.
            warn_smooth_border_unavailable(*this, "the preview and the extraction");
            built.clear();
            if (failures) built.push_back(failures);
        } else {
            // Called after every successful re-cut; it shows nothing when the cache holds no
            // partial reason.
            warn_smooth_border_partial(*this, "the preview and the extraction");
        }
        for (auto& actor : built) add_visual_actor(actor);
        if (!res) {
            try {
                show_raw_border_curve();
            } catch (const std::exception& e) {
                logger().warning("raw border curve ERROR: ", e.what());
            }
        }
        render(*this);
        logger().info("smooth border: ", lines.size(), " guide loop(s)");
    } catch (const std::exception& e) {
        logger().warning("smooth border preview ERROR: ", e.what());
    }
}

}  // namespace morcela::smart_select
