#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

// The program's icons, read from the resources/icons folder on disk. Names are
// resolved without regard to letter case; icons and pixmaps are cached per name.
// GUI thread only.
namespace morcela::widgets {

// Finds the icons root and indexes every file under it; true when a root was found.
// Calling it again resolves and indexes anew (the caches are kept).
bool init_icons();

// The icons root (initialising on first use), or none.
std::optional<std::filesystem::path> icons_root();

// Absolute path of the icon for a bare file name, a relative path, or a legacy
// ":/icons/..." / ":/..." resource name; none when not found.
std::optional<std::filesystem::path> resolve_icon_path(const QString& name);

// The icon for name, or an empty icon (warned about once per name).
QIcon qicon(const QString& name);

// The pixmap for name, or a null pixmap (warned about once per name).
QPixmap qpixmap(const QString& name);

// Height of the caption band that _icon_with_caption adds under a picture, and the room
// it keeps on each side of the caption.
inline constexpr int ICON_CAPTION_BAND = 16;
inline constexpr int ICON_CAPTION_MARGIN = 3;

// The named picture with a rounded dark band under it holding caption, widened (the picture
// centred) when the caption needs more than the picture's width; an empty icon when the
// picture is missing.
QIcon _icon_with_caption(const QString& png_name, const QString& caption);

// Forgets the caches, the index and the root; the next lookup starts over.
void invalidate_cache();

// Replaces the root candidates (an empty list restores the program's own) and
// starts over. For tests.
void set_icon_root_candidates(std::vector<std::filesystem::path> candidates);

}  // namespace morcela::widgets
