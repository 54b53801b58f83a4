// The sewn-mesh cache: found by the source's size, time and fingerprint, refused when stale
// or damaged, purged when no file of the Workzone owns it.
#include "io/sew_cache.hpp"

#include "core/error.hpp"
#include "core/npz.hpp"

#include "file_text.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// A source file of 200 KiB whose bytes differ from place to place.
std::string source_bytes(char seed = 'a') {
    // The size is 200 * 1024 = 204800 bytes, the number the cache's file name is later checked
    // for.
    std::string bytes(200 << 10, '\0');
    // i * 7 % 251 is worked out before the seed is added, so with 'a' (97) the bytes start 97,
    // 104, 111. The sum can pass 255 and the cast keeps its low byte. As 7 and 251 share no
    // factor, the pattern repeats after 251 bytes, and two seeds give different contents.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

// Five points and four triangles using ids 0 to 3. Id 4 is therefore valid though unused, and 5 is
// the first id out of range; the tests of bad ids rely on that.
geom::SewnArrays tetra_arrays() {
    geom::SewnArrays s;
    s.points = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.25f, 9, 9, 9};  // the last point is used by no face
    s.faces = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
    return s;
}

// The empty shape makes an array of no dimensions holding one value. Leaving the shape out gives a
// flat array instead, as the "points flat" case does.
core::NpyArray scalar(std::int64_t v) { return core::NpyArray(std::vector<std::int64_t>{v}, std::vector<std::size_t>{}); }

// A cache written member by member, for the files write_cache never writes.
void write_raw_cache(const fs::path& path, std::int64_t format, std::uint64_t size, std::int64_t mtime_ns,
                     std::optional<std::uint64_t> fingerprint, core::NpyArray points, core::NpyArray faces) {
    core::NpzArrays arrays;
    arrays["format"] = scalar(format);
    arrays["src_size"] = scalar(std::int64_t(size));
    arrays["src_mtime_ns"] = scalar(mtime_ns);
    // Without a fingerprint the member is left out altogether, not written as zero. The cast to
    // signed keeps all 64 bits, so casting back gives the same fingerprint.
    if (fingerprint) arrays["src_fingerprint"] = scalar(std::int64_t(*fingerprint));
    arrays["points"] = std::move(points);
    arrays["faces"] = std::move(faces);
    core::write_npz(path, arrays);
}

// Takes the key members from a SourceKey and the current format unless told otherwise, so a caller
// can spoil one thing and leave the rest valid.
void write_raw_cache(const fs::path& path, const io::SourceKey& key, core::NpyArray points, core::NpyArray faces,
                     std::int64_t format = io::SEW_CACHE_FORMAT) {
    write_raw_cache(path, format, key.size, key.mtime_ns, key.fingerprint, std::move(points), std::move(faces));
}

core::NpyArray tetra_points() { return core::NpyArray(tetra_arrays().points, {5, 3}); }
core::NpyArray tetra_faces() {
    // The faces are held in a local because each call of tetra_arrays() builds a new object;
    // begin() and end() taken from two calls would belong to different vectors.
    const auto f = tetra_arrays().faces;
    return core::NpyArray(std::vector<std::int32_t>(f.begin(), f.end()), {4, 3});
}

// Lists the folder's direct entries, subfolders included. A missing folder throws, so a test that
// compares the names also requires the folder to exist.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(SewCache, WrittenCacheMatchesItsSourceAndLoadsBack) {
    const auto zone = test::scratch_dir("sew_cache_round_trip");
    const auto source = zone / "model.stl";
    test::write_all(source, source_bytes());
    const auto key = io::source_key(source);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size, 200u << 10);
    // Sixteen hex digits for 64 bits, plus the closing null. The name pads the fingerprint with
    // zeros, so its length stays the same for small values.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key->fingerprint));
    EXPECT_EQ(io::cache_file_name(*key),
              "sewn_204800_" + std::to_string(key->mtime_ns) + "_" + hex + ".sewn.npz");

    const auto sewn = tetra_arrays();
    // Only the folder of the given path counts: "any" is replaced by the name made from the
    // source's key, as the next check shows.
    const auto cache = io::write_cache(zone / io::SEW_CACHE_DIR / "any", source, sewn);
    EXPECT_EQ(cache, zone / io::SEW_CACHE_DIR / io::cache_file_name(*key));
    EXPECT_EQ(names_in(zone / io::SEW_CACHE_DIR), std::set<std::string>{cache.filename().string()});  // no temporary left
    EXPECT_TRUE(io::cache_matches(cache, source));
    const auto loaded = io::load_cache(cache, source);
    ASSERT_TRUE(loaded);
    // The fifth point, used by no face, must come back too; dropping it would change the point
    // count the face ids are checked against.
    EXPECT_EQ(loaded->points, sewn.points);
    EXPECT_EQ(loaded->faces, sewn.faces);

    // The members as stored: small ids as int32, the fingerprint's bits, the path as UTF-8 bytes.
    const auto arrays = core::read_npz(cache);
    // The faces are int64 in memory and int32 in the file, yet the loaded faces above equal the
    // originals, so load_cache widens them again.
    EXPECT_EQ(arrays.at("faces").dtype(), core::NpyDtype::Int32);
    EXPECT_EQ(arrays.at("faces").shape(), (std::vector<std::size_t>{4, 3}));
    EXPECT_EQ(arrays.at("points").dtype(), core::NpyDtype::Float32);
    // A literal 1, not SEW_CACHE_FORMAT: raising the format fails here, and the "format 2" and "no
    // fingerprint" cases below need new numbers as well.
    EXPECT_EQ(arrays.at("format").as<std::int64_t>(), std::vector<std::int64_t>{1});
    EXPECT_EQ(std::uint64_t(arrays.at("src_fingerprint").as<std::int64_t>()[0]), key->fingerprint);
    const auto path_bytes = arrays.at("src_path").as<std::uint8_t>();
    EXPECT_EQ(std::string(path_bytes.begin(), path_bytes.end()), source.string());
}

TEST(SewCache, ChangedSourceNoLongerMatches) {
    const auto zone = test::scratch_dir("sew_cache_stale");
    const auto source = zone / "model.stl";
    // Each change must make the cache stale by itself. The lambdas hold the source's path by
    // reference and run one at a time in the loop below.
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"touched: a new time",
         [&] { fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(3)); }},
        {"first block changed, size and time kept",
         [&] {
             // The time is saved before the rewrite and put back after it. With size and time
             // equal, only the fingerprint can give the change away.
             const auto time = fs::last_write_time(source);
             auto bytes = source_bytes();
             bytes[10] ^= 1;
             test::write_all(source, bytes);
             fs::last_write_time(source, time);
         }},
        {"last byte changed, size and time kept",
         [&] {
             // The same for the other end of the file, byte 204799, so the fingerprint must take
             // in the end as well as the start.
             const auto time = fs::last_write_time(source);
             auto bytes = source_bytes();
             bytes.back() ^= 1;
             test::write_all(source, bytes);
             fs::last_write_time(source, time);
         }},
        {"grown", [&] { test::write_all(source, source_bytes() + "x"); }},
        {"removed", [&] { fs::remove(source); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the original bytes and a fresh cache, so neither a removed nor a
        // grown source carries over to the next case.
        test::write_all(source, source_bytes());
        const auto cache = io::write_cache(zone / io::SEW_CACHE_DIR / "any", source, tetra_arrays());
        ASSERT_TRUE(io::cache_matches(cache, source));
        c.change();
        // Capturing starts after the write and the change, so a line logged by write_cache cannot
        // satisfy the check for the stale message.
        test::LogCapture log;
        EXPECT_FALSE(io::cache_matches(cache, source));
        EXPECT_FALSE(io::load_cache(cache, source));
        EXPECT_TRUE(log.any_containing("INFO:morcela.io.sew_cache:")) << "stale is told at INFO";
    }
}

// Renaming keeps size, time and bytes, and so the key. The src_path stored in the cache still
// names first.stl, which shows that the path takes no part in the match.
TEST(SewCache, RenamedSourceInTheWorkzoneKeepsItsCache) {
    const auto zone = test::scratch_dir("sew_cache_rename");
    test::write_all(zone / "first.stl", source_bytes());
    const auto cache = io::write_cache(zone / io::SEW_CACHE_DIR / "any", zone / "first.stl", tetra_arrays());
    fs::rename(zone / "first.stl", zone / "second.stl");
    EXPECT_TRUE(io::cache_matches(cache, zone / "second.stl"));
    ASSERT_TRUE(io::load_cache(cache, zone / "second.stl"));
    // Writing again for the new name keeps the one file, under the same name.
    EXPECT_EQ(io::write_cache(cache, zone / "second.stl", tetra_arrays()), cache);
    EXPECT_EQ(names_in(zone / io::SEW_CACHE_DIR).size(), 1u);
}

TEST(SewCache, ForeignOrDamagedCachesGiveNothingWithoutThrowing) {
    const auto zone = test::scratch_dir("sew_cache_damaged");
    const auto source = zone / "model.stl";
    test::write_all(source, source_bytes());
    // Dereferenced unchecked, as the source was written just above; source_key gives nothing for a
    // missing file.
    const auto key = *io::source_key(source);
    const auto good = io::write_cache(zone / io::SEW_CACHE_DIR / "any", source, tetra_arrays());
    const std::string good_bytes = test::read_all(good);
    const auto points = tetra_points();

    // The data of the first member ("faces", the names being in order), a byte of which is flipped.
    const std::size_t npy = good_bytes.find("\x93NUMPY");
    // The magic bytes can be found only while the archive stores its members uncompressed. With
    // compressed members this check would stop the test.
    ASSERT_NE(npy, std::string::npos);
    // An NPY header of version 1 has 6 magic bytes, 2 of version and 2 of header length, low byte
    // first, hence 10 and the bytes at 8 and 9. A length of 118 puts the data at npy + 128. The
    // casts to uint8_t keep bytes above 127 from turning negative where char is signed.
    const std::size_t faces_data = npy + 10 + std::size_t(std::uint8_t(good_bytes[npy + 8])) +
                                   256 * std::size_t(std::uint8_t(good_bytes[npy + 9]));

    // The log level expected from load_cache: nothing for a cache of another format, Info for one
    // without a fingerprint, Warning for one that is damaged or malformed.
    enum class Told { Nothing, Info, Warning };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> write;
        Told told;
        bool key_matches;  // cache_matches reads the key members alone
    } cases[] = {
        {"format 2", [&](const fs::path& p) { write_raw_cache(p, key, points, tetra_faces(), 2); }, Told::Nothing, false},
        {"no fingerprint",
         [&](const fs::path& p) {
             write_raw_cache(p, 1, key.size, key.mtime_ns, std::nullopt, points, tetra_faces());
         },
         Told::Info, false},
        {"truncated", [&](const fs::path& p) { test::write_all(p, good_bytes.substr(0, good_bytes.size() / 2)); },
         Told::Warning, false},
        {"a byte of the faces flipped",
         [&](const fs::path& p) {
             // Byte 4 of the data is the low byte of the second id, so 2 becomes 18. The key
             // members stay intact, which is why cache_matches still agrees while load_cache
             // refuses.
             std::string bytes = good_bytes;
             bytes[faces_data + 4] ^= 0x10;
             test::write_all(p, bytes);
         },
         Told::Warning, true},
        {"not an archive", [&](const fs::path& p) { test::write_all(p, "garbage"); }, Told::Warning, false},
        {"empty file", [&](const fs::path& p) { test::write_all(p, ""); }, Told::Warning, false},
        {"a face id past the points",
         [&](const fs::path& p) {
             // With five points the ids run from 0 to 4, so 5 tests the exact bound.
             write_raw_cache(p, key, points, core::NpyArray(std::vector<std::int32_t>{0, 1, 5}, {1, 3}));
         },
         Told::Warning, true},
        {"a negative face id",
         [&](const fs::path& p) {
             // Stored as int64, where write_cache uses int32 for small ids.
             write_raw_cache(p, key, points, core::NpyArray(std::vector<std::int64_t>{0, -1, 2}, {1, 3}));
         },
         Told::Warning, true},
        {"faces as floats",
         [&](const fs::path& p) { write_raw_cache(p, key, points, core::NpyArray(std::vector<float>{0, 1, 2}, {1, 3})); },
         Told::Warning, true},
        {"faces of two columns",
         [&](const fs::path& p) {
             // All four ids are in range; only the shape of two rows by two is wrong.
             write_raw_cache(p, key, points, core::NpyArray(std::vector<std::int32_t>{0, 1, 2, 3}, {2, 2}));
         },
         Told::Warning, true},
        {"points as float64",
         [&](const fs::path& p) {
             // Fifteen values in the right 5 by 3 shape, so the element type is the one thing to
             // refuse.
             write_raw_cache(p, key, core::NpyArray(std::vector<double>(15, 0.0), {5, 3}), tetra_faces());
         },
         Told::Warning, true},
        {"points flat",
         [&](const fs::path& p) { write_raw_cache(p, key, core::NpyArray(tetra_arrays().points), tetra_faces()); },
         Told::Warning, true},
        {"format as a float",
         [&](const fs::path& p) {
             // A valid cache is written first and read back, then its format alone is replaced.
             // The value 1.0 equals the right number, so the refusal rests on the type;
             // cache_matches reads the format too and says no.
             write_raw_cache(p, key, points, tetra_faces());
             auto arrays = core::read_npz(p);
             arrays["format"] = core::NpyArray(std::vector<double>{1.0}, std::vector<std::size_t>{});
             core::write_npz(p, arrays);
         },
         Told::Warning, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites this one file. Its name carries no key, so the verdicts come from
        // the members inside.
        const auto cache = zone / io::SEW_CACHE_DIR / "case.sewn.npz";
        c.write(cache);
        test::LogCapture log(core::LogLevel::Info);
        EXPECT_FALSE(io::load_cache(cache, source));
        // The lines are taken before cache_matches runs below, so they are those of load_cache
        // alone. Nothing requires complete silence, while Info and Warning ask for at least one
        // such line.
        const auto lines = log.captured();
        switch (c.told) {
            case Told::Nothing: EXPECT_TRUE(lines.empty()); break;
            case Told::Info: EXPECT_TRUE(log.any_containing("INFO:morcela.io.sew_cache:")); break;
            case Told::Warning: EXPECT_TRUE(log.any_containing("WARNING:morcela.io.sew_cache:")); break;
        }
        EXPECT_EQ(io::cache_matches(cache, source), c.key_matches);
    }
    EXPECT_FALSE(io::cache_matches(zone / "missing.sewn.npz", source));
    EXPECT_FALSE(io::load_cache(zone / "missing.sewn.npz", source));
    // The good cache was not disturbed by the others.
    EXPECT_TRUE(io::load_cache(good, source));
}

TEST(SewCache, PurgeDeletesOnlyTheCachesOfNoFile) {
    const auto root = test::scratch_dir("sew_cache_purge");
    const auto zone = root / "zone";
    const auto cache_dir = zone / io::SEW_CACHE_DIR;
    fs::create_directories(zone / "_backup");
    fs::create_directories(zone / "deeper");
    fs::create_directories(cache_dir);
    test::write_all(root / "model.stl", source_bytes('a'));  // the source, outside the Workzone
    // The suffixes give the files that own a cache different sizes: 204800, 204803 and 204806
    // bytes. Files written this quickly may share a time, and equal sizes could then let one file
    // own another's cache.
    test::write_all(zone / "piece_1.ply", source_bytes('b') + "ply");
    test::write_all(zone / "_backup" / "piece_2.stl", source_bytes('c') + "backup");
    test::write_all(zone / "notes.txt", source_bytes('d') + "text");  // not a piece file
    test::write_all(zone / "deeper" / "piece_4.stl", source_bytes('e') + "deep");  // not directly in the Workzone

    // A cache per file, by its size and time alone (the purge reads no fingerprint).
    const auto cache_of = [&](const fs::path& file, const std::string& name) {
        // gone.stl does not exist, so its caches get a made-up key that no file here has.
        const auto key = io::source_key(file);
        io::SourceKey stale_key = key.value_or(io::SourceKey{12345, 678, 0});
        // Flipping eight bits makes sure the fingerprint is wrong. A purge that compared it would
        // delete the owned caches too and fail the count below.
        stale_key.fingerprint ^= 0xFF;
        write_raw_cache(cache_dir / name, stale_key, tetra_points(), tetra_faces());
    };
    cache_of(root / "model.stl", "source.sewn.npz");
    cache_of(zone / "piece_1.ply", "workzone_piece.sewn.npz");
    cache_of(zone / "_backup" / "piece_2.stl", "backup_piece.sewn.npz");
    cache_of(zone / "notes.txt", "notes.sewn.npz");
    cache_of(zone / "deeper" / "piece_4.stl", "deeper.sewn.npz");
    cache_of(zone / "gone.stl", "gone.sewn.npz");
    cache_of(zone / "gone.stl", "kept_by_name.sewn.npz");
    // An unreadable cache is kept because its owner cannot be told, and other.npz because it lacks
    // the .sewn.npz ending.
    test::write_all(cache_dir / "unreadable.sewn.npz", "not an archive");
    test::write_all(cache_dir / "other.npz", "not a sewn cache");

    // The three deleted are notes, deeper and gone. kept_by_name has the same key as gone and
    // survives through the last argument alone.
    EXPECT_EQ(io::purge_stale_caches(cache_dir, zone, root / "model.stl", "kept_by_name.sewn.npz"), 3);
    EXPECT_EQ(names_in(cache_dir),
              (std::set<std::string>{"source.sewn.npz", "workzone_piece.sewn.npz", "backup_piece.sewn.npz",
                                     "kept_by_name.sewn.npz", "unreadable.sewn.npz", "other.npz"}));

    // write_cache purges the folder it writes into, for its own source: model.stl owns no cache now.
    const auto cache = io::write_cache(cache_dir / "any", zone / "_backup" / "piece_2.stl", tetra_arrays());
    // kept_by_name is gone as well, since its name is no longer passed. backup_piece stays beside
    // the new cache: its size and time fit piece_2.stl, though its fingerprint does not.
    EXPECT_EQ(names_in(cache_dir),
              (std::set<std::string>{"workzone_piece.sewn.npz", "backup_piece.sewn.npz", cache.filename().string(),
                                     "unreadable.sewn.npz", "other.npz"}));
    // Nothing to purge in a missing folder.
    EXPECT_EQ(io::purge_stale_caches(zone / "no_such", zone, root / "model.stl", ""), 0);
}

TEST(SewCache, WriteRefusesAMissingSourceAndLeavesNoFile) {
    const auto zone = test::scratch_dir("sew_cache_refusal");
    // A source that cannot be read is an InputError, whereas a mesh with a bad face id, below, is
    // an InternalError.
    EXPECT_THROW(io::write_cache(zone / io::SEW_CACHE_DIR / "any", zone / "missing.stl", tetra_arrays()),
                 InputError);
    test::write_all(zone / "model.stl", source_bytes());
    auto bad = tetra_arrays();
    // Replaces the second corner of the second triangle, formerly 1, with the first id past the
    // five points.
    bad.faces[4] = 5;
    EXPECT_THROW(io::write_cache(zone / io::SEW_CACHE_DIR / "any", zone / "model.stl", bad), InternalError);
    // A file rewritten since its mesh was read never gets that mesh as its cache.
    const auto read_key = io::source_key(zone / "model.stl");
    ASSERT_TRUE(read_key);
    // Nine more bytes change the size, so the key differs from read_key even if the clock has not
    // moved on.
    test::write_all(zone / "model.stl", source_bytes() + "rewritten");
    EXPECT_THROW(io::write_cache(zone / io::SEW_CACHE_DIR / "any", zone / "model.stl", tetra_arrays(), read_key),
                 InputError);
    // None of the three refusals may leave a cache or a temporary file behind.
    EXPECT_TRUE(names_in(zone / io::SEW_CACHE_DIR).empty());
    // The same mesh and file pass with a key taken now, so the refusal above was due to the old
    // key.
    EXPECT_NO_THROW(io::write_cache(zone / io::SEW_CACHE_DIR / "any", zone / "model.stl", tetra_arrays(),
                                    io::source_key(zone / "model.stl")));
}
