/*
 * Turns a list of members into one ZIP archive. add_slices cuts a member's head and data into
 * slices, deflate_slices computes each slice's crc and packed bytes in parallel, and
 * write_zip_archive then writes headers and slices in member order from one thread.
 * pack_zip_member runs the first two steps early, and its slices are later written as they are.
 * While writing, the crc, packed size and offset of each member are kept for the central directory
 * that closes the file. Values too large for 32 bits move to ZIP64 records.
 */
#include "core/zip_archive.hpp"

#include "core/parallel.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <stdexcept>

namespace morcela::core {

namespace {

// Members are deflated in slices on every core: each slice is a raw deflate stream of its
// own, flushed to a byte boundary, so that the slices joined in order are one stream.
constexpr std::size_t kSlice = std::size_t{1} << 20;
// A slice whose first bytes deflate saves less than a tenth of goes in stored blocks: noise
// such as the low bits of double coordinates costs deflate most of its time for a few percent.
constexpr std::size_t kProbe = std::size_t{64} << 10;
// In a 32-bit size or offset field this value means that the real one is in a ZIP64 record. The
// tests against it therefore use >=: a size of exactly 4294967295 already counts as too big.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

struct Slice {
    std::size_t entry = 0;
    // Borrowed from the entry's data or from a head string, so neither may move or be freed before
    // the slice is written.
    const unsigned char* in = nullptr;
    std::size_t size = 0;
    // Set on exactly one slice of a member, the one that ends its deflate stream.
    bool last = false;
    std::uint32_t crc = 0;
    std::unique_ptr<unsigned char[]> packed;  // deflated slices only, left uninitialised
    std::size_t packed_size = 0;
};

// Whether deflate at level shrinks the sample by at least a tenth.
bool worth_deflating(const unsigned char* in, std::size_t size, int level) {
    z_stream z{};
    // A failed start answers true, so that deflate_slice makes its own attempt and reports the
    // error.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return true;
    // The output buffer is the test itself: with Z_FINISH, deflate reaches Z_STREAM_END only if
    // everything fits. For the 65536-byte probe the room is 65536 - 6553 = 58983 bytes.
    const std::size_t room = size - size / 10;
    std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(room);
    const int ret = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    return ret == Z_STREAM_END;
}

void deflate_slice(const ZipEntry& entry, Slice& slice) {
    const unsigned char* in = slice.in;
    // The crc covers the bytes before deflating, as ZIP wants, and is needed for stored members
    // too, hence its place before the early return.
    slice.crc = static_cast<std::uint32_t>(crc32_z(0L, in, slice.size));
    if (!entry.compressed) return;
    z_stream z{};
    int level = entry.level >= 1 && entry.level <= 9 ? static_cast<int>(entry.level) : Z_DEFAULT_COMPRESSION;
    // Slices under 128 KiB are not probed, as the probe would be most or much of the work. Level 0
    // still yields a valid deflate stream, made of stored blocks, so the member keeps method 8 and
    // its slices may mix levels.
    if (slice.size >= 2 * kProbe && !worth_deflating(in, kProbe, level)) level = 0;
    // The negative window size asks for raw deflate without zlib's header and trailer, which ZIP
    // members do not carry.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start deflating '" + entry.name + "'");
    // The extra bytes leave room for the empty block that a sync flush appends.
    const std::size_t bound = deflateBound(&z, static_cast<uLong>(slice.size)) + 16;
    slice.packed.reset(new unsigned char[bound]);
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(slice.size);
    z.next_out = slice.packed.get();
    z.avail_out = static_cast<uInt>(bound);
    // Z_SYNC_FLUSH ends on a byte boundary without marking a final block, so the next slice can
    // follow. Z_FINISH on a middle slice would make readers stop there.
    const int ret = deflate(&z, slice.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = slice.last ? ret == Z_STREAM_END : (ret == Z_OK && z.avail_in == 0);
    slice.packed_size = bound - z.avail_out;
    deflateEnd(&z);
    if (!done) throw std::runtime_error("cannot deflate '" + entry.name + "'");
}

// Appends the low 16 bits, low byte first, as all ZIP fields are stored. put32 and put64 build on
// it: 0x04034b50 becomes the bytes 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & kMax32));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

DosTime dos_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The date field counts years from 1980, so an earlier clock or a failed conversion falls back
    // to the default stamp.
    if (!localtime_r(&now, &tm) || tm.tm_year < 80) return {};
    // Seconds are kept in steps of two. 13:45:30 packs as 13 * 2048 + 45 * 32 + 15 = 28079.
    return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
            static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

struct Written {
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::uint64_t offset = 0;  // of the local header
};

}  // namespace

// Keeps, beside the slices, the entry's fields they were made from, so that write_zip_archive can
// refuse an entry that differs. The data is compared by address and size, not by content: it must
// not change in between.
struct PackedZipMember {
    std::string head;  // a copy: the slice over it points into it
    const void* data = nullptr;
    std::size_t size = 0;
    bool compressed = true;
    std::uint32_t level = 0;
    std::vector<Slice> slices;
};

namespace {

// The slices of member i, over its head and its data.
void add_slices(const ZipEntry& e, std::size_t i, const std::string& head, std::vector<Slice>& slices) {
    const auto* data = static_cast<const unsigned char*>(e.data);
    // A head always gets a slice of its own, whatever its length, and is the last one only when no
    // data follows.
    if (!head.empty())
        slices.push_back({i, reinterpret_cast<const unsigned char*>(head.data()), head.size(), e.size == 0, 0, {}});
    // The second condition gives a wholly empty member one empty slice, without which it would
    // have no deflate stream at all. With a head and 2.5 MiB of data the member has four slices:
    // the head, then 1, 1 and 0.5 MiB.
    for (std::size_t at = 0; at < e.size || (at == 0 && head.empty()); at += kSlice)
        slices.push_back({i, data + at, std::min(kSlice, e.size - at), at + kSlice >= e.size, 0, {}});
}

void deflate_slices(const std::vector<const ZipEntry*>& entries, std::vector<Slice>& slices) {
    // Each index changes its own slice and only reads the entry, so the workers need no lock.
    parallel_ranges(slices.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t s = begin; s < end; ++s) deflate_slice(*entries[slices[s].entry], slices[s]);
    });
}

}  // namespace

std::shared_ptr<const PackedZipMember> pack_zip_member(const ZipEntry& entry) {
    auto m = std::make_shared<PackedZipMember>();
    m->head = entry.head;
    m->data = entry.data;
    m->size = entry.size;
    m->compressed = entry.compressed;
    m->level = entry.level;
    // The slices must point into m->head, not entry.head, because the entry may be gone when they
    // are written.
    add_slices(entry, 0, m->head, m->slices);
    deflate_slices({&entry}, m->slices);
    return m;
}

void write_zip_archive(TemporaryFile& file, const std::vector<ZipEntry>& entries) {
    for (const ZipEntry& e : entries) {
        // The name's length has to fit a 16-bit field.
        if (e.name.empty() || e.name.size() > 0xFFFF) throw std::runtime_error("a member name is empty or too long");
        if (e.packed && (e.packed->data != e.data || e.packed->size != e.size || e.packed->head != e.head ||
                         e.packed->compressed != e.compressed || e.packed->level != e.level))
            throw std::logic_error("member '" + e.name + "' was deflated ahead from other bytes");
    }
    // A count of 0xFFFF is the ZIP64 marker in the end record, so 65534 members is the most that
    // its 16-bit fields can state.
    if (entries.size() >= 0xFFFF) throw std::runtime_error("too many members for one archive");

    // The members not deflated ahead, in slices on every core.
    std::vector<const ZipEntry*> by_index;
    std::vector<Slice> slices;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Members deflated ahead are listed too, so that Slice::entry indexes this list directly.
        by_index.push_back(&entries[i]);
        if (!entries[i].packed) add_slices(entries[i], i, entries[i].head, slices);
    }
    deflate_slices(by_index, slices);

    const DosTime stamp = dos_now();
    std::vector<Written> written(entries.size());
    std::uint64_t offset = 0;
    std::size_t s = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        const std::uint64_t size = e.head.size() + e.size;
        Written& w = written[i];
        w.offset = offset;
        // The member's slices: its own run of slices, or those deflated ahead.
        const Slice* first = slices.data() + s;
        while (s < slices.size() && slices[s].entry == i) ++s;
        // Slices were added in member order, so each member's run is contiguous. One deflated
        // ahead has an empty run here and takes all the slices of its pack, whose entry is 0
        // whatever its place in this archive.
        const Slice* last = slices.data() + s;
        if (e.packed) {
            first = e.packed->slices.data();
            last = first + e.packed->slices.size();
        }
        for (const Slice* k = first; k != last; ++k) {
            // crc32_combine yields the crc of two joined parts from their crcs and the length of
            // the second, so no byte is read again. That length is the one before deflating.
            w.crc = k == first ? k->crc
                               : static_cast<std::uint32_t>(crc32_combine(w.crc, k->crc, static_cast<z_off_t>(k->size)));
            w.packed += e.compressed ? k->packed_size : k->size;
        }
        // Sizes go in a ZIP64 record when either does not fit 32 bits.
        const bool big = e.zip64 || size >= kMax32 || w.packed >= kMax32;
        std::string head;
        put32(head, 0x04034b50);
        put16(head, big ? 45 : 20);
        put16(head, 0x0800);  // UTF-8 name
        put16(head, e.compressed ? 8 : 0);
        put16(head, stamp.time);
        put16(head, stamp.date);
        put32(head, w.crc);
        put32(head, big ? kMax32 : static_cast<std::uint32_t>(w.packed));
        put32(head, big ? kMax32 : static_cast<std::uint32_t>(size));
        put16(head, static_cast<std::uint32_t>(e.name.size()));
        // The extra field takes 20 bytes: a tag and a length of 2 bytes each, then two 8-byte
        // sizes.
        put16(head, big ? 20 : 0);
        head += e.name;
        if (big) {
            put16(head, 0x0001);
            put16(head, 16);
            // In the ZIP64 record the plain size comes before the packed one, the reverse of the
            // header's order.
            put64(head, size);
            put64(head, w.packed);
        }
        // The crc and sizes are already final here, since deflating came first, so the header
        // never has to be patched afterwards.
        file.write(head);
        for (const Slice* k = first; k != last; ++k) {
            if (e.compressed)
                file.write(k->packed.get(), k->packed_size);
            else
                file.write(k->in, k->size);
        }
        // Frees each member's packed bytes once they are written. Those deflated ahead belong to a
        // shared const object and stay, as it may serve another archive.
        if (!e.packed)
            for (Slice* k = slices.data() + (first - slices.data()); k != slices.data() + (last - slices.data()); ++k)
                k->packed.reset();
        offset += head.size() + w.packed;
    }

    const std::uint64_t directory_at = offset;
    std::string dir;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        const std::uint64_t size = e.head.size() + e.size;
        const Written& w = written[i];
        const bool big_size = e.zip64 || size >= kMax32 || w.packed >= kMax32;
        const bool big_offset = w.offset >= kMax32;
        // Holds only the values whose 32-bit field carries the marker, in this fixed order. A
        // small member that starts beyond 4 GiB has just its offset here: 8 bytes, or 12 with tag
        // and length.
        std::string extra;
        if (big_size) {
            put64(extra, size);
            put64(extra, w.packed);
        }
        if (big_offset) put64(extra, w.offset);
        const bool zip64 = !extra.empty();
        put32(dir, 0x02014b50);
        put16(dir, (3 << 8) | (zip64 ? 45 : 20));  // made on Unix
        put16(dir, zip64 ? 45 : 20);
        put16(dir, 0x0800);
        put16(dir, e.compressed ? 8 : 0);
        put16(dir, stamp.time);
        put16(dir, stamp.date);
        put32(dir, w.crc);
        put32(dir, big_size ? kMax32 : static_cast<std::uint32_t>(w.packed));
        put32(dir, big_size ? kMax32 : static_cast<std::uint32_t>(size));
        put16(dir, static_cast<std::uint32_t>(e.name.size()));
        put16(dir, zip64 ? static_cast<std::uint32_t>(4 + extra.size()) : 0);
        put16(dir, 0);  // comment
        put16(dir, 0);  // disk
        put16(dir, 0);  // internal attributes
        // The upper half holds the Unix mode: a regular file, readable by all and writable by its
        // owner.
        put32(dir, 0100644u << 16);
        put32(dir, big_offset ? kMax32 : static_cast<std::uint32_t>(w.offset));
        dir += e.name;
        if (zip64) {
            put16(dir, 0x0001);
            put16(dir, static_cast<std::uint32_t>(extra.size()));
            dir += extra;
        }
    }
    // Taken before the closing records are appended to dir: it gives the directory's size and the
    // place of the ZIP64 end record that the locator points to.
    const std::uint64_t directory_end = directory_at + dir.size();
    if (directory_at >= kMax32 || dir.size() >= kMax32) {
        put32(dir, 0x06064b50);  // ZIP64 end of central directory
        // The record's length without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(dir, 44);
        put16(dir, (3 << 8) | 45);
        put16(dir, 45);
        put32(dir, 0);
        put32(dir, 0);
        put64(dir, entries.size());
        put64(dir, entries.size());
        put64(dir, directory_end - directory_at);
        put64(dir, directory_at);
        put32(dir, 0x07064b50);  // its locator
        put32(dir, 0);
        put64(dir, directory_end);
        put32(dir, 1);
    }
    put32(dir, 0x06054b50);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, static_cast<std::uint32_t>(entries.size()));
    put16(dir, static_cast<std::uint32_t>(entries.size()));
    // Clamping to kMax32 leaves the marker in the field, which sends readers to the ZIP64 record
    // written above.
    put32(dir, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_end - directory_at, kMax32)));
    put32(dir, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_at, kMax32)));
    put16(dir, 0);
    file.write(dir);
}

}  // namespace morcela::core
