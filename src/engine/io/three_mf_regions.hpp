#pragma once

// A pass over a model part's text, ahead of the XML reader, that takes the contents of every
// <vertices> and <triangles> element out of the stream and reads them itself. The reader then
// sees only the small structure around them (the two tags with nothing between, passed on once
// the region is read), and the k-th vertices or triangles element it reports owns the k-th
// region taken here: both see the same start tags in the same order, since comments, CDATA sections and processing instructions are
// skipped here as the reader skips them. Runs of plain items (self-closing tags only) are read
// on other threads, in slices joined in order; a slice that is not plain is read again here,
// one tag at a time.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <utility>
#include <stdexcept>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace morcela::io {

struct MeshRegion {
    bool triangles = false;           // else vertices
    std::vector<double> v;            // x y z per vertex, in model units
    std::vector<std::int32_t> tri;    // v1 v2 v3; -1 for a negative or too large index
    std::vector<std::int32_t> prop;   // p1 p2 p3; -1 when absent, negative or too large
    std::vector<std::int64_t> paint_off{0};
    std::string paint;                // paint_color, else mmu_segmentation, per triangle
};

// what() completes "<part name> ...", e.g. "has a vertex without x, y and z".
class MeshRegionError : public InputError {
public:
    using InputError::InputError;
};

class MeshRegionSplitter {
public:
    // text_size: the length of the whole text when known, to size the region arrays once.
    explicit MeshRegionSplitter(std::uint64_t text_size = 0);
    ~MeshRegionSplitter();
    MeshRegionSplitter(const MeshRegionSplitter&) = delete;
    MeshRegionSplitter& operator=(const MeshRegionSplitter&) = delete;
    // Reads the next piece of the text; appends what the XML reader is to see to xml.
    void feed(std::string_view block, std::string& xml);
    // At the end of the text; throws when it ends inside a region.
    void finish(std::string& xml);
    // Completed regions, in document order.
    std::deque<MeshRegion>& regions() { return regions_; }

    static constexpr std::size_t kMaxTag = std::size_t{16} << 20;

private:
    enum class Mode { Outside, Region };
    void run(std::string& xml, bool last);
    bool step_outside(std::string& xml, bool last);
    bool step_region(std::string& xml, bool last);
    bool skip_to_marker(std::string& xml, bool last);
    void reserve(MeshRegion& r, std::size_t tag_at) const;
    void close_region();
    enum class SliceStep { Taken, MoreText, OneByOne };
    SliceStep take_slice(bool last);
    bool resolve_slices(bool wait, std::size_t limit = SIZE_MAX);
    void append(MeshRegion& part);

    struct Slice {
        std::shared_ptr<const std::string> text;
        std::future<std::optional<MeshRegion>> parsed;  // none: not plain, read again here
    };
    [[noreturn]] void fail(const std::string& what) const;

    std::uint64_t text_size_ = 0;
    std::uint64_t dropped_ = 0;  // bytes erased from the front of buf_
    std::string buf_;
    std::size_t pos_ = 0;
    Mode mode_ = Mode::Outside;
    std::string_view marker_;   // non-empty while inside a comment, CDATA or instruction
    bool marker_emits_ = false;  // its bytes go to the reader (outside regions)
    std::string region_name_;    // qualified name of the open region
    std::string region_tag_;     // its start tag, held back until the region closes
    std::vector<std::string> open_;  // nested elements inside the region, skipped
    MeshRegion current_;
    std::vector<std::pair<std::string_view, std::string_view>> attrs_;  // of the tag being read
    std::string scratch_;
    std::deque<MeshRegion> regions_;
    std::deque<Slice> slices_;       // taken from the open region, in order, not yet joined
    bool one_by_one_ = false;        // a slice was not plain: the rest of the region here
    unsigned max_slices_ = 1;
};

}  // namespace morcela::io
