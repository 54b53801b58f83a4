#pragma once

// What the build of a 3MF package places, counted before anything is built: a package of a
// few kilobytes can reuse one mesh through nested components millions of times.

#include "io/three_mf.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morcela::io {

// An object as the build walk sees it: its own mesh summed up, and its components.
struct ObjectOutline {
    struct Child {
        std::string part;  // normalised part name
        std::string object_id;
        std::optional<Transform> transform;
    };
    bool has_mesh = false;
    std::uint64_t triangles = 0;
    std::uint64_t vertices = 0;
    std::uint64_t paint_bytes = 0;
    std::array<double, 3> lo{INFINITY, INFINITY, INFINITY};  // local box of its vertices, mm
    std::array<double, 3> hi{-INFINITY, -INFINITY, -INFINITY};
    std::vector<Child> components;
};

struct BuildOutline {
    std::string object_id;
    std::optional<Transform> transform;
};

struct PartOutline {
    std::map<std::string, ObjectOutline> objects;
    std::vector<std::string> object_order;
    std::vector<BuildOutline> build;
};

// Parts by normalised name.
using PackageOutline = std::map<std::string, PartOutline>;

// Totals over every mesh the build places (saturating at the uint64 limit).
struct Placements {
    std::uint64_t triangles = 0;
    std::uint64_t vertices = 0;
    std::uint64_t paint_bytes = 0;
    std::uint64_t meshes = 0;
    std::uint64_t visits = 0;  // objects the walk enters, meshes or not
    // Box of the placed local boxes (the exact box unless a placement rotates); none
    // without a vertex.
    std::optional<std::array<double, 6>> box;  // xmin, ymin, zmin, xmax, ymax, zmax
};

// What a package holds and what its build places, as the conversion reads and walks it.
struct PackageCensus {
    Placements stored;  // every mesh object of every model part, once
    Placements placed;
};

// The meshes every part of the outline holds, each counted once.
Placements stored_meshes(const PackageOutline& parts);

// Objects the walk may enter, meshes or empty assemblies.
inline constexpr std::uint64_t MAX_PLACEMENT_VISITS = 4'000'000;

// The placements of the root part's build as the conversion walks it: the items the filter
// keeps (all without a filter) with their components, or, when no item is kept, every mesh
// object of the root part where it stands. Items naming no object are skipped (the conversion
// refuses them). Throws ThreeMfError (for package) for a cycle of components, a nesting
// deeper than the limit and, with enforce_limits, more meshes, triangles or visits than the
// limits allow.
Placements count_placements(const PackageOutline& parts, const std::string& root,
                            const std::optional<std::set<std::string>>& filter, const std::filesystem::path& package,
                            bool enforce_limits = true);

}  // namespace morcela::io
