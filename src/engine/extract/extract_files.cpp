/*
 * Picks free file names, cuts coloured or plain sub-meshes out of a larger mesh and writes meshes
 * with their provenance sidecars. Face ids are put in ascending order before a sub-mesh is built,
 * so its colours, source triangles and faces share one order, which the sidecar relies on.
 * Choosing a name does not reserve it: a caller has to write the file before asking for the next
 * name.
 */
#include "extract/extract_files.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/point_merge.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <unordered_map>

namespace morcela::extract {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_files"); }

// Pads to three digits without cutting longer numbers: 7 gives "007", 1234 gives "1234".
std::string numbered(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", n);
    return buf;
}

std::vector<smart_select::FaceId> ascending(std::span<const smart_select::FaceId> ids) {
    std::vector<smart_select::FaceId> out(ids.begin(), ids.end());
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
}

// Makes a colour usable as a map key, red in the highest bits: (1, 2, 3) packs to 66051.
std::uint32_t pack(const geom::Rgb& c) { return (std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2]; }

}  // namespace

fs::path next_incremental_path(const fs::path& folder, const std::string& stem, const std::string& suffix,
                               int max_number) {
    for (int n = 1; n <= max_number; ++n) {
        fs::path candidate = folder / (stem + "_" + numbered(n) + suffix);
        if (!core::any_exists(candidate)) return candidate;
    }
    throw InputError(folder, "every name from " + stem + "_001" + suffix + " to " + stem + "_" +
                                       std::to_string(max_number) + suffix +
                                       " is taken; move or delete some files and try again");
}

std::string base_stem(const fs::path& path) {
    const std::string stem = path.stem().string();
    // "part_0007" has four trailing digits with "_" before them and gives "part"; "part_07" has
    // too few digits and stays. The cast is needed because isdigit is undefined for negative char
    // values.
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    // Nothing left: the stem stays whole.
    if (digits >= 3 && digits + 1 < stem.size() && stem[stem.size() - 1 - digits] == '_')
        return stem.substr(0, stem.size() - 1 - digits);
    return stem;
}

geom::IndexedMesh _build_colored_mesh(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                      std::span<const smart_select::FaceId> face_ids,
                                      const std::vector<geom::Rgb>& face_rgb, const std::vector<std::int32_t>* face_src) {
    const std::vector<smart_select::FaceId> ids = ascending(face_ids);
    // -1 marks an unused point and 0 a used one; the second pass replaces each 0 by its new
    // number. Used points 2, 5 and 9 become 0, 1 and 2.
    std::vector<int> local(std::size_t(pts.rows()), -1);
    for (const auto f : ids)
        for (int k = 0; k < 3; ++k) local[std::size_t(faces(f, k))] = 0;
    int next = 0;
    for (auto& l : local)
        if (l == 0) l = next++;
    geom::IndexedMesh m;
    m.V.resize(next, 3);
    for (std::size_t p = 0; p < local.size(); ++p)
        if (local[p] >= 0) m.V.row(local[p]) = pts.row(Eigen::Index(p));
    m.F.resize(Eigen::Index(ids.size()), 3);
    m.face_rgb.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (int k = 0; k < 3; ++k) m.F(Eigen::Index(i), k) = local[std::size_t(faces(ids[i], k))];
        // Colours are looked up by the id in the full mesh, so face_rgb must cover that mesh, not
        // just the chosen faces; at() throws when it is too short.
        m.face_rgb.push_back(face_rgb.at(std::size_t(ids[i])));
    }
    if (face_src) {
        m.src_tri.reserve(ids.size());
        for (const auto f : ids) m.src_tri.push_back(face_src->at(std::size_t(f)));
    }
    return m;
}

geom::IndexedMesh plain_mesh(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                             std::span<const smart_select::FaceId> face_ids) {
    geom::IndexedMesh m;
    // The whole point array is taken over, so the face rows can be copied without renumbering
    // before the weld.
    m.V = pts;
    m.F.resize(Eigen::Index(face_ids.size()), 3);
    const std::vector<smart_select::FaceId> ids = ascending(face_ids);
    for (std::size_t i = 0; i < ids.size(); ++i) m.F.row(Eigen::Index(i)) = faces.row(ids[i]);
    return geom::weld_identical_points(m);
}

geom::Rgb _dominant_rgb(const std::vector<geom::Rgb>& face_rgb, std::span<const smart_select::FaceId> face_ids) {
    std::unordered_map<std::uint32_t, std::size_t> count;
    for (const auto f : face_ids) ++count[pack(face_rgb.at(std::size_t(f)))];
    if (count.empty()) return geom::DEFAULT_RGB;
    std::uint32_t best = 0;
    std::size_t best_n = 0;
    // The map's iteration order is unspecified; the tie rule makes the result independent of it.
    for (const auto& [value, n] : count)
        if (n > best_n || (n == best_n && value < best)) {
            best = value;
            best_n = n;
        }
    // Each narrowing cast keeps the low 8 bits, which undoes pack.
    return {std::uint8_t(best >> 16), std::uint8_t(best >> 8), std::uint8_t(best)};
}

void _colorize_cap(geom::IndexedMesh& cap, const geom::Rgb& rgb, bool no_provenance) {
    if (cap.num_faces() == 0) return;
    cap.face_rgb.assign(std::size_t(cap.num_faces()), rgb);
    if (no_provenance) cap.src_tri.assign(std::size_t(cap.num_faces()), -1);
}

fs::path _write_piece(const geom::IndexedMesh& mesh, const fs::path& path) {
    if (mesh.has_rgb()) {
        io::write_ply(path, mesh);
    } else if (core::is_ply_piece(path)) {
        // The grey goes on a copy, since the caller's mesh is const and stays without colours.
        geom::IndexedMesh grey = mesh;
        grey.face_rgb.assign(std::size_t(mesh.num_faces()), geom::DEFAULT_RGB);
        io::write_ply(path, grey);
    } else {
        io::write_stl(path, mesh);
    }
    // The mesh is already on disk here, so a sidecar problem must not fail the write. Deleting
    // matters when the name was used before: an old sidecar would assign source triangles to the
    // wrong faces.
    try {
        if (mesh.has_src_tri() && Eigen::Index(mesh.src_tri.size()) == mesh.num_faces())
            io::write_sidecar(path, mesh.src_tri);
        else
            io::delete_sidecar(path, false);
    } catch (const std::exception& e) {
        logger().warning("sidecar of ", path.string(), " not updated: ", e.what());
    }
    return path;
}

}  // namespace morcela::extract
