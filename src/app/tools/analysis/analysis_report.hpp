#pragma once

// The PDF report of an analysis: a first page with the facts of the model and the table of
// every defect count, then the pictures of the view, two to a page. The document is built from
// escaped values only and loads nothing but its own in-memory pictures.

#include "analyse/analysis_result.hpp"

#include <QImage>
#include <QString>
#include <QTextDocument>
#include <QUrl>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morcela::tools {

// One defect layer, in display order: key, untranslated label, count field.
struct AnalysisLayerRow {
    const char* key;
    const char* label;
    std::int64_t analyse::AnalysisResult::*count;
};
const std::array<AnalysisLayerRow, 9>& analysis_layer_rows();

struct ReportPicture {
    std::string caption;
    QImage image;
};

struct ReportFacts {
    std::string project;
    std::string file;
    std::string source_path;
    std::string workzone;
    std::string model_size;  // shown in bold when not empty
    std::string version;
    std::string date;        // "%Y-%m-%d %H:%M"
    std::string triangles;   // with thousands separators
    std::int64_t bodies = 0;
    std::string cavity_note;
    std::int64_t total_defects = 0;
    std::string collisions_note;
    bool watertight = false;
    bool no_thickness = false;
    double border_area_ratio = 0.0;
    // Beside closed bodies, the open ones and what the Split does with them; empty otherwise.
    std::string open_bodies_note;
    std::vector<std::pair<std::string, std::int64_t>> layers;  // label, count
};

// The facts of a result; current_file stands in for a missing source path.
ReportFacts report_facts(const analyse::AnalysisResult& result, const std::filesystem::path& workzone,
                         const std::string& version, const std::string& model_size,
                         const std::filesystem::path& current_file);

// "1,234,567".
std::string with_thousands(std::int64_t value);
// " (bodies with 2 cavities, 1 residue)", or empty.
std::string report_cavity_note(std::int64_t cavities, std::int64_t residues);
// The folder's name, "project" when it has none.
std::string report_project_name(const std::filesystem::path& workzone);
// <workzone>/<project>_analysis_report.pdf, or the first free _analysis_report_<n>.pdf (n from 2).
std::filesystem::path report_output_path(const std::filesystem::path& workzone);

// A rich-text document that resolves only the pictures added to it: any other resource,
// such as a local file named by a link, loads as nothing.
class ReportDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;
    // The name of the picture in the document's HTML.
    QUrl add_picture(const QImage& image);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    std::map<QString, QImage> pictures_;
};

// The HTML of the report; picture i is shown from `urls[i]`.
QString report_html(const ReportFacts& facts, const std::vector<ReportPicture>& pictures, const std::vector<QUrl>& urls);

// Writes the PDF (A4, 150 dpi, margins of 15 mm; empty pictures left out) through a temporary
// file; throws std::runtime_error on failure, leaving no file at output.
void write_report_pdf(const std::filesystem::path& output, const ReportFacts& facts,
                      const std::vector<ReportPicture>& pictures);

}  // namespace morcela::tools
