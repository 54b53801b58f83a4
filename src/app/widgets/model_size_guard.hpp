#pragma once

// The size check before a model becomes very large: before PreSplit, and before a Scale.

#include "geom/body_tools.hpp"

#include <QString>

#include <array>
#include <string>

class QWidget;

namespace morcela::widgets {

inline constexpr double MODEL_SIZE_WARN_MM = geom::MODEL_SIZE_WARN_MM;
inline constexpr double MODEL_SIZE_MAX_MM = geom::MODEL_SIZE_MAX_MM;

// "6,200 mm (6.2 m)": the size in whole millimetres with thousands commas, then in metres.
std::string model_size_text(double size_mm);

// The largest size decides: up to 5 m true without a word; above 25 m an error box and false;
// in between a Yes/No question (No by default), true on Yes. future: the sizes are those a
// Scale would give, not the model's. Sizes that are not finite let the operation go on.
bool confirm_model_size(QWidget* parent, const std::array<double, 3>& sizes_mm, const QString& title, bool future);

}  // namespace morcela::widgets
