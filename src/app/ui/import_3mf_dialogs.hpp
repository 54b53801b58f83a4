#pragma once

// The questions a 3MF import asks before converting: which plate, and the size it will have.

#include "io/three_mf.hpp"

#include <array>
#include <optional>
#include <vector>

class QWidget;

namespace morcela::ui {

// The plates as a list of thumbnails with their names, the first selected; the index of the
// chosen plate, none when cancelled or nothing is selected.
std::optional<std::size_t> _choose_plate(QWidget* parent, const std::vector<io::Plate>& plates);

// Tells the size (millimetres) the model is imported at; true on OK.
bool _show_3mf_dims(QWidget* parent, const std::array<double, 3>& dims);

}  // namespace morcela::ui
