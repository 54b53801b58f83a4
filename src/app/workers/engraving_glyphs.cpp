/*
 * Turns the characters used for engraving into flat polygons in millimetres. build_glyph_set picks
 * a font, measures the digit 8 at a large pixel size to get one scale, and applies it to the
 * outlines and to the advance between characters. split_glyph_set takes the height from the
 * settings and wraps the set for sharing, or answers null when there is nothing to engrave with.
 */
#include "workers/engraving_glyphs.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainterPath>
#include <QString>
#include <QTransform>

#include <exception>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.engraving_glyphs"); }

}  // namespace

std::filesystem::path engraving_font_path() {
    return core::resource_path({"resources", "fonts", "FiraMono-Bold.ttf"});
}

std::optional<surfacic::GlyphSet> build_glyph_set(double height_mm,
                                                  const std::optional<std::filesystem::path>& font_file) {
    // Written as a negated comparison so that a NaN height is refused too.
    if (!(height_mm > 0.0) || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    try {
        QFont font;
        const auto path = font_file.value_or(engraving_font_path());
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path.string()));
            // addApplicationFont gives -1 for a file it cannot load; the list is then empty and
            // font stays the default one.
            const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
            if (!families.isEmpty()) font = QFont(families.front());
        }
        font.setPixelSize(GLYPH_REF_PIXELS);
        font.setBold(true);

        QPainterPath eight;
        eight.addText(QPointF(0, 0), font, QStringLiteral("8"));
        const double ref_height = eight.boundingRect().height();
        if (!(ref_height > 0.0)) return std::nullopt;
        // If the 8 measures 700 units and height_mm is 3.5, scale is 0.005, and an advance of 600
        // units becomes 3 mm.
        const double scale = height_mm / ref_height;

        surfacic::GlyphSet set;
        set.height = height_mm;
        // The advance of "0" serves for every character, which relies on a font of equal widths.
        set.advance = QFontMetricsF(font).horizontalAdvance(QStringLiteral("0")) * scale;
        for (char c : surfacic::CHARSET) {
            QPainterPath path;
            path.addText(QPointF(0, 0), font, QString(QChar::fromLatin1(c)));
            std::vector<geom::Ring> contours;
            // Curves are flattened into straight segments here, with a polygon for each subpath,
            // such as a letter's outline and its hole.
            for (const QPolygonF& poly : path.toSubpathPolygons(QTransform())) {
                QPolygonF pts = poly;
                // A closed polygon repeats its first point at the end; the ring takes it once, and
                // fewer than three points enclose no area.
                if (pts.size() > 1 && pts.front() == pts.back()) pts.removeLast();
                if (pts.size() < 3) continue;
                geom::Ring ring(pts.size(), 2);
                for (qsizetype i = 0; i < pts.size(); ++i) {
                    ring(i, 0) = pts[i].x() * scale;
                    // Qt's y axis points down with the baseline at 0, so a top at -700 becomes
                    // +3.5 mm with the scale of the example above.
                    ring(i, 1) = -pts[i].y() * scale;
                }
                contours.push_back(std::move(ring));
            }
            const geom::GeosGeom shape = surfacic::contours_to_shape(contours);
            // A character that yields no shape gets no entry, and the others are still built.
            if (!shape) continue;
            auto polygons = geom::polygon_rings(shape.get());
            if (!polygons.empty()) set.glyphs.emplace(c, std::move(polygons));
        }
        // With no glyph or no positive advance, text could not be laid out, so the whole set is
        // refused.
        if (set.glyphs.empty() || !(set.advance > 0.0)) return std::nullopt;
        return set;
    } catch (const std::exception& e) {
        logger().debug("glyph set not built: ", e.what());
        return std::nullopt;
    }
}

std::shared_ptr<const surfacic::GlyphSet> split_glyph_set(const core::GeneralParameters& settings) {
    if (!settings.engraving_enabled) return nullptr;
    if (auto glyphs = build_glyph_set(settings.engraving_height_mm))
        return std::make_shared<const surfacic::GlyphSet>(std::move(*glyphs));
    // Null also stands for engraving switched off; the log entry is what tells a failed build
    // apart.
    logger().error("Engraving glyph build failed; disabling engraving");
    return nullptr;
}

}  // namespace morcela::workers
