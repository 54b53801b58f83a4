/*
 * Builds, writes and reads the paint table, an npz archive in which all paint strings lie end to
 * end in one byte array and an offsets array cuts them into rows. For a write, make_paint_table
 * joins the strings, stage_paint_table fills a temporary file through write_paint_table_into, and
 * write_paint_table commits it. load_paint_table reads the members back and checks them against
 * each other before returning, and paint_string cuts a single row out. Row i means the same face
 * in the faces, base colours and offsets, so these must keep equal length, with one extra offset.
 */
#include "paint/paint_table.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "paint/file_digest.hpp"
#include "paint/paint_layer.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.paint_table"); }

core::NpyArray rgb_rows(const std::vector<std::array<std::uint8_t, 3>>& rows) {
    std::vector<std::uint8_t> flat;
    flat.reserve(rows.size() * 3);
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return core::NpyArray(flat, {rows.size(), 3});
}

// Zero rows are accepted in two shapes, a flat empty array or 0 x 3. Other shapes must be n x 3,
// so the division by three below leaves no remainder.
std::vector<std::array<std::uint8_t, 3>> read_rgb_rows(const core::NpyArray& a, const char* name) {
    const auto& shape = a.shape();
    const bool empty_flat = shape.size() == 1 && shape[0] == 0;
    if (a.dtype() != core::NpyDtype::UInt8 || !(empty_flat || (shape.size() == 2 && shape[1] == 3)))
        throw core::NpyError(std::string(name) + " is not a uint8 array of rows of three");
    const std::vector<std::uint8_t> flat = a.as<std::uint8_t>();
    std::vector<std::array<std::uint8_t, 3>> rows(flat.size() / 3);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
    return rows;
}

// Turns a missing member into an error that names it. The reference points into the archive map,
// which has to outlive it.
const core::NpyArray& member(const core::NpzArrays& arrays, const char* name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw core::NpyError(std::string("paint table has no ") + name + " member");
    return it->second;
}

// Gives a view of the values' own memory without copying, so the values must stay alive and
// unmoved while the view is in use.
template <typename T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
    const std::span<const std::byte> b = std::as_bytes(values);
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The table's points and faces as the archive stores them: n x 3 rows.
core::NpyView verts_view(std::span<const double> verts) {
    // The row count comes from integer division, so callers check first that the length is a
    // multiple of three.
    return {core::NpyDtype::Float64, {verts.size() / 3, 3}, bytes_of(verts)};
}
core::NpyView faces_view(std::span<const std::int32_t> faces) {
    return {core::NpyDtype::Int32, {faces.size() / 3, 3}, bytes_of(faces)};
}
core::NpyView offsets_view(std::span<const std::int64_t> offsets) {
    return {core::NpyDtype::Int64, {offsets.size()}, bytes_of(offsets)};
}
core::NpyView paint_view(std::span<const std::uint8_t> paint) { return {core::NpyDtype::UInt8, {paint.size()}, paint}; }

}  // namespace

// All checks run before the first byte is written, so rejected input leaves the file untouched.
// Bad input throws std::invalid_argument, while a runtime error during the write becomes NpyError.
void write_paint_table_into(core::TemporaryFile& file, const PaintTableRows& rows,
                            const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            std::optional<std::int64_t> n_import) {
    const std::size_t n_faces = rows.faces.size() / 3;
    const std::size_t n_verts = rows.verts.size() / 3;
    if (rows.faces.size() % 3 != 0 || rows.verts.size() % 3 != 0)
        throw std::invalid_argument("paint table: vertices and faces come in threes");
    // One offset more than there are faces: string i runs from offset i to offset i + 1. This also
    // guarantees that front() and back() below have an element, even with no faces.
    if (rows.paint_offsets.size() != n_faces + 1 || base_rgb.size() != n_faces)
        throw std::invalid_argument("paint table: one paint string and one base colour per face are needed");
    for (const std::int32_t v : rows.faces)
        if (v < 0 || static_cast<std::size_t>(v) >= n_verts)
            throw std::invalid_argument("paint table: a face names a missing vertex");
    // Offsets start at 0, end at the byte count and never fall. Equal neighbours are allowed and
    // mark a face without a string: 0, 1, 1, 3 cuts three bytes into lengths 1, 0 and 2.
    if (rows.paint_offsets.front() != 0 ||
        rows.paint_offsets.back() != static_cast<std::int64_t>(rows.paint_bytes.size()) ||
        !std::is_sorted(rows.paint_offsets.begin(), rows.paint_offsets.end()))
        throw std::invalid_argument("paint table: the paint offsets do not cut the paint bytes");
    for (const std::uint8_t c : rows.paint_bytes)
        if (c > 0x7F) throw std::invalid_argument("paint table: a paint string holds a character outside ASCII");

    // The archive entries below only view these arrays and the imported value, so all three must
    // live until the write is done.
    const core::NpyArray base = rgb_rows(base_rgb), pal = rgb_rows(palette);
    // An absent n_import stands for the face count, and a negative one leaves the member out of
    // the archive.
    const std::int64_t imported = n_import.value_or(static_cast<std::int64_t>(n_faces));
    // Members in name order, as an archive of named arrays lists them.
    std::vector<std::pair<std::string, core::NpyView>> arrays;
    arrays.push_back({"base_rgb", {base.dtype(), base.shape(), base.bytes()}});
    arrays.push_back({"faces", faces_view(rows.faces)});
    // Passes on the caller's already packed member, if there is one, beside the plain view. The
    // pack functions below use the same member names, views and zip level as this writer.
    arrays.back().second.packed = rows.packed_faces;
    if (imported >= 0)
        arrays.push_back(
            {"n_import", {core::NpyDtype::Int64, {}, bytes_of(std::span<const std::int64_t>(&imported, 1))}});
    arrays.push_back({"paint_bytes", paint_view(rows.paint_bytes)});
    arrays.back().second.packed = rows.packed_bytes;
    arrays.push_back({"paint_offsets", offsets_view(rows.paint_offsets)});
    arrays.back().second.packed = rows.packed_offsets;
    arrays.push_back({"palette", {pal.dtype(), pal.shape(), pal.bytes()}});
    arrays.push_back({"verts", verts_view(rows.verts)});
    arrays.back().second.packed = rows.packed_verts;
    try {
        core::write_npz_views_into(file, arrays, /*compressed=*/true, TABLE_ZIP_LEVEL);
    } catch (const std::runtime_error& error) {
        throw core::NpyError(std::string("cannot write the paint table: ") + error.what());
    }
}

std::pair<std::shared_ptr<const core::PackedZipMember>, std::shared_ptr<const core::PackedZipMember>>
pack_table_geometry(std::span<const double> verts, std::span<const std::int32_t> faces) {
    // The views round down to whole rows, so a stray value would be dropped silently without this
    // check.
    if (faces.size() % 3 != 0 || verts.size() % 3 != 0)
        throw std::invalid_argument("paint table: vertices and faces come in threes");
    return {core::pack_npy_member("verts", verts_view(verts), TABLE_ZIP_LEVEL),
            core::pack_npy_member("faces", faces_view(faces), TABLE_ZIP_LEVEL)};
}

// Checks nothing about how the offsets and bytes fit together; write_paint_table_into does that
// when the table is written.
std::pair<std::shared_ptr<const core::PackedZipMember>, std::shared_ptr<const core::PackedZipMember>>
pack_table_paint(std::span<const std::int64_t> paint_offsets, std::span<const std::uint8_t> paint_bytes) {
    return {core::pack_npy_member("paint_offsets", offsets_view(paint_offsets), TABLE_ZIP_LEVEL),
            core::pack_npy_member("paint_bytes", paint_view(paint_bytes), TABLE_ZIP_LEVEL)};
}

// Joins the strings into one byte array and notes the end of each. Strings of length 1, 0 and 2
// give the offsets 0, 1, 1, 3. Only the counts are checked here; vertex indices and characters are
// checked on writing.
PaintTable make_paint_table(const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces,
                            const std::vector<std::string>& paint_strs,
                            const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            std::optional<std::int64_t> n_import) {
    const auto n_faces = static_cast<std::size_t>(faces.rows());
    if (paint_strs.size() != n_faces || base_rgb.size() != n_faces)
        throw std::invalid_argument("paint table: one paint string and one base colour per face are needed");
    PaintTable t;
    t.verts = verts;
    t.faces = faces;
    t.paint_offsets.reserve(n_faces + 1);
    t.paint_offsets.push_back(0);
    // Adding up the lengths first lets the byte array be allocated once.
    std::size_t total = 0;
    for (const std::string& s : paint_strs) total += s.size();
    t.paint_bytes.reserve(total);
    for (const std::string& s : paint_strs) {
        t.paint_bytes.insert(t.paint_bytes.end(), s.begin(), s.end());
        t.paint_offsets.push_back(static_cast<std::int64_t>(t.paint_bytes.size()));
    }
    t.base_rgb = base_rgb;
    t.palette = palette;
    const std::int64_t imported = n_import.value_or(static_cast<std::int64_t>(n_faces));
    // A negative count leaves the field unset, matching the writer, which then omits the member.
    if (imported >= 0) t.n_import = imported;
    return t;
}

// Writes and stages the table but does not commit it, so the caller decides when the returned file
// takes its place.
std::unique_ptr<core::TemporaryFile> stage_paint_table(const fs::path& workzone, const PaintTable& table,
                                                       std::string* digest) {
    const auto started = std::chrono::steady_clock::now();
    // C order, as the archive stores them.
    const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> v = table.verts;
    const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor> f = table.faces;
    fs::create_directories(paint_dir(workzone));
    const fs::path path = table_path(workzone);
    auto file = std::make_unique<core::TemporaryFile>(path);
    std::optional<Blake2b> hash;
    // The tee is set before the first write, so the hash sees the archive's bytes as they are
    // written and the file need not be read again.
    if (digest) {
        hash.emplace(16);
        file->tee([&hash](const void* data, std::size_t size) { hash->update(data, size); });
    }
    // An unset n_import is passed as -1 so that it stays unset; passing nothing would make the
    // writer store the face count.
    write_paint_table_into(*file, {{v.data(), static_cast<std::size_t>(v.size())},
                                   {f.data(), static_cast<std::size_t>(f.size())}, table.paint_offsets,
                                   table.paint_bytes},
                           table.base_rgb, table.palette, table.n_import.value_or(-1));
    // The callback refers to the local hash, while the file outlives this function, so it has to
    // be removed before the file is returned.
    file->tee({});
    try {
        file->stage();
    } catch (const std::runtime_error& error) {
        throw core::NpyError(std::string("cannot write the paint table: ") + error.what());
    }
    if (hash) *digest = hash->hex();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().debug("paint table staged: ", path.string(), ", ", table.rows(), " rows, level ", TABLE_ZIP_LEVEL, ", ",
                   seconds, " s");
    return file;
}

// The caller's digest is filled and recorded only after the commit succeeds, so a failed write
// leaves it unchanged.
fs::path write_paint_table(const fs::path& workzone, const PaintTable& table, std::string* digest) {
    const fs::path path = table_path(workzone);
    std::string written;
    const std::unique_ptr<core::TemporaryFile> file = stage_paint_table(workzone, table, digest ? &written : nullptr);
    try {
        file->commit();
    } catch (const std::runtime_error& error) {
        throw core::NpyError(std::string("cannot write the paint table: ") + error.what());
    }
    if (digest) {
        *digest = written;
        record_file_digest(path, written);
    }
    return path;
}

fs::path write_paint_table(const fs::path& workzone, const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces,
                           const std::vector<std::string>& paint_strs,
                           const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                           const std::vector<std::array<std::uint8_t, 3>>& palette,
                           std::optional<std::int64_t> n_import) {
    return write_paint_table(workzone, make_paint_table(verts, faces, paint_strs, base_rgb, palette, n_import));
}

// Rejects a table whose members do not fit together, so paint_string and other readers can index
// by row without repeating these checks.
PaintTable load_paint_table(const fs::path& path) {
    const core::NpzArrays arrays = core::read_npz(path);
    PaintTable t;
    t.verts = core::npy_to_eigen<Eigen::MatrixX3d>(member(arrays, "verts"));
    t.faces = core::npy_to_eigen<Eigen::MatrixX3i>(member(arrays, "faces"));
    t.paint_offsets = member(arrays, "paint_offsets").as<std::int64_t>();
    t.paint_bytes = member(arrays, "paint_bytes").as<std::uint8_t>();
    t.base_rgb = read_rgb_rows(member(arrays, "base_rgb"), "base_rgb");
    t.palette = read_rgb_rows(member(arrays, "palette"), "palette");
    // The member is optional: without it n_import stays unset, which is how a table written with a
    // negative count comes back.
    if (const auto it = arrays.find("n_import"); it != arrays.end()) {
        const auto v = it->second.as<std::int64_t>();
        if (v.size() != 1) throw core::NpyError("paint table n_import is not one value");
        t.n_import = v[0];
    }

    // The base colours set the row count that faces and offsets must agree with. The offsets test
    // also ensures at least one element for front() and back().
    const std::size_t rows = t.base_rgb.size();
    if (static_cast<std::size_t>(t.faces.rows()) != rows || t.paint_offsets.size() != rows + 1)
        throw core::NpyError("paint table members disagree on the row count: " + path.string());
    if (t.paint_offsets.front() != 0 || t.paint_offsets.back() != static_cast<std::int64_t>(t.paint_bytes.size()))
        throw core::NpyError("paint table offsets do not span its paint bytes: " + path.string());
    // With both ends fixed and no step backwards, every row's range lies inside the paint bytes.
    for (std::size_t i = 0; i < rows; ++i)
        if (t.paint_offsets[i + 1] < t.paint_offsets[i])
            throw core::NpyError("paint table offsets go backwards: " + path.string());
    if (t.faces.size() > 0 && (t.faces.minCoeff() < 0 || t.faces.maxCoeff() >= t.verts.rows()))
        throw core::NpyError("paint table face names a missing vertex: " + path.string());
    return t;
}

// A face without a string gives nullopt rather than an empty string.
std::optional<std::string> paint_string(const PaintTable& table, std::size_t row) {
    // The last offset only closes the last row. With four offsets, rows 0 to 2 exist and row 3
    // throws.
    if (row + 1 >= table.paint_offsets.size()) throw std::out_of_range("paint table has no row " + std::to_string(row));
    const std::int64_t begin = table.paint_offsets[row];
    const std::int64_t end = table.paint_offsets[row + 1];
    if (end <= begin) return std::nullopt;
    return std::string(table.paint_bytes.begin() + begin, table.paint_bytes.begin() + end);
}

}  // namespace morcela::paint
