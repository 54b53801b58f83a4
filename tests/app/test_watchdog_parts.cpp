// The watchdog's pieces on their own: the line reader and the start of the child.
#include "bootstrap/watchdog.hpp"

#include <QTest>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wd = morcela::bootstrap::watchdog;

class TestWatchdogParts : public QObject {
    Q_OBJECT

private slots:
    void read_lines_cuts_a_line_without_end();
    void failed_pipe_leaves_no_descriptor_open();
};

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Everything read_lines passes on from a pipe fed with text by another thread.
std::vector<std::string> lines_of(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::thread writer([&] {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    wd::read_lines(fds[0], [&](const std::string& line) { lines.push_back(line); });
    writer.join();
    return lines;
}

// The open descriptors of this process, from /proc/self/fd.
std::vector<int> open_fds() {
    std::vector<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        listed.push_back(std::stoi(entry.path().filename().string()));
    // Without the listing's own descriptor, closed by now.
    std::vector<int> fds;
    for (int fd : listed)
        if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The count lowest descriptor numbers not in use.
std::vector<int> free_fds(std::size_t count) {
    const auto used = open_fds();
    std::vector<int> free;
    for (int fd = 0; free.size() < count; ++fd)
        if (!std::binary_search(used.begin(), used.end(), fd)) free.push_back(fd);
    return free;
}

}  // namespace

void TestWatchdogParts::read_lines_cuts_a_line_without_end() {
    // 1 MiB without a line feed, a two-byte character straddling each 64 KiB mark, then a short line.
    std::string text;
    while (text.size() < (1u << 20)) {
        text.append(64 * 1024 - 1, 'x');
        text += "\xC3\xA9";
    }
    text += "end\n";
    const auto lines = lines_of(text);
    QVERIFY(lines.size() > 1);
    std::string joined;
    for (const auto& line : lines) {
        QVERIFY2(line.size() <= wd::RELAY_LINE_LIMIT, qPrintable(QString::number(line.size())));
        QVERIFY(!line.empty() && !is_utf8_continuation(line.front()));
        joined += line;
    }
    QCOMPARE(joined, text);
    QVERIFY(lines.back().ends_with("end\n"));
    // Lines shorter than the limit still come whole, one by one.
    QCOMPARE(lines_of("a\nbc\n\nd"), (std::vector<std::string>{"a\n", "bc\n", "\n", "d"}));
}

void TestWatchdogParts::failed_pipe_leaves_no_descriptor_open() {
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The child needs three pipes: let only the first one, then only the first two, be made.
    for (std::size_t made : {1u, 2u}) {
        const auto before = open_fds();
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(free_fds(2 * made).back() + 1);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        bool thrown = false;
        try {
            wd::start_child({"/bin/true"}, {});
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(thrown);
        QCOMPARE(open_fds(), before);
    }
}

QTEST_GUILESS_MAIN(TestWatchdogParts)
#include "test_watchdog_parts.moc"
