/*
 * Turns the JSON result of one Workzone, or the summary of a batch, into a paginated A4 PDF report
 * or into its HTML alone. Small helpers render JSON values, rows and tables as escaped HTML, which
 * larger builders join into the summary, quote, piece cards, tenon section and batch table. While
 * the HTML of a Workzone is built, a Builder collects the picture files it refers to, so the HTML
 * must be complete before its pictures are handed on. write_pdf then lays both out, moves blocks
 * that would straddle a page edge, paints header, body band and footer page by page, and renames
 * the finished file into place. Absent JSON members read as null throughout, so an incomplete
 * record still gives a report.
 */
#include "quotation/report.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPen>
#include <QPdfWriter>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QTextFrame>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace morcela::quotation_ui {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.report"); }

// A picture file larger than this is no picture the Quotation drew.
constexpr qint64 MAX_PICTURE_BYTES = qint64{64} << 20;

// A document that holds only the pictures given to it: any other resource it meets is empty.
class ReportDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Yields a shared null when the object lacks the key or is not an object at all, so lookups can be
// chained without checks in between. The contains test matters because operator[] on a const
// object requires the key to exist. The result is a reference into the given JSON, which must
// outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    return object.is_object() && object.contains(key) ? object[key] : null;
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

std::string esc(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped().toStdString(); }

// A value as its plain text, escaped; absent is empty.
std::string text_of(const Json& v) {
    // Null gives an empty string here, while num and money print "-" for it.
    if (v.is_null()) return {};
    if (v.is_string()) return esc(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    // %g keeps six significant digits and drops trailing zeros: 2.50 becomes "2.5", and 1234567.0
    // becomes "1.23457e+06". Use num where a set number of decimals is wanted.
    if (v.is_number_float()) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v.get<double>());
        return text;
    }
    // Arrays and objects end up here and are shown as their JSON source.
    return esc(v.dump());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Null gives "-", a number gets the given decimals and unit, and anything else falls through to
// text_of, so a string in a numeric field is still shown. The unit goes in unescaped, so it must
// be plain literal text.
std::string num(const Json& v, int decimals, const std::string& unit = {}) {
    if (v.is_null()) return "-";
    if (is_number(v)) return fixed(v.get<double>(), decimals) + (unit.empty() ? "" : " " + unit);
    return text_of(v);
}

// The currency is escaped here, so callers pass the raw string from str and not the output of
// text_of, which would be escaped twice. 12.5 with "EUR" gives "12.50 EUR".
std::string money(const Json& v, const std::string& currency) {
    if (v.is_null()) return "-";
    if (is_number(v)) return fixed(v.get<double>(), 2) + " " + esc(currency);
    return text_of(v);
}

std::string size_text(const Json& v) {
    if (!v.is_array() || v.empty()) return " mm";
    std::string out;
    for (const Json& x : v) {
        // One entry that is not a number discards the whole size, since a partial list would read
        // as a size with fewer dimensions. [10, 20.5, 5] gives "10.0 x 20.5 x 5.0 mm".
        if (!is_number(x)) return "-";
        out += (out.empty() ? "" : " x ") + fixed(x.get<double>(), 1);
    }
    return out + " mm";
}

// Raw, unescaped text for comparisons, paths and currency labels. Anything that goes from here
// into the HTML still has to pass through esc.
std::string str(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Takes HTML, not plain text: the caller escapes the content first, usually through text_of.
std::string warn(const std::string& html) { return std::string("<span style=\"color:") + WARN_COLOR + "\">" + html + "</span>"; }

// The level picks a paragraph class that stylesheet defines: 1 is the report title, 2 a section,
// anything else a card. The html argument is inserted as it stands. With page_break the heading
// itself carries the break, so it opens the new page.
std::string title(const std::string& html, int level, bool page_break = false) {
    const char* cls = level == 1 ? "title" : level == 2 ? "section" : "card";
    return std::string("<p class=\"") + cls + "\"" + (page_break ? " style=\"page-break-before:always\"" : "") + "><b>" +
           html + "</b></p>";
}

// Label and value are both inserted as HTML, which lets values carry bold or warning markup. Text
// from a record must therefore be escaped before it gets here, keys used as labels included.
std::string row(const std::string& label, const std::string& value) {
    return std::string("<tr><td width=\"") + std::to_string(LABEL_COLUMN_PERCENT) + "%\" bgcolor=\"" + LABEL_BACKGROUND +
           "\"><b>" + label + "</b></td><td>" + value + "</td></tr>";
}

std::string table(const std::string& rows) {
    return std::string("<table width=\"100%\" cellspacing=\"0\" cellpadding=\"") + std::to_string(CELL_PADDING_PX) +
           "\" border=\"1\" style=\"border-collapse:collapse; border-color:" + TABLE_LINE_COLOR +
           "; border-style:solid\">" + rows + "</table>";
}

// Wraps a block in a borderless one-cell table. Qt makes each outer table a direct child frame of
// the document root, and those are the frames write_pdf measures and moves, so whatever is inside
// stays together. Tables nested in the cell are not direct children and are not moved by
// themselves.
std::string kept(const std::string& html) {
    return std::string("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td style=\"padding-bottom:") +
           std::to_string(BLOCK_GAP_PX) + "px\">" + html + "</td></tr></table>";
}

// A picture as its file's bytes, decoded only where it is drawn: a report of many pieces holds
// their compressed files, not every picture at full size (a thousand pieces made gigabytes).
struct Picture {
    // The same string stands in the src of the img tag and in the resource registered with the
    // document; the two must match for the picture to appear.
    QString name;
    QByteArray bytes;
    // Pixel size, needed for the aspect ratio when the img tag is written, long before the picture
    // is drawn.
    QSize size;
};

// Rich text and its in-memory pictures.
struct Builder {
    fs::path workzone;
    // Grows with every successful load, in the order the HTML meets the pictures. Its length also
    // numbers the next picture name, so entries must not be removed while the HTML is being built.
    std::vector<Picture> pictures;

    // The file a record names, when it lies in the Workzone's pictures folder; a record never
    // makes the report read another file.
    std::optional<fs::path> picture_path(const std::string& relative) const {
        // Normalising first makes the test of the leading component meaningful:
        // "pictures/../x.png" becomes "x.png" and is refused, while "pictures/a/../b.png" becomes
        // "pictures/b.png" and may go on.
        const fs::path rel = fs::path(relative).lexically_normal();
        if (rel.empty() || rel.is_absolute() || rel.has_root_name() || *rel.begin() != "pictures") return std::nullopt;
        std::error_code ec;
        // Folder and file are both resolved through symbolic links before they are compared. The
        // textual test above can't see a link inside the folder that points elsewhere, and
        // resolving only one side would make the two paths incomparable.
        const fs::path folder = fs::weakly_canonical(workzone / "pictures", ec);
        if (ec) return std::nullopt;
        const fs::path path = fs::weakly_canonical(workzone / rel, ec);
        if (ec || !fs::is_regular_file(path, ec)) return std::nullopt;
        // A path outside the folder comes out relative to it with a leading "..", and one that
        // cannot be made relative comes out empty. Both are refused.
        const fs::path inside = path.lexically_relative(folder);
        if (inside.empty() || *inside.begin() == "..") return std::nullopt;
        return path;
    }

    // The picture of record[key], loaded, under a name unique in the document.
    std::optional<Picture> load(const Json& record, const char* key, const std::string& prefix) {
        const Json& v = member(record, key);
        if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
        const auto path = picture_path(v.get<std::string>());
        if (!path) return std::nullopt;
        QFile file(QString::fromStdString(path->string()));
        // The size is tested before anything is read, so an oversized file never reaches memory.
        if (file.size() > MAX_PICTURE_BYTES || !file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = file.readAll();
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        // The reader normally takes the size from the image header, so the pixels need not be
        // decoded. Where the format does not report a size, the branch below decodes the picture
        // once just to measure it.
        QSize size = reader.size();
        if (!size.isValid()) {
            QImage image;
            if (!image.loadFromData(bytes)) return std::nullopt;
            size = image.size();
        } else if (!reader.canRead()) {
            return std::nullopt;
        }
        // Only letters, digits and "_" in the name: it stands in an attribute of the document.
        std::string name;
        // The cast to unsigned char is required, because isalnum is undefined for negative char
        // values such as the bytes of UTF-8 text.
        for (char c : prefix + "_" + key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        // Replacing characters can make two different prefixes equal, so the running index is what
        // keeps names unique. Prefix "piece_3" with key "picture" and four pictures already loaded
        // gives "piece_3_picture_4".
        name += "_" + std::to_string(pictures.size());
        Picture p{QString::fromStdString(name), bytes, size};
        pictures.push_back(p);
        return p;
    }
    static std::string img(const Picture& p, double width_mm, std::optional<double> height_mm) {
        // The width is filled first and the height follows from the aspect ratio; only when that
        // exceeds the limit is the height capped and the width reduced to match. With w = 400 and
        // aspect 0.75, h is 300; under a limit of 200 px it becomes 200 and w becomes 266. Small
        // pictures are enlarged to the width too.
        int w = mm_px(width_mm);
        const double aspect = p.size.width() > 0 ? static_cast<double>(p.size.height()) / p.size.width() : 0.75;
        int h = static_cast<int>(w * aspect);
        if (height_mm && h > mm_px(*height_mm)) {
            h = mm_px(*height_mm);
            if (aspect > 0) w = static_cast<int>(h / aspect);
        }
        return "<img src=\"" + p.name.toStdString() + "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\">";
    }
    static std::string picture_row(const std::vector<std::string>& cells) {
        std::string out = "<table align=\"center\" border=\"0\" cellpadding=\"4\"><tr>";
        for (const std::string& c : cells) out += "<td align=\"center\">" + c + "</td>";
        return out + "</tr></table>";
    }
};

std::string stylesheet() {
    // Point sizes are converted with pt_px, the same scale the fonts in write_pdf use, so text
    // keeps its printed size on a page laid out in pixels at PAGE_DPI.
    const auto px = [](int pt) { return std::to_string(pt_px(pt)); };
    return std::string("body { font-family: ") + FONT_FAMILY + "; font-size: " + px(TEXT_PT) + "px; color: #1e1e1e; }\n" +
           "p { margin-top: 0px; margin-bottom: 8px; }\n" + "p.title { font-size: " + px(TITLE_PT) +
           "px; margin-bottom: 12px; }\n" + "p.section { font-size: " + px(SECTION_PT) + "px; color: " + SECTION_COLOR +
           "; margin-bottom: 10px; }\n" + "p.card { font-size: " + px(CARD_PT) + "px; margin-bottom: 6px; }\n" +
           "td, th { font-size: " + px(TEXT_PT) + "px; }\n";
}

// Local time, to the minute. The report writers take it once and pass the same text to the page
// header and the body, so the two cannot differ.
QString now_text() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

// Any failure is logged and gives a null image, which write_pdf simply does not draw. A logo that
// cannot be loaded never stops a report.
QImage load_logo() {
    fs::path path;
    try {
        path = core::resource_path({"resources", "morcela_logo.png"});
    } catch (const std::exception& e) {
        logger().warning("Quotation: logo path unavailable: ", e.what());
        return {};
    }
    QImage logo;
    if (!logo.load(QString::fromStdString(path.string()))) logger().warning("Quotation: logo not found: ", path.string());
    return logo;
}

// Paints the whole report into a temporary file beside the target and renames it at the end, so an
// existing report stays in place until the new one is complete. Throws std::runtime_error when
// painting cannot begin or the rename fails.
void write_pdf(const std::string& html, const std::vector<Picture>& pictures, const fs::path& out,
               const QStringList& header, const QString& footer) {
    // Same folder as the target, so the rename stays within one file system and needs no copy.
    const fs::path temporary = out.parent_path() / (out.filename().string() + ".part");
    {
        // The writer lives only in this scope. It has to be destroyed, and its file closed, before
        // the rename below.
        QPdfWriter writer(QString::fromStdString(temporary.string()));
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(PAGE_DPI);
        writer.setPageMargins(QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM), QPageLayout::Millimeter);
        const int W = writer.width(), H = writer.height();
        const int header_px = mm_px(HEADER_MM), footer_px = mm_px(FOOTER_MM);
        // Height left for the body between header and footer. The document is laid out in pages of
        // exactly W by B, so page i holds the document rows from i * B up to (i + 1) * B; both the
        // page break test and the painting loop rely on that.
        const int B = H - header_px - footer_px;

        ReportDocument doc;
        doc.setDocumentMargin(0);
        QFont font(FONT_FAMILY);
        font.setPixelSize(pt_px(TEXT_PT));
        doc.setDefaultFont(font);
        // Must come before setHtml: a default style sheet applies only to HTML set after it.
        doc.setDefaultStyleSheet(QString::fromStdString(stylesheet()));
        // Registered before the HTML is set, under the names its img tags use. A name that is not
        // found here falls to loadResource, which returns nothing.
        for (const Picture& p : pictures) doc.addResource(QTextDocument::ImageResource, QUrl(p.name), QVariant(p.bytes));
        doc.setHtml(QString::fromStdString(html));
        doc.setPageSize(QSizeF(W, B));

        // Kept blocks move whole to the next page, unless taller than a page.
        for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
            // Measured anew for each block, because a break set on an earlier block pushes the
            // later ones down. For the same reason the blocks have to be taken in document order.
            const QRectF r = doc.documentLayout()->frameBoundingRect(frame);
            const double t = r.top(), b = r.bottom(), h = r.height();
            if (h <= 0 || h > B) continue;
            // Same page for top and bottom means nothing to do. The 1 px taken off keeps a block
            // that ends exactly on the page edge from counting as crossing it: with B = 1000, a
            // block from 900 to 1000 stays, while one from 900 to 1100 spans pages 0 and 1 and is
            // moved.
            if (std::floor(t / B) == std::floor((b - 1) / B)) continue;
            // Already at the top of a page, within a pixel of rounding, so a break would gain
            // nothing.
            if (std::fmod(t, B) <= 1.0) continue;
            QTextFrameFormat format = frame->frameFormat();
            format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            frame->setFrameFormat(format);
        }
        // Counted only after the breaks are set, since they can add pages; the footer prints this
        // total.
        const int pages = std::max(1, doc.pageCount());
        const QImage logo = load_logo();

        QPainter painter;
        if (!painter.begin(&writer)) throw std::runtime_error("cannot write the PDF: " + out.string());
        QFont small(FONT_FAMILY);
        small.setPixelSize(pt_px(HEADER_PT));
        const QPen rule(QColor(RULE_COLOR), RULE_WIDTH_PX);
        try {
            for (int i = 0; i < pages; ++i) {
                // The writer opens with its first page ready, so a new page is asked for only from
                // the second one on.
                if (i > 0) writer.newPage();
                const int logo_h = mm_px(LOGO_HEIGHT_MM);
                // The logo is scaled to a set height and its width follows the aspect ratio: a 300
                // x 100 logo at logo_h = 50 is drawn 150 wide.
                if (!logo.isNull())
                    painter.drawImage(QRect(0, 0, logo.height() > 0 ? logo.width() * logo_h / logo.height() : 0, logo_h), logo);
                painter.setFont(small);
                painter.setPen(QColor(MUTED_COLOR));
                painter.drawText(QRect(0, 0, W, logo_h), Qt::AlignRight | Qt::AlignVCenter, header.join('\n'));
                painter.setPen(rule);
                painter.drawLine(QPointF(0, mm_px(HEADER_RULE_MM)), QPointF(W, mm_px(HEADER_RULE_MM)));

                painter.save();
                // Shifts the document so that band i starts right below the header. With B = 1000
                // and a header of 100 px, document row 1000 lands at row 100 of the second page (i
                // = 1). The rectangle passed to drawContents limits drawing to that band, and save
                // and restore keep the shift away from header and footer.
                painter.translate(0, header_px - static_cast<double>(i) * B);
                doc.drawContents(&painter, QRectF(0, static_cast<double>(i) * B, W, B));
                painter.restore();

                const int rule_y = H - footer_px + mm_px(FOOTER_RULE_MM);
                painter.setPen(rule);
                painter.drawLine(QPointF(0, rule_y), QPointF(W, rule_y));
                painter.setPen(QColor(MUTED_COLOR));
                painter.setFont(small);
                const QRect band(0, rule_y, W, H - rule_y);
                painter.drawText(band, Qt::AlignLeft | Qt::AlignVCenter, footer);
                painter.drawText(band, Qt::AlignRight | Qt::AlignVCenter,
                                 QStringLiteral("Page %1 / %2").arg(i + 1).arg(pages));
            }
        } catch (...) {
            // Painting is ended here while the writer still exists; the exception then goes on to
            // the caller.
            painter.end();
            throw;
        }
        painter.end();
    }
    std::error_code ec;
    // Replaces an earlier report of the same name in one step.
    fs::rename(temporary, out, ec);
    if (ec) {
        // The same ec is reused, so a failed removal is ignored and the caller gets the error
        // about the PDF itself. An earlier report is left as it was.
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot write the PDF: " + out.string());
    }
}

// The quote of the assembled model: material, machine, assembly, fees, margin and price.
std::string quote_html(const Json& pricing) {
    // Nothing is calculated in this function: every amount is printed as the pricing record holds
    // it, and an absent one shows as "-". The currency is kept raw because money escapes it.
    const std::string currency = str(member(pricing, "currency"));
    std::string quote = title("Quote (assembled model)", 2);
    std::string q;
    const Json& source = member(pricing, "material_price_source");
    q += row("Material", num(member(pricing, "material_g"), 1, "g") + " at " + money(member(pricing, "material_price_per_kg"), currency) +
                             " per kg (" + (source.is_null() ? std::string("no price") : text_of(source)) +
                             "): " + money(member(pricing, "material_cost"), currency));
    q += row("Machine", num(member(pricing, "print_hours"), 2, "h") + " at " + money(member(pricing, "machine_rate_per_hour"), currency) +
                            " per hour: " + money(member(pricing, "machine_cost"), currency));
    q += row("Assembly", text_of(member(pricing, "join_count")) + " join(s) at " + money(member(pricing, "join_fee"), currency) + ": " +
                             money(member(pricing, "assembly_cost"), currency));
    q += row("Setup fee", money(member(pricing, "setup_fee"), currency));
    q += row("Miscellaneous", money(member(pricing, "misc_fee"), currency));
    q += row("Subtotal", "<b>" + money(member(pricing, "subtotal"), currency) + "</b>");
    q += row("Margin", num(member(pricing, "margin_percent"), 1) + " %: " + money(member(pricing, "margin"), currency));
    q += row("Selling price", "<b>" + money(member(pricing, "selling_price"), currency) + "</b>");
    quote += table(q);
    const Json& notes = member(pricing, "notes");
    if (notes.is_array())
        for (const Json& n : notes)
            quote += std::string("<p style=\"margin-top:8px; color:") + WARN_COLOR + "\">" + text_of(n) + "</p>";
    // Only an explicit true counts as complete. An absent flag, or a record without pricing, is
    // marked incomplete.
    if (member(pricing, "complete") != Json(true)) quote += "<p><i>Incomplete quote: see the notes above.</i></p>";
    return quote;
}

// One piece's card: its pictures, size, volume, print position, cut faces, joins, sockets and
// slicing.
std::string piece_card_html(const Json& p, Builder& b) {
    std::string card = title("Piece " + text_of(member(p, "id")) + ": " +
                                 esc(fs::path(str(member(p, "file"))).filename().string()),
                             3);
    std::vector<std::string> cells;
    // dump puts quotes around an id that is a string; load turns such characters into "_" when it
    // builds the picture name.
    const std::string prefix = "piece_" + member(p, "id").dump();
    // Pictures that cannot be loaded are left out without a message, so a card shows two, one or
    // none.
    for (const char* key : {"picture", "picture_back"})
        if (auto pic = b.load(p, key, prefix)) cells.push_back(Builder::img(*pic, PAIR_IMAGE_MM, std::nullopt));
    if (!cells.empty()) card += Builder::picture_row(cells);
    std::string rows;
    rows += row("Size", size_text(member(p, "size_mm")));
    const Json& vol = member(p, "volume_mm3");
    // Cubic millimetres to cubic centimetres: 12500 mm3 prints as "12.5 cm3". A volume that is not
    // a number prints as 0.0.
    rows += row("Volume", fixed(is_number(vol) ? vol.get<double>() / 1000 : 0.0, 1) + " cm3");
    const Json& print = member(p, "print");
    // The warning needs an explicit false; an absent "fits" is not reported as a misfit.
    rows += row("Print position", text_of(member(print, "rule")) + ", " + size_text(member(print, "size_mm")) +
                                      (member(print, "fits") == Json(false) ? " " + warn("(does not fit the bed)") : ""));
    const Json& faces = member(p, "cut_faces");
    if (faces.is_object() && !faces.empty()) {
        std::string text;
        for (const auto& [face, data] : faces.items())
            text += (text.empty() ? "" : "; ") + esc(face) + " " + num(member(data, "area_mm2"), 0, "mm2");
        rows += row("Cut faces", text);
    }
    const Json& joins = member(p, "joins");
    std::string jt;
    if (joins.is_array())
        for (const Json& j : joins)
            jt += (jt.empty() ? "" : "; ") + std::string("piece ") + text_of(member(j, "piece")) + " (" +
                  num(member(j, "area_mm2"), 0, "mm2") + ")";
    rows += row("Joins", jt.empty() ? "none" : jt);
    rows += row("Tenon sockets", text_of(member(p, "tenons")));
    const Json& ps = member(p, "slicing");
    // "success" adds time and filament, and "failure" adds the reason. With any other status, or
    // none, the card has no slicing rows, and the summary table of the report tells why slicing
    // did not run.
    const std::string pst = str(member(ps, "status"));
    if (pst == "success") {
        rows += row("Print time", text_of(member(ps, "time_text")));
        rows += row("Filament", num(member(ps, "filament_g"), 1, "g") + " (" +
                                    (member(ps, "support_used") == Json(true) ? "supports" : "no supports") + ")");
        const Json& w = member(ps, "warning");
        if (w.is_string() && !w.get<std::string>().empty()) rows += row("Slicer warning", warn(text_of(w)));
    } else if (pst == "failure") {
        rows += row("Slicing", warn("failed: " + text_of(member(ps, "reason"))));
    }
    if (!member(p, "error").is_null()) rows += row("Note", warn(text_of(member(p, "error"))));
    card += table(rows);
    return card;
}

// The loose tenon: its file, quantity and slicing (by plates or per tenon).
std::string tenon_html(const Json& tenon) {
    std::string t = title("Tenon", 2);
    std::string rows;
    rows += row("File", text_of(member(tenon, "file")));
    rows += row("Quantity", text_of(member(tenon, "quantity")) + " exact, " + text_of(member(tenon, "quantity_with_spares")) +
                                " with spares");
    // There are two shapes of slicing record. Mode "plates" carries totals plus a list of plates,
    // each with its own status, so a plate that failed still gets a row with its reason. Otherwise
    // a successful record holds the time and filament of a single tenon.
    const Json& ts = member(tenon, "slicing");
    if (str(member(ts, "mode")) == "plates") {
        rows += row("Plates", text_of(member(ts, "plate_count")) + " plate(s), " + text_of(member(ts, "tenon_count")) +
                                  " tenons, " + text_of(member(ts, "time_text")) + ", " + num(member(ts, "filament_g"), 2, "g"));
        const Json& plates = member(ts, "plates");
        if (plates.is_array())
            for (const Json& pl : plates) {
                const std::string label = "Plate " + text_of(member(pl, "plate_index"));
                if (str(member(pl, "status")) == "success")
                    rows += row(label, text_of(member(pl, "tenon_count")) + " tenons, " + text_of(member(pl, "time_text")) +
                                           ", " + num(member(pl, "filament_g"), 2, "g") + ", " + text_of(member(pl, "gcode_file")));
                else
                    rows += row(label, "not sliced: " + text_of(member(pl, "reason")));
            }
    } else if (str(member(ts, "status")) == "success") {
        rows += row("Per tenon", text_of(member(ts, "time_text")) + ", " + num(member(ts, "filament_g"), 2, "g"));
    }
    t += table(rows);
    return t;
}

// Appends the sections in reading order and loads pictures into b as it goes. Each block that
// should not be split across pages is passed through kept.
std::string workzone_html(const Json& r, Builder& b, const QString& date) {
    std::string h;
    const Json& model = member(r, "model_file");
    // The heading falls back to the Workzone name when the record has no model file.
    h += title("Morcela quotation: " + text_of(model.is_null() ? member(r, "workzone") : model), 1);
    std::string status = "<b>" + text_of(member(r, "status")) + "</b>";
    if (!member(r, "reason").is_null() && member(r, "reason") != "") status += " (" + text_of(member(r, "reason")) + ")";
    h += "<p>Workzone: <b>" + text_of(member(r, "workzone")) + "</b><br>Date: " + date.toStdString() + "<br>Morcela " +
         text_of(member(r, "morcela_version")) + "<br>Status: " + status + "</p>";

    // Overview pictures and summary.
    std::string block;
    std::vector<Picture> found;
    for (const char* key : {"overview_picture", "overview_picture_back"})
        if (auto p = b.load(r, key, "overview")) found.push_back(*p);
    // A single overview gets the large width with a height limit, so a tall picture can't fill the
    // page; two share the row at the pair width. With none, the block starts with the table.
    if (found.size() == 1)
        block += Builder::picture_row({Builder::img(found[0], OVERVIEW_MAX_W_MM, OVERVIEW_MAX_H_MM)});
    else if (found.size() == 2)
        block += Builder::picture_row({Builder::img(found[0], PAIR_IMAGE_MM, std::nullopt),
                                       Builder::img(found[1], PAIR_IMAGE_MM, std::nullopt)});
    std::string rows;
    rows += row("Pieces", text_of(member(r, "piece_count")));
    rows += row("Joins between pieces", text_of(member(r, "join_count")));
    const Json& tenon = member(r, "tenon");
    if (tenon.is_object() && !tenon.empty())
        rows += row("Tenons", text_of(member(tenon, "quantity")) + " (+ spares: " + text_of(member(tenon, "quantity_with_spares")) +
                                  "), file " + text_of(member(tenon, "file")));
    rows += row("Model size", size_text(member(r, "model_size_mm")));
    const Json& volume = member(r, "total_volume_mm3");
    rows += row("Total volume", fixed(is_number(volume) ? volume.get<double>() / 1000 : 0.0, 1) + " cm3");
    const Json& settings = member(r, "settings");
    const Json& printer = member(settings, "printer");
    // A project without a printer name shows the cut sizes alone, not a stray comma.
    std::string printer_name = text_of(member(printer, "brand"));
    const std::string printer_model = text_of(member(printer, "model"));
    if (!printer_model.empty()) printer_name += (printer_name.empty() ? "" : " ") + printer_model;
    rows += row("Printer / cut sizes",
                (printer_name.empty() ? "" : printer_name + ", ") + size_text(member(settings, "cut_size_mm")));
    const Json& slicing = member(r, "slicing");
    const std::string sstatus = str(member(slicing, "status"));
    // A partial run shows the totals here and also the count of unsliced pieces below.
    if (sstatus == "done" || sstatus == "partial") {
        rows += row("Print time (all pieces)", text_of(member(slicing, "total_time_text")));
        rows += row("Filament (all pieces)", num(member(slicing, "total_filament_g"), 1, "g"));
    }
    if (sstatus == "partial") rows += row("Slicing", text_of(member(slicing, "pieces_failed")) + " piece(s) not sliced");
    if (sstatus == "failed") rows += row("Slicing", warn("failed for every piece (see the pieces below)"));
    // An absent slicing record is treated like a skipped one, and "disabled" stands in when no
    // reason is given.
    if (!slicing.is_object() || sstatus == "skipped") {
        const Json& reason = member(slicing, "reason");
        rows += row("Slicing", "not run (" + (reason.is_null() ? std::string("disabled") : text_of(reason)) + ")");
    }
    const Json& not_fitting = member(r, "pieces_not_fitting");
    if (not_fitting.is_array() && !not_fitting.empty()) {
        std::string ids;
        for (const Json& id : not_fitting) ids += (ids.empty() ? "" : ", ") + text_of(id);
        rows += row("Pieces not fitting the bed", warn(ids));
    }
    const Json& client = member(r, "client");
    if (client.is_object())
        for (const auto& [key, value] : client.items()) rows += row("Client: " + esc(key), text_of(value));
    // Pictures and table go into one kept block, so the overview stays with its summary whenever
    // both fit on a page.
    block += table(rows);
    h += kept(block);

    // Quote.
    h += kept(quote_html(member(r, "pricing")));

    // Assembly guide.
    h += title("Assembly guide", 2, true);
    const Json& pieces = member(r, "pieces");
    const std::vector<int> order = assembly_order(pieces);
    if (!order.empty()) {
        std::string ids;
        for (int id : order) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        h += "<p>Suggested order (largest piece first, then its neighbours): <b>" + ids + "</b></p>";
    }
    if (pieces.is_array())
        for (const Json& p : pieces) {
            // Entries that are not objects are passed over, as assembly_order does too, so cards
            // and suggested order agree on what a piece is.
            if (!p.is_object()) continue;
            h += kept(piece_card_html(p, b));
        }

    // Loose tenon.
    if (tenon.is_object() && !tenon.empty()) h += kept(tenon_html(tenon));
    return h;
}

std::string batch_html(const Json& batch, const QString& date) {
    std::string h = title("Morcela quotation batch", 1);
    h += "<p>Job folder: " + text_of(member(batch, "job_folder")) + "<br>Date: " + date.toStdString() + "<br>Morcela " +
         text_of(member(batch, "morcela_version")) + "</p>";
    const Json& summary = member(batch, "summary");
    // Pointers into batch, valid for the length of this call; nothing is copied. Entries that are
    // not objects are dropped once here, so the loops below need not test again.
    std::vector<const Json*> entries;
    if (member(batch, "workzones").is_array())
        for (const Json& e : member(batch, "workzones"))
            if (e.is_object()) entries.push_back(&e);
    double grams = 0.0, seconds = 0.0;
    // Amounts are never converted: one sum per currency label. A failed Workzone is priced at its
    // fixed fees only: it is counted apart, never summed.
    std::map<std::string, double> prices;
    bool priced = false;
    int failed = 0;
    for (const Json* e : entries) {
        // Filament and time are summed for every entry that has them, failed Workzones included,
        // since that work was sliced. Only the prices depend on the status.
        if (is_number(member(*e, "filament_g"))) grams += member(*e, "filament_g").get<double>();
        if (is_number(member(*e, "print_time_s"))) seconds += member(*e, "print_time_s").get<double>();
        const bool has_price = is_number(member(*e, "selling_price"));
        // Set by failed entries as well. If every priced Workzone failed, the row still appears,
        // with "-" as the sum and the number of failures after it.
        priced = priced || has_price;
        if (str(member(*e, "status")) != "success")
            ++failed;
        else if (has_price)
            prices[str(member(*e, "currency"))] += member(*e, "selling_price").get<double>();
    }
    std::string rows;
    rows += row("Workzones", text_of(member(summary, "workzones")) + " (" + text_of(member(summary, "succeeded")) + " succeeded, " +
                                 text_of(member(summary, "failed")) + " failed)");
    rows += row("Pieces", text_of(member(summary, "pieces")));
    rows += row("Filament (sliced pieces)", fixed(grams, 1) + " g");
    // Seconds to hours: 5400 s prints as "1.5 h".
    rows += row("Print time (sliced pieces)", fixed(seconds / 3600, 1) + " h");
    if (priced) {
        std::string sums;
        // The map keeps the labels sorted, so the order does not depend on the Workzones: "120.00
        // EUR / 80.00 USD".
        for (const auto& [currency, sum] : prices) sums += (sums.empty() ? "" : " / ") + fixed(sum, 2) + " " + esc(currency);
        if (sums.empty()) sums = "-";
        if (failed > 0) sums += " (" + std::to_string(failed) + " failed Workzone(s) not counted)";
        rows += row("Selling prices (sum)", sums);
    }
    h += kept(table(rows));
    std::string t = std::string("<tr>");
    for (const char* head : {"Workzone", "Status", "Pieces", "Print time", "Filament", "Price", "Split (s)"})
        t += std::string("<th align=\"left\" bgcolor=\"") + LABEL_BACKGROUND + "\">" + head + "</th>";
    t += "</tr>";
    for (const Json* e : entries) {
        const Json& time = member(*e, "print_time_text");
        const Json& grams_v = member(*e, "filament_g");
        t += "<tr><td>" + text_of(member(*e, "workzone")) + "</td><td>" + text_of(member(*e, "status")) + "</td><td>" +
             text_of(member(*e, "piece_count")) + "</td><td>" + (time.is_null() ? "-" : text_of(time)) + "</td><td>" +
             (grams_v.is_null() ? "-" : num(grams_v, 1, "g")) + "</td><td>" +
             money(member(*e, "selling_price"), str(member(*e, "currency"))) + "</td><td>" +
             num(member(*e, "duration_seconds"), 0) + "</td></tr>";
    }
    h += kept(title("Workzones", 2) + table(t));
    std::string failures;
    // Uses the same test as the failed count above, so every Workzone left out of the price sum is
    // listed here with its reason.
    for (const Json* e : entries)
        if (str(member(*e, "status")) != "success")
            failures += "<p><b>" + text_of(member(*e, "workzone")) + "</b>: " + text_of(member(*e, "reason")) + "</p>";
    if (!failures.empty()) h += kept(title("Failures", 2) + failures);
    return h;
}

}  // namespace

// 25.4 mm is one inch and gives exactly PAGE_DPI pixels. All page geometry goes through this, so
// it scales with the resolution set on the writer.
int mm_px(double mm) { return static_cast<int>(std::lround(mm / 25.4 * PAGE_DPI)); }
// 72 points make an inch, so 72 pt gives PAGE_DPI pixels.
int pt_px(double pt) { return static_cast<int>(std::lround(pt * PAGE_DPI / 72.0)); }

// Walks the pieces breadth first from the largest one, then starts again from the largest left
// over when a group has no more links. With volumes 1:5, 2:9, 3:4, 4:7 and links 2-3 and 1-4 the
// order is 2, 3, 4, 1. Each id appears once, and pieces without a numeric id are left out.
std::vector<int> assembly_order(const Json& pieces) {
    // Holds the pieces not yet queued, sorted by id. If two pieces share an id, the later one
    // replaces the earlier.
    std::map<int, const Json*> remaining;
    if (pieces.is_array())
        for (const Json& p : pieces)
            if (p.is_object() && is_number(member(p, "id"))) remaining[member(p, "id").get<int>()] = &p;
    std::vector<int> order;
    const auto volume = [](const Json* p) {
        const Json& v = member(*p, "volume_mm3");
        // A piece without a numeric volume counts as 0, so it starts a group only when nothing
        // larger is left.
        return is_number(v) ? v.get<double>() : 0.0;
    };
    while (!remaining.empty()) {
        auto start = remaining.begin();
        // The strict comparison over ids in ascending order gives a tie to the lowest id, which
        // keeps the order the same from run to run.
        for (auto it = remaining.begin(); it != remaining.end(); ++it)
            if (volume(it->second) > volume(start->second)) start = it;
        std::deque<std::pair<int, const Json*>> queue{*start};
        // Pieces leave the map when they are queued, not when they are visited. Links that form a
        // loop therefore can't queue a piece twice, and the search ends. The entry is copied into
        // the queue first, because erasing invalidates the iterator.
        remaining.erase(start);
        while (!queue.empty()) {
            // Copied out of the queue, because pop_front destroys the front element.
            const auto [id, piece] = queue.front();
            queue.pop_front();
            order.push_back(id);
            // A set drops repeated links, such as two joins to the same piece, and visits
            // neighbours in ascending id order.
            std::set<int> next;
            const Json& neighbours = member(*piece, "neighbours");
            // The neighbours list is preferred; the joins are read only when it is absent or
            // empty.
            if (neighbours.is_array() && !neighbours.empty()) {
                for (const Json& n : neighbours)
                    if (is_number(n)) next.insert(n.get<int>());
            } else if (member(*piece, "joins").is_array()) {
                for (const Json& j : member(*piece, "joins"))
                    if (is_number(member(j, "piece"))) next.insert(member(j, "piece").get<int>());
            }
            // Ids that are already placed, or that match no piece, are not found in the map and
            // are ignored.
            for (int n : next)
                if (auto it = remaining.find(n); it != remaining.end()) {
                    queue.emplace_back(*it);
                    remaining.erase(it);
                }
        }
    }
    return order;
}

// Returns the HTML alone. Its img tags refer to pictures by document name, and the loaded bytes
// are dropped with the Builder.
std::string workzone_report_html(const Json& result, const fs::path& workzone) {
    Builder b{workzone, {}};
    return workzone_html(result, b, now_text());
}

std::string batch_report_html(const Json& batch) { return batch_html(batch, now_text()); }

std::string write_workzone_report(const Json& result, const fs::path& workzone) {
    const QString date = now_text();
    Builder b{workzone, {}};
    // Has to run before write_pdf, because building the HTML is what fills b.pictures.
    const std::string html = workzone_html(result, b, date);
    const QString name = QString::fromStdString(str(member(result, "workzone")));
    write_pdf(html, b.pictures, workzone / REPORT_NAME, {QStringLiteral("Quotation - ") + name, date},
              QString::fromStdString("Morcela " + str(member(result, "morcela_version"))));
    // The bare file name, relative to the Workzone, not a full path. Errors from write_pdf reach
    // the caller as exceptions.
    return REPORT_NAME;
}

std::string write_batch_report(const Json& batch, const fs::path& job_folder) {
    const QString date = now_text();
    const std::string html = batch_html(batch, date);
    const Json& folder = member(batch, "job_folder");
    // The header shows only the last component of the job folder as recorded in the batch; the
    // folder passed in is used when the record has none.
    const std::string name = fs::path(folder.is_string() ? folder.get<std::string>() : job_folder.string()).filename().string();
    // The picture list is empty because the batch report consists of text and tables.
    write_pdf(html, {}, job_folder / BATCH_REPORT_NAME, {QString::fromStdString("Quotation batch - " + name), date},
              QString::fromStdString("Morcela " + str(member(batch, "morcela_version"))));
    return BATCH_REPORT_NAME;
}

}  // namespace morcela::quotation_ui
