/*
 * Checks the 3MF writers and the export of a whole Workzone folder. The writer tests build small
 * meshes in memory, write a package, then read its zip entries as text and often import it again
 * to compare colours, paint strings and points. The export tests fill a scratch folder with
 * meshes, sidecars and a paint table, run the export over it and compare the list of packages, the
 * progress reports and the paint that comes back. Two of them start from a shared painted model
 * and are skipped when it is absent.
 */
#include "core/json_io.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "test_paths.hpp"
#include "threemf/export_workzone_3mf.hpp"
#include "threemf/import_3mf.hpp"
#include "zip_entry.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#include <mutex>
#include <set>
#include <tuple>
#include <regex>

using namespace morcela;
using namespace morcela::threemf;
namespace fs = std::filesystem;

namespace {

const Rgb8 kRed{255, 0, 0}, kGreen{0, 255, 0}, kWhite{255, 255, 255};

// Four separate triangles on z = 0.
void quad_strip(Eigen::MatrixX3d& p, Eigen::MatrixX3i& f, int n = 4) {
    // Points zigzag between y = 0 and y = 10, with x growing by 10 after each pair, so n triangles
    // need n + 2 points and neighbours share an edge. Odd faces list their corners in the other
    // order to keep the normals of the strip on +z: face 0 is 0, 2, 1 and face 1 is 1, 2, 3.
    p.resize(n + 2, 3);
    for (int i = 0; i < n + 2; ++i) p.row(i) << (i / 2) * 10.0, (i % 2) * 10.0, 0;
    f.resize(n, 3);
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0)
            f.row(i) << i, i + 2, i + 1;
        else
            f.row(i) << i, i + 1, i + 2;
    }
}

// Gives one entry per triangle tag in document order, so the result lines up with the faces. A
// missing attribute and an empty one both read as "". The space put before the name stops it from
// matching the tail of a longer attribute name.
std::vector<std::string> attribute_values(const std::string& xml, const std::string& name) {
    std::vector<std::string> out;
    const std::regex re("<triangle [^>]*>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it) {
        const std::string tri = it->str();
        std::smatch m;
        out.push_back(std::regex_search(tri, m, std::regex(" " + name + "=\"([^\"]*)\"")) ? m[1].str() : "");
    }
    return out;
}

// libxml returns null for text it cannot parse, and a document it does return belongs to the
// caller, who must free it. NONET keeps the parser off the network.
bool well_formed(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "x.xml", nullptr, XML_PARSE_NONET);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// The part must exist, because the optional is dereferenced unchecked.
Json json_of(const fs::path& pkg, const std::string& part) { return core::parse_json_text(*test::zip_entry(pkg, part)); }

// The package imported again: its faces' corner points and, for exact paint, the table strings.
struct Reimported {
    // rgb holds one colour per point, not per face. table stays empty when the import left no
    // paint table behind.
    geom::IndexedMesh mesh;
    std::vector<geom::Rgb> rgb;
    std::optional<paint::PaintTable> table;
};
// Each package is imported into a folder named after its stem, so the paint table found there is
// not that of another package in the same directory.
Reimported reimport(const fs::path& pkg) {
    const fs::path wz = pkg.parent_path() / (pkg.stem().string() + "_again");
    fs::create_directories(wz);
    ImportOptions o;
    o.paint_table_dir = wz;
    convert_3mf_to_ply_colored(pkg, wz / "again.ply", o);
    Reimported r;
    r.mesh = io::read_ply(wz / "again.ply", &r.rgb);
    if (fs::exists(paint::table_path(wz))) r.table = paint::load_paint_table(paint::table_path(wz));
    return r;
}

}  // namespace

// Red comes first and takes slot 1, the base filament, so its faces carry no paint string. Green
// is slot 2, written as "8". p1 counts from zero, so the same faces read 0, 1, 0.
TEST(ColoredWriters, ColourWriterPaletteAndSettings) {
    const fs::path dir = test::scratch_dir("writers_colour");
    Eigen::MatrixX3d p;
    Eigen::MatrixX3i f;
    quad_strip(p, f, 3);
    const std::vector<Rgb8> colours = {kRed, kGreen, kRed};

    _write_3mf_colored(p, f, colours, dir / "plain.3mf");
    const std::string model = *test::zip_entry(dir / "plain.3mf", "3D/3dmodel.model");
    EXPECT_EQ(attribute_values(model, "paint_color"), (std::vector<std::string>{"", "8", ""}));
    EXPECT_EQ(attribute_values(model, "p1"), (std::vector<std::string>{"0", "1", "0"}));
    const Json project = json_of(dir / "plain.3mf", "Metadata/project_settings.config");
    EXPECT_EQ(project["filament_colour"], Json::parse(R"(["#FF0000FF", "#00FF00FF"])"));
    EXPECT_EQ(project["filament_type"], Json::parse(R"(["PLA", "PLA"])"));
    EXPECT_EQ(project["filament_ids"], Json::parse(R"(["GFPLA", "GFPLA"])"));
    EXPECT_NE(test::zip_entry(dir / "plain.3mf", "Metadata/model_settings.config")->find(R"(key="extruder" value="1")"),
              std::string::npos);
    EXPECT_EQ(test::zip_entry_names(dir / "plain.3mf"),
              (std::vector<std::string>{"3D/3dmodel.model", "[Content_Types].xml", "_rels/.rels",
                                        "Metadata/project_settings.config", "Metadata/model_settings.config",
                                        "Metadata/Slic3r_PE.config"}));

    // Source filaments white and green: green keeps slot 1, red is added as slot 2.
    const Json source = Json::parse(R"({"filament_colour": ["#FFFFFFFF", "#00FF00FF"], "nozzle": ["a", "b"], "one": ["x"]})");
    // Counting filaments from one, white is 1, green stays 2 and red is appended as 3, written
    // "0C". Faces red, green, red therefore give "0C", "8", "0C".
    _write_3mf_colored(p, f, colours, dir / "mapped.3mf", source);
    const std::string mapped = *test::zip_entry(dir / "mapped.3mf", "3D/3dmodel.model");
    EXPECT_EQ(attribute_values(mapped, "paint_color"), (std::vector<std::string>{"0C", "8", "0C"}));
    const Json extended = json_of(dir / "mapped.3mf", "Metadata/project_settings.config");
    EXPECT_EQ(extended["filament_colour"], Json::parse(R"(["#FFFFFFFF", "#00FF00FF", "#FF0000FF"])"));
    // A list as long as the source's filament list, here two, grows with it by repeating its last
    // value. The list of one has another length, so it is not per filament and stays as it was.
    EXPECT_EQ(extended["nozzle"], Json::parse(R"(["a", "b", "b"])"));
    EXPECT_EQ(extended["one"], Json::parse(R"(["x"])"));

    // Round trip on separate triangles (the import colours shared points): the colours come back.
    Eigen::MatrixX3d sp(9, 3);
    Eigen::MatrixX3i sf(3, 3);
    for (int t = 0; t < 3; ++t) {
        sp.row(3 * t) << 20.0 * t, 0, 0;
        sp.row(3 * t + 1) << 20.0 * t + 10, 0, 0;
        sp.row(3 * t + 2) << 20.0 * t, 10, 0;
        sf.row(t) << 3 * t, 3 * t + 1, 3 * t + 2;
    }
    _write_3mf_colored(sp, sf, colours, dir / "separate.3mf");
    const Reimported r = reimport(dir / "separate.3mf");
    ASSERT_EQ(r.mesh.num_faces(), 3);
    // Face i owns points 3i to 3i + 2, so the colour of its first point stands for the face. On a
    // shared strip a point could show a neighbour's colour.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.rgb[static_cast<std::size_t>(3 * i)], colours[static_cast<std::size_t>(i)]);
}

// White is already source slot 0, red and green are appended as 1 and 2, and the second red reuses
// slot 1, which gives 1, 0, 2, 1 and a count of 3. "flow" has one value for the one source
// filament, so it grows to three; the plain string is left alone.
TEST(ColoredWriters, PaletteMapping) {
    const Json one = Json::parse(R"({"filament_colour": ["#FFFFFF"], "flow": [0.9], "name": "x"})");
    const auto m = _map_palette_to_source(one, {kRed, kWhite, kGreen, kRed});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->slot_of, (std::vector<int>{1, 0, 2, 1}));
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(m->settings["flow"], Json::parse("[0.9, 0.9, 0.9]"));
    EXPECT_EQ(m->settings["name"], "x");
    // Without at least one source colour there is nothing to map onto, and the result is empty.
    EXPECT_FALSE(_map_palette_to_source(Json::parse(R"({"filament_colour": []})"), {kRed}));
    EXPECT_FALSE(_map_palette_to_source(Json::parse(R"({"other": 1})"), {kRed}));
    // Repeated hash signs and the trailing alpha byte are dropped: 0A, 0B, 0C become 10, 11, 12.
    EXPECT_EQ(_parse_filament_hex("##0A0B0CFF"), (Rgb8{10, 11, 12}));
}

// The first case needs 17 slots by itself. In the second, none of the twelve colours equals one of
// the six from the source, so mapping them would take 18. Both must fall back to p1 references
// with no paint strings.
TEST(ColoredWriters, TooManyFilamentsGiveColoursOnly) {
    const fs::path dir = test::scratch_dir("writers_17");
    struct Case {
        const char* name;
        int colours;
        std::optional<Json> source;
    };
    Json six = Json::object();
    six["filament_colour"] = Json::array();
    for (int i = 0; i < 6; ++i) six["filament_colour"].push_back("#0000" + std::string(1, static_cast<char>('A' + i)) + "0FF");
    for (const Case& c : {Case{"seventeen", 17, std::nullopt}, Case{"twelve_over_six", 12, six}}) {
        Eigen::MatrixX3d p;
        Eigen::MatrixX3i f;
        quad_strip(p, f, c.colours);
        std::vector<Rgb8> colours;
        // The largest index is 16, so 10 * i reaches 160 at most and fits the byte, which keeps
        // the colours distinct.
        for (int i = 0; i < c.colours; ++i) colours.push_back({static_cast<std::uint8_t>(10 * i), 1, 2});
        const fs::path pkg = dir / (std::string(c.name) + ".3mf");
        _write_3mf_colored(p, f, colours, pkg, c.source);
        const std::string model = *test::zip_entry(pkg, "3D/3dmodel.model");
        EXPECT_EQ(model.find("paint_color"), std::string::npos) << c.name;
        EXPECT_NE(model.find("p1="), std::string::npos) << c.name;
        // Three entries means that the settings files, which a normal coloured package also holds,
        // were left out.
        EXPECT_EQ(test::zip_entry_names(pkg).size(), 3u) << c.name;
    }
}

TEST(ColoredWriters, ExactPaintPlainAndRoundTrip) {
    const fs::path dir = test::scratch_dir("writers_exact");
    Eigen::MatrixX3d p;
    Eigen::MatrixX3i f;
    quad_strip(p, f, 4);
    const std::vector<std::string> strings = {"", "800C43", "8", "0C"};
    // The quotes in the file name test XML escaping: model_settings.config must still parse
    // further down.
    _write_3mf_exact_paint(p, f, strings, 2, {kRed, kGreen, kWhite}, dir / "exact \"q\".3mf");
    const fs::path pkg = dir / "exact \"q\".3mf";
    const std::string model = *test::zip_entry(pkg, "3D/3dmodel.model");
    EXPECT_EQ(attribute_values(model, "paint_color"), strings);
    EXPECT_EQ(attribute_values(model, "slic3rpe:mmu_segmentation"), strings);
    EXPECT_EQ(model.find("<triangle v1=\"0\" v2=\"2\" v3=\"1\"/>") != std::string::npos, true)
        << "an empty string writes no attribute";
    const std::string settings = *test::zip_entry(pkg, "Metadata/model_settings.config");
    EXPECT_TRUE(well_formed(settings));
    EXPECT_NE(settings.find(R"(key="extruder" value="2")"), std::string::npos);
    EXPECT_EQ(test::zip_entry_names(pkg).back(), "Metadata/filament_sequence.json");

    const Reimported r = reimport(pkg);
    ASSERT_TRUE(r.table);
    ASSERT_EQ(r.table->rows(), 4u);
    // The import centres the model: the points come back shifted by the box centre.
    const Eigen::RowVector3d centre = (p.colwise().maxCoeff() + p.colwise().minCoeff()) / 2;
    for (std::size_t i = 0; i < 4; ++i) {
        // Strings are compared row by row, so this also proves that the import keeps the order of
        // the faces. A row without a string counts as "".
        EXPECT_EQ(paint::paint_string(*r.table, i).value_or(""), strings[i]) << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(r.table->verts.row(r.table->faces(static_cast<Eigen::Index>(i), k)),
                      p.row(f(static_cast<Eigen::Index>(i), k)) - centre);
    }

    // Five colours against four source filaments: the minimal settings for the five.
    const Json four = Json::parse(R"({"filament_colour": ["#000000", "#111111", "#222222", "#333333"], "x": 1})");
    _write_3mf_exact_paint(p, f, strings, 1, {kRed, kGreen, kWhite, {1, 1, 1}, {2, 2, 2}}, dir / "five.3mf", four);
    EXPECT_EQ(json_of(dir / "five.3mf", "Metadata/project_settings.config")["filament_colour"].size(), 5u);

    _write_3mf_plain(p, f, dir / "plain.3mf");
    EXPECT_EQ(test::zip_entry_names(dir / "plain.3mf").size(), 3u);
    const Reimported plain = reimport(dir / "plain.3mf");
    EXPECT_EQ(plain.mesh.num_faces(), 4);
}

TEST(ColoredWriters, PrusaTextPatch) {
    const std::vector<Rgb8> three = {kRed, kGreen, kWhite};
    EXPECT_EQ(_slic3r_pe_config({kRed}),
              "; generated by Morcela\n; printer_technology = FFF\n; nozzle_diameter = 0.4\n"
              "; extruder_colour = #FF0000\n; filament_colour = #FF0000\n");
    // Keys missing from the text are appended after the existing lines, with one value per
    // filament.
    EXPECT_EQ(_patch_slic3r_pe_config("; layer_height = 0.2\n", three),
              "; layer_height = 0.2\n; extruder_colour = #FF0000;#00FF00;#FFFFFF\n"
              "; filament_colour = #FF0000;#00FF00;#FFFFFF\n; nozzle_diameter = 0.4,0.4,0.4\n");
    // Keys already present are rewritten in place and keep their own style, with or without the
    // semicolon and spaces. The nozzle list of two is extended with its last value, 0.6, and just
    // the missing filament_colour is appended.
    EXPECT_EQ(_patch_slic3r_pe_config("nozzle_diameter = 0.4, 0.6\n;extruder_colour=#000000\n", three),
              "nozzle_diameter = 0.4,0.6,0.6\n;extruder_colour=#FF0000;#00FF00;#FFFFFF\n"
              "; filament_colour = #FF0000;#00FF00;#FFFFFF\n");
}

// post_process names commands for a slicer to run, so loading must drop it from both the JSON and
// the text settings while the other entries survive. Each ofstream is a temporary that closes at
// the end of its statement, so the file is complete before it is loaded.
TEST(ColoredWriters, ReplayedSettingsRunNothing) {
    const fs::path wz = test::scratch_dir("writers_unsafe");
    fs::create_directories(wz / SOURCE_SETTINGS_DIR);
    std::ofstream(wz / SOURCE_SETTINGS_DIR / "project_settings.config")
        << R"({"filament_colour": ["#FF0000"], "post_process": ["/bin/sh evil"], "layer_height": "0.2"})";
    std::ofstream(wz / SOURCE_SETTINGS_DIR / "Slic3r_PE.config")
        << "; layer_height = 0.2\n; post_process = /tmp/x.sh\n; extruder_colour = #FF0000\n";
    const ExportSettings s = _load_export_settings(wz);
    ASSERT_TRUE(s.project && s.prusa);
    EXPECT_FALSE(s.project->contains("post_process"));
    EXPECT_EQ((*s.project)["layer_height"], "0.2");
    EXPECT_EQ(*s.prusa, "; layer_height = 0.2\n; extruder_colour = #FF0000\n");

    // Broken JSON must give no project settings instead of an exception.
    std::ofstream(wz / SOURCE_SETTINGS_DIR / "project_settings.config") << "[1, 2";
    EXPECT_FALSE(_load_export_settings(wz).project);
}

namespace {

// A Workzone made from a painted slicer project: the untouched import at the root, a results
// folder with a piece of whole faces and a piece of faces cut in two, and files that are not
// exported (a backup, a dot folder).
struct PaintedWorkzone {
    // Row i of table belongs to face i of the imported mesh. The first half faces go whole into
    // a.ply, and the next cut faces go into b.ply as two triangles each.
    fs::path root;
    paint::PaintTable table;
    std::size_t half = 0, cut = 0;
};

std::optional<PaintedWorkzone> painted_workzone(const std::string& name) {
    const auto data = test::shared_data_dir();
    if (!data || !fs::exists(*data / "3mf" / "painted" / "cube_4color.3mf")) return std::nullopt;
    PaintedWorkzone w;
    w.root = test::scratch_dir(name);
    ImportOptions o;
    o.paint_table_dir = w.root;
    convert_3mf_to_ply_colored(*data / "3mf" / "painted" / "cube_4color.3mf", w.root / "cube.ply", o);
    w.table = paint::load_paint_table(paint::table_path(w.root));
    const geom::IndexedMesh soup = io::read_ply(w.root / "cube.ply");
    const Eigen::Index n = soup.num_faces();
    w.half = static_cast<std::size_t>(n / 2);
    // The limit by n - half keeps half + cut within the mesh when it has fewer than 80 faces or
    // so.
    w.cut = std::min<std::size_t>(40, static_cast<std::size_t>(n) - w.half);

    fs::create_directories(w.root / "splits_cube");
    geom::IndexedMesh a;
    a.V = soup.V;
    a.F = soup.F.topRows(static_cast<Eigen::Index>(w.half));
    a.face_rgb.assign(w.half, {200, 200, 200});
    io::write_ply(w.root / "splits_cube" / "a.ply", a);
    // The sidecar names the source face of each piece face. Here that is the identity, since the
    // piece takes the first rows unchanged.
    std::vector<std::int32_t> src_a(w.half);
    for (std::size_t i = 0; i < w.half; ++i) src_a[i] = static_cast<std::int32_t>(i);
    io::write_sidecar(w.root / "splits_cube" / "a.ply", src_a);

    // Each cut face gets four points of its own: its three corners and the midpoint between
    // corners 1 and 2. The triangles 0, 1, 3 and 0, 3, 2 cover it with the same winding, and both
    // name the same source face, so src_b holds each index twice in a row.
    geom::IndexedMesh b;
    b.V.resize(static_cast<Eigen::Index>(4 * w.cut), 3);
    b.F.resize(static_cast<Eigen::Index>(2 * w.cut), 3);
    std::vector<std::int32_t> src_b;
    for (std::size_t c = 0; c < w.cut; ++c) {
        const auto f = static_cast<Eigen::Index>(w.half + c);
        const auto base = static_cast<Eigen::Index>(4 * c);
        for (int k = 0; k < 3; ++k) b.V.row(base + k) = soup.V.row(soup.F(f, k));
        b.V.row(base + 3) = (soup.V.row(soup.F(f, 1)) + soup.V.row(soup.F(f, 2))) / 2;
        b.F.row(static_cast<Eigen::Index>(2 * c)) << base, base + 1, base + 3;
        b.F.row(static_cast<Eigen::Index>(2 * c + 1)) << base, base + 3, base + 2;
        src_b.push_back(static_cast<std::int32_t>(f));
        src_b.push_back(static_cast<std::int32_t>(f));
    }
    b.face_rgb.assign(2 * w.cut, {200, 200, 200});
    io::write_ply(w.root / "splits_cube" / "b.ply", b);
    io::write_sidecar(w.root / "splits_cube" / "b.ply", src_b);

    // These folders hold a valid mesh, so its absence from the export must come from the folder
    // name and not from unreadable content.
    for (const char* skipped : {"_backup", ".tenons"}) {
        fs::create_directories(w.root / skipped);
        fs::copy_file(w.root / "splits_cube" / "a.ply", w.root / skipped / "a.ply");
    }
    // This mesh has the same stem as cube.ply, so the two packages need different names: the STL
    // one becomes cube_STL.3mf.
    io::write_stl(w.root / "cube.stl", soup);
    return w;
}

std::vector<std::string> strings_of(const paint::PaintTable& t) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < t.rows(); ++r) out.push_back(paint::paint_string(t, r).value_or(""));
    return out;
}

}  // namespace

TEST(WorkzoneExport, SplitResultsAndUntouchedImport) {
    const auto w = painted_workzone("export_painted");
    if (!w) GTEST_SKIP() << "shared data absent";
    std::vector<std::tuple<int, int, std::string>> reports;
    std::mutex mutex;
    const ExportResult res = export_workzone_to_3mf(
        w->root,
        [&](int done, int total, const std::string& name, int) {
            // The lock allows reports to arrive from more than one thread.
            std::lock_guard lock(mutex);
            reports.emplace_back(done, total, name);
        },
        {}, {}, 3);
    EXPECT_TRUE(res.errors.empty());
    EXPECT_FALSE(res.cancelled);
    const fs::path out = w->root / EXPORT_DIR_NAME;
    EXPECT_EQ(res.exported, (std::vector<std::string>{(out / "cube.3mf").string(), (out / "cube_STL.3mf").string(),
                                                      (out / "splits_cube" / "a.3mf").string(),
                                                      (out / "splits_cube" / "b.3mf").string()}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.front()), 0);
    // The closing report has the full count and an empty name.
    EXPECT_EQ(reports.back(), std::make_tuple(4, 4, std::string()));

    // The untouched import goes out verbatim and opens again with the same paint.
    const std::vector<std::string> table = strings_of(w->table);
    const Reimported cube = reimport(out / "cube.3mf");
    ASSERT_TRUE(cube.table);
    EXPECT_EQ(strings_of(*cube.table), table);
    EXPECT_EQ(cube.table->faces.rows(), w->table.faces.rows());

    // Whole faces keep their rows' strings.
    const Reimported a = reimport(out / "splits_cube" / "a.3mf");
    ASSERT_TRUE(a.table);
    EXPECT_EQ(strings_of(*a.table), std::vector<std::string>(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(w->half)));

    // Halves of a one-colour row keep that colour; halves of a painted tree keep some of its states.
    const Reimported b = reimport(out / "splits_cube" / "b.3mf");
    ASSERT_TRUE(b.table);
    const std::vector<std::string> halves = strings_of(*b.table);
    ASSERT_EQ(halves.size(), 2 * w->cut);
    for (std::size_t h = 0; h < halves.size(); ++h) {
        // Halves come in pairs, so half h belongs to row half + h / 2: halves 4 and 5 both come
        // from row half + 2.
        const std::string& parent = table[w->half + h / 2];
        const auto leaves = paint::decode_leaves_uv(parent);
        if (leaves.size() == 1) {
            EXPECT_EQ(halves[h], parent) << h;
            continue;
        }
        // The check runs one way: a half may miss states that lie on the other side of the cut,
        // but it must not gain one that its parent lacks.
        std::set<int> parent_states, half_states;
        for (const auto& l : leaves) parent_states.insert(l.state);
        for (const auto& l : paint::decode_leaves_uv(halves[h])) half_states.insert(l.state);
        for (int s : half_states) EXPECT_TRUE(parent_states.count(s)) << h;
    }

    // Settings of the exact package name the base filament.
    EXPECT_TRUE(test::zip_entry(out / "cube.3mf", "Metadata/model_settings.config"));
    EXPECT_FALSE(fs::exists(out / "_backup"));
    EXPECT_FALSE(fs::exists(out / ".tenons"));
}

// The cancel callback says yes from the start, so the run must stop before it writes a package.
// Regular files are counted, because an empty export folder is acceptable.
TEST(WorkzoneExport, CancelWritesNothing) {
    const auto w = painted_workzone("export_cancel");
    if (!w) GTEST_SKIP() << "shared data absent";
    int reports = 0;
    const ExportResult res = export_workzone_to_3mf(
        w->root, [&](int, int, const std::string&, int) { ++reports; }, [] { return true; }, {}, 3);
    EXPECT_TRUE(res.cancelled);
    EXPECT_TRUE(res.exported.empty());
    EXPECT_EQ(reports, 1) << "the first report only, never (total, total)";
    std::size_t files = 0;
    if (fs::exists(w->root / EXPORT_DIR_NAME))
        for (const auto& e : fs::recursive_directory_iterator(w->root / EXPORT_DIR_NAME)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

TEST(WorkzoneExport, EmptyWorkzoneAndTenonTotals) {
    const fs::path root = test::scratch_dir("export_tenons");
    int reports = 0;
    ExportResult res = export_workzone_to_3mf(root, [&](int, int, const std::string&, int) { ++reports; });
    EXPECT_TRUE(res.exported.empty());
    EXPECT_FALSE(res.cancelled);
    // With nothing to export, not even the opening report is sent.
    EXPECT_EQ(reports, 0);

    geom::IndexedMesh tenon;
    Eigen::MatrixX3i f;
    quad_strip(tenon.V, f, 2);
    tenon.F = f;
    fs::create_directories(root / "_tenon_used");
    fs::create_directories(root / "splits_x" / "_tenon_used");
    fs::create_directories(root / EXPORT_DIR_NAME / "_tenon_used");
    // The number after " x" is a count, and counts for the same tenon are added across folders: 4
    // at the root and 12 in splits_x make x16. The file without a suffix adds nothing to the sum.
    io::write_stl(root / "_tenon_used" / "default_tenon_10 x4.stl", tenon);
    io::write_stl(root / "splits_x" / "_tenon_used" / "default_tenon_10 x12.stl", tenon);
    io::write_stl(root / "splits_x" / "_tenon_used" / "default_tenon_10.stl", tenon);
    // This stands for the package of an earlier run with an outdated total. Its name differs from
    // the new one, so it would not be overwritten and has to be removed.
    std::ofstream(root / EXPORT_DIR_NAME / "_tenon_used" / "default_tenon_10 x12.3mf") << "old";
    res = export_workzone_to_3mf(root);
    EXPECT_EQ(res.exported, (std::vector<std::string>{(root / EXPORT_DIR_NAME / "_tenon_used" / "default_tenon_10 x16.3mf").string()}));
    EXPECT_FALSE(fs::exists(root / EXPORT_DIR_NAME / "_tenon_used" / "default_tenon_10 x12.3mf"));
}

// One package from each of the three writers goes through the same checks: a single model part,
// declared in the content types and reached from the root relationship, whose one build item
// refers to object 1.
TEST(ColoredWriters, PackagesFollowTheCoreRules) {
    const fs::path dir = test::scratch_dir("writers_rules");
    Eigen::MatrixX3d p;
    Eigen::MatrixX3i f;
    quad_strip(p, f, 2);
    _write_3mf_plain(p, f, dir / "plain.3mf");
    _write_3mf_colored(p, f, {kRed, kGreen}, dir / "colour.3mf");
    _write_3mf_exact_paint(p, f, {"4", ""}, 1, {kRed}, dir / "exact.3mf");
    for (const char* name : {"plain.3mf", "colour.3mf", "exact.3mf"}) {
        const fs::path pkg = dir / name;
        const auto names = test::zip_entry_names(pkg);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".model"); }), 1)
            << name;
        // value_or turns a missing part into empty text, so the searches below fail as ordinary
        // expectations.
        const std::string types = test::zip_entry(pkg, "[Content_Types].xml").value_or("");
        EXPECT_NE(types.find(R"(Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml")"),
                  std::string::npos);
        EXPECT_NE(types.find(R"(Extension="rels")"), std::string::npos);
        const std::string rels = test::zip_entry(pkg, "_rels/.rels").value_or("");
        EXPECT_NE(rels.find(R"(Target="/3D/3dmodel.model")"), std::string::npos);
        EXPECT_NE(rels.find("http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"), std::string::npos);
        const std::string model = *test::zip_entry(pkg, "3D/3dmodel.model");
        EXPECT_TRUE(model.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?>)")) << name;
        EXPECT_TRUE(well_formed(model)) << name;
        EXPECT_NE(model.find(R"(<object id="1")"), std::string::npos);
        EXPECT_NE(model.find(R"(<item objectid="1"/>)"), std::string::npos);
        EXPECT_NO_THROW(reimport(pkg)) << name;
    }
}
