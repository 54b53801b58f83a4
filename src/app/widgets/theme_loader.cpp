/*
 * Loads a style sheet from the theme folder and applies it to the application, then brings link
 * colours and the Windows title bar in line with it. load_theme finds the folder through theme_dir
 * and records the theme name in the view module. toggle_theme and apply_titlebar_theme read that
 * name back, so a title bar must be coloured after the theme is loaded, and again after each
 * change.
 */
#include "widgets/theme_loader.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"
#include "view/viewport_colors.hpp"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace morcela::widgets {
namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.widgets.theme_loader"); }

// The folder found by the search, kept for later calls; the override below wins over it while it
// is not empty.
std::optional<fs::path> g_theme_dir;
fs::path g_theme_dir_override;

// Every theme name other than "light" gets the paler blue.
QColor link_color(const std::string& theme) { return QColor(theme == "light" ? "#1A66CC" : "#5FB3FF"); }

// The name becomes a file name: plain letters, digits, "_" and "-" only.
bool is_plain_name(const std::string& theme) {
    // Dots and slashes are refused, so a name such as "../x" cannot lead out of the theme folder.
    return !theme.empty() && std::all_of(theme.begin(), theme.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
               ch == '-';
    });
}

// Starts from the application's current palette, so the other colour roles are kept. A standard
// exception is logged and goes no further, leaving the loaded style sheet in place.
void apply_link_colors(QApplication& app, const std::string& theme) {
    try {
        QPalette palette = app.palette();
        const QColor color = link_color(theme);
        palette.setColor(QPalette::Link, color);
        palette.setColor(QPalette::LinkVisited, color);
        app.setPalette(palette);
    } catch (const std::exception& e) {
        logger().warning("Link colour not applied (theme ", theme, "): ", e.what());
    }
}

}  // namespace

fs::path theme_dir() {
    if (!g_theme_dir_override.empty()) return g_theme_dir_override;
    if (g_theme_dir) return *g_theme_dir;
    const fs::path candidates[] = {core::resource_path({"themes"}), core::executable_dir() / "themes"};
    // With an error code, a folder that cannot be examined counts as not found instead of
    // throwing.
    std::error_code ec;
    for (const auto& candidate : candidates) {
        if (fs::is_directory(candidate, ec) && fs::exists(candidate / "dark.qss", ec)) {
            g_theme_dir = candidate;
            return candidate;
        }
    }
    std::string tried;
    for (const auto& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate.string();
    logger().warning("Theme dir NOT found. Candidates tried: ", tried);
    // The fallback is not cached, so the next call searches again; load_theme then names this path
    // in its error.
    return candidates[0];
}

void set_theme_dir(const fs::path& dir) {
    g_theme_dir_override = dir;
    // Dropping the cached folder too makes the next theme_dir call search afresh.
    if (dir.empty()) g_theme_dir.reset();
}

void load_theme(QApplication& app, const std::string& theme) {
    if (!is_plain_name(theme)) throw std::runtime_error("Invalid theme name: '" + theme + "'");
    // The checks that throw come before the first change to the application, so a missing or
    // unreadable file leaves the old theme active.
    const fs::path dir = theme_dir();
    const fs::path path = dir / (theme + ".qss");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Theme file not found: " + path.string());
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot read theme file: " + path.string());
    // Image urls of the sheet are written relative to its folder.
    std::error_code abs_ec;
    const fs::path absolute_dir = fs::absolute(dir, abs_ec);
    QString style = QString::fromUtf8(file.readAll());
    // generic_string writes forward slashes, because a backslash in a style sheet is an escape
    // character. If the absolute path cannot be formed, the folder is used as it stands.
    style.replace(QStringLiteral("@THEME_DIR@"),
                  QString::fromStdString((abs_ec ? dir : absolute_dir).generic_string()));
    app.setStyleSheet(style);
    view::set_current_theme(theme);
    apply_link_colors(app, theme);
}

// Any current theme other than "dark" leads to "dark". When load_theme throws, no name is returned
// and the recorded theme is unchanged.
std::string toggle_theme(QApplication& app) {
    const std::string next = view::current_theme() == "dark" ? "light" : "dark";
    load_theme(app, next);
    return next;
}

void apply_titlebar_theme(QWidget* window) {
#ifdef Q_OS_WIN
    try {
        if (!window) return;
        using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
        // The function is looked up at run time, so the program still starts on a system without
        // it.
        HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
        auto set_attribute =
            dwm ? reinterpret_cast<SetAttribute>(GetProcAddress(dwm, "DwmSetWindowAttribute")) : nullptr;
        if (!set_attribute) {
            logger().debug("Titlebar theme not applied: no DwmSetWindowAttribute");
            return;
        }
        // winId creates the native window if the widget has none yet.
        const HWND hwnd = reinterpret_cast<HWND>(window->winId());
        const bool dark = view::current_theme() == "dark";
        const BOOL dark_mode = dark ? TRUE : FALSE;
        // Attribute 19 is tried with the same value only when the system refuses 20.
        if (FAILED(set_attribute(hwnd, 20, &dark_mode, sizeof dark_mode)))
            set_attribute(hwnd, 19, &dark_mode, sizeof dark_mode);
        const DWORD caption = dark ? 0x00252525 : 0xFFFFFFFF;
        const DWORD caption_text = dark ? 0x00E8E8E8 : 0xFFFFFFFF;
        // The results of these two calls are ignored, so a system that refuses them simply keeps
        // its caption colours.
        set_attribute(hwnd, 35, &caption, sizeof caption);
        set_attribute(hwnd, 36, &caption_text, sizeof caption_text);
    } catch (const std::exception& e) {
        logger().debug("Titlebar theme not applied: ", e.what());
    }
#else
    (void)window;
#endif
}

}  // namespace morcela::widgets
