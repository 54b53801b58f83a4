// Renders the program's pictures from their SVG sources.
//
// Usage: render_pictures <sources> <output> [--variants <file>] [--font <file.ttf>]
//        render_pictures --sheet <pictures folder> <sheet.png> [--font <file.ttf>]
//
// Every <sources>/<path>.svg becomes <output>/<path>.png at the size the SVG gives
// (its width and height). A variants file adds more renderings of one source, one per
// line: "<output path>.png <source path>.svg <side in pixels>"; "#" starts a comment.
// Files are replaced only when their content changes, so a rebuild leaves them alone.
// With --sheet, every PNG under the folder is laid out with its name, at its own size and
// at 24 pixels, once on the dark and once on the light theme's background.

#include <QByteArray>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QTextStream>

#include <iostream>
#include <vector>

namespace {

// Turns a tree of SVG files into PNG files, or lays existing PNG files out on one sheet for
// viewing. For rendering, main reads the optional variants into jobs, and run puts one job for
// each SVG found in front of them, then passes each through render and write_if_changed until one
// fails. The sheet mode goes to contact_sheet instead and reads no variants. Errors are printed by
// fail and travel back as false, which main turns into exit code 1. This limit bounds both the
// sides asked for in variants and the sizes the SVG files give.
constexpr int MAX_SIDE = 4096;

struct Job {
    QString source;  // relative to the sources folder
    QString output;  // relative to the output folder
    QSize size;      // empty: the SVG's own size
};

// Offscreen runs need no runtime folder: drop Qt's note about it, keep every other message.
void quiet_runtime_dir(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (!message.startsWith(QStringLiteral("QStandardPaths:")))
        std::cerr << (type == QtDebugMsg ? "" : "render_pictures: ") << message.toStdString() << "\n";
}

// Returns false so that a caller can report and give up in one statement.
bool fail(const QString& message) {
    std::cerr << "render_pictures: " << message.toStdString() << "\n";
    return false;
}

// Cuts four characters unchecked, so the name must end in ".svg", in either case: "hud/a.svg"
// gives "hud/a.png".
QString png_name(const QString& svg_rel) { return svg_rel.left(svg_rel.size() - 4) + QStringLiteral(".png"); }

bool read_variants(const QString& file, std::vector<Job>& jobs) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) return fail("cannot read " + file);
    QTextStream text(&in);
    int line_no = 0;
    while (!text.atEnd()) {
        ++line_no;
        QString line = text.readLine();
        if (const auto hash = line.indexOf('#'); hash >= 0) line.truncate(hash);
        // Tabs and repeated blanks count as one separator, so a path containing a space yields too
        // many fields and is refused.
        const QStringList fields = line.simplified().split(' ', Qt::SkipEmptyParts);
        if (fields.isEmpty()) continue;
        bool ok = false;
        // With a wrong number of fields ok stays false, so the check below also covers that case.
        const int side = fields.size() == 3 ? fields[2].toInt(&ok) : 0;
        // The test for ".." looks at the whole path, so a name such as "a..b.png" is refused too.
        if (!ok || side < 1 || side > MAX_SIDE || !fields[0].endsWith(".png") || !fields[1].endsWith(".svg") ||
            fields[0].contains("..") || fields[1].contains(".."))
            return fail(QStringLiteral("%1:%2: expected \"<output>.png <source>.svg <side>\"").arg(file).arg(line_no));
        // The line names the output first, while Job holds the source first.
        jobs.push_back({fields[1], fields[0], QSize(side, side)});
    }
    return true;
}

// The drawing is stretched over the whole image, so a square variant of an oblong SVG is
// distorted. The size must be at least 1 x 1, which run checks before calling.
QByteArray render(QSvgRenderer& svg, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is converted and saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
    return bytes;
}

bool write_if_changed(const QString& path, const QByteArray& bytes) {
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == bytes) return true;
    // Closed before the replacement, since some systems refuse to replace a file that is still
    // open.
    old.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return fail("cannot make the folder of " + path);
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed write
    // leaves the old picture as it was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        return fail("cannot write " + path);
    return true;
}

bool run(const QString& sources_arg, const QString& output, const std::vector<Job>& variants) {
    const QString sources = QFileInfo(sources_arg).absoluteFilePath();
    std::vector<Job> jobs;
    QDirIterator it(sources, {QStringLiteral("*.svg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(sources).relativeFilePath(it.nextFileInfo().absoluteFilePath());
        jobs.push_back({rel, png_name(rel), QSize()});
    }
    // Variants come last, so one that names the same output as a plain rendering is written after
    // it and wins.
    jobs.insert(jobs.end(), variants.begin(), variants.end());
    // Only reached with no SVG found and no variants given.
    if (jobs.empty()) return fail("no SVG under " + sources);
    for (const Job& job : jobs) {
        QSvgRenderer svg(QDir(sources).filePath(job.source));
        if (!svg.isValid()) return fail("not a readable SVG: " + job.source);
        const QSize size = job.size.isEmpty() ? svg.defaultSize() : job.size;
        // Variants were already limited when read, so this mainly catches an SVG's own size, which
        // may be missing or huge.
        if (size.width() < 1 || size.height() < 1 || size.width() > MAX_SIDE || size.height() > MAX_SIDE)
            return fail("the SVG gives no usable size: " + job.source);
        if (!write_if_changed(QDir(output).filePath(job.output), render(svg, size))) return false;
    }
    return true;
}

// One cell per picture: name, then the picture fitted into 128 px, at 48 px and at 24 px.
bool contact_sheet(const QString& folder_arg, const QString& out_file) {
    const QString folder = QFileInfo(folder_arg).absoluteFilePath();
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.png")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(folder).relativeFilePath(it.nextFileInfo().absoluteFilePath());
    // The iterator promises no order, so sorting keeps the sheet's layout stable between runs.
    files.sort(Qt::CaseInsensitive);
    if (files.isEmpty()) return fail("no PNG under " + folder);
    constexpr int CELL_W = 260, CELL_H = 150, COLUMNS = 7, BIG = 128, MID = 48, SMALL = 24;
    // Rounds up, so a part-filled last row gets its space: 15 files give (15 + 6) / 7 = 3 rows.
    const int rows = static_cast<int>((files.size() + COLUMNS - 1) / COLUMNS);
    const QColor backgrounds[] = {QColor(0x25, 0x25, 0x25), QColor(0xF2, 0xF2, 0xF2)};
    const QColor inks[] = {QColor(0xE8, 0xE8, 0xE8), QColor(0x20, 0x20, 0x20)};
    QImage sheet(CELL_W * COLUMNS, CELL_H * rows * 2, QImage::Format_ARGB32);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    for (int theme = 0; theme < 2; ++theme) {
        const int top = theme * CELL_H * rows;
        // A new QImage holds undefined pixels. The two theme halves together cover the whole
        // sheet, so none remain.
        p.fillRect(0, top, sheet.width(), CELL_H * rows, backgrounds[theme]);
        for (qsizetype i = 0; i < files.size(); ++i) {
            // File 9 lands in column 2 of row 1, at x = 520 and y = top + 150.
            const int x = static_cast<int>(i % COLUMNS) * CELL_W, y = top + static_cast<int>(i / COLUMNS) * CELL_H;
            const QImage image(QDir(folder).filePath(files[i]));
            p.setPen(inks[theme]);
            p.drawText(QRect(x + 4, y + 2, CELL_W - 8, 16), Qt::AlignLeft,
                       QStringLiteral("%1 (%2x%3)").arg(files[i]).arg(image.width()).arg(image.height()));
            // An unreadable picture keeps its cell and its name, shown with size 0x0.
            if (image.isNull()) continue;
            const auto fitted = [&](int side) {
                // Keeps the proportions and also enlarges small pictures: 200 x 100 becomes 128 x
                // 64 for the big view.
                return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            };
            // The big view ends at y + 146, within the cell's 150. The two smaller ones are
            // stacked to its right and end at x + 190 at most.
            p.drawImage(x + 4, y + 18, fitted(BIG));
            p.drawImage(x + 4 + BIG + 10, y + 18, fitted(MID));
            p.drawImage(x + 4 + BIG + 10, y + 18 + MID + 10, fitted(SMALL));
        }
    }
    p.end();
    if (!QDir().mkpath(QFileInfo(out_file).absolutePath()) || !sheet.save(out_file, "PNG"))
        return fail("cannot write " + out_file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform when the application object is made, so this must come first. A value
    // already set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application object, so messages from its start-up pass through the
    // filter too.
    qInstallMessageHandler(quiet_runtime_dir);
    QGuiApplication app(argc, argv);
    // Qt has already taken out the options it handles itself. The first entry is the program's
    // name.
    QStringList args = app.arguments();
    args.removeFirst();
    QString variants_file, font_file;
    bool sheet = false;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // An option without a value after it falls through to the positional words, so "src out
        // --font" counts three of them and prints the usage. A repeated option keeps its last
        // value.
        if ((args[i] == "--variants" || args[i] == "--font") && i + 1 < args.size()) {
            QString& target = args[i] == "--variants" ? variants_file : font_file;
            target = args[i + 1];
            ++i;
        }
        else if (args[i] == "--sheet")
            sheet = true;
        else
            positional << args[i];
    }
    if (positional.size() != 2) {
        std::cerr << "usage: render_pictures <sources> <output> [--variants <file>] [--font <file.ttf>]\n"
                     "       render_pictures --sheet <pictures folder> <sheet.png> [--font <file.ttf>]\n";
        return 2;
    }
    // Loaded before any drawing, so that text in the SVG files and on the sheet can use it. A font
    // that fails to load ends the run.
    if (!font_file.isEmpty() && QFontDatabase::addApplicationFont(font_file) < 0) {
        fail("cannot load the font " + font_file);
        return 1;
    }
    if (sheet) return contact_sheet(positional[0], positional[1]) ? 0 : 1;
    std::vector<Job> variants;
    if (!variants_file.isEmpty() && !read_variants(variants_file, variants)) return 1;
    return run(positional[0], positional[1], variants) ? 0 : 1;
}
