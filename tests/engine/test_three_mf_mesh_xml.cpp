// The mesh of a 3MF object as text: number layouts, one line or indented lines, the triangles
// 3MF forbids, the triangles' own attributes, bad meshes; and the mesh inside an XML document.
#include "io/three_mf_mesh_xml.hpp"

#include "core/error.hpp"
#include "io/xml_text.hpp"

#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;

namespace {

using test::face_matrix;
using test::point_matrix;

}  // namespace

// Each case appends a mesh to a string that already holds text, then checks both the returned
// number of triangles written and the whole string, byte for byte.
TEST(ThreeMfMeshXml, WritesTheChosenLayout) {
    // The coordinates are picked for their spelling: negative zero must keep its sign, 1e-5 and
    // 1e17 show when an exponent is used, and a third shows how many digits are kept.
    const Eigen::MatrixX3d p = point_matrix({{0.0, -0.0, 1.0}, {0.1, 1e-5, 1e17}, {-2.5, 1.0 / 3.0, 42.0}});
    const Eigen::MatrixX3i one = face_matrix({{0, 1, 2}});
    // The middle face names point 1 twice. It is written as it stands by default and dropped only
    // when skip_repeated_points is set, so the same faces give 3 or 2 triangles.
    const Eigen::MatrixX3i with_repeat = face_matrix({{0, 1, 2}, {1, 1, 2}, {2, 0, 1}});
    // Receives the face index and appends to the open triangle tag. Its text must begin with a
    // space, since it lands directly after the closing quote of v3.
    const auto colour = [](Eigen::Index f, std::string& out) { out += " p1=\"" + std::to_string(f) + "\""; };
    struct Case {
        const char* name;
        Eigen::MatrixX3d points;
        Eigen::MatrixX3i faces;
        // Rows name just the options they change; the others keep their defaults, which give the
        // shortest numbers on one line.
        io::MeshXmlOptions options;
        std::string text;
        // Number of triangles that reach the text, which is lower than the number of faces when
        // some are skipped.
        Eigen::Index written;
    };
    // Setting an indent, even 0, switches to one element per line: the mesh tag starts at that
    // many spaces, and each level below adds one. Empty lists then keep separate opening and
    // closing tags, while on one line they shrink to a single empty tag, also when skipping has
    // removed the last triangle. The largest double needs 309 digits before the point in fixed
    // notation, so a small fixed number buffer would not do.
    const std::vector<Case> cases{
        {"shortest on one line", p, one, {},
         "<mesh><vertices><vertex x=\"0\" y=\"-0\" z=\"1\"/><vertex x=\"0.1\" y=\"1e-05\" z=\"1e+17\"/>"
         "<vertex x=\"-2.5\" y=\"0.3333333333333333\" z=\"42\"/></vertices>"
         "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh>",
         1},
        {"repr", p, one, {.coordinates = io::XmlCoordinates::Repr},
         "<mesh><vertices><vertex x=\"0.0\" y=\"-0.0\" z=\"1.0\"/><vertex x=\"0.1\" y=\"1e-05\" z=\"1e+17\"/>"
         "<vertex x=\"-2.5\" y=\"0.3333333333333333\" z=\"42.0\"/></vertices>"
         "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh>",
         1},
        {"six decimals on indented lines, with attributes", p, with_repeat,
         {.coordinates = io::XmlCoordinates::Fixed6, .indent = 1, .triangle_attributes = colour},
         " <mesh>\n"
         "  <vertices>\n"
         "   <vertex x=\"0.000000\" y=\"-0.000000\" z=\"1.000000\"/>\n"
         "   <vertex x=\"0.100000\" y=\"0.000010\" z=\"100000000000000000.000000\"/>\n"
         "   <vertex x=\"-2.500000\" y=\"0.333333\" z=\"42.000000\"/>\n"
         "  </vertices>\n"
         "  <triangles>\n"
         "   <triangle v1=\"0\" v2=\"1\" v3=\"2\" p1=\"0\"/>\n"
         "   <triangle v1=\"1\" v2=\"1\" v3=\"2\" p1=\"1\"/>\n"
         "   <triangle v1=\"2\" v2=\"0\" v3=\"1\" p1=\"2\"/>\n"
         "  </triangles>\n"
         " </mesh>\n",
         3},
        {"a triangle naming a point twice left out", p, with_repeat, {.skip_repeated_points = true},
         "<mesh><vertices><vertex x=\"0\" y=\"-0\" z=\"1\"/><vertex x=\"0.1\" y=\"1e-05\" z=\"1e+17\"/>"
         "<vertex x=\"-2.5\" y=\"0.3333333333333333\" z=\"42\"/></vertices>"
         "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/><triangle v1=\"2\" v2=\"0\" v3=\"1\"/></triangles></mesh>",
         2},
        {"empty lists on one line", Eigen::MatrixX3d(0, 3), Eigen::MatrixX3i(0, 3), {},
         "<mesh><vertices/><triangles/></mesh>", 0},
        {"no triangle left on one line", p, face_matrix({{2, 2, 0}}), {.skip_repeated_points = true},
         "<mesh><vertices><vertex x=\"0\" y=\"-0\" z=\"1\"/><vertex x=\"0.1\" y=\"1e-05\" z=\"1e+17\"/>"
         "<vertex x=\"-2.5\" y=\"0.3333333333333333\" z=\"42\"/></vertices><triangles/></mesh>",
         0},
        {"empty lists on lines", Eigen::MatrixX3d(0, 3), Eigen::MatrixX3i(0, 3), {.indent = 0},
         "<mesh>\n <vertices>\n </vertices>\n <triangles>\n </triangles>\n</mesh>\n", 0},
        {"six decimals of the largest double", point_matrix({{std::numeric_limits<double>::max(), 0, 0}}),
         face_matrix({}),
         {.coordinates = io::XmlCoordinates::Fixed6},
         "<mesh><vertices><vertex x=\""
         "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
         "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
         "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184"
         "124858368.000000\" y=\"0.000000\" z=\"0.000000\"/></vertices><triangles/></mesh>",
         0},
    };
    for (const Case& c : cases) {
        // Text already in the string must survive, which shows that the mesh is appended and does
        // not replace it.
        std::string out = "before";
        EXPECT_EQ(io::append_mesh_xml(out, c.points, c.faces, c.options), c.written) << c.name;
        EXPECT_EQ(out, "before" + c.text) << c.name;
    }
}

// The points and faces are checked in full before the first character is appended, so a caller
// that catches the error still holds its string as it was.
TEST(ThreeMfMeshXml, BadMeshesAreRefusedBeforeAnythingIsWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Eigen::MatrixX3d points;
        Eigen::MatrixX3i faces;
    };
    // Three points make 0 to 2 the valid indices, so 3 in the first bad case is the smallest one
    // out of range.
    const Eigen::MatrixX3d good = point_matrix({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    // The infinite value is the very last coordinate. Code that checked each point while writing
    // it would already have appended two good ones by then, and the comparison below would fail.
    const std::vector<Case> cases{
        {"a missing point", good, face_matrix({{0, 1, 3}})},
        {"a negative index", good, face_matrix({{0, -1, 2}})},
        {"not a number", point_matrix({{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}), face_matrix({{0, 1, 2}})},
        {"infinite", point_matrix({{0, 0, 0}, {1, 0, 0}, {0, 1, -inf}}), face_matrix({{0, 1, 2}})},
    };
    for (const Case& c : cases) {
        std::string out = "kept";
        EXPECT_THROW(io::append_mesh_xml(out, c.points, c.faces), InternalError) << c.name;
        EXPECT_EQ(out, "kept") << c.name;
    }
}

// Splices the mesh text into a document under construction, with elements opened before it and
// closed after it.
TEST(ThreeMfMeshXml, MarkupGoesInsideTheOpenElementOfADocument) {
    io::XmlText xml;
    xml.start("model");
    xml.start("object");
    xml.attribute("id", "1");
    // The callback appends straight to the document's text. The object's start tag has to be
    // closed with its bracket before the mesh arrives, and the id attribute must therefore be set
    // earlier.
    xml.markup([](std::string& text) {
        io::append_mesh_xml(text, point_matrix({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), face_matrix({{0, 1, 2}}));
    });
    // Closes the object, so that build becomes its sibling inside the model; the second call
    // closes the model itself.
    xml.end();
    xml.element("build", {});
    xml.end();
    EXPECT_EQ(xml.finish(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model><object id=\"1\"><mesh><vertices>"
              "<vertex x=\"1\" y=\"2\" z=\"3\"/><vertex x=\"4\" y=\"5\" z=\"6\"/><vertex x=\"7\" y=\"8\" z=\"9\"/>"
              "</vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>"
              "<build/></model>\n");
}
