/*
 * Makes a group of renames and removals survive a kill by recording them in a text journal first.
 * replace() and remove() queue steps, and commit() writes them all down, carries them out in that
 * order and deletes the journal. After a kill, finish_interrupted_commits finds journals by their
 * name, and play() has read_steps and journal_path check the text before it repeats what is still
 * to do. Writer and reader share the line format and the folder that the relative paths start
 * from, so a change to relative_text or to the text built in commit() needs its match in the
 * reader.
 */
#include "core/commit_set.hpp"

#include "core/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace morcela::core {

namespace fs = std::filesystem;

namespace {

const Logger& logger() { return get_logger("morcela.core.commit_set"); }

constexpr const char* kHeader = "morcela commit 1";
constexpr const char* kSuffix = ".commit";
// Checked against the file's size before its text is read, so a huge file costs no memory; exactly
// 65536 bytes still passes.
constexpr std::uintmax_t kMaxJournalBytes = 64 * 1024;
constexpr std::size_t kMaxSteps = 256;
constexpr int kMaxLevelsUp = 8;

// Flushes a folder's entries, best effort.
void sync_folder(const fs::path& folder) {
    // parent_path() of a bare file name is empty, which stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// A path relative to the journal's folder as the journal writes it: '/' between components,
// control characters and '%' as %XX.
std::string relative_text(const fs::path& path, const fs::path& folder) {
    // lexically_relative compares components as text, so both sides are made absolute and
    // normalised first. From folder /a/b, the path /a/c/x becomes ../c/x.
    const fs::path rel = fs::absolute(path).lexically_normal().lexically_relative(fs::absolute(folder).lexically_normal());
    // commit() builds its text before it writes anything, so a throw here leaves the targets and
    // the disk's journal alone.
    if (rel.empty()) throw std::runtime_error("cannot name " + path.string() + " from " + folder.string());
    std::string out;
    for (const char c : rel.generic_string()) {
        // Lines and tabs separate the journal's fields, so a newline in a name has to become %0A
        // and a tab %09; '%' becomes %25 so that decoding is unambiguous.
        if (static_cast<unsigned char>(c) < 0x20 || c == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// Takes capitals alone, as relative_text writes them with %02X; a lowercase digit gives -1 and the
// path is refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a journal line: relative, a few ".." first, then plain names. none otherwise.
std::optional<fs::path> journal_path(const std::string& encoded) {
    std::string text;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return std::nullopt;
        if (c != '%') {
            text += c;
            continue;
        }
        // Two characters must follow the '%': in "a%41" the index 1 + 2 is still below the size 4,
        // in "a%4" it is not.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = hex_digit(encoded[i + 1]), low = hex_digit(encoded[i + 2]);
        // Two digits that sum to 0 can only be %00, a NUL that would cut the path short once
        // passed to rename as a C string.
        if (high < 0 || low < 0 || high + low == 0) return std::nullopt;
        // The checks below see the decoded text, so %2E%2E (2 * 16 + 14 = 46, a dot, twice) counts
        // as "..".
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (text.empty() || text.front() == '/') return std::nullopt;
    const fs::path path(text);
    int up = 0;
    bool named = false;
    for (const fs::path& part : path) {
        const std::string p = part.string();
        if (p.empty() || p == ".") return std::nullopt;
        if (p == "..") {
            // A ".." after a plain name is refused, as is the ninth one in front.
            if (named || ++up > kMaxLevelsUp) return std::nullopt;
            continue;
        }
        named = true;
    }
    if (!named) return std::nullopt;
    return path;
}

// Whether folder / parent is reached without a link on the way: its canonical path is the
// lexical one.
bool plain_folder(const fs::path& folder, const fs::path& parent) {
    std::error_code ec;
    // Links leading to the folder itself are resolved here and accepted; what follows judges the
    // way from there to parent.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return false;
    if (parent.empty()) return true;
    // base holds no link, so a difference must come from parent. With base /d/p and parent ../q,
    // the lexical path is /d/q; if q is a link to /m/q, the canonical path differs and the step is
    // refused. A missing folder fails through ec.
    const fs::path lexical = (base / parent).lexically_normal();
    const fs::path real = fs::canonical(lexical, ec);
    return !ec && real == lexical;
}

// Both paths stay relative to the journal's folder until play() joins them to it.
struct JournalStep {
    std::optional<fs::path> temp;  // none: a removal
    fs::path target;
};

// The steps of a journal's text, checked; the reason of a refusal otherwise.
std::vector<JournalStep> read_steps(const fs::path& folder, const std::string& text, std::string& why) {
    std::vector<JournalStep> steps;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) {
        why = "not a commit journal";
        return {};
    }
    bool ended = false;
    while (std::getline(lines, line)) {
        if (ended) {
            why = "text after its end";
            return {};
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        std::vector<std::string> fields;
        std::size_t at = 0;
        // Cuts at tabs and keeps empty fields; the text after the last tab is added below, so two
        // tabs give three fields.
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            fields.push_back(line.substr(at, tab - at));
        fields.push_back(line.substr(at));
        JournalStep step;
        if (fields.size() == 3 && fields[0] == "replace") {
            const auto temp = journal_path(fields[1]);
            const auto target = journal_path(fields[2]);
            // Staying in one folder keeps the rename within one directory, and the name test stops
            // a journal from moving an unrelated file over the target.
            if (!temp || !target || temp->parent_path() != target->parent_path() ||
                !is_temporary_name_of(temp->filename().string(), *target)) {
                why = "a rename of something other than a temporary file over the file beside it";
                return {};
            }
            step.temp = *temp;
            step.target = *target;
        } else if (fields.size() == 2 && fields[0] == "remove") {
            const auto target = journal_path(fields[1]);
            if (!target) {
                why = "a removal outside its folders";
                return {};
            }
            step.target = *target;
        } else {
            why = "an unknown step";
            return {};
        }
        // This covers the temporary file too, since its parent was found equal to the target's.
        if (!plain_folder(folder, step.target.parent_path())) {
            why = "a step in a folder reached through a link or missing";
            return {};
        }
        if (steps.size() >= kMaxSteps) {
            why = "too many steps";
            return {};
        }
        steps.push_back(std::move(step));
    }
    // commit() writes "end" last, so a text without it is incomplete and none of its steps may
    // run.
    if (!ended) {
        why = "no end";
        return {};
    }
    // why is untouched here, which is how play() tells success from refusal; an empty list may
    // also come from a journal without steps.
    return steps;
}

// symlink_status does not follow links, so a link to a plain file gives false, and so does a
// missing file.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The caller deletes the journal after Finished and Refused, and keeps it after Live.
enum class Played { Finished, Refused, Live };

// One journal played to its end; Refused with why, or Live when a staged file it names is still
// held by its writer (a commit running now, in this process or another).
Played play(const fs::path& folder, const fs::path& journal, std::string& why) {
    std::error_code ec;
    if (!regular_file(journal)) {
        why = "not a plain file";
        return Played::Refused;
    }
    const std::uintmax_t size = fs::file_size(journal, ec);
    if (ec || size > kMaxJournalBytes) {
        why = ec ? "unreadable" : "too large";
        return Played::Refused;
    }
    std::ifstream in(journal, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
        why = "unreadable";
        return Played::Refused;
    }
    const std::vector<JournalStep> steps = read_steps(folder, text, why);
    // Relies on the caller passing why in empty.
    if (!why.empty()) return Played::Refused;
    // All staged files are tested before the first rename, so the journal of a running commit is
    // left without half of it being played.
    for (const JournalStep& step : steps)
        if (step.temp && regular_file(folder / *step.temp) && !unused_since(folder / *step.temp, std::chrono::seconds(0)))
            return Played::Live;
    // Replaying skips what was done: with three renames and a kill after the first, the first has
    // no temporary file left and the other two are carried out.
    for (const JournalStep& step : steps) {
        const fs::path target = folder / step.target;
        if (step.temp) {
            const fs::path temp = folder / *step.temp;
            if (!regular_file(temp)) continue;  // renamed before the kill
            if (::rename(temp.c_str(), target.c_str()) != 0) {
                logger().warning("interrupted commit: cannot rename ", temp.string(), " over ", target.string(), ": ",
                                 std::strerror(errno));
                // The journal goes after this pass, so a temporary file that could not be renamed
                // is dropped instead of staying behind.
                fs::remove(temp, ec);
            }
        } else if (regular_file(target)) {
            fs::remove(target, ec);
        }
        // Flushed before the caller deletes the journal, which is the record of this step.
        sync_folder(target.parent_path());
    }
    return Played::Finished;
}

}  // namespace

// finish_interrupted_commits searches for this leading dot and suffix, so the two must change
// together.
fs::path commit_journal_path(const fs::path& folder, const std::string& name) { return folder / ("." + name + kSuffix); }

// journal_ is built from folder_, not from the moved parameter, and so depends on folder_ being
// declared first.
CommitSet::CommitSet(fs::path folder, const std::string& name)
    : folder_(std::move(folder)), journal_(commit_journal_path(folder_, name)) {}

CommitSet::~CommitSet() = default;

namespace {

// A target a file can replace or a removal take: none yet, or not a folder.
void check_target(const fs::path& target) {
    // A link to a folder passes, because the link itself is what gets replaced or removed.
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() == fs::file_type::directory)
        throw std::runtime_error("cannot replace " + target.string() + ": a folder has its name");
}

}  // namespace

void CommitSet::replace(std::unique_ptr<TemporaryFile> file) {
    // A null file in steps_ marks a removal.
    if (!file) throw std::logic_error("no file to commit");
    // Copied now, because file is null once it has been moved into the step.
    const fs::path target = file->target();
    check_target(target);
    file->stage();
    steps_.push_back({std::move(file), target});
}

void CommitSet::remove(const fs::path& target) {
    check_target(target);
    steps_.push_back({nullptr, target});
}

std::vector<std::string> CommitSet::commit() {
    std::ostringstream text;
    // With temporary file t staged over a, and b to be removed, the lines after the header are
    // "replace", t and a parted by tabs, then "remove" and b, then "end".
    text << kHeader << '\n';
    for (const Step& step : steps_) {
        if (step.file)
            text << "replace\t" << relative_text(step.file->path(), folder_) << '\t' << relative_text(step.target, folder_)
                 << '\n';
        else
            text << "remove\t" << relative_text(step.target, folder_) << '\n';
    }
    text << "end\n";
    // Has to be complete before the first step: a kill between two renames can be made good
    // because the journal already names the rest.
    write_file_atomically(journal_, [&](std::ostream& out) { out << text.str(); });

    std::vector<std::string> problems;
    for (Step& step : steps_) {
        // Caught per step, so that one failure does not keep the later steps from running.
        try {
            if (step.file) {
                step.file->commit();
            } else {
                std::error_code ec;
                // A target that is already gone counts as removed.
                if (fs::symlink_status(step.target, ec).type() != fs::file_type::not_found && !fs::remove(step.target, ec))
                    throw std::runtime_error("cannot remove " + step.target.string() + ": " + ec.message());
                sync_folder(step.target.parent_path());
            }
        } catch (const std::exception& e) {
            problems.emplace_back(e.what());
        }
        step.file.reset();  // a file not renamed is removed with its guard
    }
    std::error_code ec;
    // Deleted after the last step, even when some failed, so those are reported to the caller and
    // not tried again later.
    fs::remove(journal_, ec);
    sync_folder(folder_);
    steps_.clear();
    return problems;
}

std::vector<std::string> finish_interrupted_commits(const fs::path& folder) {
    std::vector<std::string> said;
    try {
        // Collected before any is played, because playing renames and deletes entries of the
        // folder being listed.
        std::vector<fs::path> journals;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The name between dot and suffix must not be empty: "..commit" has 8 characters and
            // is passed over, ".a.commit" has 9 and is taken.
            if (name.size() > 1 + std::strlen(kSuffix) && name.front() == '.' && name.ends_with(kSuffix))
                journals.push_back(it->path());
        }
        for (const fs::path& journal : journals) {
            std::string why;
            const Played played = play(folder, journal, why);
            if (played == Played::Live) continue;
            if (played == Played::Finished) {
                said.push_back("finished the commit that " + journal.filename().string() + " records");
                logger().info("Interrupted commit finished: ", journal.string());
            } else {
                said.push_back("left the commit that " + journal.filename().string() + " records undone: " + why);
                logger().warning("Interrupted commit not played (", why, "): ", journal.string());
            }
            // A refused journal is deleted as well, otherwise it would be refused again at the
            // next call.
            fs::remove(journal, ec);
            sync_folder(folder);
        }
    } catch (const std::exception& e) {
        said.push_back(std::string("interrupted commits not looked for: ") + e.what());
        logger().warning("Interrupted commits not looked for in ", folder.string(), ": ", e.what());
    }
    return said;
}

}  // namespace morcela::core
