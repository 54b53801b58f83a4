/*
 * Feeds 3MF model text to a splitter that takes the contents of the vertices and triangles lists
 * out of the XML and returns them as number arrays, leaving the rest of the document as text. A
 * helper cuts the text into blocks of a chosen size, calls feed for each, then finish, and
 * collects the remaining XML and the regions. The tests compare results across block sizes, check
 * the messages for broken input, and run lists long enough to be read in slices. Where a block
 * ends must never change the outcome.
 */
#include "io/three_mf_regions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using morcela::io::MeshRegion;
using morcela::io::MeshRegionError;
using morcela::io::MeshRegionSplitter;
using ::testing::HasSubstr;

namespace {

// What one run yields: the XML with the list contents removed, and the removed lists in document
// order.
struct Split {
    std::string xml;
    std::vector<MeshRegion> regions;
};

// Feeds text in blocks of the given size (0: whole).
Split split(const std::string& text, std::size_t block) {
    // The splitter is told the length of the whole text up front, not that of a block.
    MeshRegionSplitter s(text.size());
    Split out;
    // A step of 0 would never advance the loop below; one more than the length puts the whole text
    // in a single block.
    if (block == 0) block = text.size() + 1;
    // The last block may be shorter, as substr stops at the end of the text. Cuts fall anywhere,
    // also within a tag, a number or a comment.
    for (std::size_t at = 0; at < text.size(); at += block) s.feed(std::string_view(text).substr(at, block), out.xml);
    // Has to follow the last feed and come before the regions are read; it can still add to the
    // remaining XML.
    s.finish(out.xml);
    for (MeshRegion& r : s.regions()) out.regions.push_back(std::move(r));
    return out;
}

// Compares the coordinates exactly, without a tolerance, since the same digits must give the same
// double wherever the text was cut.
void expect_same(const MeshRegion& a, const MeshRegion& b) {
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(a.tri, b.tri);
    EXPECT_EQ(a.prop, b.prop);
    EXPECT_EQ(a.paint_off, b.paint_off);
    EXPECT_EQ(a.paint, b.paint);
}

// Packed with traps: list tags inside a comment, CDATA and a processing instruction, which must
// not open a region; a prefixed list name; attributes in another order and with other quotes; a
// character reference within a number; and a vertex nested in a foreign element, which does not
// count.
const std::string kModel =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n<model unit=\"millimeter\" xmlns:m=\"urn:x\"><!-- a <vertices> in a comment -->"
    "<resources><object id=\"1\"><mesh><m:vertices>\n"
    "  <vertex x=\"1\" y=\"2.5\" z=\"-3e1\"/>\n"
    "  <!-- <vertex x=\"9\" y=\"9\" z=\"9\"/> -->\n"
    "  <vertex z='0' y=\"1&#46;5\" x=\" +4 \"></vertex>\n"
    "  <other a=\"1\"><vertex x=\"7\" y=\"7\" z=\"7\"/></other>\n"
    "</m:vertices><triangles>"
    "<triangle v1=\"0\" v2=\"1\" v3=\"2\" paint_color=\"8\"/>"
    "<triangle v1=\"-4\" v2=\"1\" v3=\"99999999999\" p1=\"3\" mmu_segmentation=\"0C\"/>"
    "<triangle v1=\"2\" v2=\"1\" v3=\"0\" paint_color=\"\" mmu_segmentation=\"4\"/>"
    "</triangles></mesh></object><object id=\"2\"><mesh><vertices/><triangles></triangles></mesh></object>"
    "<metadata name=\"a\"><![CDATA[<triangles>]]></metadata><?pi <vertices>?></resources></model>";

}  // namespace

TEST(MeshRegions, TakesMeshContentsOutAlikeForEveryBlockSize) {
    const Split whole = split(kModel, 0);
    EXPECT_EQ(whole.xml,
              R"(<?xml version="1.0" encoding="UTF-8"?>)"
              "\n<model unit=\"millimeter\" xmlns:m=\"urn:x\"><!-- a <vertices> in a comment -->"
              "<resources><object id=\"1\"><mesh><m:vertices></m:vertices><triangles></triangles></mesh></object>"
              "<object id=\"2\"><mesh><vertices/><triangles></triangles></mesh></object>"
              "<metadata name=\"a\"><![CDATA[<triangles>]]></metadata><?pi <vertices>?></resources></model>");
    // Two objects with two lists each. Lists without items still give a region, so the order of
    // vertices then triangles holds for both objects.
    ASSERT_EQ(whole.regions.size(), 4u);
    const MeshRegion& v = whole.regions[0];
    EXPECT_FALSE(v.triangles);
    EXPECT_EQ(v.v, (std::vector<double>{1, 2.5, -30, 4, 1.5, 0}));  // nested and commented vertices skipped
    const MeshRegion& t = whole.regions[1];
    EXPECT_TRUE(t.triangles);
    // Indices that cannot be used come out as -1: here -4, which is negative, and 99999999999,
    // which does not fit in 32 bits.
    EXPECT_EQ(t.tri, (std::vector<std::int32_t>{0, 1, 2, -1, 1, -1, 2, 1, 0}));
    // Three slots per triangle, with -1 where no attribute is given. The p1 of the second triangle
    // lands in the first of its slots, at position 3.
    EXPECT_EQ(t.prop, (std::vector<std::int32_t>{-1, -1, -1, 3, -1, -1, -1, -1, -1}));
    EXPECT_EQ(t.paint, "80C4");
    // The paint of triangle i runs from offset i up to offset i + 1 in the joined string: 8, then
    // 0C, then 4. The third triangle has an empty paint_color, so its mmu_segmentation is used.
    EXPECT_EQ(t.paint_off, (std::vector<std::int64_t>{0, 1, 3, 4}));
    EXPECT_TRUE(whole.regions[2].v.empty());
    EXPECT_TRUE(whole.regions[3].triangles);
    EXPECT_TRUE(whole.regions[3].tri.empty());

    // With blocks of one character, each token is cut at every possible place; the other sizes
    // move the cuts around.
    for (std::size_t block : {1u, 2u, 3u, 5u, 8u, 13u, 64u}) {
        SCOPED_TRACE(block);
        const Split s = split(kModel, block);
        EXPECT_EQ(s.xml, whole.xml);
        // Stops here on a mismatch, because the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(s.regions.size(), whole.regions.size());
        for (std::size_t i = 0; i < s.regions.size(); ++i) expect_same(s.regions[i], whole.regions[i]);
    }
}

TEST(MeshRegions, RefusesBrokenMeshContents) {
    // Puts the given text in an otherwise sound vertices list, so that it alone can cause the
    // refusal.
    const auto wrap = [](const std::string& inside) {
        return "<model><mesh><vertices>" + inside + "</vertices><triangles></triangles></mesh></model>";
    };
    // A coordinate of nan is refused although common number parsers accept it, and an unknown
    // entity inside a coordinate is reported as a bad number, not as broken XML. The last three
    // texts simply stop, and the message names the construct that was still open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {wrap("<vertex x=\"1\" y=\"2\"/>"), "has a vertex without x, y and z"},
        {wrap("<vertex x=\"1\" y=\"2\" z=\"one\"/>"), "has a vertex coordinate that is not a number"},
        {wrap("<vertex x=\"1\" y=\"2\" z=\"nan\"/>"), "has a vertex coordinate that is not a number"},
        {wrap("<vertex x=\"1\" y=\"2\" z=\"&bad;\"/>"), "has a vertex coordinate that is not a number"},
        {wrap("<vertex x=\"1\" y=\"2\" z=\"3\"/></other>"), "is not well-formed XML inside <vertices>"},
        {wrap("<vertex x=1 y=\"2\" z=\"3\"/>"), "is not well-formed XML inside <vertices>"},
        {wrap("<!DOCTYPE x>"), "is not well-formed XML inside <vertices>"},
        {"<model><mesh><triangles><triangle v1=\"0\" v2=\"1\"/></triangles></mesh></model>",
         "has a triangle without v1, v2 and v3"},
        {"<model><mesh><triangles><triangle v1=\"0\" v2=\"1\" v3=\"1.5\"/></triangles></mesh></model>",
         "has a triangle index that is not a whole number"},
        {"<model><mesh><vertices><vertex x=\"1\" y=\"2\" z=\"3\"/>", "ends inside <vertices>"},
        {"<model><mesh><vertices><!-- open", "ends inside a comment"},
        {"<model><mesh><vertices a=\"1\"", "ends inside the <vertices> tag"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // Each text is tried whole and in blocks of three characters, as the message must not
        // depend on the cuts either.
        for (std::size_t block : {0u, 3u}) {
            try {
                split(text, block);
                ADD_FAILURE() << "accepted";
            } catch (const MeshRegionError& e) {
                EXPECT_THAT(e.what(), HasSubstr(message));
            }
        }
    }
}

TEST(MeshRegions, LongRegionsReadOnThreadsGiveTheSameItems) {
    // Enough items for many slices; odd constructs at places that fall inside a slice.
    struct Variant {
        const char* what;
        std::size_t at;           // item index the construct precedes
        const char* construct;
        // Tells which of the two lists the item index counts in.
        bool in_triangles;
    };
    const std::vector<Variant> variants = {
        {"plain", 0, "", false},
        {"comment among the vertices", 40000, "<!-- a note -->", false},
        {"element left open among the triangles", 90000, "<other>", true},
        {"unknown empty element among the triangles", 70000, "<foo a=\"1\"/>", true},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.what);
        std::string text = "<model><mesh><vertices>";
        std::vector<double> v;
        for (std::size_t i = 0; i < 60000; ++i) {
            if (!variant.in_triangles && i == variant.at) text += variant.construct;
            text += "<vertex x=\"" + std::to_string(i) + "\" y=\"" + std::to_string(i) + ".5\" z=\"-" +
                    std::to_string(i) + "\"/>\n";
            // Halves of this size are exact in binary, so the expected values can be compared
            // without a tolerance.
            v.insert(v.end(), {double(i), double(i) + 0.5, -double(i)});
        }
        text += "</vertices><triangles>";
        std::vector<std::int32_t> tri;
        std::string paint;
        // Holds one entry more than there are triangles, starting at 0.
        std::vector<std::int64_t> offsets{0};
        bool open = false;
        for (std::size_t i = 0; i < 120000; ++i) {
            if (variant.in_triangles && i == variant.at) {
                text += variant.construct;
                // After the element left open, the remaining 30000 triangles are its children and
                // no longer items of the list. The empty element, by contrast, closes itself and
                // hides nothing.
                open = std::string(variant.construct) == "<other>";
            }
            text += "<triangle v1=\"" + std::to_string(i) + "\" v2=\"" + std::to_string(i + 1) + "\" v3=\"" +
                    std::to_string(i + 2) + "\"" + (i % 3 == 0 ? " paint_color=\"4\"" : "") + "/>";
            if (open) continue;  // inside the open element: not items of the region
            tri.insert(tri.end(), {std::int32_t(i), std::int32_t(i + 1), std::int32_t(i + 2)});
            if (i % 3 == 0) paint += "4";
            // Pushed for unpainted triangles too, repeating the last offset to mark an empty
            // range: the first three triangles give 0, 1, 1, 1.
            offsets.push_back(std::int64_t(paint.size()));
        }
        if (open) text += "</other>";
        text += "</triangles></mesh></model>";

        // Whole, in blocks of 4 MiB and in blocks of 100000 characters, so that a long list
        // arrives at once or in many pieces.
        for (std::size_t block : {0u, 4u << 20, 100000u}) {
            SCOPED_TRACE(block);
            const Split s = split(text, block);
            // The same for all variants, since the odd construct stands inside a list and is taken
            // out with its contents.
            EXPECT_EQ(s.xml, "<model><mesh><vertices></vertices><triangles></triangles></mesh></model>");
            ASSERT_EQ(s.regions.size(), 2u);
            EXPECT_EQ(s.regions[0].v, v);
            EXPECT_EQ(s.regions[1].tri, tri);
            EXPECT_EQ(s.regions[1].paint, paint);
            EXPECT_EQ(s.regions[1].paint_off, offsets);
        }
    }
}
