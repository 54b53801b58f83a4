#pragma once

// The results folder of a Split is replaced only by a whole set: a run writes into a staging
// folder beside it, which takes the folder's name once every piece is on disk. A set kept
// though incomplete carries a record that says so.

#include "surfacic/split_runner.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace morcela::surfacic {

inline constexpr const char* INCOMPLETE_RECORD = "_incomplete.json";

// ".<results folder name>.partial" beside the results folder.
std::filesystem::path staging_dir_for(const std::filesystem::path& results_dir);

// An empty staging folder for results_dir. What an earlier run left there is removed first;
// a link in its place is removed, never followed. Throws std::runtime_error (the reason,
// without the path) when it cannot be cleared or made.
std::filesystem::path make_split_staging(const std::filesystem::path& results_dir);

// Puts the set of staging in place of results_dir: the previous results (a folder or a link)
// move aside to ".<name>.old", the set takes their name, then what moved aside is renamed
// ".<name>.removing" and removed without following links, so ".old" only ever holds a whole
// set. When the set cannot take the name the previous results are put back and
// std::runtime_error is thrown. Returns false, with a log entry, when the previous results
// could not be removed whole (their rest stays hidden beside).
bool commit_split_results(const std::filesystem::path& staging, const std::filesystem::path& results_dir);

// Removes a staging folder without following links; false when something is left.
bool discard_split_staging(const std::filesystem::path& staging);

// Settles what a killed run left in folder (real folders of a result kind; links are left
// alone): moved-aside results (".<results folder>.old") whose results folder is missing take
// its name back at once; staging folders (".partial"), other moved-aside results and the rest
// of a removal (".removing") are removed when nothing in them changed for older_than.
// Returns how many were removed; never throws.
int remove_leftover_split_folders(const std::filesystem::path& folder,
                                  std::chrono::seconds older_than = std::chrono::hours(1));

// Records in a results folder that its set is incomplete, and why. Throws std::runtime_error
// when the record cannot be written.
void record_incomplete(const std::filesystem::path& results, const SplitOutcome& outcome);

// The record of an incomplete set; none for a folder without one. A record that cannot be
// read still tells that the set is incomplete.
std::optional<SplitOutcome> incomplete_record(const std::filesystem::path& results);

}  // namespace morcela::surfacic
