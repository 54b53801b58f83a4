#pragma once

// One Simplify run on a body file: read, decimate (by colour group for a coloured body), carry
// the colours and the paint table, count flipped normals, write the new body beside the input
// under its -SIM name. The input is never modified.

#include "geom/sewing.hpp"
#include "simplify/sm_isolated.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::simplify {

struct SimplifyOptions {
    std::filesystem::path input_path;
    double target_reduction = 0.5;     // share of triangles removed, clamped to 0.01 .. 0.99
    bool volume_preservation = true;   // in-process fallback only
    bool check_flipped = true;
    std::optional<geom::SewnArrays> arrays;  // the displayed sewn mesh of an STL body
    std::filesystem::path program;           // the executable run as the decimation child
    std::vector<std::string> arguments;
};

struct SimplifyResult {
    bool ok = false;
    bool cancelled = false;  // stopped at a cancel request, nothing written
    std::optional<std::filesystem::path> output;
    long long n_cells_before = 0, n_points_before = 0;
    long long n_cells_after = 0, n_points_after = 0;
    double actual_reduction = 0.0;
    long long flipped_faces = 0;
    bool flipped_warning = false;
    long long duplicates_removed = 0;
    long long duplicate_folds = 0;
    std::optional<std::string> error;  // translated
    bool damaged_hint = false;
    std::string engine;
};

// (context, text) -> the text in the user's language.
using Translator = std::function<std::string(std::string_view context, std::string_view text)>;

struct SimplifyHooks {
    std::function<void(int pct, const std::string& text)> progress;  // pct -1: busy
    std::function<bool()> cancelled;
    Translator translate;  // English when unset
};

double clamp_reduction(double reduction);

// Never throws; the record says how the run ended.
SimplifyResult run_simplify(SimplifyOptions options, const SimplifyHooks& hooks);

}  // namespace morcela::simplify
