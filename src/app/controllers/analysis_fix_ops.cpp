/*
 * Connects the analysis tool's fix requests to a FixSession held by the tool, and redraws the view
 * from each state the session reports. The first attempt creates the session; its callback swaps
 * the analysed bodies for the repaired one and then refreshes the buttons. While a repair is
 * shown, the original bodies actor is set aside in the tool, and a null state puts it back.
 * Saving, multi-body actions and deleting a body run from the event loop and hold shared pointers
 * to what they use, since their teardown hook closes the analysis view.
 */
#include "controllers/analysis_fix_ops.hpp"

#include "controllers/analysis_launch.hpp"
#include "controllers/analyze_bodies.hpp"
#include "controllers/fix_session.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_fix_ops"); }

using SessionPtr = std::shared_ptr<FixSession>;

SessionPtr session_of(tools::AnalysisTool& tool) {
    // The pointer form of any_cast gives null instead of throwing when nothing, or another type,
    // is held. The returned copy shares ownership, so a caller can keep the session alive after
    // the tool lets go of it.
    if (auto* held = std::any_cast<SessionPtr>(&tool.analysis_fix_state)) return *held;
    return nullptr;
}

AnalyzeHooks window_hooks(tools::AnalysisTool& tool, const std::function<void()>& start_analysis) {
    AnalyzeHooks hooks;
    // Holds the tool by reference, so the hooks must not outlive it.
    hooks.teardown = [&tool] { tools::close_analysis_view(tool); };
    hooks.start_analysis = start_analysis;
    return hooks;
}

void set_count_label(tools::AnalysisTool& tool, const std::string& key, const QString& suffix) {
    tools::AnalysisPanel* panel = tools::analysis_panel(tool);
    if (!panel) return;
    const auto it = panel->layer_count_labels.find(key);
    if (it == panel->layer_count_labels.end() || !it->second.first) return;
    // The label is rebuilt from its stored base text each time, so suffixes replace one another
    // instead of piling up. A base of "12" becomes "12 → 3", and an empty suffix brings back "12".
    it->second.first->setText(it->second.second + suffix);
}

void set_layer_visible(tools::AnalysisTool& tool, const std::string& key, bool visible) {
    const auto it = tool.analysis_layer_actors.find(key);
    if (it == tool.analysis_layer_actors.end()) return;
    for (const auto& prop : it->second)
        if (prop) prop->SetVisibility(visible);
}

void remove_from_view(tools::AnalysisTool& tool, vtkProp* prop) {
    view::Plotter* plt = tool.services.plotter();
    if (!prop || !plt || !plt->renderer()) return;
    if (plt->renderer()->HasViewProp(prop)) plt->renderer()->RemoveViewProp(prop);
}

// The repaired mesh as an opaque actor: preview colours per face, else the vertex colours,
// else plain grey.
vtkSmartPointer<vtkActor> repaired_actor(const analyse::FixView& view) {
    const vtkIdType nv = static_cast<vtkIdType>(view.verts.rows());
    const vtkIdType nf = static_cast<vtkIdType>(view.faces.rows());
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(nv);
    for (vtkIdType i = 0; i < nv; ++i) points->SetPoint(i, view.verts(i, 0), view.verts(i, 1), view.verts(i, 2));
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    // One more offset than faces, the last one marking the end: two triangles give 0, 3, 6.
    offsets->SetNumberOfValues(nf + 1);
    connectivity->SetNumberOfValues(3 * nf);
    for (vtkIdType f = 0; f <= nf; ++f) offsets->SetValue(f, 3 * f);
    for (vtkIdType f = 0; f < nf; ++f)
        for (int k = 0; k < 3; ++k) {
            const vtkIdType v = view.faces(f, k);
            // Stops the build before the mapper can use the index to read outside the points. The
            // call in apply_fix_state runs inside guarded_error.
            if (v < 0 || v >= nv) throw std::runtime_error("repaired face refers to a missing vertex");
            connectivity->SetValue(3 * f + k, v);
        }
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points);
    data->SetPolys(cells);

    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->EdgeVisibilityOff();
    actor->GetProperty()->SetOpacity(1.0);
    // Set last in each branch, so colouring that stops early leaves it false and the plain grey
    // below is used.
    bool coloured = false;
    widgets::guarded_error(logger(), "Colouring the repaired body failed", [&] {
        // The number of colours must match the faces exactly; otherwise the vertex colours are
        // tried, under the same condition for vertices.
        if (view.face_rgb && static_cast<vtkIdType>(view.face_rgb->size()) == nf) {
            auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
            rgb->SetNumberOfComponents(3);
            rgb->SetNumberOfTuples(nf);
            for (vtkIdType f = 0; f < nf; ++f) rgb->SetTypedTuple(f, (*view.face_rgb)[static_cast<std::size_t>(f)].data());
            data->GetCellData()->SetScalars(rgb);
            mapper->SetScalarModeToUseCellData();
            coloured = true;
        } else if (view.colors && static_cast<vtkIdType>(view.colors->size()) == nv) {
            auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
            rgba->SetNumberOfComponents(3);
            rgba->SetNumberOfTuples(nv);
            for (vtkIdType i = 0; i < nv; ++i) rgba->SetTypedTuple(i, (*view.colors)[static_cast<std::size_t>(i)].data());
            data->GetPointData()->SetScalars(rgba);
            mapper->SetScalarModeToUsePointData();
            coloured = true;
        }
    });
    if (coloured) {
        // Takes the three bytes as the colour itself, with no lookup table in between.
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else {
        mapper->ScalarVisibilityOff();
        actor->GetProperty()->SetColor(0xd9 / 255.0, 0xd9 / 255.0, 0xd9 / 255.0);
    }
    return actor;
}

// Shows a state on the view: the repaired body in place of the analysed bodies with its
// layer's markers hidden, or the analysis again.
void apply_fix_state(tools::AnalysisTool& tool, const analyse::FixState* state) {
    view::Plotter* plt = tool.services.plotter();
    if (!plt) return;
    // The layer hidden by the state shown before this one. It has to be read here, because the
    // code below overwrites or resets the field.
    const std::string hidden = tool.analysis_fix_hidden_layer.value_or("foldovers");
    if (!state) {
        remove_from_view(tool, tool.analysis_fix_actor);
        tool.analysis_fix_actor = nullptr;
        // Set only while a repair stands in for the analysed bodies. Clearing it after the swap
        // lets the next repair set the original aside again.
        if (tool.analysis_fix_orig_bodies_actor) {
            plt->renderer()->AddActor(tool.analysis_fix_orig_bodies_actor);
            tool.analysis_bodies_actor = tool.analysis_fix_orig_bodies_actor;
            tool.analysis_layer_actors["bodies"] = {tool.analysis_fix_orig_bodies_actor};
            tool.analysis_fix_orig_bodies_actor = nullptr;
        }
        set_layer_visible(tool, hidden, true);
        set_count_label(tool, hidden, QString());
        tool.analysis_fix_hidden_layer.reset();
        plt->render();
        return;
    }
    const std::string key = state->layer.empty() ? std::string("foldovers") : state->layer;
    // At most one layer gives up its markers to a repair. When the new state belongs to another
    // layer, the former one first gets its markers and plain count back.
    if (key != hidden) {
        set_layer_visible(tool, hidden, true);
        set_count_label(tool, hidden, QString());
    }
    set_count_label(tool, key, QStringLiteral(" \u2192 ") + QString::number(state->left));
    tool.analysis_fix_hidden_layer = key;
    // Only the first repaired state may store the original. On later states analysis_bodies_actor
    // is already a repaired actor, and storing that would lose the analysed bodies for good.
    if (!tool.analysis_fix_orig_bodies_actor && tool.analysis_bodies_actor) {
        tool.analysis_fix_orig_bodies_actor = tool.analysis_bodies_actor;
        remove_from_view(tool, tool.analysis_bodies_actor);
    }
    remove_from_view(tool, tool.analysis_fix_actor);
    tool.analysis_fix_actor = nullptr;
    // The actor is built before any field is assigned, so an exception from repaired_actor leaves
    // analysis_fix_actor null and adds nothing to the renderer.
    widgets::guarded_error(logger(), "Showing the repaired body failed", [&] {
        vtkSmartPointer<vtkActor> actor = repaired_actor(analyse::materialise(*state));
        // repaired_actor makes an opaque actor, so a bodies layer switched to transparent has to
        // be applied again for each new state.
        const auto transparent = tool.analysis_layer_transparent.find("bodies");
        if (transparent != tool.analysis_layer_transparent.end() && transparent->second)
            actor->GetProperty()->SetOpacity(0.3);
        plt->renderer()->AddActor(actor);
        tool.analysis_fix_actor = actor;
        // The repaired actor takes over the bodies' place in both fields, so that code reaching
        // the bodies through either one acts on what is shown.
        tool.analysis_bodies_actor = actor;
        tool.analysis_layer_actors["bodies"] = {actor};
    });
    set_layer_visible(tool, key, false);
    plt->render();
}

void refresh_fix_buttons(tools::AnalysisTool& tool) {
    const SessionPtr session = session_of(tool);
    // Without a session each button is disabled. The buttons themselves are tested too, as a
    // pointer may be null.
    if (tool.analysis_fix_undo_btn) tool.analysis_fix_undo_btn->setEnabled(session && session->can_undo());
    if (tool.analysis_fix_redo_btn) tool.analysis_fix_redo_btn->setEnabled(session && session->can_redo());
    if (tool.analysis_fix_save_btn) tool.analysis_fix_save_btn->setEnabled(session && session->can_save());
}

SessionPtr ensure_session(tools::AnalysisTool& tool) {
    // An existing session is reused, so later attempts, undo and redo all work on the same one.
    if (SessionPtr held = session_of(tool)) return held;
    auto session = std::make_shared<FixSession>();
    // Captures the tool alone. The session owns this callback, so a shared pointer to the session
    // in it would form a cycle and never be freed. The view is updated first, then the buttons.
    session->on_state_changed = [&tool](const analyse::FixState* state) {
        apply_fix_state(tool, state);
        refresh_fix_buttons(tool);
    };
    // Must be stored as exactly SessionPtr, because the any_cast in session_of matches no other
    // type.
    tool.analysis_fix_state = session;
    return session;
}

void try_fix(tools::AnalysisTool& tool, const std::function<void()>& start_analysis) {
    // A copy of the pointer, so the result passed by reference below stays alive even if the
    // tool's own hold is dropped during the call.
    const workers::AnalysisResultPtr result = tool.analysis_result;
    if (!result) return;
    const SessionPtr session = ensure_session(tool);  // kept alive through the call
    session->try_fix(tool.services, *result, tool.analysis_active_layer.value_or(""), window_hooks(tool, start_analysis));
}

void step(tools::AnalysisTool& tool, bool back) {
    // Does not create a session: undo or redo before the first attempt does nothing.
    const SessionPtr session = session_of(tool);
    if (session) back ? session->undo() : session->redo();
}

void save_fix(tools::AnalysisTool& tool, const std::function<void()>& start_analysis) {
    // Runs after the current signal handler has returned. With the tool as context, the call is
    // dropped if the tool is destroyed first. start_analysis is captured by copy, since the
    // reference may be gone by then.
    QTimer::singleShot(0, &tool, [&tool, start_analysis] {
        const SessionPtr session = session_of(tool);  // the save's teardown drops the tool's hold
        // Tested when the save runs, not when it was requested, as the session may have changed in
        // between.
        if (session && session->can_save()) session->save(tool.services, window_hooks(tool, start_analysis));
    });
}

}  // namespace

// The tool keeps ownership: the pointer is null without a session and must not be kept beyond the
// tool's hold on it.
FixSession* analysis_fix_session(tools::AnalysisTool& tool) { return session_of(tool).get(); }

// Meant to be called once per tool. Each call adds its own connections, so a second one would make
// every request run twice.
void install_analysis_fix_operations(tools::AnalysisTool& tool, std::function<void()> start_analysis) {
    using tools::AnalysisTool;
    QObject::connect(&tool, &AnalysisTool::try_fix_requested, &tool, [&tool, start_analysis] { try_fix(tool, start_analysis); });
    QObject::connect(&tool, &AnalysisTool::fix_undo_requested, &tool, [&tool] { step(tool, true); });
    QObject::connect(&tool, &AnalysisTool::fix_redo_requested, &tool, [&tool] { step(tool, false); });
    QObject::connect(&tool, &AnalysisTool::save_fix_requested, &tool, [&tool, start_analysis] { save_fix(tool, start_analysis); });
    // Sets the buttons from the session's present state whenever the row appears, since the
    // session's callback refreshes them only on a change.
    QObject::connect(&tool, &AnalysisTool::fix_row_shown, &tool, [&tool] { refresh_fix_buttons(tool); });
    QObject::connect(&tool, &AnalysisTool::multibody_apply_requested, &tool,
                     [&tool, start_analysis](analyse::MultiBodyAction action, int keep_n) {
                         // Action and count are copied into the queued call, while the result is
                         // read when it runs. If the analysis was dropped meanwhile, the pointer
                         // is null and nothing happens.
                         QTimer::singleShot(0, &tool, [&tool, start_analysis, action, keep_n] {
                             // kept through the teardown
                             const workers::AnalysisResultPtr result = tool.analysis_result;
                             if (result)
                                 apply_multibody_action(tool.services, *result, action, keep_n,
                                                        window_hooks(tool, start_analysis));
                         });
                     });
    QObject::connect(&tool, &AnalysisTool::delete_body_requested, &tool, [&tool, start_analysis](int component) {
        QTimer::singleShot(0, &tool, [&tool, start_analysis, component] {
            // Copied for the same reason as above: the teardown hook may drop the tool's result
            // while delete_analysis_body still refers to it.
            const workers::AnalysisResultPtr result = tool.analysis_result;
            if (result) delete_analysis_body(tool.services, *result, component, window_hooks(tool, start_analysis));
        });
    });
}

}  // namespace morcela::controllers
