/*
 * Builds the paths of the paint folder and its table, and searches for that table starting from a
 * mesh. The search stops early for a mesh type that carries no paint, tries the given workzone
 * next, and only then climbs from the mesh's own folder. Two small helpers move points by an
 * optional transform and test whether a triangle source list is in its plain order.
 */
#include "paint/paint_layer.hpp"

#include "io/sidecar.hpp"

#include <system_error>

namespace morcela::paint {

namespace fs = std::filesystem;

fs::path paint_dir(const fs::path& workzone) { return workzone / PAINT_DIR; }

fs::path table_path(const fs::path& workzone) { return paint_dir(workzone) / TABLE_NAME; }

Eigen::MatrixX3d apply_xform(const std::optional<Eigen::Matrix4d>& xform, const Eigen::MatrixX3d& points) {
    if (!xform) return points;
    const Eigen::Matrix3d r = xform->topLeftCorner<3, 3>();
    const Eigen::RowVector3d t = xform->topRightCorner<3, 1>().transpose();
    // Points are stored as rows, so R p becomes p times R transposed.
    Eigen::MatrixX3d out = points * r.transpose();
    out.rowwise() += t;
    return out;
}

bool is_identity_src(const std::optional<std::vector<std::int32_t>>& src_tri, std::int64_t n) {
    return src_tri && is_identity_src(*src_tri, n);
}

bool is_identity_src(const std::vector<std::int32_t>& s, std::int64_t n) {
    if (static_cast<std::int64_t>(s.size()) != n) return false;
    if (n == 0) return true;
    // Testing both ends first rejects most reordered lists before the full scan.
    if (s.front() != 0 || s.back() != n - 1) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

std::optional<fs::path> find_paint_table(const fs::path& mesh_path, const std::optional<fs::path>& workzone) {
    if (!io::carries_paint(mesh_path)) return std::nullopt;
    std::error_code ec;
    if (workzone && fs::is_regular_file(table_path(*workzone), ec)) return table_path(*workzone);
    fs::path folder = fs::absolute(mesh_path, ec).lexically_normal().parent_path();
    if (ec) return std::nullopt;
    // A mesh inside the Workzone never reaches a table above the Workzone's root.
    std::optional<fs::path> root;
    if (workzone) {
        const fs::path wz = fs::absolute(*workzone, ec).lexically_normal();
        const fs::path rel = folder.lexically_relative(wz);
        // A relative path that starts with ".." means the mesh lies outside the workzone, so no
        // root limits the climb.
        if (!ec && !rel.empty() && *rel.begin() != "..") root = wz;
    }
    for (int level = 0; level < 5; ++level) {
        const fs::path candidate = table_path(folder);
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (!folder.has_relative_path()) break;  // reached the root
        // Tested after the lookup, so the root's own table is still tried.
        if (root && folder == *root) break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

}  // namespace morcela::paint
