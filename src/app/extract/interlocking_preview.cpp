/*
 * Runs the on-screen preview of the caps that will close the holes of an extraction, before
 * anything is cut. Entering takes a mesh of the selection, gives its border loops ring roles where
 * rings are found, and then builds one cap actor for each loop that is not an island. Settings for
 * a loop are worked out afresh at each build from the panel, the role and the loop's own entry, so
 * undo, redo and a finished gizmo gesture change the session state and then rebuild. Loop indices
 * tie the loops, roles, caps and colours together and hold only for the current mesh. Leaving
 * drops all of this and gives the window its shortcuts back, whether the user confirmed or
 * cancelled.
 */
#include "extract/interlocking_preview.hpp"

#include "core/log.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/cap_tenon.hpp"
#include "extract/component_extraction.hpp"
#include "extract/direction_gizmo.hpp"
#include "extract/minarea_cap.hpp"
#include "extract/ring_classification.hpp"
#include "extract/ring_extraction.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_select_session.hpp"
#include "support/i18n.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QKeySequence>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>

#include <vtkActor.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyDataNormals.h>
#include <vtkProperty.h>
#include <vtkSmoothPolyDataFilter.h>

#include <Eigen/SVD>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.interlocking_preview"); }

constexpr const char* EXTRACT_ACTOR = "extract_interlock_preview_selection";
constexpr const char* HEAD_ACTOR = "extract_interlock_preview_enclosed";

// The panel's widgets are optional, so a null pointer is passed over.
void set_visible(QWidget* widget, bool on) {
    if (widget) widget->setVisible(on);
}

RingRole role_of(extract::LoopKind k) {
    switch (k) {
        case extract::LoopKind::Outer: return RingRole::Outer;
        case extract::LoopKind::Inner: return RingRole::Inner;
        case extract::LoopKind::Island: return RingRole::Island;
        case extract::LoopKind::Head: return RingRole::Head;
        case extract::LoopKind::Body: return RingRole::Body;
    }
    return RingRole::Outer;
}

// An empty point set gives the origin instead of a division by zero.
Eigen::Vector3d mean_of(const Eigen::MatrixX3d& pts) {
    return pts.rows() ? Eigen::Vector3d(pts.colwise().mean().transpose()) : Eigen::Vector3d::Zero();
}

// The points of the faces, each once.
Eigen::MatrixX3d face_points(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                             const smart_select::FaceSet& ids) {
    // One flag per point keeps a vertex shared by several faces from being counted again, so a
    // mean over the result is not pulled towards densely meshed areas. The rows come out in
    // ascending point order.
    std::vector<char> used(std::size_t(pts.rows()), 0);
    for (smart_select::FaceId f : ids)
        for (int k = 0; k < 3; ++k) used[std::size_t(faces(f, k))] = 1;
    Eigen::MatrixX3d out(std::count(used.begin(), used.end(), 1), 3);
    Eigen::Index r = 0;
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i]) out.row(r++) = pts.row(Eigen::Index(i));
    return out;
}

vtkSmartPointer<vtkPolyData> smoothed(const geom::IndexedMesh& part, int iterations) {
    auto filter = vtkSmartPointer<vtkSmoothPolyDataFilter>::New();
    filter->SetInputData(geom::to_polydata(part));
    filter->SetNumberOfIterations(iterations);
    // Border points stay where they are. displayed_interlocking_cap depends on this to join two
    // parts that were smoothed separately.
    filter->BoundarySmoothingOff();
    filter->FeatureEdgeSmoothingOff();
    filter->Update();
    return filter->GetOutput();
}

vtkSmartPointer<vtkActor> cap_actor(const geom::IndexedMesh& cap, const std::array<double, 3>& colour) {
    vtkNew<vtkPolyDataNormals> normals;
    normals->SetInputData(geom::to_polydata(cap));
    // With splitting, consistency and auto-orientation off, the filter keeps the points and the
    // winding it is given, so the normals follow the face order chosen by the caller.
    normals->SplittingOff();
    normals->ConsistencyOff();
    normals->AutoOrientNormalsOff();
    normals->Update();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(normals->GetOutput());
    mapper->ScalarVisibilityOff();
    // Drawn in front of the selection overlay it may lie on (flat selections).
    mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2.0, -2.0);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->SetOpacity(1.0);
    actor->GetProperty()->BackfaceCullingOff();
    // Picking passes through the caps to whatever lies behind them.
    actor->PickableOff();
    return actor;
}

}  // namespace

const char* ring_role_name(RingRole role) {
    switch (role) {
        case RingRole::Outer: return "outer";
        case RingRole::Inner: return "inner";
        case RingRole::Island: return "island";
        case RingRole::Head: return "head";
        case RingRole::Body: return "body";
    }
    return "";
}

std::optional<geom::IndexedMesh> displayed_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& cen,
                                                            const extract::InterlockOptions& options) {
    extract::InterlockOptions o = options;
    o.isolated = false;
    const auto cap = extract::_build_interlocking_cap(loop, cen, o);
    if (!cap) return std::nullopt;
    geom::IndexedMesh shown = cap->mesh;
    try {
        // Wall and top smoothed apart; the points they share are on the border of both, so fixed.
        const Eigen::Index nl = std::min(cap->lateral_faces, cap->mesh.F.rows());
        // Lateral faces come first in F and the top follows. With 100 faces and 40 lateral ones
        // the wall gets 40 rows and the top 60; a count of 120 is cut to 100, which leaves the top
        // empty rather than asking for a negative number of rows.
        geom::IndexedMesh wall{cap->mesh.V, cap->mesh.F.topRows(nl), {}, {}};
        geom::IndexedMesh top{cap->mesh.V, cap->mesh.F.bottomRows(cap->mesh.F.rows() - nl), {}, {}};
        std::vector<const geom::IndexedMesh*> parts;
        geom::IndexedMesh w, t;
        if (wall.num_faces()) {
            // Both parts start with the full point list of the cap. Welding before smoothing makes
            // neighbouring faces share points, and the filter moves a point by the neighbours it
            // is connected to.
            w = geom::from_polydata(smoothed(geom::weld_identical_points(wall), SMOOTH_LATERAL));
            parts.push_back(&w);
        }
        if (top.num_faces()) {
            t = geom::from_polydata(smoothed(geom::weld_identical_points(top), SMOOTH_CAP));
            parts.push_back(&t);
        }
        // The seam points have not moved, so they are still identical in both parts and this weld
        // closes the surface again.
        if (!parts.empty()) shown = geom::weld_identical_points(extract::append_meshes(parts));
    } catch (const std::exception& e) {
        logger().debug("Cap smoothing failed, the plain cap is shown: ", e.what());
        // Smoothing is only cosmetic, so a failure falls back to the cap as it was built.
        shown = cap->mesh;
    }
    // Done after both paths, so the smoothed and the plain cap end up with the same winding.
    extract::reverse_faces(shown);
    return shown;
}

InterlockingPreview::InterlockingPreview(ModePreviews& previews) : previews_(previews) {}
// The shortcuts belong to the window, not to this object. Without this step they would outlive the
// preview, and the window's own Undo and Redo would stay disabled.
InterlockingPreview::~InterlockingPreview() {
    gizmo_.reset();
    remove_shortcuts();
}

bool InterlockingPreview::active() const { return previews_.state().interlock_preview_active; }

// Reads the panel first and falls back to the session state for a missing spin box. Conicity is a
// percentage that becomes a scale factor: 20 gives 1 - 20 / 100 = 0.8, and 0 keeps the full size.
std::pair<double, double> InterlockingPreview::spinbox_values() {
    const PreviewPanelRefs& p = previews_.panel();
    const ExtractSessionState& st = previews_.state();
    const double depth = p.depth_spin ? p.depth_spin->value() : st.interlock_depth;
    const double conicity = p.conicity_spin ? p.conicity_spin->value() : st.interlock_conicity;
    return {depth, 1.0 - conicity / 100.0};
}

// Swaps the run button for the OK and Cancel pair, or back again.
void InterlockingPreview::set_ui(bool on) {
    PreviewPanelRefs& p = previews_.panel();
    set_visible(p.run_btn, !on);
    set_visible(p.interlock_ok, on);
    set_visible(p.interlock_cancel, on);
    if (p.reset_dir_btn) p.reset_dir_btn->setEnabled(on);
    previews_.set_pressed(on);
}

// An empty result covers three cases: an index out of range, a loop without information, and a
// loop of a plain component, whose information holds a centre but no role.
std::optional<RingRole> InterlockingPreview::loop_role(int i) const {
    if (i < 0 || std::size_t(i) >= loop_info_.size() || !loop_info_[std::size_t(i)]) return std::nullopt;
    return loop_info_[std::size_t(i)]->kind;
}

// Returns false only when the preview must not open, and the user has been told why by then. True
// with has_ring_info_ still false means the preview goes on without roles. It may replace mesh_,
// so anything derived from the mesh has to be computed after it.
bool InterlockingPreview::compute_ring_info(smart_select::SmartSelector& s, bool recut) {
    // Rings are classified on the engine's own selection; loops of the extract mesh get the
    // role of the ring loop nearest to them.
    loop_info_.clear();
    head_mesh_.reset();
    has_ring_info_ = false;
    const auto loops = smart_select::detect_boundary_loops(mesh_->V, mesh_->F);
    // A ring has at least two borders, so a single loop needs no classification.
    if (loops.size() < 2) return true;
    // Without the engine's topology the rings cannot be classified. Concentric loops are then
    // refused, while separate ones can still be capped independently.
    if (!s._topology_ready || !s._adj) {
        if (extract::_has_concentric_loops(loops)) {
            previews_.warn(widgets::translated("extract", "This ring selection cannot be previewed as annular interlocking."),
                           "extract_ring_preview_refused");
            return false;
        }
        return true;
    }
    const extract::Classification c =
        extract::classify_components(s._pts, s._faces, s._sel, *s._adj, extract::inner_fraction_for(false));
    if (!c.error.empty()) {
        const QString text = recut ? widgets::translated("extract",
                                                         "Smooth border could not be applied cleanly on this ring selection.") +
                                         "\n" + widgets::translated("extract", "Try again with Smooth border unchecked.")
                                   : widgets::translated("extract", c.error);
        previews_.warn(text, "extract_ring_preview_refused");
        return false;
    }
    // Rings are previewed on whole faces. The smooth border is switched off in the session, on its
    // button and in the tool state, and the mesh is taken again from the plain selection.
    if (recut && !c.rings.empty()) {
        logger().warning("Smooth border is not applied on a ring selection");
        previews_.inform(widgets::translated("extract", "Smooth border could not be applied on this ring selection.") + "\n" +
                             widgets::translated("extract", "Continuing with the original (jagged) border."),
                         "extract_ring_smooth_off");
        if (smart_select::SmartSelectSession* session = previews_.session()) {
            session->smooth_border = false;
            if (QPushButton* b = session->panel().smooth_border_btn) {
                // The button is changed silently because the action is sent explicitly just below;
                // its own signal could trigger the change a second time.
                const QSignalBlocker block(b);
                b->setChecked(false);
            }
            session->handle_smart_action("smooth_border_off");
        }
        previews_.state().smooth_border = false;
        mesh_ = selection_mesh(s, s._sel);
    }
    // Detected again because mesh_ may have just been replaced. rebuild() runs the same detection
    // on the same mesh, which is what makes index i mean the same loop in loop_info_ and loops_.
    const auto mesh_loops = smart_select::detect_boundary_loops(mesh_->V, mesh_->F);
    loop_info_.assign(mesh_loops.size(), std::nullopt);
    std::vector<Eigen::Vector3d> centres;
    for (const auto& l : mesh_loops) centres.push_back(mean_of(l.points));
    // Plain components: loops lying on the component's points.
    for (const smart_select::FaceSet& comp : c.ordinary) {
        const Eigen::MatrixX3d cp = face_points(s._pts, s._faces, comp);
        if (cp.rows() == 0) continue;
        geom::KdTree tree(cp);
        const Eigen::Vector3d cen = mean_of(cp);
        for (std::size_t i = 0; i < mesh_loops.size(); ++i) {
            // The first component to claim a loop keeps it.
            if (loop_info_[i]) continue;
            const auto& pts = mesh_loops[i].points;
            Eigen::Index hits = 0;
            for (Eigen::Index r = 0; r < pts.rows(); ++r)
                if (tree.nearest(pts.row(r).transpose()).distance <= 1e-6) ++hits;
            // Nine tenths of the points must coincide with the component, so 36 of 40 are enough
            // and 35 are not. The role stays empty, and only the centre differs from the general
            // settings.
            if (pts.rows() > 0 && double(hits) >= 0.9 * double(pts.rows())) loop_info_[i] = LoopInfo{std::nullopt, cen};
        }
    }
    smart_select::FaceSet heads;
    for (const extract::Ring& ring : c.rings) {
        heads.insert_all(ring.ring.head_ids);
        const Eigen::Vector3d ring_cen = mean_of(face_points(s._pts, s._faces, ring.comp));
        const Eigen::Vector3d head_cen = mean_of(face_points(s._pts, s._faces, ring.ring.head_ids));
        for (std::size_t k = 0; k < ring.ring.loop_pts.size() && k < ring.ring.loop_kinds.size(); ++k) {
            const Eigen::Vector3d lc = mean_of(ring.ring.loop_pts[k]);
            // An index one past the end stands for no candidate yet, so the first centre is
            // accepted whatever its distance.
            std::size_t best = mesh_loops.size();
            double best_d = 0.0;
            for (std::size_t i = 0; i < centres.size(); ++i)
                if (const double d = (centres[i] - lc).norm(); best == mesh_loops.size() || d < best_d) {
                    best = i;
                    best_d = d;
                }
            // The nearest loop counts only if its centre practically coincides: a distance of
            // 0.0005 passes, 0.002 leaves the ring loop unmatched.
            if (best == mesh_loops.size() || best_d > 0.001) continue;
            const RingRole kind = role_of(ring.ring.loop_kinds[k]);
            // Inner and head loops are capped around the centre of the enclosed head, the others
            // around the ring's own. This overwrites information a plain component may have set.
            loop_info_[best] = LoopInfo{kind, kind == RingRole::Inner || kind == RingRole::Head ? head_cen : ring_cen};
        }
    }
    if (!heads.empty()) head_mesh_ = selection_mesh(s, heads);
    has_ring_info_ = true;
    return true;
}

// Opens the preview and returns false if there is nothing to show, the rings were refused or the
// user cancelled the first build. The two early refusals happen before any actor, shortcut or
// button is changed, so they only have to drop the mesh.
bool InterlockingPreview::enter() {
    view::Plotter* plt = previews_.plotter();
    smart_select::SmartSelector* s = previews_.selector();
    if (!s || !plt) return false;
    smart_select::SmartSelectSession* session = previews_.session();
    const bool recut = session && session->smooth_border;
    mesh_ = previews_.preview_mesh();
    if (!mesh_ || mesh_->num_faces() == 0) {
        mesh_.reset();
        return false;
    }
    try {
        if (!compute_ring_info(*s, recut && session && session->smooth_border)) {
            mesh_.reset();
            return false;
        }
    } catch (const std::exception& e) {
        // Roles are a refinement. Without them each loop uses the panel's values and the centroid
        // of the whole mesh.
        logger().error("Ring information failed, the preview goes on without it: ", e.what());
        loop_info_.clear();
        head_mesh_.reset();
    }
    fade_.fade(plt);
    fade_.add(plt, mesh_actor(*mesh_, std::array<double, 3>{1.0, 0.65, 0.0}, INTERLOCK_PREVIEW_EXTRACT_ALPHA), EXTRACT_ACTOR);
    if (head_mesh_ && head_mesh_->num_faces())
        fade_.add(plt, mesh_actor(*head_mesh_, std::array<double, 3>{0.3, 0.65, 1.0}, INTERLOCK_PREVIEW_EXTRACT_ALPHA),
                  HEAD_ACTOR);
    ExtractSessionState& st = previews_.state();
    history_.clear();
    history_idx_ = 0;
    // The first entry records the state on entry, so undo can return to it. Loops without a
    // direction are left out, and apply_history reads that absence as no direction.
    PreviewHistoryEntry first{st.interlock_depth, st.interlock_conicity, {}};
    for (const extract::LoopParams& e : st.loop_params)
        if (e.direction) first.directions.push_back({e.centroid, e.direction, e.direction_u});
    history_.push_back(first);
    // Has to be set before rebuild(): active_loop_context() gives nothing while the preview is
    // inactive, and the gizmo would not appear.
    st.interlock_preview_active = true;
    build_cancelled_ = false;
    install_shortcuts();
    set_ui(true);
    rebuild();
    // A cancelled rebuild has already gone through exit(), so nothing is left here to undo or
    // draw.
    if (build_cancelled_) return false;
    plt->render();
    return true;
}

// Settings are layered, and the later layer wins: panel values, then fixed values for inner, head
// and body loops, then whatever the loop's own entry sets. With a panel conicity of 20 the scale
// starts at 0.8; an entry with conicity 10 makes it 0.9. An index outside the loops yields just
// the general settings.
LoopSettings InterlockingPreview::loop_settings(int i) {
    const ExtractSessionState& st = previews_.state();
    LoopSettings ls;
    std::tie(ls.depth, ls.scale) = spinbox_values();
    ls.swap = st.interlock_swap_side;
    ls.mode = extract::parse_fill_mode(st.fill_mode).value_or(extract::FillMode::Interlocking);
    ls.cen = centroid_;
    if (i >= 0 && std::size_t(i) < loop_info_.size() && loop_info_[std::size_t(i)]) {
        ls.kind = loop_info_[std::size_t(i)]->kind;
        ls.cen = loop_info_[std::size_t(i)]->cen;
    }
    // Outer and island loops, like loops without a role, keep the panel's values.
    if (ls.kind == RingRole::Inner || ls.kind == RingRole::Head || ls.kind == RingRole::Body) {
        ls.depth = extract::INNER_DEPTH_MM;
        ls.scale = extract::INNER_SCALE;
        ls.swap = extract::INNER_SWAP;
    }
    // Each field of an entry is optional, so one that sets only the depth leaves mode, scale and
    // side as they were.
    if (i >= 0 && std::size_t(i) < loops_.size())
        if (const extract::LoopParams* e = extract::loop_params_for(st.loop_params, loops_[std::size_t(i)])) {
            ls.entry = e;
            if (e->mode) ls.mode = *e->mode;
            if (e->depth) ls.depth = *e->depth;
            if (e->conicity) ls.scale = 1.0 - *e->conicity / 100.0;
            if (e->swap) ls.swap = *e->swap;
            ls.direction = e->direction;
            ls.direction_u = e->direction_u;
        }
    return ls;
}

std::optional<ActiveLoop> InterlockingPreview::active_loop_context() {
    if (!active() || loops_.empty()) return std::nullopt;
    const int nav = previews_.state().loop_nav_idx;
    // A navigation index that no longer fits falls back to loop 0. rebuild() uses the same rule
    // for colours, so the highlighted cap and the gizmo stay on the same loop.
    const int idx = nav >= 0 && std::size_t(nav) < loops_.size() ? nav : 0;
    return ActiveLoop{loop_settings(idx), idx, loops_[std::size_t(idx)]};
}

// Builds a patch by one of two routes, then adds the tenon if it is wanted. Ring loops other than
// islands go through the ring builder, with a cache and a progress dialog; the rest use the simple
// cap builder. An empty result with cancelled set stops the whole rebuild, while without it only
// this loop stays open.
std::optional<geom::IndexedMesh> InterlockingPreview::patch_cap(int i, const LoopSettings& ls,
                                                                const Eigen::MatrixX3d& pts,
                                                                QPointer<QProgressDialog>& dialog, bool& cancelled) {
    std::optional<geom::IndexedMesh> cap;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    if (ls.kind && ls.kind != RingRole::Island) {
        // The cache holds the patch before the tenon is added, so changing tenon settings reuses
        // it. It lasts until exit().
        const auto key = extract::_loop_match_key(pts);
        if (auto it = ring_patch_cache_.find(key); it != ring_patch_cache_.end()) {
            cap = it->second;
            // Only the mesh is cached, so the normal has to be derived again.
            normal = extract::average_normal(*cap);
        } else {
            // Created at the first patch missing from the cache and then shared by the remaining
            // loops through the reference. The range of 0 to 0 shows a busy bar, and closing is
            // left to rebuild().
            if (!dialog) {
                dialog = new QProgressDialog(QString(), widgets::translated("extract", "Cancel"), 0, 0, previews_.window_widget());
                dialog->setObjectName(QStringLiteral("extract_ring_patch_progress"));
                dialog->setWindowTitle(ModePreviews::title());
                dialog->setWindowModality(Qt::WindowModal);
                dialog->setMinimumDuration(0);
                dialog->setAutoClose(false);
                dialog->setAutoReset(false);
                dialog->show();
            }
            const QString stage = widgets::translated("extract progress", "Building ring patch ({current}/{total})",
                                                      {{"current", i + 1}, {"total", static_cast<long long>(loops_.size())}});
            dialog->setLabelText(stage + "...");
            // The build runs on the interface thread, so events must be handled by hand for the
            // dialog to be painted and for Cancel to be noticed.
            QCoreApplication::processEvents();
            // Inner and head loops are patched against the head's surface; body and outer loops,
            // or a missing head mesh, use the selection itself.
            const geom::IndexedMesh wall =
                (ls.kind == RingRole::Inner || ls.kind == RingRole::Head) && head_mesh_ ? *head_mesh_ : *mesh_;
            // Handling events may destroy the dialog, so the callbacks hold a guarded pointer and
            // test it before use.
            QPointer<QProgressDialog> d = dialog;
            try {
                auto built = extract::build_ring_patch_cap(
                    pts, *mesh_, wall, "preview ring " + std::to_string(i),
                    [d] {
                        QCoreApplication::processEvents();
                        return d && d->wasCanceled();
                    },
                    [d, stage](const core::LocalText& text) {
                        if (d) d->setLabelText(stage + ": " + QString::fromStdString(support::translate_text(text)) + "...");
                        QCoreApplication::processEvents();
                    });
                ++ring_patch_builds_;
                // A build without a result is not cached, so the next rebuild tries it again.
                if (built) {
                    ring_patch_cache_[key] = built->cap;
                    cap = built->cap;
                    normal = built->normal;
                }
            } catch (const Cancelled&) {
                cancelled = true;
                return std::nullopt;
            }
            // Catches a Cancel pressed after the builder last asked.
            if (d && d->wasCanceled()) {
                cancelled = true;
                return std::nullopt;
            }
        }
    } else if (auto built = extract::_build_one_cap(pts, *mesh_, "preview " + std::to_string(i), true)) {
        cap = built->mesh;
        normal = built->normal;
    }
    if (!cap) return std::nullopt;
    const ExtractSessionState& st = previews_.state();
    // As with the other settings, the loop's entry takes precedence over the tool's general value.
    const bool tenon = ls.entry && ls.entry->tenon ? *ls.entry->tenon : st.tenon_enabled;
    if (tenon) {
        const Eigen::Vector3d c = mean_of(cap->V);
        const Eigen::MatrixX3d rel = pts.rowwise() - c.transpose();
        // The first two right singular vectors are the directions in which the loop spreads most,
        // so they span its plane when it is nearly flat. The widths along both are summed and
        // later halved: a loop measuring 10 by 6 gives 16 and passes on 8, the mean width.
        const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(rel, Eigen::ComputeFullV);
        double extents = 0.0;
        for (int k = 0; k < 2; ++k) {
            const Eigen::VectorXd v = rel * svd.matrixV().col(k);
            extents += v.maxCoeff() - v.minCoeff();
        }
        const double size = ls.entry && ls.entry->tenon_size ? *ls.entry->tenon_size : double(st.tenon_size_pct);
        const bool invert = ls.entry && ls.entry->tenon_invert ? *ls.entry->tenon_invert : st.tenon_invert;
        const Eigen::Vector3d dir = extract::_orient_tenon_normal(*mesh_, c, normal, invert);
        // A direction of no length cannot carry a tenon. In that case, or if the tenon cannot be
        // joined on, the plain patch is kept. The size is a percentage, so 50 halves the base
        // ratio.
        if (dir.norm() > 1e-12)
            if (auto t = extract::apply_tenon_to_meshes(*cap, c, dir, 0.5 * extents,
                                                        extract::TENON_BASE_RATIO * size / 100.0))
                cap = std::move(t);
    }
    return cap;
}

// Discards the shown caps and builds them all again from the current state. It can end the
// preview: after a cancelled patch, exit() has cleared the mesh, the loops and the history by the
// time this returns.
void InterlockingPreview::rebuild() {
    view::Plotter* plt = previews_.plotter();
    if (!plt || !mesh_) return;
    for (const auto& [i, name] : caps_) fade_.remove(plt, name);
    caps_.clear();
    colours_.clear();
    try {
        loops_.clear();
        for (const auto& l : smart_select::detect_boundary_loops(mesh_->V, mesh_->F)) loops_.push_back(l.points);
    } catch (const std::exception& e) {
        logger().error("Border loops of the preview failed: ", e.what());
        loops_.clear();
    }
    centroid_ = mean_of(mesh_->V);
    const int nav = previews_.state().loop_nav_idx;
    const int active_idx = nav >= 0 && std::size_t(nav) < loops_.size() ? nav : 0;
    QPointer<QProgressDialog> dialog;
    bool cancelled = false;
    for (int i = 0; i < int(loops_.size()) && !cancelled; ++i) {
        const LoopSettings ls = loop_settings(i);
        // An island border is left uncapped.
        if (ls.kind == RingRole::Island) continue;
        const auto colour = i == active_idx ? PREVIEW_CAP_COLOR : PREVIEW_INNER_CAP_COLOR;
        const std::string label = i == 0 ? std::string("preview") : "preview secondary " + std::to_string(i);
        std::optional<geom::IndexedMesh> cap;
        try {
            if (ls.mode == extract::FillMode::Patch) {
                cap = patch_cap(i, ls, loops_[std::size_t(i)], dialog, cancelled);
            } else {
                extract::InterlockOptions o;
                o.offset_mm = ls.depth;
                o.scale = ls.scale;
                o.swap_side = ls.swap;
                o.direction = ls.direction;
                o.label = label;
                cap = displayed_interlocking_cap(loops_[std::size_t(i)], ls.cen, o);
            }
        } catch (const Cancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            // A failure costs only this loop its cap; the others are still built.
            logger().warning(label, ": cap failed: ", e.what());
        }
        if (!cap || cancelled) continue;
        // The serial number is never reset, so a new cap cannot take the name of an earlier actor.
        const std::string name = "extract_interlock_preview_cap_" + std::to_string(++cap_serial_);
        fade_.add(plt, cap_actor(*cap, colour), name);
        caps_[i] = name;
        colours_[i] = colour;
    }
    // deleteLater() puts off the deletion until control is back in the event loop, as events of
    // the dialog may still be in progress.
    if (dialog) {
        dialog->reset();
        dialog->hide();
        dialog->deleteLater();
    }
    // The flag lets enter() report the cancellation. Returning at once matters because exit() has
    // removed everything the lines below would work on.
    if (cancelled) {
        build_cancelled_ = true;
        exit(false);
        return;
    }
    try {
        sync_gizmo();
    } catch (const std::exception& e) {
        logger().error("Direction gizmo could not follow the active loop: ", e.what());
    }
    plt->render();
}

void InterlockingPreview::sync_gizmo() {
    // During a drag the gizmo leads and the caps follow, so it is not posed from outside.
    if (gizmo_ && gizmo_->moving()) return;
    const std::optional<ActiveLoop> ctx = active_loop_context();
    // Patches and islands take no direction, so the gizmo is removed for them. Otherwise it is
    // created on first need and then only moved.
    if (!ctx || ctx->settings.mode == extract::FillMode::Patch || ctx->settings.kind == RingRole::Island) {
        gizmo_.reset();
        return;
    }
    view::Plotter* plt = previews_.plotter();
    if (!gizmo_ && plt) gizmo_ = std::make_unique<DirectionGizmo>(*this, *plt);
    if (gizmo_) gizmo_->pose_on(*ctx);
}

void InterlockingPreview::finish_gizmo_move() {
    if (!active()) return;
    try {
        // Recorded before the rebuild, because a cancelled rebuild clears the history and an entry
        // added afterwards would be left behind in a closed preview.
        push_history();
        rebuild();
    } catch (const std::exception& e) {
        logger().error("Direction gesture not finished: ", e.what());
    }
}

// Replaces a single actor, leaving the other caps, the loops and the gizmo alone, which keeps it
// light enough to follow a gesture. The loop's points come from the last full rebuild.
void InterlockingPreview::rebuild_active_cap() {
    const auto ctx = active_loop_context();
    if (!ctx || ctx->settings.kind == RingRole::Island || ctx->settings.mode == extract::FillMode::Patch) return;
    view::Plotter* plt = previews_.plotter();
    // The old name is dropped before building, so if no new cap results the maps do not point to a
    // removed actor.
    if (auto it = caps_.find(ctx->idx); it != caps_.end()) {
        fade_.remove(plt, it->second);
        caps_.erase(it);
        colours_.erase(ctx->idx);
    }
    extract::InterlockOptions o;
    o.offset_mm = ctx->settings.depth;
    o.scale = ctx->settings.scale;
    o.swap_side = ctx->settings.swap;
    o.direction = ctx->settings.direction;
    o.label = "preview gizmo";
    o.quiet = true;
    if (auto cap = displayed_interlocking_cap(ctx->pts, ctx->settings.cen, o)) {
        const std::string name = "extract_interlock_preview_cap_" + std::to_string(++cap_serial_);
        fade_.add(plt, cap_actor(*cap, PREVIEW_CAP_COLOR), name);
        caps_[ctx->idx] = name;
        colours_[ctx->idx] = PREVIEW_CAP_COLOR;
    }
    if (plt) plt->render();
}

void InterlockingPreview::push_history() {
    const ExtractSessionState& st = previews_.state();
    // A new step discards whatever could still be redone. With four entries and the index at 1,
    // entries 2 and 3 go, the new one becomes entry 2 and the index moves to it.
    if (history_idx_ + 1 < int(history_.size())) history_.resize(std::size_t(history_idx_ + 1));
    PreviewHistoryEntry e{st.interlock_depth, st.interlock_conicity, {}};
    for (const extract::LoopParams& p : st.loop_params)
        if (p.direction) e.directions.push_back({p.centroid, p.direction, p.direction_u});
    history_.push_back(std::move(e));
    history_idx_ = int(history_.size()) - 1;
}

void InterlockingPreview::undo() {
    // Entry 0 is the state on entry, so there is nothing before it to go back to.
    if (history_.empty() || history_idx_ <= 0) return;
    --history_idx_;
    apply_history();
}

void InterlockingPreview::redo() {
    if (history_idx_ + 1 >= int(history_.size())) return;
    ++history_idx_;
    apply_history();
}

// Puts back depth, conicity and directions; other settings, such as fill mode or side, are not
// part of the history.
void InterlockingPreview::apply_history() {
    const PreviewHistoryEntry& e = history_[std::size_t(history_idx_)];
    ExtractSessionState& st = previews_.state();
    st.interlock_depth = e.depth;
    st.interlock_conicity = e.conicity;
    // Entries are matched by an exactly equal centroid. Those without a recorded direction lose
    // the one they have, and none are added or removed.
    for (extract::LoopParams& p : st.loop_params) {
        const auto it = std::find_if(e.directions.begin(), e.directions.end(),
                                     [&](const PreviewHistoryEntry::Direction& d) { return d.centroid == p.centroid; });
        p.direction = it != e.directions.end() ? it->direction : std::nullopt;
        p.direction_u = it != e.directions.end() ? it->direction_u : std::nullopt;
    }
    PreviewPanelRefs& panel = previews_.panel();
    if (QDoubleSpinBox* d = panel.depth_spin) {
        // The boxes must be set before rebuild(), which reads them in preference to the state.
        // Their signals are blocked so that setting two values does not set off handlers of its
        // own.
        const QSignalBlocker block(d);
        d->setValue(e.depth);
    }
    if (QDoubleSpinBox* c = panel.conicity_spin) {
        const QSignalBlocker block(c);
        c->setValue(e.conicity);
    }
    rebuild();
}

// Starts by removing an earlier set, so a repeated call cannot leave duplicate shortcuts behind.
void InterlockingPreview::install_shortcuts() {
    remove_shortcuts();
    QWidget* window = previews_.window_widget();
    // The window's own Undo and Redo (the selection's) are off while the preview holds the keys.
    const QList<QKeySequence> undo_keys = QKeySequence::keyBindings(QKeySequence::Undo);
    const QList<QKeySequence> redo_keys = QKeySequence::keyBindings(QKeySequence::Redo) + QList{QKeySequence(Qt::CTRL | Qt::Key_Y)};
    // Qt treats a key held by two enabled shortcuts as ambiguous and does not emit activated() for
    // it. Only shortcuts that were enabled are remembered, so those already off stay off
    // afterwards.
    for (QShortcut* other : window->findChildren<QShortcut*>())
        if (other->isEnabled() && (undo_keys.contains(other->key()) || redo_keys.contains(other->key()))) {
            other->setEnabled(false);
            silenced_.push_back(other);
        }
    const auto add = [&](const QKeySequence& keys, void (InterlockingPreview::*slot)()) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setObjectName(QStringLiteral("extract_interlock_preview_shortcut"));
        connect(shortcut, &QShortcut::activated, this, slot);
        shortcuts_.push_back(shortcut);
    };
    add(QKeySequence::Undo, &InterlockingPreview::undo);
    add(QKeySequence::Redo, &InterlockingPreview::redo);
    // Added only where the platform's Redo keys do not already include Ctrl+Y, since a second
    // shortcut on that key would be ambiguous.
    if (!QKeySequence::keyBindings(QKeySequence::Redo).contains(QKeySequence(Qt::CTRL | Qt::Key_Y)))
        add(QKeySequence(Qt::CTRL | Qt::Key_Y), &InterlockingPreview::redo);
}

void InterlockingPreview::remove_shortcuts() {
    for (QPointer<QShortcut>& s : shortcuts_)
        if (s) {
            // Disabled at once because deleteLater() acts only later; until then the key would
            // clash with the window's shortcut that is enabled again below.
            s->setEnabled(false);
            s->deleteLater();
        }
    shortcuts_.clear();
    // The pointers are guarded, as the window may have deleted a shortcut in the meantime.
    for (QPointer<QShortcut>& s : silenced_)
        if (s) s->setEnabled(true);
    silenced_.clear();
}

// Closes the preview for both outcomes; only a confirmed one goes on to the extraction. The scene,
// state, shortcuts and buttons are all back to normal before run_confirmed is called, so the
// extraction does not run with preview actors or keys still in place.
void InterlockingPreview::exit(bool confirmed) {
    view::Plotter* plt = previews_.plotter();
    gizmo_.reset();
    fade_.remove_all(plt);
    caps_.clear();
    colours_.clear();
    mesh_.reset();
    head_mesh_.reset();
    loop_info_.clear();
    ring_patch_cache_.clear();
    loops_.clear();
    centroid_ = Eigen::Vector3d::Zero();
    ExtractSessionState& st = previews_.state();
    st.interlock_preview_active = false;
    remove_shortcuts();
    history_.clear();
    history_idx_ = 0;
    fade_.restore(plt);
    set_ui(false);
    if (plt) plt->render();
    if (confirmed) {
        // The values on the panel are stored first, so the state agrees with what the user
        // confirmed when the extraction starts.
        const PreviewPanelRefs& p = previews_.panel();
        if (p.depth_spin) st.interlock_depth = p.depth_spin->value();
        if (p.conicity_spin) st.interlock_conicity = p.conicity_spin->value();
        previews_.run_confirmed({ConfirmedBy::interlocking, {}});
    }
}

}  // namespace morcela::extract_ui
