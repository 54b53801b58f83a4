/*
 * Follows planning boxes from creation to output. Boxes come from grid planes through
 * generate_grid_cubes, or straight from bounds; compute_cube_neighbors then fills their neighbour
 * and partner maps in place, and the remaining functions turn them into JSON, a file or log text
 * and back. The maps stay absent until that middle step has run, so tests that read them on fresh
 * boxes call it first. Tests that check messages create a LogCapture before the call they watch
 * and compare its text afterwards.
 */
#include "planning/cubes.hpp"

#include "core/error.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace morcela::planning;
using morcela::test::LogCapture;
using nlohmann::ordered_json;

namespace {

// Builds a plane square to one axis, writing only that axis in normal and position. plane(1, 5)
// has normal[1] = 1 and position[1] = 5. The axis is used directly as an index, so it has to be 0,
// 1 or 2.
GridPlane plane(int axis, double value) {
    GridPlane p;
    p.normal[std::size_t(axis)] = 1.0;
    p.position[std::size_t(axis)] = value;
    return p;
}

// The box must have been through compute_cube_neighbors first. An empty result means no box lies
// across that face, which differs from the whole map being absent. The reference points into the
// box and lives no longer than it does.
const std::optional<std::string>& neighbor(const CubeSpec& box, BoxFace face) {
    EXPECT_TRUE(box.neighbors.has_value());
    return (*box.neighbors)[face];
}

}  // namespace

// Each plane position opens a cell that runs to the next position; the last one on an axis runs on
// by the cell size of that axis. On X the third cell goes from 200 to 200 + 100 = 300, while Y and
// Z have a single plane each and so only a tail cell, 0 to 150 and 0 to 80.
TEST(Cubes, GridWithTailCellsOnEveryAxis) {
    const std::vector<GridPlane> planes{plane(0, 0), plane(0, 100), plane(0, 200), plane(1, 0), plane(2, 0)};
    const auto boxes = generate_grid_cubes(planes, {100, 150, 80});
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].name, "0.0.0");
    EXPECT_EQ(boxes[1].name, "1.0.0");
    EXPECT_EQ(boxes[2].name, "2.0.0");
    EXPECT_EQ(boxes[2].min, (Vec3{200, 0, 0}));
    EXPECT_EQ(boxes[2].max, (Vec3{300, 150, 80}));
    for (const auto& b : boxes) {
        EXPECT_EQ(b.min[1], 0.0);
        EXPECT_EQ(b.max[1], 150.0);
        EXPECT_EQ(b.min[2], 0.0);
        EXPECT_EQ(b.max[2], 80.0);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(b.size[k], b.max[k] - b.min[k]);
            EXPECT_DOUBLE_EQ(b.center[k], (b.max[k] + b.min[k]) / 2);
        }
        // Cutting the grid does not look for neighbours; that is a separate call.
        EXPECT_FALSE(b.neighbors.has_value());
    }
}

TEST(Cubes, GridOrderDuplicatesAndForeignNormals) {
    GridPlane tilted;
    // A unit normal (0.36 + 0.64 = 1) that lies along no axis, so the plane must add no position
    // to X or Y.
    tilted.normal = {0.6, 0.8, 0.0};
    tilted.position = {50, 50, 50};
    GridPlane negative = plane(0, 70);
    // The plane lies square to X but faces backwards, and its position 70 must not turn up among
    // the X positions.
    negative.normal = {-1.0, 0.0, 0.0};
    const std::vector<GridPlane> planes{plane(0, 10), plane(0, 0), plane(0, 10), tilted, negative,
                                        plane(1, 5),  plane(1, 0), plane(2, 0)};
    // Positions come back per axis, sorted and without repeats: X is given as 10, 0, 10 and yields
    // 0, 10, with neither 50 nor 70 added.
    const auto positions = grid_axis_positions(planes);
    EXPECT_EQ(positions[0], (std::vector<double>{0, 10}));
    EXPECT_EQ(positions[1], (std::vector<double>{0, 5}));
    const auto boxes = generate_grid_cubes(planes, {1, 2, 3});
    std::vector<std::string> names;
    for (const auto& b : boxes) names.push_back(b.name);
    // The name holds the X, Y and Z cell indices. X is the outer loop, so both Y cells of column 0
    // come before column 1.
    EXPECT_EQ(names, (std::vector<std::string>{"0.0.0", "0.1.0", "1.0.0", "1.1.0"}));
    EXPECT_EQ(boxes[0].max, (Vec3{10, 5, 3}));
    // The last box is a tail on all three axes: 10 + 1, 5 + 2 and 0 + 3. Box 0 above ends at the
    // next planes on X and Y and has a tail only on Z.
    EXPECT_EQ(boxes[3].max, (Vec3{11, 7, 3}));
}

TEST(Cubes, GridNeedsEveryAxisAndSaneTailSizes) {
    // Without a plane on Z there is no cell at all, even though a Z size is given.
    EXPECT_TRUE(generate_grid_cubes({plane(0, 0), plane(1, 0)}, {1, 1, 1}).empty());
    EXPECT_TRUE(generate_grid_cubes(std::vector<GridPlane>{}, {1, 1, 1}).empty());
    // A missing or broken cell size falls back to 1 mm.
    const auto boxes = generate_grid_cubes({plane(0, 0), plane(1, 0), plane(2, 0)}, {0.0, -4.0, std::nan("")});
    ASSERT_EQ(boxes.size(), 1u);
    // Zero, a negative number and NaN are each replaced on their own axis, so the box runs from 0
    // to 0 + 1 everywhere.
    EXPECT_EQ(boxes[0].max, (Vec3{1, 1, 1}));
}

TEST(Cubes, NeighboursOfThreeBoxesInARow) {
    std::vector<CubeSpec> boxes{CubeSpec::from_bounds("a", {0, 0, 0}, {10, 10, 10}),
                                CubeSpec::from_bounds("b", {10, 0, 0}, {20, 10, 10}),
                                CubeSpec::from_bounds("c", {20, 0, 0}, {30, 10, 10})};
    compute_cube_neighbors(boxes);
    EXPECT_EQ(neighbor(boxes[1], BoxFace::PositiveX), "c");
    EXPECT_EQ(neighbor(boxes[1], BoxFace::NegativeX), "a");
    EXPECT_EQ(neighbor(boxes[0], BoxFace::NegativeX), std::nullopt);
    EXPECT_EQ(neighbor(boxes[0], BoxFace::PositiveX), "b");
    EXPECT_EQ(neighbor(boxes[2], BoxFace::PositiveX), std::nullopt);
    EXPECT_EQ(neighbor(boxes[2], BoxFace::PositiveY), std::nullopt);
    // The record lists the six faces in their fixed order.
    std::vector<std::string> faces;
    // The ordered JSON type keeps keys as they were inserted, which makes the order of the faces
    // testable.
    const ordered_json record = cube_to_dict(boxes[0]);
    for (const auto& item : record["partners"].items()) faces.push_back(item.key());
    EXPECT_EQ(faces, (std::vector<std::string>{"positiveX", "negativeX", "positiveY", "negativeY", "positiveZ",
                                               "negativeZ"}));
    // A face with nothing across it still has a partners entry, an empty list, where neighbors
    // holds an empty optional.
    EXPECT_TRUE((*boxes[0].partners)[BoxFace::NegativeX].empty());
}

// The face of "big" at x = 10 spans y from 0 to 20. "low" covers 0 to 10 of it and "high" 10 to
// 20, so both are partners, in the order of the box list.
TEST(Cubes, PartnersListEveryBoxAcrossAFace) {
    std::vector<CubeSpec> boxes{CubeSpec::from_bounds("big", {0, 0, 0}, {10, 20, 10}),
                                CubeSpec::from_bounds("low", {10, 0, 0}, {20, 10, 10}),
                                CubeSpec::from_bounds("high", {10, 10, 0}, {20, 20, 10})};
    compute_cube_neighbors(boxes);
    EXPECT_EQ((*boxes[0].partners)[BoxFace::PositiveX], (std::vector<std::string>{"low", "high"}));
    // neighbors has room for one name per face; of the two partners it holds the one that comes
    // later in the list.
    EXPECT_EQ(neighbor(boxes[0], BoxFace::PositiveX), "high");
    // Stacked boxes of the same column share their Y faces.
    EXPECT_EQ(neighbor(boxes[1], BoxFace::PositiveY), "high");
    EXPECT_EQ(neighbor(boxes[2], BoxFace::NegativeY), "low");
    // Recomputing replaces the earlier maps.
    boxes.pop_back();
    compute_cube_neighbors(boxes);
    // With "high" gone from the list, a name left over from the first run would show up here.
    EXPECT_EQ((*boxes[0].partners)[BoxFace::PositiveX], (std::vector<std::string>{"low"}));
}

TEST(Cubes, TouchingRules) {
    // One placement of a second box beside the fixed box a, with the expected answer; the text
    // labels a failure.
    struct Case {
        const char* what;
        CubeSpec b;
        bool neighbours;
    };
    const CubeSpec a = CubeSpec::from_bounds("a", {0, 0, 0}, {10, 10, 10});
    // Neighbours need faces that meet within a small tolerance and overlap with real area on the
    // other two axes. The tolerance lies between the 5e-7 gap that passes and the 1e-5 gap that
    // fails. In "edge only" the X faces meet at 10, but the Y ranges 0 to 10 and 10 to 20 share
    // just a line. In "partly shared face" the common patch from 5 to 10 on Y and Z is enough.
    const std::vector<Case> cases{
        {"edge only", CubeSpec::from_bounds("b", {10, 10, 0}, {20, 20, 10}), false},
        {"corner only", CubeSpec::from_bounds("b", {10, 10, 10}, {20, 20, 20}), false},
        {"gap 5e-7", CubeSpec::from_bounds("b", {10 + 5e-7, 0, 0}, {20, 10, 10}), true},
        {"gap 1e-5", CubeSpec::from_bounds("b", {10 + 1e-5, 0, 0}, {20, 10, 10}), false},
        {"partly shared face", CubeSpec::from_bounds("b", {10, 5, 5}, {20, 30, 30}), true},
    };
    for (const auto& c : cases) {
        std::vector<CubeSpec> boxes{a, c.b};
        compute_cube_neighbors(boxes);
        // The relation is checked from both boxes, since each one carries its own map.
        EXPECT_EQ(neighbor(boxes[0], BoxFace::PositiveX).has_value(), c.neighbours) << c.what;
        EXPECT_EQ(neighbor(boxes[1], BoxFace::NegativeX).has_value(), c.neighbours) << c.what;
    }
}

TEST(Cubes, DictionaryKeysAndOptionalFields) {
    CubeSpec box = CubeSpec::from_bounds("1.2.3", {0, 0, 0}, {1, 2, 4});
    // Zero is a set value here, not a missing one, so the key must still be written.
    box.inner_cap_probe_delta = 0.0;
    box.lap_rects[BoxFace::PositiveX] = {{0.0, 1.0, 0.0, 2.0}};
    std::vector<CubeSpec> list{box};
    compute_cube_neighbors(list);
    const ordered_json d = cube_to_dict(list[0]);
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "min", "max", "size", "center", "neighbors", "partners",
                                              "inner_cap_probe_delta", "lap_rects"}));
    EXPECT_EQ(d["inner_cap_probe_delta"], 0.0);
    // The JSON form of a face without a neighbour is false, not null or a missing key.
    EXPECT_EQ(d["neighbors"]["positiveX"], false);
    EXPECT_EQ(d["partners"]["negativeZ"], ordered_json::array());
    EXPECT_EQ(d["center"], ordered_json({0.5, 1.0, 2.0}));

    const ordered_json plain = cube_to_dict(CubeSpec::from_bounds("p", {0, 0, 0}, {1, 1, 1}));
    // Just name, min, max, size and center: optional fields that were not set leave no key behind.
    EXPECT_EQ(plain.size(), 5u);

    // A dictionary keeps the fixed keys and neighbors, nothing else.
    ordered_json older = d;
    older["extra"] = 3;
    // Given a dictionary instead of a CubeSpec, the call filters keys: it drops partners and
    // lap_rects although the other overload wrote them.
    const ordered_json back = cube_to_dict(older);
    EXPECT_TRUE(back.contains("neighbors"));
    EXPECT_FALSE(back.contains("partners"));
    EXPECT_FALSE(back.contains("lap_rects"));
    EXPECT_FALSE(back.contains("extra"));
    // A name alone is refused, because the fixed geometry keys are required.
    EXPECT_THROW(cube_to_dict(ordered_json{{"name", "x"}}), morcela::InputError);
}

TEST(Cubes, RecordReadsBackAsTheSameBox) {
    std::vector<CubeSpec> boxes{CubeSpec::from_bounds("a", {0, 0, 0}, {10, 10, 10}),
                                CubeSpec::from_bounds("b", {10, 0, 0}, {20, 10, 10})};
    compute_cube_neighbors(boxes);
    CubeSpec& a = boxes[0];
    a.inner_cap_probe_delta = 2.5;
    // A zone is an outer shell followed by its holes, here one triangle with a smaller triangular
    // hole.
    a.tenon_zones[BoxFace::PositiveX] = std::vector<JointZone>{{{{0, 0}, {5, 0}, {5, 5}}, {{{1, 1}, {2, 1}, {2, 2}}}}};
    a.tenon_zones[BoxFace::NegativeY] = std::vector<JointZone>{};
    a.lap_rects[BoxFace::PositiveX] = {{0.0, 1.0, 0.0, 2.0}};
    a.max_tenons_per_face = 7;
    const CubeSpec back = cube_from_dict(cube_to_dict(a));
    // Comparing the two records covers all written fields at once, but a field the writer dropped
    // would be missing on both sides. The checks below therefore compare the fields themselves.
    EXPECT_EQ(cube_to_dict(back), cube_to_dict(a));
    EXPECT_EQ(back.tenon_zones[BoxFace::PositiveX], a.tenon_zones[BoxFace::PositiveX]);
    EXPECT_TRUE(back.tenon_zones[BoxFace::NegativeY].has_value());  // an empty list places no joint
    EXPECT_FALSE(back.tenon_zones[BoxFace::PositiveY].has_value());
    EXPECT_EQ(back.partners_of(BoxFace::PositiveX), std::vector<std::string>{"b"});
    EXPECT_EQ(back.max_tenons_per_face, 7);
}

TEST(Cubes, RecordReadingIsLenientOnlyWithOptionalEntries) {
    LogCapture log(LogCapture::current_level);
    const ordered_json record = ordered_json::parse(R"({
        "name": "n", "center": [0, 0, 0], "size": [2, 4, 6],
        "neighbors": {"positiveX": true, "negativeX": "m", "positiveY": false, "negativeY": 0, "sideways": "x"},
        "partners": {"positiveZ": ["p", "", 3]},
        "tenon_zones": {"positiveX": "not a list", "negativeX": [{"shell": [[0, 0], [1, 0], [0, 1]]}, {"holes": []}]},
        "lap_rects": {"positiveX": [[0, 1, 0, 1], [0, 1], [0, "a", 1, 2]]}})");
    const CubeSpec box = cube_from_dict(record);
    // The record has no min or max, so the corners are the center minus and plus half the size:
    // sizes 2, 4, 6 around 0 give 1, 2 and 3 on either side.
    EXPECT_EQ(box.min, (Vec3{-1, -2, -3}));
    EXPECT_EQ(box.max, (Vec3{1, 2, 3}));
    EXPECT_TRUE(box.has_neighbor(BoxFace::PositiveX));  // true: a box without a name
    EXPECT_TRUE(box.partners_of(BoxFace::PositiveX).empty());
    // partners has no list for this face, so the name under neighbors serves as its single
    // partner.
    EXPECT_EQ(box.partners_of(BoxFace::NegativeX), std::vector<std::string>{"m"});
    EXPECT_FALSE(box.has_neighbor(BoxFace::PositiveY));
    EXPECT_FALSE(box.has_neighbor(BoxFace::NegativeY));
    // The empty name is dropped and the number 3 is turned into text.
    EXPECT_EQ(box.partners_of(BoxFace::PositiveZ), (std::vector<std::string>{"p", "3"}));
    // A value of the wrong type still counts as set and reads as an empty list, not as an absent
    // one.
    ASSERT_TRUE(box.tenon_zones[BoxFace::PositiveX].has_value());
    EXPECT_TRUE(box.tenon_zones[BoxFace::PositiveX]->empty());
    ASSERT_TRUE(box.tenon_zones[BoxFace::NegativeX].has_value());
    // The second zone has holes but no shell and is left out; the log below names it by its
    // zero-based index 1.
    EXPECT_EQ(box.tenon_zones[BoxFace::NegativeX]->size(), 1u);
    // The row with two numbers and the one holding "a" are dropped; the good row survives.
    EXPECT_EQ(box.lap_rects[BoxFace::PositiveX], (std::vector<LapRect>{{0, 1, 0, 1}}));
    EXPECT_TRUE(log.any_containing("joint zone 1 of negativeX skipped: no shell"));
    EXPECT_EQ(cube_to_dict(box)["neighbors"]["positiveX"], true);

    ordered_json infinite{{"name", "x"}, {"center", {0, 0, 0}}, {"size", {1, 1, 1}}};
    // Set from code because JSON text has no way to write infinity.
    infinite["size"][2] = std::numeric_limits<double>::infinity();
    const ordered_json bad[] = {ordered_json::parse(R"({"center": [0, 0, 0], "size": [1, 1, 1]})"),
                                ordered_json::parse(R"({"name": "x", "center": [0, 0, 0]})"),
                                ordered_json::parse(R"({"name": "x", "min": [0, 0, 0], "max": [1, "a", 1]})"),
                                infinite, ordered_json::array()};
    // In order: no name, no size, a corner holding text, an infinite size, and an array in place
    // of the object.
    for (const auto& j : bad) EXPECT_THROW(cube_from_dict(j), morcela::InputError) << j.dump();
    // A malformed corner names its box once.
    try {
        // The loop above has already shown that this record throws, so the handler is reached.
        cube_from_dict(bad[2]);
    } catch (const morcela::InputError& e) {
        EXPECT_STREQ(e.what(), "box x: box dictionary needs 'max' as 3 numbers");
    }
}

TEST(Cubes, FaceNamesAndFrames) {
    for (BoxFace face : BOX_FACES) {
        EXPECT_EQ(box_face_from_name(face_name(face)), face);
        EXPECT_EQ(opposite(opposite(face)), face);
        EXPECT_NE(is_positive(face), is_positive(opposite(face)));
        const FaceFrame f = face_frame(face);
        EXPECT_EQ(f.fixed_idx, face_axis(face));
        EXPECT_EQ(f.sign, face_sign(face));
        EXPECT_NE(f.u_idx, f.fixed_idx);
        EXPECT_NE(f.v_idx, f.fixed_idx);
        // u and v are the two axes other than the fixed one, in rising order; for a Y face that
        // makes them X (0) and Z (2).
        EXPECT_LT(f.u_idx, f.v_idx);
    }
    EXPECT_EQ(face_frame(BoxFace::NegativeY).u_idx, 0);
    EXPECT_EQ(face_frame(BoxFace::NegativeY).v_idx, 2);
    EXPECT_EQ(opposite(BoxFace::PositiveZ), BoxFace::NegativeZ);
    // The lookup is case sensitive, and an unknown name gives an empty optional instead of
    // throwing.
    EXPECT_FALSE(box_face_from_name("PositiveX").has_value());
    EXPECT_FALSE(box_face_from_name("").has_value());
}

TEST(Cubes, ExportWritesTheListAndRefusesAnEmptyOne) {
    const auto dir = morcela::test::scratch_dir("cubes_export");
    LogCapture log(LogCapture::current_level);
    EXPECT_FALSE(export_cubes_to_json({}, dir / "empty.json"));
    // The refusal comes before the file is opened, so not even an empty file appears.
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.json"));
    EXPECT_TRUE(
        log.any_containing("WARNING:morcela.planning.cubes:No cube structure to export. Use 'Pre Split Part' first."));

    auto boxes = generate_grid_cubes({plane(0, 0), plane(0, 10), plane(1, 0), plane(2, 0)}, {10, 10, 10});
    ASSERT_TRUE(export_cubes_to_json(boxes, dir / "cubes.json"));
    std::ifstream in(dir / "cubes.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = ordered_json::parse(text.str());
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1]["name"], "1.0.0");
    EXPECT_FALSE(parsed[0].contains("neighbors"));
    // Looks at the raw text because parsing would hide the layout: two-space indent, one array
    // number per line, and zero written as 0.0.
    EXPECT_NE(text.str().find("\n  {\n    \"name\": \"0.0.0\",\n    \"min\": [\n      0.0,"), std::string::npos);
    EXPECT_TRUE(
        log.any_containing("INFO:morcela.planning.cubes:Cube data exported to " + (dir / "cubes.json").string()));

    // Neighbours appear once computed on these boxes.
    compute_cube_neighbors(boxes);
    ASSERT_TRUE(export_cubes_to_json(boxes, dir / "cubes.json"));
    // A fresh stream, since the first one has been read to its end; the second export replaced the
    // file instead of adding to it.
    std::ifstream again(dir / "cubes.json");
    EXPECT_EQ(ordered_json::parse(again)[0]["neighbors"]["positiveX"], "1.0.0");

    // A folder that does not exist: false, logged, nothing left behind.
    EXPECT_FALSE(export_cubes_to_json(boxes, dir / "missing" / "cubes.json"));
    EXPECT_TRUE(log.any_containing("ERROR:morcela.planning.cubes:Error exporting cubes to "));
}

TEST(Cubes, LogDumpText) {
    LogCapture log(LogCapture::current_level);
    print_cubes_data(std::vector<CubeSpec>{});
    auto lines = log.captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING:morcela.planning.cubes:No cube structure available. Use 'Pre Split Part' first.\n");

    log.clear();
    // Values picked for rounding to two decimals. 1.005 and 2.675 are stored slightly below their
    // decimal form and print as 1.0 and 2.67. 0.125 is an exact tie and goes to the even digit,
    // 0.12, as does the size 4 - 0.125 = 3.875, printed as 3.88. 1e17 switches to exponent form.
    const std::vector<CubeSpec> boxes{CubeSpec::from_bounds("0.0.0", {0, 12.5, -3.25}, {10.004, 20, 1e17}),
                                      CubeSpec::from_bounds("10.3.2", {1.005, 2.675, 0.125}, {2, 3, 4})};
    print_cubes_data(boxes);
    const std::string rule(80, '=');
    // The text opens with a line break so that the rule starts on a line of its own. Names are
    // padded to line up the colons, and the 40 dashes stand between boxes, not after the last one.
    const std::string expected =
        "INFO:morcela.planning.cubes:\n" + rule + "\nCUBE DATA STRUCTURE (2 cubes)\n" + rule +
        "\nCube 0.0.0  : \n"
        "  - Min    : (0.0, 12.5, -3.25)\n"
        "  - Max    : (10.0, 20.0, 1e+17)\n"
        "  - Size   : (10.0, 7.5, 1e+17)\n"
        "  - Center : (5.0, 16.25, 5e+16)\n" +
        std::string(40, '-') +
        "\nCube 10.3.2 : \n"
        "  - Min    : (1.0, 2.67, 0.12)\n"
        "  - Max    : (2.0, 3.0, 4.0)\n"
        "  - Size   : (1.0, 0.33, 3.88)\n"
        "  - Center : (1.5, 2.84, 2.06)\n" +
        rule + "\nTotal: 2 cubes generated and ready to use\n" + rule + "\n\n";  // the sink adds the line end
    lines = log.captured();
    // The whole dump is a single log message, so its lines cannot be split up by other output.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);

    // Box dictionaries give the same text.
    log.clear();
    std::vector<ordered_json> dicts;
    for (const auto& b : boxes) dicts.push_back(cube_to_dict(b));
    print_cubes_data(dicts);
    lines = log.captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
}
