/*
 * Hands a URL to the replacement opener kept in a function-local static, or to QDesktopServices
 * while that static is empty, as it is at first.
 */
#include "widgets/desktop_open.hpp"

#include <QDesktopServices>

#include <utility>

namespace morcela::widgets {

namespace {

DesktopOpener& opener() {
    static DesktopOpener current;
    return current;
}

}  // namespace

bool open_in_desktop(const QUrl& url) {
    if (opener()) return opener()(url);
    return QDesktopServices::openUrl(url);
}

DesktopOpener set_desktop_opener(DesktopOpener replacement) { return std::exchange(opener(), std::move(replacement)); }

}  // namespace morcela::widgets
