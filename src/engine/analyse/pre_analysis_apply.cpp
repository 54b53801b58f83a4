/*
 * Turns a triage into new STL files and moves the original body into the backup folder. pre_groups
 * gives each piece a group number, or -1 for removal, and write_pre_apply carries this over to the
 * faces through their labels. The disk work follows an order that can be rolled back: new files
 * under temporary names, then the body into the backup, then the renames. Caches and the file of
 * removed fragments come last, and a failure there is only logged.
 */
#include "analyse/pre_analysis_apply.hpp"

#include "core/log.hpp"
#include "io/sew_cache.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace morcela::analyse {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.pre_analysis_apply"); }

// The triangles `ids` of the sewn arrays on their own used points (ascending point number).
geom::SewnArrays subset(std::span<const float> points, std::span<const std::int64_t> faces,
                        const std::vector<std::size_t>& ids) {
    // Sorted and without duplicates, this list is also the renumbering: a vertex's new number is
    // its position. For a face 7, 2, 9 it holds 2, 7, 9 and the face becomes 1, 0, 2, with its
    // winding unchanged.
    std::vector<std::int64_t> used;
    used.reserve(ids.size() * 3);
    for (const auto f : ids)
        for (int k = 0; k < 3; ++k) used.push_back(faces[3 * f + std::size_t(k)]);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    geom::SewnArrays out;
    out.points.reserve(used.size() * 3);
    for (const auto v : used)
        for (int d = 0; d < 3; ++d) out.points.push_back(points[std::size_t(v) * 3 + std::size_t(d)]);
    out.faces.reserve(ids.size() * 3);
    for (const auto f : ids)
        for (int k = 0; k < 3; ++k)
            out.faces.push_back(std::lower_bound(used.begin(), used.end(), faces[3 * f + std::size_t(k)]) - used.begin());
    return out;
}

// The mesh stores vertex numbers as int. subset has renumbered them from 0, so they only need to
// cover the points of this part.
geom::IndexedMesh to_mesh(const geom::SewnArrays& a) {
    geom::IndexedMesh m;
    m.V.resize(Eigen::Index(a.num_points()), 3);
    for (std::size_t i = 0; i < a.points.size(); ++i) m.V(Eigen::Index(i / 3), Eigen::Index(i % 3)) = a.points[i];
    m.F.resize(Eigen::Index(a.num_faces()), 3);
    for (std::size_t i = 0; i < a.faces.size(); ++i) m.F(Eigen::Index(i / 3), Eigen::Index(i % 3)) = int(a.faces[i]);
    return m;
}

// The error code overload keeps a failed removal from throwing, so this can be used during
// clean-up and inside a catch block.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A stale provenance sidecar would be taken for the new file's paint.
void drop_stale_sidecar(const fs::path& body) {
    try {
        remove_quietly(io::sidecar_path(body));
    } catch (...) {
    }
}

}  // namespace

std::optional<PreAction> pre_action_from_key(const std::string& key) {
    if (key == "per_body") return PreAction::per_body;
    if (key == "one_file") return PreAction::one_file;
    if (key == "keep_all") return PreAction::keep_all;
    return std::nullopt;
}

// Under per_body, group k is the k-th body, largest diagonal first, and each shell joins the group
// of its host. With bodies 4 and 0 and shell 7 hosted by 0, piece 4 gets group 0 while pieces 0
// and 7 get group 1. Pieces left at -1 are removed.
PreGroups pre_groups(const PreAnalysisResult& r, const Triage& t, PreAction action, const HostTest& host_of) {
    PreGroups g;
    const auto np = std::size_t(std::max<std::int64_t>(r.n_pieces, 0));
    if (t.kept.size() != np) throw std::invalid_argument("the triage does not match the pieces");
    g.piece_group.assign(np, -1);
    if (action == PreAction::keep_all) return g;
    if (action == PreAction::one_file) {
        for (std::size_t p = 0; p < np; ++p)
            if (t.kept[p]) g.piece_group[p] = 0;
        g.n_groups = 1;
        return g;
    }
    for (std::size_t k = 0; k < t.bodies.size(); ++k) g.piece_group[std::size_t(t.bodies[k])] = std::int64_t(k);
    g.n_groups = std::int64_t(t.bodies.size());
    // A copy with optional values, so the host test can replace a provisional host or leave a
    // shell with none.
    std::map<std::int64_t, std::optional<std::int64_t>> hosts(t.hosts.begin(), t.hosts.end());
    // Only shells with several candidates need the costly test, so the progress total counts just
    // those.
    int total = 0;
    for (const auto& [shell, cands] : t.candidates) total += cands.size() > 1;
    int done = 0;
    for (const auto& [shell, cands] : t.candidates) {
        if (cands.size() <= 1 || !hosts.contains(shell)) continue;
        // Without a host test, the bounding-box choice from the triage stands.
        hosts[shell] = host_of ? host_of(shell, cands, ++done, total) : hosts[shell];
    }
    for (const auto& [shell, host] : hosts) {
        if (!host) {
            // Numbered after the bodies, so their file numbers do not shift: with two bodies, the
            // first such shell gets group 2.
            g.piece_group[std::size_t(shell)] = g.n_groups++;
            ++g.shells_without_host;
            log().warning("Inner shell ", shell, " has no host body: it gets a file of its own");
        } else if (*host >= 0 && std::size_t(*host) < np) {
            g.piece_group[std::size_t(shell)] = g.piece_group[std::size_t(*host)];  // -1 for a dropped body
        }
    }
    return g;
}

PreApplyGate pre_apply_gate(const Triage& t, PreAction action) {
    if (t.bodies.empty()) return PreApplyGate::no_large_body;
    // With no debris, applying would change nothing if the result is a single file anyway. Several
    // bodies under per_body still go ahead, because they are to be split.
    if (t.n_debris == 0 && (action == PreAction::one_file || t.bodies.size() == 1)) return PreApplyGate::nothing_to_remove;
    return PreApplyGate::go;
}

// Groups count from 0 and file names from 1, padded to three digits: group 0 gives stem_001 and
// group 1234 gives stem_1235.
std::string pre_file_base(const std::string& stem, PreAction action, std::int64_t group) {
    if (action == PreAction::one_file) return stem;
    char digits[32];
    std::snprintf(digits, sizeof digits, "_%03lld", static_cast<long long>(group + 1));
    return stem + digits;
}

// Failures are reported in the outcome's error. As long as no new file has its final name, a
// failure removes the temporaries and tries to bring the body back.
PreApplyOutcome write_pre_apply(const PreApplyRequest& q, const PreApplyProgress& progress) {
    PreApplyOutcome out;
    std::vector<fs::path> temporaries;
    const auto drop_temporaries = [&] {
        for (const auto& p : temporaries) remove_quietly(p);
    };
    try {
        const std::size_t m = q.faces.size() / 3;
        if (q.labels.size() != m) throw std::invalid_argument("one piece label per face is needed");
        if (q.groups.n_groups < 0) throw std::invalid_argument("negative group count");
        const auto& piece_group = q.groups.piece_group;
        const fs::path folder = q.body_path.parent_path();
        std::string stem = q.body_path.stem().string();
        if (stem.empty()) stem = "model";

        // Faces are collected per group in file order, and every label and group number is checked
        // before anything is written.
        std::vector<std::vector<std::size_t>> group_faces(std::size_t(q.groups.n_groups));
        std::vector<std::size_t> removed;
        for (std::size_t f = 0; f < m; ++f) {
            const auto piece = q.labels[f];
            if (piece < 0 || std::size_t(piece) >= piece_group.size()) throw std::invalid_argument("a piece label is out of range");
            const auto g = piece_group[std::size_t(piece)];
            if (g < 0)
                removed.push_back(f);
            else if (g < q.groups.n_groups)
                group_faces[std::size_t(g)].push_back(f);
            else
                throw std::invalid_argument("a group number is out of range");
        }

        // Every new file first, under a temporary name beside the body.
        std::vector<std::pair<std::size_t, geom::SewnArrays>> parts;
        const int total = int(group_faces.size());
        for (std::size_t g = 0; g < group_faces.size(); ++g) {
            // An empty group gets no file, but its number stays used, so the other names do not
            // move up.
            if (group_faces[g].empty()) continue;
            const auto base = pre_file_base(stem, q.action, std::int64_t(g));
            // The percentage runs from 5 up to 90: with four groups, the third (g = 2) reports 5 +
            // 42 = 47.
            if (progress)
                progress(PreApplyStep::writing, int(g) + 1, total, base + ".stl", 5 + int(85 * g / std::max<std::size_t>(1, group_faces.size())));
            auto arrays = subset(q.points, q.faces, group_faces[g]);
            const auto temporary = paint::free_path(folder / ("~" + base + ".pre_analysis.stl"));
            // Noted before writing, so a half-written file is removed too if write_stl throws.
            temporaries.push_back(temporary);
            io::write_stl(temporary, to_mesh(arrays));
            parts.emplace_back(g, std::move(arrays));
        }
        // Reached when every face is marked for removal, as after keep_all, and the body has not
        // been touched yet.
        if (parts.empty()) {
            out.error = "no file was created";
            return out;
        }

        // Then the body into the backup folder.
        const fs::path backup = paint::backup_destination(folder, q.body_path, stem == paint::base_stem(stem));
        if (!paint::move_body(q.body_path, backup)) {
            drop_temporaries();
            out.error = "the body file could not be moved into the backup folder";
            return out;
        }
        out.archived = std::pair{q.body_path, backup};

        // Then the new files under their names; a failed rename puts everything back.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The name is chosen only after the body has moved away, so a single file from an .stl
            // body can take over its name. Entry i of parts, temporaries and written belongs to
            // the same group.
            const auto target = paint::free_path(folder / (pre_file_base(stem, q.action, std::int64_t(parts[i].first)) + ".stl"));
            std::error_code ec;
            fs::rename(temporaries[i], target, ec);
            if (ec) {
                for (const auto& done : out.written) remove_quietly(done);
                // Files already renamed no longer exist under their temporary names, and removing
                // a missing file does no harm.
                drop_temporaries();
                if (!paint::move_body(backup, q.body_path)) log().warning("The body stays in the backup folder: ", backup.string());
                out.written.clear();
                out.archived.reset();
                out.error = ec.message();
                return out;
            }
            drop_stale_sidecar(target);
            out.written.push_back(target);
        }
        temporaries.clear();

        // The cache is an extra: if one cannot be written, its body file stays and the loop goes
        // on.
        for (std::size_t i = 0; i < parts.size() && q.cache_hint; ++i) {
            try {
                const auto cache = io::write_cache(*q.cache_hint, out.written[i], parts[i].second);
                log().info("Sewn cache written for ", out.written[i].filename().string(), ": ", cache.filename().string());
            } catch (const std::exception& e) {
                log().warning("No sewn cache for ", out.written[i].filename().string(), ": ", e.what());
            }
        }

        // Set before saving, so the count is reported even if the fragment file cannot be written;
        // removed_file is set only on success.
        out.removed_tris = std::int64_t(removed.size());
        if (!removed.empty()) {
            if (progress) progress(PreApplyStep::saving_fragments, 0, 0, "", 92);
            try {
                const auto target = paint::free_path(folder / paint::BACKUP_DIR / (stem + "_removed.stl"));
                io::write_stl(target, to_mesh(subset(q.points, q.faces, removed)));
                drop_stale_sidecar(target);
                out.removed_file = target;
            } catch (const std::exception& e) {
                log().warning("The removed fragments were not saved: ", e.what());
            }
        }
        return out;
    } catch (const std::exception& e) {
        drop_temporaries();
        // The body was moved but no new file took its place, so it is brought back; archived stays
        // set if that fails and still tells where the body is.
        if (out.archived && out.written.empty()) {
            if (paint::move_body(out.archived->second, out.archived->first)) out.archived.reset();
        }
        if (out.written.empty()) {
            out.error = e.what();
            log().warning("Pre-analysis apply failed: ", e.what());
        } else {
            log().warning("Pre-analysis apply: ", e.what());
        }
        return out;
    }
}

}  // namespace morcela::analyse
