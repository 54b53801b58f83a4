/*
 * Carries out one extraction from the working selection to the files on disk, and undoes its own
 * files when a step throws. The ring route classifies the components, cuts the rings in a batch
 * that restarts without a failing ring, then caps the ordinary components against the resulting
 * body. The other route hands all components to extract_components. Both end alike: pieces are
 * written first, then the source is backed up, and the body is written last. Verdicts, warnings
 * and changed zones gather in one ExtractionRun on the way.
 */
#include "extract/extraction_run.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "cut_by_plane/cut_output.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/extract_files.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/sidecar.hpp"
#include "smart_select/selection_components.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <system_error>

namespace morcela::extract {

namespace fs = std::filesystem;

namespace {

constexpr const char* EMPTY_BODY =
    "the remaining body would be empty (the selection covers the whole body). No piece was kept; the body file is "
    "left unchanged.";

const core::Logger& logger() { return core::get_logger("morcela.extract.extraction_run"); }

void say(const StepFn& step, const std::string& text) {
    if (step) step(text);
}

// Errors end the listing instead of throwing, so a folder that does not exist gives an empty set.
std::set<std::string> file_names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// The mesh of the chosen faces: coloured with colours, else plain with identical points merged.
geom::IndexedMesh faces_mesh(const WorkingData& d, std::span<const smart_select::FaceId> ids) {
    return d.face_rgb ? _build_colored_mesh(*d.pts, *d.faces, ids, *d.face_rgb, d.src_tri)
                      : plain_mesh(*d.pts, *d.faces, ids);
}

// The two pieces one ring yields. The body is not kept here because it passes on to the next ring.
struct RingOutput {
    geom::IndexedMesh ring, head;
};

// The skips build up over the rounds, while body and outputs are set just once, by the round that
// succeeds.
struct RingBatch {
    geom::IndexedMesh body;
    std::vector<RingOutput> outputs;
    std::vector<std::string> skips;
};

RingSettings ring_settings(const ExtractSettings& s) {
    RingSettings r;
    r.interlock_depth = s.interlock_depth;
    r.interlock_scale = s.interlock_scale;
    r.interlock_swap_side = s.interlock_swap_side;
    r.loop_params = s.loop_params;
    r.tenon_enabled = s.tenon_enabled;
    r.tenon_size_pct = s.tenon_size_pct;
    r.tenon_invert = s.tenon_invert;
    r.fill_mode = s.fill_mode;
    r.launch = s.launch;
    return r;
}

// Rounds over the rings not yet skipped, from the untouched working data each time, until one
// round has no failure.
RingBatch ring_batch(const WorkingSet& w, const Classification& cls, const ExtractSettings& s, const StepFn& step) {
    const std::size_t n_rings = cls.rings.size();
    const std::size_t n_faces = std::size_t(w.data.faces->rows());
    const RingSettings rs = ring_settings(s);
    std::set<std::size_t> skipped;
    RingBatch batch;
    // Each failed round adds one ring to skipped, so the loop ends after at most n_rings failures.
    // With three rings of which the second fails, round one stops at index 1 and round two runs
    // indices 0 and 2 from the start.
    for (;;) {
        std::vector<std::size_t> active;
        for (std::size_t k = 0; k < n_rings; ++k)
            if (!skipped.contains(k)) active.push_back(k);
        if (active.empty()) {
            std::string lines;
            for (const auto& l : batch.skips) lines += (lines.empty() ? "" : "\n") + l;
            throw ExtractionError("Annular extract: every ring failed:", lines);
        }
        // Starts from the whole selection, so the ordinary components leave the body too. Skipped
        // rings get their faces back; active rings also lose their head and swallowed faces. The
        // erasing comes before the inserting, so a face shared by a skipped ring and an active
        // ring's head still ends up removed.
        smart_select::FaceSet removed = w.selection;
        for (const auto k : skipped) removed.erase_all(cls.rings[k].comp);
        for (const auto k : active) {
            removed.insert_all(cls.rings[k].ring.head_ids);
            removed.insert_all(cls.rings[k].ring.swallow_ids);
        }
        const smart_select::Mask mask = removed.mask(n_faces);
        std::vector<smart_select::FaceId> rest;
        for (std::size_t f = 0; f < n_faces; ++f)
            if (!mask[f]) rest.push_back(smart_select::FaceId(f));
        if (rest.empty()) throw ExtractionError("Annular extract: nothing left for the body outside the rings.");
        geom::IndexedMesh body = faces_mesh(w.data, rest);
        std::optional<geom::Rgb> body_rgb;
        if (w.data.face_rgb) body_rgb = _dominant_rgb(*w.data.face_rgb, rest);

        std::vector<RingOutput> outputs;
        bool failed = false;
        // Each ring works on the body left by the ring before it. A body from a broken round is
        // therefore of no use to the next: it was built without the failed ring's faces and
        // already carries the work of earlier rings.
        for (const auto k : active) {
            const std::string label = " (ring " + std::to_string(k + 1) + "/" + std::to_string(n_rings) + ")";
            try {
                RingPieces rp = extract_annular_component(w.data, cls.rings[k].comp, cls.rings[k].ring, body, body_rgb,
                                                          step, label, rs);
                body = std::move(rp.body);
                outputs.push_back({std::move(rp.ring), std::move(rp.head)});
            } catch (const AnnularError& e) {
                // An AnnularError costs this ring alone; other exceptions leave the batch and end
                // the run. Messages count rings from 1, the set from 0.
                skipped.insert(k);
                batch.skips.push_back("Ring " + std::to_string(k + 1) + " of " + std::to_string(n_rings) +
                                      " skipped: " + e.what());
                logger().warning(batch.skips.back());
                say(step, "Ring failed, restarting batch without it...");
                failed = true;
                break;
            }
        }
        if (!failed) {
            batch.body = std::move(body);
            batch.outputs = std::move(outputs);
            return batch;
        }
    }
}

// Ordinary components against a body that the ring batch built: each capped and written, every
// body cap sewn in one pass.
geom::IndexedMesh components_against(const WorkingData& d, const std::vector<smart_select::FaceSet>& comps,
                                     geom::IndexedMesh body, const fs::path& results, const ExtractSettings& s,
                                     const std::string& suffix, const StepFn& step,
                                     const std::vector<PreviewPatchPart>* preview, const ModelFaces* model,
                                     ExtractionRun& run) {
    // Stays empty for a body without colours, so the components are then built without a body
    // colour.
    std::optional<geom::Rgb> body_rgb;
    if (body.has_rgb()) {
        std::vector<smart_select::FaceId> all(std::size_t(body.num_faces()));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = smart_select::FaceId(i);
        body_rgb = _dominant_rgb(body.face_rgb, all);
    }
    std::vector<geom::IndexedMesh> caps;
    // An alias, not a copy: on the ring route it already holds the zones of the rings and heads,
    // and the caps' zones are added behind them.
    std::vector<cutkit::Zone>& zones = run.changed;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const std::string label =
            comps.size() > 1 ? " (" + std::to_string(i + 1) + "/" + std::to_string(comps.size()) + ")" : "";
        say(step, "Building extract mesh" + label + "...");
        ComponentResult r = _extract_one_component(d, comps[i], component_piece(d, comps[i]), results, s, suffix,
                                                   body_rgb, label, step, preview, model);
        run.pieces.push_back(r.piece_path);
        run.notes.insert(run.notes.end(), r.notes.begin(), r.notes.end());
        if (r.capped) {
            // The zone has to be taken before the next line moves the cap away.
            zones.push_back(zone_around(r.body_cap));
            caps.push_back(std::move(r.body_cap));
            if (auto w = verdict_warning(r.piece_verdict)) run.warnings.push_back(std::move(*w));
        } else if (!(s.check_outputs && output_sound(r.piece_verdict))) {
            // An uncapped piece goes without this warning only when check_outputs is on and its
            // verdict is sound.
            run.warnings.push_back(r.piece_path.filename().string() +
                                   ": no cap could be built; the piece and the body stay open there.");
        }
        // Moved last, because the warnings above still read the verdict. One verdict per piece, in
        // the order of run.pieces.
        run.verdicts.push_back(std::move(r.piece_verdict));
    }
    // Without caps there is nothing to sew, and the body goes back untouched by the weld and the
    // clean-up below.
    if (caps.empty()) return body;
    // The body goes first and its face count is passed on with the joined mesh, so the order and
    // the count belong together. The pointers refer into caps, which must not grow from here on.
    std::vector<const geom::IndexedMesh*> parts{&body};
    for (const auto& c : caps) parts.push_back(&c);
    geom::IndexedMesh sewn =
        _drop_cancelling_faces(geom::weld_identical_points(append_meshes(parts)), body.num_faces(), "remain");
    return _orient_outward(_drop_degenerate_cells(std::move(sewn), "remain"), "remain");
}

}  // namespace

// For "part_0007.stl" the stem is "part", giving "extract_part" and "_backup_part" beside the
// source. Numbered files of one stem thus share their folders.
ExtractionPaths ExtractionPaths::for_source(const fs::path& source) {
    ExtractionPaths p;
    p.source = source;
    p.body_folder = source.parent_path();
    p.stem = base_stem(source);
    p.results = p.body_folder / ("extract_" + p.stem);
    p.backup = p.body_folder / ("_backup_" + p.stem);
    p.debug = p.backup / "_tenon_debug";
    return p;
}

CreatedFolders create_extraction_folders(const ExtractionPaths& paths) {
    CreatedFolders made;
    // The backup folder must come before the debug folder inside it: create_directories would
    // otherwise make the parent unnoticed, and it would be missing from the list used for the
    // clean-up.
    for (const auto& folder : {paths.results, paths.backup, paths.debug}) {
        if (fs::is_directory(folder)) continue;
        fs::create_directories(folder);
        made.created.push_back(folder);
    }
    return made;
}

fs::path choose_backup_path(const fs::path& backup_folder, const std::string& stem, const fs::path& source) {
    const std::string ext = source.extension().string();
    // Compares stems, so an original with a different extension also counts as taken.
    bool original_taken = false;
    std::error_code ec;
    for (fs::directory_iterator it(backup_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().stem().string() == stem + "_original") original_taken = true;
    if (!original_taken) return backup_folder / (stem + "_original" + ext);
    // Steps are numbered 001, 002 and so on, without an upper limit; 1000 simply takes four
    // digits. This test, unlike the one above, includes the extension.
    for (int n = 1;; ++n) {
        std::string num = std::to_string(n);
        if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
        fs::path candidate = backup_folder / (stem + "_step" + num + ext);
        if (!fs::exists(candidate, ec)) return candidate;
    }
}

ExtractionRun run_extraction(const ExtractionPaths& paths, const ExtractionInput& input, const CreatedFolders& created) {
    const MeshWriter write = input.write_mesh ? input.write_mesh : [](const geom::IndexedMesh& m, const fs::path& p) {
        _write_piece(m, p);
    };
    // Has to be taken before the first piece is written: take_back uses it to tell this run's
    // pieces from older ones.
    const std::set<std::string> before = file_names(paths.results);
    const std::regex piece_name("Extract_[0-9]{3,}\\.(stl|ply)");
    ExtractionRun run;
    std::optional<fs::path> backup_made;
    std::vector<fs::path> heads;  // enclosed pieces, listed after the components' pieces

    // A failure takes back what this run wrote; the body file was never touched (it is replaced
    // in one rename, last).
    auto take_back = [&] {
        // The sweep by name finds pieces whose paths never reached run.pieces, as when
        // extract_components throws midway. The lists below add files that lie elsewhere, such as
        // heads in the body folder.
        for (const auto& name : file_names(paths.results))
            if (!before.contains(name) && std::regex_match(name, piece_name))
                cut_by_plane::remove_mesh_file(paths.results / name);
        for (const auto& p : run.pieces) cut_by_plane::remove_mesh_file(p);
        for (const auto& p : heads) cut_by_plane::remove_mesh_file(p);
        if (backup_made) cut_by_plane::remove_mesh_file(*backup_made);
        // Reverse order removes the debug folder before its parent, which could not be empty
        // otherwise. Folders that hold anything stay.
        for (auto it = created.created.rbegin(); it != created.created.rend(); ++it) {
            std::error_code ec;
            if (fs::is_empty(*it, ec)) fs::remove(*it, ec);
        }
    };

    // Uses the source's full stem, not the shortened one: "part_0007.stl" with suffix ".ply" gives
    // "part_0007.ply". With an unchanged extension this is the source file itself.
    const std::string body_file = paths.source.stem().string() + input.suffix;
    try {
        // A copy, so that the jagged selection can replace it below without touching the input.
        WorkingSet w = input.work;
        geom::IndexedMesh body;
        if (input.ring_route) {
            if (const std::size_t edges = model_border_edges(*w.data.pts, *w.data.faces, w.selection); edges > 0)
                throw core::TextError("extract", MSG_MODEL_BORDER, {{"n", static_cast<long long>(edges)}});
            say(input.step, "Checking annular (ring) selection...");
            Classification cls =
                classify_components(*w.data.pts, *w.data.faces, w.selection, *w.adj, input.inner_fraction);
            // Second try with the jagged selection when the first one gives an error or no ring.
            // The flag is set only if that try finds rings; if not, the checks below report the
            // second result.
            if ((!cls.error.empty() || cls.rings.empty()) && input.jagged) {
                w = *input.jagged;
                cls = classify_components(*w.data.pts, *w.data.faces, w.selection, *w.adj, input.inner_fraction);
                run.smooth_abandoned = cls.error.empty() && !cls.rings.empty();
            }
            if (!cls.error.empty()) throw ExtractionError(cls.error);
            if (cls.rings.empty()) throw ExtractionError("This selection is no longer eligible for annular interlocking.");
            RingBatch batch = ring_batch(w, cls, input.settings, input.step);
            run.ring_skips = batch.skips;
            say(input.step, std::string("Writing ") + (input.suffix == ".ply" ? "PLY" : "STL") + " files...");
            // Kept apart so that run.verdicts ends up as rings, components, heads, body. Apart
            // from the body, that is the order of run.pieces once the heads are appended at the
            // end.
            std::vector<OutputVerdict> head_verdicts;
            for (const auto& out : batch.outputs) {
                const fs::path ring_path = next_incremental_path(paths.results, "Extract", input.suffix);
                run.verdicts.push_back(judge_output(out.ring, ring_path.filename().string(), {zone_around(out.ring)}));
                write(out.ring, ring_path);
                run.pieces.push_back(ring_path);
                // Heads go beside the body under its shortened stem, such as "part_0001", not into
                // the results folder. The name is free only until the write below, so the two must
                // stay paired for each ring.
                const fs::path head_path = next_incremental_path(paths.body_folder, paths.stem, input.suffix);
                head_verdicts.push_back(judge_output(out.head, head_path.filename().string(), {zone_around(out.head)}));
                write(out.head, head_path);
                heads.push_back(head_path);
                // The body changed where the ring and its head were taken off.
                run.changed.push_back(zone_around(out.ring));
                run.changed.push_back(zone_around(out.head));
            }
            std::vector<smart_select::FaceSet> comps = cls.ordinary;
            std::vector<smart_select::FaceSet> kept;
            int tiny = 0;
            for (auto& c : comps) {
                if (component_area_mm2(w.data, c) < MIN_COMPONENT_AREA_MM2)
                    ++tiny;
                else
                    kept.push_back(c);
            }
            // Small components are dropped only if a larger one remains. One small among three
            // leaves two and a count of 1; if all are small, all are processed and the count is
            // not set.
            if (tiny > 0 && !kept.empty()) {
                comps = std::move(kept);
                run.tiny_islands = tiny;
            }
            const ModelFaces model(*w.data.pts, *w.data.faces);
            body = components_against(w.data, comps, std::move(batch.body), paths.results, input.settings,
                                      input.suffix, input.step, input.preview, &model, run);
            say(input.step, "Checking the body...");
            // Needs the complete list of zones, so it has to follow components_against, which adds
            // those of the caps.
            head_verdicts.push_back(judge_output(body, body_file, run.changed, &model));
            // The components' pieces were told by components_against.
            for (std::size_t i = 0; i < batch.outputs.size(); ++i)
                if (auto text = verdict_warning(run.verdicts[i])) run.warnings.push_back(std::move(*text));
            for (const auto& v : head_verdicts)
                if (auto text = verdict_warning(v)) run.warnings.push_back(std::move(*text));
            run.verdicts.insert(run.verdicts.end(), head_verdicts.begin(), head_verdicts.end());
            // Runs after the insertion above because the account takes in the verdicts of all
            // pieces and the body, set against the volume of the uncut faces. A mismatch gives a
            // warning and does not stop the run.
            const std::string fault = account_fault(run.verdicts, faces_volume(*w.data.pts, *w.data.faces));
            if (!fault.empty()) run.warnings.push_back("The volumes do not add up: " + fault + ".");
        } else {
            const std::vector<smart_select::FaceSet> comps = smart_select::split_into_components(w.selection, *w.adj);
            ExtractionResult r;
            try {
                r = extract_components(w.data, comps, paths.results, input.settings, input.suffix, input.step,
                                       input.preview, body_file);
            } catch (const InputError& e) {
                // The pieces written so far are taken back below: say so.
                if (std::string(e.what()).starts_with("the remaining body would be empty")) throw ExtractionError(EMPTY_BODY);
                // Other input errors keep their type and message.
                throw;
            }
            // Reached only on success; after a throw run.pieces is still empty, and take_back
            // relies on its sweep by name.
            run.pieces = std::move(r.pieces);
            run.tiny_islands = r.tiny_islands;
            run.warnings = std::move(r.warnings);
            run.notes = std::move(r.notes);
            run.verdicts = std::move(r.verdicts);
            body = std::move(r.body);
        }
        // Tested before the backup is made, so an empty body never reaches the source file.
        if (body.num_faces() == 0) throw ExtractionError(EMPTY_BODY);

        say(input.step, "Saving backup & current body...");
        run.backup_path = choose_backup_path(paths.backup, paths.stem, paths.source);
        // Noted before the copy starts, so that a copy that fails is taken back as well.
        backup_made = run.backup_path;
        core::copy_file_atomically(paths.source, run.backup_path);
        io::copy_sidecar(paths.source, run.backup_path);
        run.body_path = paths.body_folder / body_file;
        // Must follow the backup: when the extension is unchanged, this write replaces the source.
        write(body, run.body_path);
        run.pieces.insert(run.pieces.end(), heads.begin(), heads.end());
        return run;
    } catch (...) {
        // Catches every exception type, cleans up, then passes the same exception on to the
        // caller.
        take_back();
        throw;
    }
}

}  // namespace morcela::extract
