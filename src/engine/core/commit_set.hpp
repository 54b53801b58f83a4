#pragma once

// Files that replace others as one step: a body and the files that describe it. Each new file
// is written through a TemporaryFile and staged (flushed under its temporary name); commit()
// then writes a journal naming every rename and removal, flushes it, does them in order and
// removes the journal. A process killed before the journal landed leaves every target as it
// was (and staged temporaries, which remove_leftover_files clears); killed after, the next
// finish_interrupted_commits of the journal's folder does what is left.

#include "core/atomic_file.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace morcela::core {

class CommitSet {
public:
    // The journal is <folder>/.<name>.commit; every target lies in folder or a folder beside
    // or above it.
    CommitSet(std::filesystem::path folder, const std::string& name);
    ~CommitSet();
    CommitSet(const CommitSet&) = delete;
    CommitSet& operator=(const CommitSet&) = delete;

    // The file's target replaced by it; the file is staged now. Throws, leaving the set as it
    // was, when it cannot be staged or a folder has the target's name.
    void replace(std::unique_ptr<TemporaryFile> file);
    // target removed, when it exists; throws when it is a folder.
    void remove(const std::filesystem::path& target);

    // The journal written and flushed, then each step in order, then the journal removed.
    // Throws std::runtime_error when the journal cannot be written: nothing was replaced then.
    // A step that fails once the journal landed is left, its staged file removed; the returned
    // lines name each such step.
    std::vector<std::string> commit();

private:
    struct Step {
        std::unique_ptr<TemporaryFile> file;  // null: a removal
        std::filesystem::path target;
    };
    std::filesystem::path folder_;
    std::filesystem::path journal_;
    std::vector<Step> steps_;
};

// The journal file name of CommitSet(folder, name).
std::filesystem::path commit_journal_path(const std::filesystem::path& folder, const std::string& name);

// Plays to its end every journal a killed commit left in folder (".<name>.commit"), then
// removes it: the renames whose temporary file is still there are done, the removals of files
// still there too. A journal whose staged files are still held by their writer belongs to a
// commit running now and is left to it. A journal that is unreadable, larger than 64 KB or
// names anything but our own temporary files renamed over a file beside them and plain files
// to remove, in folders reached without a link, is removed unplayed. Returns one line per
// journal finished or refused (and why); never throws.
std::vector<std::string> finish_interrupted_commits(const std::filesystem::path& folder);

}  // namespace morcela::core
