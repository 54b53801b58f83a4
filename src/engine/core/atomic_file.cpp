#include "core/atomic_file.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace morcela::core {

namespace fs = std::filesystem;

fs::path temporary_path_for(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

void commit_temporary(const fs::path& temporary, const fs::path& target) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message());
    }
}

TemporaryFile::~TemporaryFile() {
    if (committed_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

void TemporaryFile::commit() {
    commit_temporary(path_, target_);
    committed_ = true;
}

void write_file_atomically(const fs::path& target, const std::function<void(std::ostream&)>& writer) {
    TemporaryFile temporary(target);
    {
        std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + temporary.path().string());
        writer(out);
        out.flush();
        if (!out) throw std::runtime_error("writing " + target.string() + " failed");
    }
    temporary.commit();
}

}  // namespace morcela::core
