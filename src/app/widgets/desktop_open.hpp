#pragma once

// Opening a folder or a link in the desktop's own program (file manager, browser). Tests put
// a recorder in its place so that nothing is launched.

#include <QUrl>

#include <functional>

namespace morcela::widgets {

using DesktopOpener = std::function<bool(const QUrl&)>;

// False when the system refused.
bool open_in_desktop(const QUrl& url);
// Replaces the opener; an empty one restores the desktop services. Returns the previous one.
DesktopOpener set_desktop_opener(DesktopOpener opener);

}  // namespace morcela::widgets
