/*
 * Derives row colours for the results trees from the text of a path alone. The path is split into
 * names, innermost first, and the first name with a results kind decides the tint; inside a colour
 * results folder, a sub-folder named by three numbers overrides it. The functions keep no state
 * and can be called in any order.
 */
#include "ui/sidebars/result_colors.hpp"

#include "core/utils.hpp"

#include <QStringList>
#include <QStringView>

#include <algorithm>

namespace morcela::ui::sidebars {

namespace {

// The path's components, innermost first.
QStringList names_inside_out(const QString& path) {
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Empty parts are dropped, so a trailing or doubled slash does not add a name.
    QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    std::reverse(parts.begin(), parts.end());
    return parts;
}

std::optional<std::string> kind_of_name(const QString& name) {
    return core::result_dir_kind(std::filesystem::path(name.toStdString()));
}

}  // namespace

std::optional<std::string> kind_for_path(const QString& path) {
    for (const QString& name : names_inside_out(path))
        if (auto kind = kind_of_name(name)) return kind;
    return std::nullopt;
}

std::optional<QColor> color_for_kind(const std::optional<std::string>& kind) {
    if (!kind) return std::nullopt;
    if (*kind == "split") return QColor(255, 224, 178);
    if (*kind == "extract") return QColor(187, 222, 251);
    if (*kind == "cut") return QColor(225, 190, 231);
    if (*kind == "color") return QColor(255, 249, 196);
    return std::nullopt;
}

std::optional<QColor> color_folder_color(const QString& name) {
    // "255_0_0" gives pure red, while "255_0", "256_0_0" and "1_2_3_4" give none.
    const QStringList parts = name.split(QLatin1Char('_'));
    if (parts.size() != 3) return std::nullopt;
    int channel[3] = {};
    for (int i = 0; i < 3; ++i) {
        const QString& part = parts[i];
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        // Checked digit by digit because toInt alone would also accept a sign or surrounding
        // spaces.
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        channel[i] = part.toInt();
        if (channel[i] > 255) return std::nullopt;
    }
    return QColor(channel[0], channel[1], channel[2]);
}

std::optional<QBrush> brush_for_path(const QString& path) {
    const QStringList names = names_inside_out(path);
    std::optional<std::string> kind;
    // The position of the deciding name is kept, which is why kind_for_path is not used here. For
    // the names "a.stl", "255_0_0" and then a colour results folder it is 2, so the loop below
    // looks at the two inner names and finds red.
    qsizetype kind_at = 0;
    for (; kind_at < names.size(); ++kind_at)
        if ((kind = kind_of_name(names[kind_at]))) break;
    if (!kind) return std::nullopt;
    // Only folders inside the colour results folder name a colour.
    if (*kind == "color")
        for (qsizetype i = 0; i < kind_at; ++i)
            if (const auto colour = color_folder_color(names[i])) return QBrush(*colour);
    return QBrush(*color_for_kind(kind));
}

QBrush current_body_brush() { return QBrush(QColor(200, 230, 201)); }

QColor text_color_for_brush(const QColor& colour) {
    // An invalid colour gets black text without a luminance being computed.
    if (!colour.isValid()) return QColor(0, 0, 0);
    // The split tint (255, 224, 178) gives about 228 and black text; pure blue gives about 29 and
    // white text.
    const double luminance = 0.299 * colour.red() + 0.587 * colour.green() + 0.114 * colour.blue();
    return luminance >= 150.0 ? QColor(0, 0, 0) : QColor(255, 255, 255);
}

QColor text_color_for_brush(const QBrush& brush) { return text_color_for_brush(brush.color()); }

}  // namespace morcela::ui::sidebars
