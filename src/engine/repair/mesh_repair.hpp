#pragma once

// The program's own mesh repair: one mesh file in, split into its connected pieces, each piece
// repaired by itself, one mesh file out. Runs in the repair child process.

#include "geom/indexed_mesh.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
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
    std::string mode = "soft";            // "soft" or "mechanical"
    bool remove_small_components = true;  // "soft": drop pieces under min_component_faces
    int min_component_faces = MIN_COMPONENT_FACES;
    bool emit_progress = false;           // without a callback: progress marker lines on stdout
    RepairProgress progress_callback;     // gets every report when set
    Translator translate;                 // texts stay English when unset
};

// Repairs input_path into output_path (format by its extension). Never throws: a failure is
// (false, details with "error"), and then nothing is written.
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
