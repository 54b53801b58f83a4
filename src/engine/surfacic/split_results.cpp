/*
 * Swaps the results of a Split into place through hidden sibling folders, and cleans up after runs
 * that ended early. make_split_staging gives a run its folder; after that the caller either
 * commits it, which renames the old set away and the new one in, or discards it. The folder names
 * are the only state shared between runs: remove_leftover_split_folders reads from the suffix how
 * far a dead run got, so the suffixes used there and in commit_split_results must agree. Deletions
 * go through remove_whole, which reports by return value and error code. The last two functions
 * write and read the JSON record of an incomplete set.
 */
#include "surfacic/split_results.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>
#include <system_error>

namespace morcela::surfacic {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.split_results"); }

// With results_dir "out/a" and ".old" this gives "out/.a.old". Staying in the same parent lets a
// plain rename move a set. The path must not end in a separator, since filename() would then be
// empty.
fs::path beside(const fs::path& results_dir, const char* suffix) {
    return results_dir.parent_path() / ("." + results_dir.filename().string() + suffix);
}

// Removes path (a folder, a file or a link) without following links; false when it stays.
bool remove_whole(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // symlink_status looks at a link itself, so a dangling link still counts as something to
    // remove. A missing path may be reported as an error here, yet it is the result wanted, hence
    // the exception below.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    ec.clear();
    if (!fs::exists(status)) return true;
    if (fs::is_symlink(status) || !fs::is_directory(status)) fs::remove(path, ec);
    else fs::remove_all(path, ec);  // never follows links inside
    // On success this second look may itself leave "no such file" in ec, so callers read ec only
    // after false. False with an empty ec means the path is still there though no call reported an
    // error.
    return !ec && !fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path staging_dir_for(const fs::path& results_dir) { return beside(results_dir, ".partial"); }

fs::path make_split_staging(const fs::path& results_dir) {
    const fs::path staging = staging_dir_for(results_dir);
    std::error_code ec;
    if (!remove_whole(staging, ec))
        throw std::runtime_error("what an earlier Split left there cannot be removed" +
                                 (ec ? ": " + ec.message() : std::string()));
    // Makes one level only, so the parent must exist. It returns false without an error when a
    // folder is already there; that is refused too, because staging must start empty.
    if (!fs::create_directory(staging, ec) || ec)
        throw std::runtime_error("the folder cannot be made" +
                                 (ec ? ": " + ec.message() : std::string()));
    return staging;
}

bool commit_split_results(const fs::path& staging, const fs::path& results_dir) {
    const fs::path old = beside(results_dir, ".old");
    const fs::path doomed = beside(results_dir, ".removing");
    std::error_code ec;
    // What an earlier commit could not remove.
    remove_whole(old, ec);
    // Failures of both removals are ignored here: a non-empty folder that stays makes the rename
    // onto it fail further down, where that is handled.
    remove_whole(doomed, ec);
    // A link counts as previous results even when its target is gone; the rename then moves the
    // link and leaves the target alone.
    const bool had_previous = fs::exists(fs::symlink_status(results_dir, ec));
    if (had_previous) {
        fs::rename(results_dir, old, ec);
        if (ec) throw std::runtime_error(results_dir.string() + ": the previous results cannot be moved aside: " + ec.message());
    }
    // Between the rename above and this one no folder bears the results name. A run killed at that
    // point leaves its previous set only in ".old".
    fs::rename(staging, results_dir, ec);
    if (ec) {
        const std::string why = ec.message();
        if (had_previous) {
            std::error_code back;
            fs::rename(old, results_dir, back);
            if (back) logger().error("The previous results stay in ", old.string(), ": ", back.message());
        }
        throw std::runtime_error(results_dir.string() + ": the new pieces cannot take the results folder's place: " + why);
    }
    if (!had_previous) return true;
    // Removed under another name, so that ".old" only ever holds a whole set.
    fs::rename(old, doomed, ec);
    // ec still tells whether the rename to ".removing" worked; if not, the set is removed from
    // where it is. This must be chosen before remove_whole, which clears ec.
    const fs::path& rest = ec ? old : doomed;
    if (!remove_whole(rest, ec)) {
        logger().warning("The previous results were not removed whole from ", rest.string(),
                         ec ? ": " + ec.message() : std::string());
        return false;
    }
    return true;
}

// A staging folder that does not exist counts as removed.
bool discard_split_staging(const fs::path& staging) {
    std::error_code ec;
    if (remove_whole(staging, ec)) return true;
    logger().warning("Split staging folder not removed whole: ", staging.string(), ec ? ": " + ec.message() : std::string());
    return false;
}

namespace {

// The latest change of a folder and of what it holds directly; none when it cannot be read.
std::optional<fs::file_time_type> latest_change(const fs::path& folder) {
    std::error_code ec;
    // The folder's own time covers entries added or removed; the loop adds changes to the entries
    // themselves. Changes deeper down are not looked for.
    fs::file_time_type latest = fs::last_write_time(folder, ec);
    if (ec) return std::nullopt;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code item;
        const fs::file_status status = fs::symlink_status(it->path(), item);
        // last_write_time would follow a link and give the time of its target, which says nothing
        // about this folder.
        if (item || fs::is_symlink(status)) continue;
        const auto time = fs::last_write_time(it->path(), item);
        if (!item) latest = std::max(latest, time);
    }
    // A listing that broke off may have missed the newest entry, so no time is given and the
    // caller keeps the folder.
    if (ec) return std::nullopt;
    return latest;
}

}  // namespace

int remove_leftover_split_folders(const fs::path& folder, std::chrono::seconds older_than) {
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    struct Leftover {
        fs::path path;
        std::string results;  // the name of the results folder it belongs to
        bool moved_aside = false;
    };
    // Gathered before anything is renamed or removed, so the listing does not run over a folder
    // that is being changed.
    std::vector<Leftover> leftovers;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view suffix : {".partial", ".old", ".removing"}) {
            // At least one character must remain between the dot and the suffix: ".a.old" has 6
            // characters against 1 + 4 and yields "a", while ".old" is passed over.
            if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) continue;
            std::string results = name.substr(1, name.size() - 1 - suffix.size());
            std::error_code item;
            if (core::result_dir_kind(results) && fs::is_directory(fs::symlink_status(it->path(), item)) && !item)
                leftovers.push_back({it->path(), std::move(results), suffix == ".old"});
            break;
        }
    }
    std::vector<fs::path> found;
    for (const Leftover& leftover : leftovers) {
        // A run killed between the two renames of its commit: the previous set goes back.
        const fs::path results_dir = folder / leftover.results;
        std::error_code item;
        // Only a definite "not found" counts as missing; with any other status error the name may
        // be taken, so nothing is renamed onto it.
        const bool missing = !fs::exists(fs::symlink_status(results_dir, item)) &&
                             (!item || item == std::errc::no_such_file_or_directory);
        if (!leftover.moved_aside || !missing) {
            found.push_back(leftover.path);
            continue;
        }
        fs::rename(leftover.path, results_dir, item);
        if (item)  // kept: they are the only copy
            logger().warning("The results an interrupted Split moved aside cannot be put back from ",
                             leftover.path.string(), ": ", item.message());
        else
            logger().warning("Put back the results an interrupted Split had moved aside: ", results_dir.string());
    }
    for (const fs::path& leftover : found) {
        const auto changed = latest_change(leftover);
        // A recent change may come from a run still at work. With the default hour, a folder
        // changed 59 minutes ago stays and one changed 60 minutes ago goes; an unreadable time or
        // one in the future also keeps it.
        if (!changed || fs::file_time_type::clock::now() - *changed < older_than) continue;
        std::error_code item;
        if (remove_whole(leftover, item)) {
            logger().info("Removed what an interrupted Split left: ", leftover.string());
            ++removed;
        }
    }
    // Sets put back under their own name are not counted, nor are folders that could not be
    // removed whole.
    return removed;
}

// The check_failures and unchecked fields of the outcome are not stored, so incomplete_record
// returns them as a new SplitOutcome has them.
void record_incomplete(const fs::path& results, const SplitOutcome& outcome) {
    nlohmann::ordered_json record = {{"boxes", outcome.boxes},   {"finished", outcome.finished},
                                     {"pieces", outcome.pieces}, {"cancelled", outcome.cancelled},
                                     {"failures", outcome.failures}};
    // The key is written only when there is a fatal error; the reader takes its absence as none.
    if (outcome.fatal) record["fatal"] = *outcome.fatal;
    if (!core::dump_json(results / INCOMPLETE_RECORD, record))
        throw std::runtime_error((results / INCOMPLETE_RECORD).string() + ": the record cannot be written");
}

std::optional<SplitOutcome> incomplete_record(const fs::path& results) {
    std::error_code ec;
    const fs::path path = results / INCOMPLETE_RECORD;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    SplitOutcome outcome;
    try {
        const auto record = core::load_json(path);
        if (!record.is_object()) throw InputError(path, "not an object", "not an object");
        // A missing key or a value of another type reads as 0 instead of failing the record:
        // {"boxes": 12, "pieces": "7"} gives 12 boxes and 0 pieces.
        const auto count = [&](const char* key) {
            const auto it = record.find(key);
            return it != record.end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        outcome.boxes = count("boxes");
        outcome.finished = count("finished");
        outcome.pieces = count("pieces");
        if (const auto it = record.find("cancelled"); it != record.end() && it->is_boolean())
            outcome.cancelled = it->get<bool>();
        if (const auto it = record.find("failures"); it != record.end() && it->is_array())
            for (const auto& item : *it)
                if (item.is_string()) outcome.failures.push_back(item.get<std::string>());
        if (const auto it = record.find("fatal"); it != record.end() && it->is_string()) outcome.fatal = it->get<std::string>();
    } catch (const std::exception& e) {
        logger().warning("Incomplete-result record unreadable: ", path.string(), ": ", e.what());
        // Fields read before the error keep their values, and this entry ensures that the failures
        // are not empty.
        outcome.failures.push_back("the record of what is missing cannot be read");
    }
    return outcome;
}

}  // namespace morcela::surfacic
