/*
 * Loads a body file into the window and rebuilds what depends on it: the actor, lights, camera,
 * picking helpers and overlays. Both load_stl entries end in load_stl_from, which either takes a
 * body already read or has load_stl_into read it through a background call, and then passes it to
 * show_body. After that comes the optional unit question, which may save and load the body again,
 * and last a refresh of the window. The steps share the window's body fields (mesh, polydata,
 * n_cells, cell_locator and the scale tool's reference), which must describe one and the same
 * body; a failed load empties them together.
 */
#include "controllers/mesh_loader.hpp"

#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/empty_hint.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "widgets/failure_text.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"

#include <QAction>
#include <QMessageBox>

#include <vtkActor.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkCellData.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkFieldData.h>
#include <vtkFloatArray.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkIdTypeArray.h>
#include <vtkLightKit.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.mesh_loader"); }

// Needs win.mesh to be set already: without an actor only the lights are replaced, and the
// material stays untouched.
void apply_lights_and_material(MainWindow& win) {
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    if (!renderer) return;
    // Removed first, since a kit adds its lights to those already there and each load would
    // brighten the scene further.
    renderer->RemoveAllLights();
    auto kit = vtkSmartPointer<vtkLightKit>::New();
    kit->MaintainLuminanceOn();
    kit->SetKeyLightIntensity(0.9);
    // The kit divides the key intensity by each ratio, so writing them as 0.9 / x gives the light
    // the intensity x: fill 0.6, back 0.5 and head 0.4. A changed key intensity must be changed in
    // the ratios too.
    kit->SetKeyToFillRatio(0.9 / 0.6);
    kit->SetKeyToBackRatio(0.9 / 0.5);
    kit->SetKeyToHeadRatio(0.9 / 0.4);
    kit->AddLightsToRenderer(renderer);
    if (win.mesh) {
        vtkProperty* property = win.mesh->GetProperty();
        property->SetInterpolationToPhong();
        property->SetAmbient(0.35);
        property->SetDiffuse(0.6);
        property->SetSpecular(0.05);
        property->SetSpecularPower(20.0);
    }
}

void new_pivot_style(MainWindow& win) {
    if (auto* interactor = win.plt ? win.plt->interactor() : nullptr) {
        interactor->SetInteractorStyle(view::make_trackball_style());
        interactor->Enable();
    }
}

// Used after a failed load. The window then holds no body at all, not even the one shown before,
// and the path is dropped with it so that nothing refers to a file that is not loaded.
void clear_body_fields(MainWindow& win) {
    win.mesh = nullptr;
    win.polydata = nullptr;
    win.n_cells = 0;
    win.cell_locator = nullptr;
    win.tools.get<tools::ScaleTool>()->scale_reference_polydata = nullptr;
    win.set_current_stl_path(std::nullopt);
}

// The largest extent of the body when it looks like metres (above 0, below 10 mm).
std::optional<double> small_extent(vtkPolyData* polydata) {
    // Without points there are no meaningful bounds to measure.
    if (!polydata || polydata->GetNumberOfPoints() == 0) return std::nullopt;
    double b[6];
    polydata->GetBounds(b);
    const double size = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
    // Both limits are exclusive. Extents of 0.08, 0.05 and 0.02 give 0.08, which would become 80
    // mm; a body of exactly 10 mm raises no question, nor does a single point with size 0, which
    // no factor could enlarge.
    if (size > 0.0 && size < 10.0) return size;
    return std::nullopt;
}

// New points, scaled: a sewing worker may still read the old ones.
void scale_in_memory(vtkPolyData* polydata, double factor) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->DeepCopy(polydata->GetPoints());
    const vtkIdType n = points->GetNumberOfPoints();
    for (vtkIdType i = 0; i < n; ++i) {
        double p[3];
        points->GetPoint(i, p);
        points->SetPoint(i, p[0] * factor, p[1] * factor, p[2] * factor);
    }
    // Only the pointer in the body changes; whoever holds the former points keeps them unchanged
    // and alive.
    polydata->SetPoints(points);
    polydata->Modified();
}

// The unit question; true when the body shown afterwards is the scaled one, saved.
bool ask_unit(MainWindow& win, const fs::path& file) {
    const auto size = small_extent(win.polydata);
    if (!size) return false;
    const auto answer = QMessageBox::question(
        &win, widgets::translated("file io", "Unit mismatch?"),
        widgets::translated("file io",
                            "This file seems very small (largest dimension: {size:.3f} mm).\nIt may have been saved in "
                            "meters instead of millimeters.\n\nScale by \u00d71000 (meters \u2192 millimeters)?",
                            {{"size", *size}}),
        QMessageBox::Ok | QMessageBox::No, QMessageBox::Ok);
    if (answer != QMessageBox::Ok) return false;
    clear_sewing(win);  // its result, of the unscaled body, must not land while the save asks
    // Only the points are scaled here. The locator and the scale reference still describe the
    // small body, so both outcomes below load a file again, which renews them.
    scale_in_memory(win.polydata, 1000.0);
    // The scale counts only once the scaled body is on disk.
    bool saved = false;
    // With a Workzone the body is saved there; without one the guided save has to create it first.
    if (win.project_dir() && win.project_file) {
        saved = save_project(win);
    } else {
        saved = prompt_save_project_for_split(win);
    }
    // The saved file is loaded, not the original one, so that the window shows exactly what is on
    // disk.
    if (saved && win.current_stl_path()) {
        const fs::path written = *win.current_stl_path();
        load_stl_into(win, written);
        return true;
    }
    logger().info("Scaling abandoned: the file is shown as it was opened");
    // Reading the original file again discards the points scaled in memory.
    load_stl_into(win, file);
    return false;
}

// Each step runs under its own guard and name. Rendering comes last so that the picture includes
// what the earlier steps changed.
void refresh_after_load(MainWindow& win) {
    const auto ignore = [](const char* what, const std::function<void()>& step) {
        widgets::guarded_debug(logger(), what, step);
    };
    ignore("Window title", [&] { win.update_window_title(); });
    // The new scene holds the body only: the ticked previews come back.
    ignore("Prepare previews", [&] { ui::_refresh_prepare_preview_state(win); });
    ignore("Action states", [&] {
        win.update_action_states();
    });
    ignore("Overlay labels", [&] { win.update_overlay_labels(); });
    widgets::guarded_error(logger(), "Always-on overlays refresh failed", [&] {
        if (win.overlay_manager) win.overlay_manager->refresh_always_on();
    });
    widgets::guarded_error(logger(), "Mode overlays refresh failed", [&] {
        if (win.overlay_manager && win.mode_manager && win.mode_manager->current_mode())
            win.overlay_manager->refresh_mode(*win.mode_manager->current_mode());
    });
    ignore("Pivot style", [&] { new_pivot_style(win); });
    ignore("Orientation widget", [&] {
        if (!win.plt || !win.plt->renderer() || !win.plt->interactor()) return;
        // The former widget is switched off before its replacement, or it would keep drawing and
        // reacting in the same corner.
        if (win._cam_orient_widget) win._cam_orient_widget->Off();
        auto widget = vtkSmartPointer<vtkCameraOrientationWidget>::New();
        // Renderer and interactor must be set before On(), which needs both.
        widget->SetParentRenderer(win.plt->renderer());
        widget->SetInteractor(win.plt->interactor());
        widget->SetAnimate(false);
        widget->On();
        // Viewport values are fractions of the window: 0.78 to 0.99 is the top right corner, 21 %
        // of the width and height with a margin of 1 %.
        if (vtkRenderer* corner = widget->GetDefaultRenderer()) corner->SetViewport(0.78, 0.78, 0.99, 0.99);
        win._cam_orient_widget = widget;
    });
    ignore("Render", [&] {
        if (win.plt) win.plt->render();
    });
}

// The previous body's arrays and search structure are freed on a pool thread: at millions of
// triangles that takes a frame or more. Only objects that take part in no reference loop go
// there (points, cell arrays, data arrays, and a locator no longer bound to its body): VTK's
// garbage collector walks the objects a released one reaches and must stay on the GUI thread.
void release_previous_body(vtkSmartPointer<vtkPolyData> polydata, vtkSmartPointer<vtkPolyData> reference,
                           vtkSmartPointer<vtkStaticCellLocator> locator) {
    // Carries the references to the pool thread in one move; destroying it there releases them.
    struct Arrays {
        std::vector<vtkSmartPointer<vtkObject>> held;
        vtkSmartPointer<vtkStaticCellLocator> locator;
    } arrays;
    // The references are taken while the bodies still exist, so the arrays outlive the body
    // objects dropped below.
    for (vtkPolyData* body : {polydata.Get(), reference.Get()}) hold_arrays(body, arrays.held);
    if (locator) {
        locator->SetDataSet(nullptr);
        // Held elsewhere too, its last release could start a collection off the GUI thread.
        if (locator->GetReferenceCount() == 1) arrays.locator = std::move(locator);
    }
    // Dropped before the handover, so that these parameters cannot be the last holders and free
    // the large arrays on the GUI thread after all.
    polydata = nullptr;
    reference = nullptr;
    locator = nullptr;
    workers::release_beside(std::move(arrays));
}

}  // namespace

// Appends references and copies no data; a null body adds nothing. An array shared by two bodies
// is listed twice, which only counts two references.
void hold_arrays(vtkPolyData* body, std::vector<vtkSmartPointer<vtkObject>>& held) {
    if (!body) return;
    if (body->GetPoints()) held.emplace_back(body->GetPoints());
    for (vtkCellArray* cells : {body->GetVerts(), body->GetLines(), body->GetPolys(), body->GetStrips()})
        if (cells) held.emplace_back(cells);
    // The casts give both attribute sets one type, which the braced list needs. GetAbstractArray
    // also returns arrays that are not numeric, such as strings, where GetArray would give null.
    for (vtkFieldData* data :
         {static_cast<vtkFieldData*>(body->GetPointData()), static_cast<vtkFieldData*>(body->GetCellData())})
        for (int i = 0; data && i < data->GetNumberOfArrays(); ++i)
            if (vtkAbstractArray* array = data->GetAbstractArray(i)) held.emplace_back(array);
}

// Must run on the GUI thread, as it changes the scene and widgets. The order matters: the old body
// leaves the window, the actor is made, then the fields are set, and only then do the locator,
// callbacks and sewing start, since they read those fields.
void show_body(MainWindow& win, const fs::path& file, io::BodyRead body) {
    vtkSmartPointer<vtkPolyData> polydata = body.polydata;
    // The exchange empties each window field as its object is handed over, so the window keeps no
    // pointer to a body being released.
    release_previous_body(std::exchange(win.polydata, nullptr),
                          std::exchange(win.tools.get<tools::ScaleTool>()->scale_reference_polydata, nullptr),
                          std::exchange(win.cell_locator, nullptr));
    view::MeshStyle style;
    const core::Rgb colour = win.general_parameters ? win.general_parameters->part_colour : win._part_colour;
    // Colour channels go from 0..255 to the 0..1 that VTK expects: 204 becomes 0.8.
    for (std::size_t c = 0; c < 3; ++c) style.colour[c] = colour[c] / 255.0;
    style.rgb_points = geom::kRgbArray;
    style.rgb_cells = geom::kRgbArray;
    style.opacity = 1.0;
    if (QAction* wireframe = win.findChild<QAction*>(QStringLiteral("actionWireframe")))
        style.show_edges = wireframe->isChecked();

    ui::hide_empty_hint(win, true);
    if (win.plt) {
        win.plt->clear(false);
        win.mesh = win.plt->add_mesh(polydata, ui::MESH_ACTOR_NAME, style);
    }
    widgets::guarded_debug(logger(), "Pivot style", [&] { new_pivot_style(win); });
    // Comes after add_mesh, because the material is set on the new actor in win.mesh.
    widgets::guarded_debug(logger(), "Lights and material", [&] { apply_lights_and_material(win); });
    if (win.plt) {
        win.plt->reset_camera();
        win.plt->render();
    }
    win.polydata = polydata;
    win.n_cells = polydata->GetNumberOfCells();
    // Applies only when this file is already the window's current path; with no path set the
    // comparison is false.
    if (win.current_stl_path() == file) note_body_on_disk(win);
    // While sewing is pending both helpers stay null, as they would describe the unsewn body.
    if (body.sewing_pending) {
        win.tools.get<tools::ScaleTool>()->scale_reference_polydata = nullptr;
        win.cell_locator = nullptr;
    } else if (body.reference && body.locator) {
        // The reader has prepared both helpers, which spares the GUI thread the copy and the
        // build.
        win.tools.get<tools::ScaleTool>()->scale_reference_polydata = body.reference;
        win.cell_locator = body.locator;
    } else {
        // A deep copy keeps the reference independent of later changes to the body. If it fails,
        // for example for lack of memory, the body is still shown, without a reference.
        try {
            auto reference = vtkSmartPointer<vtkPolyData>::New();
            reference->DeepCopy(polydata);
            win.tools.get<tools::ScaleTool>()->scale_reference_polydata = reference;
        } catch (const std::exception&) {
            win.tools.get<tools::ScaleTool>()->scale_reference_polydata = nullptr;
        }
        build_cell_locator(win);
    }
    widgets::guarded_debug(logger(), "Mouse callbacks", [&] { attach_mouse_callbacks(win); });
    // A body without cells has nothing to sew, even when marked pending; it takes the other
    // branch, which also drops the sewing state of the body before it.
    if (body.sewing_pending && win.n_cells > 0) {
        start_sewing(win, file, polydata, body.key);
    } else {
        clear_sewing(win);
    }
    widgets::guarded_debug(logger(), "Fine paint display", [&] { maybe_start_fine_display(win, file); });
}

void load_stl_into(MainWindow& win, const fs::path& file) {
    // Read here and captured by value, so that the background function does not touch the window.
    const std::optional<fs::path> project_dir = win.project_dir();
    win._loading_body = true;
    io::BodyRead body;
    try {
        body = workers::call_in_background<io::BodyRead>(
            &win, widgets::translated("load dialog title", "Opening"),
            widgets::translated("load dialog", "Loading {name}...", {{"name", file.filename().string()}}),
            [file, project_dir] {
                // Both calls belong to the background function: the helpers added here are the
                // ones show_body takes over instead of building its own.
                io::BodyRead read = io::read_body_file(file, project_dir);
                io::add_display_helpers(read);
                return read;
            });
    } catch (...) {
        // The flag is reset on failure too, then the exception goes on to the caller, which
        // reports it.
        win._loading_body = false;
        throw;
    }
    // Cleared before show_body, so an exception thrown there cannot leave the flag set.
    win._loading_body = false;
    show_body(win, file, std::move(body));
}

// Works on win.polydata, so it must be called after that field is set; an empty or missing body
// leaves no locator.
void build_cell_locator(MainWindow& win) {
    if (!win.polydata || win.polydata->GetNumberOfCells() == 0) {
        win.cell_locator = nullptr;
        return;
    }
    auto locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    locator->SetDataSet(win.polydata);
    // Built at once, so the first search does not have to wait for it.
    locator->BuildLocator();
    win.cell_locator = locator;
}

// Can be called again for each body: the old observers go first, so one click never reaches
// on_left_click twice.
void attach_mouse_callbacks(MainWindow& win) {
    if (!win.plt) return;
    vtkRenderWindowInteractor* interactor = win.plt->interactor();
    if (!interactor) return;
    // The smart pointer keeps the style alive while the interactor lets go of it below.
    vtkSmartPointer<vtkInteractorObserver> style = interactor->GetInteractorStyle();
    win.plt->remove_all_observers(vtkCommand::MouseMoveEvent);
    win.plt->remove_all_observers(vtkCommand::LeftButtonPressEvent);
    win.plt->remove_all_observers(vtkCommand::LeftButtonReleaseEvent);
    // The camera style observes the interactor too: it is attached again.
    if (style) {
        // Setting the style that is already set does nothing in VTK; passing null first forces it
        // to observe the events again.
        interactor->SetInteractorStyle(nullptr);
        interactor->SetInteractorStyle(style);
    }
    // The callback holds the window by reference, so the window must outlive this observer.
    win.plt->add_callback("left click", vtkCommand::LeftButtonReleaseEvent,
                          [&win](vtkRenderWindowInteractor* source, unsigned long event) {
                              win.on_left_click(source, event);
                          });
}

namespace {

// Exceptions from loading end here as a false result, with a dialog if wanted. The result tells
// whether a body is shown; unit_saved separately tells whether it is the scaled and saved one.
bool load_stl_from(MainWindow& win, const fs::path& file, std::optional<io::BodyRead> read,
                   bool show_error_dialog, bool ask_units, bool* unit_saved) {
    // Set at the start, so every early exit and a failed unit question leave it false.
    if (unit_saved) *unit_saved = false;
    try {
        if (read) show_body(win, file, std::move(*read));
        else load_stl_into(win, file);
        // Checked after show_body, which sets the count; the exception takes an empty file down
        // the same path as an unreadable one.
        if (win.n_cells == 0)
            throw InputError(widgets::translated("load dialog",
                                                  "This file contains no triangles and cannot be opened:\n{name}",
                                                  {{"name", file.filename().string()}})
                                       .toStdString());
    } catch (const std::exception& e) {
        const std::string text = widgets::failure_text(logger(), "Loading " + file.string() + " failed", e);
        // The fields are cleared before the dialog, whose event loop lets other code of the window
        // run while it is open.
        clear_body_fields(win);
        if (show_error_dialog)
            QMessageBox::critical(&win, widgets::translated("load dialog title", "STL Load Error"), QString::fromStdString(text));
        return false;
    }
    // A separate try: the body is already loaded, so trouble with the question is logged and does
    // not turn the load into a failure.
    try {
        if (ask_units) {
            const bool saved = ask_unit(win, file);
            if (unit_saved) *unit_saved = saved;
        }
    } catch (const std::exception& e) {
        logger().warning("Unit question failed: ", e.what());
    }
    // Runs after the question, which may have replaced the body, so that the title, overlays and
    // previews match the final one.
    refresh_after_load(win);
    return true;
}

}  // namespace

bool load_stl(MainWindow& win, const fs::path& file, bool show_error_dialog, bool ask_units, bool* unit_saved) {
    return load_stl_from(win, file, std::nullopt, show_error_dialog, ask_units, unit_saved);
}

// For a body the caller has read already. The file is still needed: the unit question may load it
// again, and messages name it.
bool load_stl(MainWindow& win, const fs::path& file, io::BodyRead body, bool show_error_dialog,
              bool ask_units, bool* unit_saved) {
    return load_stl_from(win, file, std::move(body), show_error_dialog, ask_units, unit_saved);
}

}  // namespace morcela::controllers
