#include "core/atomic_file.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morcela::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

std::string error_text(int error) { return std::strerror(error); }

// Twelve random letters and digits; the pid keeps a forked child off its parent's sequence.
std::string random_suffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    const std::uint64_t salt = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL;
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += kAlphabet[(engine() ^ salt) % (sizeof kAlphabet - 1)];
    return suffix;
}

// The target's name as its temporary names begin with it: cut (at a character boundary) to
// stay within NAME_MAX.
std::string temporary_stem(const fs::path& target) {
    constexpr std::size_t kMaxName = 200;
    std::string name = target.filename().string();
    if (name.size() > kMaxName) {
        std::size_t cut = kMaxName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

// "."<name>".tmp-"<random>.
fs::path candidate_for(const fs::path& target) {
    return target.parent_path() / ("." + temporary_stem(target) + ".tmp-" + random_suffix());
}

// Writes all bytes, resuming after short writes and signals; 0 or the errno.
int write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Starts the disk writes of the bytes [from, to) of fd without waiting for them, so that the
// flush before the rename waits for the last few megabytes only; a hint, its errors are left to
// that flush.
void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
#if defined(__linux__)
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)from, (void)to;
#endif
}

// A stream buffer over a descriptor that keeps the first write error.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kChunk) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(data, size);
        if (!drain()) return 0;
        error_ = write_fully(fd_, data, static_cast<std::size_t>(size));
        if (error_ == 0) wrote(static_cast<std::size_t>(size));
        return error_ == 0 ? size : 0;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        if (error_ != 0) return false;
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        error_ = write_fully(fd_, pbase(), size);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (error_ == 0) wrote(size);
        return error_ == 0;
    }

    void wrote(std::size_t size) {
        constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
        written_ += size;
        if (written_ - written_back_ < kWritebackStep) return;
        start_writeback(fd_, written_back_, written_);
        written_back_ = written_;
    }

    int fd_;
    std::vector<char> buffer_;
    int error_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;  // bytes whose disk writes were started
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Flushes the folder's entries, so a rename in it survives a crash; 0 or the errno.
int sync_folder(const fs::path& folder) {
    Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    // EINVAL: the file system cannot sync folders.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// Whether a file without a name can get one at commit (through /proc/self/fd).
bool can_name_anonymous_files() {
#if defined(__linux__) && defined(O_TMPFILE)
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc;
#else
    return false;
#endif
}

// The writer's lock on its temporary file, held until the descriptor closes: a cleaner never
// removes a file whose writer still runs. A file system without locks goes without.
void hold_writer_lock(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

// ".<name>.tmp-" and twelve letters or digits, as candidate_for makes them.
bool is_temporary_name(const std::string& name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kSuffix = 12;
    if (name.size() < 1 + 1 + kMark.size() + kSuffix || name.front() != '.') return false;
    const std::size_t mark = name.size() - kSuffix - kMark.size();
    if (std::string_view(name).substr(mark, kMark.size()) != kMark) return false;
    for (std::size_t i = name.size() - kSuffix; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

TemporaryFile::TemporaryFile(const fs::path& target) : target_(target) {
#if defined(__linux__) && defined(O_TMPFILE)
    // A file without a name where the file system allows it: a process killed while writing
    // leaves nothing behind.
    if (can_name_anonymous_files()) {
        const fs::path folder = target.parent_path();
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            hold_writer_lock(fd_);  // kept through the name it gets at commit
            return;
        }
    }
#endif
    // A taken name (even by a dangling link) is skipped, never opened.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = candidate_for(target);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            hold_writer_lock(fd_);
            // A cleaner that took the name for a leftover before the lock: another name.
            struct stat info {};
            if (::fstat(fd_, &info) == 0 && info.st_nlink > 0) return;
            ::close(std::exchange(fd_, -1));
            continue;
        }
        if (errno != EEXIST && errno != EINTR) {
            const int error = errno;
            throw std::runtime_error("cannot create a temporary file beside " + target.string() + ": " +
                                     error_text(error));
        }
    }
    throw std::runtime_error("cannot create a temporary file beside " + target.string() + ": every name tried is taken");
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TemporaryFile::fail(const std::string& what, int error) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    throw std::runtime_error(what + " " + target_.string() + ": " + error_text(error));
}

void TemporaryFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) throw std::logic_error("write to a closed temporary file");
    if (const int error = write_fully(fd_, static_cast<const char*>(data), size)) fail("cannot write", error);
    if (sink_) sink_(data, size);
}

void TemporaryFile::copy_from(const fs::path& source) {
    if (fd_ < 0) throw std::logic_error("copy to a closed temporary file");
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("cannot copy " + source.string() + " to " + target_.string() + ": " + why);
    };
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) refuse(error_text(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) refuse(error_text(errno));
    if (!S_ISREG(info.st_mode)) refuse("not a regular file");
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse(error_text(errno));
        }
        if (n == 0) break;
        write(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, info.st_mtim};
    if (::futimens(fd_, times.data()) != 0) fail("cannot set the modification time of", errno);
}

void TemporaryFile::flush_ahead() {
    if (fd_ >= 0) (void)::fsync(fd_);
}

// The file without a name gets a fresh temporary one, never an existing entry or link.
void TemporaryFile::give_name() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const fs::path name = candidate_for(target_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            path_ = name;
            error = 0;
        } else {
            error = errno == EINTR ? EEXIST : errno;
        }
    }
    if (error != 0) fail("cannot name the new file of", error);
}

void TemporaryFile::stage() {
    if (fd_ < 0 || committed_) throw std::logic_error("stage of a closed temporary file");
    if (::fsync(fd_) != 0) fail("cannot flush", errno);
    if (path_.empty()) give_name();
    if (const int error = sync_folder(target_.parent_path())) fail("cannot flush the folder of", error);
}

void TemporaryFile::commit() {
    if (fd_ < 0 || committed_) throw std::logic_error("commit of a closed temporary file");
    if (::fsync(fd_) != 0) fail("cannot flush", errno);
    if (path_.empty()) give_name();
    if (::close(std::exchange(fd_, -1)) != 0) fail("cannot close", errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) fail("cannot replace", errno);
    committed_ = true;
    if (const int error = sync_folder(target_.parent_path())) {
        throw std::runtime_error(target_.string() + " was replaced but its folder could not be flushed: " +
                                 error_text(error));
    }
}

namespace {

void write_through(TemporaryFile& temporary, const fs::path& target, const std::function<void(std::ostream&)>& writer) {
    DescriptorBuffer buffer(temporary.fd());
    std::ostream out(&buffer);
    writer(out);
    out.flush();
    if (buffer.error() != 0) {
        throw std::runtime_error("cannot write " + target.string() + ": " + error_text(buffer.error()));
    }
    if (!out) throw std::runtime_error("writing " + target.string() + " failed");
}

}  // namespace

void write_file_atomically(const fs::path& target, const std::function<void(std::ostream&)>& writer) {
    TemporaryFile temporary(target);
    write_through(temporary, target, writer);
    temporary.commit();
}

std::unique_ptr<TemporaryFile> write_file_staged(const fs::path& target, const std::function<void(std::ostream&)>& writer) {
    auto temporary = std::make_unique<TemporaryFile>(target);
    write_through(*temporary, target, writer);
    temporary->stage();
    return temporary;
}

void copy_file_atomically(const fs::path& from, const fs::path& to) {
    TemporaryFile temporary(to);
    temporary.copy_from(from);
    temporary.commit();
}

}  // namespace morcela::core

namespace morcela::core {

bool is_leftover_name(const std::string& name) {
    if (is_temporary_name(name)) return true;
    // A Save's copy of a body before it takes the body's name.
    constexpr std::string_view kSaving = ".saving";
    if (name.size() <= 1 + kSaving.size() || name.front() != '.' || !name.ends_with(kSaving)) return false;
    std::string body = name.substr(1, name.size() - 1 - kSaving.size());
    for (char& c : body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view ext : {".stl", ".ply", ".obj", ".3mf"})
        if (body.size() > ext.size() && body.ends_with(ext)) return true;
    return false;
}

bool is_temporary_name_of(const std::string& name, const fs::path& target) {
    const std::string head = "." + temporary_stem(target) + ".tmp-";
    return is_temporary_name(name) && name.size() == head.size() + 12 && name.starts_with(head);
}

bool unused_since(const fs::path& file, std::chrono::seconds older_than) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    if (std::chrono::system_clock::now() - changed < older_than) return false;
    // Held by its writer: in use. A file system without locks answers on the time alone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    return true;
}

std::uintmax_t remove_leftover_files(const fs::path& folder, std::chrono::seconds older_than) {
    std::uintmax_t freed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        if (!is_leftover_name(file.filename().string())) continue;
        std::error_code item;
        if (!fs::is_regular_file(fs::symlink_status(file, item)) || !unused_since(file, older_than)) continue;
        const std::uintmax_t size = fs::file_size(file, item);
        if (fs::remove(file, item) && !item) freed += size;
    }
    return freed;
}

}  // namespace morcela::core
