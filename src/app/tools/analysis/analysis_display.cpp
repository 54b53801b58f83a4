/*
 * Puts an analysis result into the 3D view and takes it out again. Displaying first tears down the
 * previous result, then hides the body and paint actors, adds the bodies and defect layers, and
 * opens the tool's view; if that view does not open, the same teardown reverts the scene. The
 * actor lists and the two hidden flags kept on the tool tell teardown what to remove and what to
 * show again. Warnings about open bodies or too many crossings are worded here and shown from
 * timers, once the display is done.
 */
#include "tools/analysis/analysis_display.hpp"

#include "analyse/bodies.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "tools/analysis/analysis_layers.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QStringList>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>

namespace morcela::tools {

using widgets::guarded_debug;
using widgets::guarded_error;
using widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_display"); }

// For steps whose failure should not stop the ones after it, logged at debug level; failures the
// user would notice go through guarded_error instead.
void ignore_failure(std::string_view what, const std::function<void()>& step) { guarded_debug(logger(), what, step); }

QString with_separators(std::int64_t value) {
    QString digits = QString::number(value < 0 ? -value : value);
    // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
    // 1234,567 at 4, then 1,234,567 at 1. The sign is added last, so it never counts as a digit.
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

// Looks the prop up by pointer, so a named one leaves through the plotter and its name goes too;
// one without a name is taken straight from the renderer. It returns right after the removal,
// without walking the names any further.
void remove_prop(view::Plotter& plt, vtkProp* prop) {
    if (!prop) return;
    for (const auto& name : plt.actor_names())
        if (plt.actor(name) == prop) {
            plt.remove_actor(name, false);
            return;
        }
    if (vtkRenderer* renderer = plt.renderer()) renderer->RemoveViewProp(prop);
}

void show_warning(AnalysisTool& tool, const QString& text) {
    guarded_error(logger(), "Failed to show the analysis warning", [&] {
        // Rich text is required: the warning texts carry bold and line break tags.
        tool.services.show_message({QMessageBox::Warning, text, translated("analysis", "Analysis"),
                                    QStringLiteral("analysis_warning"), Qt::RichText});
    });
}

}  // namespace

QString body_list(const std::vector<int>& numbers) {
    QStringList parts;
    for (int n : numbers) parts << QString::number(n);
    // Covers the short lists, so takeLast never meets an empty one: no number gives an empty text
    // and {4} gives "4". With {2, 5, 9} the last is split off and the English text reads "2, 5 and
    // 9".
    if (parts.size() < 2) return parts.join(QString());
    const QString last = parts.takeLast();
    return translated("analysis", "{first} and {last}",
                      {{"first", parts.join(QStringLiteral(", ")).toStdString()}, {"last", last.toStdString()}});
}

QString volume_percent(double share) {
    // Never 100 while some of the volume lies elsewhere.
    const double pct = std::clamp(share * 100.0, 0.0, 100.0);
    // Rounds down, so 0.996 gives 99 where ordinary rounding would give 100. The test on share
    // below keeps 100 for a full share, even if the product itself reached 100.
    const double whole = std::floor(pct);
    return QString::number(whole < 100.0 || share >= 1.0 ? whole : 99.0, 'f', 0);
}

QString no_thickness_warning_text(const analyse::AnalysisResult& result) {
    const analyse::OpenBodies open = analyse::open_bodies(result.components);
    // The mixed text needs at least one open body and one closed body. With 5 bodies and open
    // numbers {2, 4} it reports 2 open, 3 closed and the list "2 and 4". When all are open, or
    // none is listed, the general text below is used.
    if (!open.numbers.empty() && int(open.numbers.size()) < open.total) {
        const core::TextArgs args{{"open", static_cast<long long>(open.numbers.size())},
                                  {"total", static_cast<long long>(open.total)},
                                  {"closed", static_cast<long long>(open.total - int(open.numbers.size()))},
                                  {"list", body_list(open.numbers).toStdString()},
                                  {"share", volume_percent(open.closed_volume_share).toStdString()}};
        const QString head =
            open.numbers.size() == 1
                ? translated("analysis",
                             "<b>1 of the {total} bodies of this part has no thickness.</b><br/><br/>Body {list} (its "
                             "number in the Bodies layer) is an open surface, not a closed solid; the {closed} closed "
                             "bodies hold {share} % of the volume.",
                             args)
                : translated("analysis",
                             "<b>{open} of the {total} bodies of this part have no thickness.</b><br/><br/>Bodies {list} "
                             "(their numbers in the Bodies layer) are open surfaces, not closed solids; the {closed} "
                             "closed bodies hold {share} % of the volume.",
                             args);
        return head + QStringLiteral("<br/><br/>") +
               translated("analysis",
                          "The Split cuts the open bodies as they are: their pieces keep the openings and are written "
                          "with the others. As the model is not closed, none of its pieces is checked before it is "
                          "written.<br/><br/>Close the open bodies in your CAD software, or delete them (Bodies "
                          "layer, Delete), then analyse again.");
    }
    return translated("analysis",
                      "<b>This part has no thickness.</b><br/><br/>It is an open surface, not a closed solid: there is "
                      "no material between two faces. Morcela cannot cut it.<br/><br/>Give the surface a thickness in "
                      "your CAD software, then analyse it again.");
}

QString crossings_cap_warning_text(std::int64_t cap, std::int64_t estimate) {
    // Both counts go in as text that is already grouped, so 20000 reads 20,000.
    return translated("analysis",
                      "<b>This file has more than {cap} crossings</b> (estimated at about {count}).<br/><br/>Only the "
                      "first {cap} are shown. Repair the file, then analyse it again.",
                      {{"cap", with_separators(cap).toStdString()}, {"count", with_separators(estimate).toStdString()}});
}

void display_analysis_result(AnalysisTool& tool, const workers::AnalysisResultPtr& result) {
    // A null result leaves the current display as it is. The reference must not be the tool's own
    // analysis_result, which the teardown below sets to null.
    if (!result) return;
    // Has to come before the new result is stored, since teardown clears analysis_result and the
    // layer maps.
    ignore_failure("Analysis teardown", [&] { _teardown_analysis_visuals(tool); });
    tool.analysis_result = result;
    std::map<std::string, std::vector<vtkSmartPointer<vtkProp>>> layers;
    // Indexing creates the entry, so every known layer has a list even when nothing is drawn for
    // it.
    for (const char* key : ANALYSIS_LAYER_KEYS) layers[key];
    std::vector<vtkSmartPointer<vtkProp>> actors;
    std::vector<std::string> names;

    // The flag is set only when the body was visible, so teardown does not reveal one that was
    // already hidden. The paint actor follows the same rule.
    if (vtkActor* body = tool.services.body_actor(); body && body->GetVisibility()) {
        body->SetVisibility(false);
        tool.analysis_hidden_base_mesh = true;
    }
    if (vtkActor* paint = tool.services.paint_display_actor(); paint && paint->GetVisibility()) {
        paint->SetVisibility(false);
        tool.analysis_hidden_paint_actor = true;
    }
    // Without a plotter the result and the empty layers are still kept, but no panel opens and no
    // warning is queued.
    if (!tool.services.plotter()) {
        tool.analysis_layer_actors = std::move(layers);
        return;
    }
    view::Plotter& plt = *tool.services.plotter();
    int serial = 0;
    // One counter serves all layers, so names run analysis_0, analysis_1 and so on without
    // clashing. Each actor is recorded three times: by pointer and by name for teardown, and under
    // its layer key.
    const auto add = [&](const std::string& key, vtkActor* actor) {
        const std::string name = "analysis_" + std::to_string(serial++);
        plt.add_actor(actor, name);
        actors.emplace_back(actor);
        names.push_back(name);
        layers[key].emplace_back(actor);
    };
    guarded_error(logger(), "Failed to build the analysis bodies", [&] {
        BodiesScene bodies = build_bodies_scene(result->components);
        // Without a bodies actor, only this layer stays empty; the defect layers are still added.
        if (!bodies.actor) return;
        add("bodies", bodies.actor);
        tool.analysis_bodies_actor = bodies.actor;
        tool.analysis_body_base_colors = std::move(bodies.base_colors);
        tool.analysis_body_order = std::move(bodies.order);
        tool.analysis_body_cell_ranges = std::move(bodies.cell_ranges);
    });
    for (const auto& [key, actor] : build_defect_layers(*result)) add(key, actor);
    // The lists must be on the tool before the view is opened: if opening fails, teardown finds
    // the actors to remove through them.
    tool.analysis_actors = std::move(actors);
    tool.analysis_actor_names = std::move(names);
    tool.analysis_layer_actors = std::move(layers);
    tool.analysis_text_lines.clear();

    toggle_analysis_bar(tool, true);
    if (!tool.analysis_bar_visible) return;  // not in Prepare: the view was closed again
    guarded_error(logger(), "Failed to show the Analyze panel", [&] { show_analysis_options_panel(tool); });
    guarded_error(logger(), "Failed to refresh the HUD texts", [&] { tool.services.refresh_hud(); });
    plt.render();

    // The tool is the timers' context: they end with it.
    if (result->no_thickness)
        QTimer::singleShot(0, &tool, [&tool, result] { show_warning(tool, no_thickness_warning_text(*result)); });
    // A zero delay lets this function return before a box opens. The text is built now and copied
    // into the timer, so a teardown in between does not affect it. One result can raise both
    // warnings.
    if (result->self_intersection_cap > 0) {
        const QString text = crossings_cap_warning_text(result->self_intersection_cap, result->self_intersection_pair_estimate);
        QTimer::singleShot(0, &tool, [&tool, text] { show_warning(tool, text); });
    }
}

void AnalysisTool::close_tool() { toggle_analysis_bar(*this, false); }

void toggle_analysis_bar(AnalysisTool& tool, bool show) {
    // Stays false when hiding, when the view is refused and when opening it fails, so all three
    // take the teardown path.
    bool open = false;
    if (show) ignore_failure("Opening the analysis view", [&] { open = tool.services.open_tool_view(services::ToolId::Analysis); });
    if (!open) {
        ignore_failure("_teardown_analysis_visuals", [&] { _teardown_analysis_visuals(tool); });
        ignore_failure("Refreshing the HUD", [&] { tool.services.refresh_hud(); });
    }
    // Stored before tool_views_changed, so whatever reacts to that call already reads the new
    // state.
    tool.analysis_bar_visible = open;
    ignore_failure("Mode controls", [&] { tool.services.tool_views_changed(); });
    tool.services.render();
}

// Differs from hiding through toggle_analysis_bar in that tool_views_changed is not called; a
// caller that needs the mode controls updated has to see to it.
void close_analysis_view(AnalysisTool& tool) {
    tool.analysis_bar_visible = false;
    ignore_failure("_teardown_analysis_visuals", [&] { _teardown_analysis_visuals(tool); });
    ignore_failure("Refreshing the HUD", [&] { tool.services.refresh_hud(); });
    tool.services.render();
}

void _close_analysis_if_active(AnalysisTool& tool) {
    if (tool.view_active())
        guarded_error(logger(), "Failed to close analysis overlay before switching tool", [&] { close_analysis_view(tool); });
}

// Can be called repeatedly: a second run finds empty lists and null pointers. Whether something
// was shown is noted at the top because the clearing below wipes out the evidence.
void _teardown_analysis_visuals(AnalysisTool& tool) {
    // A body refresh tears down too: the camera is reset only when an analysis was shown.
    const bool shown = !tool.analysis_actors.empty() || tool.analysis_result || tool.analysis_view_angle0;
    if (view::Plotter* plt = tool.services.plotter()) {
        // Removal by name lets the plotter drop its entries; the second pass takes out any actor
        // the renderer still holds.
        for (std::size_t i = 0; i < tool.analysis_actor_names.size(); ++i)
            ignore_failure("Removing an analysis actor", [&] { plt->remove_actor(tool.analysis_actor_names[i], false); });
        for (const auto& prop : tool.analysis_actors)
            ignore_failure("Removing an analysis actor", [&] {
                if (plt->renderer() && plt->renderer()->HasViewProp(prop)) plt->renderer()->RemoveViewProp(prop);
            });
    }
    tool.analysis_actors.clear();
    tool.analysis_actor_names.clear();

    // The repaired body is not in the actor lists above, so it is removed on its own, by pointer.
    if (tool.analysis_fix_actor && tool.services.plotter())
        ignore_failure("Removing the repaired body", [&] { remove_prop(*tool.services.plotter(), tool.analysis_fix_actor); });
    tool.analysis_fix_actor = nullptr;
    tool.analysis_fix_orig_bodies_actor = nullptr;
    tool.analysis_fix_state.reset();
    tool.analysis_fix_hidden_layer.reset();
    tool.analysis_fix_undo_stack.clear();
    tool.analysis_fix_redo_stack.clear();
    // The button pointers are dropped before the panel is hidden further down, so none is left
    // pointing into a closed panel.
    tool.analysis_fix_undo_btn = nullptr;
    tool.analysis_fix_redo_btn = nullptr;
    tool.analysis_fix_save_btn = nullptr;

    if (vtkActor* body = tool.services.body_actor(); tool.analysis_hidden_base_mesh && body) body->SetVisibility(true);
    // Cleared even when there is no body actor to show again, so the flag cannot carry over to the
    // next display.
    tool.analysis_hidden_base_mesh = false;
    if (vtkActor* paint = tool.services.paint_display_actor(); tool.analysis_hidden_paint_actor && paint)
        paint->SetVisibility(true);
    tool.analysis_hidden_paint_actor = false;

    tool.analysis_text_lines.clear();
    tool.analysis_layer_actors.clear();
    tool.analysis_layer_targets.clear();
    tool.analysis_result = nullptr;
    tool.analysis_bodies_actor = nullptr;
    tool.analysis_body_base_colors.clear();
    tool.analysis_body_cell_ranges.clear();
    tool.analysis_body_order.clear();
    guarded_error(logger(), "Failed to remove the Analyze panel", [&] { hide_analysis_options_panel(tool); });

    if (!shown || !tool.services.plotter() || !tool.services.plotter()->renderer()) return;
    guarded_debug(logger(), "Restoring the camera", [&] {
        vtkRenderer* renderer = tool.services.plotter()->renderer();
        // The angle goes back before ResetCamera, which derives the camera distance from it: at 30
        // degrees VTK stands off by the radius divided by sin 15°, about 3.9 times the radius.
        if (tool.analysis_view_angle0) {
            renderer->GetActiveCamera()->SetViewAngle(*tool.analysis_view_angle0);
            tool.analysis_view_angle0.reset();
        }
        renderer->ResetCamera();
        renderer->ResetCameraClippingRange();
        tool.services.plotter()->render();
    });
}

}  // namespace morcela::tools
