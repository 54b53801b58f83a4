#pragma once

// The Spline block of the Cut by Plane/Spline panel: the Closed curve choice, its help, the two
// re-cut spins, the tenon frame of a closed cut and the Load..., Clear, Preview and Cut buttons.

#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace morcela::cut_by_plane {

struct SplinePanelWidgets {
    QPointer<QWidget> box;
    QPointer<QLabel> help;
    QPointer<QPushButton> clear;
    QPointer<QPushButton> cut;
    QPointer<QPushButton> load;
    QPointer<QPushButton> preview;
    QPointer<QCheckBox> tenon_chk;
    QPointer<QDoubleSpinBox> tenon_size;
    QPointer<QCheckBox> tenon_invert;
    QPointer<QWidget> tenon_frame;
    QPointer<QDoubleSpinBox> area;
    QPointer<QDoubleSpinBox> surface_area;
    QPointer<QCheckBox> closed;
};

struct SplinePanelCallbacks {
    std::function<void()> on_clear;
    std::function<void()> on_cut;
    std::function<void(bool)> on_closed;
    std::function<void()> on_load;
    std::function<void(const QString& source)> on_tenon_changed;
    std::function<void()> on_preview;
};

// Builds the block inside parent (hidden: the mode switch shows it). Absent callbacks are not
// connected.
SplinePanelWidgets build_spline_panel(QWidget* parent, const SplinePanelCallbacks& callbacks, bool tenon_enabled = false,
                                      double tenon_size_pct = 100.0, bool tenon_invert = false, bool closed = true);

// The help text and Cut tooltip of a mode.
QString spline_help_text(bool closed);
QString spline_cut_tooltip(bool closed);

}  // namespace morcela::cut_by_plane
