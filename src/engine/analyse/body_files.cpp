/*
 * Writes chosen faces of a loaded mesh file as new body files, carrying colours and paint
 * provenance along, and moves the source file out of the way. analysis_body_groups decides which
 * components go into one file and rank_groups orders those groups; write_body_file then collects a
 * group's faces and added triangles and hands them to write_faces_file. The RawMesh must come from
 * the file that was analysed, because face numbers index straight into its faces, and the paint
 * source must have one entry for each of them.
 */
#include "analyse/body_files.hpp"

#include "analyse/try_fix.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/mesh_conversion.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <system_error>

namespace morcela::analyse {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.body_files"); }

// The error code overload makes a path that cannot be queried count as no directory instead of
// throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

RawMesh load_raw_mesh(const fs::path& path) {
    RawMesh raw;
    std::vector<geom::Rgb> vertex_rgb;
    geom::IndexedMesh mesh = io::read_mesh(path, {.stl_points = io::StlPoints::PerTriangle, .vertex_rgb = &vertex_rgb});
    raw.V = std::move(mesh.V);
    raw.F = std::move(mesh.F);
    // Colours are kept only when there is exactly one per vertex; write_faces_file looks them up
    // by vertex number without a further check.
    if (!vertex_rgb.empty() && Eigen::Index(vertex_rgb.size()) == raw.V.rows()) raw.rgb = std::move(vertex_rgb);
    return raw;
}

// Prefers the sidecar and falls back to the paint table. Either is accepted only if its face count
// equals face_count, because src_tri is indexed by face number and a different count would pair
// faces with the wrong entries.
std::optional<PaintSource> analysis_paint_source(const fs::path& body, std::int64_t face_count,
                                                 const std::optional<fs::path>& project_dir) {
    if (!io::carries_paint(body) || face_count < 0) return std::nullopt;
    PaintSource out;
    const auto src = io::load_sidecar(body, std::size_t(face_count));
    if (src && std::int64_t(src->size()) == face_count) {
        out.src_tri = *src;
        out.xform = io::load_sidecar_xform(body);
        return out;
    }
    if (src)
        log().warning("Analysis bodies: sidecar of ", body.filename().string(), " out of sync (", src->size(), " entries, ",
                      face_count, " faces), ignored");
    if (const auto table = paint::find_paint_table(body, project_dir)) {
        if (const auto n = paint::table_face_count(*table); n && std::int64_t(*n) == face_count) {
            // The table numbers the file's own faces, so each face maps to itself: 0, 1, 2 and so
            // on. No transform is set in this case.
            out.src_tri.resize(std::size_t(face_count));
            std::iota(out.src_tri.begin(), out.src_tri.end(), 0);
            return out;
        }
    }
    log().info("Analysis bodies: no paint provenance for ", body.filename().string());
    return std::nullopt;
}

// Bodies come first in component order, each followed by its cavities, then the cavities without a
// usable host, one group each; residues are left out. With body 0, cavity 1 hosted by 0, residue
// 2, hostless cavity 3 and body 4 the groups are {0, 1}, {4}, {3}. A single component without
// face_ids rules out the whole grouping.
std::optional<std::vector<BodyGroup>> analysis_body_groups(const AnalysisResult& result) {
    const auto& comps = result.components;
    if (comps.empty()) return std::nullopt;
    for (const auto& c : comps)
        if (!c.face_ids) return std::nullopt;
    std::vector<BodyGroup> groups;
    std::vector<int> group_of(comps.size(), -1);
    // Bodies get their groups in a pass of their own, since a cavity may stand before its host in
    // the list.
    for (std::size_t i = 0; i < comps.size(); ++i)
        if (!comps[i].is_residue && !comps[i].is_cavity) {
            group_of[i] = int(groups.size());
            groups.push_back({{int(i)}, 0});
        }
    std::vector<int> lone;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const auto& c = comps[i];
        if (!c.is_cavity || c.is_residue) continue;
        // group_of is -1 for anything but a body, so a host index that points at a cavity or
        // residue is turned down as well.
        if (c.host && *c.host >= 0 && std::size_t(*c.host) < comps.size() && group_of[std::size_t(*c.host)] >= 0) {
            groups[std::size_t(group_of[std::size_t(*c.host)])].comp_ids.push_back(int(i));
        } else {
            log().info("Analysis bodies: cavity ", i, " has no host body, written on its own");
            lone.push_back(int(i));
        }
    }
    for (int i : lone) groups.push_back({{i}, 0});
    // Counts the file's own faces; added triangles are not included.
    for (auto& g : groups)
        for (int i : g.comp_ids) g.n_faces += std::int64_t(comps[std::size_t(i)].face_ids->size());
    return groups;
}

// Returns positions in groups and leaves the vector itself alone. Face counts 10, 50, 10 give 1,
// 0, 2: ties keep their group order.
std::vector<std::size_t> rank_groups(const std::vector<BodyGroup>& groups) {
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].n_faces > groups[b].n_faces; });
    return order;
}

// ext is given without its dot, as body_extension returns it.
fs::path free_target(const fs::path& folder, const std::string& base, const std::string& ext) {
    return paint::free_path(folder / (base + "." + ext));
}

// Renames part.stl to _part.stl in the same folder. An empty result means the file was not hidden:
// it is absent, already starts with an underscore, its hidden name is taken or the move failed.
std::optional<fs::path> hide_source(const fs::path& source) {
    if (!core::any_exists(source)) return std::nullopt;
    const std::string name = source.filename().string();
    if (name.empty() || name.front() == '_') return std::nullopt;
    const fs::path hidden = source.parent_path() / ("_" + name);
    if (core::any_exists(hidden)) {
        log().info("Not hiding ", name, ": ", hidden.filename().string(), " exists");
        return std::nullopt;
    }
    if (!paint::move_body(source, hidden)) return std::nullopt;
    return hidden;
}

// Unlike hide_source, a failed move throws here; an empty result only means that the source is not
// a regular file.
std::optional<fs::path> archive_source(const fs::path& source) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return std::nullopt;
    const std::string stem = source.stem().string();
    // The source counts as the first of its line only if its stem is already the base stem and the
    // backup folder holds no name starting with that stem plus _original. For part.stl an existing
    // part_original.stl is enough to clear the flag.
    bool first = paint::base_stem(stem) == stem;
    const fs::path backup = source.parent_path() / std::string(paint::BACKUP_DIR);
    if (first && is_dir(backup)) {
        const std::string prefix = stem + "_original";
        for (const auto& entry : fs::directory_iterator(backup, ec))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                first = false;
                break;
            }
    }
    const fs::path dest = paint::backup_destination(source.parent_path(), source, first);
    if (!paint::move_body(source, dest)) throw std::runtime_error("cannot move " + source.filename().string() + " into the backup folder");
    return dest;
}

std::string body_extension(const RawMesh& raw) { return raw.has_colors() ? "ply" : "stl"; }

// Checks the faces, paint size and coordinates before anything is written, so bad input leaves the
// target untouched. Output faces are the kept ones in the order of face_ids, then the added
// triangles; colours and sidecar entries follow the same layout. A coloured mesh is written as PLY
// whatever the target is called, so the extension should come from body_extension.
fs::path write_faces_file(const RawMesh& raw, std::span<const std::int64_t> face_ids,
                          const std::vector<std::array<double, 9>>& added,
                          const std::optional<std::vector<geom::Rgb>>& added_rgb, const fs::path& target,
                          const std::optional<PaintSource>& paint_src) {
    const Eigen::Index nf = raw.F.rows();
    for (auto f : face_ids)
        if (f < 0 || f >= nf) throw std::invalid_argument("a face number is outside the file's faces");
    if (paint_src && Eigen::Index(paint_src->src_tri.size()) != nf)
        throw std::invalid_argument("the paint provenance does not match the file's faces");
    // Used vertices in ascending file order.
    std::vector<std::int32_t> used;
    used.reserve(face_ids.size() * 3);
    for (auto f : face_ids)
        for (int c = 0; c < 3; ++c) used.push_back(raw.F(f, c));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (!used.empty() && (used.front() < 0 || used.back() >= raw.V.rows()))
        throw std::invalid_argument("a face refers to a missing vertex");
    // Every corner looked up is in the sorted list, so the search position is its new number: with
    // used vertices 4, 7, 9, vertex 7 becomes 1.
    const auto local = [&](std::int32_t v) { return int(std::lower_bound(used.begin(), used.end(), v) - used.begin()); };

    const auto n_kept_v = Eigen::Index(used.size());
    const auto n_added = Eigen::Index(added.size());
    geom::IndexedMesh mesh;
    mesh.V.resize(n_kept_v + 3 * n_added, 3);
    mesh.F.resize(Eigen::Index(face_ids.size()) + n_added, 3);
    for (Eigen::Index i = 0; i < n_kept_v; ++i) mesh.V.row(i) = raw.V.row(used[std::size_t(i)]);
    for (std::size_t k = 0; k < face_ids.size(); ++k)
        for (int c = 0; c < 3; ++c) mesh.F(Eigen::Index(k), c) = local(raw.F(face_ids[k], c));
    for (Eigen::Index t = 0; t < n_added; ++t) {
        const auto& tri = added[std::size_t(t)];
        for (int c = 0; c < 3; ++c) {
            // Added triangles get three vertices of their own, after the kept ones. With 100 kept
            // vertices, corner 2 of triangle 1 is vertex 100 + 3 + 2 = 105.
            const Eigen::Index v = n_kept_v + 3 * t + c;
            mesh.V.row(v) << tri[std::size_t(3 * c)], tri[std::size_t(3 * c + 1)], tri[std::size_t(3 * c + 2)];
            mesh.F(Eigen::Index(face_ids.size()) + t, c) = int(v);
        }
    }
    if (!mesh.V.allFinite()) throw std::invalid_argument("a point has a coordinate that is not a finite number");

    if (raw.rgb) {
        std::vector<geom::Rgb> colours;
        colours.reserve(std::size_t(mesh.V.rows()));
        // One colour per output vertex, pushed in the order the vertices were laid out above.
        for (auto v : used) colours.push_back((*raw.rgb)[std::size_t(v)]);
        if (n_added > 0) {
            // Added colours are per triangle and apply to all three corners. If their count does
            // not match the triangles, the commonest colour among the kept vertices is used for
            // all of them.
            const bool own = added_rgb && Eigen::Index(added_rgb->size()) == n_added;
            const geom::Rgb body = own ? geom::Rgb{} : most_frequent_rgb(colours);
            for (Eigen::Index t = 0; t < n_added; ++t)
                for (int c = 0; c < 3; ++c) colours.push_back(own ? (*added_rgb)[std::size_t(t)] : body);
        }
        io::write_trimesh_ply_colored(mesh, colours, target);
    } else if (core::is_stl_piece(target)) {
        io::write_stl(target, mesh);
    } else {
        // A PLY without colours: the neutral grey keeps the working PLY format.
        io::write_trimesh_ply_colored(mesh, std::vector<geom::Rgb>(std::size_t(mesh.V.rows()), geom::DEFAULT_RGB), target);
    }

    if (paint_src) {
        std::vector<std::int32_t> src;
        src.reserve(face_ids.size() + added.size());
        for (auto f : face_ids) src.push_back(paint_src->src_tri[std::size_t(f)]);
        // Added triangles have no source face, but they still need an entry so that the sidecar
        // matches the written face count.
        src.insert(src.end(), added.size(), paint::SRC_NONE);
        io::write_sidecar(target, src, std::nullopt, paint_src->xform);
    } else {
        // A sidecar left from an earlier file of this name would describe other faces.
        io::delete_sidecar(target, false);
    }
    return target;
}

// Joins the components in the order of comp_ids, so a body and its cavities end up in one mesh.
fs::path write_body_file(const RawMesh& raw, const std::vector<MeshComponent>& components, const std::vector<int>& comp_ids,
                         const fs::path& target, const std::optional<PaintSource>& paint_src) {
    std::vector<std::int64_t> faces;
    std::vector<std::array<double, 9>> added;
    std::vector<geom::Rgb> added_rgb;
    bool colours_complete = true;
    for (int i : comp_ids) {
        if (i < 0 || std::size_t(i) >= components.size()) throw std::invalid_argument("no such component");
        const auto& c = components[std::size_t(i)];
        if (!c.face_ids) throw std::invalid_argument("a component lacks its face numbers");
        faces.insert(faces.end(), c.face_ids->begin(), c.face_ids->end());
        if (c.added_tris && !c.added_tris->empty()) {
            added.insert(added.end(), c.added_tris->begin(), c.added_tris->end());
            if (c.added_rgb && c.added_rgb->size() == c.added_tris->size()) {
                added_rgb.insert(added_rgb.end(), c.added_rgb->begin(), c.added_rgb->end());
            } else {
                log().info("Analysis bodies: component ", i, " has ", c.added_tris->size(),
                           " added triangle(s) without colours, body colour used");
                // One component without matching colours gives up the added colours of the whole
                // file: the joined list would be shorter than the triangles and no longer line up
                // with them.
                colours_complete = false;
            }
        }
    }
    return write_faces_file(raw, faces, added, colours_complete ? std::optional(added_rgb) : std::nullopt, target, paint_src);
}

}  // namespace morcela::analyse
