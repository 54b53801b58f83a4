/*
 * Works out what to draw for one painted mesh: it reads the mesh's sidecar, finds the paint table,
 * gets that table's fine render and checks that the mesh lies on the table before using it. A mesh
 * that is the whole unmoved table shares the table's render; anything else gets its own render
 * derived from it. Each early exit in derive leaves an error or the cancelled flag in the payload,
 * and compute_fine_payload turns exceptions into errors as well.
 */
#include "paint/fine_payload.hpp"

#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_layer.hpp"

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.fine_payload"); }

// A failed write is only logged: the mapping is already in memory, so the display goes on and a
// later call can work it out again.
void persist_sidecar(const fs::path& mesh_path, const std::vector<std::int32_t>& src,
                     const std::optional<Eigen::Matrix4d>& xform) {
    try {
        io::write_sidecar(mesh_path, src, std::nullopt, xform);
    } catch (const std::exception& error) {
        logger().warning("Sidecar of ", mesh_path.string(), " not written: ", error.what());
    }
}

bool cancel_asked(const FinePayloadOptions& o) { return o.should_cancel && o.should_cancel(); }

void derive(FinePayload& payload, const fs::path& mesh_path, const PieceMesh* work, const FinePayloadOptions& o) {
    std::optional<std::vector<std::int32_t>> src = io::load_sidecar(mesh_path);
    std::optional<Eigen::Matrix4d> xform = src ? io::load_sidecar_xform(mesh_path) : std::nullopt;
    // With a face count from the caller, a stale sidecar is refused here, before the costly build.
    if (src && o.expected_faces && src->size() != *o.expected_faces) {
        payload.error = "sidecar out of sync (" + std::to_string(src->size()) + " faces vs " +
                        std::to_string(*o.expected_faces) + " in mesh)";
        return;
    }
    const auto table_file = find_paint_table(mesh_path, o.project_dir);
    if (!table_file) {
        payload.error = "paint table not found";
        return;
    }
    std::optional<TableFine> fine;
    if (o.build_if_missing) {
        try {
            fine = get_table_fine(*table_file, o.detail_divisor, o.progress, o.should_cancel);
        } catch (const Cancelled&) {
            // Cancelling is an outcome of its own, so error stays empty.
            payload.cancelled = true;
            return;
        }
    } else {
        fine = peek_table_fine(*table_file, o.detail_divisor);
        if (!fine) {
            payload.error = "fine cache not built yet";
            return;
        }
    }
    if (!fine || !fine->render || fine->render->src_of_fine.empty()) {
        payload.error = "empty fine polydata";
        return;
    }
    // Tested only after the table's render was obtained: a call without a mesh still leaves that
    // render cached.
    if (!work) {
        payload.error = "no working polydata";
        return;
    }
    const PaintTable& table = *fine->table;
    if (!src) {
        // Without a sidecar, the one mapping that can be assumed is face i on row i, which needs
        // as many faces as rows.
        if (work->face_count() != table.rows()) {
            payload.error = "no sidecar";
            return;
        }
        std::vector<std::int32_t> identity(table.rows());
        for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::int32_t>(i);
        if (!piece_matches_table(*work, identity, table)) {
            const auto m = estimate_body_transform(*work, identity, table);
            // An estimate is a guess until the guard passes with it, so it is tested before being
            // kept or written.
            if (!m || !piece_matches_table(*work, identity, table, 64, 0.1, m)) {
                payload.error = "no sidecar (and body != table)";
                return;
            }
            xform = m;
        }
        persist_sidecar(mesh_path, identity, xform);
        src = std::move(identity);
    }
    if (work->face_count() != src->size()) {
        payload.error = "sidecar out of sync (" + std::to_string(src->size()) + " vs " +
                        std::to_string(work->face_count()) + " faces displayed)";
        return;
    }
    // The transform in hand may be missing or out of date, for instance after the body was moved,
    // so one new estimate is tried before giving up.
    if (!piece_matches_table(*work, *src, table, 64, 0.1, xform)) {
        const auto m = estimate_body_transform(*work, *src, table);
        if (!m || !piece_matches_table(*work, *src, table, 64, 0.1, m)) {
            payload.error = "geometry differs from paint table (transformed body?)";
            return;
        }
        xform = m;
        persist_sidecar(mesh_path, *src, xform);
    }
    if (cancel_asked(o)) {
        payload.cancelled = true;
        return;
    }
    if (is_identity_src(*src, static_cast<std::int64_t>(table.rows())) && !xform) {
        // Aliasing pointer: it points at the soup but owns the whole FineRender, which therefore
        // lives as long as the payload.
        payload.polydata = std::shared_ptr<const FineSoup>(fine->render, &fine->render->soup);
        payload.from_cache = true;
        return;
    }
    auto soup = build_piece_fine_polydata(*work, *src, *fine->render, &table, xform, o.should_cancel, o.derive_progress);
    if (!soup) {
        // A null soup does not say why, so the probe is asked again to tell a cancel from a
        // failure.
        if (cancel_asked(o)) payload.cancelled = true;
        else payload.error = "piece fine build failed";
        return;
    }
    logger().debug("Fine render of ", mesh_path.string(), ": ", soup->triangles(), " triangles");
    payload.polydata = std::make_shared<const FineSoup>(std::move(*soup));
}

}  // namespace

FinePayload compute_fine_payload(const fs::path& mesh_path, const PieceMesh* work, const FinePayloadOptions& options) {
    FinePayload payload;
    payload.mesh_path = mesh_path.string();
    try {
        derive(payload, mesh_path, work, options);
    } catch (const std::exception& error) {
        logger().warning("Fine paint derivation of ", mesh_path.string(), " failed: ", error.what());
        payload.polydata.reset();
        payload.error = error.what();
    }
    return payload;
}

}  // namespace morcela::paint
