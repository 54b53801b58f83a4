/*
 * Turns the selection into border loops and keeps one parameter entry per loop, found again by its
 * centroid. The selected faces become a compact mesh, boundary detection runs on that mesh, and
 * each loop's mean point serves as its key into state.loop_params. seed_loop_entries fills in
 * defaults, upsert_loop_params writes the panel's values into the framed loop's entry, and
 * framed_entry and effective_loop_mode read them back. The framed loop is held in the session
 * state as an index and a centroid, which have to be set together.
 */
#include "extract/border_navigation.hpp"

#include "extract/ring_extraction.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_selector.hpp"

#include <unordered_map>

namespace morcela::extract_ui {

namespace {
constexpr double SAME_CENTROID_MM = 1e-6;
}

geom::IndexedMesh selected_faces_mesh(const smart_select::SmartSelector& s) {
    geom::IndexedMesh mesh;
    std::unordered_map<int, int> index;
    std::vector<int> faces;
    faces.reserve(s._sel.size());
    for (smart_select::FaceId f : s._sel)
        if (f >= 0 && f < s._faces.rows()) faces.push_back(static_cast<int>(f));
    // Sorting makes the mesh rows follow ascending face ids, whatever order _sel yields them in.
    std::sort(faces.begin(), faces.end());
    mesh.F.resize(static_cast<Eigen::Index>(faces.size()), 3);
    std::vector<int> points;
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            const int v = s._faces(faces[i], c);
            // The first sight of a vertex gives it the next free row; later sights reuse that row.
            // Faces (7,9,4) and (9,4,2) give points 7,9,4,2 and rows (0,1,2) and (1,2,3).
            auto [it, fresh] = index.emplace(v, static_cast<int>(points.size()));
            if (fresh) points.push_back(v);
            mesh.F(static_cast<Eigen::Index>(i), c) = it->second;
        }
    mesh.V.resize(static_cast<Eigen::Index>(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i] >= 0 && points[i] < s._pts.rows()) mesh.V.row(static_cast<Eigen::Index>(i)) = s._pts.row(points[i]);
    return mesh;
}

std::vector<Eigen::MatrixX3d> selection_border_loops(const smart_select::SmartSelector& s) {
    std::vector<Eigen::MatrixX3d> out;
    if (s._sel.empty()) return out;
    const geom::IndexedMesh mesh = selected_faces_mesh(s);
    const smart_select::PointArray points = mesh.V;
    const smart_select::FaceArray faces = mesh.F.cast<std::int32_t>();
    for (const smart_select::BoundaryLoop& loop : smart_select::detect_boundary_loops(points, faces))
        if (loop.points.rows() >= 3) out.emplace_back(loop.points);
    return out;
}

Eigen::Vector3d loop_centroid(const Eigen::MatrixX3d& pts) {
    if (pts.rows() == 0) return Eigen::Vector3d::Zero();
    return pts.colwise().mean().transpose();
}

int next_loop_index(int current, int delta, int count) {
    if (count <= 0) return -1;
    // The remainder in C++ takes the sign of the dividend, so a step back from the first loop
    // needs the correction below: current 0, delta -1, count 5 gives -1, then 4.
    const int idx = (current + delta) % count;
    return idx < 0 ? idx + count : idx;
}

// The pointer aims into the vector, so it holds only until the vector next grows.
extract::LoopParams* entry_at(std::vector<extract::LoopParams>& entries, const Eigen::Vector3d& c) {
    for (extract::LoopParams& e : entries)
        if ((e.centroid - c).norm() <= SAME_CENTROID_MM) return &e;
    return nullptr;
}

bool inner_kind(const std::string& kind) {
    return kind == "inner" || kind == "head" || kind == "body" || kind == "island";
}

void seed_loop_entries(ExtractSessionState& state, const std::vector<Eigen::MatrixX3d>& loops,
                       const std::vector<std::string>& kinds) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const Eigen::Vector3d c = loop_centroid(loops[i]);
        extract::LoopParams* entry = entry_at(state.loop_params, c);
        // A depth marks an entry as already set up, so edited values survive repeated seeding. An
        // entry holding only a centroid is still filled.
        if (entry && entry->depth) continue;
        const bool inner = i < kinds.size() && inner_kind(kinds[i]);
        const double depth = inner ? extract::INNER_DEPTH_MM : state.interlock_depth;
        // Conicity is the shrinkage in percent: a scale of 0.9 would give 10.
        const double conicity = inner ? (1.0 - extract::INNER_SCALE) * 100.0 : state.interlock_conicity;
        const bool swap = inner ? extract::INNER_SWAP : state.interlock_swap_side;
        if (!entry) {
            state.loop_params.emplace_back();
            // Taken after the append, which may have moved the storage.
            entry = &state.loop_params.back();
            entry->centroid = c;
        }
        entry->depth = depth;
        entry->conicity = conicity;
        entry->swap = swap;
    }
}

void upsert_loop_params(ExtractSessionState& state, const std::optional<extract::FillMode>& mode) {
    if (!state.loop_nav_centroid || state.loop_nav_idx < 0) return;
    extract::LoopParams* entry = entry_at(state.loop_params, *state.loop_nav_centroid);
    if (!entry) {
        state.loop_params.emplace_back();
        entry = &state.loop_params.back();
        entry->centroid = *state.loop_nav_centroid;
    }
    entry->depth = state.interlock_depth;
    entry->conicity = state.interlock_conicity;
    entry->swap = state.interlock_swap_side;
    entry->tenon = state.tenon_enabled;
    entry->tenon_size = static_cast<double>(state.tenon_size_pct);
    entry->tenon_invert = state.tenon_invert;
    // A plain parameter edit passes no mode, so the curve keeps the type of cut it already had.
    if (mode) entry->mode = *mode;
}

const extract::LoopParams* framed_entry(const ExtractSessionState& state) {
    if (!state.loop_nav_centroid) return nullptr;
    // The centroid given twice: a two-point loop, so the lookup's tolerance is 1 mm.
    Eigen::MatrixX3d two(2, 3);
    two.row(0) = state.loop_nav_centroid->transpose();
    two.row(1) = state.loop_nav_centroid->transpose();
    return extract::loop_params_for(state.loop_params, two);
}

std::string effective_loop_mode(const ExtractSessionState& state, const Eigen::MatrixX3d& pts) {
    if (const extract::LoopParams* e = extract::loop_params_for(state.loop_params, pts); e && e->mode)
        return extract::fill_mode_name(*e->mode);
    return state.fill_mode.empty() ? std::string("interlocking") : state.fill_mode;
}

}  // namespace morcela::extract_ui
