// The coloured Workzone export of the 27 pieces of a painted knot cut by a 3x3x3 grid (whole
// faces keep their strings, cut faces are re-encoded), with 1 and 3 threads. One JSON line.
// Usage: export3mf_bench [triangles]
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_table.hpp"
#include "threemf/export_workzone_3mf.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// The mesh's triangles clipped to one box: whole faces inside, fans of the clipped polygons.
geom::IndexedMesh clip_to_box(const geom::IndexedMesh& m, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                              std::vector<std::int32_t>& src) {
    // Each triangle is cut against the six planes of the box in turn, and what remains is split
    // into triangles. pts collects three corners per output triangle and src one source face, so
    // both stay in step.
    std::vector<Eigen::Vector3d> pts;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        std::vector<Eigen::Vector3d> poly;
        for (int k = 0; k < 3; ++k) poly.push_back(m.V.row(m.F(f, k)).transpose());
        for (int axis = 0; axis < 3 && !poly.empty(); ++axis)
            for (int side = 0; side < 2 && !poly.empty(); ++side) {
                // Side 0 keeps what is at or above lo, side 1 what is at or below hi. A point
                // exactly on a plane counts as inside.
                const double bound = side ? hi[axis] : lo[axis];
                auto inside = [&](const Eigen::Vector3d& p) { return side ? p[axis] <= bound : p[axis] >= bound; };
                std::vector<Eigen::Vector3d> out;
                for (std::size_t i = 0; i < poly.size(); ++i) {
                    const Eigen::Vector3d& a = poly[i];
                    const Eigen::Vector3d& b = poly[(i + 1) % poly.size()];
                    // A corner inside is kept, and an edge that changes sides adds its crossing
                    // point. For an upper bound of 2 and an edge from 1 to 5, the fraction is (2 -
                    // 1) / (5 - 1) = 0.25. The divisor cannot be zero, because ends on different
                    // sides have different coordinates.
                    if (inside(a)) out.push_back(a);
                    if (inside(a) != inside(b)) out.push_back(a + (bound - a[axis]) / (b[axis] - a[axis]) * (b - a));
                }
                poly = std::move(out);
            }
        // A fan around the first corner: five corners give three triangles. Writing i + 1 < size()
        // instead of subtracting keeps the unsigned arithmetic right for an empty polygon.
        for (std::size_t i = 1; i + 1 < poly.size(); ++i) {
            pts.push_back(poly[0]);
            pts.push_back(poly[i]);
            pts.push_back(poly[i + 1]);
            src.push_back(static_cast<std::int32_t>(f));
        }
    }
    geom::IndexedMesh piece;
    piece.V.resize(static_cast<Eigen::Index>(pts.size()), 3);
    piece.F.resize(static_cast<Eigen::Index>(pts.size() / 3), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) piece.V.row(static_cast<Eigen::Index>(i)) = pts[i].transpose();
    // Corners are not shared between faces: face 2 uses points 6, 7 and 8.
    for (Eigen::Index f = 0; f < piece.F.rows(); ++f) piece.F.row(f) << 3 * f, 3 * f + 1, 3 * f + 2;
    piece.face_rgb.assign(static_cast<std::size_t>(piece.F.rows()), {230, 230, 230});
    return piece;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t triangles = argc > 1 ? std::stoll(argv[1]) : 1'000'000;
    bench::PaintedMesh knot = bench::make_painted_knot(triangles);
    // The base colours join the palette so that the pieces take the exact path.
    knot.palette.push_back({230, 230, 230});
    // Each base colour is added once, however many faces carry it.
    for (const auto& b : knot.base_rgb)
        if (std::find(knot.palette.begin(), knot.palette.end(), b) == knot.palette.end()) knot.palette.push_back(b);
    const fs::path wz = fs::temp_directory_path() / "morcela_export3mf_bench";
    // Leftovers of an earlier run would otherwise mix with the new pieces.
    fs::remove_all(wz);
    paint::write_paint_table(wz, knot.mesh.V, knot.mesh.F, knot.paint, knot.base_rgb, knot.palette);
    const Eigen::Vector3d lo = knot.mesh.V.colwise().minCoeff().transpose();
    const Eigen::Vector3d step = (knot.mesh.V.colwise().maxCoeff().transpose() - lo) / 3.0;
    std::size_t faces = 0;
    fs::create_directories(wz / "splits_knot");
    for (int i = 0; i < 27; ++i) {
        // The index counts along x first, then y, then z: i = 14 is cell (2, 1, 1).
        const Eigen::Vector3d a = lo + Eigen::Vector3d(i % 3, (i / 3) % 3, i / 9).cwiseProduct(step);
        std::vector<std::int32_t> src;
        const geom::IndexedMesh piece = clip_to_box(knot.mesh, a, a + step, src);
        // A cell the knot does not reach gets no file, so the numbers in the names can have gaps.
        if (piece.F.rows() == 0) continue;
        char name[32];
        std::snprintf(name, sizeof name, "knot-%03d.ply", i + 1);
        io::write_ply(wz / "splits_knot" / name, piece);
        // The sidecar is written for the same piece path and holds the source face of each piece
        // face, in face order.
        io::write_sidecar(wz / "splits_knot" / name, src);
        // Cut triangles are counted in each cell they reach, so this total can exceed the knot's
        // own face count.
        faces += static_cast<std::size_t>(piece.F.rows());
    }
    std::printf("{\"triangles\": %lld, \"piece_faces\": %zu", static_cast<long long>(triangles), faces);
    for (unsigned workers : {1u, 3u}) {
        // The previous export is removed before the clock starts, so both thread counts begin
        // without an output folder and the removal is not timed.
        fs::remove_all(wz / threemf::EXPORT_DIR_NAME);
        const auto t0 = std::chrono::steady_clock::now();
        const threemf::ExportResult r = threemf::export_workzone_to_3mf(wz, {}, {}, {}, workers);
        const double secs = bench::seconds_since(t0);
        std::printf(", \"files_%u\": %zu, \"errors_%u\": %zu, \"seconds_%u_threads\": %.3f", workers, r.exported.size(),
                    workers, r.errors.size(), workers, secs);
    }
    // Closes the JSON object opened before the loop, to which each thread count added its own
    // fields.
    std::printf("}\n");
    fs::remove_all(wz);
    return 0;
}
