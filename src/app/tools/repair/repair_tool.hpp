#pragma once

// The Repair tool of the Prepare mode: the running worker and its progress dialog. Its command
// (options, start, new body, summary) is controllers/repair_command.

#include "services/tool_id.hpp"
#include "workers/repair_worker.hpp"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

class RepairTool : public QObject {
public:
    static constexpr services::ToolId ID = services::ToolId::Repair;

    explicit RepairTool(services::WindowServices& services, QObject* parent = nullptr);
    ~RepairTool() override;

    services::WindowServices& services;

    QPointer<workers::RepairWorker> _repair_worker;
    QPointer<QProgressDialog> _repair_progress;
    int _repair_total_steps = 1;
    bool _repair_sub_mode = false;  // the bar shows a percentage of the step
};

}  // namespace morcela::tools
