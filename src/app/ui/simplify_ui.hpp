#pragma once

// The Simplify options panel in the Prepare Options pane: target reduction, volume
// preservation, flipped-normal check and the Run button.

#include <QString>

namespace morcela::ui {

class MainWindow;

// Opens the panel, or closes it when it is open.
void show_simplify_options_panel(MainWindow& win);
// Closes the panel and forgets its widgets.
void hide_simplify_options_panel(MainWindow& win);
// "50%  :  50,000 triangles after  (currently 100,000)"; only "50%" without triangles.
QString simplify_info_text(long long n_cells, int value);

}  // namespace morcela::ui
