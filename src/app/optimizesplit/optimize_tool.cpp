/*
 * Builds the tool around references to the window and plane services, which must both outlive it.
 */
#include "optimizesplit/optimize_tool.hpp"

namespace morcela::optimizesplit {

OptimizeTool::OptimizeTool(services::WindowServices& window, services::PresplitPlanes& planes, QObject* parent)
    : QObject(parent), services(window), presplit(planes) {}

OptimizeTool::~OptimizeTool() = default;

}  // namespace morcela::optimizesplit
