/*
 * Cuts the faces selected in a SmartSelect session out of the current body and puts the resulting
 * body back on screen. run_extract_pipeline drives the sequence: guards, folders and undo history,
 * the input, the extraction on a background thread, then the undo record, the reload and the
 * messages. The request travels by reference through the helpers, and some of them change it,
 * setting the fill mode or switching Smooth border off. The input holds pointers into the engine's
 * mesh or its smooth-border re-cut, so both must stay alive and unchanged until the run ends. A
 * stop on the way comes back as an ExtractReport.
 */
#include "extract/extract_pipeline.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/text_error.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/extract_tool.hpp"
#include "extract/extraction_run.hpp"
#include "extract/isolated_triangulation.hpp"
#include "extract/ring_classification.hpp"
#include "io/mesh_file.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "smart_select/assessment.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/selection_store.hpp"
#include "smart_select/smart_select_session.hpp"
#include "smart_select/smooth_border_display.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"
#include "workers/mesh_sew_worker.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVariant>

#include <ctime>

namespace morcela::extract_ui {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_pipeline"); }

QString tr_extract(const char* key, const core::TextArgs& args = {}) { return widgets::translated("extract", key, args); }

// The maker's bug-report page, named in the cap-engine death message.
constexpr const char* BUG_REPORT_URL = "https://morcela.app/bug-report";

// For a stop the user can put right: a modal warning is shown first, and the same text goes into
// the report, with no pieces and an empty body path.
ExtractReport refuse(services::WindowServices& services, const QString& text) {
    QMessageBox::warning(services.window_widget(), _title(), text);
    return {ExtractOutcome::refused, text, {}, {}};
}

// Like refuse, but with a critical box and the failed outcome, for stops that come after the
// guards have passed.
ExtractReport fail(services::WindowServices& services, const QString& text) {
    QMessageBox::critical(services.window_widget(), _title(), text);
    return {ExtractOutcome::failed, text, {}, {}};
}

// An unknown name gives nullopt, and each caller decides what that means: choose_route keeps the
// mode already in the state, while extraction_settings falls back to Interlocking.
std::optional<extract::FillMode> mode_of(const std::string& name) {
    if (name == "interlocking") return extract::FillMode::Interlocking;
    if (name == "patch") return extract::FillMode::Patch;
    if (name == "offset") return extract::FillMode::Offset;
    return std::nullopt;
}

// Builds the settings record that pending_selection stores beside the selection. It is ordered
// JSON, so the keys stay in the order they are assigned here.
nlohmann::ordered_json settings_snapshot(const ExtractSessionState& st, const fs::path& source) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The format yields 19 characters plus the terminator, so 32 bytes are enough for a four-digit
    // year.
    char written[32];
    std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S", &tm);
    nlohmann::ordered_json j;
    j["written"] = written;
    // Just the file name is kept, without its folder.
    j["source"] = source.filename().string();
    j["extract_fill_mode"] = st.fill_mode;
    j["extract_smooth_border"] = st.smooth_border;
    j["extract_smooth_step_mm"] = st.smooth_step_mm;
    j["interlock_depth"] = st.interlock_depth;
    // The panel's percentage becomes a scale factor: a conicity of 20 gives 1.0 - 20 / 100 = 0.8,
    // and 0 gives 1.0. extraction_settings uses the same formula, so the two must change together
    // for the record to match the run.
    j["interlock_scale"] = 1.0 - st.interlock_conicity / 100.0;
    j["interlock_swap_side"] = st.interlock_swap_side;
    // Records how many per-loop entries there are, not their contents.
    j["extract_loop_params"] = st.loop_params.size();
    j["extract_tenon_enabled"] = st.tenon_enabled;
    j["extract_tenon_size_pct"] = st.tenon_size_pct;
    j["extract_tenon_invert"] = st.tenon_invert;
    j["extract_offset"] = st.offset;
    j["extract_offset_resolution"] = st.offset_resolution;
    return j;
}

// The text of a failure of the run, translated where it carries its key.
QString failure_text(const std::exception& e) {
    // ExtractionError is tried first because its detail has to be appended, untranslated, on a
    // line of its own. A TextError carries just a translatable key, and any other exception shows
    // its raw what() text.
    if (const auto* x = dynamic_cast<const extract::ExtractionError*>(&e)) {
        QString t = widgets::translated(x->context(), x->key(), x->args());
        if (!x->detail.empty()) t += "\n" + QString::fromStdString(x->detail);
        return t;
    }
    if (const auto* t = dynamic_cast<const core::TextError*>(&e)) return widgets::translated(t->context(), t->key(), t->args());
    return QString::fromStdString(e.what());
}

// Switches the option off in the three places that hold it: the request's state, the session and
// the panel button. Without a session just the state changes.
void release_smooth_border(ExtractPipelineRequest& r) {
    r.state.smooth_border = false;
    if (!r.session) return;
    r.session->smooth_border = false;
    if (QPushButton* b = r.session->panel().smooth_border_btn) {
        // setChecked would otherwise emit the button's toggle signals and run whatever is
        // connected to them, as if the user had clicked.
        const QSignalBlocker block(b);
        b->setChecked(false);
    }
}

// Ring test of the guards: true for the ring route; a refusal text in *refusal.
bool ring_route(ExtractPipelineRequest& r, smart_select::SmartSelector& eng, QString* refusal) {
    const std::string& mode = r.state.fill_mode;
    // Offset has no ring route, and Patch takes it only on a run where interlock was confirmed.
    // Past this line the mode is "interlocking" or "patch", which is why mode_of can be
    // dereferenced below without a check.
    if (mode == "offset" || !(mode == "interlocking" || (mode == "patch" && r.confirmed.interlock))) return false;
    try {
        // Classifying rings needs the adjacency. Until it is ready, the branch after this one
        // looks at the border loops alone and can refuse a ring, but cannot route one.
        if (eng._topology_ready && eng._adj) {
            bool relaxed = false;
            // Passed to the classifier, which can put the two figures to the user. A ring_question
            // hook answers in place of the message box when one is set.
            const auto question = [&](double best, double required) {
                if (r.hooks.ring_question) return r.hooks.ring_question(best, required);
                const QString text = tr_extract(extract::MSG_RELAXED_QUESTION, {{"best", best}, {"required", required}});
                return QMessageBox::question(r.services.window_widget(), _title(), text) == QMessageBox::Yes;
            };
            const extract::Classification c =
                extract::classify_for_panel(eng._pts, eng._faces, eng._sel, *eng._adj, *mode_of(mode),
                                            mode == "patch" && !r.confirmed.any(), relaxed, question);
            // The error is a translation key. Filling *refusal makes choose_route stop the run,
            // whatever this function returns.
            if (!c.error.empty()) {
                *refusal = tr_extract(c.error.c_str());
                return false;
            }
            return !c.rings.empty();
        }
        // Concentric border loops are the sign of a ring here: a washer-shaped selection has an
        // inner border inside its outer one.
        const auto loops = extract::component_loops(eng._pts, eng._faces, eng._sel);
        if (extract::_has_concentric_loops(loops))
            *refusal = tr_extract(
                "This selection has concentric border curves (a ring shape).\nInterlocking and Patch cannot close a "
                "ring yet:\nuse the Offset cut type.");
    } catch (const std::exception& e) {
        logger().warning("Ring test failed, going on without a ring: ", e.what());
    }
    // Reached without adjacency or after an exception. A failed test does not stop the extraction,
    // which goes on as for a selection without rings.
    return false;
}

// The written body read back on the extraction's thread, so that the GUI thread only puts it in
// place; none when it cannot be read (the reload then reads it and says what failed).
std::optional<PreparedBody> prepare_body(const fs::path& body, const std::optional<fs::path>& project_dir) {
    try {
        PreparedBody prepared{workers::read_body_ready(body, project_dir), nullptr};
        // An STL body is the engine's as shown; a PLY one is read for it as the rebuild reads it.
        if (io::mesh_format(body) == io::MeshFormat::Stl && prepared.display.polydata) {
            // A deep copy gives the engine its own points and cells, so the displayed mesh and the
            // one used for the rebuild can be changed independently. For a PLY body engine_mesh
            // stays null.
            prepared.engine_mesh = vtkSmartPointer<vtkPolyData>::New();
            prepared.engine_mesh->DeepCopy(prepared.display.polydata);
        }
        return prepared;
    } catch (const std::exception& e) {
        logger().warning("New body not read back on the extraction's thread: ", e.what());
        return std::nullopt;
    }
}

// The selection's own guards: a refusal when it cannot be extracted as it is.
std::optional<ExtractReport> refuse_selection(ExtractPipelineRequest& r, smart_select::SmartSelector* eng) {
    // The order matters: the null test comes before any use of eng, and the scan test before the
    // assessments that read the engine. r.session can be dereferenced after the first test because
    // run_guards takes eng from it, so a non-null eng implies a session.
    services::WindowServices& win = r.services;
    if (!eng) return refuse(win, tr_extract("No active SmartSelect session."));
    if (eng->_sel.empty()) return refuse(win, tr_extract("No faces selected. Use CTRL+Click to select a region first."));
    // The scan's worker reads the engine: no extraction beside it.
    if (r.session->scan_running())
        return refuse(win, tr_extract("A selection scan is still running. Wait for it to end, or press Stop."));
    // The damaged count is just logged. What refuses the run is the separate broken-border count
    // below, and it is tested before holes, so a selection with both gets the broken-border
    // message first.
    const auto [holes, damaged] = smart_select::assess_selection(*eng);
    logger().info("Selection assessed: ", holes, " hole(s), ", damaged, " damaged border(s)");
    const std::int64_t broken = smart_select::count_broken_borders(*eng);
    if (broken > 0)
        return refuse(win, tr_extract("Selection border is broken at {n} place(s) (mesh defect).\nRun Clean, or paint "
                                      "around the defect.",
                                      {{"n", static_cast<long long>(broken)}}));
    if (holes > 0)
        return refuse(win, tr_extract("Selection has {n} hole(s).\nRun Fill then Clean before extracting.", {{"n", static_cast<long long>(holes)}}));
    // Counts the selection's edges that lie on the open border of the model itself; a single one
    // is enough to refuse.
    if (const std::size_t edges = extract::model_border_edges(eng->_pts, eng->_faces, eng->_sel); edges > 0)
        return refuse(win, tr_extract(extract::MSG_MODEL_BORDER, {{"n", static_cast<long long>(edges)}}));
    return std::nullopt;
}

// What the guards let through.
struct Cleared {
    // Borrowed from the session, not owned: the session has to keep this selector until the
    // background work is over.
    smart_select::SmartSelector* eng = nullptr;
    bool rings = false;  // the ring route
    // Filled in by run_guards after the WorkZone step, so it is still empty while the route is
    // being chosen.
    fs::path source;
};

// The ring test, then the type of cut the panel shows; Patch from the button opens its preview
// instead of extracting.
std::optional<ExtractReport> choose_route(ExtractPipelineRequest& r, Cleared& c) {
    // A run with something already confirmed is a second pass. It keeps the mode in the state and
    // skips the preview branch; otherwise a confirmed Patch would open its preview again instead
    // of extracting.
    const bool reentry = r.confirmed.any();
    QString ring_refusal;
    c.rings = ring_route(r, *c.eng, &ring_refusal);
    if (!ring_refusal.isEmpty()) return refuse(r.services, ring_refusal);
    if (!reentry && r.fill_mode_group) {
        if (QAbstractButton* b = r.fill_mode_group->checkedButton()) {
            const std::string mode = b->property("fill_mode").toString().toStdString();
            // A button without a known "fill_mode" property leaves the state's mode as it was.
            if (mode_of(mode)) r.state.fill_mode = mode;
        }
    }
    if (!reentry && r.state.fill_mode == "patch") {
        // The hook is optional, but the outcome is preview_opened either way, and the caller must
        // not expect any pieces from it.
        if (r.hooks.enter_mode_preview) r.hooks.enter_mode_preview();
        return ExtractReport{ExtractOutcome::preview_opened, {}, {}, {}};
    }
    return std::nullopt;
}

// The guards in order: the report of the first that stops the run, none when all have passed.
std::optional<ExtractReport> run_guards(ExtractPipelineRequest& r, Cleared& c) {
    services::WindowServices& win = r.services;
    // This stop, like a failed create_workzone or the lack of a current file, returns a default
    // report and shows no message from here.
    if (!win.fine_paint_ready()) return ExtractReport{};
    c.eng = r.session ? r.session->_selector() : nullptr;
    if (auto stop = refuse_selection(r, c.eng)) return stop;
    if (auto stop = choose_route(r, c)) return stop;
    // Comes after the selection and route guards, so a refused selection does not cause a WorkZone
    // to be created.
    if (!win.project_dir() || win.project_dir()->empty()) {
        if (!win.create_workzone()) return ExtractReport{};
    }
    // Read after the WorkZone step, so that the source is the path current once that step is done.
    const auto source_opt = win.current_file();
    if (!source_opt || source_opt->empty()) return ExtractReport{};
    c.source = *source_opt;
    // Later steps depend on this: smooth_border_recut dereferences _adj without testing it, and
    // extraction_input hands its raw pointer to the run.
    if (!c.eng->_topology_ready || !c.eng->_adj)
        return refuse(win, tr_extract("Selection topology not ready yet. Please wait a moment and try again."));
    return std::nullopt;
}

// The selection's undo history, kept for the extraction's undo; none when it cannot be captured.
std::optional<SelectionHistory> selection_history(smart_select::SmartSelectSession* session) {
    // A failure costs the history alone. The extraction goes on, and its undo record is made with
    // an empty optional.
    try {
        return capture_selection_history(session);
    } catch (const std::exception& e) {
        logger().warning("Selection history not captured: ", e.what());
        return std::nullopt;
    }
}

// The selection written aside until the extraction is recorded; none when it cannot be written.
std::optional<smart_select::PendingSelection> pending_selection(ExtractPipelineRequest& r, const fs::path& source) {
    try {
        // The settings go with the selection so that the case can be reproduced if the cap engine
        // dies. Failing to write them does not stop the extraction.
        return smart_select::write_pending_selection(*r.session, settings_snapshot(r.state, source));
    } catch (const std::exception& e) {
        logger().warning("Pending selection not written: ", e.what());
        return std::nullopt;
    }
}

// Smooth border: a re-cut of the engine's mesh becomes the working data of in; the re-cut it
// points into, null when there is none (Smooth border is then released).
std::shared_ptr<const smart_select::SmoothBorderResult> smooth_border_recut(ExtractPipelineRequest& r,
                                                                            smart_select::SmartSelector& eng,
                                                                            const std::string& suffix,
                                                                            extract::ExtractionInput& in) {
    std::shared_ptr<const smart_select::SmoothBorderResult> recut;
    try {
        // The re-cut is requested with the selection split into connected components, which is why
        // the adjacency must exist by now.
        const auto comps = smart_select::split_into_components(eng._sel, *eng._adj);
        smart_select::SmoothBorderOptions o;
        o.colours = eng._face_rgb ? &*eng._face_rgb : nullptr;
        o.provenance = eng._src_tri ? &*eng._src_tri : nullptr;
        o.components = &comps;
        o.step_mm = r.state.smooth_step_mm;
        recut = r.session->smooth_border_cache().get(eng, o);
    } catch (const std::exception& e) {
        logger().warning("Smooth border failed: ", e.what());
    }
    // A result without adjacency is treated like no result, since the run needs the adjacency of
    // the mesh it works on. In that case in is left as extraction_input filled it, on the engine's
    // own mesh.
    if (!recut || !recut->adjacency) {
        recut.reset();
        smart_select::warn_smooth_border_unavailable(*r.session, "this extraction");
        release_smooth_border(r);
    } else {
        // Must come before in.work is overwritten: it keeps the original mesh and selection at
        // hand beside the re-cut. The run reports through smooth_abandoned when the original
        // border was used after all.
        in.jagged = in.work;
        // These are pointers into the re-cut, not copies. Colours and provenance are passed for a
        // .ply output only, and stay null for .stl.
        in.work.data = {&recut->points, &recut->faces,
                        suffix == ".ply" && recut->colours ? &*recut->colours : nullptr,
                        suffix == ".ply" && recut->provenance ? &*recut->provenance : nullptr};
        in.work.adj = recut->adjacency.get();
        // The re-cut has faces of its own, so the engine's selection would not match them. Mesh,
        // adjacency and selection are replaced together.
        in.work.selection = recut->selection;
    }
    return recut;
}

// What the extraction works on: the engine's mesh and selection, or their smooth-border re-cut
// (kept alive in recut), with the settings of the state.
extract::ExtractionInput extraction_input(ExtractPipelineRequest& r, smart_select::SmartSelector& eng, bool rings,
                                          const std::string& suffix,
                                          std::shared_ptr<const smart_select::SmoothBorderResult>& recut) {
    const bool coloured = eng._face_rgb.has_value();
    extract::ExtractionInput in;
    // Points straight into the engine's arrays, which therefore must not be modified during the
    // run. The order is points, faces, colours, provenance, with null for the last two where the
    // output has no use for them.
    in.work.data = {&eng._pts, &eng._faces, coloured && suffix == ".ply" ? &*eng._face_rgb : nullptr,
                    suffix == ".ply" && eng._src_tri ? &*eng._src_tri : nullptr};
    in.work.adj = eng._adj.get();
    in.work.selection = eng._sel;
    // Runs after in.work is complete, because the re-cut first saves it as in.jagged. It can also
    // switch smooth_border off in the state, so the settings are read afterwards.
    if (r.state.smooth_border) recut = smooth_border_recut(r, eng, suffix, in);
    in.ring_route = rings;
    in.inner_fraction = extract::RING_MATCH_FRACTION;
    in.settings = extraction_settings(r.state);
    in.suffix = suffix;
    in.write_mesh = r.write_mesh;
    // Parts already computed for the preview are handed over only when Patch was confirmed and
    // there are some; otherwise in.preview keeps its default.
    if (r.confirmed.patch && r.confirmed.patch_parts && !r.confirmed.patch_parts->empty())
        in.preview = r.confirmed.patch_parts;
    return in;
}

// The message of a cap engine's death, with where the selection was kept.
QString cap_engine_died_text(const std::optional<smart_select::PendingSelection>& pending) {
    // Turns the pending selection into a kept one. The sentence about the _selections folder is
    // added only if that worked, so the user is not sent to look for something that is not there.
    const auto kept = smart_select::keep_pending_selection(pending);
    QString text = tr_extract("The extraction stopped: Morcela could not build the cap that closes this piece.");
    if (kept)
        text += "\n" + tr_extract("Your selection has been kept in the WorkZone, in the _selections folder, so that we "
                                  "can reproduce the problem.");
    text += "\n" + tr_extract("Please send us your complete WorkZone through the bug report page of the site:") + "\n" +
            BUG_REPORT_URL + "\n" + tr_extract("We will fix it.");
    return text;
}

// The extraction recorded for undo and the body history ended (a failure of either is logged).
void record_extraction(ExtractPipelineRequest& r, const fs::path& source, const extract::ExtractionPaths& paths,
                       const extract::ExtractionRun& run, const std::optional<SelectionHistory>& history) {
    // Two separate try blocks, so that a failed undo record does not prevent the body history from
    // being ended. By now the new files exist, hence errors are logged rather than reported as a
    // failed extraction.
    try {
        r.operations.push(ExtractOperation(source, run.body_path, run.backup_path, run.pieces,
                                           r.operations.new_undo_dir(paths.backup), history));
    } catch (const std::exception& e) {
        logger().error("Extraction not recorded for undo: ", e.what());
    }
    try {
        r.services.end_body_history("Extract");
    } catch (const std::exception& e) {
        logger().warning("Body history not invalidated: ", e.what());
    }
}

// What the run left aside, said once the new body is shown.
void say_run_notes(ExtractPipelineRequest& r, const extract::ExtractionRun& run) {
    services::WindowServices& win = r.services;
    // Not shown on a run where interlock was confirmed, even if smoothing was abandoned.
    if (run.smooth_abandoned && !r.confirmed.interlock)
        QMessageBox::information(win.window_widget(), _title(),
                                 tr_extract("Smooth border could not be applied on this ring selection.\nExtracting with "
                                            "the original (jagged) border."));
    if (!run.ring_skips.empty()) {
        QString lines;
        for (const auto& l : run.ring_skips) lines += "\n" + QString::fromStdString(l);
        QMessageBox::warning(win.window_widget(), _title(),
                             tr_extract("Some rings could not be extracted and were left on the body:") + "\n" + lines);
    }
    // A piece or a body the judge faults is said, never passed over; so is a cap made otherwise
    // than asked.
    QString notes;
    // Each note starts with a newline, so the heading placed before them needs none after its
    // colon.
    for (const auto& n : run.notes) notes += "\n" + QString::fromStdString(n);
    if (!notes.isEmpty()) notes = tr_extract("Some caps were made otherwise than asked, so that they fit:") + notes;
    // Warnings and notes share one box. With two warnings and one note, a single warning box lists
    // the two and then the note under its own heading; with notes alone, an information box is
    // used.
    if (!run.warnings.empty()) {
        QString lines;
        for (const auto& w : run.warnings) lines += "\n" + QString::fromStdString(w);
        QMessageBox::warning(win.window_widget(), _title(),
                             tr_extract("The extraction is done, but the check found faults in some results:") + lines +
                                 (notes.isEmpty() ? QString() : "\n\n" + notes));
    } else if (!notes.isEmpty()) {
        QMessageBox::information(win.window_widget(), _title(), tr_extract("The extraction is done.") + "\n\n" + notes);
    }
    if (run.tiny_islands > 0)
        QMessageBox::information(
            win.window_widget(), _title(),
            tr_extract("{count} tiny selection island(s) (< {area:g} mm²) were ignored and left on the body.",
                       {{"count", static_cast<long long>(run.tiny_islands)}, {"area", extract::MIN_COMPONENT_AREA_MM2}}));
}

}  // namespace

QString _title() { return tr_extract("SmartSelect / Extract"); }

// Translates the panel's state into the engine's settings. It is called after a possible release
// of Smooth border and reads nothing from the session.
extract::ExtractSettings extraction_settings(const ExtractSessionState& st) {
    extract::ExtractSettings s;
    // A name mode_of does not know becomes Interlocking here rather than an error.
    s.fill_mode = mode_of(st.fill_mode).value_or(extract::FillMode::Interlocking);
    s.tenon_enabled = st.tenon_enabled;
    s.tenon_size_pct = st.tenon_size_pct;
    s.tenon_invert = st.tenon_invert;
    s.interlock_depth = st.interlock_depth;
    s.interlock_scale = 1.0 - st.interlock_conicity / 100.0;
    s.interlock_swap_side = st.interlock_swap_side;
    s.loop_params = st.loop_params;
    s.offset = st.offset;
    // Zero or a negative value means no choice was made, and the default set by ExtractSettings
    // stays.
    if (st.offset_resolution > 0.0) s.offset_resolution = st.offset_resolution;
    return s;
}

// Every local the background work uses is declared in this function, so it outlives the call. The
// request's state may differ afterwards: the fill mode can come from the panel, and Smooth border
// is off after a completed extraction.
ExtractReport run_extract_pipeline(ExtractPipelineRequest& r) {
    services::WindowServices& win = r.services;
    // ---- guards: nothing is written before all have passed ----
    Cleared c;
    if (auto stop = run_guards(r, c)) return *stop;

    // ---- preparation ----
    const extract::ExtractionPaths paths = extract::ExtractionPaths::for_source(c.source);
    // Has to be captured before the reload, which clears the session's undo stacks and its
    // selection.
    const std::optional<SelectionHistory> history = selection_history(r.session);
    extract::CreatedFolders created;
    try {
        created = extract::create_extraction_folders(paths);
    } catch (const std::exception& e) {
        return fail(win, tr_extract("Could not create output folders: {error}", {{"error", std::string(e.what())}}));
    }
    // Colours decide the format: a PLY source with face colours gives .ply, while a PLY source
    // without them, or an STL one, gives .stl.
    const std::string suffix = core::is_ply_piece(c.source) && c.eng->_face_rgb.has_value() ? ".ply" : ".stl";
    // Written before extraction_input, which may release Smooth border, so the snapshot records
    // the setting the user asked for.
    const std::optional<smart_select::PendingSelection> pending = pending_selection(r, c.source);
    std::shared_ptr<const smart_select::SmoothBorderResult> recut;  // what in points into, with Smooth border
    extract::ExtractionInput in = extraction_input(r, *c.eng, c.rings, suffix, recut);

    // ---- work, off the GUI thread ----
    extract::ExtractionRun run;
    std::optional<PreparedBody> prepared;
    // Copied here so that the worker lambda does not have to call the window services from its own
    // thread.
    const std::optional<fs::path> project_dir = win.project_dir();
    try {
        // The lambda captures locals by reference and its results are read right after, so this
        // call must not return before the work has ended. Failures of the work arrive in the catch
        // blocks below.
        workers::run_in_background(win.window_widget(), _title(), widgets::translated("extract progress", "Extracting..."),
                                   [&](const workers::SetLabel& set_label) {
                                       in.step = [&](const std::string& t) {
                                           set_label(widgets::translated("extract progress", t));
                                       };
                                       run = extract::run_extraction(paths, in, created);
                                       // Needs the body path the run has just produced. It returns
                                       // nullopt instead of throwing, so a failed read-back does
                                       // not turn a finished extraction into a failure.
                                       prepared = prepare_body(run.body_path, project_dir);
                                   });
    } catch (const extract::CapEngineDied& e) {
        // This handler stands before the general one so that the specific message is used: it
        // keeps the pending selection and asks for a bug report.
        logger().error("Cap engine died: ", e.what());
        return fail(win, cap_engine_died_text(pending));
    } catch (const std::exception& e) {
        logger().error("Extraction failed: ", e.what());
        return fail(win, tr_extract("Extraction failed: {error}", {{"error", failure_text(e).toStdString()}}));
    }

    // ---- record, then reload ----
    record_extraction(r, c.source, paths, run, history);
    smart_select::clear_pending_selection(pending);
    // prepared is moved from and must not be used below this line.
    reload_body_for_session(r, run.body_path, std::move(prepared));
    release_smooth_border(r);
    say_run_notes(r, run);
    return {ExtractOutcome::done, {}, run.pieces, run.body_path};
}

void reload_body_for_session(ExtractPipelineRequest& r, const fs::path& path, std::optional<PreparedBody> prepared) {
    services::WindowServices& win = r.services;
    ExtractTool* tool = r.tool;
    try {
        // The old visuals and the tool's event handlers are removed before the body is swapped, so
        // that no handler runs against a scene being replaced. The handlers are connected again
        // after the load, even if it failed.
        if (r.session) r.session->clear_visuals();
        if (tool) tool->disconnect_vtk_events();
    } catch (const std::exception& e) {
        logger().warning("Reload: ", e.what());
    }
    try {
        // Only display is moved out; prepared still holds engine_mesh, which the rebuild hook
        // receives further down. Without a prepared body the file is read here, on the calling
        // thread.
        const bool loaded = prepared ? win.load_read_body(path, std::move(prepared->display)) : win.load_body(path);
        if (!loaded) logger().error("Body not reloaded: ", path.string());
    } catch (const std::exception& e) {
        logger().error("Body not reloaded: ", e.what());
    }
    try {
        if (tool) tool->connect_vtk_events();
        if (r.session) r.session->undo_stacks().clear_stacks();
    } catch (const std::exception& e) {
        logger().warning("Reload: ", e.what());
    }
    win.save_project_snapshot();
    if (r.session) {
        if (auto* eng = r.session->_selector()) {
            // The selection and its seed refer to faces of the old body, whose numbering does not
            // carry over to the new one. The frozen snapshot below is dropped for the same reason.
            eng->_sel.clear();
            eng->_seed = -1;
        }
        r.session->frozen_snapshot.clear();
        r.session->has_frozen_snapshot = false;
        r.session->frozen_seed = -1;
        try {
            r.session->clear_visuals();
            r.session->update_run_btn();
            r.session->exit_paint_mode();
            r.session->exit_sphere_mode();
            r.session->update_sel_info();
            r.session->set_status(widgets::translated("extract progress", "Building engine…"));
        } catch (const std::exception& e) {
            logger().warning("Reload display: ", e.what());
        }
    }
    if (r.hooks.start_rebuild) {
        // A null mesh, as for a PLY body or one that was not read back, leaves the hook with the
        // path alone. The hook then has charge of the rebuild, and the rest of this function is
        // skipped.
        r.hooks.start_rebuild(path, prepared ? prepared->engine_mesh : nullptr);
        return;
    }
    // No background rebuild wired: the engine is built on the new body here.
    vtkPolyData* shown = win.body_polydata();
    if (!r.session || !shown) return;
    auto fresh = std::make_shared<smart_select::SmartSelector>();
    std::optional<std::vector<std::int32_t>> src_tri;
    try {
        // The cell count is passed so that the sidecar can be matched to the mesh now shown.
        // Without provenance the engine is still built, with a null pointer in its place.
        src_tri = io::load_sidecar(path, std::size_t(shown->GetNumberOfCells()));
    } catch (const std::exception& e) {
        logger().debug("Paint provenance not read: ", e.what());
    }
    try {
        fresh->ingest_mesh(shown, src_tri ? &*src_tri : nullptr);
    } catch (const std::exception& e) {
        logger().error("Selection engine rebuild failed: ", e.what());
    }
    // The session gets the new selector only once its topology is ready, so an ingestion that
    // threw before that point leaves the session's current selector in place. The empty status
    // clears "Building engine…".
    if (fresh->_topology_ready) {
        r.session->set_selector(fresh);
        r.session->set_status(QString());
    }
}

}  // namespace morcela::extract_ui
