// log.hpp goes before any Qt header: Qt defines "emit" as a macro.
#include "core/log.hpp"
#include "widgets/icon_provider.hpp"

#include "core/utils.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QSize>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace morcela::widgets {
namespace {

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.widgets.icon_provider"); }

// Deepest folder level that walk still lists, the root being 0. It also ends the recursion when a
// linked folder leads back to one of its parents.
constexpr int MAX_WALK_DEPTH = 32;

struct IndexEntry {
    QString key;  // relative path, "/" separators, lower case
    QString rel;  // the same path in its real letter case
};

// The provider's process-wide state: where the icons are, what was found there, and the pictures
// already handed out.
struct State {
    // Set even when no root was found, so a failed search is not repeated at each lookup.
    bool initialised = false;
    std::optional<fs::path> root;
    std::vector<IndexEntry> index;  // in walk order
    // Values are positions in index, so the two are filled and cleared together.
    QHash<QString, qsizetype> by_key;
    // Keyed by the name exactly as requested: "Cut.png" and "cut.png" take two entries for the
    // same file.
    QHash<QString, QIcon> icons;
    QHash<QString, QPixmap> pixmaps;
    std::vector<fs::path> candidate_override;
};

State& state() {
    static State s;
    return s;
}

// Python-style quoting of a name in log lines.
std::string repr(const QString& text) {
    std::string out = "'";
    for (char c : text.toStdString()) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

std::vector<fs::path> default_candidates() {
    std::vector<fs::path> out;
    auto add = [&](const fs::path& p) {
        std::error_code ec;
        fs::path abs = fs::absolute(p, ec).lexically_normal();
        // On an error absolute() returns an empty path, so the path is kept as given.
        if (ec) abs = p;
        // Compared after normalisation; a repeated folder keeps its first, higher rank.
        if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(abs);
    };
    add(core::resource_path({"resources", "icons"}));
    add(core::data_root() / "resources" / "icons");
    const fs::path exe = core::executable_dir();
    add(exe / "_internal" / "morcela" / "resources" / "icons");
    add(exe / "_internal" / "resources" / "icons");
    add(exe / "resources" / "icons");
    return out;
}

// The root's own files first (sorted), then each sub-folder depth-first.
void walk(const fs::path& dir, const QString& prefix, int depth, State& s) {
    if (depth > MAX_WALK_DEPTH) return;
    std::error_code ec;
    std::vector<fs::path> files, dirs;
    // A folder that cannot be opened or read further ends the loop without throwing; what was
    // gathered so far is still indexed.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec))
            dirs.push_back(it->path());
        else if (!type_ec)
            files.push_back(it->path());
    }
    // Directory iteration has no defined order. Sorting fixes the index order, on which the search
    // by base name in resolve_icon_path depends.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& f : files) {
        const QString rel = prefix + QString::fromStdString(f.filename().string());
        const QString key = rel.toLower();
        // Files whose paths differ only in letter case share a key; the first one visited keeps
        // it.
        if (s.by_key.contains(key)) continue;
        s.by_key.insert(key, static_cast<qsizetype>(s.index.size()));
        s.index.push_back({key, rel});
    }
    for (const auto& d : dirs)
        walk(d, prefix + QString::fromStdString(d.filename().string()) + "/", depth + 1, s);
}

void ensure_initialised() {
    if (!state().initialised) init_icons();
}

fs::path join_rel(const fs::path& root, const QString& rel) {
    return root / fs::path(rel.toStdString());
}

}  // namespace

// Rebuilds the index from the first candidate that exists. The cached icons and pixmaps stay;
// invalidate_cache is what drops them.
bool init_icons() {
    State& s = state();
    s.initialised = true;
    s.root.reset();
    s.index.clear();
    s.by_key.clear();

    // An override replaces the default folders entirely rather than adding to them.
    const std::vector<fs::path> candidates =
        s.candidate_override.empty() ? default_candidates() : s.candidate_override;
    for (const auto& c : candidates) {
        std::error_code ec;
        // The first existing folder wins even if it holds no icons; later candidates are not
        // merged in.
        if (fs::is_directory(c, ec)) {
            s.root = c;
            break;
        }
    }
    if (!s.root) {
        std::string listed = "[";
        for (std::size_t i = 0; i < candidates.size(); ++i)
            listed += (i ? ", " : "") + repr(QString::fromStdString(candidates[i].string()));
        logger().warning("Icons root NOT found. Candidates: ", listed, "]");
        return false;
    }
    logger().info("Icons root resolved: ", s.root->string());
    walk(*s.root, QString(), 0, s);
    logger().info("Icon provider initialised \u2014 ", s.index.size(), " icons indexed from ", s.root->string());
    return true;
}

std::optional<fs::path> icons_root() {
    ensure_initialised();
    return state().root;
}

// Normalises the name to an index key, tries it as a full relative path, then falls back to the
// file name alone.
std::optional<fs::path> resolve_icon_path(const QString& name) {
    ensure_initialised();
    const State& s = state();
    if (!s.root) return std::nullopt;

    // The longer prefix is tested first, since ":/" would match it too and leave "icons/" in the
    // key. Example: ":/icons/Tools\Cut.png" becomes "tools/cut.png".
    QString key = name;
    if (key.startsWith(QLatin1String(":/icons/")))
        key.remove(0, 8);
    else if (key.startsWith(QLatin1String(":/")))
        key.remove(0, 2);
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    key = key.toLower();

    // The key is lower case, so the path is built from the entry's real spelling, which a
    // case-sensitive file system needs.
    if (auto it = s.by_key.constFind(key); it != s.by_key.constEnd())
        return join_rel(*s.root, s.index[static_cast<std::size_t>(*it)].rel);

    // The folder part of the request is ignored from here on: "old/cut.png" can find
    // "tools/cut.png". The first match in walk order wins, so a file in the root comes before
    // those in sub-folders.
    const QString base = key.section(QLatin1Char('/'), -1);
    if (!base.isEmpty()) {
        // The leading slash makes the match start at a whole file name: "cut.png" does not match
        // "tools/shortcut.png".
        const QString tail = QLatin1Char('/') + base;
        for (const auto& entry : s.index)
            if (entry.key == base || entry.key.endsWith(tail)) return join_rel(*s.root, entry.rel);
    }
    logger().debug("Icon not resolved: ", repr(name), " (key=", repr(key), ")");
    return std::nullopt;
}

QIcon qicon(const QString& name) {
    State& s = state();
    if (auto it = s.icons.constFind(name); it != s.icons.constEnd()) return *it;
    QIcon icon;
    if (auto path = resolve_icon_path(name))
        icon.addFile(QString::fromStdString(path->string()), QSize(), QIcon::Normal, QIcon::Off);
    else
        logger().warning("Icon file not found, returning empty QIcon: ", repr(name));
    // A miss is cached as well: the warning comes once per name, and the empty icon is returned
    // until invalidate_cache.
    s.icons.insert(name, icon);
    return icon;
}

QPixmap qpixmap(const QString& name) {
    State& s = state();
    if (auto it = s.pixmaps.constFind(name); it != s.pixmaps.constEnd()) return *it;
    QPixmap pixmap;
    if (auto path = resolve_icon_path(name))
        pixmap = QPixmap(QString::fromStdString(path->string()));
    else
        logger().warning("Icon file not found, returning null QPixmap: ", repr(name));
    // Null pixmaps are stored like found ones, so a file added later shows up only after
    // invalidate_cache.
    s.pixmaps.insert(name, pixmap);
    return pixmap;
}

// Returns to the state before the first lookup; the next resolve_icon_path or icons_root call
// searches for the root again.
void invalidate_cache() {
    State& s = state();
    s.icons.clear();
    s.pixmaps.clear();
    s.index.clear();
    s.by_key.clear();
    s.root.reset();
    s.initialised = false;
}

// An empty list brings the default folders back. The caches must go too, as they may hold pictures
// from the former root.
void set_icon_root_candidates(std::vector<fs::path> candidates) {
    state().candidate_override = std::move(candidates);
    invalidate_cache();
}

// Paints the picture with a caption band below it on a new transparent pixmap. The result is not
// cached, so each call paints again; only the source picture comes from the cache.
QIcon _icon_with_caption(const QString& png_name, const QString& caption) {
    const QPixmap source = qpixmap(png_name);
    if (source.isNull()) return QIcon(source);

    QFont font;
    font.setBold(true);
    font.setPixelSize(13);
    // As wide as the picture, or as the caption with a margin on each side when it is wider.
    const int caption_width = QFontMetrics(font).horizontalAdvance(caption) + 2 * ICON_CAPTION_MARGIN;
    QPixmap picture(std::max(source.width(), caption_width), source.height() + ICON_CAPTION_BAND);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // The clip covers picture and band together, so it rounds the top corners of the one and the
    // bottom corners of the other.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(picture.rect()), 6, 6);
    painter.setClipPath(clip);

    // Centres the source when the caption made the pixmap wider: a 48-pixel picture in a 64-pixel
    // width starts at x = 8.
    painter.drawPixmap((picture.width() - source.width()) / 2, 0, source);
    const QRect band(0, source.height(), picture.width(), ICON_CAPTION_BAND);
    painter.fillRect(band, QColor(60, 60, 60));

    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255));
    painter.drawText(band, Qt::AlignHCenter | Qt::AlignTop, caption);
    // Ends painting before the icon takes its copy of the pixmap, which must not have an active
    // painter by then.
    painter.end();
    return QIcon(picture);
}

}  // namespace morcela::widgets
