/*
 * Packs small 3MF archives from XML strings, converts them to PLY and reads the mesh, colours,
 * paint table and sidecar back from disk. package writes the archive, import and refusal run the
 * conversion and give the mesh or the error text, and model and tri_object supply the XML. The
 * size estimate and the plate list are checked on the same kind of packages, with extents and
 * triangle counts held against the converted mesh. A conversion that is cancelled or over its
 * memory budget must leave no PLY. Cases on shared sample packages skip themselves when the
 * samples are absent.
 */
#include "io/three_mf.hpp"
#include "threemf/import_3mf.hpp"

#include "core/json_io.hpp"
#include "core/zip_archive.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::io;
using namespace morcela::threemf;

namespace {

// Names the root model part. The target starts with a slash while the archive entry is
// 3D/3dmodel.model, so a package must carry that exact entry unless the case is about a missing
// root.
const std::string kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";

// Declares the m and p prefixes along with the core namespace, so a body may use m:colorgroup and
// p:path without declaring them. The unit is written as given, which lets a case pass a name that
// no unit has.
std::string model(const std::string& body, const std::string& unit = "millimeter") {
    return R"(<?xml version="1.0" encoding="UTF-8"?><model unit=")" + unit +
           R"(" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" )"
           R"(xmlns:m="http://schemas.microsoft.com/3dmanufacturing/material/2015/02" )"
           R"(xmlns:p="http://schemas.microsoft.com/3dmanufacturing/production/2015/06">)" +
           body + "</model>";
}

// One triangle object (0,0,0) (10,0,0) (0,10,0) with the given triangle attributes.
std::string tri_object(const std::string& id, const std::string& tri_attrs = R"(v1="0" v2="1" v3="2")",
                       const std::string& extra_triangles = "") {
    // tri_attrs replaces the default corners as well, so a caller adding paint or colour
    // attributes must repeat v1, v2 and v3. extra_triangles holds whole elements that share the
    // same three vertices.
    return R"(<object id=")" + id +
           R"(" type="model"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="10" y="0" z="0"/>)"
           R"(<vertex x="0" y="10" z="0"/></vertices><triangles><triangle )" +
           tri_attrs + "/>" + extra_triangles + "</triangles></mesh></object>";
}

fs::path package(const fs::path& dir, const std::string& name, const std::map<std::string, std::string>& entries) {
    std::vector<core::ZipEntry> zip;
    for (const auto& [entry, bytes] : entries) zip.push_back({entry, bytes.data(), bytes.size(), true});
    const fs::path path = dir / name;
    core::TemporaryFile file(path);
    core::write_zip_archive(file, zip);
    file.commit();
    return path;
}

// The PLY goes beside the package under the same stem, so a second import of one package writes to
// the same path as the first. Options are passed on unchanged.
geom::IndexedMesh import(const fs::path& pkg, std::vector<geom::Rgb>* rgb = nullptr, ImportOptions o = {}) {
    const fs::path out = pkg.parent_path() / (pkg.stem().string() + ".ply");
    convert_3mf_to_ply_colored(pkg, out, o);
    return io::read_ply(out, rgb);
}

// Gives the message of the refusal, or an empty string if the package was accepted; a search for
// the expected reason then fails by itself. Other exception types pass through and fail the test.
std::string refusal(const fs::path& pkg) {
    try {
        convert_3mf_to_ply_colored(pkg, pkg.parent_path() / "out.ply");
    } catch (const ThreeMfError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Import3mf, TransformsParseComposeAndApply) {
    // A transform is exactly twelve numbers: eleven, thirteen or a stray letter give no transform,
    // while blanks around them are allowed.
    EXPECT_FALSE(parse_transform(""));
    EXPECT_FALSE(parse_transform("1 0 0 0 1 0 0 0 1 5 6"));  // 11 numbers
    EXPECT_FALSE(parse_transform("1 0 0 0 1 0 0 0 1 5 6 x"));
    EXPECT_FALSE(parse_transform("1 0 0 0 1 0 0 0 1 5 6 7 8"));
    const auto move = parse_transform(" 1 0 0 0 1 0 0 0 1 5 6 7 ");
    ASSERT_TRUE(move);
    EXPECT_EQ(apply_transform(move, {1, 1, 1}), (std::array<double, 3>{6, 7, 8}));
    // Applying it to the origin leaves the translation alone in view: 1, 2 and 4 inches come out
    // as 25.4, 50.8 and 101.6.
    EXPECT_EQ(apply_transform(parse_transform("1 0 0 0 1 0 0 0 1 1 2 4", 25.4), {0, 0, 0}),
              (std::array<double, 3>{25.4, 50.8, 101.6}));
    const auto turn = parse_transform("0 1 0 -1 0 0 0 0 1 0 0 0");  // x -> y
    const auto both = compose_transform(move, turn);                // turn first
    // Turning (1, 0, 0) gives (0, 1, 0), and the move makes it (5, 7, 7). Moving first would give
    // (-6, 6, 7), so the result pins the order of the arguments.
    EXPECT_EQ(apply_transform(both, {1, 0, 0}), (std::array<double, 3>{5, 7, 7}));
    // An absent transform stands for the identity, so composing with one returns the other and two
    // absent ones stay absent.
    EXPECT_EQ(compose_transform(std::nullopt, turn), turn);
    EXPECT_FALSE(compose_transform(std::nullopt, std::nullopt));
    EXPECT_EQ(norm_path("//3D/a.model"), "3D/a.model");
    EXPECT_EQ(unit_to_mm("inch"), 25.4);
    EXPECT_FALSE(unit_to_mm("parsec"));
}

TEST(Import3mf, UnitsBuildTransformsAndCentring) {
    const auto dir = test::scratch_dir("import3mf_units");
    struct Case {
        const char* unit;
        double size;  // extent of the one triangle after the import
    };
    // The triangle is 10 units wide in every case, so size is ten times the unit in millimetres:
    // 254 for the inch, 0.01 for the micron.
    for (const Case& c : {Case{"millimeter", 10}, Case{"centimeter", 100}, Case{"inch", 254}, Case{"meter", 10000},
                          Case{"micron", 0.01}}) {
        const auto pkg = package(dir, std::string(c.unit) + ".3mf",
                                 {{"_rels/.rels", kRels},
                                  {"3D/3dmodel.model", model("<resources>" + tri_object("1") +
                                                                 R"(</resources><build><item objectid="1"/></build>)",
                                                             c.unit)}});
        const auto mesh = import(pkg);
        ASSERT_EQ(mesh.num_faces(), 1) << c.unit;
        EXPECT_NEAR(mesh.V.col(0).maxCoeff() - mesh.V.col(0).minCoeff(), c.size, c.size * 1e-6) << c.unit;
        // The vertices run from 0 to 10 in the package; a largest x of half the extent shows that
        // the mesh was shifted to the middle.
        EXPECT_NEAR(mesh.V.col(0).maxCoeff(), c.size / 2, c.size * 1e-6) << c.unit;  // centred
    }
    // Two items of one object, one moved 100 along x: both placed, 110 wide in all.
    const auto pkg = package(dir, "two.3mf",
                             {{"_rels/.rels", kRels},
                              {"3D/3dmodel.model",
                               model("<resources>" + tri_object("1") +
                                     R"(</resources><build><item objectid="1"/><item objectid="1" )"
                                     R"(transform="1 0 0 0 1 0 0 0 1 100 0 0"/></build>)")}});
    const auto mesh = import(pkg);
    EXPECT_EQ(mesh.num_faces(), 2);
    EXPECT_DOUBLE_EQ(mesh.V.col(0).maxCoeff() - mesh.V.col(0).minCoeff(), 110);
    // Resized so that the largest extent is the target.
    ImportOptions o;
    // The largest extent is x with 110, so 220 doubles the whole mesh and y goes from 10 to 20.
    o.target_height_mm = 220;
    const auto big = import(pkg, nullptr, o);
    EXPECT_NEAR(big.V.col(0).maxCoeff() - big.V.col(0).minCoeff(), 220, 1e-4);
    EXPECT_NEAR(big.V.col(1).maxCoeff() - big.V.col(1).minCoeff(), 20, 1e-4);
}

TEST(Import3mf, BadIndicesAreDroppedAndTableStaysAligned) {
    const auto dir = test::scratch_dir("import3mf_indices");
    // With three vertices, the first extra triangle names index 3, one past the end, and the
    // second names -1. The third is good and painted, so its row shows whether paint still follows
    // its face after the two drops.
    const std::string more = R"(<triangle v1="0" v2="1" v3="3"/><triangle v1="-1" v2="1" v3="2"/>)"
                             R"(<triangle v1="2" v2="1" v3="0" paint_color="8"/>)";
    const auto pkg = package(
        dir, "idx.3mf",
        {{"_rels/.rels", kRels},
         {"3D/3dmodel.model",
          model("<resources>" + tri_object("1", R"(v1="0" v2="1" v3="2" paint_color="4")", more) +
                R"(</resources><build><item objectid="1"/></build>)")},
         {"Metadata/project_settings.config", R"({"filament_colour": ["#FF0000", "#00FF00FF"]})"}});
    ImportOptions o;
    o.paint_table_dir = dir / "wz";
    std::vector<geom::Rgb> rgb;
    const fs::path out = dir / "wz" / "idx.ply";
    convert_3mf_to_ply_colored(pkg, out, o);
    const auto mesh = io::read_ply(out, &rgb);
    ASSERT_EQ(mesh.num_faces(), 2);  // the index 3 (= count) and -1 are dropped
    // Each face has three corners of its own in the PLY, so face 1 starts at rgb[3]. Paint 4 is
    // state 1 and takes the first filament, red; paint 8 is state 2 and takes the second, whose
    // alpha digits are ignored.
    EXPECT_EQ(rgb[0], (geom::Rgb{255, 0, 0}));
    EXPECT_EQ(rgb[3], (geom::Rgb{0, 255, 0}));
    const auto table = paint::load_paint_table(paint::table_path(dir / "wz"));
    ASSERT_EQ(table.rows(), 2u);
    // Row 1 must hold 8, the paint of the fourth triangle written: rows are numbered by kept
    // faces, not by position in the XML.
    EXPECT_EQ(paint::paint_string(table, 0), "4");
    EXPECT_EQ(paint::paint_string(table, 1), "8");
    EXPECT_EQ(table.n_import, 2);
    EXPECT_TRUE(paint::is_identity_src(io::load_sidecar(out), 2));
    EXPECT_EQ(table.palette.size(), 2u);
}

TEST(Import3mf, ComponentsAcrossPartsAndColourGroupKeepTheBuildWalk) {
    const auto dir = test::scratch_dir("import3mf_components");
    const std::string sub = model("<resources>" + tri_object("7") + "</resources><build/>");
    // The root has a colour group and an object made of a component in another part, placed
    // by the build item: nothing is lost, and the placement holds.
    const std::string root = model(
        R"(<resources><m:colorgroup id="5"><m:color color="#0000FF"/></m:colorgroup>)"
        R"(<object id="2" type="model"><components><component p:path="/3D/Objects/sub.model" objectid="7" )"
        R"(transform="1 0 0 0 1 0 0 0 1 0 0 50"/></components></object></resources>)"
        R"(<build><item objectid="2" transform="2 0 0 0 2 0 0 0 2 0 0 0"/></build>)");
    const auto pkg = package(dir, "comp.3mf",
                             {{"_rels/.rels", kRels}, {"3D/3dmodel.model", root}, {"3D/Objects/sub.model", sub}});
    const auto mesh = import(pkg);
    ASSERT_EQ(mesh.num_faces(), 1);
    // The item's scale of 2 makes the 10 mm triangle 20 mm wide. The component's shift runs along
    // z and so does not show in x.
    EXPECT_DOUBLE_EQ(mesh.V.col(0).maxCoeff() - mesh.V.col(0).minCoeff(), 20);

    // A root colour group colours the vertices its triangles name; an index equal to the
    // group's size is ignored.
    const std::string coloured = model(
        R"(<resources><m:colorgroup id="5"><m:color color="#0000FF"/><m:color color="#00FF00"/></m:colorgroup>)" +
        tri_object("1", R"(v1="0" v2="1" v3="2" pid="5" p1="1" p2="2" p3="0")") +
        R"(</resources><build><item objectid="1"/></build>)");
    std::vector<geom::Rgb> rgb;
    const auto cg = import(package(dir, "cg.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", coloured}}), &rgb);
    ASSERT_EQ(cg.num_points(), 3);
    // p1 = 1 picks green and p3 = 0 blue. p2 = 2 equals the group size, so that corner falls back
    // to grey 128.
    EXPECT_EQ(rgb[0], (geom::Rgb{0, 255, 0}));
    EXPECT_EQ(rgb[1], (geom::Rgb{128, 128, 128}));
    EXPECT_EQ(rgb[2], (geom::Rgb{0, 0, 255}));
}

TEST(Import3mf, OnlyModelPartsAreMaterial) {
    const auto dir = test::scratch_dir("import3mf_volumes");
    // A slicer project: one object of four parts, of which only the first is material.
    auto shifted = [](const std::string& id, int dz) {
        // Each object is a pair of opposite triangles at height dz. Heights of 0, 20, 40 and 60
        // make a part that slips in visible as a z extent.
        const std::string z = std::to_string(dz);
        return R"(<object id=")" + id + R"(" type="model"><mesh><vertices><vertex x="0" y="0" z=")" + z +
               R"("/><vertex x="10" y="0" z=")" + z + R"("/><vertex x="0" y="10" z=")" + z +
               R"("/></vertices><triangles><triangle v1="0" v2="1" v3="2"/><triangle v1="0" v2="2" v3="1"/>)"
               R"(</triangles></mesh></object>)";
    };
    const std::string sub =
        model("<resources>" + shifted("1", 0) + shifted("2", 20) + shifted("3", 40) + shifted("4", 60) + "</resources><build/>");
    const std::string root = model(
        R"(<resources><object id="9" type="model"><components>)"
        R"(<component p:path="/3D/Objects/sub.model" objectid="1"/><component p:path="/3D/Objects/sub.model" objectid="2"/>)"
        R"(<component p:path="/3D/Objects/sub.model" objectid="3"/><component p:path="/3D/Objects/sub.model" objectid="4"/>)"
        R"(</components></object></resources><build><item objectid="9"/></build>)");
    const std::string settings =
        R"(<?xml version="1.0" encoding="UTF-8"?><config><object id="9"><metadata key="name" value="body"/>)"
        R"(<part id="1" subtype="normal_part"/><part id="2" subtype="modifier_part"/>)"
        R"(<part id="3" subtype="negative_part"/><part id="4" subtype="support_blocker"/></object></config>)";
    {
        // The block ends this capture before the next import, so both cases look for the same
        // modifier text in a log of their own.
        test::LogCapture capture(core::LogLevel::Warning);
        const auto mesh = import(package(dir, "bambu.3mf",
                                         {{"_rels/.rels", kRels}, {"3D/3dmodel.model", root}, {"3D/Objects/sub.model", sub},
                                          {"Metadata/model_settings.config", settings}}));
        // Two faces and no height mean that only object 1, at z = 0, was kept; the three others
        // are counted in the log by kind.
        EXPECT_EQ(mesh.num_faces(), 2);
        EXPECT_DOUBLE_EQ(mesh.V.col(2).maxCoeff() - mesh.V.col(2).minCoeff(), 0.0);
        EXPECT_TRUE(capture.any_containing("1 modifier (2 triangles)"));
        EXPECT_TRUE(capture.any_containing("1 negative volume (2 triangles)"));
        EXPECT_TRUE(capture.any_containing("1 support blocker (2 triangles)"));
    }
    // The other layout: one mesh whose triangle ranges are the volumes.
    const std::string one = model(
        R"(<resources><object id="1" type="model"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="10" y="0" z="0"/>)"
        R"(<vertex x="0" y="10" z="0"/><vertex x="0" y="0" z="30"/></vertices><triangles>)"
        R"(<triangle v1="0" v2="1" v3="2"/><triangle v1="0" v2="1" v3="3"/><triangle v1="1" v2="2" v3="3"/>)"
        R"(</triangles></mesh></object></resources><build><item objectid="1"/></build>)");
    // firstid and lastid are both inclusive: 0 to 0 is one material triangle, 1 to 2 are two
    // modifier triangles. The face count and the logged count below add up to the three in the
    // mesh.
    const std::string volumes =
        R"(<?xml version="1.0" encoding="UTF-8"?><config><object id="1"><volume firstid="0" lastid="0">)"
        R"(<metadata type="volume" key="volume_type" value="ModelPart"/></volume><volume firstid="1" lastid="2">)"
        R"(<metadata type="volume" key="volume_type" value="ParameterModifier"/></volume></object></config>)";
    test::LogCapture capture(core::LogLevel::Warning);
    const auto mesh = import(package(dir, "prusa.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", one},
                                                        {"Metadata/Slic3r_PE_model.config", volumes}}));
    EXPECT_EQ(mesh.num_faces(), 1);
    EXPECT_TRUE(capture.any_containing("1 modifier (2 triangles)"));
}

TEST(Import3mf, ATriangleWithOnlyP1TakesItsColourEverywhereAndUnshownColoursAreNamed) {
    const auto dir = test::scratch_dir("import3mf_p1");
    const std::string coloured = model(
        R"(<resources><m:colorgroup id="5"><m:color color="#0000FF"/><m:color color="#00FF00"/></m:colorgroup>)"
        R"(<basematerials id="6"><base name="red" displaycolor="#FF0000"/></basematerials>)" +
        tri_object("1", R"(v1="0" v2="1" v3="2" pid="5" p1="1")") + R"(</resources><build><item objectid="1"/></build>)");
    // The base material is named by no triangle, yet the warning is expected: its presence in the
    // resources is enough.
    test::LogCapture capture(core::LogLevel::Warning);
    std::vector<geom::Rgb> rgb;
    const auto mesh = import(package(dir, "p1.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", coloured}}), &rgb);
    ASSERT_EQ(mesh.num_points(), 3);
    // Index 1 is green. A corner without an index of its own takes p1 and must not fall back to
    // grey, as an out-of-range one does.
    for (const auto& c : rgb) EXPECT_EQ(c, (geom::Rgb{0, 255, 0}));
    EXPECT_TRUE(capture.any_containing("base materials are not shown"));
}

TEST(Import3mf, HostilePackagesAreRefused) {
    const auto dir = test::scratch_dir("import3mf_hostile");
    const std::string good = model("<resources>" + tri_object("1") + R"(</resources><build><item objectid="1"/></build>)");
    // Entity b would expand to only 60 letters, so the refusal has to come from the declaration
    // and not from the expanded text.
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE model [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
        R"(<model xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)" +
        tri_object("1") + R"(</resources><build><item objectid="1"/></build><metadata name="x">&b;</metadata></model>)";
    // 80 MiB of one repeated byte compress to very little. The model beside it is good and does
    // not refer to it, so the refusal must come from this entry alone.
    const std::string zeros(std::size_t{80} << 20, '\0');
    struct Case {
        const char* name;
        std::map<std::string, std::string> entries;
        const char* reason;
    };
    // reason is the piece of the message that names the expected cause, so a refusal for another
    // cause fails as well. The UTF-16 text is built with an explicit length of 6 because its zero
    // bytes would otherwise end the literal early.
    const std::vector<Case> cases = {
        {"dtd.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", laughs}}, "document type declarations"},
        {"bomb.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", good}, {"Metadata/zeros.bin", zeros}}, "ZIP bomb"},
        {"missing_object.3mf",
         {{"_rels/.rels", kRels},
          {"3D/3dmodel.model", model("<resources>" + tri_object("1") + R"(</resources><build><item objectid="9"/></build>)")}},
         "object '9'"},
        {"no_root.3mf", {{"_rels/.rels", kRels}, {"3D/other.model", good}}, "root model part"},
        {"unit.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", model("", "furlong")}}, "unit"},
        {"empty.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", model("<resources/><build/>")}}, "no triangle"},
        {"utf16.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", std::string("\xFF\xFE<\0m\0", 6)}}, "not UTF-8"},
    };
    for (const Case& c : cases) {
        const std::string why = refusal(package(dir, c.name, c.entries));
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    const fs::path text = dir / "text.3mf";
    std::ofstream(text) << "not a zip";
    EXPECT_NE(refusal(text).find("not a readable 3MF"), std::string::npos);
    EXPECT_FALSE(has_painted_colors(text));
}

TEST(Import3mf, SharedBadPackagesAreRefused) {
    const auto data = test::shared_data_dir();
    if (!data || !fs::is_directory(*data / "3mf" / "bad")) GTEST_SKIP() << "no shared 3MF samples";
    int seen = 0;
    for (const auto& e : fs::directory_iterator(*data / "3mf" / "bad")) {
        // Each sample gets its own directory and is copied there, because refusal sends its PLY
        // beside the package and would otherwise write into the shared folder.
        const auto dir = test::scratch_dir("import3mf_bad_" + std::to_string(seen++));
        const fs::path copy = dir / e.path().filename();
        fs::copy_file(e.path(), copy);
        const std::string why = refusal(copy);
        EXPECT_FALSE(why.empty()) << e.path().filename() << " was accepted";
        std::cout << e.path().filename().string() << ": " << why << "\n";
    }
    // An empty or half-filled sample folder would otherwise pass without testing anything.
    EXPECT_GE(seen, 6);
}

TEST(Import3mf, SharedPackagesImport) {
    const auto data = test::shared_data_dir();
    if (!data || !fs::is_directory(*data / "3mf" / "consortium")) GTEST_SKIP() << "no shared 3MF samples";
    int seen = 0;
    for (const char* folder : {"consortium", "painted"}) {
        for (const auto& e : fs::directory_iterator(*data / "3mf" / folder)) {
            if (e.path().extension() != ".3mf") continue;
            const auto dir = test::scratch_dir("import3mf_ok_" + std::to_string(seen++));
            ImportOptions o;
            const bool painted = has_painted_colors(e.path());
            if (painted) o.paint_table_dir = dir;
            const fs::path out = dir / (e.path().stem().string() + ".ply");
            ASSERT_NO_THROW(convert_3mf_to_ply_colored(e.path(), out, o)) << e.path();
            std::vector<geom::Rgb> rgb;
            const auto mesh = io::read_ply(out, &rgb);
            EXPECT_GT(mesh.num_faces(), 0) << e.path();
            // The folder is the expected answer: each package under painted must be found painted
            // and none under consortium.
            EXPECT_EQ(painted, std::string(folder) == "painted") << e.path();
            if (!painted) continue;
            // Each face shows the dominant state of its table row: a palette colour or its base.
            const auto table = paint::load_paint_table(paint::table_path(dir));
            // The loop below indexes rgb by table row, three corners to a face, so row and face
            // counts must agree before it starts.
            ASSERT_EQ(table.rows(), static_cast<std::size_t>(mesh.num_faces())) << e.path();
            EXPECT_TRUE(paint::is_identity_src(io::load_sidecar(out), mesh.num_faces()));
            std::size_t painted_rows = 0;
            for (std::size_t i = 0; i < table.rows(); ++i) {
                const auto text = paint::paint_string(table, i);
                if (!text) {
                    EXPECT_EQ(rgb[3 * i], table.base_rgb[i]) << e.path() << " row " << i;
                    continue;
                }
                ++painted_rows;
                // A paint string may split a face into leaves of several states. The test does not
                // work out which one dominates; it accepts the colour of each state present.
                std::set<int> states;
                for (const auto& leaf : paint::decode_leaves_uv(*text)) states.insert(leaf.state);
                bool matches = false;
                // State 0 is the base colour and state s the palette entry s - 1. A state past the
                // palette takes entry 0: with two colours, state 3 gives index 2, which is out of
                // range, so the first colour is expected.
                for (int s : states)
                    matches |= rgb[3 * i] == (s == 0 ? table.base_rgb[i]
                                                     : table.palette[static_cast<std::size_t>(s - 1) < table.palette.size()
                                                                         ? static_cast<std::size_t>(s - 1)
                                                                         : 0]);
                EXPECT_TRUE(matches) << e.path() << " row " << i;
            }
            EXPECT_GT(painted_rows, 0u) << e.path();
        }
    }
}

TEST(Import3mf, PlatesOfTheSettingsPart) {
    const auto dir = test::scratch_dir("import3mf_plates");
    // The first plate lists object 2 twice, the second has no instance, and the third has neither
    // name nor thumbnail and refers to an object the model lacks.
    const std::string settings = R"(<?xml version="1.0" encoding="UTF-8"?><config>)"
                                 R"(<plate><metadata key="plater_id" value="1"/><metadata key="plater_name" value="Left"/>)"
                                 R"(<metadata key="thumbnail_file" value="/Metadata/plate_1.png"/>)"
                                 R"(<model_instance><metadata key="object_id" value="2"/></model_instance>)"
                                 R"(<model_instance><metadata key="object_id" value="2"/></model_instance></plate>)"
                                 R"(<plate><metadata key="plater_id" value="2"/></plate>)"
                                 R"(<plate><metadata key="plater_id" value="3"/>)"
                                 R"(<model_instance><metadata key="object_id" value="4"/></model_instance></plate></config>)";
    const std::string body = model("<resources>" + tri_object("2") + R"(</resources><build><item objectid="2"/></build>)");
    // The settings name the thumbnail with a leading slash and the archive entry has none, so
    // finding it depends on the slash being dropped.
    const auto pkg = package(dir, "plates.3mf",
                             {{"_rels/.rels", kRels},
                              {"3D/3dmodel.model", body},
                              {"Metadata/model_settings.config", settings},
                              {"Metadata/plate_1.png", "PNGDATA"}});
    const auto plates = list_3mf_plates(pkg);
    ASSERT_EQ(plates.size(), 2u);  // the plate without objects is left out
    EXPECT_EQ(plates[0].name, "Left");
    EXPECT_EQ(plates[0].object_ids, (std::vector<std::string>{"2", "2"}));
    EXPECT_EQ(plates[0].thumbnail, "PNGDATA");
    // The fallback name uses the plater id 3, not the place in the list, which is second once the
    // empty plate is dropped.
    EXPECT_EQ(plates[1].name, "Plate 3");
    EXPECT_EQ(plates[1].plater_id, "3");
    EXPECT_FALSE(plates[1].thumbnail);
    EXPECT_TRUE(list_3mf_plates(package(dir, "none.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", body}})).empty());
    std::ofstream(dir / "junk.3mf") << "junk";
    EXPECT_TRUE(list_3mf_plates(dir / "junk.3mf").empty());

    // A plate filter that matches no item imports every object of the root part.
    ImportOptions o;
    // Object 99 is not in the build, so a strict filter would leave nothing to convert.
    o.plate_object_ids = std::vector<std::string>{"99"};
    EXPECT_EQ(import(pkg, nullptr, o).num_faces(), 1);
}

TEST(Import3mf, SizeEstimateScansTextAndBuildScale) {
    const auto dir = test::scratch_dir("import3mf_estimate");
    // Two vertices on one line, triangles counted anywhere, items scaled by 2 over components of 0.5.
    const std::string sub = model(
        R"(<resources><object id="7"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="100" y="50" z="20"/>)"
        "\n<vertex x=\"0\" y=\"10\" z=\"0\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/>"
        "<triangle v1=\"0\" v2=\"2\" v3=\"1\"/></triangles></mesh></object></resources><build/>",
        "centimeter");
    // The root is in millimetres and the sub part in centimetres, so the extents also show that
    // each part's own unit is used.
    const std::string root = model(
        R"(<resources><object id="2"><components><component p:path="/3D/Objects/sub.model" objectid="7" )"
        R"(transform="0.5 0 0 0 0.5 0 0 0 0.5 0 0 0"/></components></object></resources>)"
        R"(<build><item objectid="2" transform="2 0 0 0 2 0 0 0 2 0 0 0"/></build>)");
    const auto pkg = package(dir, "est.3mf",
                             {{"_rels/.rels", kRels}, {"3D/3dmodel.model", root}, {"3D/Objects/sub.model", sub}});
    std::uint64_t triangles = 0;
    const auto dims = estimate_3mf_dims(pkg, {}, &triangles);
    ASSERT_TRUE(dims);
    // 100 cm, halved by the component and doubled by the item, as the conversion places it.
    EXPECT_DOUBLE_EQ((*dims)[0], 1000);
    EXPECT_DOUBLE_EQ((*dims)[1], 500);
    EXPECT_DOUBLE_EQ((*dims)[2], 200);
    EXPECT_EQ(triangles, 2u);
    const auto mesh = import(pkg);
    EXPECT_NEAR(mesh.V.col(0).maxCoeff() - mesh.V.col(0).minCoeff(), 1000, 1e-3);

    // A callback that returns false stops the scan: no result, and the count keeps the 77 it came
    // with. An unreadable file, at the end of this test, sets it to 0 instead.
    std::uint64_t untouched = 77;
    EXPECT_FALSE(estimate_3mf_dims(pkg, [](int) { return false; }, &untouched));
    EXPECT_EQ(untouched, 77u);
    std::vector<int> seen;
    EXPECT_TRUE(estimate_3mf_dims(pkg, [&](int p) {
        seen.push_back(p);
        return true;
    }));
    EXPECT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(linear_scale(parse_transform("0 1 0 -1 0 0 0 0 1 0 0 0")), 1.0);
    EXPECT_DOUBLE_EQ(linear_scale(parse_transform("8 0 0 0 8 0 0 0 8 1 2 3")), 8.0);
    EXPECT_DOUBLE_EQ(linear_scale(std::nullopt), 1.0);
    std::ofstream(dir / "junk.3mf") << "junk";
    EXPECT_FALSE(estimate_3mf_dims(dir / "junk.3mf", {}, &triangles));
    EXPECT_EQ(triangles, 0u);
}

namespace {

// Object "1" (a triangle written `base` times) reused through `levels` nested assemblies of
// `fan` components each, every level moving its copies along its own axis: base x fan^levels
// triangles from a few hundred bytes. Assemblies are objects 2, 3, ...; the build places the
// last one.
std::string fan_out_model(int fan, int levels, const std::string& extra_items = "", int base = 1) {
    std::string more;
    for (int i = 1; i < base; ++i) more += R"(<triangle v1="0" v2="1" v3="2"/>)";
    std::string body = "<resources>" + tri_object("1", R"(v1="0" v2="1" v3="2")", more);
    double step = 20;
    for (int level = 0; level < levels; ++level) {
        // Object level + 2 is built of copies of object level + 1, so the ids form a chain down to
        // object 1.
        body += R"(<object id=")" + std::to_string(level + 2) + R"(" type="model"><components>)";
        for (int i = 0; i < fan; ++i) {
            double move[3] = {0, 0, 0};
            move[level % 3] = i * step;
            body += R"(<component objectid=")" + std::to_string(level + 1) + R"(" transform="1 0 0 0 1 0 0 0 1 )" +
                    core::float_text(move[0]) + " " + core::float_text(move[1]) + " " +
                    core::float_text(move[2]) + R"("/>)";
        }
        body += "</components></object>";
        // After x, y and z have each been used once, the step grows by fan so that the next round
        // clears the block already built: with fan 4 it goes from 20 to 80, past a block 70 wide.
        if (level % 3 == 2) step *= fan;
    }
    return model(body + R"(</resources><build><item objectid=")" + std::to_string(levels + 1) + R"("/>)" +
                 extra_items + "</build>");
}

}  // namespace

TEST(Import3mf, PlacementsAreCountedAndBoundedBeforeBuilding) {
    const auto dir = test::scratch_dir("import3mf_fanout");
    // 4 x 4 x 4 copies of a 10 mm triangle, 20 mm apart on each axis: 64 triangles, 70 mm wide.
    const auto small = package(dir, "small.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", fan_out_model(4, 3)}});
    std::uint64_t triangles = 0;
    const auto dims = estimate_3mf_dims(small, {}, &triangles);
    ASSERT_TRUE(dims);
    EXPECT_EQ(triangles, 64u);
    const auto mesh = import(small);
    ASSERT_EQ(mesh.num_faces(), 64);
    // The flat triangle adds nothing along z, so that axis is 60 where x and y are 70; comparing
    // with the mesh covers all three.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR((*dims)[static_cast<std::size_t>(k)], mesh.V.col(k).maxCoeff() - mesh.V.col(k).minCoeff(), 1e-3)
            << "axis " << k;
    EXPECT_NEAR((*dims)[0], 70, 1e-9);

    // Ten levels of ten: 10^10 triangles from under a kilobyte (compressed). The scan tells
    // the true count at once; the conversion refuses before building anything.
    const auto huge = package(dir, "huge.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", fan_out_model(10, 10)}});
    EXPECT_LT(fs::file_size(huge), 4096u);
    EXPECT_TRUE(estimate_3mf_dims(huge, {}, &triangles));
    EXPECT_EQ(triangles, 10'000'000'000u);
    EXPECT_NE(refusal(huge).find("too many"), std::string::npos) << refusal(huge);

    // Under the count limits, memory decides: 10^6 triangles need about 0.1 GB.
    const auto big =
        package(dir, "big.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", fan_out_model(10, 3, "", 1000)}});
    EXPECT_TRUE(estimate_3mf_dims(big, {}, &triangles));
    EXPECT_EQ(triangles, 1'000'000u);
    ImportOptions o;
    // Half of the roughly 0.1 GB this build needs, so the refusal has to come from the budget and
    // not from the triangle count.
    o.memory_budget_bytes = 50'000'000;
    try {
        convert_3mf_to_ply_colored(big, dir / "big.ply", o);
        ADD_FAILURE() << "a build over the memory budget was converted";
    } catch (const ThreeMfError& e) {
        const std::string why = e.what();
        // Three levels of ten place 1000 copies of one mesh, each of 1000 triangles; the message
        // gives both figures.
        EXPECT_NE(why.find("1000000 triangles in 1000 meshes"), std::string::npos) << why;
        EXPECT_NE(why.find("GB of memory"), std::string::npos) << why;
    }
    EXPECT_FALSE(fs::exists(dir / "big.ply"));

    // The chosen plate alone is counted: a second item of the one triangle adds one.
    const auto plates = package(dir, "plates.3mf",
                                {{"_rels/.rels", kRels}, {"3D/3dmodel.model", fan_out_model(4, 2, R"(<item objectid="1"/>)")}});
    EXPECT_TRUE(estimate_3mf_dims(plates, {}, &triangles));
    // Two levels of four give 16 triangles and the extra item adds one. Filtering by object 1
    // leaves the extra item alone.
    EXPECT_EQ(triangles, 17u);
    EXPECT_TRUE(estimate_3mf_dims(plates, {}, &triangles, std::vector<std::string>{"1"}));
    EXPECT_EQ(triangles, 1u);

    // A cycle of components and a nesting deeper than the walk goes are refused, and the scan
    // of them ends.
    const std::string cycle = model("<resources>" + tri_object("1") +
                                    R"(<object id="2"><components><component objectid="1"/><component objectid="3"/>)"
                                    R"(</components></object><object id="3"><components><component objectid="2"/>)"
                                    R"(</components></object></resources><build><item objectid="3"/></build>)");
    const auto looped = package(dir, "cycle.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", cycle}});
    // Object 3 holds object 2, which holds 3 again beside the triangle. The conversion refuses,
    // while the estimate still returns a size, so a result from the scan does not promise that the
    // import will succeed.
    EXPECT_NE(refusal(looped).find("cycle"), std::string::npos) << refusal(looped);
    EXPECT_TRUE(estimate_3mf_dims(looped, {}, &triangles));
    const auto deep = package(dir, "deep.3mf", {{"_rels/.rels", kRels}, {"3D/3dmodel.model", fan_out_model(1, 70)}});
    // With one component per level there is a single triangle, so neither count nor memory can be
    // the cause: the 70 levels are.
    EXPECT_NE(refusal(deep).find("deep"), std::string::npos) << refusal(deep);
}

TEST(Import3mf, SharedPaintedPackagesListTheirPlates) {
    const auto data = test::shared_data_dir();
    if (!data || !fs::is_directory(*data / "3mf" / "painted")) GTEST_SKIP() << "no shared 3MF samples";
    for (const auto& e : fs::directory_iterator(*data / "3mf" / "painted")) {
        std::uint64_t triangles = 0;
        const auto dims = estimate_3mf_dims(e.path(), {}, &triangles);
        ASSERT_TRUE(dims) << e.path();
        EXPECT_GT(triangles, 0u) << e.path();
        for (const Plate& p : list_3mf_plates(e.path())) {
            EXPECT_FALSE(p.object_ids.empty());
            std::cout << e.path().filename().string() << ": " << p.name << ", " << p.object_ids.size()
                      << " objects, thumbnail " << (p.thumbnail ? p.thumbnail->size() : 0) << " bytes\n";
        }
    }
}

TEST(Import3mf, CancellationLeavesNoOutput) {
    const auto dir = test::scratch_dir("import3mf_cancel");
    std::string tris;
    for (int i = 0; i < 5000; ++i) tris += R"(<triangle v1="0" v2="1" v3="2" paint_color="800C43"/>)";
    const auto pkg = package(
        dir, "cancel.3mf",
        {{"_rels/.rels", kRels},
         {"3D/3dmodel.model", model("<resources>" + tri_object("1", R"(v1="2" v2="1" v3="0")", tris) +
                                    R"(</resources><build><item objectid="1"/></build>)")}});
    // The probe answers true at its n-th call: before the part, inside the parse, the meshes
    // or the PLY slices; nothing of the import remains.
    int calls_total = 0;
    {
        ImportOptions o;
        o.paint_table_dir = dir / "count";
        // The counter starts at 0 and only grows, so the answer is false each time: this run
        // finishes and tells how many probes a full conversion makes.
        o.should_cancel = [&] { return ++calls_total < 0; };
        convert_3mf_to_ply_colored(pkg, dir / "count" / "cancel.ply", o);
    }
    ASSERT_GT(calls_total, 4);
    // The last value cancels at the final probe of a full run, which works only if a second run
    // makes the same number of calls.
    for (int n : {1, 2, calls_total / 2, calls_total}) {
        // A zone of its own for each n, so that files of an earlier round cannot be mistaken for
        // leftovers.
        const fs::path zone = dir / ("zone" + std::to_string(n));
        int calls = 0;
        ImportOptions o;
        o.paint_table_dir = zone;
        o.should_cancel = [&] { return ++calls >= n; };
        EXPECT_THROW(convert_3mf_to_ply_colored(pkg, zone / "cancel.ply", o), Cancelled) << n;
        EXPECT_FALSE(fs::exists(zone / "cancel.ply")) << n;
        EXPECT_FALSE(fs::exists(paint::table_path(zone))) << n;
        EXPECT_FALSE(fs::exists(zone / "cancel.paint.npz")) << n;
    }
}

TEST(Import3mf, DominantColoursFromTheHelperWhenItAnswers) {
    const auto dir = test::scratch_dir("import3mf_helper");
    // A helper that answers state 2 for every face, where the paint strings say state 1.
    const fs::path exe = dir / "compute_color";
    // The script reads a 64-bit face count at byte 16 of its first argument and writes a header,
    // the count and one 32-bit little-endian 2 per face to its second. Just the low byte of the
    // count is written, through a three-digit octal escape, so it serves for fewer than 256 faces.
    std::ofstream(exe) << "#!/bin/sh\nnf=$(od -An -t d8 -j 16 -N 8 \"$1\" | tr -d ' ')\n"
                          "{ printf 'MCPS\\001\\000\\000\\000'; printf \"\\\\$(printf '%03o' \"$nf\")\\000\\000\\000\\000\\000\\000\\000\";\n"
                          "i=0; while [ \"$i\" -lt \"$nf\" ]; do printf '\\002\\000\\000\\000'; i=$((i + 1)); done; } > \"$2\"\n";
    fs::permissions(exe, fs::perms::owner_all);
    const auto pkg = package(
        dir, "helper.3mf",
        {{"_rels/.rels", kRels},
         {"3D/3dmodel.model", model("<resources>" + tri_object("1", R"(v1="0" v2="1" v3="2" paint_color="4")") +
                                    R"(</resources><build><item objectid="1"/></build>)")},
         {"Metadata/project_settings.config", R"({"filament_colour": ["#FF0000", "#00FF00"]})"}});
    struct Case {
        std::string env;
        geom::Rgb colour;
    };
    // With the helper, state 2 picks the second filament, green. With 0 in the variable, the paint
    // string's own state 1 gives red.
    for (const Case& c : {Case{exe.string(), {0, 255, 0}}, Case{"0", {255, 0, 0}}}) {
        test::ScopedEnv env("MORCELA_COMPUTE_COLOR_EXE", c.env);
        ImportOptions o;
        // Both rounds write to the same zone, so the second also checks that the earlier colours
        // are replaced.
        o.paint_table_dir = dir / "zone";
        std::vector<geom::Rgb> rgb;
        convert_3mf_to_ply_colored(pkg, dir / "zone" / "helper.ply", o);
        io::read_ply(dir / "zone" / "helper.ply", &rgb);
        ASSERT_EQ(rgb.size(), 3u);
        EXPECT_EQ(rgb[0], c.colour) << c.env;
    }
}
