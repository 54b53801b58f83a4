#pragma once

// The Optimize tool of the PreSplit: its controls in the PreSplit panel, the sweep's state
// between refreshes, the preview boxes it draws (the sweep's and the grid's) and their HUD
// line. It reaches the window through WindowServices and PreSplit's planes through
// PresplitPlanes.

#include "optimizesplit/optimize_state.hpp"
#include "services/tool_id.hpp"

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <vtkProp.h>
#include <vtkSmartPointer.h>

#include <string>
#include <vector>

namespace morcela::services {
class PresplitPlanes;
class WindowServices;
}  // namespace morcela::services

namespace morcela::optimizesplit {

class OptimizeTool : public QObject {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Optimize;

    OptimizeTool(services::WindowServices& services, services::PresplitPlanes& presplit, QObject* parent = nullptr);
    ~OptimizeTool() override;

    services::WindowServices& services;
    services::PresplitPlanes& presplit;

    OptimizeState _optimize_state;
    bool _optimize_single_plane_mode = false;  // Optimize holds one handle plane per axis
    QPointer<QTimer> _optimize_refresh_timer;
    // Preview boxes of the Optimize sweep and of the grid.
    std::vector<vtkSmartPointer<vtkProp>> _optimize_box_actors;
    std::vector<vtkSmartPointer<vtkProp>> _standard_box_actors;
    // The HUD line of the boxes; empty means no line.
    std::string _optimize_boxes_text;

    // The panel's controls (null until installed): Optimize, Centered, Invert, Hide, Equal pieces.
    QPointer<QAbstractButton> optimize_button;
    QPointer<QAbstractButton> centered_button;
    QPointer<QAbstractButton> swap_button;
    QPointer<QAbstractButton> hide_button;
    QPointer<QAbstractButton> equal_pieces_box;
};

}  // namespace morcela::optimizesplit
