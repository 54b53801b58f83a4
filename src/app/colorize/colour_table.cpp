/*
 * Fills the per-face colour table from a mesh's point colours, turns selected engine faces into
 * displayed faces, and works out which colours in use are not yet filaments. The table and its
 * starting copy are compared index by index, so changes are found only while both have the same
 * length. The changed colours join the brush's colours in palette_slots, and slot_available tests
 * that result against MAX_SLOTS. Nothing is kept between calls; all input comes in as arguments.
 */
#include "colorize/colour_table.hpp"

#include "smart_select/smart_selector.hpp"
#include "widgets/translation.hpp"

#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <algorithm>

namespace morcela::colorize_ui {

std::vector<Rgb8> initial_colours(vtkPolyData* polydata, std::int64_t faces) {
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size.
    // Starting from NEUTRAL gives each face skipped below a valid colour.
    std::vector<Rgb8> out(std::size_t(std::max<std::int64_t>(faces, 0)), NEUTRAL);
    if (!polydata || faces <= 0) return out;
    vtkDataArray* rgb = polydata->GetPointData() ? polydata->GetPointData()->GetArray("RGB") : nullptr;
    if (!rgb || rgb->GetNumberOfComponents() < 3) return out;
    auto soup_ids = vtkSmartPointer<vtkIdList>::New();
    const vtkIdType tuples = rgb->GetNumberOfTuples();
    // The table may be longer than the mesh has cells; the entries past the last cell stay
    // neutral.
    for (vtkIdType f = 0; f < faces && f < polydata->GetNumberOfCells(); ++f) {
        polydata->GetCellPoints(f, soup_ids);
        if (soup_ids->GetNumberOfIds() < 1) continue;
        const vtkIdType p = soup_ids->GetId(0);
        if (p < 0 || p >= tuples) continue;
        // Clamped before the cast, since a double outside the byte range has no defined
        // conversion: 300.0 becomes 255, and 127.9 is cut to 127.
        for (int c = 0; c < 3; ++c)
            out[std::size_t(f)][std::size_t(c)] =
                static_cast<std::uint8_t>(std::clamp(rgb->GetComponent(p, c), 0.0, 255.0));
    }
    return out;
}

std::vector<std::uint8_t> soup_mask(const smart_select::SmartSelector& selector, const smart_select::FaceSet& ids,
                                    std::size_t faces) {
    std::vector<std::uint8_t> out(faces, 0);
    if (!selector._pick_to_face) {
        for (smart_select::FaceId f : ids)
            if (f >= 0 && std::size_t(f) < faces) out[std::size_t(f)] = 1;
        return out;
    }
    // The selection as a mask of engine faces, then one pass over the displayed faces.
    const auto& map = *selector._pick_to_face;
    // Several displayed faces can share one engine face. With a map of {0, 0, 2}, selecting engine
    // face 0 gives the mask {1, 1, 0}.
    std::vector<std::uint8_t> chosen(selector.face_count(), 0);
    for (smart_select::FaceId f : ids)
        if (f >= 0 && std::size_t(f) < chosen.size()) chosen[std::size_t(f)] = 1;
    const std::size_t n = std::min(faces, map.size());
    for (std::size_t d = 0; d < n; ++d) {
        const std::int32_t e = map[d];
        // A negative entry stands for no engine face, so that displayed face is never marked.
        out[d] = e >= 0 && std::size_t(e) < chosen.size() ? chosen[std::size_t(e)] : 0;
    }
    return out;
}

std::vector<std::int64_t> engine_to_soup(const smart_select::SmartSelector& selector, const smart_select::FaceSet& ids) {
    std::vector<std::int64_t> out;
    if (!selector._pick_to_face) {
        for (smart_select::FaceId f : ids) out.push_back(f);
        // Sorted so that both paths return ascending indices; the mapped path gets that order from
        // its scan.
        std::sort(out.begin(), out.end());
        return out;
    }
    const std::vector<std::uint8_t> mask = soup_mask(selector, ids, selector._pick_to_face->size());
    // Only a first guess, as one engine face may yield several displayed faces.
    out.reserve(ids.size());
    for (std::size_t d = 0; d < mask.size(); ++d)
        if (mask[d]) out.push_back(std::int64_t(d));
    return out;
}

std::vector<std::int64_t> changed_faces(const std::vector<Rgb8>& table, const std::vector<Rgb8>& start) {
    std::vector<std::int64_t> out;
    if (table.size() != start.size()) return out;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] != start[i]) out.push_back(std::int64_t(i));
    return out;
}

std::set<Rgb8> changed_colours(const std::vector<Rgb8>& table, const std::vector<Rgb8>& start) {
    std::set<Rgb8> out;
    if (table.size() != start.size()) return out;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] != start[i]) out.insert(table[i]);
    return out;
}

PaletteSlots palette_slots(const std::optional<std::vector<Rgb8>>& table_palette, const std::set<Rgb8>& journal_colours,
                           const std::set<Rgb8>& table_colours) {
    PaletteSlots result;
    if (table_palette) result.table.insert(table_palette->begin(), table_palette->end());
    // A set union, so a colour used by both the brush and the table counts once. With filaments
    // {red, blue} and used colours {red, green}, only green is fresh.
    std::set<Rgb8> used = journal_colours;
    used.insert(table_colours.begin(), table_colours.end());
    for (const Rgb8& c : used)
        if (!result.table.count(c)) result.fresh.insert(c);
    return result;
}

PaletteSlots palette_slots(const std::optional<std::vector<Rgb8>>& table_palette, const std::set<Rgb8>& journal_colours,
                           const std::vector<Rgb8>& table, const std::vector<Rgb8>& start) {
    return palette_slots(table_palette, journal_colours, changed_colours(table, start));
}

bool slot_available(const PaletteSlots& result, const Rgb8& rgb) {
    // Known colours pass even when the slots are full. With 14 filaments and 2 fresh colours the
    // sum is 16, so another colour is refused; at 15 it would still pass.
    if (result.table.count(rgb) || result.fresh.count(rgb)) return true;
    return int(result.table.size() + result.fresh.size()) < MAX_SLOTS;
}

QString overflow_detail(const std::vector<Rgb8>& fresh) {
    if (fresh.empty()) return {};
    QStringList parts;
    for (std::size_t i = 0; i < fresh.size() && i < 8; ++i)
        parts << QStringLiteral("rgb(%1,%2,%3)").arg(fresh[i][0]).arg(fresh[i][1]).arg(fresh[i][2]);
    QString list = parts.join(QStringLiteral(", "));
    // Nine colours show the first eight and then the ellipsis; exactly eight show none.
    if (fresh.size() > 8) list += QStringLiteral(", \u2026");
    return QStringLiteral("\n") + widgets::translated("colorize", "New colours responsible: {list}", {{"list", list.toStdString()}});
}

}  // namespace morcela::colorize_ui
