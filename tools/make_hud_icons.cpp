// Draws the pictures of the Prepare and PreSplit HUD buttons into <icons>/prepare and
// <icons>/presplit, 64 x 64 PNG each.
// Usage: QT_QPA_PLATFORM=offscreen make_hud_icons <resources/icons> [<font.ttf>]

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <functional>
#include <iostream>

namespace {

// Paints the HUD button pictures in code and saves them as PNG files. Control runs from main,
// which picks the font family and makes the two folders, to prepare_icons and presplit_icons,
// which pass a file name, a frame colour and a drawing lambda to write. That function lays down
// the shared frame, lets the lambda paint over it and saves the result. The lambdas use fixed
// pixel coordinates meant for a side of 64, with y growing downwards, so changing SIDE alone
// resizes the frame but not the drawings.
constexpr int SIDE = 64;
const QColor INK(236, 240, 244);
const QColor RED(225, 80, 70);
const QColor GREEN(90, 200, 100);
const QColor BLUE(95, 130, 240);

// Set at most once, by main before any drawing. While it is empty, label_font asks for Monospace.
QString g_family;

QFont label_font(int pixels) {
    QFont font(g_family.isEmpty() ? QStringLiteral("Monospace") : g_family);
    // Pixels rather than points, so the text keeps its size in the 64-pixel picture whatever the
    // screen's resolution.
    font.setPixelSize(pixels);
    font.setBold(true);
    return font;
}

QPen pen(const QColor& colour, double width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// An arrow from a to b with a filled head.
void arrow(QPainter& p, QPointF a, QPointF b, const QColor& colour, double width = 5.0, double head = 12.0) {
    const QPointF d = b - a;
    const double len = std::hypot(d.x(), d.y());
    // Two equal points give no direction, and the division below would be by zero, so nothing is
    // drawn.
    if (len <= 0) return;
    const QPointF u = d / len, n(-u.y(), u.x());
    p.setPen(pen(colour, width));
    // The shaft stops short of the tip so that its round cap stays hidden under the head. For X+,
    // from (16, 40) to (52, 40) with head 16, it ends at x = 52 - 12.8 = 39.2, while the head's
    // base lies at x = 36 with corners at y = 40 ± 9.6.
    p.drawLine(a, b - u * head * 0.8);
    p.setPen(Qt::NoPen);
    // Pen and brush are not restored: after a call the painter has no pen and a brush of the
    // arrow's colour, so callers must set what they need next.
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({b, b - u * head + n * head * 0.6, b - u * head - n * head * 0.6}));
}

void label(QPainter& p, const QRectF& box, const QString& text, int pixels, const QColor& colour = INK) {
    p.setFont(label_font(pixels));
    p.setPen(colour);
    p.drawText(box, Qt::AlignCenter, text);
}

bool write(const QString& file, const QColor& frame, const std::function<void(QPainter&)>& draw) {
    QImage image(SIDE, SIDE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(pen(frame, 2.5));
    p.setBrush(QColor(38, 46, 58, 235));
    // The inset of 2 leaves room for the 2.5 wide outline, which reaches from 0.75 to 63.25 and so
    // is not clipped at the image's edge.
    p.drawRoundedRect(QRectF(2, 2, SIDE - 4, SIDE - 4), 11, 11);
    // Clears the panel's fill, so shapes in draw are outlines until it sets a brush of its own.
    p.setBrush(Qt::NoBrush);
    draw(p);
    // The painter must let go of the image before it is saved.
    p.end();
    if (!image.save(file, "PNG")) {
        std::cerr << "cannot write " << file.toStdString() << "\n";
        return false;
    }
    return true;
}

const QColor FRAME(120, 135, 155);

bool prepare_icons(const QDir& dir) {
    bool ok = true;
    // The &= does not short-circuit: after one failed file the others are still written, and the
    // failure stays in ok.
    ok &= write(dir.filePath("scale.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(INK, 3));
        p.drawRect(QRectF(14, 30, 20, 20));
        p.setPen(QPen(INK, 2, Qt::DashLine));
        // Shares the bottom left corner (14, 50) with the solid square, so the square seems to
        // grow from 20 to 36 pixels towards the arrow's tip.
        p.drawRect(QRectF(14, 14, 36, 36));
        arrow(p, {30, 34}, {48, 16}, QColor(250, 190, 70), 4, 11);
    });
    ok &= write(dir.filePath("simplify.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(QColor(150, 160, 175), 1.5));
        const QPolygonF dense({{10, 46}, {22, 18}, {32, 46}, {10, 46}});
        p.drawPolygon(dense);
        p.drawLine(QPointF(16, 32), QPointF(27, 32));
        p.drawLine(QPointF(16, 32), QPointF(21, 46));
        p.drawLine(QPointF(27, 32), QPointF(21, 46));
        arrow(p, {33, 34}, {40, 34}, INK, 3, 7);
        p.setPen(pen(INK, 3));
        // Comes out filled, unlike the dense triangle on the left, because the arrow call left an
        // INK brush behind.
        p.drawPolygon(QPolygonF({{42, 46}, {48, 22}, {56, 46}}));
    });
    ok &= write(dir.filePath("analyse.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(INK, 4));
        p.drawEllipse(QPointF(27, 27), 13, 13);
        p.setPen(pen(QColor(250, 190, 70), 7));
        p.drawLine(QPointF(37, 37), QPointF(51, 51));
        p.setPen(pen(QColor(120, 200, 240), 2.5));
        p.drawPolyline(QPolygonF({{19, 30}, {24, 24}, {28, 29}, {35, 21}}));
    });
    ok &= write(dir.filePath("repair.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(INK, 7));
        p.drawLine(QPointF(20, 44), QPointF(40, 24));
        p.setPen(pen(INK, 5));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
        // This one runs from 200 to 470 degrees, leaving a gap between 110 and 200 at the upper
        // left.
        p.drawArc(QRectF(34, 12, 20, 20), 200 * 16, 270 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 200, 100));
        p.drawEllipse(QPointF(18, 46), 6, 6);
    });
    ok &= write(dir.filePath("rotate42.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(INK, 5));
        // Runs from 100 to 380 degrees, which leaves the ring open between 20 and 100 degrees at
        // the upper right.
        p.drawArc(QRectF(14, 14, 36, 36), 100 * 16, 280 * 16);
        // Only the head matters here: it is 13 long on a distance of about 10, and the 0.1 wide
        // shaft vanishes beneath it. It covers the arc's end at 100 degrees.
        arrow(p, {26, 15}, {36, 14.5}, INK, 0.1, 13);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 190, 70));
        p.drawEllipse(QPointF(32, 32), 5, 5);
    });
    ok &= write(dir.filePath("colorize.png"), FRAME, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(RED);
        p.drawEllipse(QPointF(24, 25), 10, 10);
        p.setBrush(GREEN);
        p.drawEllipse(QPointF(40, 25), 10, 10);
        // The discs overlap, so the drawing order shows: blue lies over both others, and green
        // over red.
        p.setBrush(BLUE);
        p.drawEllipse(QPointF(32, 40), 10, 10);
    });
    ok &= write(dir.filePath("extract.png"), FRAME, [](QPainter& p) {
        p.setPen(QPen(INK, 2.5, Qt::DashLine));
        p.drawRect(QRectF(12, 12, 28, 28));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 200, 240));
        p.drawRect(QRectF(18, 18, 16, 16));
        arrow(p, {34, 34}, {52, 52}, QColor(250, 190, 70), 4, 11);
    });
    ok &= write(dir.filePath("DuzeZorur.png"), FRAME, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(INK);
        p.drawRoundedRect(QRectF(12, 12, 40, 40), 8, 8);
        // Painting the panel's colour over the middle leaves a ring 7 pixels wide. It is opaque
        // here, since the panel's own alpha would let the light square shine through.
        p.setBrush(QColor(38, 46, 58));
        p.drawRoundedRect(QRectF(19, 19, 26, 26), 4, 4);
        arrow(p, {32, 32}, {45, 32}, QColor(250, 190, 70), 3, 8);
    });
    ok &= write(dir.filePath("cutbyplane42.png"), FRAME, [](QPainter& p) {
        p.setPen(pen(INK, 3));
        p.drawRect(QRectF(16, 18, 30, 30));
        p.setPen(QPen(QColor(250, 190, 70), 3.5, Qt::DashLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 48), QPointF(56, 14));
    });
    return ok;
}

bool presplit_icons(const QDir& dir) {
    // The points are pixels, so a positive Y or Z move goes from y = 52 up to y = 12. Opposite
    // directions mirror each other about the centre: 16 to 52 becomes 48 to 12.
    struct Move {
        const char* file;
        const char* text;
        QColor colour;
        QPointF from, to;
    };
    const Move moves[] = {
        {"X+.png", "X", RED, {16, 40}, {52, 40}},   {"X-.png", "X", RED, {48, 40}, {12, 40}},
        {"Y+.png", "Y", GREEN, {44, 52}, {44, 12}}, {"Y-.png", "Y", GREEN, {44, 12}, {44, 52}},
        {"Z+.png", "Z", BLUE, {44, 52}, {44, 12}},  {"Z-.png", "Z", BLUE, {44, 12}, {44, 52}},
    };
    bool ok = true;
    for (const Move& m : moves) {
        ok &= write(dir.filePath(m.file), m.colour, [&](QPainter& p) {
            arrow(p, m.from, m.to, m.colour, 6, 16);
            const bool horizontal = m.from.y() == m.to.y();
            // The sign is the second character of the file name, "+" in "X+.png", so these names
            // must keep that form.
            const QString sign = QString(m.file).mid(1, 1);
            // The text goes above a horizontal arrow and to the left of a vertical one.
            label(p, horizontal ? QRectF(8, 6, 48, 26) : QRectF(4, 8, 32, 48), m.text + sign, 20);
        });
    }
    struct Plane {
        const char* file;
        const char* text;
        QColor colour;
    };
    const Plane planes[] = {
        {"MoveXPlane.png", "X", RED}, {"MoveYPlane.png", "Y", GREEN}, {"MoveZPlane.png", "Z", BLUE}};
    for (const Plane& plane : planes) {
        ok &= write(dir.filePath(plane.file), plane.colour, [&](QPainter& p) {
            QColor fill = plane.colour;
            // Lets the dark panel show through the plane, while its outline keeps the full colour.
            fill.setAlpha(150);
            p.setPen(pen(plane.colour, 2.5));
            p.setBrush(fill);
            p.drawPolygon(QPolygonF({{10, 46}, {24, 14}, {54, 18}, {40, 50}}));
            label(p, QRectF(0, 0, SIDE, SIDE), plane.text, 26);
        });
    }
    ok &= write(dir.filePath("Esc.png"), FRAME, [](QPainter& p) { label(p, QRectF(0, 0, SIDE, SIDE), "Esc", 22); });
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "make_hud_icons") << " <resources/icons> [<font.ttf>]\n";
        return 2;
    }
    // Must exist before fonts are loaded or text is drawn.
    QGuiApplication app(argc, argv);
    if (argc == 3) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[2]));
        // A font that cannot be loaded is no error here: the family stays empty and the fallback
        // is used.
        if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
            g_family = QFontDatabase::applicationFontFamilies(id).first();
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    if (!root.mkpath("prepare") || !root.mkpath("presplit")) {
        std::cerr << "cannot create the icon folders under " << argv[1] << "\n";
        return 1;
    }
    // Unlike the &= inside the two functions, this && stops early: if a prepare picture fails, no
    // presplit picture is drawn.
    const bool ok = prepare_icons(QDir(root.filePath("prepare"))) && presplit_icons(QDir(root.filePath("presplit")));
    return ok ? 0 : 1;
}
