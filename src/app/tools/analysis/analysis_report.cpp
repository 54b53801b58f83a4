/*
 * Turns one analysis result and a set of captured pictures into a PDF report. The numbers and
 * texts are first gathered into plain facts, the facts and picture addresses then become one HTML
 * string, and a text document lays that string out and prints it. Pictures travel beside the HTML:
 * the document holds them in memory under made-up addresses, so they must be registered before the
 * HTML that names them is set. The PDF is completed in a buffer and goes to the output path only
 * at the end.
 */
#include "tools/analysis/analysis_report.hpp"

#include "analyse/bodies.hpp"
#include "core/atomic_file.hpp"
#include "tools/analysis/analysis_display.hpp"

#include <QBuffer>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <QVariant>

#include <QAbstractTextDocumentLayout>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace morcela::tools {

namespace fs = std::filesystem;
using analyse::AnalysisResult;

// The order here is the order of the rows in the report's summary table. Each count is a pointer
// to a member, so the table holds no numbers itself and is applied to a result with r.*row.count.
const std::array<AnalysisLayerRow, 9>& analysis_layer_rows() {
    static const std::array<AnalysisLayerRow, 9> rows{{
        {"bodies", "Bodies", &AnalysisResult::component_count},
        {"open_edges", "Holes / open edges", &AnalysisResult::open_edge_count},
        {"non_manifold", "Non-manifold / internal", &AnalysisResult::non_manifold_count},
        {"pinched", "Pinched points", &AnalysisResult::pinched_count},
        {"self_intersections", "Self-intersections", &AnalysisResult::self_intersection_count},
        {"si_segments", "Crossings", &AnalysisResult::self_intersection_pair_count},
        {"foldovers", "Potential foldovers", &AnalysisResult::foldover_count},
        {"overlaps", "Overlapping faces", &AnalysisResult::overlap_count},
        {"collisions", "Body collisions", &AnalysisResult::collision_point_count},
    }};
    return rows;
}

// Works on the digits as text, so the most negative value needs no negation. A comma goes in
// wherever the digits still to come are a multiple of three: 1234567 gives "1,234,567". Starting
// after the sign, and skipping the first digit, keeps 123456 from becoming ",123,456" and -123456
// from becoming "-,123,456".
std::string with_thousands(std::int64_t value) {
    const std::string digits = std::to_string(value);
    const std::size_t sign = value < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    for (std::size_t i = sign; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The text starts with a space because it is appended straight to the body count: 2 cavities and 1
// residue give " (bodies with 2 cavities, 1 residue)". Zero for both gives an empty string, so the
// count stands alone.
std::string report_cavity_note(std::int64_t cavities, std::int64_t residues) {
    std::vector<std::string> parts;
    if (cavities == 1) parts.push_back("body with cavity");
    if (cavities > 1) parts.push_back("bodies with " + std::to_string(cavities) + " cavities");
    if (residues == 1) parts.push_back("1 residue");
    if (residues > 1) parts.push_back(std::to_string(residues) + " residues");
    if (parts.empty()) return {};
    std::string note = " (" + parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) note += ", " + parts[i];
    return note + ")";
}

// With a trailing separator, as in "/a/part/", filename() is empty and the parent path "/a/part"
// supplies "part". A bare root has no name either way and falls back to "project".
std::string report_project_name(const fs::path& workzone) {
    auto name = workzone.filename().string();
    if (name.empty()) name = workzone.parent_path().filename().string();  // a trailing separator
    return name.empty() ? "project" : name;
}

// Picks the first name not yet taken, so earlier reports stay: for a folder "part" it tries
// part_analysis_report.pdf, then part_analysis_report_2.pdf, then _3.
fs::path report_output_path(const fs::path& workzone) {
    const auto project = report_project_name(workzone);
    fs::path out = workzone / (project + "_analysis_report.pdf");
    for (int n = 2; fs::exists(out); ++n) out = workzone / (project + "_analysis_report_" + std::to_string(n) + ".pdf");
    return out;
}

// Copies all that the report prints out of the result, so the HTML step needs no access to it.
// current_file is used only when the result carries no source path.
ReportFacts report_facts(const AnalysisResult& r, const fs::path& workzone, const std::string& version,
                         const std::string& model_size, const fs::path& current_file) {
    ReportFacts f;
    f.project = report_project_name(workzone);
    f.file = r.file_name;
    f.source_path = r.source_path ? r.source_path->string() : current_file.string();
    f.workzone = workzone.string();
    f.model_size = model_size;
    f.version = version;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
    f.date = date;
    // Not the sum of the summary table: bodies, pinched points, crossings and overlaps are left
    // out. With 2 open edges, 1 foldover and 3 overlaps the total is 3.
    f.total_defects = r.open_edge_count + r.non_manifold_count + r.self_intersection_count + r.foldover_count +
                      r.collision_point_count;
    f.bodies = r.component_count;
    std::int64_t tris = 0;
    for (const auto& c : r.components) tris += c.faces.rows();
    f.triangles = with_thousands(tris);
    // Only open edges and non-manifold edges decide this; a model with self-intersections can
    // still be reported as watertight.
    f.watertight = r.open_edge_count == 0 && r.non_manifold_count == 0;
    f.collisions_note = r.collisions_skipped ? " (collisions not checked: too many bodies)" : "";
    f.cavity_note = report_cavity_note(r.cavity_count, r.residue_count);
    f.no_thickness = r.no_thickness;
    f.border_area_ratio = r.border_area_ratio;
    if (r.no_thickness) {
        const analyse::OpenBodies open = analyse::open_bodies(r.components);
        // Filled only when some, but not all, bodies are open. Otherwise the note stays empty, and
        // report_html takes that as the sign to describe the whole part as an open surface.
        if (!open.numbers.empty() && int(open.numbers.size()) < open.total) {
            const bool one = open.numbers.size() == 1;
            f.open_bodies_note = std::string(one ? " body " : " bodies ") + body_list(open.numbers).toStdString() +
                                 " of " + std::to_string(open.total) + (one ? " is an open surface" : " are open surfaces") +
                                 " (the closed bodies hold " + volume_percent(open.closed_volume_share).toStdString() +
                                 " % of the volume): the Split cuts " + (one ? "it" : "them") +
                                 " as " + (one ? "it is" : "they are") + ", open, and checks no piece.";
        }
    }
    for (const auto& row : analysis_layer_rows()) f.layers.emplace_back(row.label, r.*row.count);
    return f;
}

// The number is the map's size before insertion, so the first picture gets picture-0 and later
// ones never reuse a name. The returned address has to appear in the HTML unchanged, since
// loadResource looks it up by its text.
QUrl ReportDocument::add_picture(const QImage& image) {
    const QString name = QStringLiteral("morcela-report:picture-%1").arg(pictures_.size());
    pictures_[name] = image;
    return QUrl(name);
}

// Qt calls this during layout for resources it does not already hold. An unknown name yields an
// invalid QVariant.
QVariant ReportDocument::loadResource(int type, const QUrl& name) {
    if (type == QTextDocument::ImageResource) {
        const auto it = pictures_.find(name.toString());
        if (it != pictures_.end()) return QVariant::fromValue(it->second);
    }
    return {};  // never a file, never the network
}

namespace {

// File names and paths may contain characters that HTML would read as markup: "a<b" becomes
// "a&lt;b".
QString esc(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// Only the label is escaped here; the caller must pass a value that is already escaped. Both
// arguments go into one arg() call, so a "%1" inside a file name is not replaced.
QString line(const char* label, const QString& value) {
    return QStringLiteral("<b>%1</b> %2<br/>").arg(QString::fromLatin1(label).toHtmlEscaped(), value);
}

// Fits the picture into 760 by 620 and keeps its proportions. 1600x1200 becomes 760x570; a square
// one would be 760 high, so the height is cut to 620 and the width recomputed to 620. An image
// without width is taken as 4:3, which avoids dividing by zero.
std::pair<int, int> picture_size(const QImage& image) {
    const double ratio = image.width() > 0 ? double(image.height()) / image.width() : 0.75;
    int w = 760, h = int(std::floor(760 * ratio));
    if (h > 620) {
        h = 620;
        w = int(std::floor(620 / ratio));
    }
    return {w, h};
}

}  // namespace

// Picture i belongs to address i, so both lists must be in the same order; surplus entries in the
// longer one are ignored.
QString report_html(const ReportFacts& f, const std::vector<ReportPicture>& pictures, const std::vector<QUrl>& urls) {
    QString html = QStringLiteral("<html><body><h1>Morcela - Analysis report</h1><p style=\"font-size:12pt\">");
    html += line("Project:", esc(f.project));
    html += line("File:", esc(f.file));
    html += line("Source path:", esc(f.source_path));
    html += line("WorkZone:", esc(f.workzone));
    if (!f.model_size.empty()) html += QStringLiteral("<b>%1</b><br/>").arg(esc(f.model_size));
    html += line("Triangles:", esc(f.triangles));
    html += line("Bodies:", esc(std::to_string(f.bodies) + f.cavity_note));
    html += line("Total defects:", esc(std::to_string(f.total_defects) + f.collisions_note));
    html += line("Watertight:", f.watertight ? QStringLiteral("Yes") : QStringLiteral("No"));
    // The partial note must be tested first, because no_thickness is set in both cases and the
    // second branch says that the part as a whole cannot be cut.
    if (f.no_thickness && !f.open_bodies_note.empty()) {
        html += QStringLiteral("<b><span style=\"color:#c00000\">No thickness:</span></b>%1<br/>").arg(esc(f.open_bodies_note));
    } else if (f.no_thickness) {
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.3g", f.border_area_ratio);
        html += QStringLiteral("<b><span style=\"color:#c00000\">No thickness:</span></b>%1<br/>")
                    .arg(esc(std::string(" this part is an open surface, not a solid (open border / sqrt(area) = ") + ratio +
                             "), Morcela cannot cut it."));
    }
    html += line("Morcela version:", esc(f.version));
    html += line("Date:", esc(f.date));
    html += QStringLiteral("</p><h2 style=\"font-size:20pt\">Summary</h2>");
    html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"8\">"
                           "<tr><th align=\"left\" style=\"font-size:14pt\">Type</th><th style=\"font-size:14pt\">Count</th></tr>");
    for (const auto& [label, count] : f.layers)
        html += QStringLiteral("<tr><td style=\"font-size:14pt\">%1</td><td align=\"center\" style=\"font-size:14pt\">%2</td></tr>")
                    .arg(esc(label), QString::number(count));
    html += QStringLiteral("</table>");
    // Even positions start a new page, which separates the pictures from the summary and puts two
    // on each page: three pictures give a page with two and a page with one.
    for (std::size_t i = 0; i < pictures.size() && i < urls.size(); ++i) {
        const auto [w, h] = picture_size(pictures[i].image);
        // Caption and picture in blocks of their own, without margins, so that two fit a page.
        html += QStringLiteral("<p align=\"center\" style=\"margin:0;%1\"><span style=\"font-size:22pt\"><b>%2</b></span></p>"
                               "<p align=\"center\" style=\"margin:0; font-size:1pt\"><img src=\"%3\" width=\"%4\" height=\"%5\"/></p>")
                    .arg(i % 2 == 0 ? QStringLiteral(" page-break-before: always;") : QString(),
                         esc(pictures[i].caption), urls[i].toString().toHtmlEscaped(), QString::number(w), QString::number(h));
    }
    html += QStringLiteral("</body></html>");
    return html;
}

// Throws if printing leaves the buffer empty, and does so before the temporary file is created.
void write_report_pdf(const fs::path& output, const ReportFacts& facts, const std::vector<ReportPicture>& all_pictures) {
    // Filtering comes before the addresses are made, so pictures and addresses keep matching
    // indices.
    std::vector<ReportPicture> pictures;  // an empty capture is left out
    for (const auto& p : all_pictures)
        if (!p.image.isNull()) pictures.push_back(p);
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    {
        // The writer draws into the buffer, so the inner block ends its life before the buffer is
        // closed and read.
        QPdfWriter writer(&bytes);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(150);
        writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        ReportDocument doc;
        std::vector<QUrl> urls;
        for (const auto& p : pictures) urls.push_back(doc.add_picture(p.image));
        doc.setHtml(report_html(facts, pictures, urls));
        // A document with its own page height is printed with that pagination, so the page breaks
        // hold. The 150 must equal the writer's resolution; A4 less the margins is then about 1063
        // by 1577 pixels, room for two pictures of 620 and their captions.
        doc.setPageSize(writer.pageLayout().paintRectPixels(150).size());
        doc.print(&writer);
    }
    bytes.close();
    if (bytes.data().isEmpty()) throw std::runtime_error("the PDF writer produced nothing");
    core::TemporaryFile file(output);
    file.write(bytes.data().constData(), std::size_t(bytes.data().size()));
    file.commit();
}

}  // namespace morcela::tools
