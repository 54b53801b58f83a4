/*
 * Checks how a run's figures become a price and how results reach the disk. compute_pricing turns
 * slicing totals, a join count and the settings into cost lines; build_result puts these with the
 * Workzone record into one JSON object, which write_result saves in the Workzone folder. The same
 * object can then go to update_batch or BatchFile, which merge it into quotation_batch.json in the
 * job folder above. Tests that need a Workzone start from a bare record holding names, paths and a
 * start time.
 */
#include "quotation/result_files.hpp"

#include "core/json_io.hpp"

#include "file_text.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Grams and seconds go in, while prices are per kilogram and per hour, so the expected costs
// divide by 1000 and 3600. The zero defaults suit a status that brings no figures, such as failed
// or skipped.
SlicingTotals totals(const std::string& status, double grams = 0, double seconds = 0, int failed = 0) {
    return SlicingTotals{status, grams, seconds, failed};
}

TEST(QuotationPricing, WorkedExampleGivesASellingPriceOf71_50) {
    QuotationSettings s;
    s.material_price_per_kg = 20.0;
    s.machine_rate_per_hour = 1.0;
    s.join_fee = 5.0;
    s.margin_percent = 10.0;
    // 1250 g at 20 per kg is 25, 36000 s are 10 hours at 1, and 6 joins at 5 are 30: 65 together,
    // plus 10 % gives 71.5. The last argument, the slicer profile's price, is empty, so the
    // material price can only come from the settings.
    const Json p = pricing_to_json(compute_pricing(totals("done", 1250.0, 36000.0), 6, s, std::nullopt));
    EXPECT_EQ(p["material_cost"], 25.0);
    EXPECT_EQ(p["machine_cost"], 10.0);
    EXPECT_EQ(p["assembly_cost"], 30.0);
    EXPECT_EQ(p["subtotal"], 65.0);
    EXPECT_EQ(p["margin"], 6.5);
    EXPECT_EQ(p["selling_price"], 71.5);
    EXPECT_EQ(p["material_price_source"], "settings");
    EXPECT_EQ(p["complete"], true);
    EXPECT_TRUE(p["notes"].empty());
    std::vector<std::string> keys;
    for (const auto& [key, value] : p.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"currency", "complete", "material_g", "material_price_per_kg",
                                              "material_price_source", "material_cost", "print_hours",
                                              "machine_rate_per_hour", "machine_cost", "join_count", "join_fee",
                                              "assembly_cost", "setup_fee", "misc_fee", "subtotal", "margin_percent",
                                              "margin", "selling_price", "notes"}));
}

TEST(QuotationPricing, LinesFollowWhatTheRunKnows) {
    QuotationSettings s;
    s.setup_fee = 12.0;
    s.misc_fee = 3.0;
    s.join_fee = 5.0;

    // No slicing result: only assembly and fixed fees.
    for (const std::optional<SlicingTotals>& none : {std::optional<SlicingTotals>{}, std::optional(totals("failed")),
                                                      std::optional(totals("skipped"))}) {
        // A price of 30 per kg is on offer, yet without a weight the material line stays empty
        // rather than 0. An absent result and the statuses failed and skipped count the same: 2
        // joins at 5, plus the fees 12 and 3, make 25.
        const Pricing p = compute_pricing(none, 2, s, 30.0);
        EXPECT_FALSE(p.material_cost);
        EXPECT_FALSE(p.machine_cost);
        EXPECT_FALSE(p.complete);
        EXPECT_DOUBLE_EQ(p.subtotal, 10.0 + 12.0 + 3.0);
        EXPECT_EQ(p.notes.front(), "no slicing result: material and machine lines are empty");
    }

    // Partial slicing: figures from what was sliced, the note names the failed pieces.
    s.material_price_per_kg = 10.0;
    // 500 g at 10 per kg is 5; 7200 s are 2 hours at the default rate of 1. Both lines have
    // figures, but the 2 failed pieces keep `complete` false.
    Pricing p = compute_pricing(totals("partial", 500.0, 7200.0, 2), 0, s, std::nullopt);
    EXPECT_DOUBLE_EQ(*p.material_cost, 5.0);
    EXPECT_DOUBLE_EQ(*p.machine_cost, 2.0);
    EXPECT_FALSE(p.complete);
    EXPECT_NE(std::find(p.notes.begin(), p.notes.end(), "2 piece(s) not sliced: material and machine are under-estimated"),
              p.notes.end());

    // The profile's price when the settings have none.
    s.material_price_per_kg = 0.0;
    p = compute_pricing(totals("done", 1000.0, 3600.0), 0, s, 24.99);
    EXPECT_EQ(*p.material_price_source, "slicer profile");
    EXPECT_DOUBLE_EQ(*p.material_cost, 24.99);
    EXPECT_TRUE(p.complete);

    // No price anywhere: the machine line alone, not complete.
    p = compute_pricing(totals("done", 1000.0, 3600.0), 0, s, std::nullopt);
    EXPECT_FALSE(p.material_cost);
    EXPECT_DOUBLE_EQ(*p.machine_cost, 1.0);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.notes.back(), "no material price: set it in the Quotation configuration or in the slicer profile");

    // A machine rate of 0 prices the machine at 0, not at nothing.
    s.machine_rate_per_hour = 0.0;
    p = compute_pricing(totals("done", 1000.0, 3600.0), 0, s, 20.0);
    ASSERT_TRUE(p.machine_cost);
    EXPECT_EQ(*p.machine_cost, 0.0);
}

TEST(QuotationPricing, FailureBlockHoldsOnlyTheNote) {
    const Json p = pricing_failure_json("boom");
    EXPECT_EQ(p.dump(), R"({"complete":false,"notes":["pricing failed: boom"]})");
}

TEST(QuotationTenon, QuantityAndSparesComeFromTheFileName) {
    struct Case {
        const char* name;
        long long quantity, with_spares;
    };
    for (const Case& c : {Case{"default_tenon_10 x14.stl", 14, 16}, Case{"default_tenon_10 x30.stl", 30, 33},
                          Case{"default_tenon_10 X1.STL", 1, 3}, Case{"default_tenon_10.stl", 0, 0},
                          Case{"tenon_x14.stl", 0, 0}, Case{"x236.stl", 236, 236 + 24}}) {
        // The count is a number after an x, in either case, that stands as a word of its own
        // before the extension: after a space it counts, and so does a name that is only x236, but
        // in tenon_x14 the x follows an underscore and the result is 0.
        EXPECT_EQ(tenon_quantity_from_name(c.name), c.quantity) << c.name;
        // The spares fit a tenth rounded up, with at least 2: 14 gets 2, 30 gets 3, 1 gets 2 and
        // 236 gets 24. A quantity of 0 stays 0 and gets no spares.
        EXPECT_EQ(quantity_with_spares(c.quantity), c.with_spares) << c.name;
    }
}

TEST(QuotationResult, SettingsBlockTakesTheProjectValues) {
    const Json project = Json::parse(R"({"stl_path": "m.stl", "x_size": 300, "y_size": "wide", "z_size": 100,
        "printer_brand": "Acme", "printer_size": [256, 256, 256], "tenon_template": {"pyr_base": 12},
        "lap_joint": "no", "equal_pieces": 1, "optimize": {"enabled": true, "swap": 0}})");
    const Json b = settings_block_from_project(project);
    EXPECT_EQ(b["cut_size_mm"].dump(), "[300,null,100]");
    EXPECT_EQ(b["printer"].dump(), R"({"brand":"Acme","model":null,"size_mm":[256,256,256]})");
    EXPECT_EQ(b["tenon_mode"], "female_female");
    EXPECT_EQ(b["tenon_template"]["pyr_base"], 12);
    // Text is not taken for yes or no here, so lap_joint becomes null, while the numbers 1 and 0
    // below turn into true and false and the absent `centered` into false.
    EXPECT_TRUE(b["lap_joint"].is_null());
    EXPECT_EQ(b["equal_pieces"], true);
    EXPECT_EQ(b["optimize"].dump(), R"({"enabled":true,"centered":false,"swap":false})");
}

// A Workzone just after opening, with no analysis and no slicing in it. Its name is the last
// folder of the path, and the job folder is the one above, where the batch file goes.
WorkzoneRecord opened_record(const fs::path& wz) {
    WorkzoneRecord r;
    r.workzone = wz.filename().string();
    r.workzone_path = wz;
    r.job_folder = wz.parent_path();
    r.started_at = "2026-10-01T14:03:12";
    return r;
}

TEST(QuotationResult, WorkzoneThatFailedWhileOpeningHasAnEmptyResult) {
    const fs::path wz = test::scratch_dir("quotation_result_failed") / "job" / "a";
    fs::create_directories(wz);
    QuotationSettings s;
    s.setup_fee = 7.0;
    s.misc_fee = 1.5;
    const Json r = build_result(opened_record(wz), false, std::string("no .mcl project file in the Workzone"), s, "1.5.0 Linux");
    EXPECT_EQ(r["format"], "morcela-quotation-result");
    EXPECT_EQ(r["status"], "failure");
    EXPECT_EQ(r["reason"], "no .mcl project file in the Workzone");
    EXPECT_TRUE(r["settings"].is_null());
    EXPECT_EQ(r["piece_count"], 0);
    EXPECT_TRUE(r["pieces"].empty());
    // r is const, so operator[] cannot add a missing key; reading one that is absent would be
    // undefined. The keys must therefore exist, with null for what is not known.
    for (const char* key : {"model_size_mm", "total_volume_mm3", "join_count", "tenon_sockets", "print_folder",
                            "pictures_folder", "overview_picture", "fit_limit_mm", "slicing", "tenon", "report_pdf"})
        EXPECT_TRUE(r[key].is_null()) << key;
    EXPECT_TRUE(r["pieces_not_fitting"].empty());
    EXPECT_TRUE(r["analysis_errors"].empty());
    // Fixed fees are priced even for a failure: 7 + 1.5 = 8.5. The join count that is null above
    // is priced as 0.
    EXPECT_EQ(r["pricing"]["subtotal"], 8.5);
    EXPECT_EQ(r["pricing"]["join_count"], 0);

    ASSERT_TRUE(write_result(wz, r));
    EXPECT_EQ(core::load_json(wz / "quotation_result.json"), r);
}

TEST(QuotationResult, ReportFailureIsListedWithoutChangingTheStatus) {
    const fs::path wz = test::scratch_dir("quotation_result_pdf") / "a";
    QuotationSettings s;
    int calls = 0;
    const ReportWriter failing = [&](const Json&) -> std::string {
        ++calls;
        throw std::runtime_error("no fonts");
    };
    Json r = build_result(opened_record(wz), true, std::nullopt, s, "v", failing);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r["status"], "success");
    EXPECT_TRUE(r["report_pdf"].is_null());
    EXPECT_EQ(r["analysis_errors"].back(), "pdf report: no fonts");

    s.write_pdf = false;
    r = build_result(opened_record(wz), true, std::nullopt, s, "v", failing);
    EXPECT_EQ(calls, 1) << "write_pdf off writes no report";
    EXPECT_TRUE(r["report_pdf"].is_null());
}

TEST(QuotationResult, AFailedWriteKeepsThePreviousFileWhole) {
    const fs::path wz = test::scratch_dir("quotation_result_atomic");
    const Json good = Json{{"status", "success"}};
    ASSERT_TRUE(write_result(wz, good));
    const std::string before = test::read_all(wz / "quotation_result.json");
    test::LogCapture log;
    // The byte 0xff never occurs in UTF-8, so the JSON library refuses to turn this into text and
    // throws. write_result reports that as false, and the earlier file must come through
    // unchanged.
    EXPECT_FALSE(write_result(wz, Json{{"reason", std::string("\xff\xfe not UTF-8")}}));
    EXPECT_EQ(test::read_all(wz / "quotation_result.json"), before);
    EXPECT_TRUE(log.any_containing("Quotation: result file could not be written, Workzone skipped"));
    EXPECT_FALSE(write_result(wz / "missing", good));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(wz)) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(QuotationBatch, AWorkzoneProcessedTwiceIsListedOnceAndLast) {
    const fs::path job = test::scratch_dir("quotation_batch_twice");
    const QuotationSettings s;
    Json a = build_result(opened_record(job / "a"), true, std::nullopt, s, "v");
    Json b = build_result(opened_record(job / "b"), false, std::string("x"), s, "v");
    a["piece_count"] = 3;
    update_batch(a, job, s, "v");
    update_batch(b, job, s, "v");
    a["piece_count"] = 4;
    // The second pass for "a" replaces its entry and moves it behind "b". The summary covers the
    // entries now in the list, so pieces is 4 and not 3 + 4.
    const Json batch = update_batch(a, job, s, "v");
    ASSERT_EQ(batch["workzones"].size(), 2u);
    EXPECT_EQ(batch["workzones"][0]["workzone"], "b");
    EXPECT_EQ(batch["workzones"][1]["workzone"], "a");
    EXPECT_EQ(batch["summary"]["workzones"], 2);
    EXPECT_EQ(batch["summary"]["succeeded"], 1);
    EXPECT_EQ(batch["summary"]["failed"], 1);
    EXPECT_EQ(batch["summary"]["pieces"], 4);
    EXPECT_EQ(core::load_json(job / "quotation_batch.json"), batch);
    EXPECT_FALSE(batch["workzones"][1].contains("print_time_s")) << "no slicing, no print time";
    EXPECT_FALSE(batch["workzones"][1].contains("filament_g"));
    EXPECT_TRUE(batch["report_pdf"].is_null());
}

TEST(QuotationBatch, SlicedEntriesCarryTheirTotalsAndAForeignFileIsReplaced) {
    const fs::path job = test::scratch_dir("quotation_batch_foreign");
    test::write_all(job / "quotation_batch.json", "[1, 2, 3]");
    WorkzoneRecord r = opened_record(job / "a");
    r.slicing = SlicingSummary{};
    r.slicing->status = "done";
    r.slicing->total_time_s = 5400.5;
    r.slicing->total_filament_g = 12.345;
    const QuotationSettings s;
    const Json result = build_result(r, true, std::nullopt, s, "v");
    // 5400 s are 1 h 30 min; the half second is not shown in the text but stays in print_time_s.
    EXPECT_EQ(result["slicing"]["total_time_text"], "1h 30m 0s");
    const Json batch = update_batch(result, job, s, "v");
    ASSERT_EQ(batch["workzones"].size(), 1u);
    EXPECT_EQ(batch["format"], "morcela-quotation-batch");
    EXPECT_EQ(batch["workzones"][0]["print_time_s"], 5400.5);
    EXPECT_EQ(batch["workzones"][0]["filament_g"], 12.35);
    EXPECT_EQ(batch["summary"]["filament_g"], 12.35);
}

// Over a run, the summary is written at every Workzone's end while its report is written only
// when the list has doubled, and whole at the end: n Workzones make reports of at most 3n rows,
// and report_pdf names the report only while it lists every entry.
TEST(QuotationBatch, ARunWritesTheSummaryAtEachEndAndItsReportWhenTheListDoubles) {
    const fs::path job = test::scratch_dir("quotation_batch_run");
    QuotationSettings s;
    std::vector<std::size_t> reported;
    // The writer is called before the name of its report is known, so the summary it is given has
    // report_pdf still null.
    BatchFile batch(job, s, "v", [&](const Json& b) {
        EXPECT_TRUE(b["report_pdf"].is_null());
        reported.push_back(b["workzones"].size());
        return std::string("quotation_batch.pdf");
    });
    for (int i = 1; i <= 9; ++i) {
        const Json written = batch.add(build_result(opened_record(job / ("wz" + std::to_string(i))), true, std::nullopt, s, "v"));
        const Json on_disk = core::load_json(job / "quotation_batch.json");
        ASSERT_EQ(on_disk["workzones"].size(), static_cast<std::size_t>(i)) << "a run killed now leaves them listed";
        EXPECT_EQ(on_disk, written);
        // The first add makes a report, so back() has an element from the start. At i = 3 the
        // latest report lists 2 entries, so report_pdf on disk must be null until the list reaches
        // 4.
        const bool current = reported.back() == static_cast<std::size_t>(i);
        EXPECT_EQ(on_disk["report_pdf"].is_null(), !current) << i;
    }
    // With the 9 rows written by flush(), the reports come to 1 + 2 + 4 + 8 + 9 = 24 rows, under
    // the bound of 3 x 9 = 27.
    EXPECT_EQ(reported, (std::vector<std::size_t>{1, 2, 4, 8}));
    batch.flush();
    EXPECT_EQ(reported.back(), 9u);
    EXPECT_EQ(core::load_json(job / "quotation_batch.json")["report_pdf"], "quotation_batch.pdf");
    batch.flush();
    EXPECT_EQ(reported.size(), 5u) << "nothing new, no report";
}

// The summary kept over a run follows the file when someone else changes it: removed, it starts
// again with the next entry; replaced by something foreign, it is replaced; left alone, it is
// not read again.
TEST(QuotationBatch, ARunFollowsTheFileWhenSomeoneElseChangesIt) {
    const fs::path job = test::scratch_dir("quotation_batch_changed");
    const QuotationSettings s;
    BatchFile batch(job, s, "v");
    const auto add = [&](const char* name) {
        return batch.add(build_result(opened_record(job / name), true, std::nullopt, s, "v"))["workzones"].size();
    };
    EXPECT_EQ(add("a"), 1u);
    EXPECT_EQ(add("b"), 2u);
    fs::remove(job / "quotation_batch.json");
    EXPECT_EQ(add("c"), 1u) << "a removed summary starts again";
    test::write_all(job / "quotation_batch.json", "[1, 2, 3, 4]");
    EXPECT_EQ(add("d"), 1u) << "a foreign file is replaced";
    Json outside = core::load_json(job / "quotation_batch.json");
    outside["note"] = "kept";
    outside["workzones"].push_back(Json{{"workzone", "z"}, {"status", "success"}});
    // These have a name and nothing else, so entries are matched by name alone. The file now lists
    // d, z, e, e; adding e takes out both and appends one, leaving 3.
    outside["workzones"].push_back(Json{{"workzone", "e"}});
    outside["workzones"].push_back(Json{{"workzone", "e"}});
    ASSERT_TRUE(core::dump_json(job / "quotation_batch.json", outside, 2));
    EXPECT_EQ(add("e"), 3u) << "listed twice by another writer, once now";
    const Json after = core::load_json(job / "quotation_batch.json");
    EXPECT_EQ(after["note"], "kept") << "other keys stay";
    EXPECT_EQ(after["workzones"].back()["workzone"], "e");
}

}  // namespace
}  // namespace morcela::quotation
