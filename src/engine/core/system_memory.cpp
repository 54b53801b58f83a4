/*
 * Works out how many bytes the process may still take from /proc, its resource limits and the
 * memory files of its cgroup. memory_figures gathers the raw numbers, leaving empty those it
 * cannot read, and memory_budget reduces them to the smallest remaining room. The parsers take
 * text rather than paths, so they can be run on any sample. Nothing is cached: each call reads the
 * system again.
 */
#include "core/system_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace morcela::core {

namespace {

// Above this a limit stands for none (cgroup v1 writes the largest page-aligned int64).
constexpr std::uint64_t NO_LIMIT = std::uint64_t{1} << 60;

// A file that cannot be opened gives an empty text, which the parsers below turn into none.
std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The memory files of this process's cgroup from /proc/self/cgroup: the v2 line "0::/path",
// else the v1 line of the memory controller. first: the limit, second: the use.
std::optional<std::pair<std::string, std::string>> cgroup_memory_files() {
    std::istringstream lines(read_text("/proc/self/cgroup"));
    // The v2 match is only held here, because a v1 line naming the memory controller wins wherever
    // it stands in the file.
    std::optional<std::pair<std::string, std::string>> found;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // For "5:cpu,memory:/a" this is "cpu,memory" and the path "/a"; for the v2 line "0::/a" it
        // is empty.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // Appended to the mount point, such a path would climb out of the cgroup tree.
        if (path.find("..") != std::string::npos) continue;
        if (controllers.empty())
            found = std::make_pair("/sys/fs/cgroup" + path + "/memory.max", "/sys/fs/cgroup" + path + "/memory.current");
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory")
                return std::make_pair("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes",
                                      "/sys/fs/cgroup/memory" + path + "/memory.usage_in_bytes");
    }
    return found;
}

std::optional<std::uint64_t> rlimit_bytes(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= NO_LIMIT)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> plain_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12x" and an empty text give none. Zero is kept, since a use
    // of zero is a valid reading.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike plain_number this also drops zero and values from NO_LIMIT up, so memory_budget then
    // leaves the cgroup out.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value >= NO_LIMIT) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> proc_kilobytes(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline makes find return npos; min turns that into the end of the
        // text, and the next step ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must follow the key at once, so a key does not match a longer name that merely
        // starts with it.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.ends_with(" kB")) line.remove_suffix(3);
        const auto value = plain_number(line);
        // Tested before multiplying, so the product stays at or below 2^60 and cannot overflow.
        if (!value || *value > NO_LIMIT / 1024) return std::nullopt;
        return *value * 1024;
    }
    return std::nullopt;
}

MemoryFigures memory_figures() {
    MemoryFigures f;
    const std::string meminfo = read_text("/proc/meminfo");
    f.physical = proc_kilobytes(meminfo, "MemTotal");
    f.available = proc_kilobytes(meminfo, "MemAvailable");
    const std::string status = read_text("/proc/self/status");
    f.address_limit = rlimit_bytes(RLIMIT_AS);
    f.address_used = proc_kilobytes(status, "VmSize");
    f.data_limit = rlimit_bytes(RLIMIT_DATA);
    f.data_used = proc_kilobytes(status, "VmData");
    if (const auto files = cgroup_memory_files()) {
        f.cgroup_limit = cgroup_memory_limit(read_text(files->first.c_str()));
        f.cgroup_used = plain_number(read_text(files->second.c_str()));
    }
    return f;
}

// 16 GiB of memory gives a reserve of 1 GiB; with 4 GiB a sixteenth is only 256 MiB, so the 512
// MiB floor applies.
std::uint64_t memory_reserve_bytes(std::uint64_t physical) { return std::max(physical / 16, std::uint64_t{512} << 20); }

std::optional<std::uint64_t> memory_budget(const MemoryFigures& f) {
    std::optional<std::uint64_t> best;
    const auto left = [&best](std::uint64_t room, std::uint64_t taken) {
        // Use may already exceed the room, and the unsigned difference would then wrap to a huge
        // budget, so it stops at zero.
        const std::uint64_t v = room > taken ? room - taken : 0;
        best = best ? std::min(*best, v) : v;
    };
    // An unknown physical size counts as 0 and so reserves the 512 MiB floor; below, an unknown
    // use counts as 0 and leaves the full limit. With 6 GiB available of 16 GiB the first room is
    // 5 GiB; an address limit of 8 GiB with 4 GiB used lowers the budget to 4 GiB.
    if (f.available) left(*f.available, memory_reserve_bytes(f.physical.value_or(0)));
    if (f.address_limit) left(*f.address_limit, f.address_used.value_or(0));
    if (f.data_limit) left(*f.data_limit, f.data_used.value_or(0));
    if (f.cgroup_limit) left(*f.cgroup_limit, f.cgroup_used.value_or(0));
    return best;
}

std::optional<std::uint64_t> memory_budget_bytes() { return memory_budget(memory_figures()); }

}  // namespace morcela::core
