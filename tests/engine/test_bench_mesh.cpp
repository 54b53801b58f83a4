/*
 * Checks the meshes generated for benchmarks: their size, that they are closed and that their
 * faces point outwards. The topology check uses only the face indices, and the volume sign then
 * settles which way the surface faces. A last test writes one mesh as binary STL and checks the
 * file's size and count field.
 */
#include "bench_mesh.hpp"
#include "io/stl.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <fstream>

using namespace morcela;

namespace {

// Every directed edge appears once and its reverse once: closed, manifold, consistently oriented.
bool closed_and_oriented(const Eigen::MatrixX3i& F) {
    // Sorted, so that a repeat stands next to its twin and each reverse is found by binary search.
    // A lone triangle 0-1-2 fails because 1-0 is missing.
    std::vector<std::pair<int, int>> edges;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) edges.emplace_back(F(f, k), F(f, (k + 1) % 3));
    std::sort(edges.begin(), edges.end());
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return false;
    for (const auto& [a, b] : edges)
        if (!std::binary_search(edges.begin(), edges.end(), std::make_pair(b, a))) return false;
    return true;
}

double signed_volume(const geom::IndexedMesh& m) {
    double v = 0;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        const Eigen::Vector3d a = m.V.row(m.F(f, 0)), b = m.V.row(m.F(f, 1)), c = m.V.row(m.F(f, 2));
        // The signed volume of the tetrahedron from the origin to the face. On a closed mesh the
        // parts outside cancel, and the sum is positive if the faces point outwards.
        v += a.dot(b.cross(c)) / 6.0;
    }
    return v;
}

}  // namespace

TEST(BenchMesh, ClosedManifoldOutwardAtRequestedSizes) {
    const struct {
        const char* name;
        geom::IndexedMesh (*make)(std::int64_t);
    } generators[] = {{"knot", bench::make_knot_mesh}, {"spindle", bench::make_spindle_mesh}};
    for (const auto& g : generators) {
        for (std::int64_t n : {1000, 20'000, 100'001}) {
            const auto m = g.make(n);
            // Two per cent either way: 980 to 1020 faces for 1000.
            EXPECT_NEAR(double(m.F.rows()), double(n), 0.02 * double(n)) << g.name << " " << n;
            EXPECT_TRUE(closed_and_oriented(m.F)) << g.name << " " << n;
            EXPECT_GT(signed_volume(m), 0.0) << g.name << " " << n;
        }
        EXPECT_EQ(g.make(1'000'000).F.rows(), 1'000'000) << g.name;
    }
}

TEST(BenchMesh, WritesBinaryStl) {
    const auto m = bench::make_knot_mesh(1000);
    const auto path = test::scratch_dir("bench_mesh") / "knot.stl";
    io::write_stl(path, m);
    // 80 bytes of header, 4 of count and 50 for each triangle.
    EXPECT_EQ(std::filesystem::file_size(path), 84u + 50u * std::uint64_t(m.F.rows()));
    std::ifstream in(path, std::ios::binary);
    char header[84];
    in.read(header, 84);
    std::uint32_t count = 0;
    std::memcpy(&count, header + 80, 4);
    EXPECT_EQ(count, std::uint32_t(m.F.rows()));
}
