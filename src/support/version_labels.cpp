/*
 * Splits a label into its numbers, its rank and its pre-release value, and orders two labels by
 * these in that order. Parsing first evens out case and hyphens, then looks for a pre-release tag;
 * the numbers come from the text before the tag alone, so that the digits of "b8" never count as a
 * part of the version.
 */
#include "support/version_labels.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace morcela::support {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

long long to_number(std::string_view digits) {
    long long v = 0;
    // Capping at each step keeps a long digit run from overflowing: v * 10 + 9 stays near 10^13.
    // Expects digits only.
    for (char c : digits) v = std::min<long long>(v * 10 + (c - '0'), 1'000'000'000'000LL);
    return v;
}

struct Tag {
    // npos means that no tag was found, and the caller then keeps the label's release defaults.
    std::size_t at = std::string::npos;
    int rank = 2;
    long long pre = 0;
};

// The first place where a pre-release tag stands, with what follows it.
Tag find_tag(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t after = 0;
        int rank = 0;
        if (s.compare(i, 4, "beta") == 0) {
            after = i + 4;
        } else if (s.compare(i, 2, "rc") == 0) {
            after = i + 2;
            rank = 1;
        } else if (s[i] == 'b' && (i == 0 || !is_lower(s[i - 1]))) {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] == ' ') ++j;
            // A lone "b" needs a digit after it, spaces allowed, and no lowercase letter before
            // it, so a "b" within a word is passed over.
            if (j >= s.size() || !is_digit(s[j])) continue;
            after = i + 1;
        } else {
            continue;
        }
        std::size_t j = after;
        while (j < s.size() && s[j] == ' ') ++j;
        const std::size_t digits_at = j;
        while (j < s.size() && is_digit(s[j])) ++j;
        // A tag without a number counts as the first, so "rc" equals "rc1".
        const long long number = j > digits_at ? to_number(std::string_view(s).substr(digits_at, j - digits_at)) : 1;
        long long letter = 0;
        // "b7d" gives 7 * 100 + 4 = 704, which sorts between b7 (700) and b8 (800).
        if (j < s.size() && is_lower(s[j])) letter = s[j++] - 'a' + 1;
        // More letters or digits here mean a longer word such as "betatron", so the search goes
        // on.
        if (j < s.size() && (is_lower(s[j]) || is_digit(s[j]))) continue;
        return {i, rank, number * 100 + letter};
    }
    return {};
}

}  // namespace

VersionLabel parse_version_label(std::string_view label) {
    std::string s(label);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::replace(s.begin(), s.end(), '-', ' ');
    s = trim(s);
    VersionLabel v;
    const Tag tag = find_tag(s);
    std::string base = s;
    if (tag.at != std::string::npos) {
        base = trim(s.substr(0, tag.at));
        v.rank = tag.rank;
        v.pre = tag.pre;
    }
    std::size_t i = 0;
    while (i < base.size()) {
        while (i < base.size() && base[i] == ' ') ++i;
        std::size_t end = base.find(' ', i);
        if (end == std::string::npos) end = base.size();
        const std::string piece = base.substr(i, end - i);
        i = end;
        if (piece.empty()) continue;
        if (std::all_of(piece.begin(), piece.end(), is_digit)) {
            v.numbers.push_back(to_number(piece));
            continue;
        }
        std::size_t k = 0;
        while (k < piece.size() && !is_digit(piece[k])) ++k;
        std::size_t run = k;
        while (run < piece.size() && (is_digit(piece[run]) || piece[run] == '.')) ++run;
        std::string part;
        // Runs one step past the digits and dots so that the last number is stored too; "v1.5.0"
        // gives 1, 5, 0, and "linux" gives nothing.
        for (std::size_t m = k; m <= run; ++m) {
            if (m == run || piece[m] == '.') {
                if (!part.empty()) v.numbers.push_back(to_number(part));
                part.clear();
            } else {
                part += piece[m];
            }
        }
    }
    return v;
}

int compare_version_labels(std::string_view candidate, std::string_view current) {
    const VersionLabel a = parse_version_label(candidate), b = parse_version_label(current);
    if (a.numbers.empty() || b.numbers.empty()) return 0;
    const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing parts count as zero, so "1.5" equals "1.5.0".
        const long long x = i < a.numbers.size() ? a.numbers[i] : 0;
        const long long y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    if (a.rank != b.rank) return a.rank > b.rank ? 1 : -1;
    if (a.rank < 2 && a.pre != b.pre) return a.pre > b.pre ? 1 : -1;
    return 0;
}

}  // namespace morcela::support
