/*
 * Photographs the live 3D view layer by layer and turns the pictures into a PDF. The output path
 * is settled first, then camera, visibility, widths, opacity and 2D actors are recorded, the scene
 * is changed for each picture, and the recorded state is put back before any result is reported.
 * Nearly every scene change runs as a guarded step, so one failing step costs at most some detail
 * or a picture and the restoration still runs. The recording has to come before the first change,
 * because the restoration relies on nothing else for those properties.
 */
#include "controllers/analysis_report_capture.hpp"

#include "controllers/analysis_report.hpp"
#include "core/log.hpp"
#include "support/i18n.hpp"
#include "ui/desktop_open.hpp"
#include "ui/main_window.hpp"
#include "ui/scene_capture.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStatusBar>
#include <QUrl>

#include <vtkActor.h>
#include <vtkActor2D.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkPropCollection.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

// Failed steps are logged at debug level here, while a stopped picture loop or a failed PDF is
// logged as an error.
const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_report_capture"); }

// Runs a best-effort step of the view changes or of the restoration.
template <typename F>
void best_effort(const char* what, F&& step) {
    // Swallows every exception, including those not derived from std::exception, so the steps
    // after this one always get their turn. A step that must report success sets a captured
    // variable, as the body close-ups do with their flag.
    try {
        step();
    } catch (const std::exception& e) {
        logger().debug(what, " failed: ", e.what());
    } catch (...) {
        logger().debug(what, " failed");
    }
}

// What the report changes on the view, as it was before.
struct SavedView {
    vtkSmartPointer<vtkCamera> camera;
    // The smart pointers keep the recorded actors alive until the restoration, even if the scene
    // drops them meanwhile.
    std::vector<std::pair<vtkSmartPointer<vtkActor>, int>> visibility;
    std::vector<std::tuple<vtkSmartPointer<vtkActor>, float, float>> widths;  // line width, point size
    // Stays empty when there is no bodies actor or its opacity could not be read; the code then
    // leaves the opacity unrestored rather than guessing a value.
    std::optional<double> bodies_opacity;
    std::vector<std::pair<vtkSmartPointer<vtkProp>, int>> overlays;  // 2D actors
};

// Flattens the layers and skips null entries. An actor listed under two layers appears twice,
// which does no harm: both recordings are made before any change and hold the same values.
std::vector<vtkActor*> all_layer_actors(const ReportScene& scene) {
    std::vector<vtkActor*> out;
    for (const auto& [key, actors] : scene.layer_actors)
        for (const auto& a : actors)
            if (a) out.push_back(a);
    return out;
}

// Null when the actor, its mapper or its input is missing, or when the input is not polygonal
// data; callers treat this as nothing to colour.
vtkPolyData* bodies_data(const ReportScene& scene) {
    if (!scene.bodies_actor || !scene.bodies_actor->GetMapper()) return nullptr;
    return vtkPolyData::SafeDownCast(scene.bodies_actor->GetMapper()->GetInput());
}

void restore_base_colours(const ReportScene& scene) {
    // The scene's own callback takes precedence; copying the stored colours is the fallback for
    // scenes without one.
    if (scene.restore_bodies) {
        scene.restore_bodies();
        return;
    }
    vtkPolyData* data = bodies_data(scene);
    if (!data || !scene.body_base_colors) return;
    // A deep copy goes on the mesh, so later edits of the displayed scalars cannot alter the
    // stored base colours.
    auto copy = vtkSmartPointer<vtkUnsignedCharArray>::New();
    copy->DeepCopy(scene.body_base_colors);
    data->GetCellData()->SetScalars(copy);
    data->Modified();
}

// Body `index` alone in opaque red, every other cell invisible; false when the display has no
// cell ranges or base colours.
bool show_body_alone(const ReportScene& scene, std::size_t index) {
    vtkPolyData* data = bodies_data(scene);
    if (!data || scene.body_cell_ranges.empty() || !scene.body_base_colors || index >= scene.body_cell_ranges.size())
        return false;
    const vtkIdType cells = data->GetNumberOfCells();
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    // Four components are needed because the alpha channel does the hiding: the zero fill makes
    // each cell fully transparent, and the chosen range is then overwritten with alpha 255.
    colours->SetNumberOfComponents(4);
    colours->SetNumberOfTuples(cells);
    colours->FillValue(0);
    const auto [first, end] = scene.body_cell_ranges[index];
    // The range is half-open and clamped to the existing cells. With ranges [0, 12) and [12, 24),
    // index 1 paints cells 12 to 23; if the mesh held only 20 cells, painting would end at 19.
    for (vtkIdType c = std::max<vtkIdType>(0, first); c < std::min(end, cells); ++c) colours->SetTypedTuple(c, std::array<unsigned char, 4>{255, 0, 0, 255}.data());
    data->GetCellData()->SetScalars(colours);
    data->Modified();
    return true;
}

// Bounds of all component vertices in VTK's order (xmin, xmax, ymin, ymax, zmin, zmax), enlarged
// by a margin; none when no component has a vertex.
std::optional<std::array<double, 6>> model_box(const analyse::AnalysisResult& result) {
    // Starting from inverted infinities lets the first vertex set both ends of each axis without a
    // special case.
    double b[6] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    bool any = false;
    for (const auto& c : result.components)
        for (Eigen::Index i = 0; i < c.vertices.rows(); ++i) {
            any = true;
            for (int k = 0; k < 3; ++k) {
                b[2 * k] = std::min(b[2 * k], c.vertices(i, k));
                b[2 * k + 1] = std::max(b[2 * k + 1], c.vertices(i, k));
            }
        }
    if (!any) return std::nullopt;
    // The margin is 5% of the longest side, applied equally to all axes. A 100 x 40 x 10 model
    // starting at the origin gets a pad of 5 and becomes -5..105, -5..45, -5..15. The 1e-6 floor
    // keeps the box from having zero size when all vertices coincide.
    const double extent = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4], 1e-6});
    const double pad = 0.05 * extent;
    return std::array<double, 6>{b[0] - pad, b[1] + pad, b[2] - pad, b[3] + pad, b[4] - pad, b[5] + pad};
}

}  // namespace

std::optional<fs::path> export_analysis_report(ui::MainWindow& win, const ReportScene& scene) {
    if (!scene.result || !win.plt || !win.plt->renderer()) return std::nullopt;
    const analyse::AnalysisResult& result = *scene.result;
    const QString title = win.windowTitle();

    // Output file, chosen before the pictures.
    std::optional<fs::path> workzone = ui::resolve_workzone_root(win);
    // A folder that cannot be created clears the optional, so it ends in the same warning as an
    // unknown one.
    if (workzone) {
        std::error_code ec;
        fs::create_directories(*workzone, ec);
        if (ec || !fs::is_directory(*workzone)) workzone.reset();
    }
    if (!workzone) {
        QMessageBox::warning(&win, title, QString::fromStdString(support::_("Unable to locate the WorkZone directory.")));
        return std::nullopt;
    }
    const fs::path output = report_output_path(*workzone);

    vtkRenderer* renderer = win.plt->renderer();
    std::vector<ReportPicture> pictures;
    SavedView saved;
    // The camera is copied by value, since the active camera object itself is moved for every
    // picture.
    best_effort("Saving the camera", [&] {
        saved.camera = vtkSmartPointer<vtkCamera>::New();
        saved.camera->DeepCopy(renderer->GetActiveCamera());
    });
    for (vtkActor* a : all_layer_actors(scene)) {
        best_effort("Saving a layer", [&] {
            saved.visibility.emplace_back(a, a->GetVisibility());
            saved.widths.emplace_back(a, a->GetProperty()->GetLineWidth(), a->GetProperty()->GetPointSize());
        });
    }
    if (scene.bodies_actor) best_effort("Saving the bodies' opacity", [&] { saved.bodies_opacity = scene.bodies_actor->GetProperty()->GetOpacity(); });
    const auto box = model_box(result);

    // Qt stacks override cursors, so this call needs exactly one matching restore; there is no
    // return between the two.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // Goes through every renderer of the window, not just the main one, because 2D actors in the
    // others would show up in the pictures too. Each one's visibility is recorded just before it
    // is hidden, so those already hidden stay hidden afterwards.
    best_effort("Hiding the 2D actors", [&] {
        vtkRendererCollection* renderers = renderer->GetRenderWindow()->GetRenderers();
        renderers->InitTraversal();
        while (vtkRenderer* r = renderers->GetNextItem()) {
            vtkPropCollection* props = r->GetViewProps();
            props->InitTraversal();
            while (vtkProp* p = props->GetNextProp())
                if (vtkActor2D::SafeDownCast(p)) {
                    saved.overlays.emplace_back(p, p->GetVisibility());
                    p->SetVisibility(false);
                }
        }
    });
    // Draws before grabbing, so the image contains the changes just made. A missing or null image
    // is left out, which means the instance numbers in the captions can have gaps.
    const auto capture = [&](const std::string& caption) {
        best_effort("Capturing a picture", [&] {
            win.plt->render_now();
            const auto image = ui::capture_plotter_image(win.plt.get());
            if (image && !image->isNull()) pictures.push_back({caption, *image});
        });
    };
    // The clipping range is recomputed after the camera moves, so that near and far planes fit the
    // visible scene and do not cut into it.
    const auto frame_box = [&](const double* b) {
        renderer->ResetCamera(b);
        renderer->ResetCameraClippingRange();
    };

    // Covers what the guarded steps do not, such as building captions. An exception ends the
    // picture taking, but the pictures already taken still go into the report.
    try {
        for (const auto& row : analysis_layer_rows()) {
            // The row holds a pointer to a member of the result, so each layer's count is read
            // without a case per layer.
            const std::int64_t count = result.*row.count;
            const auto found = scene.layer_actors.find(row.key);
            // A layer needs both a positive count and actors to draw; otherwise it gets no
            // pictures at all.
            if (count <= 0 || found == scene.layer_actors.end() || found->second.empty()) continue;
            const bool bodies = std::string(row.key) == "bodies";
            // Shows this layer's actors and the bodies, and hides all other layers, including the
            // one from the previous turn.
            for (const auto& [key, actors] : scene.layer_actors)
                for (const auto& a : actors)
                    if (a) best_effort("Layer visibility", [&] { a->SetVisibility(key == row.key || key == "bodies"); });
            if (scene.bodies_actor) best_effort("Bodies visible", [&] { scene.bodies_actor->SetVisibility(true); });
            if (bodies) {
                // An earlier defect layer may have left the bodies dimmed, so the bodies' own
                // pictures start from base colours and the recorded opacity.
                best_effort("Bodies' colours", [&] { restore_base_colours(scene); });
                if (scene.bodies_actor && saved.bodies_opacity)
                    best_effort("Bodies' opacity", [&] { scene.bodies_actor->GetProperty()->SetOpacity(*saved.bodies_opacity); });
            } else {
                // Translucent bodies let defects inside or behind the surface show through while
                // still giving context.
                if (scene.bodies_actor) best_effort("Bodies dimmed", [&] { scene.bodies_actor->GetProperty()->SetOpacity(REPORT_DIMMED_BODIES); });
                for (const auto& a : found->second)
                    if (a)
                        best_effort("Layer widths", [&] {
                            // The widths are only ever raised: a line width of 2 becomes 6, while
                            // one of 8 stays 8.
                            vtkProperty* p = a->GetProperty();
                            p->SetLineWidth(std::max<float>(p->GetLineWidth(), float(REPORT_LAYER_MIN_WIDTH)));
                            p->SetPointSize(std::max<float>(p->GetPointSize(), float(REPORT_LAYER_MIN_WIDTH)));
                        });
            }
            if (box) best_effort("Framing the model", [&] { frame_box(box->data()); });
            capture(std::string(row.label) + " - overview (" + std::to_string(count) + ")");

            std::vector<std::array<double, 6>> targets;
            if (scene.targets) best_effort("Focus targets", [&] { targets = scene.targets(row.key); });
            // The caption keeps the full total even when the pictures are capped. With 25 targets,
            // ten close-ups are tried, labelled "instance 1/25" to "instance 10/25".
            const std::size_t shown = std::min<std::size_t>(targets.size(), REPORT_MAX_INSTANCES);
            for (std::size_t i = 0; i < shown; ++i) {
                if (bodies) {
                    // The isolated red body is tried first. When the display has no cell ranges or
                    // colours, or the step throws, the flag stays false and the scene's highlight
                    // callback is used instead, if there is one.
                    bool alone = false;
                    best_effort("Body alone", [&] { alone = show_body_alone(scene, i); });
                    if (!alone && scene.highlight_body) best_effort("Body highlight", [&] { scene.highlight_body(i); });
                }
                best_effort("Framing an instance", [&] {
                    // Framing comes before zooming because ResetCamera picks a new distance. Zoom
                    // then narrows the view angle in perspective, so 30 degrees would become about
                    // 21.4, and the clipping range is set again for the result.
                    frame_box(targets[i].data());
                    renderer->GetActiveCamera()->Zoom(REPORT_INSTANCE_ZOOM);
                    renderer->ResetCameraClippingRange();
                });
                capture(std::string(row.label) + " - instance " + std::to_string(i + 1) + "/" + std::to_string(targets.size()));
            }
            // Takes the red or highlighted body off again, so that the next layers are drawn over
            // normally coloured bodies.
            if (bodies) best_effort("Bodies' colours", [&] { restore_base_colours(scene); });
        }
    } catch (const std::exception& e) {
        logger().error("Analysis report pictures stopped: ", e.what());
    }

    // The view back as it was, whatever happened above.
    for (const auto& [a, visible] : saved.visibility) best_effort("Restoring a layer", [&] { a->SetVisibility(visible); });
    if (scene.bodies_actor && saved.bodies_opacity)
        best_effort("Restoring the bodies' opacity", [&] { scene.bodies_actor->GetProperty()->SetOpacity(*saved.bodies_opacity); });
    // The layer widths were raised in place on the actors' own properties, so each recorded pair
    // has to be written back.
    for (const auto& [a, width, size] : saved.widths)
        best_effort("Restoring the widths", [&] {
            a->GetProperty()->SetLineWidth(width);
            a->GetProperty()->SetPointSize(size);
        });
    for (const auto& [p, visible] : saved.overlays) best_effort("Restoring a 2D actor", [&] { p->SetVisibility(visible); });
    // Repeated here because an exception in the picture loop can skip the colour reset at the end
    // of the bodies layer.
    best_effort("Restoring the bodies' colours", [&] { restore_base_colours(scene); });
    if (saved.camera)
        best_effort("Restoring the camera", [&] {
            vtkCamera* camera = renderer->GetActiveCamera();
            camera->DeepCopy(saved.camera);
            camera->Modified();  // the copy alone leaves the drawn matrices of the last close-up
            renderer->ResetCameraClippingRange();
        });
    best_effort("Rendering", [&] { win.plt->render(); });
    // The normal cursor returns before any of the message boxes below can open.
    QGuiApplication::restoreOverrideCursor();

    if (pictures.empty()) {
        QMessageBox::warning(&win, title, ui::translated("analysis report empty", "Nothing to export (no defect screenshots)."));
        return std::nullopt;
    }

    std::string model_size;
    // Model size and version are extras: if either cannot be had, its text stays empty and the
    // report is still written.
    best_effort("Model size", [&] {
        if (win.optional_ops._prepare_model_size_text)
            if (const auto text = win.optional_ops._prepare_model_size_text()) model_size = *text;
    });
    std::string version;
    best_effort("Version", [&] { version = win._title_version_text(); });
    const fs::path current = win.current_stl_path().value_or(fs::path());
    try {
        // Written only after the view is restored, so a failure here affects the file alone and
        // leaves nothing to undo on screen.
        write_report_pdf(output, report_facts(result, *workzone, version, model_size, current), pictures);
    } catch (const std::exception& e) {
        logger().error("Analysis report: PDF generation failed: ", e.what());
        QMessageBox::critical(&win, title,
                              ui::translated("analysis report error", "Could not write the PDF report: {error}", {{"error", std::string(e.what())}}));
        return std::nullopt;
    }
    win.statusBar()->showMessage(
        ui::translated("analysis report saved", "Analysis report saved: {path}", {{"path", output.string()}}));
    // The PDF already exists at this point, so failing to open it does not change the returned
    // path.
    best_effort("Opening the report", [&] { ui::open_in_desktop(QUrl::fromLocalFile(QString::fromStdString(output.string()))); });
    return output;
}

}  // namespace morcela::controllers
