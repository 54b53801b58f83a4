/*
 * Turns re-triangulated pieces into the strings, base colours and display colours of a new paint
 * table. One pass sorts the pieces by how their source triangle can be reused: its string copied,
 * its paint re-encoded for the part cut out, or a plain colour. The copies are filled in first.
 * For the cut pieces, one decoding per table triangle feeds the chunked encoder and afterwards
 * yields the dominant colour. The string and colour outputs run parallel to the pieces, so index j
 * means the same piece throughout.
 */
#include "colorize/smooth_strings.hpp"

#include "core/log.hpp"
#include "paint/paint_codec.hpp"
#include "paint/piece_fine.hpp"
#include "paint/subregion_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>

namespace morcela::colorize {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.smooth_strings"); }

}  // namespace

SmoothStrings build_smooth_table_strings(const paint::PaintTable& table, const std::vector<std::int32_t>& st_by_face,
                                         const std::vector<bool>& ok_changed, const SmoothResult& smooth,
                                         const std::function<void(double)>& progress) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t m = smooth.size();
    // The loops below index these fields by piece without further checks, so a length mismatch has
    // to stop here.
    if (smooth.new_src.size() != m || smooth.verbatim.size() != m || smooth.piece_uv.size() != m ||
        smooth.from_stroke.size() != m)
        throw std::invalid_argument("smoothed pieces with fields of different lengths");
    const auto n_tri = static_cast<std::int64_t>(table.rows());
    // Progress is a side channel: a callback that throws must not cost the result, so its
    // exceptions are swallowed.
    auto report = [&](double f) {
        if (!progress) return;
        try {
            progress(std::clamp(f, 0.0, 1.0));
        } catch (...) {
        }
    };

    SmoothStrings out;
    // Pieces start as plain colours with empty strings; the kept and re-encoded ones overwrite
    // their entries later. A kept piece still shows its smoothed colour in ply_rgb.
    out.strings.assign(m, "");
    out.base = smooth.new_rgb;
    out.ply_rgb = smooth.new_rgb;
    std::vector<char> changed(m, 0);
    std::vector<std::size_t> kept, reencoded;
    std::vector<std::int64_t> tri_of(m, -1);
    for (std::size_t j = 0; j < m; ++j) {
        const std::int64_t face = smooth.new_src[j];
        // k stays -1 when the face lies outside st_by_face; a stored number outside the table's
        // rows is rejected the same way through valid.
        std::int64_t k = -1;
        if (face >= 0 && static_cast<std::size_t>(face) < st_by_face.size()) k = st_by_face[static_cast<std::size_t>(face)];
        const bool valid = k >= 0 && k < n_tri;
        const bool ok = face >= 0 && static_cast<std::size_t>(face) < ok_changed.size() &&
                        ok_changed[static_cast<std::size_t>(face)];
        const bool with_string = valid && paint::paint_string(table, static_cast<std::size_t>(k)).has_value();
        tri_of[j] = valid ? k : -1;
        if (smooth.verbatim[j]) {
            if (!ok && with_string) {
                kept.push_back(j);
            } else if (!ok && valid) {
                // Without a string the row is a plain colour, so an unchanged piece counts as
                // changed when its colour differs from the table's base.
                if (smooth.new_rgb[j] != table.base_rgb[static_cast<std::size_t>(k)]) changed[j] = 1;
            } else {
                changed[j] = 1;
            }
        } else {
            // A cut piece counts as changed even when it gets a string. Strokes and OK colours
            // replace the old paint, so those pieces stay plain.
            changed[j] = 1;
            if (!smooth.from_stroke[j] && !ok && with_string) reencoded.push_back(j);
        }
    }
    const std::size_t total = std::max<std::size_t>(1, kept.size() + reencoded.size());
    std::size_t count = 0;
    auto tick = [&] {
        if (++count % 256 == 0) report(static_cast<double>(count) / static_cast<double>(total));
    };
    for (std::size_t j : kept) {
        const auto k = static_cast<std::size_t>(tri_of[j]);
        out.strings[j] = *paint::paint_string(table, k);
        out.base[j] = table.base_rgb[k];
        tick();
    }

    // One decoding per triangle, shared by every piece cut from it.
    std::map<std::int64_t, std::pair<std::vector<paint::UvLeaf>, std::shared_ptr<const paint::LeafSet>>> leaves_of;
    std::vector<paint::SubregionItem> items;
    items.reserve(reencoded.size());
    for (std::size_t j : reencoded) {
        auto it = leaves_of.find(tri_of[j]);
        if (it == leaves_of.end()) {
            std::vector<paint::UvLeaf> leaves =
                paint::decode_leaves_uv(*paint::paint_string(table, static_cast<std::size_t>(tri_of[j])));
            auto set = std::make_shared<const paint::LeafSet>(leaves);
            it = leaves_of.emplace(tri_of[j], std::make_pair(std::move(leaves), std::move(set))).first;
        }
        paint::SubregionItem item;
        item.face_uv = smooth.piece_uv[j];
        item.leaves = it->second.second;
        items.push_back(std::move(item));
    }
    if (!items.empty()) {
        const std::size_t base_count = count;
        const auto strings = paint::encode_subregions_chunked(
            items, paint::SUBREGION_MAX_DEPTH, std::nullopt, [&](std::size_t done, std::size_t all) {
                // With 100 kept and 300 re-encoded pieces, half the encoding done gives (100 +
                // 150) / 400 = 0.625.
                const double part = all ? static_cast<double>(done) / static_cast<double>(all) : 1.0;
                report((static_cast<double>(base_count) + static_cast<double>(reencoded.size()) * part) /
                       static_cast<double>(total));
                return false;
            });
        // Stopping here keeps a table with missing strings from being returned.
        if (!strings) throw std::runtime_error("sub-region encoding stopped");
        for (std::size_t i = 0; i < reencoded.size(); ++i) out.strings[reencoded[i]] = (*strings)[i];
    }
    for (std::size_t j : reencoded) {
        const auto k = static_cast<std::size_t>(tri_of[j]);
        out.base[j] = table.base_rgb[k];
        UvTri win = smooth.piece_uv[j];
        // The clip window is made counter-clockwise on a copy; the encoder was given the corners
        // in the piece's own order.
        if (paint::_poly_area2({win[0], win[1], win[2]}) < 0) std::swap(win[1], win[2]);
        std::vector<std::pair<int, double>> areas;
        for (const paint::UvLeaf& leaf : leaves_of.at(tri_of[j]).first) {
            const double a = std::abs(paint::_poly_area2(paint::_sh_clip_triangle(leaf.uv, win)));
            // Written as a negation so that a NaN area is skipped too.
            if (!(a > 0)) continue;
            auto at = std::find_if(areas.begin(), areas.end(), [&](const auto& p) { return p.first == leaf.state; });
            if (at == areas.end())
                areas.emplace_back(leaf.state, a);
            else
                at->second += a;
        }
        // State 0, a state beyond the palette, or a piece that no leaf overlaps shows the base
        // colour; state 3 shows palette[2]. The strict comparison lets the state met first win a
        // tie.
        int dom = 0;
        double best = -1;
        for (const auto& [s, a] : areas)
            if (a > best) {
                dom = s;
                best = a;
            }
        out.ply_rgb[j] = dom >= 1 && static_cast<std::size_t>(dom) <= table.palette.size()
                             ? table.palette[static_cast<std::size_t>(dom - 1)]
                             : table.base_rgb[k];
        tick();
    }
    for (std::size_t j = 0; j < m; ++j)
        if (changed[j]) out.changed.push_back(static_cast<std::int64_t>(j));
    logger().debug("smooth strings: ", m, " pieces, ", kept.size(), " kept, ", reencoded.size(), " re-encoded, ",
                   out.changed.size(), " changed, ",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
    return out;
}

}  // namespace morcela::colorize
