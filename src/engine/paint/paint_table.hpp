#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morcela::core {
class TemporaryFile;
struct PackedZipMember;
}

namespace morcela::paint {

// The project's paint table as read: the painted body as an indexed mesh in final
// coordinates, one paint string (offsets into paint_bytes) and base colour per row, the palette.
struct PaintTable {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
    std::vector<std::int64_t> paint_offsets;  // rows + 1
    std::vector<std::uint8_t> paint_bytes;
    std::vector<std::array<std::uint8_t, 3>> base_rgb;
    std::vector<std::array<std::uint8_t, 3>> palette;
    std::optional<std::int64_t> n_import;  // leading rows that come from the model; none: not known

    std::size_t rows() const { return base_rgb.size(); }
};

// Writes <workzone>/_paint/source_paint.npz (folder created), deflate level 1, through a
// temporary file renamed over the old table: an interrupted write keeps the old one whole.
// n_import: none stores the row count, a negative value leaves the member out. Returns the
// table path; throws std::invalid_argument on inconsistent sizes, a face naming a missing
// vertex or a non-ASCII paint string, core::NpyError on a failed write.
std::filesystem::path write_paint_table(const std::filesystem::path& workzone, const Eigen::MatrixX3d& verts,
                                        const Eigen::MatrixX3i& faces, const std::vector<std::string>& paint_strs,
                                        const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                                        const std::vector<std::array<std::uint8_t, 3>>& palette,
                                        std::optional<std::int64_t> n_import = std::nullopt);

// The table write_paint_table writes from these arrays, as load_paint_table reads it back
// (n_import as there). Throws std::invalid_argument when the strings or colours are not one per face.
PaintTable make_paint_table(const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces,
                            const std::vector<std::string>& paint_strs,
                            const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            std::optional<std::int64_t> n_import = std::nullopt);

// Writes a table held in memory as write_paint_table does (n_import none: the member left out).
// digest: when given, receives the written file's _file_digest, hashed while the bytes are written.
std::filesystem::path write_paint_table(const std::filesystem::path& workzone, const PaintTable& table,
                                        std::string* digest = nullptr);

// The same table written into a temporary file over the Workzone's table (folder created),
// flushed and left uncommitted, so that it lands together with the files that go with it;
// digest as above (to record with record_file_digest once the file is in place). Throws as
// write_paint_table.
std::unique_ptr<core::TemporaryFile> stage_paint_table(const std::filesystem::path& workzone, const PaintTable& table,
                                                       std::string* digest = nullptr);

// A table's rows as flat arrays: xyz per vertex, three vertex indices per face, the paint
// strings as one byte buffer cut by offsets (one more than the faces, from 0).
struct PaintTableRows {
    std::span<const double> verts;
    std::span<const std::int32_t> faces;
    std::span<const std::int64_t> paint_offsets;
    std::span<const std::uint8_t> paint_bytes;
    // The verts and faces members deflated ahead (pack_table_geometry of these same spans).
    std::shared_ptr<const core::PackedZipMember> packed_verts{}, packed_faces{};
    // The paint_offsets and paint_bytes members deflated ahead (pack_table_paint of these same spans).
    std::shared_ptr<const core::PackedZipMember> packed_offsets{}, packed_bytes{};
};

// The verts and faces members of a table deflated now, so that writing the table later (while
// its strings are made meanwhile) deflates only the rest. The spans must live until that write.
std::pair<std::shared_ptr<const core::PackedZipMember>, std::shared_ptr<const core::PackedZipMember>>
pack_table_geometry(std::span<const double> verts, std::span<const std::int32_t> faces);

// The same for the paint_offsets and paint_bytes members, made while the points and faces are.
std::pair<std::shared_ptr<const core::PackedZipMember>, std::shared_ptr<const core::PackedZipMember>>
pack_table_paint(std::span<const std::int64_t> paint_offsets, std::span<const std::uint8_t> paint_bytes);

// The table into file (a temporary file over table_path of the Workzone), left uncommitted,
// so that a caller lands it together with the files that go with it. Checks and throws as
// write_paint_table; std::invalid_argument also for offsets that do not cut paint_bytes.
void write_paint_table_into(core::TemporaryFile& file, const PaintTableRows& rows,
                            const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            std::optional<std::int64_t> n_import = std::nullopt);

// Reads a table whole; throws core::NpyError when a member is missing, has the wrong type or
// shape, or the offsets, faces and row counts do not agree.
PaintTable load_paint_table(const std::filesystem::path& path);

// The paint string of row i; none when it is empty. std::out_of_range for a missing row.
std::optional<std::string> paint_string(const PaintTable& table, std::size_t row);

}  // namespace morcela::paint
