/*
 * Binds the tool to its window services and an optional QObject parent.
 */
#include "tools/repair/repair_tool.hpp"

namespace morcela::tools {

RepairTool::RepairTool(services::WindowServices& services, QObject* parent) : QObject(parent), services(services) {}

RepairTool::~RepairTool() = default;

}  // namespace morcela::tools
