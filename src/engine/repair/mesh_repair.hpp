#pragma once

// The program's own mesh repair: one mesh file in, split into its connected pieces, each piece
// repaired by itself, one mesh file out. Runs in the repair child process.

#include "geom/indexed_mesh.hpp"
#include "repair/repair_mode.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::repair {

// Smallest kept piece of "soft" and smallest cavity, in triangles.
inline constexpr int MIN_COMPONENT_FACES = 50;
// Prefix of the progress lines printed on standard output.
inline constexpr std::string_view PROGRESS_MARKER = "__MORCELA_PROGRESS__";
inline constexpr std::string_view RESULT_MARKER = "__MORCELA_RESULT__";

using RepairProgress = std::function<void(int pct, const std::string& detail)>;
// (context, text) -> the text in the user's language.
using Translator = std::function<std::string(std::string_view context, std::string_view text)>;

struct RepairOptions {
    RepairMode mode = RepairMode::soft;
    bool remove_small_components = true;  // "soft": drop pieces under min_component_faces
    int min_component_faces = MIN_COMPONENT_FACES;
    bool emit_progress = false;           // without a callback: progress marker lines on stdout
    RepairProgress progress_callback;     // gets every report when set
    Translator translate;                 // texts stay English when unset
};

// A repaired volume may differ from the input's by this fraction.
inline constexpr double REPAIR_VOLUME_TOLERANCE = 0.02;
// A shell of the result counts as a shell of the model from this share of its volume on.
inline constexpr double SHELL_SHARE = 0.001;

// What a repaired mesh must be against the mesh given: closed and manifold, wound outward;
// its volume within REPAIR_VOLUME_TOLERANCE of input_volume, what the input's pieces enclose
// when each is closed (none otherwise); no more shells (of a share of the volume) than the
// input pieces kept unless that volume agrees; no more crossing face pairs than the input had
// (shells without volume left out).
struct RepairCheck {
    bool ok = true;
    std::string failure;  // what failed first, in English
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};
RepairCheck check_repaired(const geom::IndexedMesh& input, const geom::IndexedMesh& output, long long kept_pieces,
                           std::optional<double> input_volume);

// What a closed, consistently wound piece encloses, negative for a cavity (whichever way it
// is wound); none for an open one.
std::optional<double> enclosed_volume(const geom::IndexedMesh& piece, bool cavity);

// Whether two meshes hold the same triangles, wound the same way, in any order.
bool same_triangles(const geom::IndexedMesh& a, const geom::IndexedMesh& b);

// Repairs input_path into output_path (format by its extension). Never throws: a failure is
// (false, details with "error"), and then nothing is written. The result is checked
// (check_repaired): a failed check is a failure whose details hold "check". A repair that
// changes nothing writes nothing and answers (true, details with "unchanged": true).
std::pair<bool, nlohmann::ordered_json> repair(const std::filesystem::path& input_path,
                                               const std::filesystem::path& output_path,
                                               const RepairOptions& options = {});

// The mesh of a file, its points welded, several geometries joined. Throws on a bad file.
geom::IndexedMesh _load_mesh(const std::filesystem::path& path);

// Per piece of a largest-first list: a closed, inward piece of min_faces or more lying in the
// box of an earlier piece.
std::vector<bool> _cavity_flags(const std::vector<geom::IndexedMesh>& pieces, int min_faces = MIN_COMPONENT_FACES);

// The pieces of a mesh (joined through shared edges), largest first.
std::vector<geom::IndexedMesh> split_pieces(const geom::IndexedMesh& mesh);

// Per-piece repairs: the rebuild (none when it gives nothing), the conservative clean-up, and
// the clean-up used when the rebuild gives nothing.
std::optional<geom::IndexedMesh> _meshfix_piece(const geom::IndexedMesh& piece);
geom::IndexedMesh _mechanical_piece(const geom::IndexedMesh& piece);
geom::IndexedMesh _fallback_piece(const geom::IndexedMesh& piece);

// "1,234,567".
std::string grouped(long long value);

}  // namespace morcela::repair
