// Saved curves in _Spline (numbering, reuse, the PLY and DXF of the polyline, outcomes) and the
// debug side in _spline_debug.
#include "spline/curve_store.hpp"
#include "spline/debug_dump.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkPolyData.h>

#include <fstream>
#include <sstream>

using namespace morcela;
using namespace morcela::spline;
namespace fs = std::filesystem;

namespace {

// Binary mode returns the bytes as stored, which the checks on newlines and file ends rely on.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call.
void touch(const fs::path& p, const std::string& text = "{}") { std::ofstream(p) << text; }

// The line holds the three control points plus one extra point beyond each end, five in all. The
// shift moves just the middle control point and leaves the line alone, which is enough to make a
// different curve.
nlohmann::ordered_json open_state(double shift = 0.0) {
    SplineCurve c;
    c.append_point(Vec3(0, 0, 0));
    c.append_point(Vec3(10 + shift, 5, 0));
    c.append_point(Vec3(20, 0, 0));
    CreationPlane plane;
    return curve_state(c, plane, std::vector<Vec3>{Vec3(-5, 0, 0), Vec3(0, 0, 0), Vec3(10, 5, 0), Vec3(20, 0, 0), Vec3(25, 0, 0)});
}

}  // namespace

TEST(SplineCurveStore, NumbersFollowTheHighestCurveFile) {
    const auto wz = test::scratch_dir("spline_store_numbers");
    const auto folder = *store_root(wz);
    EXPECT_EQ(folder, wz / "_Spline");
    EXPECT_EQ(next_index(folder), 1);
    touch(folder / "spline-001.json");
    touch(folder / "spline-003.json");
    // The next number is the highest plus one, so the gap at 2 is not filled.
    EXPECT_EQ(next_index(folder), 4);
    // Names that are not curve files take no part.
    touch(folder / "spline-01.json");
    // Case counts here: the capital S keeps 9 out of the numbering. The name above is left out
    // because its number has two digits.
    touch(folder / "Spline-009.json");
    touch(folder / "notes.json", R"({"hello": 1})");
    EXPECT_EQ(next_index(folder), 4);
    touch(folder / "spline-004.json");
    fs::remove(folder / "spline-004.json");
    // The number comes from what the folder holds now, with no memory of deleted files, so 4 is
    // given out again.
    EXPECT_EQ(next_index(folder), 4);
    EXPECT_EQ(curve_stem(1000), "spline-1000");
}

TEST(SplineCurveStore, RenamedCurveKeepsItsNumberAndItsFiles) {
    const auto wz = test::scratch_dir("spline_store_renamed");
    const auto first = *save_curve_files(wz, open_state(0.0));
    const auto second = *save_curve_files(wz, open_state(1.0));
    ASSERT_EQ(second.index, 2);
    // The user renames the second curve's JSON; its PLY and DXF stay.
    fs::rename(second.json, wz / "_Spline" / "my curve.json");
    const std::string ply_before = read_all(*second.ply);
    const auto third = *save_curve_files(wz, open_state(2.0));
    EXPECT_EQ(third.index, 3);
    EXPECT_EQ(read_all(*second.ply), ply_before);
    // A PLY left alone also keeps its number.
    fs::remove(third.json);
    fs::remove(*third.dxf);
    // Only spline-003.ply is left of the third curve, and it still pushes the next number to 4.
    EXPECT_EQ(next_index(wz / "_Spline"), 4);
    (void)first;
}

TEST(SplineCurveStore, SavingTheSameCurveReusesItsFile) {
    const auto wz = test::scratch_dir("spline_store_reuse");
    // The first save in an empty folder gets number 1 and the outcome "pending". The counts
    // checked below, 3 and 5, are the control points and line points of open_state().
    const auto a = *save_curve_files(wz, open_state(), fs::path("/models/body.stl"), 0.03);
    EXPECT_TRUE(a.is_new);
    EXPECT_EQ(a.stem, "spline-001");
    const auto data = nlohmann::ordered_json::parse(read_all(a.json));
    EXPECT_EQ(data["outcome"], "pending");
    EXPECT_EQ(data["index"], 1);
    EXPECT_EQ(data["format"], 1);
    EXPECT_EQ(data["source"], "/models/body.stl");
    EXPECT_EQ(data["counts"]["control_points"], 3);
    EXPECT_EQ(data["counts"]["polyline_points"], 5);
    const std::string text = read_all(a.json);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\n \"curve\""), std::string::npos);  // one space per level

    // The outcome is changed before the second save to show that it plays no part in the
    // comparison and is not reset to "pending". The second save also passes no source path, yet
    // finds the same file.
    set_outcome(a.json, "cut: 2 pieces");
    const auto b = *save_curve_files(wz, open_state());
    EXPECT_FALSE(b.is_new);
    EXPECT_EQ(b.json, a.json);
    EXPECT_EQ(nlohmann::ordered_json::parse(read_all(a.json))["outcome"], "cut: 2 pieces");
    // is_new is false in this record, which is what keeps discard_curve_files from deleting a file
    // that an earlier save made.
    discard_curve_files(b);  // a reused record deletes nothing
    EXPECT_TRUE(fs::exists(a.json));

    // The closed flag alone, or one coordinate by its last bit, makes another curve.
    auto closed = open_state();
    closed["curve"]["closed"] = true;
    EXPECT_TRUE(save_curve_files(wz, closed)->is_new);
    auto nudged = open_state();
    // nextafter gives the double just above 10, so a comparison with any tolerance would wrongly
    // reuse the first file.
    nudged["curve"]["points"][1][0] = std::nextafter(10.0, 11.0);
    EXPECT_TRUE(save_curve_files(wz, nudged)->is_new);
}

TEST(SplineCurveStore, PolylineFiles) {
    const auto wz = test::scratch_dir("spline_store_files");
    const auto rec = *save_curve_files(wz, open_state());
    const std::string ply = read_all(*rec.ply);
    // rfind with position 0 can match at the start alone, so this checks how the file begins.
    EXPECT_EQ(ply.rfind("ply\nformat ascii 1.0\ncomment Morcela cut spline\n", 0), 0u);
    // The 8 vertices are 5 line points and 3 control points. The 4 edges join the line points, and
    // the last one, 3 4, shows that those come first in the vertex list.
    EXPECT_NE(ply.find("element vertex 8\n"), std::string::npos);
    EXPECT_NE(ply.find("element edge 4\n"), std::string::npos);
    EXPECT_NE(ply.find("-5.000000 0.000000 0.000000 150 150 150\n"), std::string::npos);
    EXPECT_NE(ply.find("0.000000 0.000000 0.000000 0 180 60\n"), std::string::npos);
    EXPECT_NE(ply.find("20.000000 0.000000 0.000000 30 110 230\n"), std::string::npos);
    EXPECT_EQ(ply.substr(ply.size() - 4), "3 4\n");
    const std::string dxf = read_all(*rec.dxf);
    // In DXF, 66 with 1 announces that vertices follow, and 70 with 8 marks a 3D polyline. The
    // vertices carry the matching flag 32.
    EXPECT_EQ(dxf.rfind("0\nSECTION\n2\nENTITIES\n0\nPOLYLINE\n8\nSPLINE_CUT\n66\n1\n70\n8\n", 0), 0u);
    EXPECT_NE(dxf.find("0\nVERTEX\n8\nSPLINE_CUT\n10\n-5.000000\n20\n0.000000\n30\n0.000000\n70\n32\n"), std::string::npos);
    EXPECT_NE(dxf.find("0\nPOINT\n8\nSPLINE_POINTS\n10\n20.000000\n"), std::string::npos);
    // Control points follow the polyline as POINT entities on their own layer. The last one and
    // the closing records must end the file exactly.
    const std::string tail = "0\nPOINT\n8\nSPLINE_POINTS\n10\n20.000000\n20\n0.000000\n30\n0.000000\n0\nENDSEC\n0\nEOF\n";
    EXPECT_EQ(dxf.substr(dxf.size() - tail.size()), tail);

    // A closed curve has no line: JSON only; a one-point line is grey with no edge.
    auto closed = open_state();
    // With the line gone there is nothing to draw: ply and dxf stay empty, and the JSON counts 0
    // polyline points.
    closed.erase("line");
    closed["curve"]["closed"] = true;
    const auto c = *save_curve_files(wz, closed);
    EXPECT_FALSE(c.ply);
    EXPECT_FALSE(c.dxf);
    EXPECT_EQ(nlohmann::ordered_json::parse(read_all(c.json))["counts"]["polyline_points"], 0);
    // The shift sets this curve apart from the one saved first, so the save writes a new record
    // with its own files.
    auto one = open_state(3.0);
    one["line"] = {{1, 2, 3}};
    const auto o = *save_curve_files(wz, one);
    const std::string oply = read_all(*o.ply);
    EXPECT_NE(oply.find("element edge 0\n"), std::string::npos);
    EXPECT_NE(oply.find("1.000000 2.000000 3.000000 150 150 150\n"), std::string::npos);

    // A new record whose picture was never written loses its three files quietly.
    discard_curve_files(rec);
    EXPECT_FALSE(fs::exists(rec.json));
    EXPECT_FALSE(fs::exists(*rec.ply));
    EXPECT_FALSE(fs::exists(*rec.dxf));
    set_outcome(rec.json, "error");  // deleted meanwhile: logged, nothing written
    EXPECT_FALSE(fs::exists(rec.json));
}

// Curve files to load are bounded before anything is drawn: the file's size, the number of
// points and tangents, finite values within range, a plane.
TEST(SplineCurveStore, CurveFilesBeyondTheBoundsAreRefused) {
    const auto dir = test::scratch_dir("spline_bounds");
    // Makes n rows of x, the row number and 0. The x argument is what pushes a list out of range.
    const auto points = [](std::size_t n, double x = 1.0) {
        auto list = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back({x, double(i), 0.0});
        return list;
    };
    // A valid state by default; passing nullptr leaves a JSON null that long_state later replaces.
    const auto state = [](nlohmann::ordered_json pts, nlohmann::ordered_json tangents) {
        nlohmann::ordered_json curve{{"points", pts}, {"tangents", tangents}, {"closed", false}};
        return nlohmann::ordered_json{{"curve", curve}, {"plane", CreationPlane().to_json()}};
    };
    // The three plane variants start from a valid state and change one thing each, so the refusal
    // can come from that alone.
    auto far_plane = state(points(3), points(3));
    far_plane["plane"]["origin"] = {1e308, 0.0, 0.0};
    auto flat_plane = state(points(3), points(3));
    flat_plane["plane"]["normal"] = {0.0, 0.0, 0.0};
    auto no_plane = state(points(3), points(3));
    no_plane.erase("plane");
    // A state of n points and n tangents written out directly: long lists take long to build
    // as values.
    const auto long_state = [&state](std::size_t n) {
        std::string list = "[";
        // An entry takes 12 characters plus the digits of its index. Two lists of 300000 come to
        // about 10.6 MB, over the 8192 KB limit. Two of 100000 come to about 3.4 MB, so that file
        // passes the size check and is refused for its point count.
        for (std::size_t i = 0; i < n; ++i) list += (i ? ",[1.5," : "[1.5,") + std::to_string(i) + ",0.25]";
        list += "]";
        std::string text = state(nullptr, nullptr).dump();
        // The ordered JSON keeps points before tangents, so the first pass fills the points. The
        // list inserted contains no "null", so the second pass finds the tangents.
        for (int k = 0; k < 2; ++k) text.replace(text.find("null"), 4, list);
        return text;
    };
    // The reason is a fragment looked for in the refusal message, which ties a case to the check
    // it is meant for. The last case, 1e999, does not fit a double, so parsing itself fails and
    // the reason is the one for a file that is no JSON object.
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"300000 points", long_state(300000), "more than the 8192 KB of a curve file"},
        {"100000 points", long_state(100000), "holds 100000 points"},
        {"one tangent too many", state(points(3), points(MAX_CURVE_POINTS + 1)).dump(), "more than the 1000"},
        {"far point", state(points(3, 1e308), points(3)).dump(), "beyond 1000000 mm"},
        {"far tangent", state(points(3), points(3, -1e308)).dump(), "beyond 1000000 mm"},
        {"far plane", far_plane.dump(), "plane lies beyond"},
        {"flat plane", flat_plane.dump(), "not of unit length"},
        {"no plane", no_plane.dump(), "no plane"},
        {"no curve", "{\"plane\": {}}", "no curve"},
        {"not three numbers", state(nlohmann::ordered_json::array({{1, 2}}), nullptr).dump(), "not three numbers"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"overflowing number", "{\"curve\": {\"points\": [[1e999, 0, 0]]}}", "not a JSON object"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / (std::string(c.name) + ".json");
        touch(file, c.text);
        try {
            read_curve_file(file);
            ADD_FAILURE() << c.name << " was read";
        } catch (const CurveFileRefused& e) {
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // At the bounds the file reads.
    touch(dir / "largest.json", state(points(MAX_CURVE_POINTS, -MAX_COORDINATE_MM), points(MAX_CURVE_POINTS)).dump());
    EXPECT_EQ(read_curve_file(dir / "largest.json").curve.size(), int(MAX_CURVE_POINTS));
    const auto saved = save_curve_files(dir, open_state());
    ASSERT_TRUE(saved);
    const CurveFile back = read_curve_file(saved->json);
    EXPECT_EQ(back.curve.size(), 3);
    // The curve part must come back equal to the state that was saved, not just with the same
    // number of points.
    EXPECT_EQ(back.state["curve"], open_state()["curve"]);
}

TEST(SplineDebugDump, CasesOfOneSecondGetTheirOwnFolders) {
    const auto wz = test::scratch_dir("spline_debug");
    const auto root = *debug_root(wz);
    const auto state = open_state();
    const auto last = *save_curve(root, state);
    EXPECT_EQ(last.filename(), LAST_CURVE);
    EXPECT_EQ(*load_curve(last), state);
    // A missing file gives an empty optional here rather than an exception.
    EXPECT_FALSE(load_curve(root / "missing.json"));

    // The mesh is empty but not null, and that is enough for half.vtp to be written. The null
    // intersection leaves no file.
    auto half = vtkSmartPointer<vtkPolyData>::New();
    const auto a = *dump_case(root, "first reason", state, half, nullptr, "");
    // The two dumps follow at once and will usually fall in the same second, so the time alone
    // cannot keep their folders apart.
    const auto b = *dump_case(root, "second reason", std::nullopt, nullptr, nullptr, "line 1\nline 2");
    EXPECT_NE(a, b);
    EXPECT_EQ(read_all(a / "report.txt"), "raison : first reason\n");
    // Details follow the reason after a blank line and are written as given, with no newline
    // added. Empty details, as in the first case, leave out the blank line too.
    EXPECT_EQ(read_all(b / "report.txt"), "raison : second reason\n\nline 1\nline 2");
    EXPECT_TRUE(fs::exists(a / "curve.json"));
    EXPECT_TRUE(fs::exists(a / "half.vtp"));
    EXPECT_FALSE(fs::exists(a / "intersection.vtp"));
    EXPECT_FALSE(fs::exists(b / "curve.json"));
}
