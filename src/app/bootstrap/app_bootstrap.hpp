#pragma once

#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QSplashScreen>
#include <QString>

#include <chrono>
#include <optional>
#include <string>

class QApplication;

// Start-up of the interactive application: splash, main window, reveal gate,
// event loop and the ordered shutdown.
namespace morcela::bootstrap {

inline constexpr int MIN_MS = 3000;  // minimum time the splash stays up

// The splash screen with its start time and closed mark.
class Splash : public QSplashScreen {
    Q_OBJECT
public:
    explicit Splash(const QPixmap& pixmap) : QSplashScreen(pixmap) {}
    std::optional<std::chrono::steady_clock::time_point> started;
    bool closed = false;
};

// Swallows mouse presses, double-clicks and releases aimed at the splash itself.
class SplashClickEater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Applies the stored theme "ui/theme" ("dark" unless "light").
void apply_theme(QApplication& app);

// The splash picture with the titles and the rich-text body; footer_text is not drawn.
QPixmap build_splash_pixmap_with_text(const QString& title_line1, const QString& title_line2, const QString& body_html,
                                      QSize text_area_size = QSize(560, 320), const QString& footer_text = {});

// Applies the theme, builds and shows the splash, stamps its start time.
Splash* show_splash_with_text(QApplication& app);

// Closes the splash no sooner than min_ms after its start; never blocks; safe on a
// closed or absent splash.
void close_splash(Splash* splash, QWidget* widget = nullptr, int min_ms = 0);

// The interface language asked for: MORCELA_LANG, else the stored language, else en_US.
std::string requested_language();

// The GUI start-up; returns the process exit code.
int run_gui(int argc, char** argv);

}  // namespace morcela::bootstrap
