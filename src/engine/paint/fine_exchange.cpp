/*
 * Has a separate helper program compute a table's fine render, passing the data through two binary
 * files in a temporary folder. The table is written out, the helper runs, and its answer is
 * checked for size and row numbers before it is returned. The functions here report trouble by
 * throwing; the public one turns that into a warning and no result, except for a cancel, which
 * goes on to the caller.
 */
#include "paint/fine_exchange.hpp"

#include "core/log.hpp"
#include "paint/compute_color.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.fine_exchange"); }

// Writes the value's bytes as they lie in memory, so T sets the field's width; the explicit types
// at the calls fix the file layout.
template <typename T> void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// The counts come first because the arrays follow with no lengths or padding between them. Their
// order and widths are the format the helper reads, so a change here needs the same change there.
void write_request(const fs::path& path, const PaintTable& table, double target_mm) {
    std::ofstream out(path, std::ios::binary);
    out.write("MCPC", 4);
    put<std::int32_t>(out, 1);
    put<std::int64_t>(out, table.verts.rows());
    put<std::int64_t>(out, static_cast<std::int64_t>(table.rows()));
    put<std::int64_t>(out, static_cast<std::int64_t>(table.paint_bytes.size()));
    put<std::int32_t>(out, static_cast<std::int32_t>(table.palette.size()));
    put<double>(out, target_mm);
    for (Eigen::Index i = 0; i < table.verts.rows(); ++i)
        for (Eigen::Index k = 0; k < 3; ++k) put<double>(out, table.verts(i, k));
    for (Eigen::Index i = 0; i < table.faces.rows(); ++i)
        for (Eigen::Index k = 0; k < 3; ++k) put<std::int32_t>(out, table.faces(i, k));
    for (std::int64_t off : table.paint_offsets) put<std::int64_t>(out, off);
    out.write(reinterpret_cast<const char*>(table.paint_bytes.data()), static_cast<std::streamsize>(table.paint_bytes.size()));
    for (const Rgb8& c : table.base_rgb) out.write(reinterpret_cast<const char*>(c.data()), 3);
    for (const Rgb8& c : table.palette) out.write(reinterpret_cast<const char*>(c.data()), 3);
    // A stream that has failed stays failed, so this one test also covers a file that could not be
    // opened.
    if (!out) throw std::runtime_error("cannot write the request");
}

std::optional<FineRender> read_result(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    in.read(head, 16);
    std::int32_t version = 0;
    std::int64_t m = 0;
    std::memcpy(&version, head + 4, 4);
    std::memcpy(&m, head + 8, 8);
    // head starts out zeroed, so a short or absent file gives harmless values above and is refused
    // here.
    if (in.gcount() != 16 || std::memcmp(head, "MCPF", 4) != 0) throw std::runtime_error("bad header");
    if (version != 1 || m < 0) throw std::runtime_error("bad version or count");
    if (m == 0) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A triangle takes 43 bytes: 36 for nine floats, 3 for its colour and 4 for its row. Dividing
    // the size avoids overflow from a huge m: a 102-byte file holds (102 - 16) / 43 = 2 triangles,
    // so m = 3 is refused before anything is allocated.
    if (ec || size < 16 || static_cast<std::uint64_t>(m) > (size - 16) / 43) throw std::runtime_error("short result");
    const auto n = static_cast<std::size_t>(m);
    FineRender render;
    render.soup.points.resize(9 * n);
    std::vector<std::uint8_t> colours(3 * n);
    render.src_of_fine.resize(n);
    auto read_block = [&](void* data, std::size_t bytes) {
        in.read(static_cast<char*>(data), static_cast<std::streamsize>(bytes));
        if (static_cast<std::size_t>(in.gcount()) != bytes) throw std::runtime_error("short result");
    };
    read_block(render.soup.points.data(), render.soup.points.size() * sizeof(float));
    read_block(colours.data(), colours.size());
    read_block(render.src_of_fine.data(), render.src_of_fine.size() * sizeof(std::int32_t));
    render.soup.rgb.resize(9 * n);
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t c = 0; c < 3; ++c) std::memcpy(&render.soup.rgb[9 * t + 3 * c], &colours[3 * t], 3);
    return render;
}

}  // namespace

std::optional<FineRender> fine_render_via_exe(const fs::path& exe, const PaintTable& table, double target_mm,
                                              const ProgressCallback& progress, const CancelProbe& cancel) {
    try {
        // Lives until the function is left, so both files stay available until the result has been
        // read.
        ExchangeFolder folder("mcl_paint_fine_");
        const fs::path in_path = folder.dir / "in.bin", out_path = folder.dir / "out.bin";
        write_request(in_path, table, target_mm);
        const ProcessOutcome run = run_compute_color_process(exe, in_path, out_path, progress, cancel);
        if (run.exit_code != 0) {
            logger().warning("compute_color exited with code ", run.exit_code, ": ", run.error_text);
            return std::nullopt;
        }
        auto render = read_result(out_path);
        if (render) {
            for (std::int32_t row : render->src_of_fine)
                if (row < 0 || static_cast<std::size_t>(row) >= table.rows())
                    throw std::runtime_error("a fine triangle names a missing row");
        }
        return render;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        logger().warning("compute_color fine render refused: ", error.what());
        return std::nullopt;
    }
}

}  // namespace morcela::paint
