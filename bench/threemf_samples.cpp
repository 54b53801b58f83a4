// Writes every 3MF package kind of the program for each mesh given, and for a small mesh of
// awkward numbers and a triangle naming one point twice, so that two builds can be compared
// byte for byte (bench/threemf_digests.sh hashes the packages' members):
//   threemf_samples OUT_DIR [mesh.stl|mesh.ply ...]
// Per mesh: the one-object package, the plain, colour (paint and over-limit) and exact-paint
// Workzone packages, and the slicer project of the mesh alone and of the mesh and the small one
// as two bodies.
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "io/threemf_writer.hpp"
#include "mesh_fixtures.hpp"
#include "quotation_fixtures.hpp"
#include "quotation/slicer_project.hpp"
#include "threemf/export_workzone_3mf.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

geom::IndexedMesh awkward_mesh() {
    geom::IndexedMesh m;
    m.V = test::point_matrix({{0.0, -0.0, 1.0},
                              {0.1, 1e-5, 123456.789},
                              {-2.5, 1e17, 3.0e-7},
                              {1.0 / 3.0, -1.0 / 7.0, 5.0},
                              {10.0, 20.0, 30.0},
                              {-0.000123, 99999.5, 0.5}});
    // The third triangle names a point twice.
    m.F = test::face_matrix({{0, 1, 2}, {1, 3, 2}, {2, 2, 4}, {3, 4, 5}, {5, 0, 3}});
    return m;
}

void write_all(const fs::path& out, const std::string& stem, const geom::IndexedMesh& mesh, const fs::path& piece,
               const fs::path& profile, const fs::path& second_body) {
    io::write_3mf(out / (stem + ".object.3mf"), mesh, stem);
    threemf::_write_3mf_plain(mesh.V, mesh.F, out / (stem + ".plain.3mf"));
    std::vector<threemf::Rgb8> few, many;
    std::vector<std::string> paint;
    const char* strings[] = {"", "4", "8", "0C", "1A3", "", "C4C8"};
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const auto k = static_cast<std::uint8_t>(f % 3);
        few.push_back({static_cast<std::uint8_t>(200 * (k == 0)), static_cast<std::uint8_t>(200 * (k == 1)),
                       static_cast<std::uint8_t>(200 * (k == 2))});
        const auto j = static_cast<std::uint8_t>(f % 20);
        many.push_back({static_cast<std::uint8_t>(10 * j), 7, static_cast<std::uint8_t>(250 - 3 * j)});
        paint.emplace_back(strings[f % 7]);
    }
    threemf::_write_3mf_colored(mesh.V, mesh.F, few, out / (stem + ".colour.3mf"), std::nullopt, std::nullopt);
    threemf::_write_3mf_colored(mesh.V, mesh.F, many, out / (stem + ".colour_many.3mf"), std::nullopt, std::nullopt);
    const std::vector<threemf::Rgb8> palette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    threemf::_write_3mf_exact_paint(mesh.V, mesh.F, paint, 2, palette, out / (stem + ".exact.3mf"), std::nullopt,
                                    std::nullopt);
    quotation::build_piece_3mf(profile, piece, out / (stem + ".project.3mf"), stem);
    quotation::build_piece_3mf(profile, piece, out / (stem + ".bodies.3mf"), stem, {}, {piece, second_body});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: threemf_samples OUT_DIR [mesh ...]\n");
        return 2;
    }
    try {
        const fs::path out = argv[1];
        fs::create_directories(out);
        const fs::path scratch = out / "_inputs";
        fs::create_directories(scratch);
        const fs::path profile = scratch / "profile.3mf";
        test::write_profile(profile, test::kPlateSettings);
        const geom::IndexedMesh awkward = awkward_mesh();
        const fs::path awkward_piece = scratch / "awkward.stl";
        io::write_stl(awkward_piece, awkward);
        write_all(out, "awkward", awkward, awkward_piece, profile, awkward_piece);
        for (int i = 2; i < argc; ++i) {
            const fs::path path = argv[i];
            write_all(out, path.stem().string(), io::read_mesh(path), path, profile, awkward_piece);
        }
        fs::remove_all(scratch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "threemf_samples: %s\n", e.what());
        return 1;
    }
    return 0;
}
