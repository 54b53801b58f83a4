#pragma once

// The fine display of one painted mesh, derived away from the interface: provenance, paint
// table, the table's fine render, the geometric guard, the transform estimate and the piece's
// own render. Failures come back as values, never as exceptions.

#include "paint/fine_render.hpp"
#include "paint/piece_fine.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace morcela::paint {

struct FinePayload {
    std::string mesh_path;
    std::shared_ptr<const FineSoup> polydata;  // may be the table's render itself: read-only
    bool from_cache = false;                   // the table's render, shown unchanged
    bool cancelled = false;
    std::optional<std::string> error;
    std::optional<std::string> key;  // batch results: the caller's key
};

struct FinePayloadOptions {
    std::optional<std::filesystem::path> project_dir;
    int detail_divisor = DETAIL_DIVISOR;
    std::optional<std::size_t> expected_faces;
    ProgressCallback progress;         // full build of the table's render
    CancelProbe should_cancel;
    bool build_if_missing = true;      // false: memory or disk cache only
    ProgressCallback derive_progress;  // the piece derivation
};

// work: a private copy of the mesh as shown (never read from the file); null for none.
FinePayload compute_fine_payload(const std::filesystem::path& mesh_path, const PieceMesh* work,
                                 const FinePayloadOptions& options = {});

}  // namespace morcela::paint
