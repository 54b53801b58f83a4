#include "core/system_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace morcela::core {

namespace {

// Above this a limit stands for none (cgroup v1 writes the largest page-aligned int64).
constexpr std::uint64_t NO_LIMIT = std::uint64_t{1} << 60;

std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folder of this process's memory cgroup from /proc/self/cgroup: the v2 line "0::/path",
// else the v1 line of the memory controller.
std::optional<std::string> cgroup_memory_file() {
    std::istringstream lines(read_text("/proc/self/cgroup"));
    std::optional<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.find("..") != std::string::npos) continue;
        if (controllers.empty()) found = "/sys/fs/cgroup" + path + "/memory.max";
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory") return "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
    }
    return found;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value >= NO_LIMIT) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> usable_memory_bytes() {
    std::optional<std::uint64_t> best;
    const auto take = [&best](std::uint64_t v) { best = best ? std::min(*best, v) : v; };
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) take(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page));
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < NO_LIMIT)
            take(static_cast<std::uint64_t>(limit.rlim_cur));
    }
    if (const auto file = cgroup_memory_file())
        if (const auto limit = cgroup_memory_limit(read_text(file->c_str()))) take(*limit);
    return best;
}

}  // namespace morcela::core
