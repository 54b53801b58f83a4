/*
 * Checks the NPY and NPZ reader and writer by sending arrays through memory and through files, and
 * by comparing their bytes with headers and archives spelled out here. Anonymous-namespace helpers
 * build sample values, assemble raw .npy bytes and turn a thrown NpyError into text that can be
 * matched. The tests for bad input start from good bytes, damage one thing and look for the
 * message that damage should cause. The file tests work in scratch folders and also look at what
 * is left on disk, since a failed write must not touch an existing archive.
 */
#include "core/npz.hpp"

#include "core/atomic_file.hpp"

#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <type_traits>

namespace fs = std::filesystem;
using namespace morcela::core;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Shape = std::vector<std::size_t>;

// The empty shape is a scalar with one element. The last two have a zero dimension: they carry no
// data, yet must come back with their shape intact, so {3, 0, 2} may not collapse to {0}.
const std::vector<Shape> kShapes = {{}, {5}, {2, 3}, {2, 3, 4}, {0}, {3, 0, 2}};

// The product starts at 1, so a scalar's empty shape counts one element, {2, 3, 4} counts 24 and
// {3, 0, 2} counts 0. The start value is a std::size_t because accumulate computes in the type of
// its start value.
std::size_t element_count(const Shape& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// Passes each type as an empty tag object, from which a generic lambda recovers it with
// decltype(tag)::type. The tests that loop through here cover a new element type only once it has
// a line of its own.
template <typename F> void for_each_element_type(F&& f) {
    f(std::type_identity<std::int32_t>{});
    f(std::type_identity<std::int64_t>{});
    f(std::type_identity<std::uint8_t>{});
    f(std::type_identity<float>{});
    f(std::type_identity<double>{});
    f(std::type_identity<bool>{});
}

// Distinct values including the extremes of the type.
template <typename T> std::vector<T> sample_values(std::size_t n) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // bool has just two values, so it gets the repeating pattern true, false, true instead of
        // distinct ones.
        if constexpr (std::is_same_v<T, bool>) {
            v[i] = i % 3 != 1;
        } else if (i == 0) {
            // lowest() and not min(): for floating-point types min() is the smallest positive
            // normal value, not the most negative one.
            v[i] = std::numeric_limits<T>::lowest();
        } else if (i == 1) {
            v[i] = std::numeric_limits<T>::max();
        } else if constexpr (std::is_floating_point_v<T>) {
            // Small multiples of 1.25 are exact in float and double (i = 3 gives -3.75), so the
            // tests can compare with ==.
            v[i] = static_cast<T>(i) * T(-1.25);
        } else {
            // The product is a std::size_t narrowed to T, so it wraps for uint8_t: i = 7 gives
            // 259, stored as 3. For the at most 24 elements of kShapes the wrapped values still
            // differ from each other.
            v[i] = static_cast<T>(i * 37);
        }
    }
    return v;
}

// Reads through stream buffer iterators, which skip no whitespace, in binary mode, which
// translates no line ends. A file that cannot be opened gives an empty vector rather than an
// error.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a loop can reuse one path for files of different lengths without an old tail
// staying behind.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies the values as they lie in memory, which matches the '<' descriptors on a little-endian
// machine. It does not work for std::vector<bool>, whose elements are packed, so the bool cases
// spell out their bytes. The emptiness check keeps a possibly null data() away from memcpy.
template <typename T> Bytes raw(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// An .npy file with the given header text, unpadded.
Bytes npy_file(std::string_view dict, const Bytes& data, int major = 1) {
    std::string header(dict);
    header += '\n';
    // The hex escape ends at the N, which is no hex digit, so this is the byte 0x93 followed by
    // five letters.
    Bytes out = to_bytes("\x93NUMPY");
    out.push_back(static_cast<std::uint8_t>(major));
    out.push_back(0);
    // Version 1 stores the header length in two bytes, later versions in four. The choice follows
    // major, so a caller gets a consistent preamble for versions 1 to 3.
    const std::size_t length_bytes = major == 1 ? 2 : 4;
    // Writes the length lowest byte first, the closing newline included: a header of 300 bytes
    // gives 0x2C, 0x01.
    for (std::size_t i = 0; i < length_bytes; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Catches NpyError alone, so an exception of another type escapes and fails the test. When nothing
// is thrown the marker text comes back, and a failed match then prints it.
template <typename Fn> std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const NpyError& error) {
        return error.what();
    }
    return "(no error)";
}

// Lists files and subfolders by bare name without descending. The sort is needed because
// directory_iterator promises no order.
std::vector<fs::path> folder_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Checks dtype, shape and values one by one before comparing whole arrays, so a failure shows
// which part was lost. The trace names the type and shape, as all combinations run through the
// same lines.
TEST(Npy, EveryDtypeAndShapeRoundTrips) {
    for_each_element_type([](auto tag) {
        using T = typename decltype(tag)::type;
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(std::string(npy_dtype_name(NpyDtypeOf<T>::value)) + " " + npy_shape_string(shape));
            const std::vector<T> values = sample_values<T>(element_count(shape));
            const NpyArray array(values, shape);
            const Bytes bytes = serialize_npy(array);
            // numpy aligns the data on 64 bytes.
            EXPECT_EQ((bytes.size() - array.bytes().size()) % 64, 0u);

            const NpyArray back = parse_npy(bytes);
            EXPECT_EQ(back.dtype(), NpyDtypeOf<T>::value);
            EXPECT_EQ(back.shape(), shape);
            EXPECT_EQ(back.as<T>(), values);
            // Parses from a temporary too: a buffer given up by the caller must yield the same
            // array as one the caller keeps.
            EXPECT_EQ(parse_npy(Bytes(bytes)), back);
        }
    });
}

TEST(Npy, HeaderMatchesWhatNumpyWrites) {
    // numpy leaves room for the first dimension to grow to 21 digits, then pads
    // with spaces and a final '\n' so the data starts at a multiple of 64.
    struct Case {
        NpyArray array;
        std::string dict;
        std::size_t header_size;
    };
    // The zero first dimension means no data, whatever the other eleven are. The dictionary takes
    // 100 characters; with the 10 bytes before it and the newline that is 111, which would fit in
    // 128. The 20 spaces of room for the one-digit first dimension make it 131, hence the next
    // multiple of 64, 192.
    const Shape wide = {0, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const std::vector<Case> cases = {
        {NpyArray(std::vector<double>{1.0, 2.0, 3.0}), "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }",
         128},
        {NpyArray(std::vector<std::int32_t>{7}, {}), "{'descr': '<i4', 'fortran_order': False, 'shape': (), }", 128},
        {NpyArray(std::vector<bool>(6, true), {2, 3}),
         "{'descr': '|b1', 'fortran_order': False, 'shape': (2, 3), }", 128},
        {NpyArray(std::vector<std::uint8_t>{}, {12345, 0}),
         "{'descr': '|u1', 'fortran_order': False, 'shape': (12345, 0), }", 128},
        // Only the growth room pushes this one past 128 bytes.
        {NpyArray(std::vector<std::uint8_t>{}, wide),
         "{'descr': '|u1', 'fortran_order': False, 'shape': (0, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10), }",
         192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        // The length is given explicitly because the last byte, the minor version, is zero and
        // would otherwise end the string early.
        std::string expected("\x93NUMPY\x01\x00", 8);
        // The length field leaves out the 10 bytes before the header text: 118 for a total of 128
        // and 182 for 192. Both fit in the low byte, so the high byte that follows is zero.
        expected += static_cast<char>(c.header_size - 10);
        expected += '\0';
        expected += c.dict;
        // Pads to one byte short of the full size, 127 for 128, so that the newline lands on the
        // last place.
        expected.append(c.header_size - 1 - expected.size(), ' ');
        expected += '\n';
        const Bytes bytes = serialize_npy(c.array);
        // Stops the test on a wrong size, because the comparisons below step c.header_size bytes
        // into the buffer and would run past a shorter one.
        ASSERT_EQ(bytes.size(), c.header_size + c.array.bytes().size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.header_size)), expected);
        EXPECT_TRUE(std::equal(c.array.bytes().begin(), c.array.bytes().end(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(c.header_size)));
    }
}

TEST(Npy, ReadsOtherValidWriters) {
    // F[i][j] = 10 i + j for shape (2, 3), stored column by column.
    const Bytes fortran_2x3 = raw(std::vector<double>{0, 10, 1, 11, 2, 12});
    // Each value spells its own index, 100 i + 10 j + k, so a misplaced element shows where it
    // came from. Here the first index runs fastest: 0, 100, 10, 110, 20, 120, 1 and so on.
    std::vector<std::int32_t> fortran_3d;
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) fortran_3d.push_back(100 * i + 10 * j + k);
    // The same elements with the last index fastest: 0, 1, 2, 3, 10 and so on. This is the order
    // the parser must produce from fortran_3d.
    std::vector<std::int32_t> c_3d;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) c_3d.push_back(100 * i + 10 * j + k);

    struct Case {
        std::string what;
        Bytes file;
        NpyArray expected;
    };
    // The expected arrays are in C order, so the parser has to reorder Fortran data and not just
    // note the flag; in one dimension both orders agree. npy_file adds no padding, so these files
    // also show that data need not start on a multiple of 64 to be read.
    const std::vector<Case> cases = {
        {"fortran order 2-d",
         npy_file("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", fortran_2x3),
         NpyArray(std::vector<double>{0, 1, 2, 10, 11, 12}, {2, 3})},
        {"fortran order 3-d",
         npy_file("{'descr': '<i4', 'fortran_order': True, 'shape': (2, 3, 4), }", raw(fortran_3d)),
         NpyArray(c_3d, {2, 3, 4})},
        {"fortran order 1-d", npy_file("{'descr': '<i8', 'fortran_order': True, 'shape': (3,), }",
                                       raw(std::vector<std::int64_t>{5, -6, 7})),
         NpyArray(std::vector<std::int64_t>{5, -6, 7})},
        {"version 2.0",
         npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", raw(std::vector<float>{1.5f, -2.f}), 2),
         NpyArray(std::vector<float>{1.5f, -2.f})},
        {"version 3.0", npy_file("{'descr': '|u1', 'fortran_order': False, 'shape': (3,), }", Bytes{1, 2, 255}, 3),
         NpyArray(std::vector<std::uint8_t>{1, 2, 255})},
        {"any key order, double quotes, Python 2 longs, no trailing comma",
         npy_file("{\"shape\": (2L, 1L), \"fortran_order\": False, \"descr\": \"<u1\"}", Bytes{9, 8}),
         NpyArray(std::vector<std::uint8_t>{9, 8}, {2, 1})},
        {"bool", npy_file("{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }", Bytes{0, 1}),
         NpyArray(std::vector<bool>{false, true})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_npy(c.file), c.expected);
    }
}

TEST(Npy, MalformedInputIsRefusedWithAClearMessage) {
    // 128 bytes of header and 48 of data. The cuts further down therefore fall where their names
    // say: 9 bytes end inside the 10-byte preamble, 40 inside the header text.
    const Bytes good = serialize_npy(NpyArray(std::vector<double>{1, 2, 3, 4, 5, 6}, {2, 3}));
    // 48 bytes also fit three '<c16' or twelve '<u4' values. The dtype cases use those shapes, so
    // their sizes agree and the refusal must come from the dtype itself.
    const Bytes six_doubles = raw(std::vector<double>(6, 0.5));
    auto with_dict = [&](std::string_view dict) { return npy_file(dict, six_doubles); };

    Bytes bad_magic = good;
    bad_magic[3] = 'X';
    Bytes short_data(good.begin(), good.end() - 1);
    Bytes long_data = good;
    long_data.push_back(0);
    // Byte 6 follows the six bytes of magic and holds the major version; the minor one stays 0,
    // hence "version 4.0" in the message.
    Bytes bad_version = good;
    bad_version[6] = 4;

    struct Case {
        std::string what;
        Bytes file;
        std::string message;
    };
    // Some cases are near misses. In Python (6) is a plain number and only (6,) is a tuple.
    // 99999999999999999999 exceeds 64 bits by itself. 4294967296 squared is 2^64, which wraps to 0
    // in 64 bits, and the zero dimension after it makes the true product 0 too, so the overflow
    // must be noticed while multiplying.
    const std::vector<Case> cases = {
        {"empty", {}, "bad magic"},
        {"bad magic", bad_magic, "bad magic"},
        {"not npy at all", to_bytes("PK\x03\x04 this is a zip"), "bad magic"},
        {"truncated preamble", Bytes(good.begin(), good.begin() + 9), "truncated"},
        {"truncated header", Bytes(good.begin(), good.begin() + 40), "truncated"},
        {"unsupported version", bad_version, "version 4.0"},
        {"data one byte short", short_data, "data size mismatch"},
        {"data one byte long", long_data, "data size mismatch"},
        {"big-endian", with_dict("{'descr': '>f8', 'fortran_order': False, 'shape': (2, 3), }"), "big-endian"},
        {"complex dtype", with_dict("{'descr': '<c16', 'fortran_order': False, 'shape': (3,), }"),
         "unsupported NPY dtype '<c16'"},
        {"uint32 dtype", with_dict("{'descr': '<u4', 'fortran_order': False, 'shape': (12,), }"),
         "unsupported NPY dtype '<u4'"},
        {"structured dtype", with_dict("{'descr': [('x', '<f8')], 'fortran_order': False, 'shape': (6,), }"),
         "structured"},
        {"garbage", with_dict("hello world"), "not a well-formed dictionary"},
        {"unterminated dict", with_dict("{'descr': '<f8', 'fortran_order': False"), "not a well-formed dictionary"},
        {"missing shape", with_dict("{'descr': '<f8', 'fortran_order': False, }"), "no 'shape' key"},
        {"unknown key", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (6,), 'x': 1, }"),
         "unexpected key 'x'"},
        {"duplicate key", with_dict("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (6,), }"),
         "duplicate key"},
        {"fortran_order not a bool", with_dict("{'descr': '<f8', 'fortran_order': 0, 'shape': (6,), }"),
         "True or False"},
        {"negative dimension", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (-6,), }"), "negative"},
        {"fractional dimension", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (6.0,), }"),
         "non-negative integers"},
        {"shape not a tuple", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (6), }"),
         "must be a tuple"},
        {"shape a list", with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': [6], }"), "must be a tuple"},
        {"dimension overflows",
         with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999,), }"),
         "too large"},
        {"product overflows",
         with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296, 0), }"), "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(error_of([&] { parse_npy(c.file); }), HasSubstr(c.message));
    }
}

TEST(Npy, TypedAccessChecksDtypeAndCount) {
    const NpyArray ints(std::vector<std::int64_t>{1, 2, 3});
    // as<T>() demands the exact dtype and converts nothing, even where the values 1, 2, 3 would
    // fit.
    EXPECT_THAT(error_of([&] { ints.as<std::int32_t>(); }), HasSubstr("holds int64 values, not int32"));
    EXPECT_THAT(error_of([&] { ints.as<double>(); }), HasSubstr("not float64"));
    // The value constructor compares counts: {2, 2} needs 4 elements.
    EXPECT_THAT(error_of([] { NpyArray(std::vector<double>{1, 2, 3}, {2, 2}); }), HasSubstr("needs 4 values, got 3"));
    // The constructor from raw bytes compares sizes instead: two int32 values take 8 bytes.
    EXPECT_THAT(error_of([] { NpyArray(NpyDtype::Int32, {2}, Bytes(7)); }), HasSubstr("needs 8 bytes, got 7"));
}

TEST(Npy, EigenMatricesKeepEveryElement) {
    // These Eigen types store column by column while the NPY arrays are in C order, so a plain
    // memory copy would scramble them. Neither matrix is square, so swapped dimensions would show
    // in the shape too.
    Eigen::MatrixX3d V(4, 3);
    Eigen::MatrixX3i F(2, 3);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) V(i, j) = i + 0.25 * j - 7.5;
    F << 0, 1, 2, 3, 2, 1;

    const NpyArray v = npy_from_eigen(V);
    const NpyArray f = npy_from_eigen(F);
    EXPECT_EQ(v.dtype(), NpyDtype::Float64);
    EXPECT_EQ(v.shape(), (Shape{4, 3}));
    EXPECT_EQ(f.dtype(), NpyDtype::Int32);
    // C order: row i of F is elements 3i .. 3i+2.
    EXPECT_EQ(f.as<std::int32_t>(), (std::vector<std::int32_t>{0, 1, 2, 3, 2, 1}));
    // Row 1, column 2 is element 5 in C order; its value is 1 + 0.5 - 7.5 = -6, and in column
    // order that place would hold another one.
    EXPECT_EQ(v.as<double>()[1 * 3 + 2], V(1, 2));

    const fs::path dir = morcela::test::scratch_dir("npz_eigen");
    write_npz(dir / "mesh.npz", {{"V", v}, {"F", f}}, true);
    const NpzArrays back = read_npz(dir / "mesh.npz");
    EXPECT_EQ(npy_to_eigen<Eigen::MatrixX3d>(back.at("V")), V);
    EXPECT_EQ(npy_to_eigen<Eigen::MatrixX3i>(back.at("F")), F);
    // A one-dimensional array converts to a column vector.
    EXPECT_EQ(npy_to_eigen<Eigen::VectorXi>(NpyArray(std::vector<std::int32_t>{4, 5})), Eigen::Vector2i(4, 5));

    // No rows but still three columns: the conversion must accept the shape (0, 3) and not treat
    // missing data as an error.
    const Eigen::MatrixX3d empty(0, 3);
    EXPECT_EQ(npy_to_eigen<Eigen::MatrixX3d>(npy_from_eigen(empty)).rows(), 0);

    // The shape of v fits here, so only the dtype can be the reason for the refusal. The two cases
    // after it have the right dtype and a wrong shape; six values in one dimension are not folded
    // into two rows of three.
    EXPECT_THAT(error_of([&] { npy_to_eigen<Eigen::MatrixX3i>(v); }),
                HasSubstr("expected a int32 array of shape (n, 3), got float64 (4, 3)"));
    EXPECT_THAT(error_of([] { npy_to_eigen<Eigen::MatrixX3d>(NpyArray(std::vector<double>(8), {4, 2})); }),
                HasSubstr("got float64 (4, 2)"));
    EXPECT_THAT(error_of([] { npy_to_eigen<Eigen::MatrixX3d>(NpyArray(std::vector<double>(6))); }),
                HasSubstr("got float64 (6,)"));
}

TEST(Npz, ArchivesRoundTripStoredAndDeflated) {
    NpzArrays arrays;
    for_each_element_type([&](auto tag) {
        using T = typename decltype(tag)::type;
        for (const Shape& shape : kShapes) {
            // The name joins dtype and shape and is thus unique, which matters because emplace
            // silently drops a repeated key. It also puts parentheses, commas and spaces into
            // member names.
            const std::string name = std::string(npy_dtype_name(NpyDtypeOf<T>::value)) + npy_shape_string(shape);
            arrays.emplace(name, NpyArray(sample_values<T>(element_count(shape)), shape));
        }
    });
    arrays.emplace("zeros", NpyArray(std::vector<double>(100000, 0.0)));
    // Several slices of the parallel deflate, joined into one stream with one CRC.
    std::vector<double> wave(700000);
    // The values repeat every 1013 elements, so the 5.6 MB compress well while still differing
    // from one element to the next.
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = double((7 * i) % 1013);
    arrays.emplace("wave", NpyArray(wave));

    const fs::path dir = morcela::test::scratch_dir("npz_round_trip");
    const fs::path path = dir / "arrays.npz";
    std::uintmax_t sizes[2] = {};
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "deflate" : "stored");
        write_npz(path, arrays, compressed);  // the second pass replaces the first file
        // The bool serves as the index: sizes[0] is the stored archive, sizes[1] the deflated one.
        sizes[compressed] = fs::file_size(path);
        EXPECT_EQ(read_npz(path), arrays);
    }
    // The long runs of zeros and the repeating wave must shrink the whole archive more than
    // tenfold, so an archive that was merely stored twice fails here.
    EXPECT_LT(sizes[1] * 10, sizes[0]);
    // Two writes went to the same path, and nothing but the archive itself may remain next to it.
    EXPECT_EQ(folder_entries(dir), std::vector<fs::path>{"arrays.npz"});

    // An archive without members is valid; writing it replaces the full one, and reading it gives
    // no arrays instead of an error.
    write_npz(path, {});
    EXPECT_TRUE(read_npz(path).empty());
}

TEST(Npz, NoiseSlicesGoInStoredBlocksOfTheDeflatedMember) {
    // Three slices and more of noise, then zeros: the noise is stored as it is, the zeros still
    // shrink, and the member stays one deflate stream that reads back whole.
    const std::size_t noisy = 400000;
    std::vector<double> mixed(600000, 0.0);
    // A xorshift generator with a fixed seed gives the same noise on each run. The seed must not
    // be zero, since zero stays zero under these steps.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < noisy; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift keeps the top 53 bits, as many as a double holds exactly, and 0x1p-53 scales
        // them into [0, 1). The values end up between 0 and 100.
        mixed[i] = 100.0 * static_cast<double>(x >> 11) * 0x1p-53;
    }
    const NpzArrays arrays{{"mixed", NpyArray(mixed)}};
    const fs::path path = morcela::test::scratch_dir("npz_noise") / "noise.npz";
    write_npz(path, arrays, /*compressed=*/true, 1);
    EXPECT_EQ(read_npz(path), arrays);
    const Bytes bytes = file_bytes(path);
    ASSERT_GT(bytes.size(), 10u);
    // Bytes 8 and 9 of the first local header hold the compression method, low byte first; 8
    // stands for deflate and 0 for stored.
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 8) << "the member is deflated";
    const std::size_t noise_bytes = noisy * sizeof(double);
    // The noise takes 3,200,000 bytes and the whole array 4,800,000. A smaller file would mean the
    // noise had been compressed after all. The upper limit of 3,236,096 leaves one percent and 4
    // KB for block headers and everything else, so the 1,600,000 bytes of zeros must all but
    // vanish.
    EXPECT_GE(bytes.size(), noise_bytes);
    EXPECT_LT(bytes.size(), noise_bytes + noise_bytes / 100 + 4096);
}

// The archive's bytes with the members' modification times zeroed (local headers and central
// directory), read through the central directory.
Bytes without_times(Bytes zip) {
    // ZIP numbers are stored lowest byte first. at() throws on an offset outside the archive, so a
    // damaged one cannot lead to a stray read.
    const auto u16 = [&](std::size_t at) { return std::size_t(zip.at(at)) | std::size_t(zip.at(at + 1)) << 8; };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The end record is 22 bytes long when the archive has no comment, which this relies on. Its
    // offset 16 gives the start of the central directory, offset 10 the number of entries.
    const std::size_t end = zip.size() - 22;
    std::size_t at = u32(end + 16);
    for (std::size_t k = 0; k < u16(end + 10); ++k) {
        EXPECT_EQ(u32(at), 0x02014b50u);
        // Time and date are two bytes each, at offset 12 of a central header. The local header,
        // found through the offset stored at 42, has them at offset 10.
        std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, 0);
        std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(u32(at + 42) + 10), 4, 0);
        // A central entry has 46 fixed bytes, then the name, extra field and comment, whose
        // lengths stand at offsets 28, 30 and 32.
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return zip;
}

TEST(Npz, MembersDeflatedAheadWriteTheSameArchive) {
    // Several slices, noise that goes in stored blocks, an empty member and a small one.
    std::vector<double> wave(300000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = double((7 * i) % 1013);
    std::vector<double> noise(200000);
    std::uint64_t x = 88172645463325252ull;
    for (double& v : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<double>(x >> 11) * 0x1p-53;
    }
    const std::vector<std::int32_t> small{1, 2, 3};
    // Describes a vector as a one-dimensional array and its raw bytes: the three int32 values of
    // small give the shape {3} and 12 bytes.
    const auto view_of = [](const auto& v, NpyDtype dtype) {
        return NpyView{dtype, {v.size()}, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(v[0])}};
    };
    const std::vector<std::pair<std::string, NpyView>> plain{{"empty", view_of(std::vector<double>{}, NpyDtype::Float64)},
                                                             {"noise", view_of(noise, NpyDtype::Float64)},
                                                             {"small", view_of(small, NpyDtype::Int32)},
                                                             {"wave", view_of(wave, NpyDtype::Float64)}};
    const fs::path dir = morcela::test::scratch_dir("npz_ahead");
    // The target changes only at commit(). If writing the members throws, commit() is not reached
    // and the old file stays, which the last loop of this test depends on.
    const auto write = [&](const fs::path& path, const std::vector<std::pair<std::string, NpyView>>& arrays) {
        TemporaryFile file(path);
        write_npz_views_into(file, arrays, /*compressed=*/true, 1);
        file.commit();
        return file_bytes(path);
    };
    const Bytes expected = without_times(write(dir / "plain.npz", plain));
    // Packs one large member, then two of different kinds, then all four, so that members packed
    // beforehand and members deflated during the write meet in one archive.
    for (const std::vector<std::string>& ahead : std::vector<std::vector<std::string>>{
             {"wave"}, {"noise", "small"}, {"empty", "noise", "small", "wave"}}) {
        SCOPED_TRACE(ahead.front() + " and " + std::to_string(ahead.size() - 1) + " more deflated ahead");
        // A fresh copy for each round, so that nothing packed in an earlier round carries over.
        auto arrays = plain;
        for (auto& [name, view] : arrays)
            if (std::find(ahead.begin(), ahead.end(), name) != ahead.end()) view.packed = pack_npy_member(name, view, 1);
        // Compares whole archives, which covers member order, checksums, sizes and slice
        // boundaries. Only the times are left out, because the two writes may happen at different
        // moments.
        EXPECT_EQ(without_times(write(dir / "ahead.npz", arrays)), expected);
        EXPECT_EQ(read_npz(dir / "ahead.npz"), read_npz(dir / "plain.npz"));
    }

    // A member deflated from other bytes, or at another level, is refused and nothing replaced.
    const std::vector<double> other(wave.begin(), wave.end());
    for (const auto& packed : {pack_npy_member("wave", view_of(other, NpyDtype::Float64), 1),
                               pack_npy_member("wave", plain[3].second, 6)}) {
        auto arrays = plain;
        // Index 3 is "wave". The first packed member comes from another buffer; the second has the
        // right buffer but level 6, while write uses level 1.
        arrays[3].second.packed = packed;
        EXPECT_THROW(write(dir / "plain.npz", arrays), std::logic_error);
        // The failed write aimed at plain.npz, which already exists and must still hold the
        // archive written at the start.
        EXPECT_EQ(without_times(file_bytes(dir / "plain.npz")), expected);
    }
}

TEST(Npz, ReadsAnArchiveWrittenLikeNumpySavezCompressed) {
    // Python's zipfile with force_zip64=True and deflate, as numpy.savez_compressed
    // uses it: V is float64 (2, 3) in Fortran order, flags is bool (3,), and a
    // stray notes.txt entry.
    const char* hex =
        "504b03042d000000080000002158d9116a48ffffffffffffffff05001400562e6e707901001000b00000000000000057"
        "000000000000009bec17ea1b10c9c850c650ad9e925a9c5ca46ea5a06e9366a1aea3a09e965f54529498179f5f94920a"
        "120f292a4d050a17672416a402b91a463a0ac69a3a0ab50ae4032e0614a0e200a13fd8436835289f014a6b380000504b"
        "03042d00000008000000215816938cbbffffffffffffffff09001400666c6167732e6e70790100100083000000000000"
        "0047000000000000009bec17ea1b10c9c850c650ad9e925a9c5ca46ea5a05e9364a8aea3a09e965f54529498179f5f94"
        "920a12774bcc294e058a17672416a402f91ac63a9a3a0ab50a14002e46064600504b03041400000000000000215886a6"
        "10360500000005000000090000006e6f7465732e74787468656c6c6f504b01022d032d000000080000002158d9116a48"
        "57000000b0000000050000000000000000000000800100000000562e6e7079504b01022d032d00000008000000215816"
        "938cbb470000008300000009000000000000000000000080018e000000666c6167732e6e7079504b0102140314000000"
        "00000000215886a6103605000000050000000900000000000000000000008001100100006e6f7465732e747874504b05"
        "060000000003000300a10000003c0100000000";
    Bytes zip;
    // Takes two hex digits for each byte, so the literal must keep an even number of digits.
    for (const char* p = hex; *p; p += 2) {
        zip.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    const fs::path path = morcela::test::scratch_dir("npz_numpy") / "saved.npz";
    write_bytes(path, zip);

    const NpzArrays arrays = read_npz(path);
    // Two and not three: the entry that is no .npy file is passed over without an error. The keys
    // below have lost their .npy ending.
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays.at("V"), NpyArray(std::vector<double>{0, 1, 2, 10, 11, 12}, {2, 3}));
    EXPECT_EQ(arrays.at("flags").as<bool>(), (std::vector<bool>{true, false, true}));
}

TEST(Npz, BrokenArchivesAreRefusedNamingTheFile) {
    const fs::path dir = morcela::test::scratch_dir("npz_broken");
    const fs::path good_path = dir / "good.npz";
    // The member is 128 bytes of header and 2400 of data, 2528 in all; the size cases below build
    // on these numbers.
    write_npz(good_path, {{"V", NpyArray(std::vector<double>(300, 1.0), {100, 3})}}, true);
    const Bytes good = file_bytes(good_path);
    write_npz(dir / "stored.npz", {{"F", NpyArray(std::vector<std::int32_t>(30, 4), {10, 3})}}, false);
    const Bytes stored = file_bytes(dir / "stored.npz");

    // Sets the uncompressed size in every local and central header: in its ZIP64 record when
    // the header has one (the writer gives every member one), else in the header itself.
    auto with_size = [](Bytes zip, std::uint32_t size) {
        // Tries each byte offset as the start of a header instead of following the directory. The
        // limit keeps the 46 fixed bytes of a central header inside the buffer.
        for (std::size_t i = 0; i + 46 <= zip.size(); ++i) {
            std::size_t field = 0, name_at = 0;
            // The uncompressed size lies at offset 22 of a local header and 24 of a central one;
            // the name follows the fixed part, at 30 or 46.
            if (std::memcmp(&zip[i], "PK\x03\x04", 4) == 0) field = i + 22, name_at = i + 30;
            if (std::memcmp(&zip[i], "PK\x01\x02", 4) == 0) field = i + 24, name_at = i + 46;
            if (field == 0) continue;
            std::uint32_t old = 0;
            std::memcpy(&old, &zip[field], 4);
            // All bits set means that the real size is in the ZIP64 record; any other value is the
            // size itself and is overwritten in place.
            if (old != 0xFFFFFFFFu) {
                std::memcpy(&zip[field], &size, 4);
                continue;
            }
            std::uint16_t name_len = 0;
            // In both kinds of header the name length comes right after the 4-byte uncompressed
            // size, at offset 26 or 28, so one expression serves both.
            std::memcpy(&name_len, &zip[field + 4], 2);
            const std::uint64_t wide = size;
            // Relies on the ZIP64 record being the first extra field and on the uncompressed size
            // being its first value.
            std::memcpy(&zip[name_at + name_len + 4], &wide, 8);  // after the record's id and length
        }
        return zip;
    };
    Bytes flipped = good;
    flipped[good.size() / 3] ^= 0x55;
    Bytes stored_flipped = stored;
    stored_flipped[200] ^= 0x01;  // inside the array data: only the CRC notices

    struct Case {
        std::string what;
        Bytes file;
        std::string message;
    };
    // Deflate expands by roughly 1032 to 1 at most, so nearly 4 GB cannot come from so small a
    // stream and the sizes alone give it away. A stored entry must have equal sizes. The last case
    // claims 2592 bytes instead of 2528, a believable ratio, so the shortfall shows only when the
    // stream ends early.
    const std::vector<Case> cases = {
        {"empty file", {}, ""},
        {"not a zip", to_bytes("just some text, certainly no archive here"), ""},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), ""},
        {"end record cut", Bytes(good.begin(), good.end() - 5), ""},
        {"corrupt deflate stream", flipped, ""},
        {"corrupt stored data", stored_flipped, ""},
        {"huge size from a small stream", with_size(good, 0xF0000000u), "more than deflate can produce"},
        {"stored sizes disagree", with_size(stored, 0xF0000000u), "recorded sizes differ"},
        {"deflated size a little long", with_size(good, 128 + 2400 + 64), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / "broken.npz";
        write_bytes(path, c.file);
        const std::string message = error_of([&] { read_npz(path); });
        EXPECT_THAT(message, HasSubstr("'" + path.string() + "'"));
        // An empty message matches any text. For those cases the path check above proves the
        // refusal, since "(no error)" does not contain the path.
        EXPECT_THAT(message, HasSubstr(c.message));
    }
    EXPECT_THAT(error_of([&] { read_npz(dir / "absent.npz"); }), HasSubstr("absent.npz"));
}

TEST(Npz, ArraysLargerThanExpectedAreRefusedBeforeInflating) {
    const fs::path dir = morcela::test::scratch_dir("npz_expect");
    const NpzArrays arrays = {{"big", NpyArray(std::vector<std::int32_t>(100000, 7))},
                              {"small", NpyArray(std::vector<double>{1, 2, 3})}};
    write_npz(dir / "stored.npz", arrays, false);
    write_npz(dir / "deflated.npz", arrays, true);
    // A byte of the big entry's deflated stream flipped: only inflating it would tell.
    Bytes broken = file_bytes(dir / "deflated.npz");
    // The data follows the 30 fixed bytes of the local header, the name and the extra field, whose
    // lengths stand at offsets 26 and 28.
    const std::size_t data_start = 30 + (broken[26] | broken[27] << 8) + (broken[28] | broken[29] << 8);
    broken[data_start + 20] ^= 0xFF;
    write_bytes(dir / "broken.npz", broken);
    // Makes sure that a full read does notice the flipped byte. Without this, the cases that read
    // broken.npz would prove nothing about the order of the checks.
    ASSERT_NE(error_of([&] { read_npz(dir / "broken.npz"); }), "(no error)");

    // 100000 int32 values take 400000 bytes, plus 128 of NPY header.
    const std::string too_many_bytes = "entry 'big.npy' holds 400128 bytes, more than an array of at most 3 elements";
    struct Case {
        const char* what;
        const char* file;
        NpzExpect expect;
        std::string message;            // empty: read
        std::vector<std::string> keys;  // what is read
    };
    // An expectation is a list of names, where an empty list asks for all arrays, and a limit on
    // elements. The broken entry must fail on its size and not on its damage, and goes unnoticed
    // when only "small" is wanted. With a limit of 99999 the 400128 bytes could still be fewer
    // elements of a wider type, so that refusal comes from the element count.
    const std::vector<Case> cases = {
        {"stored, at most 3 elements", "stored.npz", {{}, 3}, too_many_bytes, {}},
        {"deflated, at most 3 elements", "deflated.npz", {{}, 3}, too_many_bytes, {}},
        {"broken entry, at most 3 elements", "broken.npz", {{}, 3}, too_many_bytes, {}},
        {"only the small array", "broken.npz", {{"small"}, 3}, "", {"small"}},
        {"the big array at its size", "deflated.npz", {{"big"}, 100000}, "", {"big"}},
        {"the big array an element short", "deflated.npz", {{"big"}, 99999},
         "entry 'big.npy' holds 100000 elements, more than the 99999 expected", {}},
        {"no expectation", "stored.npz", {}, "", {"big", "small"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / c.file;
        // An empty message marks a case that must read successfully; the others end at the
        // continue.
        if (!c.message.empty()) {
            const std::string message = error_of([&] { read_npz(path, c.expect); });
            EXPECT_THAT(message, HasSubstr("'" + path.string() + "'"));
            EXPECT_THAT(message, HasSubstr(c.message));
            continue;
        }
        const NpzArrays back = read_npz(path, c.expect);
        std::vector<std::string> keys;
        for (const auto& [key, array] : back) {
            keys.push_back(key);
            EXPECT_EQ(array, arrays.at(key));
        }
        // Compares the full list of keys, so an array that was not asked for fails the test just
        // as a missing one does.
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(Npz, FailedWriteLeavesTheOldFileWhole) {
    const fs::path dir = morcela::test::scratch_dir("npz_failed_write");
    const NpzArrays arrays = {{"V", NpyArray(std::vector<double>{1, 2, 3})}};
    const fs::path good = dir / "good.npz";
    write_npz(good, arrays);
    const Bytes before = file_bytes(good);

    // The folder gets a file inside, so the test can tell whether a failed write removed or
    // emptied it.
    fs::create_directory(dir / "taken");
    write_bytes(dir / "taken" / "inside.txt", to_bytes("keep"));

    struct Case {
        std::string what;
        fs::path target;
        NpzArrays arrays;
    };
    // The first two targets cannot be written at all. The third is a good path with an array that
    // has no name, so the refusal comes from the contents while a valid file already lies there.
    const std::vector<Case> cases = {
        {"a folder at the target", dir / "taken", arrays},
        {"parent folder missing", dir / "missing" / "out.npz", arrays},
        {"nameless array over a good file", good, {{"", NpyArray(std::vector<double>{4})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both modes must fail alike, with the same text and the full target path.
        for (bool compressed : {false, true}) {
            EXPECT_THAT(error_of([&] { write_npz(c.target, c.arrays, compressed); }),
                        HasSubstr("cannot write NPZ file '" + c.target.string() + "'"));
        }
    }
    EXPECT_EQ(file_bytes(good), before);
    EXPECT_EQ(read_npz(good), arrays);
    EXPECT_EQ(file_bytes(dir / "taken" / "inside.txt"), to_bytes("keep"));
    // The writer reports a missing parent folder and does not create it.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // No temporary file is left behind.
    EXPECT_EQ(folder_entries(dir), (std::vector<fs::path>{"good.npz", "taken"}));
    EXPECT_EQ(folder_entries(dir / "taken"), std::vector<fs::path>{"inside.txt"});
}
