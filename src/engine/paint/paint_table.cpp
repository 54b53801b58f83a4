#include "paint/paint_table.hpp"

#include "core/npz.hpp"
#include "paint/paint_layer.hpp"

#include <stdexcept>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

core::NpyArray rgb_rows(const std::vector<std::array<std::uint8_t, 3>>& rows) {
    std::vector<std::uint8_t> flat;
    flat.reserve(rows.size() * 3);
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return core::NpyArray(flat, {rows.size(), 3});
}

}  // namespace

fs::path write_paint_table(const fs::path& workzone, const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces,
                           const std::vector<std::string>& paint_strs,
                           const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                           const std::vector<std::array<std::uint8_t, 3>>& palette) {
    const auto n_faces = static_cast<std::size_t>(faces.rows());
    if (paint_strs.size() != n_faces || base_rgb.size() != n_faces)
        throw std::invalid_argument("paint table: one paint string and one base colour per face are needed");

    std::vector<std::int64_t> offsets{0};
    offsets.reserve(n_faces + 1);
    std::vector<std::uint8_t> bytes;
    for (const std::string& s : paint_strs) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }

    core::NpzArrays arrays;
    arrays.emplace("verts", core::npy_from_eigen(verts));
    arrays.emplace("faces", core::npy_from_eigen(faces));
    arrays.emplace("paint_offsets", core::NpyArray(offsets));
    arrays.emplace("paint_bytes", core::NpyArray(bytes));
    arrays.emplace("base_rgb", rgb_rows(base_rgb));
    arrays.emplace("palette", rgb_rows(palette));
    arrays.emplace("n_import", core::NpyArray(std::vector<std::int64_t>{static_cast<std::int64_t>(n_faces)},
                                              std::vector<std::size_t>{}));

    fs::create_directories(paint_dir(workzone));
    const fs::path path = table_path(workzone);
    core::write_npz(path, arrays, /*compressed=*/true);
    return path;
}

}  // namespace morcela::paint
