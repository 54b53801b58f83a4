/*
 * Hands the dominant-state computation to an outside helper program through two binary files in a
 * temporary folder. The request is written and closed, the helper runs while its standard output
 * is polled for progress, and its answer is checked before the states are returned. Failures along
 * the way become a logged warning and an empty result, whereas a cancel leaves as an exception.
 * Both ways out remove the folder.
 */
#include "paint/compute_color.hpp"

#include "core/child_process.hpp"
#include "core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.compute_color"); }

bool executable_file(const fs::path& path) {
    struct stat st {};
    // A directory can pass the X_OK test as well, hence the check for a regular file. stat follows
    // symbolic links, so a link to an executable is accepted.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the value's bytes in the machine's own order and without padding, so the helper must read
// the same types in the same sequence.
template <typename T> void put(std::ofstream& out, T value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); }

}  // namespace

ExchangeFolder::ExchangeFolder(const char* prefix) {
    // mkdtemp replaces the six X in place, so it needs a writable string, and creates the folder
    // with access for its owner only.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir = pattern;
}

ExchangeFolder::~ExchangeFolder() {
    // The error_code form does not throw on a file system error, which matters because this also
    // runs while a Cancelled is unwinding the stack.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::optional<fs::path> compute_color_exe() {
    const char* env = std::getenv("MORCELA_COMPUTE_COLOR_EXE");
    if (env && std::string_view(env) == "0") return std::nullopt;
    // An unset or empty variable falls through to the search beside the program. A set but
    // unusable value ends the lookup instead, so a mistyped path is not silently replaced by
    // another helper.
    if (env && *env) {
        const fs::path path(env);
        if (path.is_absolute() && executable_file(path)) return path;
        logger().warning("MORCELA_COMPUTE_COLOR_EXE is not an absolute path to an executable file: ", env);
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (const fs::path& candidate : {self.parent_path() / "compute_color", self.parent_path() / "_internal" / "compute_color"})
        if (executable_file(candidate)) return candidate;
    return std::nullopt;
}

ProcessOutcome run_compute_color_process(const fs::path& exe, const fs::path& in_path, const fs::path& out_path,
                                         const ProgressCallback& progress, const CancelProbe& cancel) {
    core::ChildOptions options;
    // Keeps the progress lines apart from the text that ends up in error_text.
    options.standard_output = core::ChildStream::Separate;
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(
            std::vector<std::string>{exe.string(), in_path.string(), out_path.string()}, options);
    } catch (const std::system_error& e) {
        throw std::runtime_error(e.what());
    }

    // Lives across reads, because a read can stop in the middle of a line: "P 0." followed by
    // "25\n" still reports 0.25.
    std::string line;
    auto cancelled = [&] { return cancel && cancel(); };
    // Progress lines of what the helper wrote; a cancel met on the way stops it (the child is
    // killed when it goes out of scope).
    const auto read_lines = [&](const std::string& text) {
        for (const char c : text) {
            if (c != '\n') {
                // Characters beyond 4096 are dropped until the next line break, which bounds the
                // memory an endless line can take.
                if (line.size() < 4096) line += c;
                continue;
            }
            if (cancelled()) throw Cancelled();
            if (line.starts_with("P ") && progress) {
                double f = 0;
                const auto [end, ec] = std::from_chars(line.data() + 2, line.data() + line.size(), f);
                // The range test also rejects NaN, since its comparisons are false. A line that
                // does not parse is ignored.
                if (ec == std::errc() && f >= 0.0 && f <= 1.0) {
                    try {
                        progress(f);
                    } catch (...) {  // a failing progress report never stops the helper
                    }
                }
            }
            line.clear();
        }
    };
    std::optional<core::ChildExit> end;
    while (!(end = child->poll())) {
        if (cancelled()) throw Cancelled();
        read_lines(child->take_standard_output());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Picks up what the helper wrote between the last read and its exit. Cancel is still asked at
    // each of these lines, so Cancelled can be thrown even after the process has ended.
    read_lines(child->take_standard_output());
    ProcessOutcome outcome;
    // A helper killed by signal 9 gives 137, which the caller treats like any other non-zero code.
    outcome.exit_code = end->signalled ? 128 + end->code : end->code;
    outcome.error_text = child->output();
    return outcome;
}

std::optional<std::vector<std::int32_t>> dominant_states_via_exe(
    const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces, const std::vector<std::string_view>& paint,
    const std::vector<Rgb8>& palette, double target, const ProgressCallback& progress, double prog_base,
    double prog_span, const CancelProbe& cancel, const std::optional<fs::path>& exe_given) {
    const std::optional<fs::path> exe = exe_given ? exe_given : compute_color_exe();
    if (!exe) return std::nullopt;
    try {
        ExchangeFolder dir("mcl_import_dom_");
        const fs::path in_path = dir.dir / "in.bin", out_path = dir.dir / "out.bin";
        {
            // The inner scope closes the file, and so flushes it, before the helper opens it.
            std::ofstream out(in_path, std::ios::binary);
            out.write("MCPD", 4);
            put<std::int32_t>(out, 1);
            put<std::int64_t>(out, verts.rows());
            put<std::int64_t>(out, faces.rows());
            // The text length belongs to the fixed 44-byte head, ahead of the text itself, so it
            // is summed first.
            std::int64_t total = 0;
            for (std::string_view s : paint) total += static_cast<std::int64_t>(s.size());
            put<std::int64_t>(out, total);
            put<std::int32_t>(out, static_cast<std::int32_t>(palette.size()));
            put<double>(out, target);
            for (Eigen::Index i = 0; i < verts.rows(); ++i)
                for (Eigen::Index k = 0; k < 3; ++k) put<double>(out, verts(i, k));
            for (Eigen::Index i = 0; i < faces.rows(); ++i)
                for (Eigen::Index k = 0; k < 3; ++k) put<std::int32_t>(out, faces(i, k));
            // Writes one offset more than there are strings, so string i spans offsets i to i + 1.
            // Strings of length 1, 0 and 2 give 0, 1, 1, 3.
            std::int64_t offset = 0;
            put<std::int64_t>(out, 0);
            for (std::string_view s : paint) put<std::int64_t>(out, offset += static_cast<std::int64_t>(s.size()));
            for (std::string_view s : paint)
                for (char c : s) out.put(static_cast<unsigned char>(c) > 0x7F ? '?' : c);
            const std::vector<char> zeros(static_cast<std::size_t>(faces.rows()) * 3, 0);
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            for (const Rgb8& c : palette) out.write(reinterpret_cast<const char*>(c.data()), 3);
            // Stream errors persist, so one test covers the failed writes seen so far.
            if (!out) throw std::runtime_error("cannot write the request");
        }
        const ProcessOutcome run = run_compute_color_process(
            *exe, in_path, out_path, [&](double f) { if (progress) progress(prog_base + f * prog_span); }, cancel);
        if (run.exit_code != 0) {
            logger().warning("compute_color exited with code ", run.exit_code, ": ", run.error_text);
            return std::nullopt;
        }
        std::ifstream in(out_path, std::ios::binary);
        // Zeroed so that the copies below read defined bytes even when the file is missing or
        // short; gcount then rejects it.
        char head[16] = {};
        in.read(head, 16);
        std::int32_t version = 0;
        std::int64_t count = 0;
        std::memcpy(&version, head + 4, 4);
        std::memcpy(&count, head + 8, 8);
        // The count must match the faces before it sizes the vector, so a damaged header cannot
        // ask for a huge allocation.
        if (in.gcount() != 16 || std::memcmp(head, "MCPS", 4) != 0 || version != 1 || count != faces.rows()) {
            logger().warning("compute_color answered with a bad header");
            return std::nullopt;
        }
        std::vector<std::int32_t> states(static_cast<std::size_t>(count));
        in.read(reinterpret_cast<char*>(states.data()), static_cast<std::streamsize>(states.size() * 4));
        if (static_cast<std::size_t>(in.gcount()) != states.size() * 4) {
            logger().warning("compute_color answered fewer states than faces");
            return std::nullopt;
        }
        return states;
    } catch (const Cancelled&) {
        // Passed on ahead of the general handler, because an empty result would make the caller
        // start the same computation in-process after a cancel.
        throw;
    } catch (const std::exception& error) {
        logger().warning("compute_color failed: ", error.what());
        return std::nullopt;
    }
}

}  // namespace morcela::paint
