/*
 * Reads and writes numpy's array files and zip archives of them. Reading goes from the zip entry,
 * whose recorded sizes are checked first, through inflating to the header parser, and ends in an
 * array in C order whose byte count fits its shape. Writing goes the other way: each array becomes
 * a view, each view a zip entry made of a generated header and the array's own bytes, and the
 * entries go into a temporary file that is committed last. Both directions share the same shape,
 * size and dtype helpers, and bad input is reported as NpyError.
 */
#include "core/npz.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

namespace morcela::core {
namespace {

const Logger& logger() { return get_logger("morcela.core.npz"); }

constexpr char kMagic[] = "\x93NUMPY";
// Given apart because sizeof kMagic would also count the terminating zero.
constexpr std::size_t kMagicLen = 6;
constexpr std::size_t kAlign = 64;
// numpy leaves room for the growth axis to reach this many digits.
constexpr std::size_t kGrowthAxisDigits = 21;
// Applied while a shape is parsed and again in checked_byte_count, which the write path goes
// through as well.
constexpr std::size_t kMaxRank = 64;
// Sizes stay within ptrdiff_t because they are also used as pointer and iterator offsets.
constexpr std::uint64_t kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
// Deflate cannot expand a stream by more than about 1032:1.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// The largest header an .npy entry of an expected size may have: the 12-byte prefix of
// format 2.0 and the most that format 1.0 can announce.
constexpr std::uint64_t kMaxHeaderBytes = kMagicLen + 2 + 4 + 0xFFFF;
// The largest value npy_itemsize returns. read_npz bounds an entry's size with it before the dtype
// is known, so a wider dtype must raise it.
constexpr std::uint64_t kMaxItemsize = 8;

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The start of a header for messages, with unprintable bytes shown as '?'.
std::string header_excerpt(std::string_view text) {
    constexpr std::size_t kMax = 120;
    std::string out(text.substr(0, kMax));
    for (char& c : out) {
        // Bytes from 0x80 up are caught whether char is signed (negative, so below 0x20) or
        // unsigned (above 0x7E).
        if (c != '\n' && (c < 0x20 || c > 0x7E)) c = '?';
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    if (text.size() > kMax) out += "...";
    return out;
}

// Bytes needed for a shape; like numpy, the product of the non-zero dimensions
// must stay addressable even when another dimension is zero.
std::size_t checked_byte_count(const std::vector<std::size_t>& shape, std::size_t itemsize) {
    if (shape.size() > kMaxRank) {
        throw NpyError("NPY arrays have at most " + std::to_string(kMaxRank) + " dimensions, not " +
                       std::to_string(shape.size()));
    }
    // Starts at the item size and skips zero dimensions, so it stays above 0 and can be divided
    // by. For 8-byte items of shape (3, 0, 4) it goes 8, 24, 96, and the result is still 0.
    std::uint64_t bytes = itemsize;
    bool zero = false;
    for (std::size_t dim : shape) {
        if (dim == 0) {
            zero = true;
            continue;
        }
        // Dividing the limit finds an overflow before the multiplication could wrap.
        if (dim > kMaxSize / bytes) {
            throw NpyError("NPY shape " + npy_shape_string(shape) + " is too large");
        }
        bytes *= dim;
    }
    return zero ? 0 : static_cast<std::size_t>(bytes);
}

// The defaults are only placeholders: HeaderParser::parse returns a Header once all three keys
// were read.
struct Header {
    NpyDtype dtype = NpyDtype::Float64;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

// Splits the text into a byte order and a two-character code: "<i4" is '<' and "i4". The codes
// must match what npy_descr writes, or files written here could not be read back.
NpyDtype dtype_from_descr(const std::string& descr) {
    static constexpr const char* kSupported = "supported: <i4, <i8, |u1, <f4, <f8, |b1";
    if (descr.size() == 3) {
        const char order = descr[0];
        const std::string code = descr.substr(1);
        struct Code {
            const char* text;
            NpyDtype dtype;
        };
        static constexpr Code kCodes[] = {{"i4", NpyDtype::Int32},   {"i8", NpyDtype::Int64},
                                          {"u1", NpyDtype::UInt8},   {"f4", NpyDtype::Float32},
                                          {"f8", NpyDtype::Float64}, {"b1", NpyDtype::Bool}};
        for (const Code& c : kCodes) {
            if (code != c.text) continue;
            const bool single_byte = npy_itemsize(c.dtype) == 1;
            // Byte order means nothing for one-byte items, so "|u1", ">u1" and "=u1" all pass,
            // while wider items need '<'. ">i4" gets a message of its own below, and "=i4" or
            // "|i4" ends in the general one.
            if (order == '<' || (single_byte && (order == '|' || order == '>' || order == '='))) return c.dtype;
            if (order == '>') {
                throw NpyError("big-endian NPY data ('" + descr + "') is not supported");
            }
            break;
        }
    }
    throw NpyError("unsupported NPY dtype '" + descr + "' (" + kSupported + ")");
}

// The header is the repr of a Python dict with the keys 'descr', 'fortran_order'
// and 'shape'; this reads exactly the literals those values can take.
class HeaderParser {
public:
    // Keeps a view only, so the text must outlive the parser.
    explicit HeaderParser(std::string_view text) : text_(text) {}

    // Accepts the keys in any order but each exactly once. Every helper starts at pos_ and leaves
    // it just past what it read, so the calls must follow the order of the text.
    Header parse() {
        Header header;
        bool have_descr = false, have_order = false, have_shape = false;
        skip_space();
        expect('{');
        for (;;) {
            skip_space();
            if (peek() == '}') {
                ++pos_;
                break;
            }
            const std::string key = parse_string();
            skip_space();
            expect(':');
            skip_space();
            if (key == "descr") {
                if (have_descr) fail("duplicate key 'descr'");
                // A structured dtype is written as a list, which parse_string would report as a
                // missing quote; testing here gives the real reason.
                if (peek() == '[' || peek() == '(') throw NpyError("structured NPY dtypes are not supported");
                header.dtype = dtype_from_descr(parse_string());
                have_descr = true;
            } else if (key == "fortran_order") {
                if (have_order) fail("duplicate key 'fortran_order'");
                header.fortran_order = parse_bool();
                have_order = true;
            } else if (key == "shape") {
                if (have_shape) fail("duplicate key 'shape'");
                header.shape = parse_shape();
                have_shape = true;
            } else {
                fail("unexpected key '" + key + "'");
            }
            skip_space();
            // After a comma the loop starts over and may meet '}' at once, which allows the
            // trailing comma numpy writes in "(3,), }". Without a comma only '}' may follow.
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != '}') {
                fail("expected ',' or '}'");
            }
        }
        // The padding spaces and the final newline belong to the header text, so they are skipped
        // before the test for leftovers.
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text after the dictionary");
        const std::pair<bool, const char*> required[] = {
            {have_descr, "descr"}, {have_order, "fortran_order"}, {have_shape, "shape"}};
        for (const auto& [have, key] : required) {
            if (!have) throw NpyError(std::string("NPY header has no '") + key + "' key: " + header_excerpt(text_));
        }
        return header;
    }

private:
    // The offset in the message counts from the start of the dictionary text, not of the file.
    [[noreturn]] void fail(const std::string& what) const {
        throw NpyError("NPY header is not a well-formed dictionary (" + what + " at offset " + std::to_string(pos_) +
                       "): " + header_excerpt(text_));
    }

    // Gives '\0' at the end, so a comparison with a printable character fails there without a
    // bounds test. A real zero byte looks the same, which is why loops that accept other
    // characters ask at_end as well.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    void expect(char c) {
        if (at_end() || peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    // The string ends at the first quote of the kind that opened it. That holds only because a
    // backslash is refused, so an escaped quote cannot occur inside.
    std::string parse_string() {
        const char quote = peek();
        if (quote != '\'' && quote != '"') fail("expected a quoted string");
        const std::size_t start = ++pos_;
        while (!at_end() && peek() != quote) {
            if (peek() == '\\') fail("escape sequences are not supported");
            ++pos_;
        }
        if (at_end()) fail("unterminated string");
        std::string value(text_.substr(start, pos_ - start));
        ++pos_;
        return value;
    }

    bool parse_bool() {
        for (const bool value : {true, false}) {
            const std::string_view word = value ? "True" : "False";
            // pos_ moves only over characters already seen, so it is at most the text's length and
            // substr does not throw; at the end it gives an empty view, which matches neither
            // word. A letter stuck to the word, as in "Truex", is refused by parse, which wants
            // ',' or '}' next.
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return value;
            }
        }
        fail("fortran_order must be True or False");
    }

    std::vector<std::size_t> parse_shape() {
        if (peek() != '(') fail("shape must be a tuple");
        ++pos_;
        std::vector<std::size_t> shape;
        bool trailing_comma = false;
        for (;;) {
            skip_space();
            // Reached at once for "()", the shape of a scalar, and after the comma of "(3,)". A
            // lone comma, "(,)", fails the digit test below.
            if (peek() == ')') {
                ++pos_;
                break;
            }
            if (peek() == '-') throw NpyError("NPY shape has a negative dimension: " + header_excerpt(text_));
            if (peek() < '0' || peek() > '9') fail("shape entries must be non-negative integers");
            std::uint64_t value = 0;
            while (peek() >= '0' && peek() <= '9') {
                const unsigned digit = static_cast<unsigned>(peek() - '0');
                // Tests before multiplying, so value cannot wrap. With a limit of 127, 12 followed
                // by 7 passes, as (127 - 7) / 10 is 12, but 12 followed by 8 is refused, as (127 -
                // 8) / 10 is 11.
                if (value > (kMaxSize - digit) / 10) throw NpyError("NPY shape dimension is too large");
                value = value * 10 + digit;
                ++pos_;
            }
            if (peek() == 'L' || peek() == 'l') ++pos_;  // Python 2 long suffix
            // Lets "3.0" or "1e3" fail with a message about integers rather than about a missing
            // comma.
            if (peek() == '.' || peek() == 'e' || peek() == 'E' || peek() == 'j') {
                fail("shape entries must be non-negative integers");
            }
            shape.push_back(static_cast<std::size_t>(value));
            // Checked per entry, so a long header cannot grow the vector far beyond the cap.
            if (shape.size() > kMaxRank) fail("more than " + std::to_string(kMaxRank) + " dimensions");
            skip_space();
            trailing_comma = false;
            if (peek() == ',') {
                ++pos_;
                trailing_comma = true;
            } else if (peek() != ')') {
                fail("expected ',' or ')' in shape");
            }
        }
        // "(3)" is an int in Python, not a tuple.
        if (shape.size() == 1 && !trailing_comma) fail("shape must be a tuple");
        return shape;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Where the array data lies in the bytes given to read_layout. It owns its header and keeps no
// reference to those bytes.
struct Layout {
    Header header;
    std::size_t data_offset = 0;
    std::size_t data_size = 0;
};

// Each read is preceded by a test that the bytes are there, in the order magic, version, header
// length, header, data. On return data_offset + data_size is exactly the size of the input, which
// the copies in parse_npy rely on.
Layout read_layout(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMagicLen || std::memcmp(bytes.data(), kMagic, kMagicLen) != 0) {
        throw NpyError("not an NPY file (bad magic)");
    }
    if (bytes.size() < kMagicLen + 2) throw NpyError("NPY file truncated in its version field");
    const unsigned major = bytes[6];
    const unsigned minor = bytes[7];
    if (minor != 0 || major < 1 || major > 3) {
        throw NpyError("unsupported NPY format version " + std::to_string(major) + "." + std::to_string(minor));
    }
    // Format 1.0 stores the header length in 2 bytes, 2.0 and 3.0 in 4.
    const std::size_t length_bytes = major == 1 ? 2 : 4;
    const std::size_t prefix = kMagicLen + 2 + length_bytes;
    if (bytes.size() < prefix) throw NpyError("NPY file truncated in its header length");
    std::size_t header_len = 0;
    // Assembled low byte first on any host: 0x76, 0x00 gives 118. Each byte is widened before the
    // shift, so a fourth byte of 0x80 or more does not overflow an int.
    for (std::size_t i = 0; i < length_bytes; ++i) header_len |= std::size_t{bytes[8 + i]} << (8 * i);
    // The prefix was checked to fit, so this subtraction cannot wrap, while adding header_len to
    // the prefix might where size_t has 32 bits.
    if (header_len > bytes.size() - prefix) {
        throw NpyError("NPY header truncated: it declares " + std::to_string(header_len) + " bytes but only " +
                       std::to_string(bytes.size() - prefix) + " follow");
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + prefix, header_len);

    Layout layout;
    layout.header = HeaderParser(text).parse();
    layout.data_offset = prefix + header_len;
    layout.data_size = checked_byte_count(layout.header.shape, npy_itemsize(layout.header.dtype));
    const std::size_t found = bytes.size() - layout.data_offset;
    // Surplus bytes are refused as well as missing ones.
    if (found != layout.data_size) {
        throw NpyError("NPY data size mismatch: " + std::string(npy_dtype_name(layout.header.dtype)) + " shape " +
                       npy_shape_string(layout.header.shape) + " needs " + std::to_string(layout.data_size) +
                       " bytes, found " + std::to_string(found));
    }
    return layout;
}

// Fortran-order elements to C order: walk the C-order index like an odometer
// and follow the matching Fortran offset.
std::vector<std::uint8_t> fortran_to_c(const std::uint8_t* src, const std::vector<std::size_t>& shape,
                                       std::size_t itemsize, std::size_t nbytes) {
    std::vector<std::uint8_t> out(nbytes);
    const std::size_t count = nbytes / itemsize;
    const std::size_t rank = shape.size();
    if (count == 0) return out;
    std::vector<std::size_t> stride(rank);
    std::size_t step = 1;
    // In Fortran order the first axis varies fastest: shape (2, 3) gets strides 1 and 2.
    for (std::size_t k = 0; k < rank; ++k) {
        stride[k] = step;
        step *= shape[k];
    }
    std::vector<std::size_t> index(rank, 0);
    std::size_t offset = 0;
    for (std::size_t c = 0; c < count; ++c) {
        std::memcpy(out.data() + c * itemsize, src + offset * itemsize, itemsize);
        // Advances the last axis first. An axis that reaches its end is taken back to 0 along with
        // its share of the offset, and the carry goes to the axis before it. Shape (2, 3) reads
        // the source at 0, 2, 4, then 6 - 6 + 1 = 1, 3, 5. After the last element all axes wrap
        // and the outer count ends the walk.
        for (std::size_t k = rank; k-- > 0;) {
            offset += stride[k];
            if (++index[k] < shape[k]) break;
            offset -= stride[k] * shape[k];
            index[k] = 0;
        }
    }
    return out;
}

// False for shapes such as (7,) or (1, 5, 1), which lets parse_npy take the bytes as they lie.
bool needs_transpose(const Header& header) {
    if (!header.fortran_order) return false;
    // With at most one dimension above 1, both orders hold the same bytes.
    return std::count_if(header.shape.begin(), header.shape.end(), [](std::size_t d) { return d > 1; }) > 1;
}

// For a failed zip_open, which leaves only a code and no archive to ask. The text is copied before
// zip_error_fini releases what the error object holds.
std::string zip_code_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

// An open entry must be closed before its archive; in read_npz it is local to the loop body, so it
// goes first.
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// zip_discard closes an archive without writing anything back, which suits one opened for reading.
struct ZipDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The end-of-central-directory record alone: a valid archive with no entries.
void write_empty_zip(TemporaryFile& file) {
    // The 18 bytes after the signature are zero-filled by the language: no entries, no directory
    // and no comment.
    static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
    file.write(kEmpty, sizeof kEmpty);
}

// Declared ahead because npy_entry needs it; the definition stands further down, in the second
// unnamed namespace.
std::string npy_header(NpyDtype dtype, const std::vector<std::size_t>& shape);

// Each array as one "<name>.npy" member: its header, then its bytes where they are.
ZipEntry npy_entry(const std::string& name, const NpyView& view, bool compressed, int level) {
    if (name.empty()) throw NpyError("an array has an empty name");
    if (name.find('\0') != std::string::npos) throw NpyError("an array name contains a NUL character");
    if (view.bytes.size() != npy_detail::checked_element_count(view.shape) * npy_itemsize(view.dtype))
        throw NpyError("array '" + name + "' holds " + std::to_string(view.bytes.size()) +
                       " bytes, which do not fit its shape " + npy_shape_string(view.shape));
    // The entry points at the view's bytes, so their owner must stay alive until the archive is
    // written.
    return {name + ".npy", view.bytes.data(), view.bytes.size(), compressed, static_cast<std::uint32_t>(level),
            /*zip64=*/true, npy_header(view.dtype, view.shape), view.packed};
}

void write_zip(TemporaryFile& file, const std::vector<std::pair<std::string, NpyView>>& arrays, bool compressed,
               int level) {
    std::vector<ZipEntry> entries;
    entries.reserve(arrays.size());
    // All entries are built, and so checked, before the first byte is written: a bad array throws
    // with the file still untouched.
    for (const auto& [name, view] : arrays) entries.push_back(npy_entry(name, view, compressed, level));
    write_zip_archive(file, entries);
}

}  // namespace

std::size_t npy_itemsize(NpyDtype dtype) {
    switch (dtype) {
        case NpyDtype::Int32: return 4;
        case NpyDtype::Int64: return 8;
        case NpyDtype::UInt8: return 1;
        case NpyDtype::Float32: return 4;
        case NpyDtype::Float64: return 8;
        case NpyDtype::Bool: return 1;
    }
    // Reached only by a value outside the enum. It must not be 0, as fortran_to_c and
    // checked_byte_count divide by the item size.
    return 1;
}

std::string_view npy_dtype_name(NpyDtype dtype) {
    switch (dtype) {
        case NpyDtype::Int32: return "int32";
        case NpyDtype::Int64: return "int64";
        case NpyDtype::UInt8: return "uint8";
        case NpyDtype::Float32: return "float32";
        case NpyDtype::Float64: return "float64";
        case NpyDtype::Bool: return "bool";
    }
    return "unknown";
}

// Goes into the header as it stands. A new dtype needs a case here, in npy_itemsize and in
// npy_dtype_name, and a row in dtype_from_descr.
std::string_view npy_descr(NpyDtype dtype) {
    switch (dtype) {
        case NpyDtype::Int32: return "<i4";
        case NpyDtype::Int64: return "<i8";
        case NpyDtype::UInt8: return "|u1";
        case NpyDtype::Float32: return "<f4";
        case NpyDtype::Float64: return "<f8";
        case NpyDtype::Bool: return "|b1";
    }
    return "";
}

// Gives a Python tuple: "()", "(3,)", "(2, 3)". npy_header writes this text into files, so its
// form matters beyond messages; without the comma in "(3,)" parse_shape would refuse the header.
std::string npy_shape_string(const std::vector<std::size_t>& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    if (shape.size() == 1) out += ",";
    return out + ")";
}

namespace npy_detail {

// An item size of 1 turns the byte count into an element count: 1 for the scalar shape (), 0 when
// a dimension is 0.
std::size_t checked_element_count(const std::vector<std::size_t>& shape) { return checked_byte_count(shape, 1); }

}  // namespace npy_detail

NpyArray::NpyArray(NpyDtype dtype, std::vector<std::size_t> shape, std::vector<std::uint8_t> bytes)
    : dtype_(dtype), shape_(std::move(shape)), bytes_(std::move(bytes)) {
    // Uses the members, since the parameters have been moved from by now.
    const std::size_t needed = checked_byte_count(shape_, npy_itemsize(dtype_));
    if (bytes_.size() != needed) {
        throw NpyError("NPY " + std::string(npy_dtype_name(dtype_)) + " array of shape " + npy_shape_string(shape_) +
                       " needs " + std::to_string(needed) + " bytes, got " + std::to_string(bytes_.size()));
    }
}

// Compares exactly and converts nothing: an Int32 array does not pass for Int64.
void NpyArray::require_dtype(NpyDtype wanted) const {
    if (dtype_ != wanted) {
        throw NpyError("NPY array holds " + std::string(npy_dtype_name(dtype_)) + " values, not " +
                       std::string(npy_dtype_name(wanted)));
    }
}

// Copies the data out, so the result does not depend on the caller's bytes.
NpyArray parse_npy(std::span<const std::uint8_t> bytes) {
    const Layout layout = read_layout(bytes);
    const Header& h = layout.header;
    const std::uint8_t* data = bytes.data() + layout.data_offset;
    if (needs_transpose(h)) {
        return NpyArray(h.dtype, h.shape, fortran_to_c(data, h.shape, npy_itemsize(h.dtype), layout.data_size));
    }
    return NpyArray(h.dtype, h.shape, std::vector<std::uint8_t>(data, data + layout.data_size));
}

NpyArray parse_npy(std::vector<std::uint8_t>&& bytes) {
    const Layout layout = read_layout(bytes);
    const Header& h = layout.header;
    if (needs_transpose(h)) {
        return NpyArray(h.dtype, h.shape,
                        fortran_to_c(bytes.data() + layout.data_offset, h.shape, npy_itemsize(h.dtype),
                                     layout.data_size));
    }
    // Shifts the data to the front of the same buffer and hands that over, so a large array is not
    // held twice. The layout owns its shape, so moving the bytes leaves it intact.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_offset));
    return NpyArray(h.dtype, h.shape, std::move(bytes));
}

namespace {

// The magic, version and header dict of format 1.0, padded as numpy pads it.
std::string npy_header(NpyDtype dtype, const std::vector<std::size_t>& shape) {
    std::string dict = "{'descr': '" + std::string(npy_descr(dtype)) +
                       "', 'fortran_order': False, 'shape': " + npy_shape_string(shape) + ", }";
    // Room for the first dimension to grow without moving the data: 3 is followed by 20 spaces. A
    // 64-bit size has at most 20 digits, so the subtraction cannot wrap. A scalar has no axis to
    // grow.
    if (!shape.empty()) dict.append(kGrowthAxisDigits - std::to_string(shape[0]).size(), ' ');

    // Spaces and a final newline bring the data to a multiple of 64 bytes
    // (a whole extra block when already aligned, as numpy does). The rank cap
    // keeps the header far below the 64 KiB limit of format 1.0.
    const std::size_t text_len = dict.size() + 1;
    // For '<f8' and shape (3,) the dictionary takes 57 characters, 77 with the growth room and 78
    // with the newline. Adding the 10 bytes before it gives 88, so pad is 64 - 24 = 40, the header
    // length 118, and the data starts at 128.
    const std::size_t pad = kAlign - (kMagicLen + 4 + text_len) % kAlign;
    const std::size_t header_len = text_len + pad;
    if (header_len > 0xFFFF) throw NpyError("NPY header too long");

    std::string head(kMagic, kMagicLen);
    head += '\x01';
    head += '\0';
    // Low byte first, as read_layout puts it together.
    head += static_cast<char>(header_len & 0xFF);
    head += static_cast<char>(header_len >> 8);
    head += dict;
    head.append(pad, ' ');
    head += '\n';
    return head;
}

}  // namespace

std::vector<std::uint8_t> serialize_npy(const NpyArray& array) {
    const std::string head = npy_header(array.dtype(), array.shape());
    const auto& data = array.bytes();
    std::vector<std::uint8_t> out(head.size() + data.size());
    std::memcpy(out.data(), head.data(), head.size());
    // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
    if (!data.empty()) std::memcpy(out.data() + head.size(), data.data(), data.size());
    return out;
}

NpzArrays read_npz(const std::filesystem::path& path, const NpzExpect& expect) {
    const std::string where = "NPZ file " + quoted(path);
    int code = 0;
    // ZIP_CHECKCONS has libzip run additional consistency checks on the archive when it opens it.
    std::unique_ptr<zip_t, ZipDiscarder> archive(zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) throw NpyError("cannot read " + where + ": " + zip_code_message(code));

    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec) throw NpyError("cannot read " + where + ": " + ec.message());

    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0) throw NpyError("cannot read " + where + ": " + zip_strerror(archive.get()));

    NpzArrays arrays;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0) {
            throw NpyError("cannot read " + where + ": " + zip_strerror(archive.get()));
        }
        // libzip flags in st.valid which fields it filled in; the code below uses these four.
        constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
        if ((st.valid & kNeeded) != kNeeded) throw NpyError(where + ": entry " + std::to_string(i) + " is incomplete");
        const std::string name = st.name;
        const std::string entry = where + ", entry '" + name + "'";
        if (name.ends_with("/")) continue;
        if (!name.ends_with(".npy")) {
            logger().warning("skipping ", entry, ": not an .npy entry");
            continue;
        }
        const std::string key = name.substr(0, name.size() - 4);
        // An empty list of names means every array is wanted. An entry passed over here is neither
        // size-checked nor inflated.
        if (!expect.names.empty() && std::find(expect.names.begin(), expect.names.end(), key) == expect.names.end())
            continue;

        // Recorded sizes are checked against the file before anything is allocated.
        if (st.comp_size > file_size) {
            throw NpyError(entry + " claims " + std::to_string(st.comp_size) + " compressed bytes in a file of " +
                           std::to_string(file_size));
        }
        if (st.comp_method == ZIP_CM_STORE) {
            // Stored data is not compressed, so both sizes must agree.
            if (st.size != st.comp_size) throw NpyError(entry + " is stored but its two recorded sizes differ");
        } else if (st.comp_method == ZIP_CM_DEFLATE) {
            // The extra 64 bytes are slack for very short streams: 100 deflated bytes may claim up
            // to 103264. comp_size is already bounded by the file's size, which keeps the product
            // from overflowing for any realistic file.
            if (st.size > st.comp_size * kMaxDeflateRatio + kAlign) {
                throw NpyError(entry + " claims " + std::to_string(st.size) + " bytes from " +
                               std::to_string(st.comp_size) + " deflated bytes, more than deflate can produce");
            }
        } else {
            throw NpyError(entry + " uses compression method " + std::to_string(st.comp_method) +
                           " (only stored and deflate are supported)");
        }
        if (st.size > kMaxSize) throw NpyError(entry + " is too large");
        // The dtype is not known yet, so the widest item and the longest header are assumed: 1000
        // elements allow 65547 + 8000 = 73547 bytes. The first test keeps that sum from
        // overflowing; a cap too large for it could refuse nothing that passed the kMaxSize test.
        // The exact count is compared after parsing.
        if (expect.max_elements <= (kMaxSize - kMaxHeaderBytes) / kMaxItemsize &&
            st.size > kMaxHeaderBytes + expect.max_elements * kMaxItemsize) {
            throw NpyError(entry + " holds " + std::to_string(st.size) + " bytes, more than an array of at most " +
                           std::to_string(expect.max_elements) + " elements takes");
        }

        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), index, 0));
        if (!file) throw NpyError("cannot open " + entry + ": " + zip_strerror(archive.get()));

        // Grow the buffer with the data actually inflated rather than trusting the record.
        const auto size = static_cast<std::size_t>(st.size);
        // Starts at 16 MiB or less and doubles up to the recorded size: an entry of 50 MiB goes
        // through 16, 32 and 50. An entry of size 0 skips the loop and is refused by parse_npy for
        // its missing magic.
        std::vector<std::uint8_t> data(std::min<std::size_t>(size, std::size_t{16} << 20));
        std::size_t filled = 0;
        while (filled < size) {
            if (filled == data.size()) data.resize(std::min(size, data.size() * 2));
            const zip_int64_t n = zip_fread(file.get(), data.data() + filled, data.size() - filled);
            if (n < 0) throw NpyError("cannot read " + entry + ": " + zip_file_strerror(file.get()));
            // The stream ended early; the test after the loop reports it.
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled != size) {
            throw NpyError(entry + " ends after " + std::to_string(filled) + " of its " + std::to_string(size) +
                           " bytes");
        }
        // One more read reaches the end of the stream, where libzip checks the CRC.
        std::uint8_t extra = 0;
        const zip_int64_t tail = zip_fread(file.get(), &extra, 1);
        if (tail < 0) throw NpyError("cannot read " + entry + ": " + zip_file_strerror(file.get()));
        // Data beyond the recorded size would otherwise be dropped unnoticed.
        if (tail > 0) {
            throw NpyError(entry + " is corrupt: it inflates to more than its recorded " + std::to_string(size) +
                           " bytes");
        }

        NpyArray array;
        try {
            // Moving the buffer picks the overload that reuses its memory. Its errors do not know
            // the file, so the entry's name is put in front.
            array = parse_npy(std::move(data));
        } catch (const NpyError& error) {
            throw NpyError(entry + ": " + error.what());
        }
        if (array.size() > expect.max_elements) {
            throw NpyError(entry + " holds " + std::to_string(array.size()) + " elements, more than the " +
                           std::to_string(expect.max_elements) + " expected");
        }
        // A zip may hold two entries of one name; emplace would keep the first and ignore the
        // second, so this is made an error.
        if (!arrays.emplace(key, std::move(array)).second) {
            throw NpyError(where + " has two arrays named '" + key + "'");
        }
    }
    return arrays;
}

std::shared_ptr<const PackedZipMember> pack_npy_member(const std::string& name, const NpyView& view,
                                                       int deflate_level) {
    NpyView alone = view;
    // Works on a copy without an earlier packed member, so the entry carries only the bytes and
    // the caller's view keeps its own.
    alone.packed.reset();
    return pack_zip_member(npy_entry(name, alone, /*compressed=*/true, deflate_level));
}

// Leaves the commit to the caller, so further steps can still fail before the file is put in
// place.
void write_npz_views_into(TemporaryFile& file, const std::vector<std::pair<std::string, NpyView>>& arrays,
                          bool compressed, int deflate_level) {
    if (arrays.empty()) {
        write_empty_zip(file);
    } else {
        write_zip(file, arrays, compressed, deflate_level);
    }
}

void write_npz_into(TemporaryFile& file, const NpzArrays& arrays, bool compressed, int deflate_level) {
    std::vector<std::pair<std::string, NpyView>> views;
    views.reserve(arrays.size());
    // The views refer to the arrays' bytes without owning them, which holds as arrays outlives
    // this call.
    for (const auto& [name, array] : arrays) views.push_back({name, {array.dtype(), array.shape(), array.bytes()}});
    write_npz_views_into(file, views, compressed, deflate_level);
}

void write_npz(const std::filesystem::path& path, const NpzArrays& arrays, bool compressed, int deflate_level) {
    const std::string where = "NPZ file " + quoted(path);
    // Done before the temporary file is made, so a bad name fails with nothing created. npy_entry
    // tests names again for callers that come in through the view functions.
    for (const auto& [name, array] : arrays) {
        if (name.empty()) throw NpyError("cannot write " + where + ": an array has an empty name");
        if (name.find('\0') != std::string::npos) {
            throw NpyError("cannot write " + where + ": an array name contains a NUL character");
        }
    }
    const std::filesystem::path filename = path.filename();
    // The case of a path that ends in a slash, such as "out/".
    if (filename.empty()) throw NpyError("cannot write " + where + ": the path names no file");
    try {
        TemporaryFile temp(path);
        write_npz_into(temp, arrays, compressed, deflate_level);
        // Comes last: an exception while writing skips it.
        temp.commit();
    } catch (const NpyError& error) {
        throw NpyError("cannot write " + where + ": " + error.what());
    } catch (const std::runtime_error& error) {
        // Failures of the file and zip layers become NpyError too, so a caller has one type to
        // catch for them; exceptions outside std::runtime_error, such as std::bad_alloc, pass
        // through.
        throw NpyError("cannot write " + where + ": " + error.what());
    }
    logger().debug("wrote ", arrays.size(), " arrays to ", path.string(), compressed ? " (deflate)" : " (stored)");
}

}  // namespace morcela::core
