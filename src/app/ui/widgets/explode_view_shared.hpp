/*
 * Provides small inline helpers for the Explode view's sources: fixed keys and sizes, text and
 * path conversion, numeric utilities and access to actor colours. The colour helpers degrade
 * instead of failing, so an unreadable theme or colour string still gives something to draw with.
 * Integer RGB channels become VTK's unit range in to_unit, which set_uniform_colour relies on.
 */
#pragma once

// Helpers shared by the Explode view's source files.

#include "core/log.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/viewer.hpp"
#include "view/viewport_colors.hpp"
#include "widgets/guarded.hpp"
#include "widgets/theme_loader.hpp"

#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include <vtkActor.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morcela::ui::widgets::explode_view_detail {

namespace fs = std::filesystem;

inline const core::Logger& logger() { return core::get_logger("morcela.widgets.explode_view"); }

constexpr char RGB_ARRAY[] = "RGB";
constexpr char QT_CONTEXT[] = "ExplodeViewWidget";
constexpr int HUD_FONT = 13;
constexpr int LABEL_FONT = 14;
constexpr int PANEL_COUNT_LINE = 10;
constexpr char PANEL_COUNT_KEY[] = "explode_parts_count";

// HUD buttons: key, icon, tooltip.
struct HudButton {
    const char* key;
    const char* icon;
    const char* tooltip;
};
constexpr HudButton HUD_BUTTONS[] = {
    {"explode_step_out", "explode.png", "Explode (increase spacing)"},
    {"explode_step_in", "reduce.png", "Tighten (decrease spacing)"},
    {"explode_toggle_labels", "labels.png", "Toggle labels"},
    {"explode_toggle_multicolor", "multicolor.png", "Toggle multicolor"},
    {"explode_reset", "reset.png", "Reset view"},
};

// Seconds on the steady clock, so clock adjustments do not disturb intervals. Its zero point is
// arbitrary; use differences between two readings, not a single value.
inline double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string str(const QString& text) { return text.toStdString(); }

inline fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

inline QString qtr(const char* text) { return QCoreApplication::translate(QT_CONTEXT, text); }

// The tolerance grows with b alone, so the argument order matters: pass the reference value
// second. With b = 100 the allowed gap is about 0.001; with b = 0 it is 1e-08.
inline bool isclose(double a, double b) { return std::abs(a - b) <= 1e-08 + 1e-05 * std::abs(b); }

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Takes a copy, so sorting leaves the caller's order intact. Needs at least one value. For {20, 1,
// 10, 2} the two middle values are 2 and 10, giving 6.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline view::Rgb to_unit(const core::Rgb& c) { return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0}; }

// The theme's colours, with the view's own fallback when the theme cannot be read.
inline view::ViewportColors theme_colours() {
    try {
        return view::get_viewport_colors();
    } catch (const std::exception& e) {
        logger().debug("theme colours unavailable: ", e.what());
    }
    view::ViewportColors fallback;
    fallback.bg = "white";
    fallback.text_color = "black";
    fallback.text_bg = "white";
    fallback.text_alpha = 0.3;
    fallback.label_fg = {1.0, 1.0, 1.0};
    fallback.label_bg = {0.0, 0.0, 0.0};
    fallback.label_bg_opacity = 1.0;
    return fallback;
}

inline view::Rgb colour_or(const std::string& text, const view::Rgb& fallback) {
    try {
        // An empty result and an exception both lead to the fallback.
        if (const auto rgb = view::parse_colour(text)) return *rgb;
    } catch (const std::exception&) {
    }
    return fallback;
}

inline void guarded(const char* what, const std::function<void()>& step) { morcela::widgets::guarded_debug(logger(), what, step); }

inline vtkPolyDataMapper* mapper_of(vtkActor* actor) {
    return actor ? vtkPolyDataMapper::SafeDownCast(actor->GetMapper()) : nullptr;
}

inline void set_uniform_colour(vtkActor* actor, const core::Rgb& colour) {
    // While scalar visibility is on, the mapper colours from its data array and the property
    // colour set below would not show.
    if (vtkPolyDataMapper* mapper = mapper_of(actor)) mapper->ScalarVisibilityOff();
    const view::Rgb c = to_unit(colour);
    actor->GetProperty()->SetColor(c[0], c[1], c[2]);
}

// The display size of the render widget's pixels: its fractional device pixel ratio.
inline double pixel_ratio(const QWidget* widget) {
    const double ratio = widget ? widget->devicePixelRatioF() : 1.0;
    // Keeps the ratio positive, so callers can multiply or divide by it.
    return ratio > 0.0 ? ratio : 1.0;
}


}  // namespace morcela::ui::widgets::explode_view_detail
