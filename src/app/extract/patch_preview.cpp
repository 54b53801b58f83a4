/*
 * Previews the patch that would close the openings of the selection. The selection's boundary
 * loops are found, each gets a standard cap, and a cap that is missing or cuts into the selection
 * is retried with the advanced engine. The caps are cached for as long as the preview is open, so
 * a change of tenon settings only redoes the tenons and the merged display mesh. The work runs on
 * the interface thread, with events processed between steps to keep the progress dialog alive.
 * Confirming passes the built parts to the extraction, while caps that still collide lead to an
 * offer to switch to the offset preview.
 */
#include "extract/patch_preview.hpp"

#include "core/log.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/cap_tenon.hpp"
#include "extract/component_extraction.hpp"
#include "extract/minarea_cap.hpp"
#include "extract/offset_preview.hpp"
#include "geom/kdtree.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "smart_select/selection_components.hpp"
#include "support/i18n.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include <vtkActor.h>
#include <vtkIntersectionPolyDataFilter.h>
#include <vtkPolyDataNormals.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <Eigen/SVD>

#include <map>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.patch_preview"); }

constexpr const char* OVERLAY_ACTOR = "extract_patch_preview_overlay";
constexpr const char* CAP_ACTOR = "extract_patch_preview_cap";

void set_visible(QWidget* widget, bool on) {
    if (widget) widget->setVisible(on);
}

// A single cap is returned as it is. Several are appended and their identical points welded, so
// the display gets one mesh. The list must not be empty.
geom::IndexedMesh merged(const std::vector<const geom::IndexedMesh*>& caps) {
    if (caps.size() == 1) return *caps.front();
    return geom::weld_identical_points(extract::append_meshes(caps));
}

// Averages the loop's extents along its two main directions, found by SVD around the given centre.
// A flat 10 by 6 rectangle about its centre gives 0.5 * (10 + 6) = 8. The tenon size is scaled
// from this value.
double char_size_of(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& centroid) {
    const Eigen::MatrixX3d rel = loop.rowwise() - centroid.transpose();
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(rel, Eigen::ComputeFullV);
    double extents = 0.0;
    for (int k = 0; k < 2 && k < svd.matrixV().cols(); ++k) {
        const Eigen::VectorXd s = rel * svd.matrixV().col(k);
        extents += s.maxCoeff() - s.minCoeff();
    }
    return 0.5 * extents;
}

// The outside cap wound like the standard caps (against the preview mesh).
std::optional<extract::BuiltCap> oriented_outside_cap(const extract::OutsideCap& out, const geom::IndexedMesh& mesh) {
    if (out.V.rows() == 0 || out.F.rows() == 0) return std::nullopt;
    geom::IndexedMesh raw;
    raw.V = out.V;
    raw.F = out.F;
    extract::BuiltCap cap{geom::weld_identical_points(raw), Eigen::Vector3d::Zero()};
    cap.normal = extract::average_normal(cap.mesh);
    // Inverted verdict: the preview mesh walks the loop the other way from the remaining body.
    if (extract::_cap_needs_flip(cap.mesh, mesh) == extract::FlipVerdict::NoFlip) {
        // Faces and stored normal are turned together, because the tenon direction is later
        // derived from the normal and has to agree with the winding.
        extract::reverse_faces(cap.mesh);
        cap.normal = -cap.normal;
    }
    return cap;
}

}  // namespace

std::vector<extract::PreviewPatchPart> pipeline_parts(const std::vector<PatchPreviewPart>& parts) {
    std::vector<extract::PreviewPatchPart> out;
    out.reserve(parts.size());
    for (const PatchPreviewPart& p : parts) out.push_back({p.loop_key, p.cap, p.cap_final});
    return out;
}

// Finds the open border by counting how many triangles use each edge; an edge used once is border.
// For triangles 0-1-2 and 0-2-3 the edge 0-2 counts twice and the other four once, so all four
// vertices go into the tree. A closed mesh or a failure gives null.
std::shared_ptr<geom::KdTree> boundary_tree(const geom::IndexedMesh& mesh) {
    try {
        std::map<std::pair<int, int>, int> uses;
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
            for (int k = 0; k < 3; ++k) {
                const int a = mesh.F(f, k), b = mesh.F(f, (k + 1) % 3);
                // The smaller index goes first, so the two triangles that walk a shared edge in
                // opposite directions count the same key.
                ++uses[{std::min(a, b), std::max(a, b)}];
            }
        std::vector<char> on_border(std::size_t(mesh.V.rows()), 0);
        for (const auto& [edge, n] : uses)
            if (n == 1) on_border[std::size_t(edge.first)] = on_border[std::size_t(edge.second)] = 1;
        std::vector<Eigen::Index> rows;
        for (std::size_t i = 0; i < on_border.size(); ++i)
            if (on_border[i]) rows.push_back(Eigen::Index(i));
        if (rows.empty()) return nullptr;
        Eigen::MatrixX3d pts(Eigen::Index(rows.size()), 3);
        for (std::size_t i = 0; i < rows.size(); ++i) pts.row(Eigen::Index(i)) = mesh.V.row(rows[i]);
        return std::make_shared<geom::KdTree>(std::move(pts));
    } catch (const std::exception& e) {
        logger().warning("Border of the preview mesh not read: ", e.what());
        return nullptr;
    }
}

// Reduces the selection to triangles that could reach the surface, so that the intersection filter
// has less to do. It may keep triangles that do not touch, but does not drop one that does.
std::optional<geom::IndexedMesh> selection_near(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection) {
    if (surface.V.rows() == 0 || selection.F.rows() == 0) return std::nullopt;
    double rmax = 0.0;
    Eigen::MatrixX3d centroids(selection.F.rows(), 3);
    for (Eigen::Index f = 0; f < selection.F.rows(); ++f) {
        const Eigen::Vector3d c = (selection.V.row(selection.F(f, 0)) + selection.V.row(selection.F(f, 1)) +
                                   selection.V.row(selection.F(f, 2)))
                                      .transpose() /
                                  3.0;
        centroids.row(f) = c.transpose();
        for (int k = 0; k < 3; ++k) rmax = std::max(rmax, (selection.V.row(selection.F(f, k)).transpose() - c).norm());
    }
    // A triangle's points lie no farther from its centroid than its farthest corner. With a
    // largest such distance of 2 and a surface spanning 0 to 10 in x, centroids from -2 to 12 are
    // kept, plus a tiny margin for rounding.
    const double grow = rmax + 1e-6;
    const Eigen::RowVector3d lo = surface.V.colwise().minCoeff().array() - grow;
    const Eigen::RowVector3d hi = surface.V.colwise().maxCoeff().array() + grow;
    std::vector<Eigen::Index> kept;
    for (Eigen::Index f = 0; f < centroids.rows(); ++f)
        if ((centroids.row(f).array() >= lo.array()).all() && (centroids.row(f).array() <= hi.array()).all())
            kept.push_back(f);
    if (kept.empty()) return std::nullopt;
    if (kept.size() == std::size_t(selection.F.rows())) return selection;
    geom::IndexedMesh out;
    // Entries start at -1 for unused vertices, are marked 0 when a kept face needs them, and are
    // then numbered in order. If only vertices 2 and 5 are used, they become 0 and 1.
    std::vector<int> remap(std::size_t(selection.V.rows()), -1);
    for (Eigen::Index f : kept)
        for (int k = 0; k < 3; ++k) remap[std::size_t(selection.F(f, k))] = 0;
    int n = 0;
    for (int& r : remap)
        if (r == 0) r = n++;
    out.V.resize(n, 3);
    for (std::size_t i = 0; i < remap.size(); ++i)
        if (remap[i] >= 0) out.V.row(remap[i]) = selection.V.row(Eigen::Index(i));
    out.F.resize(Eigen::Index(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (int k = 0; k < 3; ++k) out.F(Eigen::Index(i), k) = remap[std::size_t(selection.F(kept[i], k))];
    return out;
}

std::vector<Eigen::Vector3d> intersection_points(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection) {
    std::vector<Eigen::Vector3d> out;
    if (surface.F.rows() == 0 || selection.F.rows() == 0) return out;
    try {
        vtkNew<vtkIntersectionPolyDataFilter> filter;
        filter->SetInputData(0, geom::to_polydata(surface));
        filter->SetInputData(1, geom::to_polydata(selection));
        // Only the crossing lines are wanted, so neither input mesh is split along them.
        filter->SplitFirstOutputOff();
        filter->SplitSecondOutputOff();
        filter->GlobalWarningDisplayOff();
        filter->Update();
        vtkPolyData* lines = filter->GetOutput(0);
        if (!lines || !lines->GetPoints()) return out;
        for (vtkIdType i = 0; i < lines->GetNumberOfPoints(); ++i) {
            double p[3];
            lines->GetPoint(i, p);
            out.emplace_back(p[0], p[1], p[2]);
        }
    } catch (const std::exception& e) {
        logger().warning("Intersection test failed: ", e.what());
        // Points gathered before the failure are dropped, so a failed test counts as no crossing
        // rather than as a partial one.
        out.clear();
    }
    return out;
}

// Counts the crossing points that lie deeper inside the selection than depth. A cap meets the
// selection along its rim anyway, so crossings close to the border are expected and left out. With
// a depth of 1, a point 0.4 from the nearest border vertex is ignored and one 3 away counts.
long collision_count(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection, const geom::KdTree* border,
                     double depth) {
    const auto near = selection_near(surface, selection);
    if (!near) return 0;
    const auto points = intersection_points(surface, *near);
    if (!border) {
        if (!points.empty()) logger().warning("No selection border: every crossing point counts");
        return long(points.size());
    }
    long n = 0;
    for (const Eigen::Vector3d& p : points)
        if (border->nearest(p).distance > depth) ++n;
    return n;
}

PatchPreview::PatchPreview(ModePreviews& previews) : previews_(previews) {}
PatchPreview::~PatchPreview() = default;

bool PatchPreview::active() const { return previews_.state().patch_preview_active; }

// Built on first use and kept until exit, since the mesh does not change while the preview is
// open. The result may be null, which collision_count accepts.
const geom::KdTree* PatchPreview::border_tree() {
    if (!border_ && mesh_) border_ = boundary_tree(*mesh_);
    return border_.get();
}

void PatchPreview::set_ui(bool on) {
    PreviewPanelRefs& p = previews_.panel();
    set_visible(p.run_btn, !on);
    set_visible(p.patch_ok, on);
    set_visible(p.patch_cancel, on);
    previews_.set_pressed(on);
}

// True means that the preview was opened, not that it is still open: a cancel or a switch to
// offset inside rebuild may already have left it by the time this returns.
bool PatchPreview::enter() {
    view::Plotter* plt = previews_.plotter();
    if (!plt) return false;
    mesh_ = previews_.preview_mesh();
    if (!mesh_ || mesh_->num_faces() == 0) {
        mesh_.reset();
        return false;
    }
    fade_.fade(plt);
    fade_.add(plt, mesh_actor(*mesh_, std::array<double, 3>{1.0, 0.65, 0.0}, PATCH_PREVIEW_EXTRACT_ALPHA), OVERLAY_ACTOR);
    cap_shown_ = false;
    shown_cap_.reset();
    previews_.state().patch_preview_active = true;
    // The answer "No, try anyway" holds for one visit to the preview, so the question can come up
    // again after entering anew.
    offset_declined_ = false;
    set_ui(true);
    rebuild();
    if (plt) plt->render();
    return true;
}

// Builds one part per boundary loop, with the standard cap first and the advanced one as a second
// attempt. A cancel returns at once with the flag set, and the caller then leaves the preview
// instead of showing the parts finished so far.
CascadeResult PatchPreview::build_cascade(const geom::IndexedMesh& mesh, QProgressDialog* dialog) {
    CascadeResult out;
    ++cascade_runs_;
    const auto loops = smart_select::detect_boundary_loops(mesh.V, mesh.F);
    if (loops.empty()) return out;
    const geom::KdTree* border = border_tree();
    // Once the advanced engines turn out to be unavailable, later loops skip them rather than fail
    // the same way again.
    bool outside_unavailable = false;
    const int total = int(loops.size());
    const auto say = [dialog](const QString& text) {
        if (dialog) dialog->setLabelText(text);
        // Lets the dialog repaint and take a click on Cancel, which could not happen while this
        // loop holds the interface thread.
        QCoreApplication::processEvents();
    };
    const auto progress_text = [](const char* key, int current, int total) {
        return widgets::translated("extract progress", key, {{"current", current}, {"total", total}});
    };
    for (int i = 0; i < total; ++i) {
        const std::string label = i == 0 ? std::string("main") : "secondary " + std::to_string(i);
        const int current = i + 1;
        say(progress_text("Building patch ({current}/{total})...", current, total));
        if (dialog && dialog->wasCanceled()) {
            out.cancelled = true;
            return out;
        }
        const Eigen::MatrixX3d& pts = loops[std::size_t(i)].points;
        std::optional<extract::BuiltCap> cap;
        try {
            cap = extract::_build_one_cap(pts, mesh, label, true);
        } catch (const std::exception& e) {
            logger().warning(label, ": standard patch failed: ", e.what());
        }
        // A standard cap that could not be built is treated like one that collides, so the
        // advanced engine gets its chance in both cases.
        bool bad = !cap;
        if (cap) {
            say(progress_text("Checking patch depth ({current}/{total})...", current, total));
            bad = collision_count(cap->mesh, mesh, border, COLLISION_DEPTH_MM) > 0;
        }
        std::string engine = "standard";
        if (bad && !outside_unavailable) {
            const QString stage = progress_text("Building smooth patch ({current}/{total})", current, total);
            say(stage + "...");
            try {
                const extract::OutsideCap outside = extract::build_smooth_cap(
                    pts, mesh,
                    [dialog] {
                        QCoreApplication::processEvents();
                        return dialog && dialog->wasCanceled();
                    },
                    label,
                    [&](const core::LocalText& text) {
                        say(stage + ": " + QString::fromStdString(support::translate_text(text)) + "...");
                    });
                if (auto built = oriented_outside_cap(outside, mesh)) {
                    engine = outside.note ? "minarea" : "smooth";
                    if (outside.note && out.engine_note.isEmpty())
                        out.engine_note = widgets::translated("extract", "Patch smoothing is unavailable — the advanced patch "
                                                                    "is kept without smoothing.") +
                                          "\n(" + QString::fromStdString(*outside.note) + ")";
                    // A smooth cap may bring its own measured depth, and then the costlier
                    // intersection test is skipped. Otherwise the cap is tested in the same way as
                    // a standard one.
                    if (engine == "smooth" && outside.deep_max) {
                        bad = *outside.deep_max > COLLISION_DEPTH_MM;
                    } else {
                        say(progress_text("Checking patch depth ({current}/{total})...", current, total));
                        bad = collision_count(built->mesh, mesh, border, COLLISION_DEPTH_MM) > 0;
                    }
                    // The advanced cap replaces the standard one even if it still collides; bad
                    // then carries that verdict on. It is moved only now because the check above
                    // still reads it.
                    cap = std::move(built);
                }
            } catch (const Cancelled&) {
                out.cancelled = true;
                return out;
            } catch (const extract::MinareaUnavailable& e) {
                outside_unavailable = true;
                logger().warning(label, ": outside cap engines unavailable: ", e.what());
                if (out.engine_note.isEmpty())
                    out.engine_note =
                        widgets::translated("extract", "The advanced patch engine is unavailable — the standard patch is kept.") +
                        "\n(" + QString::fromUtf8(e.what()) + ")";
            }
        }
        if (!cap) {
            logger().warning(label, ": no cap; this loop stays open in the preview");
            // The loop adds no part, but the whole result is marked bad, so the offer to switch to
            // offset covers openings without a cap too.
            out.any_bad = true;
            continue;
        }
        out.any_bad = out.any_bad || bad;
        PatchPreviewPart part;
        // Centroid, normal and size are taken before the mesh is moved into the part below.
        // Reading them afterwards would use an emptied cap.
        part.centroid = cap->mesh.V.colwise().mean().transpose();
        part.normal = cap->normal;
        part.char_size = char_size_of(pts, part.centroid);
        part.cap = std::move(cap->mesh);
        part.loop_pts = pts;
        part.loop_key = extract::_loop_match_key(pts);
        part.engine = engine;
        part.bad = bad;
        out.parts.push_back(std::move(part));
    }
    return out;
}

// Rebuilds what is shown, from the cached caps when they exist. The old actor and result are
// dropped first, so after a failure a confirm passes no outdated parts on.
void PatchPreview::rebuild() {
    view::Plotter* plt = previews_.plotter();
    if (!mesh_ || !plt) return;
    fade_.remove(plt, CAP_ACTOR);
    cap_shown_ = false;
    shown_cap_.reset();
    result_.reset();

    QProgressDialog dialog(widgets::translated("extract progress", "Building patch..."), widgets::translated("extract", "Cancel"), 0,
                           0, previews_.window_widget());
    dialog.setObjectName(QStringLiteral("extract_patch_progress"));
    dialog.setWindowTitle(ModePreviews::title());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.show();
    QCoreApplication::processEvents();

    CascadeResult cascade;
    bool from_cache = false;
    std::optional<geom::IndexedMesh> plain, shown;
    try {
        // The caps depend on the selection mesh alone, so a tenon change can reuse them. The
        // engine note is cleared on reuse, because the user was already warned when the caps were
        // built.
        if (cascade_) {
            cascade = *cascade_;
            for (PatchPreviewPart& p : cascade.parts) p.cap_final.reset();
            cascade.engine_note.clear();
            from_cache = true;
            dialog.setLabelText(widgets::translated("extract progress", "Building tenons..."));
            QCoreApplication::processEvents();
        } else {
            cascade = build_cascade(*mesh_, &dialog);
            // Stored before tenons are added, so the cache holds plain caps. Empty or cancelled
            // runs are not kept and the next rebuild starts over.
            if (!cascade.parts.empty() && !cascade.cancelled) cascade_ = cascade;
        }
        if (!cascade.parts.empty() && !cascade.cancelled) {
            std::vector<const geom::IndexedMesh*> caps;
            for (const PatchPreviewPart& p : cascade.parts) caps.push_back(&p.cap);
            plain = merged(caps);
            shown = plain;
            const ExtractSessionState& st = previews_.state();
            // A single loop can ask for a tenon while the general setting is off, so the loop
            // entries are searched as well.
            const bool any_entry_tenon = std::any_of(st.loop_params.begin(), st.loop_params.end(),
                                                     [](const extract::LoopParams& e) { return e.tenon.value_or(false); });
            if (st.tenon_enabled || any_entry_tenon) {
                try {
                    bool built = false;
                    for (PatchPreviewPart& p : cascade.parts) {
                        const extract::LoopParams* entry = extract::loop_params_for(st.loop_params, p.loop_pts);
                        // A loop's own setting overrides the general one in both directions: an
                        // entry with tenon set to false stays plain even when tenons are enabled.
                        // Size and inversion fall back to the general values separately.
                        const bool on = entry && entry->tenon ? *entry->tenon : st.tenon_enabled;
                        if (!on || !(p.char_size > 0)) continue;
                        const double size = entry && entry->tenon_size ? *entry->tenon_size : double(st.tenon_size_pct);
                        const bool invert = entry && entry->tenon_invert ? *entry->tenon_invert : st.tenon_invert;
                        const Eigen::Vector3d dir = extract::_orient_tenon_normal(*mesh_, p.centroid, p.normal, invert);
                        // Without a usable direction there is nothing to build along, so this part
                        // keeps its plain cap.
                        if (dir.norm() < 1e-12) continue;
                        // The size is a percentage of the base ratio: 50 passes half of
                        // TENON_BASE_RATIO, which is applied relative to the loop's characteristic
                        // size.
                        p.cap_final = extract::apply_tenon_to_meshes(p.cap, p.centroid, dir, p.char_size,
                                                                     extract::TENON_BASE_RATIO * size / 100.0);
                        built = built || p.cap_final.has_value();
                    }
                    if (built) {
                        std::vector<const geom::IndexedMesh*> finals;
                        // Parts without a tenon contribute their plain cap, so the shown mesh
                        // still covers all built loops.
                        for (const PatchPreviewPart& p : cascade.parts) finals.push_back(p.cap_final ? &*p.cap_final : &p.cap);
                        shown = merged(finals);
                    }
                } catch (const std::exception& e) {
                    logger().warning("Tenons failed, the plain patch is shown: ", e.what());
                    // Tenons finished before the failure are removed too. Otherwise the extraction
                    // would receive tenons that the preview does not show.
                    for (PatchPreviewPart& p : cascade.parts) p.cap_final.reset();
                    shown = plain;
                }
            }
        }
    } catch (const std::exception& e) {
        logger().error("Patch preview failed: ", e.what());
        shown.reset();
    }
    dialog.reset();
    dialog.hide();

    // Cancelling the build leaves the preview as a whole, since there is no complete patch to look
    // at.
    if (cascade.cancelled) {
        exit(false);
        return;
    }
    if (!cascade.engine_note.isEmpty()) previews_.warn(cascade.engine_note, "extract_patch_engine_note");
    if (!shown || shown->num_faces() == 0) {
        previews_.warn(widgets::translated("extract", "Could not build the patch for this selection."), "extract_patch_failed");
        plt->render();
        return;
    }
    vtkSmartPointer<vtkPolyData> pd = geom::to_polydata(*shown);
    vtkNew<vtkPolyDataNormals> normals;
    normals->SetInputData(pd);
    // The normals follow the winding exactly as built, without splitting or reorienting. The front
    // and back colours then show which way the patch really faces.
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
    vtkProperty* front = actor->GetProperty();
    front->SetColor(PREVIEW_PATCH_COLOR[0], PREVIEW_PATCH_COLOR[1], PREVIEW_PATCH_COLOR[2]);
    front->SetOpacity(1.0);
    front->SetAmbient(0.7);
    front->SetDiffuse(0.5);
    front->BackfaceCullingOff();
    vtkNew<vtkProperty> back;
    // Copied first so that both sides share the lighting and opacity and differ only in colour.
    back->DeepCopy(front);
    back->SetColor(PREVIEW_PATCH_BACK[0], PREVIEW_PATCH_BACK[1], PREVIEW_PATCH_BACK[2]);
    actor->SetBackfaceProperty(back);
    actor->PickableOff();
    if (vtkRenderer* r = plt->renderer()) r->TwoSidedLightingOn();
    fade_.add(plt, actor, CAP_ACTOR);
    cap_shown_ = true;
    shown_cap_ = shown;
    plt->render();
    // Must be set before the question below, because answering Yes or Cancel calls exit, which
    // clears the result. Set afterwards, the parts would outlive the preview they came from.
    result_ = cascade.parts;

    if (cascade.any_bad) {
        // Asked only after a fresh build. A tenon change on cached caps cannot alter their
        // verdict, so asking again would just interrupt.
        if (!from_cache) propose_offset_switch();
    } else if (plain) {
        check_tenon_collision(*plain, *shown);
    }
}

// Warns when the tenons themselves cut into the selection. Equal face counts mean that no tenon
// geometry was added, and the test is skipped.
void PatchPreview::check_tenon_collision(const geom::IndexedMesh& plain, const geom::IndexedMesh& shown) {
    if (!previews_.state().tenon_enabled || !mesh_ || shown.num_faces() == plain.num_faces()) return;
    const geom::KdTree* border = border_tree();
    const long with = collision_count(shown, *mesh_, border, COLLISION_TOL);
    const long without = collision_count(plain, *mesh_, border, COLLISION_TOL);
    // Crossings that the plain patch already has are subtracted: 12 with tenons and 9 without
    // leave 3 to compare with COLLISION_MIN. The lower limit of zero covers tenons that happen to
    // remove crossings.
    const long own = std::max(0L, with - without);
    logger().info("Tenon check: ", with, " interior crossing point(s) with tenons, ", without, " without");
    if (own > COLLISION_MIN)
        previews_.warn(widgets::translated("extract", "Tenon too large, reduce its size or remove it."),
                       "extract_tenon_too_large");
}

// Returns true when the preview was left, either for offset or by cancelling, and false when the
// user stays. Closing the box with Escape acts like Cancel.
bool PatchPreview::propose_offset_switch() {
    if (offset_declined_) return false;
    QMessageBox box(QMessageBox::Question, ModePreviews::title(),
                    widgets::translated("extract", "The patch surface intersects the selection. Switch to Offset?"),
                    QMessageBox::NoButton, previews_.window_widget());
    box.setObjectName(QStringLiteral("extract_patch_offset_proposal"));
    QPushButton* yes = box.addButton(widgets::translated("extract", "Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(widgets::translated("extract", "No, try anyway"), QMessageBox::NoRole);
    QPushButton* cancel = box.addButton(widgets::translated("extract", "Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == yes) {
        switch_to_offset();
        return true;
    }
    if (box.clickedButton() == no) {
        offset_declined_ = true;
        return false;
    }
    exit(false);
    return true;
}

void PatchPreview::switch_to_offset() {
    // The scene has to be restored first, because the offset preview fades it again on entering
    // and takes its own copy of the selection. The fill mode is set next, before the button and
    // the new preview react to it.
    exit(false);
    previews_.state().fill_mode = "offset";
    try {
        if (QButtonGroup* group = previews_.panel().fill_mode_group)
            for (QAbstractButton* b : group->buttons())
                if (b->property("fill_mode").toString() == QStringLiteral("offset") && !b->isChecked()) b->setChecked(true);
    } catch (const std::exception& e) {
        logger().warning("Offset button not pressed: ", e.what());
    }
    try {
        previews_.offset().enter();
    } catch (const std::exception& e) {
        logger().error("Offset preview failed: ", e.what());
    }
}

// Removes the preview and restores the scene and the buttons. Mesh, cached caps and border tree go
// together, since the last two are derived from the first and would be wrong for the next
// selection.
void PatchPreview::exit(bool confirmed) {
    view::Plotter* plt = previews_.plotter();
    fade_.remove_all(plt);
    cap_shown_ = false;
    shown_cap_.reset();
    mesh_.reset();
    cascade_.reset();
    border_.reset();
    previews_.state().patch_preview_active = false;
    fade_.restore(plt);
    set_ui(false);
    if (plt) plt->render();
    if (confirmed) {
        // The parts are converted before the result is cleared and the extraction starts. If the
        // last rebuild failed, the list is empty and the run goes on without preview parts.
        ConfirmedRun c{ConfirmedBy::patch, result_ ? pipeline_parts(*result_) : std::vector<extract::PreviewPatchPart>{}};
        result_.reset();
        previews_.run_confirmed(std::move(c));
    } else {
        result_.reset();
    }
}

}  // namespace morcela::extract_ui
