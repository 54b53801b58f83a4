#pragma once

// Importing 3MF packages (slicer projects, consortium samples, the program's own exports) into
// the working PLY of a new Workzone, with the paint table and its identity sidecar when the
// package carries paint strings. The package is read through io's 3MF modules.

#include "io/three_mf.hpp"
#include "paint/paint_codec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::threemf {

struct ImportOptions {
    std::optional<std::vector<std::string>> plate_object_ids{};  // build items kept; none: all
    paint::ProgressCallback progress{};                          // fraction 0..1
    std::optional<double> target_height_mm{};                    // largest extent after the import
    double detail_divisor = 3000.0;
    paint::CancelProbe should_cancel{};
    std::optional<std::filesystem::path> paint_table_dir{};  // paint stays data: table and sidecar
    bool keep_placement = false;                             // else centred on the origin
    // Most bytes the import may take; none: what the process may still take without crowding
    // the machine (core::memory_budget_bytes).
    std::optional<std::uint64_t> memory_budget_bytes{};
    // The output is opened in this process next (the window's import): its opening counts in
    // the memory the import needs.
    bool opened_after = false;
};

// Parts of the package that shape the print but are no material (a slicer's modifiers,
// negative volumes, support blockers and enforcers): the body is built without them.
struct LeftOutParts {
    std::string kind;  // "modifier", "negative volume", "support blocker", "support enforcer", ...
    std::uint64_t parts = 0;
    std::uint64_t triangles = 0;
};

struct ImportReport {
    std::vector<LeftOutParts> left_out;  // by kind, in the order of their names
};

// Converts one package into the working PLY at output. What the build places is counted
// first: a package that places more than the limits, or needs more memory than the budget
// (threemf/import_memory), is refused before anything is built; the report names what was left
// out. Throws io::ThreeMfError for a package it refuses,
// Cancelled, and std::runtime_error when a file cannot be written.
ImportReport convert_3mf_to_ply_colored(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const ImportOptions& options = {});

}  // namespace morcela::threemf
