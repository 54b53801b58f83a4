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

void write_file_atomically(const fs::path& target, const std::function<void(std::ostream&)>& writer) {
    const fs::path temporary = temporary_path_for(target);
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot write " + temporary.string());
            writer(out);
            out.flush();
            if (!out) throw std::runtime_error("writing " + target.string() + " failed");
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    commit_temporary(temporary, target);
}

}  // namespace morcela::core
