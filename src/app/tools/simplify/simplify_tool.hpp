#pragma once

// The Simplify tool: its options panel in the Prepare Options pane (target reduction, volume
// preservation, flipped-normal check and the Run button) and the running worker with its
// progress dialog. A run needs the body files: the tool asks for it by its signal.

#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "workers/sm_worker.hpp"

#include <QCheckBox>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

// "50%  :  50,000 triangles after  (currently 100,000)"; only "50%" without triangles.
QString simplify_info_text(long long n_cells, int value);

class SimplifyTool : public QObject, public services::Tool {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Simplify;

    bool is_open() const override { return simplify_options_widget != nullptr; }
    void close_tool() override { hide_panel(); }

    explicit SimplifyTool(services::WindowServices& services, QObject* parent = nullptr);
    ~SimplifyTool() override;

    services::WindowServices& services;

    // The panel and its controls while it is open.
    QPointer<QWidget> simplify_options_widget;
    QPointer<QPushButton> simplify_run_btn_ref;
    QPointer<QSlider> simplify_slider_ref;
    QPointer<QCheckBox> simplify_vol_check_ref;
    QPointer<QCheckBox> simplify_flip_check_ref;
    // The running worker and its progress dialog.
    QPointer<workers::SimplifyWorker> simplify_worker;
    QPointer<QProgressDialog> simplify_progress;

    // Opens the panel, or closes it when it is open.
    void show_panel();
    // Closes the panel and forgets its widgets.
    void hide_panel();

signals:
    // Run clicked (and a coloured body's warning accepted): reduction 0..1 and the two checks.
    void run_requested(double target_reduction, bool volume_preservation, bool check_flipped);

private:
    void on_run_clicked();
};

}  // namespace morcela::tools
