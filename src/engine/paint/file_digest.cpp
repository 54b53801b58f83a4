/*
 * Computes unkeyed BLAKE2b digests of buffers and files, and remembers those of files in a map
 * shared by the whole process. Bytes pass through update into a 128-byte block, compress folds
 * each block into the state, and hex closes the hash. A lookup compares the file's stat data with
 * the remembered data and reads the content only when they differ. The map is touched only under
 * its lock, while hashing runs outside it, so a long read does not hold up other threads.
 */
#include "paint/file_digest.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace morcela::paint {

namespace {

constexpr std::array<std::uint64_t, 8> kIv{
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Each row is the order in which one round takes the sixteen message words. compress runs one
// round per row, so the row count sets the number of rounds.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must stay within 1..63, because a shift by 64 is undefined.
constexpr std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// What tells one state of a file from another without reading it.
using FileIdentity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                std::int64_t>;  // device, inode, size, mtime s, ns, ctime s, ns

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the identity is that of the target. A missing file or a
    // folder has none and is never recorded.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

constexpr std::size_t kRecordsKept = 64;
std::mutex _DIGEST_LOCK;
std::map<std::string, std::pair<FileIdentity, std::string>> _DIGESTS;  // by absolute path

// Works on the path's text alone: "a/../b" and "b" share a key, while a link and its target have
// one each.
std::string key_of(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return (ec ? path : abs).lexically_normal().string();
}

void remember(const std::string& key, const FileIdentity& id, const std::string& digest) {
    std::lock_guard lock(_DIGEST_LOCK);
    // A new key on a full map empties it instead of picking an entry to drop; renewing a key
    // already present drops nothing.
    if (_DIGESTS.size() >= kRecordsKept && !_DIGESTS.count(key)) _DIGESTS.clear();
    _DIGESTS[key] = {id, digest};
}

}  // namespace

Blake2b::Blake2b(std::size_t out_len) : out_len_(out_len) {
    if (out_len == 0 || out_len > 64) throw std::invalid_argument("BLAKE2b digest length must be 1..64");
    h_ = kIv;
    // The digest length is part of the starting state, so a 16-byte digest is not the first half
    // of a 32-byte one. For 16 the value mixed in is 0x01010010.
    h_[0] ^= 0x01010000ULL ^ static_cast<std::uint64_t>(out_len);
}

// The last block is compressed only at the end, with the final flag.
void Blake2b::update(const void* bytes, std::size_t size) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        // A full block waits until more bytes come, as only then is it known not to be the last.
        // After 128 bytes nothing is compressed yet; the 129th byte triggers it with count_ at
        // 128.
        if (fill_ == 128) {
            count_ += 128;
            compress(false);
            fill_ = 0;
        }
        const std::size_t take = std::min(size, 128 - fill_);
        std::memcpy(block_.data() + fill_, data, take);
        fill_ += take;
        data += take;
        size -= take;
    }
}

std::string Blake2b::hex() {
    // Counts the real bytes only, before the rest of the block is padded with zeros.
    count_ += fill_;
    std::memset(block_.data() + fill_, 0, 128 - fill_);
    compress(true);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < out_len_; ++i) {
        // State words are put out lowest byte first: digest byte 9 is bits 8 to 15 of h_[1].
        const auto byte = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

void Blake2b::compress(bool last) {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i) {
        std::uint64_t w = 0;
        // Assembling from byte 7 down to byte 0 reads the word as little-endian on any host.
        for (int b = 7; b >= 0; --b) w = (w << 8) | block_[static_cast<std::size_t>(8 * i + b)];
        m[i] = w;
    }
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[static_cast<std::size_t>(i)];
        v[i + 8] = kIv[static_cast<std::size_t>(i)];
    }
    v[12] ^= count_;  // byte counts stay below 2^64 here
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 32);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 24);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 63);
    };
    for (const auto& s : kSigma) {
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[static_cast<std::size_t>(i)] ^= v[i] ^ v[i + 8];
}

std::string blake2b_hex(std::span<const std::uint8_t> bytes, std::size_t out_len) {
    Blake2b hash(out_len);
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

std::string _file_digest(const std::filesystem::path& path, std::size_t chunk) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Blake2b hash(16);
    // A chunk of 0 becomes 1, since reads of no bytes would never reach the end of the file.
    std::vector<char> buffer(std::max<std::size_t>(chunk, 1));
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // The last read usually comes up short and fails the stream, yet its bytes still count, so
        // they are hashed before the loop tests the stream again.
        if (got > 0) hash.update(buffer.data(), got);
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return hash.hex();
}

std::string cached_file_digest(const std::filesystem::path& path) {
    const std::string key = key_of(path);
    const auto before = identity_of(path);
    if (before) {
        std::lock_guard lock(_DIGEST_LOCK);
        const auto it = _DIGESTS.find(key);
        if (it != _DIGESTS.end() && it->second.first == *before) return it->second.second;
    }
    std::string digest = _file_digest(path);
    // The second stat catches a file that changed while it was read: its digest is returned but
    // not remembered.
    if (before && identity_of(path) == before) remember(key, *before, digest);
    return digest;
}

void record_file_digest(const std::filesystem::path& path, const std::string& digest) {
    if (const auto id = identity_of(path)) remember(key_of(path), *id, digest);
}

}  // namespace morcela::paint
