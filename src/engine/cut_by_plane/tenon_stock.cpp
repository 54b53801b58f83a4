/*
 * Keeps count of used tenons purely through file names in the stock folder: model, size and number
 * are parsed from the name, and a changed number is a rename. add_tenons writes the scaled model
 * only for a new model and size, and returns a batch that remove_tenons later subtracts. Each call
 * lists the folder afresh, so there is no state in memory to keep in step with the disk.
 */
#include "cut_by_plane/tenon_stock.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

namespace morcela::cut_by_plane {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.tenon_stock"); }

// The first group is greedy, so the size follows the last fitting underscore: "a_b_8.5 x12.stl"
// gives stem "a_b", base "8.5" and count 12. Case is ignored and names of another form are no
// entry.
std::optional<StockEntry> parse_entry(const fs::path& path) {
    static const std::regex pattern(R"(^(.+)_(\d+(?:\.\d+)?)(?: ?x(\d+))?\.stl$)", std::regex::icase);
    const std::string name = path.filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) return std::nullopt;
    StockEntry e{path, m[1].str(), m[2].str(), std::nullopt};
    if (m[3].matched) {
        try {
            // A number too large for long long throws and the file is passed over.
            e.count = std::stoll(m[3].str());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return e;
}

fs::path entry_name(const fs::path& folder, const std::string& stem, const std::string& base, long long count) {
    return folder / (stem + "_" + base + " x" + std::to_string(count) + ".stl");
}

// Scales all three axes about the origin, by 0.85 for a base of 8.5. Any failure in reading,
// scaling or writing falls back to a plain copy of the model; a failure of that copy reaches the
// caller.
void write_scaled_template(const fs::path& model, double base_mm, const fs::path& dest) {
    try {
        auto mesh = io::read_piece_polydata(model);
        if (!mesh || mesh->GetNumberOfPolys() == 0) throw InputError(model, "no triangle", "no triangle");
        const double s = base_mm / STOCK_MODEL_BASE_MM;
        vtkPoints* pts = mesh->GetPoints();
        for (vtkIdType i = 0; i < pts->GetNumberOfPoints(); ++i) {
            double p[3];
            pts->GetPoint(i, p);
            pts->SetPoint(i, p[0] * s, p[1] * s, p[2] * s);
        }
        surfacic::export_stl(mesh, dest);
    } catch (const std::exception& e) {
        logger().warning("Scaled tenon could not be written (", e.what(), "): the model is copied as it is");
        core::copy_file_atomically(model, dest);
    }
}

std::optional<fs::path> template_path(const std::optional<fs::path>& given) {
    std::error_code ec;
    if (given && fs::is_regular_file(*given, ec)) return given;
    if (given) logger().warning("Tenon model missing: ", given->string(), "; the default pyramid is used");
    return resolve_default_tenon_stl();
}

}  // namespace

std::string base_label(double base_mm) {
    const double i = std::trunc(base_mm);
    if (std::abs(base_mm - i) < 1e-6) return std::to_string(static_cast<long long>(i));
    char text[64];
    {
        const core::ClassicNumbers dot;  // a point whatever the locale
        std::snprintf(text, sizeof text, "%.2f", base_mm);
    }
    std::string s = text;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The zeros are stripped only up to the point, so 9.9999999, printed as "10.00", ends as "10"
    // and not "1".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

fs::path stock_dir(const fs::path& workzone) { return workzone / STOCK_DIR; }

std::vector<StockEntry> list_stock(const fs::path& folder) {
    std::vector<StockEntry> out;
    std::error_code ec;
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) paths.push_back(it->path());
    // Directory order is unspecified; sorting makes find_entry pick the same file each time when
    // several share stem and base.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths)
        if (auto e = parse_entry(p)) out.push_back(std::move(*e));
    return out;
}

// Compares the size as text, so a file named with "10.0" is not found for "10". Pass a base made
// by base_label.
std::optional<StockEntry> find_entry(const fs::path& workzone, const std::string& stem, const std::string& base) {
    for (auto& e : list_stock(stock_dir(workzone)))
        if (e.stem == stem && e.base == base) return e;
    return std::nullopt;
}

std::optional<TenonBatch> add_tenons(const fs::path& workzone, const std::optional<fs::path>& template_path_in,
                                     double base_mm, long long count) {
    if (count <= 0) return std::nullopt;
    const auto model = template_path(template_path_in);
    if (!model) {
        logger().warning("No tenon model: nothing added to the stock");
        return std::nullopt;
    }
    const std::string stem = model->stem().string();
    const std::string base = base_label(base_mm);
    const fs::path folder = stock_dir(workzone);
    fs::create_directories(folder);
    if (auto entry = find_entry(workzone, stem, base)) {
        // A name without a count starts from 0: adding 4 turns "peg_10.stl" into "peg_10 x4.stl",
        // and "peg_10 x12.stl" into "peg_10 x16.stl".
        const long long total = entry->count.value_or(0) + count;
        const fs::path to = entry_name(folder, stem, base, total);
        fs::rename(entry->path, to);
        logger().info("Tenon stock: ", entry->path.filename().string(), " -> ", to.filename().string());
    } else {
        const fs::path to = entry_name(folder, stem, base, count);
        write_scaled_template(*model, base_mm, to);
        logger().info("Tenon stock: ", to.filename().string(), " created");
    }
    // Carries the model really used, which is the default one if the given path was missing.
    return TenonBatch{*model, base_mm, stem, base, count};
}

// Searches by stem and base rather than by a remembered path, because later additions rename the
// file.
void remove_tenons(const fs::path& workzone, const TenonBatch& batch) {
    const auto entry = find_entry(workzone, batch.stem, batch.base);
    if (!entry) {
        logger().warning("Tenon stock: no entry ", batch.stem, "_", batch.base, " to take ", batch.count, " from");
        return;
    }
    const long long remaining = entry->count.value_or(0) - batch.count;
    if (remaining > 0) {
        const fs::path to = entry_name(entry->path.parent_path(), entry->stem, entry->base, remaining);
        fs::rename(entry->path, to);
        logger().info("Tenon stock: ", entry->path.filename().string(), " -> ", to.filename().string());
        return;
    }
    std::error_code ec;
    fs::remove(entry->path, ec);
    if (ec) {
        logger().warning("Tenon stock: ", entry->path.string(), " could not be deleted: ", ec.message());
        return;
    }
    logger().info("Tenon stock: ", entry->path.filename().string(), " deleted");
    // Reached only after a successful deletion; a folder still holding other files stays.
    if (fs::is_empty(entry->path.parent_path(), ec) && !ec) fs::remove(entry->path.parent_path(), ec);
}

}  // namespace morcela::cut_by_plane
