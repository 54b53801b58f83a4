// 3MF packages of one mesh: the package parts, the model read back with libxml2, the
// triangles 3MF forbids, and files that are never left half written.
#include "io/threemf_writer.hpp"

#include "core/error.hpp"
#include "io/mesh_conversion.hpp"
#include "io/stl.hpp"

#include "body_fixtures.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"
#include "zip_entry.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// libxml2 allocates the tree, so it has to go back through xmlFreeDoc; plain delete would not
// match. unique_ptr skips the call when the document is null.
struct DocFreer {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFreer>;

// Text that is not well-formed XML gives a null Doc, so the tests assert on the result before they
// read from it. XML_PARSE_NONET keeps the parser from fetching anything over the network.
Doc parse(const std::string& text) {
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", nullptr, XML_PARSE_NONET));
}

std::string attr(xmlNode* node, const char* name) {
    // xmlGetProp returns null for an absent attribute and otherwise a copy that the caller owns.
    // The null test must come before the std::string is built, and xmlFree after it.
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Every element of that name under node, in document order.
void collect(xmlNode* node, const char* name, std::vector<xmlNode*>& out) {
    // Pushing a node before descending into its children is what gives document order. The name
    // compared is the local one, without a namespace prefix, and a match nested inside another
    // match is listed too.
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrEqual(n->name, BAD_CAST name)) out.push_back(n);
        collect(n->children, name, out);
    }
}

std::vector<xmlNode*> elements(xmlDoc* doc, const char* name) {
    std::vector<xmlNode*> out;
    // The search starts at the root element itself, so asking for the root's own name finds it.
    collect(xmlDocGetRootElement(doc), name, out);
    return out;
}

double number(const std::string& text) {
    double value = 0.0;
    // from_chars ignores the locale and rounds to the nearest double, which the exact comparisons
    // of coordinates rely on. The end check rejects trailing characters: "1.5mm" would parse as
    // 1.5 but fail here.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    return value;
}

// The points and triangles of a package's model.
geom::IndexedMesh model_mesh(xmlDoc* doc) {
    // Both lists are gathered over the whole document, so this fits a model with one object. With
    // two, the second object's indices would count from its own first vertex and point at the
    // wrong rows here.
    const auto vertices = elements(doc, "vertex");
    const auto triangles = elements(doc, "triangle");
    geom::IndexedMesh mesh;
    mesh.V.resize(static_cast<Eigen::Index>(vertices.size()), 3);
    for (std::size_t i = 0; i < vertices.size(); ++i)
        mesh.V.row(Eigen::Index(i)) << number(attr(vertices[i], "x")), number(attr(vertices[i], "y")),
            number(attr(vertices[i], "z"));
    mesh.F.resize(static_cast<Eigen::Index>(triangles.size()), 3);
    // The indices are taken as written, with no offset. stoi throws on a missing or non-numeric
    // attribute, which fails the test.
    for (std::size_t i = 0; i < triangles.size(); ++i)
        mesh.F.row(Eigen::Index(i)) << std::stoi(attr(triangles[i], "v1")), std::stoi(attr(triangles[i], "v2")),
            std::stoi(attr(triangles[i], "v3"));
    return mesh;
}

geom::IndexedMesh awkward_tetra() {
    geom::IndexedMesh mesh;
    mesh.V.resize(4, 3);
    // Values that are hard to print without loss: 0.1 and the thirds and sevenths have no finite
    // binary form, while 1e-7 and 2.5e8 invite an exponent. A lost sign on -0.0 would go
    // unnoticed, as it compares equal to 0.
    mesh.V << 0.1, 1.0 / 3.0, -123.456, 1e-7, 0, 2.5e8, -0.0, 10, 0, 7, 7, 1.0 / 7.0;
    mesh.F.resize(4, 3);
    // Each edge is used once in each direction, so the surface is closed and consistently wound:
    // 0-2 in the first face comes back as 2-0 in the third.
    mesh.F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    return mesh;
}

}  // namespace

TEST(ThreeMfWriter, PackageHoldsItsPartsAndTheModelReadsBackExactly) {
    const auto dir = test::scratch_dir("threemf_round_trip");
    const geom::IndexedMesh mesh = awkward_tetra();
    // The ampersand must be escaped in the XML. Written raw, it would make the model part
    // malformed and parse would return null.
    io::write_3mf(dir / "t.3mf", mesh, "Vase & lid");

    const auto names = test::zip_entry_names(dir / "t.3mf");
    // The vector comparison also fixes the order of the entries and rules out extra ones.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "3D/3dmodel.model"}));

    const Doc types = parse(test::zip_entry(dir / "t.3mf", "[Content_Types].xml").value_or(""));
    ASSERT_TRUE(types);
    std::map<std::string, std::string> content_types;
    // Keying by extension makes the order of the Default elements irrelevant.
    for (xmlNode* node : elements(types.get(), "Default")) content_types[attr(node, "Extension")] = attr(node, "ContentType");
    EXPECT_EQ(content_types["model"], "application/vnd.ms-package.3dmanufacturing-3dmodel+xml");
    EXPECT_EQ(content_types["rels"], "application/vnd.openxmlformats-package.relationships+xml");

    const Doc rels = parse(test::zip_entry(dir / "t.3mf", "_rels/.rels").value_or(""));
    ASSERT_TRUE(rels);
    const auto relationships = elements(rels.get(), "Relationship");
    ASSERT_EQ(relationships.size(), 1u);
    // The target is an absolute part name with a leading slash, while the zip entry for the same
    // part has none.
    EXPECT_EQ(attr(relationships[0], "Target"), "/3D/3dmodel.model");
    EXPECT_EQ(attr(relationships[0], "Type"), "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel");

    const Doc model = parse(test::zip_entry(dir / "t.3mf", "3D/3dmodel.model").value_or(""));
    ASSERT_TRUE(model);
    xmlNode* root = xmlDocGetRootElement(model.get());
    ASSERT_TRUE(root && root->ns);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "http://schemas.microsoft.com/3dmanufacturing/core/2015/02");
    EXPECT_EQ(attr(root, "unit"), "millimeter");
    const auto objects = elements(model.get(), "object");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(attr(objects[0], "name"), "Vase & lid");
    EXPECT_EQ(attr(objects[0], "type"), "model");
    const auto items = elements(model.get(), "item");
    ASSERT_EQ(items.size(), 1u);
    // The two ids are compared with each other, so the writer may choose whichever id it likes as
    // long as the build item refers to the object.
    EXPECT_EQ(attr(items[0], "objectid"), attr(objects[0], "id"));

    const geom::IndexedMesh back = model_mesh(model.get());
    EXPECT_EQ(back.V, mesh.V);  // exact: the shortest decimal reads back the same double
    EXPECT_EQ(back.F, mesh.F);
}

TEST(ThreeMfWriter, TrianglesNamingOnePointTwiceAreLeftOut) {
    const auto dir = test::scratch_dir("threemf_degenerate");
    geom::IndexedMesh mesh = test::box_mesh(0.0, 10.0);
    // conservativeResize keeps the 12 box triangles but leaves the new rows unset, so both are
    // filled next. One repeats a point in its first two corners, the other in its first and last.
    mesh.F.conservativeResize(14, 3);
    mesh.F.row(12) << 0, 0, 1;
    mesh.F.row(13) << 2, 3, 2;
    io::write_3mf(dir / "b.3mf", mesh);
    const Doc model = parse(test::zip_entry(dir / "b.3mf", "3D/3dmodel.model").value_or(""));
    ASSERT_TRUE(model);
    const geom::IndexedMesh back = model_mesh(model.get());
    // Dropping triangles must not drop or renumber points, otherwise the remaining indices would
    // no longer match the box.
    EXPECT_EQ(back.num_points(), 8);
    EXPECT_EQ(back.F, test::box_mesh(0.0, 10.0).F);
    EXPECT_EQ(attr(elements(model.get(), "object").at(0), "name"), "");
}

TEST(ThreeMfWriter, BadMeshOrFolderLeavesThePreviousFileWhole) {
    const auto dir = test::scratch_dir("threemf_refusals");
    io::write_3mf(dir / "good.3mf", test::box_mesh(0.0, 10.0));
    const std::string before = test::read_all(dir / "good.3mf");

    geom::IndexedMesh missing_point = test::box_mesh(0.0, 10.0);
    // The box has points 0 to 7, so 8 is the first index past the end.
    missing_point.F(5, 1) = 8;
    EXPECT_THROW(io::write_3mf(dir / "good.3mf", missing_point), InternalError);
    geom::IndexedMesh not_finite = test::box_mesh(0.0, 10.0);
    not_finite.V(3, 2) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(io::write_3mf(dir / "good.3mf", not_finite), InternalError);
    EXPECT_THROW(io::write_3mf(dir / "no such folder" / "x.3mf", test::box_mesh(0.0, 10.0)), std::runtime_error);

    EXPECT_EQ(test::read_all(dir / "good.3mf"), before);
    // Listing the folder catches what comparing bytes cannot: a temporary file left by a refused
    // write, or the missing folder having been created.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"good.3mf"});
}

TEST(ThreeMfWriter, ExportOfAnStlWritesOneObjectNamedAfterIt) {
    const auto dir = test::scratch_dir("threemf_export");
    test::write_box_stl(dir / "vase.stl", 0.0, 40.0);
    io::export_mesh(dir / "vase.stl", dir / "vase.3mf");
    const Doc model = parse(test::zip_entry(dir / "vase.3mf", "3D/3dmodel.model").value_or(""));
    ASSERT_TRUE(model);
    const geom::IndexedMesh back = model_mesh(model.get());
    // The reference is the STL as read_stl returns it, so the package must keep the same point
    // numbering and triangle order, not just the same shape.
    const geom::IndexedMesh source = io::read_stl(dir / "vase.stl");
    EXPECT_EQ(back.V, source.V);
    EXPECT_EQ(back.F, source.F);
    EXPECT_EQ(attr(elements(model.get(), "object").at(0), "name"), "vase");
}
