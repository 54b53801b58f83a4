// The colour table's side of the Colorize tool: the preview of the table in the 3D view, the
// selection highlight, the current colour, the filament guard, undo and redo, OK, Reset and
// Cancel; and the brush's entry points.

#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_tool.hpp"
#include "colorize/colorize_start_job.hpp"
#include "colorize/preview_colour_job.hpp"

#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "services/window_services.hpp"
#include "smart_select/selection_display.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colour_preview"); }

// The plotter keeps each actor under its name, so adding and removing must go through these
// constants. The selection only has an actor of its own when it cannot be shown in the preview's
// colours.
constexpr char PREVIEW_NAME[] = "colorize_preview";
constexpr char SELECTION_NAME[] = "colorize_selection";

// Tuple i takes the colour of face ids[i], so the result fits a mesh whose cells were inserted in
// the same order. With ids {4, 9}, tuple 0 is table[4] and tuple 1 is table[9]. Ids are not
// range-checked here.
vtkSmartPointer<vtkUnsignedCharArray> cell_colours(const std::vector<Rgb8>& table, const std::vector<std::int64_t>& ids) {
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    // preview_colours() finds the array by this name, and on_colours_ready() replaces it by the
    // same name.
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(vtkIdType(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (int c = 0; c < 3; ++c) rgb->SetComponent(vtkIdType(i), c, table[std::size_t(ids[i])][std::size_t(c)]);
    return rgb;
}

// The chosen faces of the soup, on the points they use, with their colours as cell data.
vtkSmartPointer<vtkPolyData> coloured_mesh(const colorize::SoupView& soup, const std::vector<std::int64_t>& ids,
                                           const std::vector<Rgb8>& table) {
    // Maps a soup point to its index in the new mesh, -1 while it has not been copied. The size is
    // that of the whole soup, even when few faces are chosen.
    std::vector<vtkIdType> remap(std::size_t(soup.points.rows()), -1);
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToDouble();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->AllocateExact(vtkIdType(ids.size()), vtkIdType(3 * ids.size()));
    for (std::int64_t f : ids) {
        vtkIdType tri[3];
        for (int k = 0; k < 3; ++k) {
            const std::int64_t p = soup.faces(f, k);
            vtkIdType& slot = remap[std::size_t(p)];
            // A point is copied at its first use and shared afterwards: faces (7, 2, 5) and (5, 2,
            // 9) become (0, 1, 2) and (2, 1, 3), with four points instead of six.
            if (slot < 0) slot = pts->InsertNextPoint(soup.points(p, 0), soup.points(p, 1), soup.points(p, 2));
            tri[k] = slot;
        }
        cells->InsertNextCell(3, tri);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetPolys(cells);
    // The cells were inserted in the order of ids, which is what pairs each cell with its colour.
    pd->GetCellData()->AddArray(cell_colours(table, ids));
    pd->GetCellData()->SetActiveScalars("RGB");
    return pd;
}

}  // namespace

// ---- preview ----

vtkSmartPointer<vtkActor> ColorizeTool::build_preview_actor(bool delta) {
    // Both tables must hold one colour per soup face, since they are compared and indexed by face
    // number. A null result means there is nothing to show, and refresh_preview() then adds no
    // actor.
    if (!soup_ || face_rgb_.size() != std::size_t(soup_->n) || face_rgb0_.size() != face_rgb_.size()) return nullptr;
    vtkSmartPointer<vtkPolyData> mesh;
    if (delta) {
        // In fine mode the preview holds just the faces that differ from the starting table, so an
        // unchanged table gives no actor at all.
        const std::vector<std::int64_t> ids = changed_faces(face_rgb_, face_rgb0_);
        if (ids.empty()) return nullptr;
        mesh = coloured_mesh(*soup_, ids, face_rgb_);
    } else {
        // The body's own points and triangles, made with the soup; only the colours change.
        mesh = preview_mesh_;
        // A kept mesh serves only while its cell count matches the table. Otherwise one is made
        // from the displayed body, which must pass the same test because colours are assigned by
        // cell index.
        if (!mesh || std::size_t(mesh->GetNumberOfCells()) != face_rgb_.size()) {
            vtkPolyData* shown = services_.body_polydata();
            if (!shown || std::size_t(shown->GetNumberOfCells()) != face_rgb_.size()) return nullptr;
            mesh = preview_mesh(shown, face_rgb_);
        }
        preview_mesh_ = mesh;
    }
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(mesh);
    mapper->SetScalarModeToUseCellData();
    // The bytes are used as RGB directly, without a lookup table.
    mapper->SetColorModeToDirectScalars();
    mapper->ScalarVisibilityOn();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    mapper->SetResolveCoincidentTopologyToPolygonOffset();
    if (delta) {
        // The changed faces coincide with the body's own, so they are pulled towards the camera to
        // avoid flicker between the two. Picks ignore this actor and reach the surface under it.
        mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-1.0, -1.0);
        actor->PickableOff();
    } else {
        // Behind the strokes and the highlight drawn on its faces.
        mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(2.0, 2.0);
    }
    return actor;
}

// A non-null result guarantees an array of 3 bytes per face for exactly face_rgb_.size() faces,
// which recolour_preview() relies on for its raw copy. Fine mode gives null, because its mesh
// holds only some of the faces.
vtkUnsignedCharArray* ColorizeTool::preview_colours() const {
    if (fine_mode_ || !preview_actor_) return nullptr;
    auto* mapper = vtkPolyDataMapper::SafeDownCast(preview_actor_->GetMapper());
    vtkPolyData* pd = mapper ? mapper->GetInput() : nullptr;
    if (!pd || std::size_t(pd->GetNumberOfCells()) != face_rgb_.size()) return nullptr;
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(pd->GetCellData()->GetArray("RGB"));
    if (!rgb || rgb->GetNumberOfComponents() != 3 || std::size_t(rgb->GetNumberOfTuples()) != face_rgb_.size())
        return nullptr;
    return rgb;
}

// The colours of the full preview: the table, the faces of the engine's selection sel (none:
// no selection) in the current colour at 85 % over it. Only the colours go to the view. The
// table alone is copied in place; with a selection the colours are made by a job and shown when
// ready (the view is drawn then).
bool ColorizeTool::recolour_preview(const smart_select::FaceSet* sel) {
    // True means the colours are in place or a job will bring them. False means there is no full
    // preview to colour, and the caller has to build an actor instead.
    try {
        vtkUnsignedCharArray* rgb = preview_colours();
        if (!rgb) return false;
        // Raised before either branch, so that a job already running is recognised as outdated
        // when it ends.
        ++colours_generation_;
        const bool any = sel && !sel->empty() && selector_;
        // Remembered so that clear_selection_highlight() knows the table's colours must be put
        // back over the highlighted faces.
        highlight_in_preview_ = any;
        if (any) {
            colours_wanted_ = true;
            // A job under way finds its colours outdated and asks again when it ends.
            if (!colour_job_) start_colour_job();
            return true;
        }
        colours_wanted_ = false;
        // The copy treats the table as 3 * n consecutive bytes, so Rgb8 must stay exactly three
        // bytes: 1000 faces are 3000 bytes. An empty table is skipped.
        if (const std::size_t n = face_rgb_.size()) std::memcpy(rgb->GetPointer(0), face_rgb_.data(), 3 * n);
        // VTK does not notice writes through a raw pointer; without this call the old colours
        // could stay on screen.
        rgb->Modified();
        return true;
    } catch (const std::exception& e) {
        logger().debug("Preview recolour failed: ", e.what());
        return false;
    }
}

void ColorizeTool::start_colour_job() {
    // Without an engine no job can run, so the request is dropped; otherwise
    // preview_colours_pending() would stay true.
    if (!selector_) {
        colours_wanted_ = false;
        return;
    }
    // The job reads this copy, not face_rgb_, so the table can be edited while it runs.
    // table_changed() only lets go of the tool's reference, and the job's own keeps the copy
    // alive. Requests that change just the selection or the colour reuse it.
    if (!shared_table_) shared_table_ = std::make_shared<const std::vector<Rgb8>>(face_rgb_);
    HighlightInput input;
    input.table = shared_table_;
    // Copied into the room of an earlier request's selection, made for every engine face once:
    // millions of faces without new pages at each request.
    input.selection = std::move(spare_selection_);
    input.selection.reserve(selector_->face_count());
    input.selection.assign(selector_->_sel.begin(), selector_->_sel.end());
    // The shared pointer keeps the engine alive until the job is done with it, even if the session
    // lets go of it first.
    input.selector = selector_;
    input.engine_faces = selector_->face_count();
    input.colour = current_rgb_;
    // The job carries the generation it was started for, which on_colours_ready() compares with
    // the current one.
    auto* job = new PreviewColourJob(std::move(input), colours_generation_);
    colour_job_ = job;
    // With the tool as context, the slot runs on the tool's thread and is disconnected if the tool
    // is destroyed. The job can still be read there, since deleteLater waits for the event loop.
    connect(job, &QThread::finished, this, [this, job] { on_colours_ready(job); });
    connect(job, &QThread::finished, job, &QObject::deleteLater);
    job->start();
}

void ColorizeTool::on_colours_ready(PreviewColourJob* job) {
    // Cleared first, because a new job is started below only when none is registered.
    if (colour_job_ == job) colour_job_ = nullptr;
    // Ours alone from here: built on the job's thread, which kept no reference.
    vtkSmartPointer<vtkUnsignedCharArray> colours = job->take_colours();
    // Taken back before any return, so that the buffer is there for the next request, including
    // the one this function may start itself.
    spare_selection_ = job->take_selection();
    // A recolour from the table alone, or a rebuilt preview, has withdrawn the request meanwhile,
    // and the finished colours are dropped.
    if (!colours_wanted_) return;
    if (!colours) {
        colours_wanted_ = false;
        return;
    }
    vtkUnsignedCharArray* shown = preview_colours();
    if (!shown) {
        colours_wanted_ = false;
        return;
    }
    // However many changes came in during the job, one further job covers them: started at
    // generation 7 and ending at 9, it is followed by a single job for 9. The tuple counts must
    // match too, as the array is swapped in whole.
    if (job->generation() != colours_generation_ || colours->GetNumberOfTuples() != shown->GetNumberOfTuples()) {
        // The table, the selection or the colour changed meanwhile: once more with the current ones.
        if (!colour_job_) start_colour_job();
        return;
    }
    colours_wanted_ = false;
    try {
        // The actor, its mapper and the mesh were all checked by preview_colours() above, so none
        // of them is null here.
        auto* mapper = vtkPolyDataMapper::SafeDownCast(preview_actor_->GetMapper());
        vtkCellData* cells = mapper->GetInput()->GetCellData();
        cells->AddArray(colours);  // in place of the array of the same name
        cells->SetActiveScalars("RGB");
        if (view::Plotter* plt = services_.plotter()) plt->render();
    } catch (const std::exception& e) {
        logger().debug("Preview colours failed: ", e.what());
    }
}

// Has to follow every write to face_rgb_: both caches are derived from it and would otherwise
// serve old colours to the filament guard and to the next colour job. The view is not touched;
// that is left to refresh_preview().
void ColorizeTool::table_changed() {
    changed_colours_.reset();
    shared_table_.reset();
}

// Passing no selection writes the plain table, which also wipes a highlight shown in the preview
// and withdraws a pending colour request.
bool ColorizeTool::recolor_preview_in_place() { return recolour_preview(nullptr); }

// Overwrites the colours in place when a full preview exists, and otherwise replaces the actor.
// Fine mode takes the second way each time, since the set of changed faces may differ.
void ColorizeTool::refresh_preview() {
    view::Plotter* plt = services_.plotter();
    if (!plt) return;
    if (recolor_preview_in_place()) {
        plt->render();
        return;
    }
    // The new actor is made from the table alone, so colours still being worked out for the old
    // one must not land on it.
    ++colours_generation_;
    colours_wanted_ = false;
    try {
        plt->remove_actor(PREVIEW_NAME, false);
        preview_actor_ = build_preview_actor(fine_mode_);
        if (preview_actor_) plt->add_actor(preview_actor_, PREVIEW_NAME);
    } catch (const std::exception& e) {
        logger().debug("Preview failed: ", e.what());
        // A failed build leaves no actor recorded, so later calls do not try to colour a half-made
        // preview.
        preview_actor_ = nullptr;
    }
    plt->render();
}

// Shows the selection in one of two ways: as colours of the full preview, or as a translucent
// actor of its own in fine mode, without a preview, or when recolouring fails.
void ColorizeTool::refresh_selection_highlight() {
    view::Plotter* plt = services_.plotter();
    if (!plt || !selector_) return;
    try {
        // Over the full preview the selection is its faces' colours.
        if (!fine_mode_ && preview_actor_) {
            // Removing a separate actor has to be drawn at once, even if the new colours arrive
            // later.
            const bool had_actor = sel_actor_ != nullptr;
            plt->remove_actor(SELECTION_NAME, false);
            sel_actor_ = nullptr;
            // With nothing selected and nothing highlighted the preview already shows the table,
            // so the copy is spared. An empty selection with a highlight still showing goes on to
            // the recolour, which restores the table.
            if (selector_->_sel.empty() && !highlight_in_preview_) {
                plt->render();
                return;
            }
            if (recolour_preview(&selector_->_sel)) {
                // Colours still to come are drawn when they are in place.
                if (had_actor || !colours_wanted_) plt->render();
                return;
            }
        }
        plt->remove_actor(SELECTION_NAME, false);
        sel_actor_ = nullptr;
        if (selector_->_sel.empty() || selector_->_pts.rows() == 0) {
            plt->render();
            return;
        }
        auto coords = vtkSmartPointer<vtkDoubleArray>::New();
        coords->SetNumberOfComponents(3);
        coords->SetNumberOfTuples(selector_->_pts.rows());
        double* xyz = coords->GetPointer(0);
        for (Eigen::Index i = 0; i < selector_->_pts.rows(); ++i)
            for (int c = 0; c < 3; ++c) xyz[3 * i + c] = selector_->_pts(i, c);
        auto pts = vtkSmartPointer<vtkPoints>::New();
        pts->SetData(coords);
        const auto& sel = selector_->_sel.ids();
        auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
        // One offset more than there are triangles, as cell k runs from off[k] to off[k + 1]. Two
        // triangles give offsets 0, 3, 6 and six connectivity entries.
        offsets->SetNumberOfValues(vtkIdType(sel.size()) + 1);
        auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
        connectivity->SetNumberOfValues(3 * vtkIdType(sel.size()));
        vtkIdType* off = offsets->GetPointer(0);
        vtkIdType* con = connectivity->GetPointer(0);
        for (std::size_t k = 0; k < sel.size(); ++k) {
            off[k] = 3 * vtkIdType(k);
            // These are the engine's own point indices, valid because all of its points were
            // copied above, used or not.
            for (int c = 0; c < 3; ++c) con[3 * k + std::size_t(c)] = selector_->_faces(sel[k], c);
        }
        off[sel.size()] = 3 * vtkIdType(sel.size());
        auto cells = vtkSmartPointer<vtkCellArray>::New();
        cells->SetData(offsets, connectivity);
        auto pd = vtkSmartPointer<vtkPolyData>::New();
        pd->SetPoints(pts);
        pd->SetPolys(cells);
        auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
        mapper->SetInputData(pd);
        mapper->ScalarVisibilityOff();
        mapper->SetResolveCoincidentTopologyToPolygonOffset();
        // A stronger pull than the -1 of the changed faces, so the highlight is drawn over them as
        // well as over the body.
        mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2.0, -2.0);
        sel_actor_ = vtkSmartPointer<vtkActor>::New();
        sel_actor_->SetMapper(mapper);
        sel_actor_->GetProperty()->SetColor(current_rgb_[0] / 255.0, current_rgb_[1] / 255.0, current_rgb_[2] / 255.0);
        sel_actor_->GetProperty()->SetOpacity(0.85);
        sel_actor_->PickableOff();
        plt->add_actor(sel_actor_, SELECTION_NAME);
        plt->render();
    } catch (const std::exception& e) {
        logger().debug("Selection highlight failed: ", e.what());
    }
}

void ColorizeTool::clear_selection_highlight() {
    if (view::Plotter* plt = services_.plotter()) plt->remove_actor(SELECTION_NAME, false);
    sel_actor_ = nullptr;
    // The table's colours are put back only if the selection was shown in them. apply() lowers the
    // flag beforehand, because its own refresh_preview() rewrites the colours anyway.
    if (highlight_in_preview_ && recolor_preview_in_place())
        if (view::Plotter* plt = services_.plotter()) plt->render();
    if (session_) widgets::guarded_debug(logger(), "Selection overlays", [&] { smart_select::clear_selection_visuals(*session_); });
}

// ---- current colour and the filament guard ----

void ColorizeTool::set_current_color(const Rgb8& rgb) {
    // Set before the refresh at the end, which draws the selection in this colour.
    current_rgb_ = rgb;
    if (refs_.current_lbl) {
        const int r = rgb[0], g = rgb[1], b = rgb[2];
        refs_.current_lbl->setText(widgets::translated("colorize", "Current: rgb({r}, {g}, {b})", {{"r", (long long)r}, {"g", (long long)g}, {"b", (long long)b}}));
        // The text is black on light colours and white on dark ones, split at about half of the
        // largest channel sum, 765: (255, 200, 0) adds up to 455 and gets black, (200, 100, 50) to
        // 350 and gets white.
        refs_.current_lbl->setStyleSheet(QStringLiteral("background-color: rgb(%1,%2,%3); color: %4; padding: 3px;")
                                             .arg(r)
                                             .arg(g)
                                             .arg(b)
                                             .arg(r + g + b > 384 ? QStringLiteral("black") : QStringLiteral("white")));
    }
    refresh_selection_highlight();
}

// Slots are counted from three sources: the palette of the paint table, the colours in the brush's
// journal, and those of the faces changed since the start. The journal is read afresh at each
// call, the changed faces come from a cache.
PaletteSlots ColorizeTool::palette_slots_info() const {
    std::set<Rgb8> journal;
    if (brush_)
        for (const colorize::Rgb& c : brush_->journal_colors()) journal.insert(c);
    // Worked out again only once the table has changed (OK, undo, redo), not at every stroke.
    if (!changed_colours_) changed_colours_ = changed_colours(face_rgb_, face_rgb0_);
    return palette_slots(table_palette_, journal, *changed_colours_);
}

// Blocks on a modal warning before returning false, so call it before changing anything. apply()
// asks ahead of its undo step, and a refusal leaves no trace.
bool ColorizeTool::ensure_palette_slot(const Rgb8& rgb) {
    if (slot_available(palette_slots_info(), rgb)) return true;
    QMessageBox box(QMessageBox::Warning, widgets::translated("colorize", "Colorize"),
                    widgets::translated("colorize",
                                        "All {max} filament slots are already used.\nPick one of the existing colours (Filaments "
                                        "row) instead of a new one, or undo strokes made with an extra colour (CTRL+Z).",
                                        {{"max", (long long)MAX_SLOTS}}),
                    QMessageBox::Ok, services_.window_widget());
    box.setObjectName(QStringLiteral("colorize_slots_full"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return false;
}

// ---- undo ----

ColourUndoEntry ColorizeTool::undo_snapshot() const {
    // Copies the whole table, so each step costs 3 bytes per face: about 3 MB for a million faces,
    // times the number of steps kept.
    ColourUndoEntry entry;
    entry.table = face_rgb_;
    if (brush_) entry.journal = std::make_shared<const colorize::StrokeJournal::Snapshot>(brush_->snapshot());
    return entry;
}

void ColorizeTool::undo_restore(const ColourUndoEntry& entry) {
    face_rgb_ = entry.table;
    table_changed();
    // A step from before the brush existed has no journal; if there is a brush now, it gets an
    // empty one, which removes its strokes. If neither exists, no brush is created for it.
    if (entry.journal || brush_) get_brush().restore(entry.journal ? *entry.journal : colorize::StrokeJournal::Snapshot{});
}

void ColorizeTool::push_color_undo() { push_color_undo(undo_snapshot()); }

void ColorizeTool::push_color_undo(ColourUndoEntry before) {
    if (face_rgb_.empty() && !soup_) return;
    // The oldest steps go first once the limit is passed: the 51st push drops step 1.
    undo_.push_back(std::move(before));
    while (undo_.size() > UNDO_MAX) undo_.erase(undo_.begin());
    // A new change starts another branch, and the undone steps no longer follow from it.
    redo_.clear();
}

void ColorizeTool::undo() {
    // Selection steps come first: colour steps are reached only when the session's own stack is
    // empty. apply() empties that stack, so an undo right after OK takes back the colouring.
    if (session_ && !session_->undo_stacks().undo_stack().empty()) {
        session_->handle_smart_action("undo");
        return;
    }
    if (undo_.empty()) return;
    // The present state is saved before it is overwritten, so that redo can return to it.
    redo_.push_back(undo_snapshot());
    ColourUndoEntry entry = std::move(undo_.back());
    undo_.pop_back();
    undo_restore(entry);
    clear_selection_highlight();
    refresh_preview();
}

void ColorizeTool::redo() {
    if (session_ && !session_->undo_stacks().redo_stack().empty()) {
        session_->handle_smart_action("redo");
        return;
    }
    if (redo_.empty()) return;
    // Pushed directly, because push_color_undo() would clear the redo steps still needed here. The
    // limit holds, since undo and redo only move steps between the two stacks.
    undo_.push_back(undo_snapshot());
    ColourUndoEntry entry = std::move(redo_.back());
    redo_.pop_back();
    undo_restore(entry);
    clear_selection_highlight();
    refresh_preview();
}

// ---- OK, Reset, Cancel ----

void ColorizeTool::clear_selection() {
    // Empties the engine's selection and what the session remembers of it, including its undo
    // steps, which would otherwise bring back faces of a finished selection. The view is left
    // alone, so callers clear the highlight next.
    if (!selector_) return;
    selector_->_sel.clear();
    selector_->_seed = -1;
    if (session_) {
        session_->frozen_snapshot.clear();
        session_->has_frozen_snapshot = false;
        session_->frozen_seed = -1;
        session_->undo_stacks().clear_stacks();
    }
}

void ColorizeTool::apply() {
    if (!selector_ || selector_->_sel.empty()) return;
    const Rgb8 rgb = current_rgb_;
    if (!ensure_palette_slot(rgb)) return;
    // Taken while the table still has its old colours; after the loop below it would record the
    // new ones.
    push_color_undo();
    // The mask is requested at the table's size because flag f decides the colour of face_rgb_[f].
    // It must be made before the selection is cleared.
    const std::vector<std::uint8_t> chosen = soup_mask(*selector_, selector_->_sel, face_rgb_.size());
    for (std::size_t f = 0; f < chosen.size(); ++f)
        if (chosen[f]) face_rgb_[f] = rgb;
    table_changed();
    highlight_in_preview_ = false;  // the preview is recoloured from the table below
    clear_selection();
    clear_selection_highlight();
    refresh_preview();
    if (refs_.apply_btn) refs_.apply_btn->setEnabled(false);
}

// Drops the selection only; colours already applied and their undo steps stay.
void ColorizeTool::reset() {
    if (!selector_) return;
    clear_selection();
    clear_selection_highlight();
    if (refs_.apply_btn) refs_.apply_btn->setEnabled(false);
    services_.render();
}

// Ends the session through stop(), not stop_or_ask(), so no question is asked here about unsaved
// colours.
void ColorizeTool::cancel() {
    stop(true);
    sync_action_checked(false);
}

// ---- brush ----

ColorizeBrush& ColorizeTool::get_brush() {
    // Created on first need. Code that merely asks about the brush tests brush_ instead, so that a
    // question does not create one.
    if (!brush_) brush_ = std::make_unique<ColorizeBrush>(*this);
    return *brush_;
}

bool ColorizeTool::brush_mode() const { return brush_ && brush_->mode(); }

bool ColorizeTool::brush_allowed() const {
    try {
        // The session's source comes first, then the window's current file; with neither, the
        // brush is refused.
        std::filesystem::path body = source_path_;
        if (body.empty()) body = services_.current_file().value_or(std::filesystem::path());
        if (body.empty()) return false;
        if (!paint::find_paint_table(body, services_.project_dir())) return true;
        vtkPolyData* shown = services_.body_polydata();
        const vtkIdType n = shown ? shown->GetNumberOfCells() : 0;
        if (n <= 0) return false;
        const auto sidecar = io::load_sidecar(body);
        // With a paint table, the sidecar has to match the displayed body face for face: a body of
        // 1200 cells needs exactly 1200 entries. A missing sidecar refuses the brush, as does an
        // exception on the way.
        return sidecar && sidecar->size() == std::size_t(n);
    } catch (const std::exception& e) {
        logger().debug("Brush availability: ", e.what());
        return false;
    }
}

void ColorizeTool::toggle_brush() { get_brush().toggle(); }

void ColorizeTool::exit_brush() {
    if (brush_ && brush_->mode()) brush_->exit();
}

void ColorizeTool::smart(const std::string& action) {
    // Brush mode ends even when there is no session to receive the action.
    exit_brush();
    if (session_) session_->handle_smart_action(action);
}

}  // namespace morcela::colorize_ui
