/*
 * Turns an indexed mesh into binary STL: the faces are checked first, then an 84-byte header and
 * one 50-byte record per triangle go to the stream handed over by write_file_atomically. Records
 * are packed into one reused buffer and written block by block, so the memory needed does not grow
 * with the mesh. Normals are computed in double and narrowed to float only when stored.
 */
#include "core/stl_io.hpp"

#include "core/atomic_file.hpp"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace morcela::core {

namespace {

void put_float(char*& p, float value) {
    static_assert(sizeof(float) == 4);
    std::memcpy(p, &value, 4);  // STL is little-endian, as are the machines we build for
    p += 4;
}

}  // namespace

void write_stl_binary(const std::filesystem::path& path, const geom::IndexedMesh& mesh) {
    const auto nf = mesh.F.rows();
    if (nf > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("binary STL holds at most 2^32-1 triangles");
    // Checked before write_file_atomically is called, so a bad mesh leaves the target alone. The
    // nf > 0 test comes first because Eigen's minCoeff and maxCoeff need a non-empty matrix.
    if (nf > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.V.rows()))
        throw std::invalid_argument("write_stl_binary: a face refers to a missing point");

    write_file_atomically(path, [&](std::ostream& out) {
        std::array<char, 84> header{};
        const char title[] = "binary STL written by Morcela";
        std::memcpy(header.data(), title, sizeof(title) - 1);
        const auto count = static_cast<std::uint32_t>(nf);
        // The triangle count fills bytes 80 to 83, right after the 80-byte title area.
        std::memcpy(header.data() + 80, &count, 4);
        out.write(header.data(), header.size());

        constexpr Eigen::Index kChunk = 8192;
        // A record is 12 floats (48 bytes) and a 2-byte attribute, hence 50.
        std::vector<char> buffer(static_cast<std::size_t>(kChunk) * 50);
        for (Eigen::Index start = 0; start < nf; start += kChunk) {
            const Eigen::Index end = std::min(nf, start + kChunk);
            char* p = buffer.data();
            for (Eigen::Index f = start; f < end; ++f) {
                const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
                const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
                const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
                Eigen::Vector3d n = (b - a).cross(c - a);
                const double len = n.norm();
                // A triangle without area keeps a zero normal; dividing by its zero length would
                // give NaN.
                if (len > 0) n /= len;
                for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>(n[k]));
                for (const auto* v : {&a, &b, &c})
                    for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>((*v)[k]));
                std::memset(p, 0, 2);
                p += 2;
            }
            // The last block may be part full: 10000 triangles go out as 8192 and then 1808
            // records, the second write being 90400 bytes.
            out.write(buffer.data(), p - buffer.data());
        }
    });
}

}  // namespace morcela::core
