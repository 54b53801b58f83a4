#pragma once

// Writing the sorting chosen after a pre-analysis: the kept pieces as one STL per large body
// (with the inner shells it hosts) or as one STL without the fragments, the body file moved
// into the backup folder, the removed fragments saved there, and a sewn cache per new file.
// All or nothing: the new files are written under temporary names first, the body is archived
// only when every one of them exists, and a failure puts everything back.

#include "analyse/pre_analysis.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::analyse {

enum class PreAction { per_body, one_file, keep_all };

// "per_body", "one_file", "keep_all"; none for another text.
std::optional<PreAction> pre_action_from_key(const std::string& key);

struct PreGroups {
    std::vector<std::int64_t> piece_group;  // output file of each piece, -1 when removed
    std::int64_t n_groups = 0;
    std::int64_t shells_without_host = 0;
};

// The host of a shell with several candidate bodies (smallest box first): done counts from 1
// over total such shells.
using HostTest = std::function<std::optional<std::int64_t>(std::int64_t shell, const std::vector<std::int64_t>& candidates,
                                                           int done, int total)>;

// Output file of every piece for the action ("keep_all": every piece in group -1, no group).
PreGroups pre_groups(const PreAnalysisResult& result, const Triage& triage, PreAction action, const HostTest& host_of);

// Whether an apply has something to do: with no large body, or with nothing dropped when the
// choice is one file or there is a single body, it has not.
enum class PreApplyGate { go, no_large_body, nothing_to_remove };
PreApplyGate pre_apply_gate(const Triage& triage, PreAction action);

enum class PreApplyStep { writing, saving_fragments };

struct PreApplyRequest {
    std::filesystem::path body_path;
    std::span<const float> points;
    std::span<const std::int64_t> faces;
    std::span<const std::int32_t> labels;
    PreGroups groups;
    PreAction action = PreAction::per_body;
    // A path in the Workzone's cache folder (its file name unused); none: no cache written.
    std::optional<std::filesystem::path> cache_hint;
};

struct PreApplyOutcome {
    std::vector<std::filesystem::path> written;           // final names, group order
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> archived;  // body: from, to
    std::optional<std::filesystem::path> removed_file;    // the fragments in the backup folder
    std::int64_t removed_tris = 0;
    std::string error;  // set when nothing was changed on disk
};

// Progress of one step: done counts from 1 over total, name is the file's name, percent 0..100.
using PreApplyProgress = std::function<void(PreApplyStep step, int done, int total, const std::string& name, int percent)>;

// The base name of group g's file: <stem> for one_file, <stem>_NNN (g + 1) for per_body.
std::string pre_file_base(const std::string& stem, PreAction action, std::int64_t group);

// Writes the files. Never throws: any failure before every new file is in place leaves the
// folder as it was and sets error.
PreApplyOutcome write_pre_apply(const PreApplyRequest& request, const PreApplyProgress& progress = {});

}  // namespace morcela::analyse
