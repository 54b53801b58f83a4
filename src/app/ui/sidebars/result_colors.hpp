#pragma once

// Background tints of typed results folders and everything inside them, and a readable text
// colour on a tint. Kinds come from path component names only, never from the disk, so the
// tints can be asked for on every repaint.

#include <QBrush>
#include <QColor>
#include <QString>

#include <optional>
#include <string>

namespace morcela::ui::sidebars {

// The kind ("split", "extract", "cut", "color") of the path's own name or, failing that, of
// the nearest ancestor folder whose name has one; none when no component has.
std::optional<std::string> kind_for_path(const QString& path);

// The tint of a kind; none for an unknown kind or none.
std::optional<QColor> color_for_kind(const std::optional<std::string>& kind);

// The colour a colour-results sub-folder names ("255_0_0"), every number at most 255; none
// for any other name.
std::optional<QColor> color_folder_color(const QString& name);

// The background of a row: the colour named by the innermost colour folder inside a colour
// results folder, else the kind's tint; none when the path has no kind.
std::optional<QBrush> brush_for_path(const QString& path);

// The background of the current body's row.
QBrush current_body_brush();

// Black on light tints (luminance 0.299 r + 0.587 g + 0.114 b of at least 150), else white.
QColor text_color_for_brush(const QColor& colour);
QColor text_color_for_brush(const QBrush& brush);

}  // namespace morcela::ui::sidebars
