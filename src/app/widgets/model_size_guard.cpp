/*
 * Turns three model dimensions into a yes or no for the caller, asking the user when needed. The
 * verdict comes from geom::model_size_verdict; the code here words it, with the largest dimension
 * and the limit filled into one of four messages. The message boxes are modal, so the caller waits
 * for the result.
 */
#include "widgets/model_size_guard.hpp"

#include "core/text_format.hpp"
#include "geom/body_tools.hpp"
#include "support/i18n.hpp"

#include <QMessageBox>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morcela::widgets {

std::string model_size_text(double size_mm) {
    // Whole millimetres while they fit a whole number; beyond, three significant digits.
    if (!std::isfinite(size_mm) || std::abs(size_mm) >= 1e15) {
        // llround has no usable result for infinity, NaN or values beyond long long, so these keep
        // floating-point form: 2.5e15 gives "2.5e+15 mm (2.5e+12 m)".
        char text[64];
        std::snprintf(text, sizeof text, "%.3g mm (%.3g m)", size_mm, size_mm / 1000.0);
        return text;
    }
    // Both figures are rounded separately from size_mm: 6249.6 gives "6,250 mm (6.2 m)".
    return core::format_text("{mm:,} mm ({m:.1f} m)",
                             {{"mm", static_cast<long long>(std::llround(size_mm))}, {"m", size_mm / 1000.0}});
}

bool confirm_model_size(QWidget* parent, const std::array<double, 3>& sizes_mm, const QString& title, bool future) {
    const geom::SizeVerdict verdict = geom::model_size_verdict(sizes_mm);
    if (verdict == geom::SizeVerdict::Go) return true;
    const double largest = *std::max_element(sizes_mm.begin(), sizes_mm.end());
    const core::TextArgs args{{"size", model_size_text(largest)},
                              {"limit", core::format_text("{m:.0f} m", {{"m", MODEL_SIZE_MAX_MM / 1000.0}})}};
    const auto text = [&](const char* message) {
        try {
            return QString::fromStdString(core::format_text(support::_(message), args));
        } catch (const core::TextFormatError&) {
            // A translation whose placeholders do not fit args falls back to the untranslated
            // message, so the box still appears with its figures.
            return QString::fromStdString(core::format_text(message, args));
        }
    };
    if (verdict == geom::SizeVerdict::Refuse) {
        QMessageBox::critical(
            parent, title,
            future ? text("Scaling refused: the model would be too large.\nSize after scaling: {size}\n"
                          "Maximum allowed size: {limit}\n\nNote: a plain number is a factor (400 = 400 times "
                          "bigger). Add mm for a size in millimeters (400mm), or write a percentage (120%).")
                   : text("Presplit refused: the model is too large.\nModel size: {size}\nMaximum allowed size: "
                          "{limit}\n\nCheck its size with the Scale tool in Prepare mode: a plain number is a "
                          "factor, add mm for a size in millimeters (400mm)."));
        return false;
    }
    const auto answer = QMessageBox::warning(
        parent, title,
        future ? text("Warning: the model will be very large.\nSize after scaling: {size}\nAre you sure?")
               : text("Warning: the model is very large.\nModel size: {size}\nAre you sure?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Only an explicit Yes lets the operation go on.
    return answer == QMessageBox::Yes;
}

}  // namespace morcela::widgets
