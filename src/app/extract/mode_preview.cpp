/*
 * Chooses and opens the preview that suits the selection and the types of cut, and passes a
 * confirmed preview on to the extraction. A press of the button goes through the selection check,
 * the routing by loop modes and the ring guard before one of the three preview objects is entered.
 * The session state's flags tell which preview is shown, and callers read them after an entry to
 * learn whether it succeeded. The previews share the helpers for fading the scene, building actors
 * and extracting the selected mesh.
 */
#include "extract/mode_preview.hpp"

#include "core/log.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/offset_preview.hpp"
#include "extract/patch_preview.hpp"
#include "extract/ring_classification.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "services/window_services.hpp"
#include "smart_select/assessment.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_select_session.hpp"
#include "smart_select/smart_selector.hpp"
#include "smart_select/smooth_border.hpp"
#include "smart_select/smooth_border_display.hpp"
#include "widgets/translation.hpp"
#include "view/plotter.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.mode_preview"); }

}  // namespace

const char* preview_kind_name(PreviewKind kind) {
    switch (kind) {
        case PreviewKind::Interlocking: return "interlocking";
        case PreviewKind::Patch: return "patch";
        case PreviewKind::Offset: return "offset";
        case PreviewKind::Ring: return "ring";
    }
    return "interlocking";
}

// Offset outranks the rest, and Patch needs every loop to agree. With global Interlocking and
// modes {none, Patch}, the first loop falls back to Interlocking, so the result is Interlocking;
// with global Patch the same list gives Patch.
PreviewKind routed_preview(extract::FillMode global, const std::vector<std::optional<extract::FillMode>>& loop_modes) {
    using extract::FillMode;
    const auto of = [](FillMode m) {
        return m == FillMode::Offset ? PreviewKind::Offset
                                     : (m == FillMode::Patch ? PreviewKind::Patch : PreviewKind::Interlocking);
    };
    // Needed because all_patch starts true: an empty list would otherwise come out as Patch
    // whatever the global mode is.
    if (loop_modes.empty()) return of(global);
    // A global Offset counts even when no loop uses it: modes {Patch, Patch} under it still give
    // Offset.
    bool any_offset = global == FillMode::Offset, all_patch = true;
    for (const auto& m : loop_modes) {
        const FillMode mode = m.value_or(global);
        any_offset = any_offset || mode == FillMode::Offset;
        all_patch = all_patch && mode == FillMode::Patch;
    }
    if (any_offset) return PreviewKind::Offset;
    return all_patch ? PreviewKind::Patch : PreviewKind::Interlocking;
}

std::optional<SelectionRefusal> check_selection(smart_select::SmartSelector* selector) {
    // A null selector is treated as an empty selection, so a caller that gets no refusal may use
    // the pointer.
    if (!selector || selector->_sel.empty()) return SelectionRefusal{"Nothing is selected yet.", 0, true};
    try {
        if (const auto holes = smart_select::assess_selection(*selector).first; holes > 0)
            return SelectionRefusal{"Selection has {n} hole(s).\nRun Fill then Clean before extracting.", holes, false};
        if (const auto broken = smart_select::count_broken_borders(*selector); broken > 0)
            return SelectionRefusal{
                "Selection border is broken at {n} place(s) (mesh defect).\nRun Clean, or paint around the defect.",
                broken, false};
    } catch (const std::exception& e) {
        logger().warning("Selection assessment failed: ", e.what());
    }
    return std::nullopt;
}

geom::IndexedMesh selection_mesh(const smart_select::SmartSelector& selector, const smart_select::FaceSet& faces) {
    geom::IndexedMesh mesh;
    // All the engine's points are taken, not just the used ones, because the face rows copied
    // below index into the full table.
    mesh.V = selector._pts;
    mesh.F.resize(Eigen::Index(faces.size()), 3);
    Eigen::Index row = 0;
    for (smart_select::FaceId f : faces)
        if (f >= 0 && f < selector._faces.rows()) mesh.F.row(row++) = selector._faces.row(f);
    // Ids out of range were skipped, so the unused rows at the end are cut off while the filled
    // ones are kept: 5 ids with 2 invalid leave 3 rows. A plain resize would not keep the
    // contents.
    mesh.F.conservativeResize(row, 3);
    return geom::weld_identical_points(mesh);
}

// Call restore before fading again: a second fade forgets the first opacities and records the
// faded ones as the originals.
void SceneFade::fade(view::Plotter* plt, double alpha) {
    saved_.clear();
    if (!plt || !plt->renderer()) return;
    vtkActorCollection* actors = plt->renderer()->GetActors();
    actors->InitTraversal();
    while (vtkActor* actor = actors->GetNextActor()) {
        try {
            // The smart pointer keeps the actor alive while it is listed, so its address, used as
            // the key, cannot be taken over by a new actor.
            saved_[actor] = {vtkSmartPointer<vtkProp>(actor), actor->GetProperty()->GetOpacity()};
            actor->GetProperty()->SetOpacity(alpha);
        } catch (...) {
        }
    }
}

// Walks the scene rather than the saved list, so actors removed meanwhile are skipped and those
// added since the fade keep their opacity. The list is emptied even without a plotter, which
// releases the held actors and makes faded() false.
void SceneFade::restore(view::Plotter* plt) {
    if (plt && plt->renderer()) {
        vtkActorCollection* actors = plt->renderer()->GetActors();
        actors->InitTraversal();
        while (vtkActor* actor = actors->GetNextActor())
            if (auto it = saved_.find(actor); it != saved_.end()) actor->GetProperty()->SetOpacity(it->second.second);
    }
    saved_.clear();
}

void SceneFade::add(view::Plotter* plt, vtkProp* prop, const std::string& name) {
    if (!plt || !prop) return;
    plt->add_actor(prop, name);
    // A name is listed once however often a cap is redrawn under it, so remove_all asks for its
    // removal once.
    if (std::find(own_.begin(), own_.end(), name) == own_.end()) own_.push_back(name);
}

// The name is forgotten even when there is no plotter to remove the actor from.
void SceneFade::remove(view::Plotter* plt, const std::string& name) {
    if (plt) plt->remove_actor(name, false);
    std::erase(own_, name);
}

void SceneFade::remove_all(view::Plotter* plt) {
    if (plt)
        for (const std::string& name : own_) plt->remove_actor(name, false);
    own_.clear();
}

vtkSmartPointer<vtkActor> mesh_actor(const geom::IndexedMesh& mesh, const std::optional<std::array<double, 3>>& colour,
                                     double opacity, bool two_sided) {
    vtkSmartPointer<vtkPolyData> pd = geom::to_polydata(mesh);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    // An explicit colour wins over the mesh's own cell colours; these are used only when no colour
    // is passed.
    if (!colour && mesh.has_rgb()) {
        mapper->SetScalarModeToUseCellFieldData();
        mapper->SelectColorArray("RGB");
        // Direct scalars makes the mapper take the array's values as colours instead of sending
        // them through a lookup table.
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else {
        // With scalars visible the mapper could override the property colour set below, so they
        // are turned off for a single-colour mesh.
        mapper->ScalarVisibilityOff();
    }
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    // The light grey shows only on a mesh that has neither a requested colour nor RGB cells.
    const std::array<double, 3> c = colour.value_or(std::array<double, 3>{0.8, 0.8, 0.8});
    actor->GetProperty()->SetColor(c[0], c[1], c[2]);
    actor->GetProperty()->SetOpacity(opacity);
    actor->GetProperty()->SetBackfaceCulling(!two_sided);
    // Keeps the preview's actors out of picking, so a pick goes through to what lies behind them.
    actor->PickableOff();
    return actor;
}

// The host is moved into place before the previews are made, since each of them receives this
// object while it is still being constructed.
ModePreviews::ModePreviews(PreviewHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {
    interlocking_ = std::make_unique<InterlockingPreview>(*this);
    patch_ = std::make_unique<PatchPreview>(*this);
    offset_ = std::make_unique<OffsetPreview>(*this);
}

// Defined here and not in the header, where the preview classes are only forward-declared:
// unique_ptr needs the complete types to delete them.
ModePreviews::~ModePreviews() {
    // The offset worker ends before anything it reports to goes.
    offset_.reset();
}

ExtractSessionState& ModePreviews::state() {
    // Lets callers use the result without a null test when the host offers no state. The object is
    // static, so flags written to it persist and are shared by all instances.
    static ExtractSessionState fallback;
    ExtractSessionState* s = host_.state ? host_.state() : nullptr;
    return s ? *s : fallback;
}

smart_select::SmartSelectSession* ModePreviews::session() { return host_.session ? host_.session() : nullptr; }

smart_select::SmartSelector* ModePreviews::selector() {
    smart_select::SmartSelectSession* s = session();
    return s ? s->_selector() : nullptr;
}

std::optional<geom::IndexedMesh> ModePreviews::preview_mesh() {
    smart_select::SmartSelector* s = selector();
    smart_select::SmartSelectSession* sess = session();
    if (!s || !sess) return std::nullopt;
    try {
        if (sess->smooth_border) {
            try {
                smart_select::SmoothBorderOptions options;
                // The options point into the selector and session instead of copying, so both must
                // stay unchanged until the cache call returns. A missing colour or provenance
                // table is passed as null.
                options.colours = s->_face_rgb ? &*s->_face_rgb : nullptr;
                options.provenance = s->_src_tri ? &*s->_src_tri : nullptr;
                // The components are asked for only once the topology and adjacency exist.
                if (s->_topology_ready && s->_adj) options.components = &sess->selection_components();
                options.step_mm = sess->smooth_step_mm;
                options.need_adj = false;
                if (auto res = sess->smooth_border_cache().get(*s, options)) {
                    geom::IndexedMesh mesh;
                    mesh.V = res->points;
                    mesh.F.resize(Eigen::Index(res->selection.size()), 3);
                    Eigen::Index row = 0;
                    // These ids number the faces of the re-cut result, so they must be looked up
                    // in its own table and never in the selector's.
                    for (smart_select::FaceId f : res->selection) mesh.F.row(row++) = res->faces.row(f);
                    return geom::weld_identical_points(mesh);
                }
                // Reached when the cache returns no result; control then falls through to the
                // jagged selection, as it does after an exception.
                smart_select::warn_smooth_border_unavailable(*sess, "this preview");
            } catch (const std::exception& e) {
                logger().warning("smooth border failed — jagged border used: ", e.what());
            }
        }
        return selection_mesh(*s, s->_sel);
    } catch (const std::exception& e) {
        logger().error("Preview mesh failed: ", e.what());
        return std::nullopt;
    }
}

// Dereferences the host's services pointer, which therefore has to be set before this or
// window_widget is called.
view::Plotter* ModePreviews::plotter() { return services().plotter(); }

QWidget* ModePreviews::window_widget() { return services().window_widget(); }

QString ModePreviews::title() { return widgets::translated("extract", "SmartSelect / Extract"); }

void ModePreviews::inform(const QString& text, const char* name) {
    QMessageBox box(QMessageBox::Information, title(), text, QMessageBox::Ok, window_widget());
    box.setObjectName(QString::fromLatin1(name));
    box.exec();
}

void ModePreviews::warn(const QString& text, const char* name) {
    QMessageBox box(QMessageBox::Warning, title(), text, QMessageBox::Ok, window_widget());
    box.setObjectName(QString::fromLatin1(name));
    box.exec();
}

bool ModePreviews::any_active() { return state().any_preview_active(); }

void ModePreviews::set_pressed(bool pressed) {
    QPushButton* button = panel_.preview_btn;
    if (!button) return;
    ExtractSessionState& s = state();
    // setChecked emits its signal at once when the state changes; the guard makes
    // on_preview_toggled return, so a programmatic change neither enters nor leaves a preview.
    s.preview_btn_guard = true;
    try {
        button->setChecked(pressed);
    } catch (...) {
    }
    // The catch above swallows exceptions so that this line is reached; a guard left on would make
    // the button ignore later presses.
    s.preview_btn_guard = false;
}

void ModePreviews::exit_active() {
    try {
        if (state().interlock_preview_active) interlocking_->exit(false);
        if (state().offset_preview_active) offset_->exit(false);
        if (state().patch_preview_active) patch_->exit(false);
    } catch (const std::exception& e) {
        logger().error("Leaving a preview failed: ", e.what());
    }
}

// Refusals return without a result, so a caller has to ask any_active afterwards. The first check
// runs before the current preview is left, and a selection refused there leaves that preview open;
// the later refusals come after it has been closed.
void ModePreviews::enter() {
    smart_select::SmartSelector* s = selector();
    if (const auto refusal = check_selection(s)) {
        const QString text = widgets::translated("extract", refusal->key, {{"n", refusal->n}});
        if (refusal->information)
            inform(text, "extract_preview_refused");
        else
            warn(text, "extract_preview_refused");
        return;
    }
    exit_active();

    ExtractSessionState& st = state();
    // A stored mode that cannot be parsed is read as Interlocking.
    const extract::FillMode global = extract::parse_fill_mode(st.fill_mode).value_or(extract::FillMode::Interlocking);
    PreviewKind kind = routed_preview(global, {});
    if (!st.loop_params.empty()) {
        try {
            const geom::IndexedMesh mesh = selection_mesh(*s, s->_sel);
            std::vector<std::optional<extract::FillMode>> modes;
            for (const auto& loop : smart_select::detect_boundary_loops(mesh.V, mesh.F)) {
                const extract::LoopParams* entry = extract::loop_params_for(st.loop_params, loop.points);
                // One item is pushed per loop, with none for a loop that has no entry, and
                // routed_preview replaces none by the global mode.
                modes.push_back(entry ? entry->mode : std::nullopt);
            }
            // Assigned only after all loops have been read, so an exception part way leaves the
            // global choice in place.
            kind = routed_preview(global, modes);
        } catch (const std::exception& e) {
            logger().warning("Per-curve routing failed, the global type of cut is used: ", e.what());
        }
    }

    // Offset skips the ring guard altogether, which is why it can be suggested below for a
    // ring-shaped selection.
    if (kind != PreviewKind::Offset) {
        try {
            s->_ensure_topology();
            // Tested again after the call because the topology may still be unavailable; the guard
            // then falls back on the border loops alone.
            if (s->_topology_ready && s->_adj) {
                const extract::FillMode mode = kind == PreviewKind::Patch ? extract::FillMode::Patch
                                                                          : extract::FillMode::Interlocking;
                const auto question = [this](double best, double required) {
                    QMessageBox box(QMessageBox::Question, title(),
                                    widgets::translated("extract",
                                                        "This selection has two border curves but was not recognized as a "
                                                        "ring:\nthe region inside the inner curve is bordered at {best:.0f}% "
                                                        "by a single region ({required:.0f}% required).\nA ring extraction "
                                                        "may still work. Try it?\n\nNo: one patch on each curve, as before.",
                                                        {{"best", best}, {"required", required}}),
                                    QMessageBox::Yes | QMessageBox::No, window_widget());
                    box.setObjectName(QStringLiteral("extract_ring_question"));
                    // Any answer other than Yes gives false, which the text presents as one patch
                    // on each curve.
                    return box.exec() == QMessageBox::Yes;
                };
                const extract::Classification c =
                    extract::classify_for_panel(s->_pts, s->_faces, s->_sel, *s->_adj, mode, true, ring_relaxed_, question);
                if (!c.error.empty()) {
                    warn(widgets::translated("extract", c.error), "extract_preview_refused");
                    return;
                }
                // Only Patch is renamed to Ring. An interlocking selection with rings keeps its
                // kind, and both kinds open the same preview object below.
                if (kind == PreviewKind::Patch && !c.rings.empty()) kind = PreviewKind::Ring;
            } else {
                const geom::IndexedMesh mesh = selection_mesh(*s, s->_sel);
                // Without adjacency the rings cannot be classified, so concentric loops are
                // refused for both Interlocking and Patch.
                if (extract::_has_concentric_loops(smart_select::detect_boundary_loops(mesh.V, mesh.F))) {
                    warn(widgets::translated("extract", "This selection has concentric border curves (a ring shape).\n"
                                                   "Interlocking and Patch cannot close a ring yet:\nuse the Offset cut type."),
                         "extract_preview_refused");
                    return;
                }
            }
        } catch (const std::exception& e) {
            // A failure of the guard itself does not block the user: the kind routed earlier is
            // opened.
            logger().warning("Ring guard failed, the preview opens without it: ", e.what());
        }
    }

    // Set only once the refusals are past, so a refused entry leaves the previous value.
    last_kind_ = kind;
    // Set after the question and warning boxes above, which would otherwise appear under a wait
    // cursor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    try {
        switch (kind) {
            case PreviewKind::Patch: patch_->enter(); break;
            case PreviewKind::Offset: offset_->enter(); break;
            case PreviewKind::Interlocking:
            case PreviewKind::Ring: interlocking_->enter(); break;
        }
    } catch (const std::exception& e) {
        logger().error("The ", preview_kind_name(kind), " preview failed: ", e.what());
    }
}

void ModePreviews::on_preview_toggled(bool pressed) {
    if (state().preview_btn_guard) return;
    if (pressed) {
        enter();
        // The click has already pressed the button, so an entry that was refused or failed has to
        // release it again.
        if (!any_active()) set_pressed(false);
    } else {
        exit_active();
    }
}

void ModePreviews::reenter() {
    // Not redundant with the call inside enter: that one comes after the selection check, so a
    // selection now refused would leave the outdated preview on screen.
    exit_active();
    enter();
    if (!any_active()) set_pressed(false);
}

void ModePreviews::run_confirmed(ConfirmedRun confirmation) {
    // Built before the flag is set, so its destructor clears the flag even if the pipeline throws.
    struct Clear {
        ConfirmedBy& flag;
        ~Clear() { flag = ConfirmedBy::none; }
    } clear{confirmed_};
    // Only the kind is kept, for code that asks confirmed() during the run; the patch caps travel
    // in the argument.
    confirmed_ = confirmation.by;
    if (host_.run_pipeline)
        host_.run_pipeline(confirmation);
    else
        logger().warning("No extraction to run for the confirmed preview");
}

void ModePreviews::shutdown() {
    exit_active();
    // Called whether or not the offset preview is shown, since exit_active touches only the
    // previews whose flag is set.
    offset_->stop_worker();
}

void ModePreviews::wait_workers() { offset_->wait_worker(); }

}  // namespace morcela::extract_ui
