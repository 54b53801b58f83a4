#pragma once

// The PDF reports of Quotation: quotation_report.pdf in a Workzone (overview, quote, assembly guide,
// tenon) and quotation_batch.pdf in the Job folder. Laid out as rich text on A4 pages at 150 pixels
// per inch with a header and a footer on every page. Every value taken from a record is escaped,
// and the only pictures are the Workzone's PNG files loaded into memory: the document never loads a
// file itself.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace morcela::quotation_ui {

inline constexpr const char* REPORT_NAME = "quotation_report.pdf";
inline constexpr const char* BATCH_REPORT_NAME = "quotation_batch.pdf";
inline constexpr int PAGE_DPI = 150;
inline constexpr double MARGIN_MM = 15.0;
inline constexpr double HEADER_MM = 18.0;
inline constexpr double LOGO_HEIGHT_MM = 14.0;
inline constexpr double HEADER_RULE_MM = 16.0;
inline constexpr double FOOTER_MM = 10.0;
inline constexpr double FOOTER_RULE_MM = 3.0;
inline constexpr double RULE_WIDTH_PX = 1.5;
inline constexpr const char* FONT_FAMILY = "Arial";
inline constexpr int TITLE_PT = 18, SECTION_PT = 14, CARD_PT = 12, TEXT_PT = 10, HEADER_PT = 8;
inline constexpr const char* SECTION_COLOR = "#e31e24";
inline constexpr const char* MUTED_COLOR = "#6e6e6e";
inline constexpr const char* RULE_COLOR = "#b4b4b4";
inline constexpr const char* TABLE_LINE_COLOR = "#c8c8c8";
inline constexpr const char* LABEL_BACKGROUND = "#f2f2f2";
inline constexpr const char* WARN_COLOR = "#c00000";
inline constexpr int LABEL_COLUMN_PERCENT = 32;
inline constexpr int CELL_PADDING_PX = 3;
inline constexpr int BLOCK_GAP_PX = 18;
inline constexpr double OVERVIEW_MAX_W_MM = 170.0, OVERVIEW_MAX_H_MM = 115.0;
inline constexpr double PAIR_IMAGE_MM = 86.0;

// Millimetres and points in page pixels, to the nearest integer.
int mm_px(double mm);
int pt_px(double pt);

// Writes quotation_report.pdf into the Workzone (replacing an older one) and gives its name.
// Throws std::runtime_error ("cannot write the PDF: <path>") or what layout and writing raise.
std::string write_workzone_report(const nlohmann::ordered_json& result, const std::filesystem::path& workzone);
// Writes quotation_batch.pdf into the Job folder and gives its name.
std::string write_batch_report(const nlohmann::ordered_json& batch, const std::filesystem::path& job_folder);

// Suggested assembly order: from the largest piece, breadth first along its joins; pieces
// without joins last.
std::vector<int> assembly_order(const nlohmann::ordered_json& pieces);

// The rich text of the reports (for tests): the document text and the pictures it names.
std::string workzone_report_html(const nlohmann::ordered_json& result, const std::filesystem::path& workzone);
std::string batch_report_html(const nlohmann::ordered_json& batch);

}  // namespace morcela::quotation_ui
