/*
 * Drives the interactive side of cutting a body with a plane: opening and closing the tool, moving
 * the plane, showing where it meets the body and letting a zone be picked. The gizmo's transform
 * is the source of it all: its origin and Z axis give the live section line during a drag and, on
 * release, a new set of zones in zones_. A click then sets selected_, an index into that list,
 * which decides whether the single-cut button is enabled. Visuals must be set up before zones are
 * generated, and closing takes down observers before the objects their callbacks use. A separate
 * function checks a tenon template and copies it into the project.
 */
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/text_format.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/section_line.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "io/mesh_polydata.hpp"
#include "paint/paint_layer.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkCutter.h>
#include <vtkMatrix4x4.h>
#include <vtkPlane.h>
#include <vtkPlaneSource.h>
#include <vtkPointData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStripper.h>
#include <vtkTransform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace fs = std::filesystem;
using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace morcela::cut_by_plane {

using namespace detail;

namespace {

// Treats p as a position, so the translation counts: passing (0, 0, 0) yields the place where the
// gizmo stands.
Vec3 apply_point(vtkTransform* t, const Vec3& p) {
    Vec3 out{};
    t->TransformPoint(p.data(), out.data());
    return out;
}

// Treats v as a direction: translation is ignored, but scale is not, so the result need not have
// unit length. With a uniform scale of 3, (0, 0, 1) comes back with length 3.
Vec3 apply_vector(vtkTransform* t, const Vec3& v) {
    Vec3 out{};
    t->TransformVector(v.data(), out.data());
    return out;
}

void style_zone(vtkActor* actor, bool selected) {
    if (!actor) return;
    auto* prop = actor->GetProperty();
    if (selected) {
        prop->SetColor(1.0, 0.55, 0.1);
        prop->SetOpacity(0.6);
    } else {
        prop->SetColor(0.3, 0.6, 1.0);
        prop->SetOpacity(0.35);
    }
    // A zone is an open surface seen from either side, so back faces must be drawn; without
    // lighting its colour stays the same at every viewing angle.
    prop->BackfaceCullingOff();
    prop->LightingOff();
}

}  // namespace

// ---- Custom tenon template ----

TemplateImport import_tenon_template(const std::optional<fs::path>& workzone, const fs::path& source) {
    // Lower-cased so that "PART.STL" passes as well. The lambda takes unsigned char because
    // std::tolower is undefined for negative char values, which non-ASCII names can produce.
    std::string ext = source.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::error_code ec;
    if (ext != ".stl" || !fs::is_regular_file(source, ec))
        return {std::nullopt, widgets::translated("cut by plane dialog", "Please select a valid STL file.")};
    vtkSmartPointer<vtkPolyData> mesh;
    // A reader that throws leaves mesh null, so an unreadable file and an empty one end in the
    // same message below; the exception text goes only to the log.
    try {
        mesh = io::read_piece_polydata(source);
    } catch (const std::exception& error) {
        logger().warning("Tenon template unreadable: ", error.what());
    }
    if (!mesh || mesh->GetNumberOfCells() == 0)
        return {std::nullopt, widgets::translated("cut by plane dialog", "The tenon template cannot be read.")};
    if (!surfacic::is_closed_manifold(mesh))
        return {std::nullopt, widgets::translated("cut by plane dialog", "The tenon template is not a closed mesh: it cannot be used.")};
    // Without a project folder there is nowhere to copy to, so the chosen file is used where it
    // lies.
    if (!workzone) return {source, {}};
    // Static, hence shared by all calls: two imports of the same file name would otherwise write
    // the same ".part" file at once.
    static std::mutex template_copy_lock;
    const std::lock_guard lock(template_copy_lock);
    const fs::path folder = *workzone / ".tenons";
    const fs::path dest = folder / source.filename();
    // The user may pick the copy already in .tenons; copying a file onto itself is avoided by
    // returning it as it is. The test is on file identity, not content, so another file of the
    // same name goes on to replace the stored one.
    if (fs::exists(dest, ec) && fs::equivalent(dest, source, ec)) return {dest, {}};
    fs::create_directories(folder, ec);
    // Copied under a temporary name and then renamed, so that dest does not appear half written if
    // the copy stops midway. A folder that could not be created shows up as a failure of this
    // copy.
    const fs::path tmp = folder / (source.filename().string() + ".part");
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        // The copy takes over the source's modification time where possible. Failing to do so is
        // no reason to refuse the template, so ec is cleared before the rename, and the test below
        // sees only a failed copy or rename.
        const auto stamp = fs::last_write_time(source, ec);
        if (!ec) fs::last_write_time(tmp, stamp, ec);
        ec.clear();
        fs::rename(tmp, dest, ec);
    }
    if (ec) {
        // The chosen file itself serves then.
        logger().warning("Tenon template not copied into the project: ", ec.message());
        // Reuses ec, which is why the message is logged first.
        fs::remove(tmp, ec);
        return {source, {}};
    }
    return {dest, {}};
}

// ---- Life of the command ----

CutByPlaneCommand::CutByPlaneCommand(services::WindowServices& services)
    : QObject(services.window_widget()), services_(services) {
    setObjectName(QStringLiteral("cut_by_plane_command"));
    // Owned through a plain pointer and deleted in the destructor; other methods call it without a
    // null test, so it has to exist from construction on.
    spline_ = new SplineCutMode(*this);
}

CutByPlaneCommand::~CutByPlaneCommand() {
    // The spline run calls its client (the spline mode) back as it stops: it goes first.
    delete _spline_run.data();
    delete spline_;
    spline_ = nullptr;
    // A worker still running is released only once its thread has ended.
    if (worker_) {
        // Only a request: the worker stops when its own code looks at it, so wait() can block the
        // calling thread for a while.
        worker_->requestInterruption();
        worker_->wait();
    }
    gizmo_.reset();
    std::error_code ec;
    // Comes after the worker has ended. With ec, a folder that cannot be removed is left behind
    // instead of throwing out of the destructor.
    for (const fs::path& folder : step_dirs_) fs::remove_all(folder, ec);
}

bool CutByPlaneCommand::active() const { return _cut_by_plane_active; }
bool CutByPlaneCommand::running() const { return _is_cutting_processing; }

void CutByPlaneCommand::warn(const QString& text) {
    services_.show_message({.icon = QMessageBox::Warning,
                            .text = text,
                            .title = title(),
                            .object_name = QStringLiteral("cut_warning")});
}

void CutByPlaneCommand::status(const QString& text, int ms) { services_.show_status(text, ms); }

// Entry point that only opens: on a tool already open, the toggle merely refreshes the buttons.
void CutByPlaneCommand::confirm_cut_by_plane() {
    if (!services_.confirm_edit_of_shelled_model()) return;
    if (!services_.workzone_ready()) return;
    toggle_cut_by_plane_bar(true);
}

// Opens or closes the tool, or flips it when show is empty. Opening can be turned down at several
// points, and the state flags change only after the last of them, so a refusal leaves the tool
// closed.
void CutByPlaneCommand::toggle_cut_by_plane_bar(std::optional<bool> show) {
    guarded_debug(logger(), "Mode controls", [&] { services_.ensure_mode_controls(); });
    bool want = show.value_or(!active());
    if (want == active()) {
        if (active()) refresh_ready();
        return;
    }
    if (want && !services_.body_sewn()) return;
    if (want && !services_.prepare_mode_shown()) want = false;
    // Ends the call when the line above dropped want to false on a closed tool; otherwise the
    // closing branch would run for a tool that was not open.
    if (want == active()) return;
    // Asked last, so that an opening refused for another reason has not already closed the user's
    // other tools.
    if (want && !services_.close_other_tools(services::ToolId::CutByPlane)) {
        // A tool kept open by the user (its work unsaved): the cut does not open beside it.
        guarded_debug(logger(), "mode controls", [&] { services_.tool_views_changed(); });
        return;
    }
    // Set before the visuals and zones are built, because _generate_cut_plane_surfaces returns at
    // once while active() is false.
    _cut_by_plane_active = want;
    _cut_by_plane_bar_visible = want;
    if (want) {
        _setup_cut_by_plane_visuals();
        build_panel();
        // Needs the gizmo made by the setup above. Not silent: if the plane misses the body at
        // opening, the user gets a message box and not just a status line.
        _generate_cut_plane_surfaces(false);
        if (!spline_->spline_active()) toggle_cut_by_plane_ghost(true);
        if (!escape_action_) {
            escape_action_ = new QAction(services_.window_widget());
            escape_action_->setShortcut(QKeySequence(Qt::Key_Escape));
            escape_action_->setShortcutContext(Qt::WindowShortcut);
            connect(escape_action_, &QAction::triggered, this, [this] { spline_->_on_cut_escape(); });
            if (QWidget* window = services_.window_widget()) window->addAction(escape_action_);
        }
    } else {
        if (escape_action_) {
            if (QWidget* window = services_.window_widget()) window->removeAction(escape_action_);
            // Deferred deletion keeps the action alive until control is back in the event loop, so
            // a close reached from its own triggered signal does not destroy it in mid-signal.
            escape_action_->deleteLater();
        }
        take_down_panel();
        _teardown_cut_by_plane_visuals();
    }
    guarded_debug(logger(), "mode controls", [&] { services_.tool_views_changed(); });
    if (QWidget* view = services_.view_widget(); !want && view) view->setFocus();
}

// Lists what closing would throw away, in words ready for the question box; an empty list lets
// request_close_cut_by_plane close without asking.
QStringList CutByPlaneCommand::leave_losses() const {
    QStringList losses;
    if (const QString curve = spline_->curve_loss(); !curve.isEmpty()) losses << curve;
    if (!undo_stack_.empty())
        losses << widgets::translated("cut by plane dialog", "the history of {count} cut(s), which can no longer be undone",
                                      {{"count", std::to_string(undo_stack_.size())}});
    return losses;
}

// Returns false only when the user chose to stay, in which case nothing has changed. The default
// button is No, so pressing Enter by reflex keeps the work.
bool CutByPlaneCommand::request_close_cut_by_plane() {
    const QStringList losses = leave_losses();
    if (!losses.isEmpty()) {
        QString text = widgets::translated("cut by plane dialog", "Leaving the command discards:") + "\n\n";
        for (const QString& loss : losses) text += "- " + loss + "\n";
        text += "\n" + widgets::translated("cut by plane dialog", "Leave anyway?");
        QMessageBox box(QMessageBox::Question, title(), text, QMessageBox::Yes | QMessageBox::No, services_.window_widget());
        box.setObjectName(QStringLiteral("cut_leave_question"));
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) return false;
    }
    toggle_cut_by_plane_bar(false);
    return true;
}

// ---- Manipulator, section line and zones ----

vtkPolyData* CutByPlaneCommand::section() const { return section_line_; }

void CutByPlaneCommand::save_gizmo_matrix() {
    if (!gizmo_) return;
    std::array<double, 16> kept{};
    vtkMatrix4x4* m = gizmo_->transform->GetMatrix();
    // Stored row by row: index 7 is row 1, column 3, the Y translation. Whatever reads
    // saved_matrix_ must use the same order.
    for (int i = 0; i < 16; ++i) kept[std::size_t(i)] = m->GetElement(i / 4, i % 4);
    saved_matrix_ = kept;
}

void CutByPlaneCommand::restore_plane_mode() {
    restore_visuals();
    toggle_cut_by_plane_ghost(true);
}

// Builds the plane, gizmo, section line and observers around the body's centre. Does nothing
// without a body or plotter, or while the spline mode is active, so gizmo_ may still be null
// afterwards; the methods that use it test for that.
void CutByPlaneCommand::_setup_cut_by_plane_visuals() {
    vtkActor* body = services_.body_actor();
    view::Plotter* plt = services_.plotter();
    if (!body || !plt) return;
    if (spline_->spline_active()) return;
    double bounds[6];
    body->GetBounds(bounds);
    // Middle of the world bounding box: an X range of 10 to 50 gives 30.
    const Vec3 centre{(bounds[0] + bounds[1]) / 2, (bounds[2] + bounds[3]) / 2, (bounds[4] + bounds[5]) / 2};
    // Makes a repeated setup replace the earlier one; otherwise the old observers would stay
    // registered and each mouse event would be handled twice.
    _teardown_cut_by_plane_visuals();

    auto source = vtkSmartPointer<vtkPlaneSource>::New();
    // A square of 100 by 100 units centred on the local origin, so that it turns about its middle.
    source->SetOrigin(-50.0, -50.0, 0.0);
    source->SetPoint1(50.0, -50.0, 0.0);
    source->SetPoint2(-50.0, 50.0, 0.0);
    source->Update();
    view::MeshStyle style;
    style.colour = {211 / 255.0, 211 / 255.0, 211 / 255.0};
    style.opacity = 0.25;
    style.pickable = false;
    plane_actor_ = plt->add_mesh(source->GetOutput(), PLANE_NAME, style);
    if (plane_actor_) plane_actor_->GetProperty()->LightingOff();

    vtkRenderer* renderer = plt->renderer();
    vtkRenderWindowInteractor* interactor = plt->interactor();
    if (!renderer || !interactor) return;
    gizmo_ = std::make_unique<CutByPlaneGizmo>(renderer, interactor, plane_actor_, 100);
    gizmo_->set_world_position(centre);
    gizmo_->_update_scale_from_camera();

    // The drag step visits only the blocks of triangles the plane meets: built once per body.
    section_plane_ = vtkSmartPointer<vtkPlane>::New();
    // One object for the whole life of the visuals: each update refills it in place, and the
    // mapper below keeps it as its input.
    section_line_ = vtkSmartPointer<vtkPolyData>::New();
    // If the index cannot be built, section_index_ stays null and updates skip the line, while the
    // plane and zones can still be used.
    guarded_error(logger(), "Section line index", [&] {
        section_index_ = std::make_unique<SectionLineIndex>(services_.body_world_polydata());
    });
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(section_line_);
    mapper->ScalarVisibilityOff();
    section_actor_ = vtkSmartPointer<vtkActor>::New();
    section_actor_->SetMapper(mapper);
    section_actor_->GetProperty()->SetColor(1.0, 0.5, 0.0);
    section_actor_->GetProperty()->SetLineWidth(3.0);
    section_actor_->PickableOff();
    plt->add_actor(section_actor_, SECTION_NAME);

    // Keeps each observer id so that teardown can remove it; the callbacks capture this and must
    // not outlive the command. VTK calls higher priorities first, so 0.01 runs ahead of observers
    // added at the default 0.
    const auto observe = [&](unsigned long event, float priority, std::function<void()> fn) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([fn = std::move(fn)](vtkObject*, unsigned long) { fn(); });
        observer_ids_.push_back(interactor->AddObserver(event, command, priority));
    };
    observe(vtkCommand::MouseMoveEvent, 0.01f, [this] { _update_cut_plane_from_gizmo(true, true); });
    observe(vtkCommand::LeftButtonReleaseEvent, 0.01f, [this] { on_release(); });
    _update_cut_plane_from_gizmo(true, false);
}

// Undoes the setup and can be called when nothing is set up, as the setup itself does. Observers
// go first because their callbacks read gizmo_ and the zones, and the gizmo goes before the plane
// actor it was given.
void CutByPlaneCommand::_teardown_cut_by_plane_visuals() {
    if (_cut_by_plane_ghost_on) toggle_cut_by_plane_ghost(false);
    view::Plotter* plt = services_.plotter();
    vtkRenderWindowInteractor* interactor = plt ? plt->interactor() : nullptr;
    if (interactor) {
        for (unsigned long id : observer_ids_) interactor->RemoveObserver(id);
        if (pick_observer_) interactor->RemoveObserver(pick_observer_);
    }
    observer_ids_.clear();
    pick_observer_ = 0;
    gizmo_.reset();
    if (plt) {
        plt->remove_actor(SECTION_NAME, false);
        plt->remove_actor(PLANE_NAME, false);
    }
    _clear_cut_by_plane_planes();
    _clear_cut_by_plane_outputs();
    plane_actor_ = nullptr;
    section_plane_ = nullptr;
    section_index_.reset();
    section_line_ = nullptr;
    section_actor_ = nullptr;
}

// Brings the cutting plane and section line in line with the gizmo. With mouse_move set it acts
// only during a drag, since the observer fires on every pointer movement; without it the update is
// unconditional.
void CutByPlaneCommand::_update_cut_plane_from_gizmo(bool render, bool mouse_move) {
    if (!gizmo_ || !section_plane_) return;
    if (mouse_move) {
        if (!gizmo_->dragging) return;
        // First step of a drag: the zones belong to the plane's former position, so they are
        // removed once here. The flag also tells on_release that new ones are due.
        if (!drag_in_progress_) {
            drag_in_progress_ = true;
            _clear_cut_by_plane_planes();
        }
    }
    // The plane passes through the gizmo's origin and faces its local Z. An unrotated gizmo moved
    // to (10, 0, 5) gives that point and a normal along +Z.
    const Vec3 origin = apply_point(gizmo_->transform, {0.0, 0.0, 0.0});
    const Vec3 normal = apply_vector(gizmo_->transform, {0.0, 0.0, 1.0});
    section_plane_->SetOrigin(origin.data());
    section_plane_->SetNormal(normal.data());
    if (section_index_ && section_line_) section_index_->section(origin, normal, section_line_);
    if (render) services_.render();
}

// The transform as text with five decimals, used to tell whether the plane has moved since the
// last generation. Rounding hides numeric noise: 1.000001 and 1.000002 both become "1.00000".
// Empty without a gizmo.
std::vector<std::string> CutByPlaneCommand::gizmo_signature() const {
    std::vector<std::string> out;
    if (!gizmo_) return out;
    vtkMatrix4x4* m = gizmo_->transform->GetMatrix();
    const core::ClassicNumbers classic;
    for (int i = 0; i < 16; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%.5f", m->GetElement(i / 4, i % 4));
        out.emplace_back(text);
    }
    return out;
}

void CutByPlaneCommand::on_release() {
    const bool dragged = drag_in_progress_;
    // Cleared before the early return, so that a drag ending while a cut runs does not count for a
    // later release.
    drag_in_progress_ = false;
    if (!active() || running()) return;
    // This runs on any left release in the view, so a plain click must not rebuild the zones and
    // lose the selection. The signature also catches a gizmo moved by something other than a drag.
    // Silent, since a message box after each drag off the body would get in the way.
    if (dragged || gizmo_signature() != last_signature_) _generate_cut_plane_surfaces(true);
}

// Empties the zones and resets selected_ together, because the index means nothing without its
// list. The press observer goes too, as there is nothing left to pick, and the buttons are
// refreshed to match.
void CutByPlaneCommand::_clear_cut_by_plane_planes() {
    view::Plotter* plt = services_.plotter();
    if (plt)
        for (const ZoneRecord& zone : zones_) plt->remove_actor(zone.name, false);
    zones_.clear();
    selected_ = -1;
    refresh_ready();
    vtkRenderWindowInteractor* interactor = plt ? plt->interactor() : nullptr;
    if (interactor && pick_observer_) interactor->RemoveObserver(pick_observer_);
    pick_observer_ = 0;
}

void CutByPlaneCommand::_clear_cut_by_plane_outputs() {
    if (view::Plotter* plt = services_.plotter())
        for (const std::string& name : fallback_names_) plt->remove_actor(name, false);
    fallback_names_.clear();
}

// Replaces all zones with those of the present plane. The old ones are cleared first, so any
// failure after that leaves no zones and no selection. silent only chooses between a status line
// and a message box.
void CutByPlaneCommand::_generate_cut_plane_surfaces(bool silent) {
    if (!active() || spline_->spline_active()) return;
    _clear_cut_by_plane_planes();
    auto world = services_.body_world_polydata();
    view::Plotter* plt = services_.plotter();
    if (!world || !gizmo_ || !plt) return;
    const Vec3 origin = apply_point(gizmo_->transform, {0.0, 0.0, 0.0});
    const Vec3 normal = apply_vector(gizmo_->transform, {0.0, 0.0, 1.0});
    std::vector<CutZone> found;
    QString error;
    try {
        found = generate_separate_cut_planes(world, origin, normal);
        if (found.empty()) error = widgets::translated("cut by plane dialog", "No intersection detected.");
    } catch (const std::exception& e) {
        error = widgets::translated("cut by plane dialog", "Generation failed: {error}", {{"error", e.what()}});
    }
    // Recorded even when generation failed, so that a click without moving the plane does not
    // repeat the same work and message.
    last_signature_ = gizmo_signature();
    if (!error.isEmpty()) {
        if (silent)
            status(error, 5000);
        else
            warn(error);
        return;
    }
    bool gap = false;
    for (CutZone& zone : found) {
        // Zones without a surface, or for which no actor was made, are left out, so each entry in
        // zones_ has an actor that picking and styling can use.
        if (!zone.surface) continue;
        ZoneRecord record;
        // The serial keeps growing across generations, so a new zone does not share a name with
        // one from an earlier set.
        record.name = "cut_by_plane_zone_" + std::to_string(++zone_serial_);
        view::MeshStyle style;
        record.mesh = plt->add_mesh(zone.surface, record.name, style);
        if (!record.mesh) continue;
        style_zone(record.mesh, false);
        record.polydata = zone.surface;
        record.polyline = zone.polyline;
        // The plane is stored with the zone, which therefore keeps the position it was computed
        // for whatever the gizmo does later.
        record.origin = origin;
        record.normal = normal;
        record.gap_closed = zone.gap_closed;
        gap = gap || zone.gap_closed;
        zones_.push_back(std::move(record));
    }
    if (gap)
        status(widgets::translated("cut by plane dialog", "Warning: mesh has gaps at this cut position. Section(s) auto-closed — result may be imperfect."),
               5000);
    vtkRenderWindowInteractor* interactor = plt->interactor();
    if (interactor && !pick_observer_) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) { on_press(); });
        // Registered once per set of zones and removed in _clear_cut_by_plane_planes, which resets
        // the id to 0.
        pick_observer_ = interactor->AddObserver(vtkCommand::LeftButtonPressEvent, command, 0.2f);
    }
    refresh_ready();
    plt->render();
}

// Selects the zone under the pointer, or deselects when the click misses them all. Presses meant
// for the gizmo are left alone, so that grabbing a handle in front of a zone does not change the
// selection.
void CutByPlaneCommand::on_press() {
    if (!gizmo_ || gizmo_->dragging || gizmo_->current_handle != HandleType::NONE) return;
    view::Plotter* plt = services_.plotter();
    vtkRenderWindowInteractor* interactor = plt ? plt->interactor() : nullptr;
    if (zones_.empty() || !interactor) return;
    // current_handle may not reflect this very position yet, so the handle is picked again at the
    // press point.
    if (gizmo_->_pick_handle(interactor->GetEventPosition()[0], interactor->GetEventPosition()[1]).first !=
        HandleType::NONE)
        return;
    auto picker = vtkSmartPointer<vtkCellPicker>::New();
    // A fraction of the window's diagonal: for a diagonal of 1000 pixels, 0.005 is 5 pixels.
    picker->SetTolerance(0.005);
    // Only the zones are candidates, so the body in front of a zone does not block the pick.
    picker->PickFromListOn();
    for (const ZoneRecord& zone : zones_) picker->AddPickList(zone.mesh);
    int hit = -1;
    if (picker->Pick(interactor->GetEventPosition()[0], interactor->GetEventPosition()[1], 0, plt->renderer()))
        for (std::size_t i = 0; i < zones_.size(); ++i)
            if (picker->GetActor() == zones_[i].mesh) hit = int(i);
    // A miss with nothing selected changes nothing, so the restyling and render are skipped.
    if (hit < 0 && selected_ < 0) return;
    select_zone(hit);
}

void CutByPlaneCommand::select_zone(int index) {
    // Any index outside the list means no selection: with three zones, 0 to 2 are kept, while 3 or
    // -1 gives -1.
    selected_ = index >= 0 && index < int(zones_.size()) ? index : -1;
    apply_zone_styles();
    refresh_ready();
    if (selected_ >= 0) status(widgets::translated("cut by plane dialog", "Cut plane selected"), 2500);
    services_.render();
}

void CutByPlaneCommand::apply_zone_styles() {
    // Restyles all zones and not just the new one, so the previously selected zone loses its
    // highlight.
    for (std::size_t i = 0; i < zones_.size(); ++i) style_zone(zones_[i].mesh, int(i) == selected_);
}

void CutByPlaneCommand::refresh_ready() {
    // Busy only while a cut runs with the bar strictly between 0 and 100, for instance at 45. The
    // single cut also needs a selected zone; cutting all does not. The widgets are tested because
    // this is also called when the panel is not there.
    const bool busy = progress_ && progress_->value() > 0 && progress_->value() < 100 && running();
    if (cut_btn_) cut_btn_->setEnabled(selected_ >= 0 && !busy);
    if (cut_all_btn_) cut_all_btn_->setEnabled(!busy);
}

void CutByPlaneCommand::toggle_cut_by_plane_ghost(bool checked) {
    // Remembered even without a body: teardown and _apply_cut_plane_selection_styles go by this
    // flag, not by the actor's opacity.
    _cut_by_plane_ghost_on = checked;
    vtkActor* body = services_.body_actor();
    if (!body) return;
    guarded_error(logger(), "Ghost look", [&] {
        vtkProperty* prop = body->GetProperty();
        prop->SetOpacity(checked ? 0.3 : 1.0);
        // A body without vertex colours takes the part colour; one with them keeps them.
        auto* data = body->GetMapper() ? vtkPolyData::SafeDownCast(body->GetMapper()->GetInput()) : nullptr;
        if (!data || !data->GetPointData()->GetArray("RGB")) {
            const std::array<double, 3> colour = services_.part_colour();
            prop->SetColor(colour[0], colour[1], colour[2]);
        }
        // The paint is a separate actor over the body and needs the same opacity, or it would stay
        // solid on a see-through body.
        if (vtkActor* paint = services_.paint_display_actor()) paint->GetProperty()->SetOpacity(checked ? 0.3 : 1.0);
        services_.render();
    });
}

// Puts the ghost opacity and zone colours back without changing any state. It does nothing unless
// the tool is open, the body is shown and the ghost look is on.
void CutByPlaneCommand::_apply_cut_plane_selection_styles() {
    vtkActor* body = services_.body_actor();
    if (!active() || !body || !services_.body_shown() || !_cut_by_plane_ghost_on) return;
    body->GetProperty()->SetOpacity(0.3);
    if (vtkActor* paint = services_.paint_display_actor()) paint->GetProperty()->SetOpacity(0.3);
    // Zones carry no file, so none is among the Prepare selection; the picked one keeps its look.
    bool restyled = false;
    for (std::size_t i = 0; i < zones_.size(); ++i)
        if (zones_[i].mesh && zones_[i].mesh->GetVisibility()) {
            style_zone(zones_[i].mesh, int(i) == selected_);
            restyled = true;
        }
    // One render after the loop, and only if a visible zone was restyled.
    if (restyled) services_.render();
}

}  // namespace morcela::cut_by_plane
