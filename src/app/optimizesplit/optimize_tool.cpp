#include "optimizesplit/optimize_tool.hpp"

namespace morcela::optimizesplit {

OptimizeTool::OptimizeTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

OptimizeTool::~OptimizeTool() = default;

}  // namespace morcela::optimizesplit
