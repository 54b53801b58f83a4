/*
 * Produces the illustrated PDF report of the displayed analysis. The export function settles the
 * Workzone folder and a free file name, has the live 3D view photographed layer by layer, then
 * hands the facts and pictures to the PDF writer. The pictures are taken on the user's own view,
 * not on a copy: camera, visibilities, line widths, opacity and 2D overlays are recorded first,
 * changed for the captures and put back at the end. That restoring code stands after the try
 * block, so a capture that throws a standard exception still reaches it.
 */
#include "tools/analysis/analysis_report_export.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_navigation.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "view/plotter.hpp"
#include "view/plotter_image.hpp"
#include "widgets/desktop_open.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QUrl>

#include <vtkActor.h>
#include <vtkActor2D.h>
#include <vtkActor2DCollection.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>

namespace morcela::tools {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_report_export"); }

// Runs one step and logs a standard exception at debug level instead of passing it on. The
// restoring code wraps its steps one by one, so that a failing actor does not keep the next ones
// from being put back.
void best_effort(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        logger().debug("Report view step failed: ", e.what());
    }
}

// Gives the per-cell colours the bodies actor is drawing from, or null unless they are RGBA bytes.
// The array still belongs to the mesh: writing into it changes the display itself.
vtkUnsignedCharArray* body_colours(AnalysisTool& tool) {
    if (!tool.analysis_bodies_actor || !tool.analysis_bodies_actor->GetMapper()) return nullptr;
    auto* data = vtkPolyData::SafeDownCast(tool.analysis_bodies_actor->GetMapper()->GetInput());
    auto* colours = data ? vtkUnsignedCharArray::SafeDownCast(data->GetCellData()->GetScalars()) : nullptr;
    return colours && colours->GetNumberOfComponents() == 4 ? colours : nullptr;
}

// The body at this position alone, in pure red; false when the display cannot do it.
bool show_body_alone(AnalysisTool& tool, std::size_t position) {
    vtkUnsignedCharArray* colours = body_colours(tool);
    // The stored ranges and base colours must describe the mesh now shown: 1,000 cells need 4,000
    // base bytes. On a mismatch nothing is written and the caller falls back to the ordinary
    // highlight.
    if (!colours || tool.analysis_body_cell_ranges.empty() || tool.analysis_body_base_colors.empty() ||
        position >= tool.analysis_body_cell_ranges.size() ||
        std::size_t(colours->GetNumberOfTuples()) * 4 != tool.analysis_body_base_colors.size())
        return false;
    std::uint8_t* c = colours->GetPointer(0);
    // Zero in the alpha byte as well makes the cells transparent, which hides the other bodies
    // without touching their geometry.
    std::fill(c, c + 4 * colours->GetNumberOfTuples(), std::uint8_t(0));
    const auto [start, end] = tool.analysis_body_cell_ranges[position];
    // The range is half open, and the tuple count bounds it too, so a range that is too long
    // cannot write past the array.
    for (vtkIdType k = start; k < end && k < colours->GetNumberOfTuples(); ++k) {
        c[4 * k] = 255;
        c[4 * k + 3] = 255;
    }
    // Writing through the raw pointer does not tell VTK that the data changed; without this call
    // the old colours could stay on screen.
    colours->Modified();
    return true;
}

// The box around the vertices of the components, widened on each side by 5% of the largest extent.
// A model of 100 x 40 x 20 gets a margin of 5 on the three axes, so x from 0 to 100 becomes -5 to
// 105. No vertices at all gives no box.
std::optional<NavBox> whole_model_box(const analyse::AnalysisResult& r) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    for (const auto& c : r.components) {
        // An empty matrix has no minimum or maximum to ask for.
        if (c.vertices.rows() == 0) continue;
        any = true;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c.vertices.col(a).minCoeff());
            hi[a] = std::max(hi[a], c.vertices.col(a).maxCoeff());
        }
    }
    if (!any) return std::nullopt;
    // The floor of 1e-6 keeps the box from having no size when the vertices coincide.
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6});
    const double pad = 0.05 * extent;
    return NavBox{lo[0] - pad, hi[0] + pad, lo[1] - pad, hi[1] + pad, lo[2] - pad, hi[2] + pad};
}

// A warning box under the window's title.
services::Message warning(const QString& text) {
    services::Message box;
    box.icon = QMessageBox::Warning;
    box.text = text;
    return box;
}

// Renders first, so that the picture shows the changes just made to the actors and the camera. A
// failed capture comes back as a null image, which the callers leave out.
QImage capture(AnalysisTool& tool) {
    tool.services.plotter()->render_now();
    return view::capture_plotter_image(tool.services.plotter()).value_or(QImage());
}

}  // namespace

std::vector<ReportPicture> take_report_pictures(AnalysisTool& tool) {
    std::vector<ReportPicture> pictures;
    const analyse::AnalysisResult* result = tool.analysis_result.get();
    if (!result || !tool.services.plotter() || !tool.services.plotter()->renderer()) return pictures;
    vtkRenderer* renderer = tool.services.plotter()->renderer();

    // The view as it is now.
    auto camera = vtkSmartPointer<vtkCamera>::New();
    // A deep copy, because the renderer's camera object itself is moved for the pictures; a mere
    // pointer would follow those moves.
    camera->DeepCopy(renderer->GetActiveCamera());
    struct ActorState {
        vtkSmartPointer<vtkProp> prop;
        int visible;
        float line_width = 1.0f, point_size = 1.0f;
    };
    std::vector<ActorState> saved;
    for (const auto& [key, props] : tool.analysis_layer_actors)
        for (const auto& prop : props) {
            // The widths are read from vtkActor props; another kind of prop keeps the defaults,
            // which are not written back to it either.
            ActorState s{prop, prop->GetVisibility()};
            if (auto* actor = vtkActor::SafeDownCast(prop))
                s.line_width = actor->GetProperty()->GetLineWidth(), s.point_size = actor->GetProperty()->GetPointSize();
            saved.push_back(s);
        }
    vtkSmartPointer<vtkActor> bodies = tool.analysis_bodies_actor;
    const double bodies_opacity = bodies ? bodies->GetProperty()->GetOpacity() : 1.0;
    const bool bodies_visible = bodies ? bodies->GetVisibility() : false;
    const auto model_box = whole_model_box(*result);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<std::pair<vtkSmartPointer<vtkActor2D>, int>> overlays;
    // The 2D actors of all renderers in the window are hidden so that they do not cover the
    // pictures. Their visibility is noted before it is changed.
    best_effort([&] {
        vtkRendererCollection* renderers = tool.services.plotter()->render_window()->GetRenderers();
        renderers->InitTraversal();
        while (vtkRenderer* r = renderers->GetNextItem()) {
            vtkActor2DCollection* actors = r->GetActors2D();
            actors->InitTraversal();
            while (vtkActor2D* a = actors->GetNextActor2D()) {
                overlays.emplace_back(a, a->GetVisibility());
                a->SetVisibility(false);
            }
        }
    });

    try {
        for (const auto& row : analysis_layer_table()) {
            const std::int64_t count = result->*row.count;
            const std::string key = row.key;
            const auto layer = _live_layer_actors(tool, key);
            // A layer needs both a positive count and actors in the view to be pictured.
            if (count <= 0 || layer.empty()) continue;
            // Leaves this layer and the bodies visible; the markers of the other layers would mix
            // with the ones being shown.
            for (const auto& [other, props] : tool.analysis_layer_actors)
                for (const auto& prop : props) best_effort([&] { prop->SetVisibility(other == key || other == "bodies"); });
            if (bodies) bodies->SetVisibility(true);
            if (key == "bodies") {
                _restore_bodies(tool);
                if (bodies) bodies->GetProperty()->SetOpacity(bodies_opacity);
            } else {
                // The bodies turn into a faint shell, so that markers inside or behind them can be
                // seen.
                if (bodies) bodies->GetProperty()->SetOpacity(0.25);
                for (const auto& prop : layer)
                    if (auto* actor = vtkActor::SafeDownCast(prop)) {
                        vtkProperty* p = actor->GetProperty();
                        // Raises thin markers to 6 and leaves thicker ones alone: 2 becomes 6, 8
                        // stays 8.
                        p->SetLineWidth(std::max(p->GetLineWidth(), 6.0f));
                        p->SetPointSize(std::max(p->GetPointSize(), 6.0f));
                    }
            }
            // ResetCamera keeps the viewing direction, so the pictures look at the model from the
            // side the user had chosen.
            if (model_box) {
                double b[6] = {(*model_box)[0], (*model_box)[1], (*model_box)[2], (*model_box)[3], (*model_box)[4], (*model_box)[5]};
                renderer->ResetCamera(b);
                renderer->ResetCameraClippingRange();
            }
            const QImage overview = capture(tool);
            if (!overview.isNull())
                pictures.push_back({std::string(row.label) + " - overview (" + std::to_string(count) + ")", overview});
            const auto& targets = _ensure_targets(tool, key);
            // The captions still give the full number: with 37 targets, ten close-ups are taken,
            // from "instance 1/37" to "instance 10/37".
            const std::size_t shown = std::min<std::size_t>(10, targets.size());
            for (std::size_t i = 0; i < shown; ++i) {
                if (key == "bodies" && !show_body_alone(tool, i)) _highlight_body(tool, int(i));
                double b[6] = {targets[i][0], targets[i][1], targets[i][2], targets[i][3], targets[i][4], targets[i][5]};
                renderer->ResetCamera(b);
                renderer->ResetCameraClippingRange();
                // The zoom does not build up from one close-up to the next, since ResetCamera sets
                // the framing anew. The clipping range is computed again for the narrower view.
                renderer->GetActiveCamera()->Zoom(1.4);
                renderer->ResetCameraClippingRange();
                const QImage close_up = capture(tool);
                if (!close_up.isNull())
                    pictures.push_back({std::string(row.label) + " - instance " + std::to_string(i + 1) + "/" +
                                            std::to_string(targets.size()),
                                        close_up});
            }
            // Puts the body colours back before the next layer uses the bodies as its faint
            // background.
            if (key == "bodies") _restore_bodies(tool);
        }
    } catch (const std::exception& e) {
        // The pictures taken before the failure are kept and returned, and the restoring below
        // still runs.
        logger().error("Analysis report pictures failed: ", e.what());
    }

    for (const auto& s : saved)
        best_effort([&] {
            s.prop->SetVisibility(s.visible);
            if (auto* actor = vtkActor::SafeDownCast(s.prop)) {
                actor->GetProperty()->SetLineWidth(s.line_width);
                actor->GetProperty()->SetPointSize(s.point_size);
            }
        });
    // The bodies actor is handled apart because the saved layer states hold no opacity.
    if (bodies)
        best_effort([&] {
            bodies->GetProperty()->SetOpacity(bodies_opacity);
            bodies->SetVisibility(bodies_visible);
        });
    for (const auto& [actor, visible] : overlays) best_effort([&, a = actor, v = visible] { a->SetVisibility(v); });
    best_effort([&] {
        _restore_bodies(tool);
        // A body focused in the navigation stays the one that stands out.
        if (tool.analysis_active_layer == "bodies") _highlight_body(tool, tool.analysis_nav_index["bodies"]);
    });
    best_effort([&] {
        renderer->GetActiveCamera()->DeepCopy(camera);
        renderer->GetActiveCamera()->Modified();  // the copy alone leaves the last close-up's matrices drawn
        renderer->ResetCameraClippingRange();
        tool.services.plotter()->render_now();
    });
    QApplication::restoreOverrideCursor();
    return pictures;
}

void _analysis_export_report(AnalysisTool& tool) {
    services::WindowServices& window = tool.services;
    const workers::AnalysisResultPtr result = tool.analysis_result;
    if (!result || !window.plotter()) return;
    const auto workzone = window.workzone_root();
    std::error_code ec;
    // The existing folder is tested first, since create_directories also returns false when there
    // was nothing to create.
    if (!workzone || (!fs::is_directory(*workzone, ec) && !fs::create_directories(*workzone, ec))) {
        window.show_message(warning(QString::fromStdString(support::_("Unable to locate the WorkZone directory."))));
        return;
    }
    // The name is chosen before the pictures are taken, but nothing is written until they exist.
    const fs::path output = report_output_path(*workzone);
    const std::vector<ReportPicture> pictures = take_report_pictures(tool);
    if (pictures.empty()) {
        window.show_message(warning(widgets::translated("analysis report empty", "Nothing to export (no defect screenshots).")));
        return;
    }
    std::string model_size;
    best_effort([&] { model_size = window.model_size_text().value_or(""); });
    const ReportFacts facts = report_facts(*result, *workzone, support::VERSION, model_size, window.current_file().value_or(fs::path()));
    try {
        write_report_pdf(output, facts, pictures);
    } catch (const std::exception& e) {
        logger().error("Analysis report: PDF generation failed: ", e.what());
        // Plain text, so that characters in the error message are not read as markup.
        window.show_message({QMessageBox::Critical,
                             widgets::translated("analysis report error", "Could not write the PDF report: {error}", {{"error", e.what()}}),
                             QString(), QString(), Qt::PlainText});
        return;
    }
    window.show_status(widgets::translated("analysis report saved", "Analysis report saved: {path}", {{"path", output.string()}}));
    // The report is already saved here; a failure to open it is logged and not reported as a
    // failed export.
    best_effort([&] { widgets::open_in_desktop(QUrl::fromLocalFile(QString::fromStdString(output.string()))); });
}

}  // namespace morcela::tools
