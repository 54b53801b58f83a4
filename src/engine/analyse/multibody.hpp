#pragma once

// The multi-body choices of an analysis (keep the largest body, the N largest, all bodies as
// separate files, all bodies sorted by colour) and the deletion of one component, written from
// the raw file by face number. Only files: hiding the source, the history and the loading of
// the new body belong to the caller.

#include "analyse/body_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::analyse {

enum class MultiBodyAction { largest, largest_n, all, sort_color };

// "largest", "largest_n", "all" or "sort_color": the action's name in the log.
const char* multibody_action_key(MultiBodyAction action);
// The action a key names; none for "as_is" or anything else.
std::optional<MultiBodyAction> multibody_action_from_key(const std::string& key);

// The selected group indices in rank order: the first, the first N (clamped to 1..groups) or all.
std::vector<std::size_t> select_groups(const std::vector<BodyGroup>& groups, MultiBodyAction action, int count);

// <base>_NNN: k with at least three digits.
std::string numbered_base(const std::string& base, std::size_t k);

struct BodyExport {
    std::vector<std::filesystem::path> written;  // in rank order
    std::vector<std::string> failures;          // one line per body that could not be written
};

// The k-th selected body (k from 1) to the free <stem>_NNN.<ply|stl> in folder. A failing body
// is logged and skipped; its number is not reused.
BodyExport write_split_bodies(const RawMesh& raw, const AnalysisResult& result, const std::vector<BodyGroup>& groups,
                              const std::vector<std::size_t>& selected, const std::filesystem::path& folder,
                              const std::string& stem, const std::optional<PaintSource>& paint);

// The k-th selected body into results_dir/<R>_<G>_<B>/<R>_<G>_<B>_<stem>_NNN.ply by its dominant
// corner colour, or results_dir/uncolored/<stem>_NNN.stl without colours.
BodyExport write_bodies_by_colour(const RawMesh& raw, const AnalysisResult& result, const std::vector<BodyGroup>& groups,
                                  const std::vector<std::size_t>& selected, const std::filesystem::path& results_dir,
                                  const std::string& stem, const std::optional<PaintSource>& paint);

// The dominant colour of every corner of the body's faces (a vertex counted once per corner).
geom::Rgb body_colour(const RawMesh& raw, const AnalysisResult& result, const BodyGroup& group);

struct DeleteOutcome {
    enum class Status { done, nothing_left, stale, write_failed };
    Status status = Status::stale;
    std::optional<std::filesystem::path> kept;      // the rewritten body
    std::optional<std::filesystem::path> archived;  // the source in _backup
    std::optional<std::filesystem::path> removed;   // the removed part in _backup
    std::string error;
};

// Removes component comp (with the cavities it hosts when it is a skin) from source: the source
// is archived into _backup, the rest written under the free name of its stem beside it (normally
// its own name), and the removed part to _backup/<stem>_removed.<ext>. raw is the source re-read
// and checked against the analysis.
DeleteOutcome delete_component(const RawMesh& raw, const AnalysisResult& result, int comp,
                               const std::filesystem::path& source, const std::optional<PaintSource>& paint);

}  // namespace morcela::analyse
