/*
 * Keeps the encoded paint strings of a stroke journal's faces between dabs, so that a later build
 * can take them instead of running the boolean operations again. encode compares a snapshot with
 * the stored faces, encodes outside the lock what changed or would be numbered otherwise, then
 * swaps in the new strings and their colour numbering together. find reads under a shared lock and
 * answers only when pieces, edge and target agree, rewriting the state numbers when the caller
 * counts colours differently. A miss is no error: the caller encodes the face itself.
 */
#include "colorize/stroke_strings.hpp"

#include "core/log.hpp"
#include "paint/paint_codec.hpp"

#include <algorithm>

namespace morcela::colorize {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.stroke_strings"); }

// Regions are compared by address, not by shape, which needs no geometry work. An equal region
// held in another object counts as a change and costs one more encoding.
bool same_pieces(const std::vector<RegionPiece>& a, const std::vector<RegionPiece>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].geom.get() != b[i].geom.get() || a[i].rgb != b[i].rgb) return false;
    return true;
}

}  // namespace

std::size_t StrokeStrings::encode(const StrokeJournal::Snapshot& faces, const Corners& corners, double target_mm) {
    const std::size_t n = faces.size();
    std::vector<std::vector<RegionPiece>> pieces(n);
    std::vector<std::optional<Face>> fresh(n);
    std::vector<std::size_t> todo;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
            pieces[i] = faces[i]->pieces;
            const auto it = faces_.find(faces[i]->face);
            if (it == faces_.end() || it->second.target_mm != target_mm || !same_pieces(it->second.pieces, pieces[i]))
                todo.push_back(i);
        }
    }
    for (std::size_t i : todo) {
        Face f;
        f.pieces = pieces[i];
        f.edge_mm = longest_edge(corners(faces[i]->face));
        f.target_mm = target_mm;
        fresh[i] = std::move(f);
    }
    // The states a Save of this journal gives: the stroke colours in order of first appearance.
    std::map<Rgb, int> state_of;
    // size() is read before the insertion, and a colour already present keeps its number: red,
    // blue, red gives red 1 and blue 2.
    for (const auto& ps : pieces)
        for (const RegionPiece& p : ps) state_of.try_emplace(p.rgb, static_cast<int>(state_of.size()) + 1);
    std::vector<std::size_t> encode;
    std::vector<char> encoding(n, 0), changed(n, 0);
    for (std::size_t i : todo) changed[i] = 1;
    fill_envelope(_domain_poly());
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh[i]) {
            encode.push_back(i);
            encoding[i] = 1;
            continue;
        }
        // A string holds state numbers, so unchanged pieces still need encoding when a colour
        // moved: once the only red piece before blue is erased, blue goes from 2 to 1.
        bool renumbered = false;
        for (const RegionPiece& p : pieces[i]) {
            // state_of_ is read without the lock, since only encode writes it and it has one
            // caller at a time.
            const auto was = state_of_.find(p.rgb);
            renumbered = renumbered || was == state_of_.end() || was->second != state_of.at(p.rgb);
        }
        if (renumbered && !changed[i]) {
            encode.push_back(i);
            encoding[i] = 1;
        }
    }
    std::vector<std::optional<EncodedFace>> strings(n);
    for_each_item(encode.size(), {}, [&](std::size_t k) {
        const std::size_t i = encode[k];
        if (pieces[i].empty()) return;
        try {
            const double edge = fresh[i] ? fresh[i]->edge_mm : longest_edge(corners(faces[i]->face));
            strings[i] = encode_stroke_face(pieces[i], state_of, edge, target_mm);
        } catch (const std::exception& e) {
            logger().debug("face ", faces[i]->face, " not encoded ahead: ", e.what());
        }
    });
    // The journal's faces only: others could come back with strings of another numbering.
    std::lock_guard lock(mutex_);
    std::unordered_map<std::int64_t, Face> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto old = faces_.find(faces[i]->face);
        Face f;
        if (fresh[i]) {
            f = std::move(*fresh[i]);
        } else if (old != faces_.end() && !changed[i]) {
            f = std::move(old->second);
        } else {
            continue;
        }
        // A failed encoding stores none here, so no string in the old numbering stays beside the
        // new state_of_.
        if (encoding[i]) {
            f.encoded = std::move(strings[i]);
            if (!fresh[i]) f.edge_mm = longest_edge(corners(faces[i]->face));
        }
        kept.emplace(faces[i]->face, std::move(f));
    }
    // Both change under one lock, because find translates the strings through state_of_.
    faces_ = std::move(kept);
    state_of_ = std::move(state_of);
    return encode.size();
}

std::optional<EncodedFace> StrokeStrings::find(std::int64_t face, const std::vector<RegionPiece>& pieces,
                                               const std::map<Rgb, int>& state_of, double edge_mm,
                                               double target_mm) const {
    std::shared_lock lock(mutex_);
    const auto it = faces_.find(face);
    if (it == faces_.end()) return std::nullopt;
    const Face& f = it->second;
    // The lengths are compared exactly: a difference in the last bit is a miss, and the caller
    // then encodes the face.
    if (!f.encoded || f.edge_mm != edge_mm || f.target_mm != target_mm || !same_pieces(f.pieces, pieces))
        return std::nullopt;
    // The face's states as numbered here and by the caller. The encoder breaks ties towards the
    // lower state, so the string is renumbered only when its states keep their order.
    std::vector<std::pair<int, int>> renumber;
    for (const RegionPiece& p : pieces) {
        const auto mine = state_of_.find(p.rgb);
        const auto theirs = state_of.find(p.rgb);
        if (mine == state_of_.end() || theirs == state_of.end()) return std::nullopt;
        renumber.emplace_back(mine->second, theirs->second);
    }
    std::sort(renumber.begin(), renumber.end());
    renumber.erase(std::unique(renumber.begin(), renumber.end()), renumber.end());
    bool same = true;
    for (std::size_t i = 0; i < renumber.size(); ++i) {
        // With red 1 and blue 2 here, a caller's red 3 and blue 5 can be rewritten; red 5 and blue
        // 3, or one number for both, gives none.
        if (i > 0 && renumber[i].second <= renumber[i - 1].second) return std::nullopt;
        same = same && renumber[i].first == renumber[i].second;
    }
    if (same) return f.encoded;
    const auto to = [&renumber](int state) {
        for (const auto& [mine, theirs] : renumber)
            if (mine == state) return theirs;
        return state;  // 0, the base colour
    };
    EncodedFace out;
    if (!f.encoded->str.empty()) out.str = paint::rewrite_paint_states(f.encoded->str, to);
    out.dominant = to(f.encoded->dominant);
    return out;
}

std::size_t StrokeStrings::size() const {
    std::shared_lock lock(mutex_);
    return faces_.size();
}

}  // namespace morcela::colorize
