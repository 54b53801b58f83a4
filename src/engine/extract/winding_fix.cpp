/*
 * Reverses the winding of chosen triangles in a mesh and writes the result over its source file,
 * keeping the previous file as a backup. faces_to_turn translates a mask over engine faces into
 * one over displayed triangles, which is the form turn_faces and save_corrected_source take.
 * Saving works on a copy of the mesh and goes through a temporary file, so the source is replaced
 * only at the last step.
 */
#include "extract/winding_fix.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"

#include <vtkCellArray.h>
#include <vtkIdList.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <string>

namespace morcela::extract {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.winding_fix"); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

// Without a map, displayed triangles and mask entries correspond one to one and the sizes must
// agree. With a map, each displayed triangle takes the mask value of its face: map 2, -1, 0 with
// mask 1, 0, 0 gives 0, 0, 1.
smart_select::Mask faces_to_turn(std::size_t displayed, const smart_select::Mask& mask,
                                 const std::optional<std::vector<std::int32_t>>& map) {
    if (!map) {
        if (mask.size() != displayed)
            throw std::runtime_error("face count mismatch: soup " + std::to_string(displayed) + " vs engine " +
                                     std::to_string(mask.size()));
        return mask;
    }
    if (map->size() != displayed)
        throw std::runtime_error("pick_to_face length " + std::to_string(map->size()) + " vs soup " +
                                 std::to_string(displayed));
    smart_select::Mask turn(displayed, 0);
    for (std::size_t i = 0; i < displayed; ++i) {
        const std::int32_t f = (*map)[i];
        // A triangle with a negative or out-of-range face has no mask entry and stays unturned.
        if (f >= 0 && std::size_t(f) < mask.size()) turn[i] = mask[std::size_t(f)];
    }
    return turn;
}

void turn_faces(vtkPolyData* pd, const smart_select::Mask& turn) {
    vtkCellArray* polys = pd ? pd->GetPolys() : nullptr;
    if (!polys) throw std::runtime_error("no vtkPolyData on source mesh");
    const vtkIdType n = polys->GetNumberOfCells();
    // Lines, vertices or strips would make the cell count differ from the polygon count, and the
    // mask would no longer line up with the polygons.
    if (pd->GetNumberOfCells() != n || std::size_t(n) != turn.size())
        throw std::runtime_error("face count mismatch: soup " + std::to_string(n) + " vs engine " +
                                 std::to_string(turn.size()));
    auto ids = vtkSmartPointer<vtkIdList>::New();
    // All cells are checked before any is changed, so a mesh with a non-triangle is refused
    // untouched.
    for (vtkIdType c = 0; c < n; ++c) {
        polys->GetCellAtId(c, ids);
        if (ids->GetNumberOfIds() != 3) throw std::runtime_error("source mesh is not pure triangles");
    }
    for (vtkIdType c = 0; c < n; ++c) {
        if (!turn[std::size_t(c)]) continue;
        polys->GetCellAtId(c, ids);
        const vtkIdType a = ids->GetId(0), b = ids->GetId(1), d = ids->GetId(2);
        // Swapping the first and last corner reverses the orientation with the same three points:
        // 4, 7, 9 becomes 9, 7, 4.
        const vtkIdType reversed[3] = {d, b, a};
        polys->ReplaceCellAtId(c, 3, reversed);
    }
    polys->Modified();
    pd->Modified();
}

// Throws on failure, and the mesh passed in is never modified.
WindingFix save_corrected_source(const fs::path& body, vtkPolyData* base, const smart_select::Mask& turn) {
    if (!base) throw std::runtime_error("no vtkPolyData on source mesh");
    const std::string ext = body.extension().string();
    const std::string kind = lower(ext);
    if (kind != ".ply" && kind != ".stl") throw std::runtime_error("unsupported file type (" + kind + ")");
    if (base->GetNumberOfCells() != base->GetNumberOfPolys()) throw std::runtime_error("source mesh is not pure triangles");

    auto copy = vtkSmartPointer<vtkPolyData>::New();
    copy->DeepCopy(base);
    turn_faces(copy, turn);

    const std::string stem = body.stem().string();
    // The temporary file sits beside the body so that the final rename stays within one directory
    // and replaces the file in one step.
    const fs::path tmp = body.parent_path() / (stem + "_tmpfix" + ext);
    WindingFix fix;
    fix.turned = std::size_t(std::count(turn.begin(), turn.end(), std::uint8_t(1)));
    try {
        if (kind == ".ply")
            io::write_ply_from_polydata(copy, tmp);
        else
            io::write_stl(tmp, geom::from_polydata(copy));
        std::error_code ec;
        if (!fs::is_regular_file(tmp, ec) || fs::file_size(tmp, ec) == 0)
            throw std::runtime_error("writer did not produce " + tmp.string());

        const fs::path history = body.parent_path() / ("_backup_" + stem);
        fs::create_directories(history);
        fix.backup = history / (stem + "_original" + ext);
        // The first backup of part.stl is part_original.stl and is not overwritten. Later ones
        // carry the local time, and a counter from 1 separates saves within the same second.
        if (fs::exists(fix.backup)) {
            const std::string base_name = stem + "_winding_" + stamp();
            fix.backup = history / (base_name + ext);
            for (int n = 1; fs::exists(fix.backup); ++n) fix.backup = history / (base_name + "_" + std::to_string(n) + ext);
        }
        // The previous file is kept first; the body is then replaced in one rename.
        core::copy_file_atomically(body, fix.backup);
        fs::rename(tmp, body);
    } catch (...) {
        // The error code keeps a failed removal from throwing in place of the exception being
        // passed on.
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    logger().info("Corrected winding saved: ", fix.turned, " face(s) turned; original kept as ", fix.backup.string());
    return fix;
}

}  // namespace morcela::extract
