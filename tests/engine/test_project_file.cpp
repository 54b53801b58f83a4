// Project files: members written in order and read back, tolerant reading of odd values,
// refusals of files that are not project files, and paths kept inside the Workzone.
#include "core/project_file.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace morcela;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Gives each member that project_to_json writes a value other than its default, so a member lost
// on the way shows up as a difference. The range test below starts from this project too: it needs
// the values within their ranges, a lap joint present and at least two planes.
core::ProjectData full_project() {
    core::ProjectData p;
    p.stl_path = "vase \xc3\xa8.stl";
    p.size = {300, 250, 120};
    p.printer_index = 3;
    p.printer_brand = "Prusa";
    p.printer_model = "MK4";
    p.printer_size = std::array<int, 3>{250, 210, 220};
    p.planes = {{{0.0, 0.0, 1.0}, {10.5, -2.25, 60.0}}, {{0.6, 0.8, 0.0}, {0.0, 0.15, 1e-05}}};
    p.tenon_mode = core::JointMode::MaleFemale;
    p.lap_joint = core::LapParams{1.5, 3.0, 2.5, 0.2};
    p.tenon_template.kind = core::TenonTemplateKind::custom;
    p.tenon_template.custom_path = "tenons/peg.stl";
    p.tenon_template.pyr_base = 7.5;
    p.morcela_version = "2.4.1";
    p.optimize = core::ProjectOptimize{true, false, true};
    p.equal_pieces = true;
    p.client = {{"name", "Atelier"}, {"ids", {1, 2, 3}}, {"note", nullptr}};
    return p;
}

// ordered_json iterates in insertion order, which is the order of the text; a plain nlohmann::json
// would sort the keys and hide a change of order.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

}  // namespace

TEST(ProjectFile, FullProjectSurvivesTextAndFile) {
    const core::ProjectData project = full_project();
    const std::string text = core::dump_json_text(core::project_to_json(project));
    EXPECT_EQ(core::project_from_json(core::parse_json_text(text)), project);

    const auto path = test::scratch_dir("project_round_trip") / "project.mcl";
    test::write_all(path, text);
    EXPECT_EQ(core::read_project_file(path), project);
}

TEST(ProjectFile, MembersAreWrittenInFileOrder) {
    const ordered_json full = core::project_to_json(full_project());
    EXPECT_EQ(keys(full), (std::vector<std::string>{"stl_path", "x_size", "y_size", "z_size", "printer_index",
                                                     "printer_brand", "printer_model", "printer_size", "planes",
                                                     "tenon_mode", "lap_joint", "tenon_template", "morcela_version",
                                                     "optimize", "equal_pieces", "client"}));
    EXPECT_EQ(keys(full["planes"][0]), (std::vector<std::string>{"normal", "position"}));
    EXPECT_EQ(keys(full["lap_joint"]), (std::vector<std::string>{"d1", "width", "height", "clearance"}));
    EXPECT_EQ(keys(full["tenon_template"]), (std::vector<std::string>{"template", "custom_path", "pyr_base"}));
    EXPECT_EQ(keys(full["optimize"]), (std::vector<std::string>{"enabled", "centered", "swap"}));

    // Optional members left out; printer_size written as zeros; no custom path for a pyramid.
    core::ProjectData plain;
    // A path without the custom kind. The writer goes by the kind, so the template object below
    // holds neither this path nor a base.
    plain.tenon_template.custom_path = "left/over.stl";
    const ordered_json written = core::project_to_json(plain);
    EXPECT_EQ(keys(written), (std::vector<std::string>{"stl_path", "x_size", "y_size", "z_size", "printer_index",
                                                        "printer_brand", "printer_model", "printer_size", "planes",
                                                        "tenon_mode", "tenon_template", "morcela_version"}));
    // printer_size differs from the other unset optional members: lap_joint, optimize and client
    // leave their key out, this one writes three zeros.
    EXPECT_EQ(written["printer_size"], ordered_json::array({0, 0, 0}));
    EXPECT_EQ(written["planes"], ordered_json::array());
    EXPECT_EQ(written["tenon_template"], ordered_json({{"template", "pyramide"}}));
    EXPECT_EQ(core::dump_json_text(written["x_size"]), "0");
}

TEST(ProjectFile, EmptyObjectGivesDefaults) {
    const core::ProjectData read = core::project_from_json(ordered_json::object());
    EXPECT_EQ(read, core::ProjectData{});
    EXPECT_EQ(read.stl_path, "");
    EXPECT_EQ(read.tenon_mode, core::JointMode::FemaleFemale);
    EXPECT_EQ(read.tenon_template.kind, core::TenonTemplateKind::pyramide);
    EXPECT_FALSE(read.printer_size);
    EXPECT_FALSE(read.lap_joint);
    EXPECT_FALSE(read.optimize);
    EXPECT_TRUE(read.client.is_null());
}

TEST(ProjectFile, OddValuesAreReadTolerantly) {
    // expect turns a fresh set of defaults into the project wanted, so a lambda with an empty body
    // says that the odd values left no trace.
    struct Case {
        const char* name;
        const char* json;
        std::function<void(core::ProjectData&)> expect;  // applied to the defaults
    };
    // A bad member falls back to its own default and the others are still read. A lap joint with
    // only d1 good becomes 3.0, 2.0, 2.0 and 0.15, while an empty one counts as not there.
    // printer_size is taken whole or not at all: one string, or one number beyond int, drops all
    // three sizes.
    const std::vector<Case> cases = {
        {"wrong types take defaults",
         R"({"stl_path": 5, "x_size": "300", "y_size": true, "printer_index": [1], "printer_brand": 7,
             "printer_model": {}, "printer_size": "300x300x300", "planes": {"normal": [0, 0, 1]},
             "tenon_mode": 4, "lap_joint": [1, 2], "tenon_template": "custom", "morcela_version": 2.4,
             "optimize": true, "equal_pieces": "yes", "client": null})",
         [](core::ProjectData&) {}},
        {"integers given as floats are rounded",
         R"({"x_size": 300.0, "y_size": 249.6, "z_size": -12.2, "printer_index": 2.0,
             "printer_size": [250.0, 210, 220.4]})",
         [](core::ProjectData& p) {
             // Rounded to the nearest, not cut: 249.6 gives 250 and -12.2 gives -12. parse_dims
             // cuts the sizes in a printer's text instead, so the two can't share a conversion.
             p.size = {300, 250, -12};
             p.printer_index = 2;
             p.printer_size = std::array<int, 3>{250, 210, 220};
         }},
        {"numbers beyond int count as absent",
         R"({"x_size": 1e300, "y_size": 4294967296, "z_size": -3000000000, "printer_size": [1, 2, 1e12]})",
         [](core::ProjectData&) {}},
        {"x_size 0 stays 0", R"({"x_size": 0, "y_size": 10})", [](core::ProjectData& p) { p.size = {0, 10, 0}; }},
        {"printer_size needs 3 numbers", R"({"printer_size": [300, 300]})", [](core::ProjectData&) {}},
        {"printer_size with a string", R"({"printer_size": [300, "300", 300]})", [](core::ProjectData&) {}},
        {"tenon mode in any case", R"({"tenon_mode": "MALE_Female"})",
         [](core::ProjectData& p) { p.tenon_mode = core::JointMode::MaleFemale; }},
        {"every stored tenon mode", R"({"tenon_mode": "lap_joint"})",
         [](core::ProjectData& p) { p.tenon_mode = core::JointMode::LapJoint; }},
        {"no tenons", R"({"tenon_mode": "none"})", [](core::ProjectData& p) { p.tenon_mode = core::JointMode::None; }},
        {"unknown tenon mode is female/female", R"({"tenon_mode": "sideways"})", [](core::ProjectData&) {}},
        {"older custom_filename", R"({"tenon_template": {"template": "custom", "custom_filename": "peg.stl"}})",
         [](core::ProjectData& p) {
             p.tenon_template.kind = core::TenonTemplateKind::custom;
             p.tenon_template.custom_path = "peg.stl";
         }},
        {"custom_path before custom_filename",
         R"({"tenon_template": {"template": "custom", "custom_filename": "old.stl", "custom_path": "new.stl"}})",
         [](core::ProjectData& p) {
             // custom_path wins although it comes second in the text, so the choice goes by key
             // and not by position.
             p.tenon_template.kind = core::TenonTemplateKind::custom;
             p.tenon_template.custom_path = "new.stl";
         }},
        {"unknown template and odd pyr_base", R"({"tenon_template": {"template": "cube", "pyr_base": "8"}})",
         [](core::ProjectData&) {}},
        {"pyr_base kept", R"({"tenon_template": {"pyr_base": 6}})",
         [](core::ProjectData& p) { p.tenon_template.pyr_base = 6.0; }},
        {"lap joint members missing", R"({"lap_joint": {"d1": 3, "height": "tall"}})",
         [](core::ProjectData& p) { p.lap_joint = core::LapParams{3.0, 2.0, 2.0, 0.15}; }},
        {"empty lap joint is none", R"({"lap_joint": {}})", [](core::ProjectData&) {}},
        {"planes with missing or bad members",
         R"({"planes": [{"normal": [0, 0, 1]}, {"position": [1, 2, 3]}, 7, null,
                        {"normal": [1, "a", 0], "position": [1, 2]}, {}]})",
         [](core::ProjectData& p) {
             // Six entries give four planes. 7 and null are no objects and are dropped, which
             // moves the later planes up, while each object gives a plane, even an empty one. A
             // missing vector takes its default, normal (1, 0, 0) or position (0, 0, 0). A
             // position with two numbers is replaced as a whole: [1, 2] gives (0, 0, 0), not (1,
             // 2, 0).
             p.planes = {{{0, 0, 1}, {0, 0, 0}}, {{1, 0, 0}, {1, 2, 3}}, {}, {}};
         }},
        {"optimize booleans", R"({"optimize": {"enabled": true, "swap": 1}, "equal_pieces": true})",
         [](core::ProjectData& p) {
             // swap is the number 1, which does not count as true; centered is missing and reads
             // as false.
             p.optimize = core::ProjectOptimize{true, false, false};
             p.equal_pieces = true;
         }},
        {"client of any type", R"({"client": [1, "two", {"three": 3}]})",
         [](core::ProjectData& p) { p.client = ordered_json::parse(R"([1, "two", {"three": 3}])"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::ProjectData expected;
        c.expect(expected);
        EXPECT_EQ(core::project_from_json(core::parse_json_text(c.json)), expected);
    }
}

TEST(ProjectFile, ClientIsWrittenUnlessNull) {
    core::ProjectData project;
    EXPECT_FALSE(core::project_to_json(project).contains("client"));
    // False, zero and empty, but not null. The writer has to test for null itself; a test for
    // emptiness would lose the empty object.
    for (const ordered_json& client : {ordered_json(false), ordered_json(0), ordered_json::object()}) {
        project.client = client;
        const ordered_json written = core::project_to_json(project);
        ASSERT_TRUE(written.contains("client")) << client;
        EXPECT_EQ(written["client"], client);
    }
}

TEST(ProjectFile, ClientTooDeepToWriteBackIsDropped) {
    // The value sits in depth nested arrays and the project object adds one more level, so the
    // whole text is depth + 1 levels deep. That is why the client is already dropped at
    // MAX_JSON_DEPTH, while MAX_JSON_DEPTH - 1 arrays still fit.
    const auto nested = [](int depth) {
        return R"({"stl_path": "a.stl", "client": )" + std::string(std::size_t(depth), '[') + "0" +
               std::string(std::size_t(depth), ']') + "}";
    };
    // The last depth lies past the read limit as well; the text must still parse and lose only its
    // client.
    for (int depth : {core::MAX_JSON_DEPTH - 1, core::MAX_JSON_DEPTH, core::MAX_JSON_READ_DEPTH + 4}) {
        SCOPED_TRACE(depth);
        const core::ProjectData read = core::project_from_json(core::parse_json_text(nested(depth)));
        EXPECT_EQ(read.stl_path, "a.stl");
        EXPECT_EQ(read.client.is_null(), depth >= core::MAX_JSON_DEPTH);
        // The reason for dropping it: a client kept beyond the writer's depth limit would make a
        // project that opens but can't be saved.
        EXPECT_NO_THROW(core::dump_json_text(core::project_to_json(read)));
    }
}

TEST(ProjectFile, FilesThatAreNotProjectsAreRefused) {
    const auto dir = test::scratch_dir("project_refusals");
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // part of the message
    };
    // Two refusals are told apart: valid JSON that is no object, and bytes that are no JSON. 1e999
    // belongs to the second because no double can hold it, whereas the 1e300 of the tolerant test
    // parses and only its member is passed over. The byte e9 on its own is not valid UTF-8.
    const std::vector<Case> cases = {
        {"array.mcl", "[1, 2, 3]", "not hold a JSON object"},
        {"string.mcl", "\"stl_path\"", "not hold a JSON object"},
        {"text.mcl", "stl_path = body.stl", "not a JSON file"},
        {"truncated.mcl", R"({"stl_path": "body.stl", "planes": [{"normal": [1, 0)", "not a JSON file"},
        {"empty.mcl", "", "not a JSON file"},
        {"overflow.mcl", R"({"x_size": 1e999})", "not a JSON file"},
        {"latin1.mcl", "{\"stl_path\": \"caf\xe9.stl\"}", "not a JSON file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::write_all(path, c.bytes);
        // A try block in place of EXPECT_THROW, because the error's file, message and reason are
        // looked at. An exception of another type leaves the test body and fails it.
        try {
            core::read_project_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& error) {
            EXPECT_EQ(error.file(), path);
            // rfind from position 0 can only match at the very start, so the message has to open
            // with the path.
            EXPECT_EQ(std::string(error.what()).rfind(path.string() + ": ", 0), 0u) << error.what();
            EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
        }
    }
    EXPECT_THROW(core::read_project_file(dir / "missing.mcl"), InputError);
    EXPECT_THROW(core::read_project_file(dir), InputError);
    EXPECT_THROW(core::project_from_json(ordered_json::array()), InputError);
}

TEST(ProjectFile, HugeFileIsRefusedUnread) {
    const auto path = test::scratch_dir("project_huge") / "huge.mcl";
    test::write_all(path, "{");
    ASSERT_EQ(::truncate(path.c_str(), (off_t{64} << 20) + 1), 0);  // sparse
    try {
        core::read_project_file(path);
        ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
        // An open brace followed by zero bytes is no JSON either, so getting the size as the
        // reason shows that it is checked before parsing.
        EXPECT_NE(error.reason().find("64 MiB"), std::string::npos) << error.what();
    }
}

// The same file's JSON object, under the same limits; a file too large says so by its kind.
TEST(ProjectFile, ItsObjectIsReadUnderTheSameLimits) {
    const auto dir = test::scratch_dir("project_json_object");
    test::write_all(dir / "p.mcl", R"({"stl_path": "b.stl", "unknown": [1, {"k": null}]})");
    const ordered_json data = core::read_project_json(dir / "p.mcl");
    EXPECT_EQ(data["unknown"][1]["k"], nullptr) << "kept as it stands";
    test::write_all(dir / "array.mcl", "[1]");
    EXPECT_THROW(core::read_project_json(dir / "array.mcl"), InputError);
    test::write_all(dir / "huge.mcl", "{");
    ASSERT_EQ(::truncate((dir / "huge.mcl").c_str(), (off_t{64} << 20) + 1), 0);
    // The test above catches the same refusal as InputError, so ProjectFileTooLarge has to stay
    // derived from it, and a handler for the narrower type must come first.
    EXPECT_THROW(core::read_project_json(dir / "huge.mcl"), core::ProjectFileTooLarge);
    EXPECT_THROW(core::read_project_file(dir / "huge.mcl"), core::ProjectFileTooLarge);
}

// Values a field of the window cannot hold are named with their range; sizes of 0 or less are
// sizes not set, and a file written by the window has none out of range.
TEST(ProjectFile, ValuesOutOfTheirFieldsRangeAreNamed) {
    EXPECT_TRUE(core::project_range_problems(full_project()).empty());
    EXPECT_TRUE(core::project_range_problems(core::ProjectData{}).empty());
    struct Case {
        const char* what;
        std::function<void(core::ProjectData&)> change;
        const char* problem;  // empty: none
    };
    // The limits themselves are allowed: a base of 300 passes. Zero is judged by member: a cut
    // size of 0 or -3 is passed over as not set, but a printer_size of 0 is reported, because
    // there an empty optional already says not set. Numbers appear in short form, -1e9 as -1e+09,
    // so a change of formatting breaks these texts.
    const std::vector<Case> cases = {
        {"a huge tenon base", [](auto& p) { p.tenon_template.pyr_base = 1e308; }, "pyr_base 1e+308 mm is outside 1 to 300 mm"},
        {"the largest base", [](auto& p) { p.tenon_template.pyr_base = 300.0; }, ""},
        {"a tenon base of 0", [](auto& p) { p.tenon_template.pyr_base = 0.0; }, "pyr_base 0 mm is outside 1 to 300 mm"},
        {"a 1 mm cut", [](auto& p) { p.size = {1, 100, 100}; }, "x_size 1 mm is outside 10 to 2000 mm"},
        {"a 5 m cut", [](auto& p) { p.size = {100, 100, 5000}; }, "z_size 5000 mm is outside 10 to 2000 mm"},
        {"sizes not set", [](auto& p) { p.size = {0, -3, 0}; }, ""},
        {"a printer of 0", [](auto& p) { p.printer_size = std::array<int, 3>{250, 0, 220}; },
         "printer_size 0 mm is outside 1 to 10000 mm"},
        {"a tall lip", [](auto& p) { p.lap_joint->height_mm = 60.0; }, "lap_joint height 60 mm is outside 0.2 to 50 mm"},
        {"a negative clearance", [](auto& p) { p.lap_joint->clearance_mm = -0.1; },
         "lap_joint clearance -0.1 mm is outside 0 to 2 mm"},
        {"a far plane", [](auto& p) { p.planes[1].position[0] = -1e9; },
         "plane position -1e+09 mm is outside -1e+06 to 1e+06 mm"},
    };
    for (const Case& c : cases) {
        core::ProjectData p = full_project();
        c.change(p);
        const auto problems = core::project_range_problems(p);
        if (*c.problem == '\0') {
            // The streamed text is evaluated only when the expectation fails, which is when
            // problems has a first element.
            EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u) << c.what;
            EXPECT_EQ(problems.front(), c.problem) << c.what;
        }
    }
}

TEST(ProjectFile, PathsStayInsideTheWorkzone) {
    const auto root = test::scratch_dir("project_workzone");
    const auto workzone = root / "wz";
    fs::create_directories(workzone / "sub");
    fs::create_directories(root / "outside");
    test::write_all(workzone / "body.stl", "solid");
    // escape leads out of the Workzone, inner stays within it, and wz_link names the Workzone from
    // outside.
    fs::create_directory_symlink(root / "outside", workzone / "escape");
    fs::create_directory_symlink(workzone / "sub", workzone / "inner");
    fs::create_directory_symlink(workzone, root / "wz_link");
    // Results come back with links resolved, so the expected paths are built on the canonical
    // form. canonical throws for a missing path, hence the directories come first.
    const fs::path base = fs::canonical(workzone);

    struct Case {
        std::string value;
        std::optional<fs::path> expected;
    };
    // Links and dots are resolved before the path is compared with the Workzone, so inner/part.stl
    // becomes sub/part.stl and escape/x.stl is refused. The file need not exist; body.stl is the
    // only one written here. ../wz_other begins with the same letters as wz, so the comparison has
    // to go by whole path parts. The last value is given its length, 17, because without it the
    // string would end at the zero byte and read as the accepted body.stl.
    const std::vector<Case> cases = {
        {"body.stl", base / "body.stl"},
        {"sub/body.stl", base / "sub" / "body.stl"},
        {"./sub//body.stl", base / "sub" / "body.stl"},
        {"sub/../body.stl", base / "body.stl"},
        {"inner/part.stl", base / "sub" / "part.stl"},
        {(workzone / "sub" / "x.stl").string(), base / "sub" / "x.stl"},
        {(root / "wz_link" / "body.stl").string(), base / "body.stl"},
        {".", base},
        {"../x.stl", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"a/../../x", std::nullopt},
        {"../wz_other/x.stl", std::nullopt},
        {"escape/x.stl", std::nullopt},
        {"escape", std::nullopt},
        {(root / "outside" / "x.stl").string(), std::nullopt},
        {"", std::nullopt},
        {std::string("body.stl\0/../../x", 17), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(core::resolve_in_workzone(workzone, c.value), c.expected);
    }
    // A Workzone named through a link keeps the same paths.
    EXPECT_EQ(core::resolve_in_workzone(root / "wz_link", "sub/body.stl"), base / "sub" / "body.stl");
    EXPECT_EQ(core::resolve_in_workzone(root / "wz_link", "escape/x.stl"), std::nullopt);
}
