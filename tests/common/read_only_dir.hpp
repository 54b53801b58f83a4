#pragma once

// A folder that refuses new, renamed and removed entries, for the tests of failing moves.
// A user is stopped by the folder's mode; root is not, so for root the file system's
// immutable attribute is used where it exists. When neither stops a write the folder is left
// writable and the caller skips its case.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morcela::test {

class ReadOnlyDir {
public:
    explicit ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
        if (::geteuid() != 0) {
            std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::replace);
            by_mode_ = true;
        } else {
            by_attribute_ = set_immutable(true);
        }
        if (!writes_refused()) {
            restore();
            why_not_ = "this file system lets root write into any folder (no immutable attribute)";
        }
    }
    ~ReadOnlyDir() { restore(); }
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    // True when the folder really refuses writes; else why_not() says why.
    bool active() const { return by_mode_ || by_attribute_; }
    const std::string& why_not() const { return why_not_; }

    void restore() {
        if (by_attribute_) set_immutable(false);
        if (by_mode_)
            std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        by_mode_ = by_attribute_ = false;
    }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    bool writes_refused() {
        const std::filesystem::path probe = dir_ / ".write_probe";
        { std::ofstream out(probe); }
        std::error_code ec;
        if (!std::filesystem::exists(probe, ec)) return true;
        std::filesystem::remove(probe, ec);
        return false;
    }

    std::filesystem::path dir_;
    bool by_mode_ = false;
    bool by_attribute_ = false;
    std::string why_not_;
};

}  // namespace morcela::test
