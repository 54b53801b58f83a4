/*
 * Tests how a profile, an STL piece and an item name become the 3MF package given to the slicer,
 * and how tenons are spread over plates. Most tests take one path: Fixture writes the inputs,
 * build_piece_3mf writes the package, and its members are read back and compared. Reading goes
 * through small libxml2 helpers that share nothing with the writer, so an error there is not
 * hidden by a matching one here. The nodes returned by all() belong to their XmlDoc, which must
 * stay alive while they are used.
 */
#include "quotation/slicer_project.hpp"

#include "core/json_io.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "quotation_fixtures.hpp"
#include "test_paths.hpp"
#include "zip_entry.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---- an independent reader of the package ----

struct XmlDoc {
    // Owns the tree and is null when the text is not well-formed, which the tests use as their
    // check. xmlFreeDoc accepts null, so a failed parse needs no special case.
    xmlDocPtr doc = nullptr;
    explicit XmlDoc(const std::string& text) {
        doc = xmlReadMemory(text.data(), int(text.size()), "part.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    }
    ~XmlDoc() { xmlFreeDoc(doc); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
};

// An attribute by its written name, prefix included ("p:UUID").
std::string attr(xmlNodePtr node, const std::string& name) {
    // libxml2 keeps the namespace prefix apart from the local name, so the written form is rebuilt
    // before comparing; otherwise "p:UUID" would not match.
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
        std::string written = reinterpret_cast<const char*>(a->name);
        if (a->ns && a->ns->prefix) written = std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":" + written;
        if (written != name) continue;
        // libxml2 allocates this string and gives null for an empty value, so it is copied before
        // xmlFree. An empty attribute and a missing one both read as "".
        xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
        std::string out = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return out;
    }
    return "";
}

// Every element named name under node, depth first.
void collect(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& out) {
    // The loop covers node and its later siblings, so one call on a first child handles a whole
    // level. An element is added before its children, which gives the document order that tests
    // rely on when they index the result.
    for (xmlNodePtr c = node; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(c->name, BAD_CAST name) == 0) out.push_back(c);
        collect(c->children, name, out);
    }
}
std::vector<xmlNodePtr> all(const XmlDoc& d, const char* name) {
    std::vector<xmlNodePtr> out;
    collect(d.root(), name, out);
    return out;
}

// The text of the metadata entries key -> value of a model settings element.
std::map<std::string, std::string> metadata_of(xmlNodePtr node) {
    // Just the direct children are read, so entries of nested elements do not mix in. If a key
    // occurs twice, the later value wins.
    std::map<std::string, std::string> out;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST "metadata") == 0 && !attr(c, "key").empty())
            out[attr(c, "key")] = attr(c, "value");
    return out;
}

// An absent member reads as empty text, which does not parse as XML, so it shows up as a failed
// check and not as an exception.
struct Package {
    fs::path path;
    std::vector<std::string> names;
    std::string part(const std::string& name) const { return test::zip_entry(path, name).value_or(""); }
};

// Checks what every package must hold and gives its members.
Package check_package(const fs::path& path) {
    // The checks are EXPECT because googletest allows ASSERT only in functions returning void. The
    // caller gets the package even after a failed check.
    Package p{path, test::zip_entry_names(path)};
    const XmlDoc types(p.part("[Content_Types].xml"));
    EXPECT_TRUE(types.doc);
    std::map<std::string, std::string> defaults;
    for (xmlNodePtr d : all(types, "Default")) defaults[attr(d, "Extension")] = attr(d, "ContentType");
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                            {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                            {"model", "application/vnd.ms-package.3dmanufacturing-3dmodel+xml"},
                            {"png", "image/png"},
                            {"gcode", "text/x.gcode"}}));
    for (const std::string& name : p.names) {
        if (!name.ends_with(".model") && !name.ends_with(".rels") && !name.ends_with(".config") && !name.ends_with(".xml"))
            continue;
        // This member holds JSON in spite of its extension, so an XML parser would reject it.
        if (name == "Metadata/project_settings.config") continue;
        EXPECT_TRUE(XmlDoc(p.part(name)).doc) << name << " is well-formed XML";
    }
    // Every object part: triangle indices within its vertices.
    for (const std::string& name : p.names) {
        if (!name.starts_with("3D/Objects/")) continue;
        const XmlDoc d(p.part(name));
        // Vertices are counted over the whole part, which fits the indices as long as a part holds
        // one mesh. With 8 vertices, indices run from 0 to 7.
        const std::size_t vertices = all(d, "vertex").size();
        for (xmlNodePtr t : all(d, "triangle"))
            for (const char* k : {"v1", "v2", "v3"}) {
                const long v = std::stol(attr(t, k));
                EXPECT_TRUE(v >= 0 && std::size_t(v) < vertices) << name << " " << k << "=" << v;
            }
    }
    return p;
}

struct Fixture {
    // Members are initialised in the order declared, so dir has to stay first: the two other paths
    // are built from it.
    fs::path dir, profile, piece;
    explicit Fixture(const std::string& name, const std::string& settings = test::kPlateSettings,
                     const std::string& app = "BambuStudio-02.07.01.62", bool thumbnails = false)
        : dir(test::scratch_dir(name)), profile(dir / "profile.3mf"), piece(dir / "piece.stl") {
        test::write_profile(profile, settings, app, thumbnails);
        // A block of 40 x 40 x 20 mm. Neither 0.1 nor 40.1 has an exact binary form, which the
        // coordinate checks below depend on.
        test::write_piece(piece, test::cuboid({0.1, 10, 0}, {40.1, 50, 20}));
    }
};

TEST(SlicerProject, SinglePiecePackage) {
    Fixture f("slicer_project_single");
    const ItemInfo info = build_piece_3mf(f.profile, f.piece, f.dir / "gcode" / "_p" / "piece_input.3mf", "0.0.0_1");
    const Package p = check_package(f.dir / "gcode" / "_p" / "piece_input.3mf");
    EXPECT_EQ(p.names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "3D/3dmodel.model",
                                                 "3D/_rels/3dmodel.model.rels", "3D/Objects/object_2.model",
                                                 "Metadata/project_settings.config", "Metadata/model_settings.config",
                                                 "Metadata/cut_information.xml", "Metadata/filament_sequence.json",
                                                 "Metadata/slice_info.config"}));
    EXPECT_EQ(p.part("Metadata/project_settings.config"), test::kPlateSettings) << "the settings are replayed unchanged";
    EXPECT_EQ(p.part("Metadata/filament_sequence.json"),
              R"({"plate_1":{"nozzle_sequence":[],"optimal_assignment":[],"sequence":[]}})");
    const XmlDoc rels(p.part("_rels/.rels"));
    ASSERT_EQ(all(rels, "Relationship").size(), 1u) << "no thumbnails, one relationship";
    EXPECT_EQ(attr(all(rels, "Relationship")[0], "Id"), "rel-1");

    const XmlDoc model(p.part("3D/3dmodel.model"));
    EXPECT_EQ(attr(model.root(), "requiredextensions"), "p");
    const auto items = all(model, "item");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(attr(items[0], "objectid"), "2");
    // Centred on the plate (128, 128) and standing on Z = 0; the float points of the piece.
    const double cx = (double(0.1f) + double(40.1f)) / 2;
    EXPECT_EQ(attr(items[0], "transform"), "1 0 0 0 1 0 0 0 1 " + core::float_text(128 - cx) + " 98.0 -0.0");
    EXPECT_EQ(attr(items[0], "p:UUID"), "00002001-b1ec-4553-aec9-835e5b724bb4");
    const auto component = all(model, "component");
    ASSERT_EQ(component.size(), 1u);
    EXPECT_EQ(attr(component[0], "objectid"), "1");
    EXPECT_EQ(attr(component[0], "p:path"), "/3D/Objects/object_2.model");
    EXPECT_EQ(attr(component[0], "p:UUID"), "00020002-b206-40ff-9872-83e8017abed1");

    const XmlDoc mesh(p.part("3D/Objects/object_2.model"));
    EXPECT_EQ(attr(all(mesh, "object")[0], "id"), "1");
    EXPECT_EQ(all(mesh, "vertex").size(), 8u);
    EXPECT_EQ(all(mesh, "triangle").size(), 12u);
    EXPECT_EQ(attr(all(mesh, "vertex")[0], "x"), "0.10000000149011612") << "float points at their double value";

    const XmlDoc settings(p.part("Metadata/model_settings.config"));
    EXPECT_EQ(metadata_of(all(settings, "object")[0])["name"], "0.0.0_1");
    const auto instance = metadata_of(all(settings, "model_instance")[0]);
    // Instances count upwards from 137, so the last of twelve has 137 + 11 = 148, as the tenon
    // plate test checks.
    EXPECT_EQ(instance.at("identify_id"), "137");
    EXPECT_EQ(metadata_of(all(settings, "plate")[0]).count("thumbnail_file"), 0u);
    const XmlDoc info_part(p.part("Metadata/slice_info.config"));
    EXPECT_EQ(attr(all(info_part, "header_item")[1], "value"), "02.07.01.62");

    EXPECT_EQ(info.size_mm, (Vec3{40, 40, 20}));
    EXPECT_EQ(info.triangles, 12);
    EXPECT_EQ(info.instances, 1);
    EXPECT_EQ(info.objects, 1);
    EXPECT_FALSE(info.quarter_turn);
    EXPECT_EQ(info.filament_diameter_mm, 1.75);
    EXPECT_EQ(info.application, "BambuStudio-02.07.01.62");
}

TEST(SlicerProject, ThumbnailsCopiedOnlyWhenAllFiveArePresent) {
    Fixture f("slicer_project_thumbnails", test::kPlateSettings, "BambuStudio-1.2.0.19", true);
    build_piece_3mf(f.profile, f.piece, f.dir / "a.3mf", "p");
    const Package p = check_package(f.dir / "a.3mf");
    EXPECT_EQ(p.names.back(), "Metadata/pick_1.png");
    EXPECT_EQ(p.part("Metadata/top_1.png"), "png of Metadata/top_1.png");
    const XmlDoc rels(p.part("_rels/.rels"));
    std::vector<std::string> ids;
    for (xmlNodePtr r : all(rels, "Relationship")) ids.push_back(attr(r, "Id"));
    // rel-1 is there without thumbnails too, and the images add three more. The numbering leaves
    // out 3, and that gap is part of the check.
    EXPECT_EQ(ids, (std::vector<std::string>{"rel-1", "rel-2", "rel-4", "rel-5"}));
    EXPECT_EQ(metadata_of(all(XmlDoc(p.part("Metadata/model_settings.config")), "plate")[0])["pick_file"],
              "Metadata/pick_1.png");
    const XmlDoc info(p.part("Metadata/slice_info.config"));
    EXPECT_EQ(attr(all(info, "header_item")[1], "value"), "1.2.0.19");

    // An application text without a version after its dash keeps the default version.
    Fixture g("slicer_project_app", test::kPlateSettings, "Custom-Slicer");
    EXPECT_EQ(build_piece_3mf(g.profile, g.piece, g.dir / "b.3mf", "p").application, "Custom-Slicer");
    EXPECT_EQ(attr(all(XmlDoc(*test::zip_entry(g.dir / "b.3mf", "Metadata/slice_info.config")), "header_item")[1], "value"),
              "02.07.01.62");
}

TEST(SlicerProject, QuarterTurnOnlyForASinglePieceThatFitsTurned) {
    // The plate is 256 mm wide and 200 mm deep. The piece of 180 x 250 is too deep as it lies, but
    // turned it takes 250 x 180 and fits.
    const std::string plate = R"({"printable_area": ["0x0", "256x0", "256x200", "0x200"]})";
    Fixture f("slicer_project_turn", plate);
    test::write_piece(f.piece, test::cuboid({0, 0, 0}, {180, 250, 10}));
    const ItemInfo turned = build_piece_3mf(f.profile, f.piece, f.dir / "t.3mf", "p");
    EXPECT_TRUE(turned.quarter_turn);
    const XmlDoc model(*test::zip_entry(f.dir / "t.3mf", "3D/3dmodel.model"));
    // 3MF multiplies row vectors, so this means x' = 253 - y and y' = x + 10. The piece then
    // covers 3 to 253 in x and 10 to 190 in y, centred on (128, 100).
    EXPECT_EQ(attr(all(model, "item")[0], "transform"), "0 1 0 -1 0 0 0 0 1 253.0 10.0 -0.0");

    // A body pair on the same plate is arranged by the slicer, never turned.
    test::write_piece(f.dir / "b1.stl", test::cuboid({0, 0, 0}, {180, 250, 10}));
    test::write_piece(f.dir / "b2.stl", test::cuboid({0, 0, 0}, {10, 10, 10}));
    // The first body has the very size that was turned above, so it is the presence of several
    // bodies that prevents the turn.
    EXPECT_FALSE(build_piece_3mf(f.profile, f.piece, f.dir / "b.3mf", "p", {}, {f.dir / "b1.stl", f.dir / "b2.stl"}).quarter_turn);

    Fixture wide("slicer_project_wide");
    test::write_piece(wide.piece, test::cuboid({0, 0, 0}, {300, 100, 10}));
    EXPECT_FALSE(build_piece_3mf(wide.profile, wide.piece, wide.dir / "w.3mf", "p").quarter_turn) << "fits neither way";

    // Without a printable area there is no size to test against, so nothing is turned and the
    // piece is centred on (128, 128). It starts at z = 5, hence the shift of -5.
    Fixture bare("slicer_project_bare", "{}");
    test::write_piece(bare.piece, test::cuboid({0, 0, 5}, {180, 250, 10}));
    const ItemInfo centred = build_piece_3mf(bare.profile, bare.piece, bare.dir / "c.3mf", "p");
    EXPECT_FALSE(centred.quarter_turn);
    EXPECT_EQ(centred.transform_mm, (Vec3{128 - 90, 128 - 125, -5}));
}

TEST(SlicerProject, TenonPlateAndBodies) {
    Fixture f("slicer_project_plate");
    std::vector<PlateOffset> centres;
    // Twelve centres, 25 mm apart, from -137.5 to 137.5 around the plate's middle. The mesh is
    // stored once and placed twelve times: one object, twelve instances.
    for (int i = 0; i < 12; ++i) centres.push_back({i * 25.0 - 137.5, 0.0});
    const ItemInfo plate = build_piece_3mf(f.profile, f.piece, f.dir / "plate.3mf", "tenons_plate_1", centres);
    EXPECT_EQ(plate.objects, 1);
    EXPECT_EQ(plate.instances, 12);
    const Package p = check_package(f.dir / "plate.3mf");
    EXPECT_EQ(all(XmlDoc(p.part("3D/3dmodel.model")), "item").size(), 12u);
    const XmlDoc plate_settings(p.part("Metadata/model_settings.config"));
    const auto instances = all(plate_settings, "model_instance");
    ASSERT_EQ(instances.size(), 12u);
    EXPECT_EQ(metadata_of(instances[11])["instance_id"], "11");
    EXPECT_EQ(metadata_of(instances[11])["identify_id"], "148");

    std::vector<fs::path> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(f.dir / ("body_" + std::to_string(i + 1) + ".stl"));
        test::write_piece(bodies.back(), test::cuboid({i * 50.0, 0, 0}, {i * 50.0 + 10, 10, 10}));
    }
    const ItemInfo three = build_piece_3mf(f.profile, f.piece, f.dir / "bodies.3mf", "0.1.0_2", {}, bodies);
    EXPECT_EQ(three.objects, 3);
    const Package b = check_package(f.dir / "bodies.3mf");
    for (int k = 1; k <= 3; ++k) {
        // Body k lies in part 2k with mesh id 2k - 1, so the parts 2, 4 and 6 hold the ids 1, 3
        // and 5, and no id is used twice.
        const XmlDoc part(b.part("3D/Objects/object_" + std::to_string(2 * k) + ".model"));
        EXPECT_EQ(attr(all(part, "object")[0], "id"), std::to_string(2 * k - 1));
    }
    std::vector<std::string> names;
    const XmlDoc body_settings(b.part("Metadata/model_settings.config"));
    // The numbers count from 1, the same form in which missing_bodies looks for bodies the slicer
    // left out.
    for (xmlNodePtr o : all(body_settings, "object")) names.push_back(metadata_of(o)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"0.1.0_2 body 1", "0.1.0_2 body 2", "0.1.0_2 body 3"}));
    // Every body is centred on the plate: the slicer arranges them.
    const XmlDoc body_model(b.part("3D/3dmodel.model"));
    // The prefix is the rotation of an unturned body. The shift after it differs: the x centres 5,
    // 55 and 105 need 123, 73 and 23.
    for (xmlNodePtr item : all(body_model, "item"))
        EXPECT_TRUE(attr(item, "transform").starts_with("1 0 0 0 1 0 0 0 1 ")) << attr(item, "transform");
}

TEST(SlicerProject, NamesGoThroughTheXmlWriter) {
    Fixture f("slicer_project_escape");
    // Holds the five characters XML reserves. Written raw, & or < would make the part malformed;
    // escaped twice, the name read back would differ.
    const std::string name = R"(a&b <c> "d" 'e')";
    build_piece_3mf(f.profile, f.piece, f.dir / "n.3mf", name);
    const Package p = check_package(f.dir / "n.3mf");
    const XmlDoc named(p.part("Metadata/model_settings.config"));
    const auto objects = all(named, "object");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(metadata_of(objects[0])["name"], name);
}

TEST(SlicerProject, SettingsThatRunProgramsAreLeftOut) {
    // The settings are written again without the one key, so the others have to survive with their
    // types: layer_height stays a string, printable_area a list. The log names what was removed.
    const std::string settings = R"({"post_process": ["/tmp/evil.sh"], "layer_height": "0.2", "printable_area": ["0x0", "100x100"]})";
    Fixture f("slicer_project_unsafe", settings);
    test::LogCapture log(core::LogLevel::Warning);
    build_piece_3mf(f.profile, f.piece, f.dir / "u.3mf", "p");
    const Json replayed = Json::parse(*test::zip_entry(f.dir / "u.3mf", "Metadata/project_settings.config"));
    EXPECT_FALSE(replayed.contains("post_process"));
    EXPECT_EQ(replayed["layer_height"], "0.2");
    EXPECT_EQ(replayed["printable_area"].size(), 2u);
    EXPECT_TRUE(log.any_containing("post_process"));
}

TEST(SlicerProject, ProfileProblemsAreSlicingErrors) {
    const fs::path dir = test::scratch_dir("slicer_project_bad");
    test::write_piece(dir / "p.stl", test::cuboid({0, 0, 0}, {1, 1, 1}));
    test::write_zip(dir / "prusa.3mf", {{"3D/3dmodel.model", test::model_with_application("PrusaSlicer-2.6")}});
    try {
        build_piece_3mf(dir / "prusa.3mf", dir / "p.stl", dir / "o.3mf", "p");
        FAIL();
    } catch (const SlicingError& e) {
        EXPECT_STREQ(e.what(), "the profile 3MF has no project settings (save it from Bambu Studio or OrcaSlicer)");
    }
    // Valid JSON, but a list where an object of settings is needed, so a successful parse is not
    // enough.
    test::write_profile(dir / "array.3mf", "[1, 2]");
    try {
        build_piece_3mf(dir / "array.3mf", dir / "p.stl", dir / "o.3mf", "p");
        FAIL();
    } catch (const SlicingError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the profile settings are not readable: ", 0), 0u);
    }
    // Both failed builds aimed at this path, and neither may leave a file that could pass for a
    // package.
    EXPECT_FALSE(fs::exists(dir / "o.3mf"));
    // The profile readers answer with an empty optional where build_piece_3mf throws, so a caller
    // can go on without these values.
    EXPECT_FALSE(read_profile_plate(dir / "missing.3mf"));
    EXPECT_FALSE(read_profile_filament_cost(dir / "array.3mf"));
}

TEST(SlicerProject, ProfilePlateAndPrice) {
    Fixture f("slicer_project_profile");
    EXPECT_EQ(read_profile_plate(f.profile), (std::array<double, 3>{256, 256, 250}));
    EXPECT_EQ(read_profile_filament_cost(f.profile), 24.99);
    // A price of 0 counts as no price at all, not as free filament.
    test::write_profile(f.dir / "free.3mf", R"({"filament_cost": [0], "printable_area": ["0x0", "10x10"]})");
    EXPECT_FALSE(read_profile_filament_cost(f.dir / "free.3mf"));
    EXPECT_FALSE(read_profile_plate(f.dir / "free.3mf")) << "no printable height";
}

TEST(SlicerProject, TenonPlatesFillRowByRow) {
    // Between the margins 256 - 2 * 5 = 246 mm are usable. Tenons of 20 mm stand 25 mm apart, and
    // ten take 9 * 25 + 20 = 245, so a plate holds 10 x 10 = 100 and 30 remain for a second.
    TenonPlates plan = plan_tenon_plates({256, 256}, 5, {20, 20}, 130);
    EXPECT_EQ(plan.capacity, 100);
    ASSERT_EQ(plan.plates.size(), 2u);
    EXPECT_EQ(plan.plates[0].size(), 100u);
    EXPECT_EQ(plan.plates[1].size(), 30u);
    // Offsets count from the plate's middle, so the first column lies at -(10 - 1) / 2 * 25 =
    // -112.5. A partly filled plate is centred by the rows it has: three rows lie at -25, 0 and
    // 25.
    EXPECT_EQ(plan.plates[0][0], (PlateOffset{-112.5, -112.5}));
    EXPECT_EQ(plan.plates[1][29], (PlateOffset{112.5, 25.0})) << "30 tenons: 10 columns, 3 rows";

    plan = plan_tenon_plates({256, 256}, 5, {20, 12}, 3);
    ASSERT_EQ(plan.plates.size(), 1u);
    // The row is centred by its three tenons, not by the ten that would fit.
    EXPECT_EQ(plan.plates[0], (std::vector<PlateOffset>{{-25, 0}, {0, 0}, {25, 0}}));

    // 250 mm would fit into 256, but not into the 246 left between the margins.
    EXPECT_TRUE(plan_tenon_plates({256, 256}, 5, {250, 20}, 3).plates.empty()) << "not one fits the usable plate";
    EXPECT_EQ(plan_tenon_plates({256, 256}, 5, {20, 20}, 0).capacity, 0);
    EXPECT_TRUE(plan_tenon_plates({256, 256}, 5, {0, 20}, 3).plates.empty());
    // 33 tenons of 40 x 40 on 256 x 256 with a 5 mm margin: 25 and 8.
    plan = plan_tenon_plates({256, 256}, 5, {40, 40}, 33);
    // Five tenons take 4 * 45 + 40 = 220 mm and a sixth would need 265, so a plate holds 5 x 5 =
    // 25.
    ASSERT_EQ(plan.plates.size(), 2u);
    EXPECT_EQ(plan.plates[0].size(), 25u);
    EXPECT_EQ(plan.plates[1].size(), 8u);

    // A count gone wrong gets no plan; a dust-sized footprint no overflowing grid.
    EXPECT_TRUE(plan_tenon_plates({256, 256}, 5, {20, 20}, MAX_PLANNED_TENONS + 1).plates.empty());
    // 246 / 1e-12 is about 2.5e14 per side, and the product of two such counts exceeds 64 bits.
    // The capacity is held at MAX_PLANNED_TENONS, while the three tenons asked for still get their
    // plate.
    plan = plan_tenon_plates({256, 256}, 5, {1e-12, 1e-12}, 3, 0.0);
    ASSERT_EQ(plan.plates.size(), 1u);
    EXPECT_EQ(plan.plates[0].size(), 3u);
    EXPECT_EQ(plan.capacity, MAX_PLANNED_TENONS);
}

}  // namespace
}  // namespace morcela::quotation
