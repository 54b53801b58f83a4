#pragma once

// The disk cache of a table's fine render, three files beside the table in _paint:
// display_source.ply (the soup), display_source_src.npy (src_of_fine), display_source.json
// (the table's content digest and the detail divisor). Each file is written through a
// temporary file and a rename, the meta last and only after the old meta is gone, so a cut
// write never validates. A cache that does not read back whole is a miss.

#include "paint/fine_render.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

inline constexpr std::string_view FINE_PLY_NAME = "display_source.ply";
inline constexpr std::string_view FINE_SRC_NAME = "display_source_src.npy";
inline constexpr std::string_view FINE_META_NAME = "display_source.json";

// The meta text: {"table_digest": "<digest>", "detail_divisor": <divisor>}, no final line break.
std::string _table_cache_meta(const std::string& table_digest, int detail_divisor);

// The PLY and NPY of a cache folder read and checked (soup layout, an RGB per point, as many
// rows as triangles), the meta not looked at; none when anything is missing or damaged.
std::optional<FineRender> _read_fine_cache_files(const std::filesystem::path& folder);

// The render of a valid cache: its meta parses to exactly the object of this digest and
// divisor. The first form digests the table file now.
std::optional<FineRender> load_table_fine_cache(const std::filesystem::path& table_path,
                                                int detail_divisor = DETAIL_DIVISOR);
std::optional<FineRender> load_fine_cache_for_digest(const std::filesystem::path& folder,
                                                     const std::string& table_digest, int detail_divisor);

// Writes the three files (the meta from the table's current digest, or the digest given) and
// removes the other "display_*" files of the folder. Best effort: failures are logged.
void write_table_fine_cache(const std::filesystem::path& table_path, const FineRender& render,
                            int detail_divisor = DETAIL_DIVISOR,
                            const std::optional<std::string>& table_digest = std::nullopt);

// The same write on a thread of its own, so that the caller does not wait for the disk: writes
// run one at a time in call order; the render is shared read-only with whoever holds it.
void write_table_fine_cache_later(const std::filesystem::path& table_path, std::shared_ptr<const FineRender> render,
                                  int detail_divisor, const std::string& table_digest);

// Waits until every write started by write_table_fine_cache_later has ended. Readers of the
// cache files (lookups, archives, restores) call it first; so does the program before it ends.
void wait_fine_cache_writes();

// The cache files of a Workzone that exist, in the order ply, npy, json (once pending writes
// have ended).
std::vector<std::filesystem::path> fine_cache_files(const std::filesystem::path& workzone);

// The soup as the binary little-endian PLY the working meshes use (float x y z, uchar
// red green blue per point, "list uchar int" faces), and read back (strict).
void write_soup_ply(const std::filesystem::path& path, const FineSoup& soup);
std::optional<FineSoup> read_soup_ply(const std::filesystem::path& path);

}  // namespace morcela::paint
