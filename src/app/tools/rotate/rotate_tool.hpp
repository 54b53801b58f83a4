#pragma once

// The Rotate tool of the Prepare mode: its bar among the mode controls, its gizmo on the body
// with the angle shown in the view's corner, and the writing of the turned body as
// <base>-O<ext>.

#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vtkMatrix4x4.h>
#include <vtkSmartPointer.h>
#include <vtkTextActor.h>

#include <memory>
#include <optional>

namespace morcela::cut_by_plane {
class RotateGizmo;
}

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

class RotateTool : public QObject, public services::Tool {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Rotate;

    bool is_open() const override { return rotate_bar_visible; }
    void close_tool() override { toggle_rotate_bar(false); }

    explicit RotateTool(services::WindowServices& services, QObject* parent = nullptr);
    ~RotateTool() override;

    services::WindowServices& services;

    // The bar (made with the mode controls) and whether the command is open.
    QPointer<QWidget> rotate_bar;
    bool rotate_bar_visible = false;

    // Opens (true), closes as a cancel (false) or flips (none) the command.
    void toggle_rotate_bar(std::optional<bool> show = std::nullopt);
    // The OK of the bar.
    void apply_rotation();
    // The gizmo while the bar is open, else null.
    cut_by_plane::RotateGizmo* rotate_gizmo() const { return gizmo_.get(); }
    void setup_rotate_gizmo();
    void teardown_rotate_gizmo(bool cancel);

private:
    void set_hud_angle(std::optional<double> angle);
    void ensure_hud();

    std::unique_ptr<cut_by_plane::RotateGizmo> gizmo_;
    std::optional<unsigned long> observer_;
    vtkSmartPointer<vtkMatrix4x4> initial_matrix_;
    bool fine_hidden_ = false;                // the fine paint display was hidden for the gizmo
    vtkSmartPointer<vtkTextActor> hud_;       // upper-left corner of the view
};

}  // namespace morcela::tools
