/*
 * Moves an item into the home trash by a rename, so no data is copied and both must lie on one
 * file system. A record holding the original path and the time is written first under a name not
 * yet used, then the item is renamed to the matching name, with a numbered name tried when one is
 * taken. If the rename fails, the record is removed again. On Windows and macOS both functions
 * report that there is no such trash.
 */
#include "core/trash.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"

#if defined(_WIN32) || defined(__APPLE__)

namespace morcela::core {

// Those systems' own recycle bins are reached through their platform services.
std::optional<std::filesystem::path> home_trash_dir() { return std::nullopt; }
bool move_to_trash(const std::filesystem::path&) { return false; }

}  // namespace morcela::core

#else

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morcela::core {

namespace fs = std::filesystem;

namespace {

const Logger& logger() { return get_logger("morcela.core.trash"); }

// Percent-encodes every byte of a path except unreserved characters and "/".
std::string percent_encode(const std::string& text) {
    // The loop runs over unsigned char so that c >> 4 stays within 0 to 15 for bytes above 0x7F. A
    // space (0x20) becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Local time without a zone suffix. The text takes 19 characters plus the terminator, well within
// the buffer.
std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// Device of the nearest existing folder at or above path.
bool device_of_nearest(fs::path path, dev_t& device) {
    // The trash may not exist yet, so the walk climbs until stat succeeds: its folders would be
    // created on that device. A path with no relative part is a root, or empty, and ends the
    // climb.
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            device = st.st_dev;
            return true;
        }
        if (!path.has_relative_path()) return false;
        path = path.parent_path();
    }
}

bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_relative_path() && !make_private_dirs(dir.parent_path())) return false;
    // EEXIST is accepted when the entry is a folder, since another process may have made it after
    // the test above. Mode 0700 applies to the folders made here; existing ones keep theirs.
    return ::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && fs::is_directory(dir, ec));
}

// "name", then "stem.2.ext", "stem.3.ext", ...
std::string candidate_name(const fs::path& name, int attempt, bool is_dir) {
    if (attempt == 1) return name.string();
    const std::string n = std::to_string(attempt);
    // "report.pdf" gives "report.2.pdf" on attempt 2. A folder "v1.5" gives "v1.5.2", because its
    // dot does not start an extension, and ".profile" gives ".profile.2".
    if (is_dir || name.stem().empty() || name.extension().empty()) return name.string() + "." + n;
    return name.stem().string() + "." + n + name.extension().string();
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept only part of the text, so each turn continues at done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// rename without replacing an existing entry; EEXIST when the target is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the flag or the call is not supported here, and lead to the
    // fallback below. Other errors are final, EEXIST among them.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // The file system cannot refuse to replace: test, then rename.
    struct stat st {};
    // lstat also sees a dangling link, so such a name counts as taken.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::optional<fs::path> home_trash_dir() {
    // A relative or empty XDG_DATA_HOME is ignored in favour of the home folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && fs::path(data).is_absolute())
        return fs::path(data) / "Trash";
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "Trash";
}

bool move_to_trash(const fs::path& path) {
    const auto trash = home_trash_dir();
    if (!trash || path.empty()) return false;
    std::error_code ec;
    fs::path item = fs::absolute(path, ec).lexically_normal();
    if (ec) return false;
    // "dir/" has an empty file name, so its parent "dir" is taken. The root folder still has none
    // after this step and is refused.
    if (item.filename().empty()) item = item.parent_path();
    if (item.filename().empty()) return false;

    struct stat item_stat {};
    // lstat examines a link itself: the link is what gets moved, not its target.
    if (::lstat(item.c_str(), &item_stat) != 0) return false;
    dev_t trash_device = 0;
    if (!device_of_nearest(*trash, trash_device) || trash_device != item_stat.st_dev) {
        logger().debug("not on the home trash's file system: ", item.string());
        return false;
    }
    const fs::path files = *trash / "files";
    const fs::path info = *trash / "info";
    if (!make_private_dirs(files) || !make_private_dirs(info)) {
        logger().debug("cannot make the trash folders under ", trash->string());
        return false;
    }
    struct stat files_stat {};
    // Checked again on the real folder, because "files" may itself be a mount point or a link to
    // another device.
    if (::stat(files.c_str(), &files_stat) != 0 || files_stat.st_dev != item_stat.st_dev) return false;

    const bool is_dir = S_ISDIR(item_stat.st_mode);
    // Built once for all attempts: the record keeps the original path, whatever number the stored
    // name receives.
    const std::string content =
        "[Trash Info]\nPath=" + percent_encode(item.string()) + "\nDeletionDate=" + deletion_date() + "\n";
    for (int attempt = 1; attempt <= 10000; ++attempt) {
        const std::string name = candidate_name(item.filename(), attempt, is_dir);
        const fs::path info_file = info / (name + ".trashinfo");
        // O_EXCL makes creating the record a reservation of the name: of two processes trashing
        // the same name, one gets EEXIST and moves on to the next number.
        const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            logger().debug("cannot create ", info_file.string(), ": ", std::strerror(errno));
            return false;
        }
        const bool written = write_all(fd, content);
        // close comes first in the test so that the descriptor is released even after a failed
        // write. It can also report a late write error, which counts as a failure.
        if (::close(fd) != 0 || !written) {
            ::unlink(info_file.c_str());
            return false;
        }
        const int error = rename_no_replace(item, files / name);
        if (error == 0) {
            logger().debug("moved to the trash: ", item.string());
            return true;
        }
        ::unlink(info_file.c_str());
        // EEXIST here means that "files" holds an entry without a record. The next number is
        // tried; any other error gives up.
        if (error != EEXIST) {
            logger().debug("cannot move ", item.string(), " to the trash: ", std::strerror(error));
            return false;
        }
    }
    return false;
}

}  // namespace morcela::core

#endif
