/*
 * Writes chosen parts of an analysed mesh to files of their own: as numbered bodies in one folder,
 * as bodies sorted into folders by colour, or as a kept and a removed part when one component is
 * deleted. select_groups supplies ranked indices into the group list, and both export functions
 * walk them in that order. A body that fails to export is logged and recorded, and the rest still
 * go out. The mesh and the analysis must belong together, since components refer to faces by
 * number.
 */
#include "analyse/multibody.hpp"

#include "analyse/try_fix.hpp"
#include "core/log.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace morcela::analyse {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.multibody"); }

// Judges by the result, not by the create call, so a folder that already exists is accepted.
void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) throw fs::filesystem_error("cannot create the folder", dir, ec);
}

}  // namespace

const char* multibody_action_key(MultiBodyAction action) {
    switch (action) {
    case MultiBodyAction::largest: return "largest";
    case MultiBodyAction::largest_n: return "largest_n";
    case MultiBodyAction::all: return "all";
    case MultiBodyAction::sort_color: return "sort_color";
    }
    // Reached only for a value outside the enumerators.
    return "largest";
}

// Compares against the keys from multibody_action_key, so both directions use one set of strings.
// A new action must be added to this list too, or its key will not be recognised.
std::optional<MultiBodyAction> multibody_action_from_key(const std::string& key) {
    for (const MultiBodyAction action :
         {MultiBodyAction::largest, MultiBodyAction::largest_n, MultiBodyAction::all, MultiBodyAction::sort_color})
        if (key == multibody_action_key(action)) return action;
    return std::nullopt;
}

// Returns indices into groups, in the order rank_groups gives. The actions all and sort_color keep
// the whole ranking.
std::vector<std::size_t> select_groups(const std::vector<BodyGroup>& groups, MultiBodyAction action, int count) {
    std::vector<std::size_t> order = rank_groups(groups);
    // Must come before the clamp, whose upper bound would otherwise be 0 and lie below its lower
    // bound of 1.
    if (order.empty()) return order;
    std::size_t keep = order.size();
    if (action == MultiBodyAction::largest) keep = 1;
    // With 4 groups, a count of 0 becomes 1 and a count of 9 becomes 4.
    if (action == MultiBodyAction::largest_n) keep = std::size_t(std::clamp<long long>(count, 1, (long long)order.size()));
    order.resize(keep);
    return order;
}

// Pads to three digits without cutting longer numbers: 7 gives _007 and 1234 gives _1234.
std::string numbered_base(const std::string& base, std::size_t k) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03zu", k);
    return base + "_" + digits;
}

BodyExport write_split_bodies(const RawMesh& raw, const AnalysisResult& result, const std::vector<BodyGroup>& groups,
                              const std::vector<std::size_t>& selected, const fs::path& folder, const std::string& stem,
                              const std::optional<PaintSource>& paint) {
    BodyExport out;
    const std::string ext = body_extension(raw);
    for (std::size_t k = 1; k <= selected.size(); ++k) {
        // The try block sits inside the loop so that one failure costs one body. The failed number
        // is not reused: if body 2 fails, the next is still 3. An index outside groups also ends
        // up here, as at() throws.
        try {
            const fs::path target = free_target(folder, numbered_base(stem, k), ext);
            out.written.push_back(write_body_file(raw, result.components, groups.at(selected[k - 1]).comp_ids, target, paint));
        } catch (const std::exception& e) {
            log().error("Failed to export split body ", k, ": ", e.what());
            out.failures.push_back(std::to_string(k) + ": " + e.what());
        }
    }
    return out;
}

// Every corner of every face votes, so a vertex used by six faces counts six times. Each component
// of the group must have its face_ids.
geom::Rgb body_colour(const RawMesh& raw, const AnalysisResult& result, const BodyGroup& group) {
    std::vector<geom::Rgb> corners;
    if (!raw.rgb) return geom::DEFAULT_RGB;
    for (int i : group.comp_ids)
        for (auto f : *result.components.at(std::size_t(i)).face_ids)
            if (f >= 0 && f < raw.F.rows())
                for (int c = 0; c < 3; ++c) corners.push_back((*raw.rgb)[std::size_t(raw.F(f, c))]);
    return most_frequent_rgb(corners);
}

BodyExport write_bodies_by_colour(const RawMesh& raw, const AnalysisResult& result, const std::vector<BodyGroup>& groups,
                                  const std::vector<std::size_t>& selected, const fs::path& results_dir,
                                  const std::string& stem, const std::optional<PaintSource>& paint) {
    BodyExport out;
    for (std::size_t k = 1; k <= selected.size(); ++k) {
        try {
            const BodyGroup& group = groups.at(selected[k - 1]);
            std::string folder_name, base, ext;
            if (raw.has_colors()) {
                // For a red body with stem part at position 2, the folder is 255_0_0 and the base
                // name 255_0_0_part_002. The position runs over the whole selection and does not
                // restart per folder.
                const geom::Rgb rgb = body_colour(raw, result, group);
                folder_name = std::to_string(rgb[0]) + "_" + std::to_string(rgb[1]) + "_" + std::to_string(rgb[2]);
                base = numbered_base(folder_name + "_" + stem, k);
                ext = "ply";
            } else {
                folder_name = "uncolored";
                base = numbered_base(stem, k);
                ext = "stl";
            }
            const fs::path folder = results_dir / folder_name;
            make_dirs(folder);
            out.written.push_back(write_body_file(raw, result.components, group.comp_ids, free_target(folder, base, ext), paint));
        } catch (const std::exception& e) {
            log().error("Failed to export color-sorted body ", k, ": ", e.what());
            out.failures.push_back(std::to_string(k) + ": " + e.what());
        }
    }
    return out;
}

// Invalid requests return early with the outcome as constructed, before any file is touched: an
// index out of range, or a component without face_ids.
DeleteOutcome delete_component(const RawMesh& raw, const AnalysisResult& result, int comp, const fs::path& source,
                               const std::optional<PaintSource>& paint) {
    DeleteOutcome out;
    const auto& comps = result.components;
    if (comps.empty() || comp < 0 || std::size_t(comp) >= comps.size()) return out;
    for (const auto& c : comps)
        if (!c.face_ids) return out;
    const auto& focused = comps[std::size_t(comp)];
    // Deleting an outer skin takes the cavities it hosts along, as they would otherwise stay
    // behind without their surrounding body. If 0 is a skin, 1 a cavity hosted by 0 and 2 another
    // skin, deleting 0 removes {0, 1}, while deleting 1 removes only {1}.
    const bool skin = !focused.is_cavity && !focused.is_residue;
    std::vector<int> removed{comp}, kept;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (int(i) == comp) continue;
        if (skin && comps[i].is_cavity && comps[i].host == comp)
            removed.push_back(int(i));
        else
            kept.push_back(int(i));
    }
    // Decided before archiving, so a request that would leave an empty body changes nothing on
    // disk.
    if (kept.empty()) {
        out.status = DeleteOutcome::Status::nothing_left;
        return out;
    }
    std::string stem = source.stem().string();
    if (stem.empty()) stem = "model";
    const std::string ext = body_extension(raw);
    const fs::path folder = source.parent_path();
    // A failed archive is only logged and the deletion goes on. free_target runs afterwards and so
    // sees the folder as this step left it.
    try {
        out.archived = archive_source(source);
    } catch (const std::exception& e) {
        log().error("Archiving ", source.filename().string(), " failed: ", e.what());
    }
    // Of the three file steps, only this one ends the operation as write_failed.
    try {
        out.kept = write_body_file(raw, comps, kept, free_target(folder, stem, ext), paint);
    } catch (const std::exception& e) {
        log().error("Writing the kept body of ", source.filename().string(), " failed: ", e.what());
        out.status = DeleteOutcome::Status::write_failed;
        out.error = e.what();
        return out;
    }
    // The removed part is an extra copy: if writing it fails, the error is logged and the outcome
    // is still done.
    try {
        const fs::path backup = folder / std::string(paint::BACKUP_DIR);
        make_dirs(backup);
        out.removed = write_body_file(raw, comps, removed, free_target(backup, stem + "_removed", ext), paint);
    } catch (const std::exception& e) {
        log().error("Writing the removed body failed: ", e.what());
    }
    out.status = DeleteOutcome::Status::done;
    return out;
}

}  // namespace morcela::analyse
