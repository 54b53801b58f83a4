#pragma once

// The records one analysis hands over: its components and defect layers. Every face number
// is a face number of the analysed mesh (the file's faces in file order).

#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::analyse {

using FaceArray = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using PairArray = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 2, Eigen::RowMajor>;
// One segment per row: first end point x, y, z, then the second.
using SegmentArray = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor>;
using PointArray = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// One body, cavity or residue, or a layer mesh of defect faces. The arrays are its own copies.
struct MeshComponent {
    PointArray vertices;
    FaceArray faces;
    bool is_cavity = false;
    bool is_residue = false;
    // Components only: the analysed-mesh face number of each face, in the record's face order.
    std::optional<std::vector<std::int64_t>> face_ids;
    // Triangles to add when the component is written as a body (nine coordinates each).
    std::optional<std::vector<std::array<double, 9>>> added_tris;
    std::optional<std::vector<geom::Rgb>> added_rgb;
    // For a cavity: the index in AnalysisResult::components of the body holding it.
    std::optional<int> host;
    // Components only: the open edges of the model lying on it (0 for a closed surface).
    std::int64_t open_edges = 0;
};

struct AnalysisResult {
    std::string file_name;
    std::vector<MeshComponent> components;
    SegmentArray open_edges{0, 6};
    SegmentArray non_manifold_edges{0, 6};
    std::optional<MeshComponent> self_intersections;
    std::vector<PointArray> collision_points;

    std::int64_t face_count = 0;
    std::int64_t component_count = 0;  // bodies
    std::int64_t cavity_count = 0;
    std::int64_t residue_count = 0;
    bool no_thickness = false;
    double border_area_ratio = 0.0;
    double equivalent_thickness_mm = 0.0;
    std::int64_t open_edge_count = 0;
    std::int64_t non_manifold_count = 0;

    std::optional<PointArray> pinched_points;
    std::int64_t pinched_count = 0;
    std::optional<MeshComponent> pinched_faces;
    std::optional<MeshComponent> pinched_halo;
    std::optional<std::vector<std::uint8_t>> pinched_halo_inner;

    std::int64_t self_intersection_count = 0;  // distinct faces of kept crossings
    std::optional<PairArray> self_intersection_pairs;
    std::optional<SegmentArray> self_intersection_segments;
    std::int64_t self_intersection_pair_count = 0;
    std::int64_t self_intersection_cap = 0;
    std::int64_t self_intersection_pair_estimate = 0;

    std::int64_t collision_point_count = 0;

    std::int64_t foldover_count = 0;
    std::optional<MeshComponent> foldover_faces;
    std::optional<std::vector<std::int64_t>> foldover_face_indices;

    std::optional<PairArray> overlap_pairs;
    std::optional<std::vector<double>> overlap_areas;
    std::optional<PointArray> overlap_centers;
    std::int64_t overlap_pair_count = 0;
    std::int64_t overlap_count = 0;
    std::optional<MeshComponent> overlap_faces;
    std::optional<std::vector<std::int64_t>> overlap_face_indices;
    std::int64_t overlap_cap = 0;

    std::optional<MeshComponent> self_intersection_halo;
    std::optional<std::vector<std::uint8_t>> self_intersection_halo_inner;
    std::optional<MeshComponent> foldover_halo;
    std::optional<std::vector<std::uint8_t>> foldover_halo_inner;
    std::optional<MeshComponent> overlap_halo;
    std::optional<std::vector<std::uint8_t>> overlap_halo_inner;

    bool has_colors = false;
    bool collisions_skipped = false;
    // Some collision pair check failed: collision_points may miss findings.
    bool collisions_incomplete = false;
    std::optional<std::string> error;
    bool canceled = false;
    std::optional<std::filesystem::path> source_path;
};

}  // namespace morcela::analyse
