/*
 * Pulls vertex and triangle lists out of XML that arrives in blocks and turns them into number
 * arrays, passing the rest of the markup on to xml with those elements emptied. feed appends to
 * buf_ and run repeats one step, chosen by a pending marker or the mode, until a step needs more
 * text; finish must follow the last feed. Inside a region, long plain stretches go to worker
 * threads through parse_slice and are joined in text order, while the rest is read tag by tag.
 * Both ways share scan_start_tag and read_item, so items are judged alike.
 */
#include "io/three_mf_regions.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace morcela::io {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view local_name(std::string_view qname) {
    const std::size_t colon = qname.rfind(':');
    return colon == npos ? qname : qname.substr(colon + 1);
}

template <typename T>
std::optional<T> to_number(std::string_view s) {
    // from_chars takes neither leading blanks nor a plus sign, so both are removed first. The
    // whole text must then be used up: as an integer, 12 gives 12 but 1.5 stops at the point and
    // gives none.
    if (s.empty() || is_space(s.front()) || is_space(s.back())) s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars also reads inf and nan, which are no coordinates.
        if (!std::isfinite(v)) return std::nullopt;
    }
    return v;
}

// Lead byte first, then six bits per following byte: 0xE9 becomes C3 A9. The caller keeps cp at or
// below 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The value with its character and predefined entity references replaced; none for any other
// reference, which a document without declarations cannot define.
std::optional<std::string_view> decoded(std::string_view v, std::string& scratch) {
    // Without a reference the result views v itself; otherwise it views scratch and lasts until
    // scratch is next used.
    if (v.find('&') == npos) return v;
    scratch.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            scratch += v[i];
            continue;
        }
        const std::size_t semi = v.find(';', i);
        if (semi == npos) return std::nullopt;
        const std::string_view ref = v.substr(i + 1, semi - i - 1);
        if (ref == "lt") scratch += '<';
        else if (ref == "gt") scratch += '>';
        else if (ref == "amp") scratch += '&';
        else if (ref == "quot") scratch += '"';
        else if (ref == "apos") scratch += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // The references #x41 and #65 both give A. Zero, values past 0x10FFFF and leftover
            // characters are refused below.
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF)
                return std::nullopt;
            append_utf8(scratch, cp);
        } else {
            return std::nullopt;
        }
        i = semi;
    }
    return std::string_view(scratch);
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;  // local name, raw value

// A scanned start tag. Its name and attribute values view the buffer, so they die when the buffer
// changes; attrs must point to a vector, which is cleared for the next tag.
struct Tag {
    std::string_view qname;
    bool empty = false;
    Attrs* attrs = nullptr;
};

// The start tag at b[at] == '<': the index after its '>', or npos when the buffer ends first.
// Throws MeshRegionError("") for a malformed tag (the caller names it).
std::size_t scan_start_tag(const char* b, std::size_t at, std::size_t n, Tag& tag) {
    std::size_t i = at + 1;
    while (i < n && !is_space(b[i]) && b[i] != '/' && b[i] != '>') ++i;
    tag.qname = std::string_view(b + at + 1, i - at - 1);
    if (tag.qname.empty()) throw MeshRegionError("");
    tag.attrs->clear();
    for (;;) {
        while (i < n && is_space(b[i])) ++i;
        // Running out of text is no error here: nothing has been consumed, so the caller can scan
        // again from the same '<' once more has arrived.
        if (i >= n) return npos;
        if (b[i] == '>') {
            tag.empty = false;
            return i + 1;
        }
        if (b[i] == '/') {
            if (i + 1 >= n) return npos;
            if (b[i + 1] != '>') throw MeshRegionError("");
            tag.empty = true;
            return i + 2;
        }
        const std::size_t name_start = i;
        while (i < n && !is_space(b[i]) && b[i] != '=' && b[i] != '>' && b[i] != '/') ++i;
        const std::string_view name(b + name_start, i - name_start);
        while (i < n && is_space(b[i])) ++i;
        if (i >= n) return npos;
        if (b[i] != '=') throw MeshRegionError("");
        ++i;
        while (i < n && is_space(b[i])) ++i;
        if (i >= n) return npos;
        const char quote = b[i];
        if (quote != '"' && quote != '\'') throw MeshRegionError("");
        const void* close = std::memchr(b + i + 1, quote, n - i - 1);
        if (!close) return npos;
        const std::size_t value_end = static_cast<std::size_t>(static_cast<const char*>(close) - b);
        const std::string_view value(b + i + 1, value_end - i - 1);
        if (value.find('<') != npos) throw MeshRegionError("");
        tag.attrs->emplace_back(local_name(name), value);
        i = value_end + 1;
    }
}

// One vertex or triangle element of r from its attributes.
void read_item(MeshRegion& r, const Attrs& attrs, std::string& scratch) {
    const auto fail = [](const char* what) { throw MeshRegionError(what); };
    if (!r.triangles) {
        double xyz[3] = {0, 0, 0};
        // One bit per axis: x sets 1, y 2 and z 4, so 7 means all three were seen. A repeated
        // attribute overwrites the earlier value.
        int found = 0;
        for (const auto& [name, raw] : attrs) {
            if (name.size() != 1 || name[0] < 'x' || name[0] > 'z') continue;
            const auto value = decoded(raw, scratch);
            const auto v = value ? to_number<double>(*value) : std::nullopt;
            if (!v) fail("has a vertex coordinate that is not a number");
            xyz[name[0] - 'x'] = *v;
            found |= 1 << (name[0] - 'x');
        }
        if (found != 7) fail("has a vertex without x, y and z");
        if (r.v.size() / 3 >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            fail("has too many vertices");
        r.v.insert(r.v.end(), xyz, xyz + 3);
        return;
    }
    // -2 stands for an attribute not seen. Missing property indices stay at -1, the same value an
    // unusable one gets below.
    std::int64_t v[3] = {-2, -2, -2};
    std::int64_t p[3] = {-1, -1, -1};
    std::string_view paint_color, mmu;
    for (const auto& [name, raw] : attrs) {
        if (name.size() == 2 && (name[0] == 'v' || name[0] == 'p') && name[1] >= '1' && name[1] <= '3') {
            const auto value = decoded(raw, scratch);
            const auto n = value ? to_number<std::int64_t>(*value) : std::nullopt;
            if (!n) fail("has a triangle index that is not a whole number");
            std::int64_t* slots = name[0] == 'v' ? v : p;
            slots[name[1] - '1'] = *n;
        } else if (name == "paint_color") {
            paint_color = raw;
        } else if (name == "mmu_segmentation") {
            mmu = raw;
        }
    }
    if (v[0] == -2 || v[1] == -2 || v[2] == -2) fail("has a triangle without v1, v2 and v3");
    // With at most kMax vertices the largest valid index is kMax - 1, so kMax itself already
    // becomes -1.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (r.tri.size() / 3 >= static_cast<std::size_t>(kMax)) fail("has too many triangles");
    for (int k = 0; k < 3; ++k) {
        // Negative or too large indices are marked here and checked against the count later.
        r.tri.push_back(v[k] >= 0 && v[k] < kMax ? static_cast<std::int32_t>(v[k]) : -1);
        r.prop.push_back(p[k] >= 0 && p[k] < kMax ? static_cast<std::int32_t>(p[k]) : -1);
    }
    const auto text = decoded(paint_color.empty() ? mmu : paint_color, scratch);
    if (!text) fail("has a paint string with an unknown entity reference");
    r.paint += *text;
    // Strings lie end to end and this records where the latest one stops: lengths 1, 0 and 2 in a
    // new region add 1, 1 and 3. A triangle without paint still needs its entry to keep the
    // offsets in step.
    r.paint_off.push_back(static_cast<std::int64_t>(r.paint.size()));
}


// The items of a slice of plain region text: start tags that close themselves, with text
// between them. None when anything else shows, or an item is refused: the slice is read again
// one tag at a time, which tells the reason.
std::optional<MeshRegion> parse_slice(const std::string& text, bool triangles) {
    std::optional<MeshRegion> r(std::in_place);
    r->triangles = triangles;
    const std::size_t n = text.size();
    if (triangles) {
        // Sized for the shortest well-formed triangle, 32 bytes: a slice of 1048576 bytes gets
        // room for 32768 of them, so well-formed input does not make the arrays regrow.
        r->tri.reserve(3 * (n / 32));
        r->prop.reserve(3 * (n / 32));
        r->paint_off.reserve(n / 32 + 1);
    } else {
        r->v.reserve(3 * (n / 27));
    }
    const std::string_view item = triangles ? "triangle" : "vertex";
    Attrs attrs;
    std::string scratch;
    Tag tag{{}, false, &attrs};
    const char* b = text.data();
    std::size_t pos = 0;
    try {
        while (const void* lt = std::memchr(b + pos, '<', n - pos)) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(lt) - b);
            const std::size_t end = scan_start_tag(b, at, n, tag);
            // An element left open would need the stack of open names, which this path lacks, and
            // npos means the cut fell inside a tag.
            if (end == npos || !tag.empty) return std::nullopt;
            if (local_name(tag.qname) == item) read_item(*r, attrs, scratch);
            pos = end;
        }
    } catch (const MeshRegionError&) {
        return std::nullopt;
    }
    return r;
}

}  // namespace

MeshRegionSplitter::MeshRegionSplitter(std::uint64_t text_size)
    : text_size_(text_size), max_slices_(std::max(1u, core::parallel_workers())) {}

MeshRegionSplitter::~MeshRegionSplitter() {
    for (Slice& slice : slices_)
        if (slice.parsed.valid()) slice.parsed.wait();
}

void MeshRegionSplitter::fail(const std::string& what) const { throw MeshRegionError(what); }

void MeshRegionSplitter::feed(std::string_view block, std::string& xml) {
    if (pos_ > 0) {
        // Text already consumed goes before the new block is added. dropped_ remembers how much
        // went, so dropped_ + pos_ remains the position in the whole text.
        buf_.erase(0, pos_);
        dropped_ += pos_;
        pos_ = 0;
    }
    buf_.append(block);
    run(xml, false);
}

void MeshRegionSplitter::finish(std::string& xml) {
    run(xml, true);
    if (mode_ == Mode::Region) fail("ends inside <" + region_name_ + ">");
    // Outside a region, text still unread is the tail skip_to_marker held back.
    if (pos_ < buf_.size()) xml.append(buf_, pos_, npos);
    buf_.clear();
    pos_ = 0;
}

void MeshRegionSplitter::run(std::string& xml, bool last) {
    for (;;) {
        // A pending marker comes before the mode, since a '<' inside a comment or section is not
        // markup. True from a step means progress was made and another step may follow; false
        // means it needs more text.
        const bool more = !marker_.empty() ? skip_to_marker(xml, last)
                          : mode_ == Mode::Outside ? step_outside(xml, last)
                                                   : step_region(xml, last);
        if (!more) return;
    }
}

bool MeshRegionSplitter::skip_to_marker(std::string& xml, bool last) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    const std::size_t found = rest.find(marker_);
    if (found != npos) {
        const std::size_t through = found + marker_.size();
        if (marker_emits_) xml.append(rest.substr(0, through));
        pos_ += through;
        marker_ = {};
        return true;
    }
    if (last) {
        if (!marker_emits_) fail("ends inside a comment or section of <" + region_name_ + ">");
        return false;  // the reader reports the unfinished comment
    }
    // Keep a tail that may hold the start of the marker.
    const std::size_t keep = std::min(rest.size(), marker_.size() - 1);
    if (marker_emits_) xml.append(rest.substr(0, rest.size() - keep));
    pos_ += rest.size() - keep;
    return false;
}

bool MeshRegionSplitter::step_outside(std::string& xml, bool last) {
    const char* b = buf_.data();
    const std::size_t n = buf_.size();
    if (pos_ >= n) return false;
    const void* lt = std::memchr(b + pos_, '<', n - pos_);
    if (!lt) {
        xml.append(b + pos_, n - pos_);
        pos_ = n;
        return false;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lt) - b);
    xml.append(b + pos_, at - pos_);
    pos_ = at;
    const std::string_view rest(b + at, n - at);
    // The longest of the openings tested below is nine bytes, so a shorter rest could still become
    // one of them.
    if (rest.size() < 9 && !last) return false;
    if (rest.size() < 2) {
        xml.append(rest);
        pos_ = n;
        return false;
    }
    auto enter = [&](std::string_view opening, std::string_view marker) {
        xml.append(opening);
        pos_ += opening.size();
        marker_ = marker;
        marker_emits_ = true;
        return true;
    };
    if (starts(rest, "<!--")) return enter("<!--", "-->");
    if (starts(rest, "<![CDATA[")) return enter("<![CDATA[", "]]>");
    if (starts(rest, "<?")) return enter("<?", "?>");
    std::size_t i = at + 1;
    while (i < n && !is_space(b[i]) && b[i] != '/' && b[i] != '>' && b[i] != '<') ++i;
    // The name may go on in the next block: vertices could still turn out to be a longer name.
    // kMaxTag bounds how much is held while waiting.
    if (i == n && !last) {
        if (n - at > kMaxTag) fail("has an element name longer than 16 MB");
        return false;
    }
    const std::string_view local = local_name(std::string_view(b + at + 1, i - at - 1));
    if (rest[1] == '/' || rest[1] == '!' || (local != "vertices" && local != "triangles")) {
        // Other markup passes as it is: the next '<' starts the next markup.
        xml += '<';
        ++pos_;
        return true;
    }
    Tag tag{{}, false, &attrs_};
    std::size_t end = 0;
    try {
        end = scan_start_tag(b, at, n, tag);
    } catch (const MeshRegionError&) {
        fail("is not well-formed XML in the <" + std::string(local) + "> tag");
    }
    if (end == npos) {
        if (last) fail("ends inside the <" + std::string(local) + "> tag");
        if (n - at > kMaxTag) fail("has a tag longer than 16 MB");
        return false;
    }
    MeshRegion region;
    region.triangles = local == "triangles";
    pos_ = end;
    if (tag.empty) {
        xml.append(b + at, end - at);
        // An element without content is still recorded, so that regions_ has one entry per
        // vertices or triangles element sent to xml, in the same order.
        regions_.push_back(std::move(region));
    } else {
        // The start tag reaches the reader with the end tag, once the region is complete.
        region_tag_.assign(b + at, end - at);
        reserve(region, end);
        current_ = std::move(region);
        // The full name, prefix included, because the end tag must repeat it exactly.
        region_name_ = std::string(tag.qname);
        open_.clear();
        mode_ = Mode::Region;
    }
    return true;
}

bool MeshRegionSplitter::step_region(std::string& xml, bool last) {
    // Slices are cut where no inner element is open and, after one was refused, not again until
    // the region closes.
    if (!one_by_one_ && open_.empty()) {
        const SliceStep step = take_slice(last);
        if (step == SliceStep::Taken) return true;
        if (step == SliceStep::MoreText) return false;
    }
    // Anything read here comes after the slices taken so far.
    if (resolve_slices(true)) return true;
    const char* b = buf_.data();
    const std::size_t n = buf_.size();
    if (pos_ >= n) return false;
    const void* lt = std::memchr(b + pos_, '<', n - pos_);
    if (!lt) {  // text between items carries nothing
        pos_ = n;
        return false;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lt) - b);
    pos_ = at;
    const std::string_view rest(b + at, n - at);
    if (rest.size() < 9 && !last) return false;
    auto enter = [&](std::string_view opening, std::string_view marker) {
        pos_ += opening.size();
        marker_ = marker;
        // Unlike outside a region, comments and sections here are swallowed rather than passed to
        // xml.
        marker_emits_ = false;
        return true;
    };
    if (starts(rest, "<!--")) return enter("<!--", "-->");
    if (starts(rest, "<![CDATA[")) return enter("<![CDATA[", "]]>");
    if (starts(rest, "<?")) return enter("<?", "?>");
    const auto malformed = [this] { fail("is not well-formed XML inside <" + region_name_ + ">"); };
    if (starts(rest, "<!")) malformed();
    if (starts(rest, "</")) {
        const void* gt = std::memchr(b + at + 2, '>', n - at - 2);
        if (!gt) {
            if (last) fail("ends inside <" + region_name_ + ">");
            if (n - at > kMaxTag) malformed();
            return false;
        }
        const auto close = static_cast<std::size_t>(static_cast<const char*>(gt) - b);
        const std::string_view name = trim(std::string_view(b + at + 2, close - at - 2));
        pos_ = close + 1;
        if (open_.empty()) {
            if (name != region_name_) malformed();
            // The slices were joined at the top of this step, so current_ is complete. The reader
            // gets the start and end tags with nothing between them.
            xml += region_tag_;
            xml += "</";
            xml += region_name_;
            xml += '>';
            close_region();
            mode_ = Mode::Outside;
        } else {
            if (name != open_.back()) malformed();
            open_.pop_back();
        }
        return true;
    }
    Tag tag{{}, false, &attrs_};
    std::size_t end = 0;
    try {
        end = scan_start_tag(b, at, n, tag);
    } catch (const MeshRegionError&) {
        malformed();
    }
    if (end == npos) {
        if (last) fail("ends inside <" + region_name_ + ">");
        if (n - at > kMaxTag) fail("has a tag longer than 16 MB");
        return false;
    }
    pos_ = end;
    // An item written with a separate end tag is read like a self-closed one, then pushed so that
    // its end tag finds a match. Items inside another element are not read, as open_ is not empty
    // then.
    if (open_.empty() && local_name(tag.qname) == (current_.triangles ? "triangle" : "vertex"))
        read_item(current_, attrs_, scratch_);
    if (!tag.empty) open_.emplace_back(tag.qname);
    return true;
}

// The most items the rest of the text can hold (the shortest vertex and triangle elements take
// 27 and 32 bytes): reserved address space, touched only as items arrive.
void MeshRegionSplitter::reserve(MeshRegion& r, std::size_t tag_at) const {
    // The cap is 33554432 items, so a large text_size_ cannot ask for more at once. It is a first
    // guess, not a limit; the vectors grow past it if needed.
    constexpr std::uint64_t kMaxReserved = std::uint64_t{32} << 20;
    const std::uint64_t at = dropped_ + tag_at;
    // Guards the unsigned subtraction below, which would wrap if text_size_ were smaller than what
    // has been read.
    if (text_size_ <= at) return;
    const std::uint64_t rest = text_size_ - at;
    if (!r.triangles) {
        // With 2700000 bytes left this makes room for 100000 vertices, or 300000 numbers.
        r.v.reserve(3 * static_cast<std::size_t>(std::min(rest / 27, kMaxReserved)));
    } else {
        const auto n = static_cast<std::size_t>(std::min(rest / 32, kMaxReserved));
        r.tri.reserve(3 * n);
        r.prop.reserve(3 * n);
        r.paint_off.reserve(n + 1);
    }
}

// Hands the region over, giving back address space reserved far beyond its use.
void MeshRegionSplitter::close_region() {
    auto fit = [](auto& v) {
        // A vector of 1000 elements is shrunk when its capacity exceeds 8096; the constant spares
        // small ones a reallocation.
        if (v.capacity() > 4 * v.size() + 4096) v.shrink_to_fit();
    };
    fit(current_.v);
    fit(current_.tri);
    fit(current_.prop);
    fit(current_.paint_off);
    regions_.push_back(std::move(current_));
    current_ = MeshRegion{};
    one_by_one_ = false;
}

// Takes the plain run at the front of the region's text (up to the first end tag, comment,
// section or instruction, cut after a '>') to a thread of its own when it is worth one.
MeshRegionSplitter::SliceStep MeshRegionSplitter::take_slice(bool last) {
    constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
    constexpr std::size_t kMinSlice = std::size_t{64} << 10;
    const char* b = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    const std::size_t window = std::min(avail, kSliceBytes);
    std::size_t stop = window;
    for (std::size_t i = 0; i + 1 < window;) {
        const void* lt = std::memchr(b + i, '<', window - i - 1);
        if (!lt) break;
        i = static_cast<std::size_t>(static_cast<const char*>(lt) - b);
        const char next = b[i + 1];
        if (next == '/' || next == '!' || next == '?') {
            stop = i;
            break;
        }
        ++i;
    }
    // Waiting pays when nothing ended the run and the window is short just because the block
    // ended.
    const bool more_may_help = stop == window && window < kSliceBytes && !last;
    // The cut falls after the last '>' so that tags stay whole. A '>' inside an attribute value
    // can mislead it; parse_slice then finds an unfinished tag and the text is read one by one.
    const void* gt = stop > 0 ? memrchr(b, '>', stop) : nullptr;
    const std::size_t size = gt ? static_cast<std::size_t>(static_cast<const char*>(gt) - b) + 1 : 0;
    // For 40000 bytes followed by an end tag the answer is OneByOne; the same bytes at the end of
    // a block that is not the last ask for more text.
    if (size < kMinSlice) return more_may_help ? SliceStep::MoreText : SliceStep::OneByOne;
    // The worker gets its own copy, because feed changes buf_ while it runs. The slice shares it
    // in case the text has to be put back.
    auto text = std::make_shared<const std::string>(b, size);
    const bool triangles = current_.triangles;
    slices_.push_back(
        {text, std::async(std::launch::async, [text, triangles] { return parse_slice(*text, triangles); })});
    pos_ += size;
    // Join what is done; keep at most one slice per thread in flight.
    if (!resolve_slices(false))
        while (slices_.size() >= max_slices_)
            if (resolve_slices(true, 1)) break;
    return SliceStep::Taken;
}

// Joins finished slices to the region in order (all of them, waiting, with wait; at most
// limit). A slice that is not plain puts its text and that of the slices after it back in
// front of the unread text, to be read here: returns true then.
bool MeshRegionSplitter::resolve_slices(bool wait, std::size_t limit) {
    for (std::size_t done = 0; !slices_.empty() && done < limit; ++done) {
        Slice& front = slices_.front();
        // The front is asked even if later slices are done, since joining them out of order would
        // shift the vertex numbers and the triangles.
        if (!wait && front.parsed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        std::optional<MeshRegion> part = front.parsed.get();
        if (!part) {
            std::string back;
            // Slices are cut from one unbroken stretch, because step_region joins them all before
            // it reads anything itself, so their texts in order are just the bytes that were
            // consumed.
            for (Slice& slice : slices_) {
                if (slice.parsed.valid()) slice.parsed.wait();
                back += *slice.text;
            }
            slices_.clear();
            // Moves the origin back so that the position in the whole text agrees again: with
            // dropped_ 5000000, pos_ 1000000 and 2000000 bytes returned it becomes 4000000.
            dropped_ = dropped_ + pos_ >= back.size() ? dropped_ + pos_ - back.size() : 0;
            buf_.replace(0, pos_, back);
            pos_ = 0;
            // Keeps the same text from being sliced and refused again without end.
            one_by_one_ = true;
            return true;
        }
        append(*part);
        slices_.pop_front();
    }
    return false;
}

void MeshRegionSplitter::append(MeshRegion& part) {
    MeshRegion& r = current_;
    if (!r.triangles) {
        if (r.v.size() / 3 + part.v.size() / 3 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            fail("has too many vertices");
        r.v.insert(r.v.end(), part.v.begin(), part.v.end());
        return;
    }
    if (r.tri.size() / 3 + part.tri.size() / 3 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fail("has too many triangles");
    r.tri.insert(r.tri.end(), part.tri.begin(), part.tri.end());
    r.prop.insert(r.prop.end(), part.prop.begin(), part.prop.end());
    // Read once, since back() changes with each push. With 10 bytes of paint so far, part offsets
    // 0, 3 and 5 add 13 and 15; the leading 0 is skipped because it marks the same place as the
    // existing 10.
    const std::int64_t base = r.paint_off.back();
    for (std::size_t k = 1; k < part.paint_off.size(); ++k) r.paint_off.push_back(base + part.paint_off[k]);
    r.paint += part.paint;
}

}  // namespace morcela::io
