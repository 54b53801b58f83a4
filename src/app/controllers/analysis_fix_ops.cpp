#include "controllers/analysis_fix_ops.hpp"

#include "controllers/analysis_launch.hpp"
#include "controllers/analyze_bodies.hpp"
#include "controllers/fix_session.hpp"
#include "core/log.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"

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

#include <memory>
#include <stdexcept>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_fix_ops"); }

using SessionPtr = std::shared_ptr<FixSession>;

SessionPtr session_of(ui::MainWindow& win) {
    if (auto* held = std::any_cast<SessionPtr>(&win.analysis_tool->analysis_fix_state)) return *held;
    return nullptr;
}

AnalyzeHooks window_hooks(ui::MainWindow& win) {
    AnalyzeHooks hooks;
    hooks.teardown = [&win] { tools::close_analysis_view(*win.analysis_tool); };
    hooks.start_analysis = [&win] { start_analysis_thread(win); };
    return hooks;
}

void set_count_label(ui::MainWindow& win, const std::string& key, const QString& suffix) {
    tools::AnalysisPanel* panel = tools::analysis_panel(*win.analysis_tool);
    if (!panel) return;
    const auto it = panel->layer_count_labels.find(key);
    if (it == panel->layer_count_labels.end() || !it->second.first) return;
    it->second.first->setText(it->second.second + suffix);
}

void set_layer_visible(ui::MainWindow& win, const std::string& key, bool visible) {
    const auto it = win.analysis_tool->analysis_layer_actors.find(key);
    if (it == win.analysis_tool->analysis_layer_actors.end()) return;
    for (const auto& prop : it->second)
        if (prop) prop->SetVisibility(visible);
}

void remove_from_view(ui::MainWindow& win, vtkProp* prop) {
    if (!prop || !win.plt || !win.plt->renderer()) return;
    if (win.plt->renderer()->HasViewProp(prop)) win.plt->renderer()->RemoveViewProp(prop);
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
    offsets->SetNumberOfValues(nf + 1);
    connectivity->SetNumberOfValues(3 * nf);
    for (vtkIdType f = 0; f <= nf; ++f) offsets->SetValue(f, 3 * f);
    for (vtkIdType f = 0; f < nf; ++f)
        for (int k = 0; k < 3; ++k) {
            const vtkIdType v = view.faces(f, k);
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
    bool coloured = false;
    ui::guarded_error(logger(), "Colouring the repaired body failed", [&] {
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
void apply_fix_state(ui::MainWindow& win, const analyse::FixState* state) {
    if (!win.plt) return;
    const std::string hidden = win.analysis_tool->analysis_fix_hidden_layer.value_or("foldovers");
    if (!state) {
        remove_from_view(win, win.analysis_tool->analysis_fix_actor);
        win.analysis_tool->analysis_fix_actor = nullptr;
        if (win.analysis_tool->analysis_fix_orig_bodies_actor) {
            win.plt->renderer()->AddActor(win.analysis_tool->analysis_fix_orig_bodies_actor);
            win.analysis_tool->analysis_bodies_actor = win.analysis_tool->analysis_fix_orig_bodies_actor;
            win.analysis_tool->analysis_layer_actors["bodies"] = {win.analysis_tool->analysis_fix_orig_bodies_actor};
            win.analysis_tool->analysis_fix_orig_bodies_actor = nullptr;
        }
        set_layer_visible(win, hidden, true);
        set_count_label(win, hidden, QString());
        win.analysis_tool->analysis_fix_hidden_layer.reset();
        win.plt->render();
        return;
    }
    const std::string key = state->layer.empty() ? std::string("foldovers") : state->layer;
    if (key != hidden) {
        set_layer_visible(win, hidden, true);
        set_count_label(win, hidden, QString());
    }
    set_count_label(win, key, QStringLiteral(" \u2192 ") + QString::number(state->left));
    win.analysis_tool->analysis_fix_hidden_layer = key;
    if (!win.analysis_tool->analysis_fix_orig_bodies_actor && win.analysis_tool->analysis_bodies_actor) {
        win.analysis_tool->analysis_fix_orig_bodies_actor = win.analysis_tool->analysis_bodies_actor;
        remove_from_view(win, win.analysis_tool->analysis_bodies_actor);
    }
    remove_from_view(win, win.analysis_tool->analysis_fix_actor);
    win.analysis_tool->analysis_fix_actor = nullptr;
    ui::guarded_error(logger(), "Showing the repaired body failed", [&] {
        vtkSmartPointer<vtkActor> actor = repaired_actor(analyse::materialise(*state));
        const auto transparent = win.analysis_tool->analysis_layer_transparent.find("bodies");
        if (transparent != win.analysis_tool->analysis_layer_transparent.end() && transparent->second)
            actor->GetProperty()->SetOpacity(0.3);
        win.plt->renderer()->AddActor(actor);
        win.analysis_tool->analysis_fix_actor = actor;
        win.analysis_tool->analysis_bodies_actor = actor;
        win.analysis_tool->analysis_layer_actors["bodies"] = {actor};
    });
    set_layer_visible(win, key, false);
    win.plt->render();
}

void refresh_fix_buttons(ui::MainWindow& win) {
    const SessionPtr session = session_of(win);
    if (win.analysis_tool->analysis_fix_undo_btn) win.analysis_tool->analysis_fix_undo_btn->setEnabled(session && session->can_undo());
    if (win.analysis_tool->analysis_fix_redo_btn) win.analysis_tool->analysis_fix_redo_btn->setEnabled(session && session->can_redo());
    if (win.analysis_tool->analysis_fix_save_btn) win.analysis_tool->analysis_fix_save_btn->setEnabled(session && session->can_save());
}

SessionPtr ensure_session(ui::MainWindow& win) {
    if (SessionPtr held = session_of(win)) return held;
    auto session = std::make_shared<FixSession>();
    session->on_state_changed = [&win](const analyse::FixState* state) {
        apply_fix_state(win, state);
        refresh_fix_buttons(win);
    };
    win.analysis_tool->analysis_fix_state = session;
    return session;
}

void try_fix(ui::MainWindow& win) {
    const workers::AnalysisResultPtr result = win.analysis_tool->analysis_result;
    if (!result) return;
    const SessionPtr session = ensure_session(win);  // kept alive through the call
    session->try_fix(win, *result, win.analysis_tool->analysis_active_layer.value_or(""), window_hooks(win));
}

void step(ui::MainWindow& win, bool back) {
    const SessionPtr session = session_of(win);
    if (session) back ? session->undo() : session->redo();
}

void save_fix(ui::MainWindow& win) {
    QTimer::singleShot(0, &win, [&win] {
        const SessionPtr session = session_of(win);  // the save's teardown drops the window's hold
        if (session && session->can_save()) session->save(win, window_hooks(win));
    });
}

}  // namespace

FixSession* analysis_fix_session(ui::MainWindow& win) { return session_of(win).get(); }

void install_analysis_fix_operations(ui::MainWindow& win) {
    tools::AnalysisTool* tool = win.analysis_tool.get();
    QObject::connect(tool, &tools::AnalysisTool::try_fix_requested, &win, [&win] { try_fix(win); });
    QObject::connect(tool, &tools::AnalysisTool::fix_undo_requested, &win, [&win] { step(win, true); });
    QObject::connect(tool, &tools::AnalysisTool::fix_redo_requested, &win, [&win] { step(win, false); });
    QObject::connect(tool, &tools::AnalysisTool::save_fix_requested, &win, [&win] { save_fix(win); });
    QObject::connect(tool, &tools::AnalysisTool::fix_row_shown, &win, [&win] { refresh_fix_buttons(win); });
    QObject::connect(tool, &tools::AnalysisTool::multibody_apply_requested, &win,
                     [&win](analyse::MultiBodyAction action, int keep_n) {
                         QTimer::singleShot(0, &win, [&win, action, keep_n] {
                             // kept through the teardown
                             const workers::AnalysisResultPtr result = win.analysis_tool->analysis_result;
                             if (result) apply_multibody_action(win, *result, action, keep_n, window_hooks(win));
                         });
                     });
    QObject::connect(tool, &tools::AnalysisTool::delete_body_requested, &win, [&win](int component) {
        QTimer::singleShot(0, &win, [&win, component] {
            const workers::AnalysisResultPtr result = win.analysis_tool->analysis_result;
            if (result) delete_analysis_body(win, *result, component, window_hooks(win));
        });
    });
}

}  // namespace morcela::controllers
