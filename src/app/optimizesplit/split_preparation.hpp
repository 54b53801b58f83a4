#pragma once

// The Optimize side of a Split launch: joint zones of the winning sweep, then its boxes as
// grid_cubes.

#include <QString>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::optimizesplit {

// True when grid_cubes is ready (or Optimize is off). On false, why holds the reason.
bool prepare_split_cubes(ui::MainWindow& win, QString* why = nullptr);

}  // namespace morcela::optimizesplit
