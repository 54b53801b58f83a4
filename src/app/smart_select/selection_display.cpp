/*
 * Turns a session's current selection into what the view and the panel show: coloured surface
 * actors, a counter, button states, a status line and border overlays. refresh_extract_visuals is
 * the main path: it drops the old actors, splits the selection into components, then adds one
 * actor per component and renders. Surfaces and overlays share the session's list of visual
 * actors, so the next refresh or clear removes both. They also share one vtkPoints held by the
 * session. The component split is cached there too, because the counter and the surfaces both need
 * it. A view without a plotter has no renderer, and drawing is then skipped.
 */
#include "smart_select/selection_display.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "smart_select/brush_stroke.hpp"
#include "smart_select/overlay_actors.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_select_session.hpp"
#include "view/plotter.hpp"
#include "widgets/preview_button.hpp"
#include "widgets/translation.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.selection_display"); }

vtkRenderer* renderer_of(SmartSelectSession& session) { return view_renderer(session); }
void render(SmartSelectSession& session) { render_view(session); }

// The proposed tip fixes of every fix in three actors: the faces to be replaced as a gray
// wireframe, the new selected triangles green, the new unselected ones orange.
void add_tip_fix_actors(SmartSelectSession& session, const SmartSelector& s) {
    // Fix i fills rows 2i and 2i + 1 of the old faces but a single row i of each new triangle
    // array, so three fixes give six gray faces, three green and three orange. The corners are
    // point indices into the session's engine points.
    const auto n = Eigen::Index(s._debug_tip_fixes.size());
    FaceArray old(2 * n, 3), green(n, 3), orange(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const TipFix& fix = s._debug_tip_fixes[std::size_t(i)];
        for (int k = 0; k < 3; ++k) {
            old(2 * i, k) = fix.old_T1[std::size_t(k)];
            old(2 * i + 1, k) = fix.old_T2[std::size_t(k)];
            green(i, k) = fix.green_tri[std::size_t(k)];
            orange(i, k) = fix.orange_tri[std::size_t(k)];
        }
    }
    // Each array is drawn whole, so the row list is simply 0, 1, 2 and so on. Cutting it from 2n
    // to n entries below leaves a valid list for the two shorter arrays.
    std::vector<FaceId> rows(std::size_t(2 * n));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = FaceId(i);
    vtkPoints* points = session.engine_points();
    TriangleStyle wire;
    wire.wireframe = true;
    if (auto a = triangles_actor(points, old, rows, OVERLAY_GRAY, wire)) session.add_visual_actor(a);
    rows.resize(std::size_t(n));
    if (auto a = triangles_actor(points, green, rows, OVERLAY_GREEN, {})) session.add_visual_actor(a);
    if (auto a = triangles_actor(points, orange, rows, OVERLAY_ORANGE, {})) session.add_visual_actor(a);
}

// Folds the face ids one by one with xor and multiply, so the result depends on their values and
// their order. It serves selection_components as a cheap sign that the selection has changed.
std::uint64_t content_hash(const FaceSet& set) {
    std::uint64_t h = 1469598103934665603ull;
    for (FaceId f : set) h = (h ^ std::uint64_t(std::uint32_t(f))) * 1099511628211ull;
    return h;
}

}  // namespace

QString broken_text(std::size_t count) {
    // The placeholder is filled after the translation, so the lookup key stays the same for every
    // count.
    QString text = widgets::translated("extract", "{count} broken border(s): mesh defect, run Clean or paint around it");
    return text.replace(QStringLiteral("{count}"), QString::number(qulonglong(count)));
}

vtkRenderer* view_renderer(SmartSelectSession& session) {
    view::Plotter* plt = session.services().plotter();
    return plt ? plt->renderer() : nullptr;
}

void render_view(SmartSelectSession& session) {
    if (view::Plotter* plt = session.services().plotter()) plt->render();
}

// A setting of 0.1 gives 0.3 and one of 1.4 gives 1.0. When the parameters cannot be read, the
// built-in default is returned as it stands, so drawing goes on.
double _selection_specular() {
    try {
        return std::clamp(core::get_general_parameters()->selection_specular, 0.3, 1.0);
    } catch (const std::exception& e) {
        logger().debug("selection gloss: ", e.what());
        return core::SELECTION_SPECULAR;
    }
}

// Returns a reference into the session's cache, which a later call may refill after the selection
// or the mesh has changed. Without an adjacency table the whole selection counts as one component.
const std::vector<FaceSet>& SmartSelectSession::selection_components() {
    // A static empty list gives the reference something to point at when there is no selector.
    static const std::vector<FaceSet> none;
    if (!selector_) return none;
    const SmartSelector& s = *selector_;
    // Three things make a split stale: a new mesh revision, other selected faces, or another
    // adjacency table. The table's address is part of the key so that a selection first held as
    // one piece is split once the adjacency arrives.
    const std::uint64_t key = s.mesh_revision() * 1000003ull ^ content_hash(s._sel) ^
                              std::uint64_t(reinterpret_cast<std::uintptr_t>(s._adj.get()));
    if (comps_key_ && comps_key_->first == key && comps_key_->second.size() == s._sel.size()) return comps_;
    comps_.clear();
    if (s._adj)
        comps_ = split_into_components(s._sel, *s._adj);
    else if (!s._sel.empty())
        comps_.push_back(s._sel);
    comps_key_ = std::make_pair(key, FaceSet{});
    comps_key_->second = s._sel;
    return comps_;
}

vtkPoints* SmartSelectSession::engine_points() {
    if (!selector_) return nullptr;
    // The cached points are kept only while they have as many points as the selector's array and
    // their buffer lies at that array's address. A reallocated or resized array therefore gets a
    // new vtkPoints.
    if (!points_ || points_->GetNumberOfPoints() != selector_->_pts.rows() ||
        points_->GetData()->GetVoidPointer(0) != static_cast<const void*>(selector_->_pts.data()))
        points_ = shared_engine_points(*selector_);
    return points_;
}

// The actor is recorded even when there is no renderer, and the list's smart pointer keeps it
// alive until a refresh or clear.
void SmartSelectSession::add_visual_actor(vtkSmartPointer<vtkActor> actor) {
    if (vtkRenderer* renderer = renderer_of(*this)) renderer->AddActor(actor);
    visual_actors_.push_back(std::move(actor));
}

void clear_selection_visuals(SmartSelectSession& session) {
    // The session hands its list out as const, and the cast lets it be emptied here. Actors must
    // leave the renderer before the list is cleared, since the list is what tells which ones to
    // remove.
    auto& actors = const_cast<std::vector<vtkSmartPointer<vtkActor>>&>(session.visual_actors());
    if (vtkRenderer* renderer = renderer_of(session))
        for (auto& actor : actors) renderer->RemoveActor(actor);
    actors.clear();
    render(session);
}

void refresh_extract_visuals(SmartSelectSession& session) {
    SmartSelector* s = session._selector();
    vtkRenderer* renderer = renderer_of(session);
    if (!s || !renderer) return;
    const auto t0 = std::chrono::steady_clock::now();
    update_extract_buttons(session);
    auto& actors = const_cast<std::vector<vtkSmartPointer<vtkActor>>&>(session.visual_actors());
    for (auto& actor : actors) renderer->RemoveActor(actor);
    actors.clear();
    // With nothing to draw, the old actors are already gone, so the counter is blanked and one
    // render shows the empty state.
    if (s->_sel.empty() || s->_faces.rows() == 0 || s->_pts.rows() == 0) {
        update_sel_info_label(session);
        render(session);
        return;
    }
    try {
        // The split comes before the label update, so the label's own call finds the cache filled
        // and this reference stays valid through the loop.
        const auto& comps = session.selection_components();
        update_sel_info_label(session);
        const double gloss = _selection_specular();
        vtkPoints* points = session.engine_points();
        for (std::size_t i = 0; i < comps.size(); ++i) {
            auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
            mapper->SetInputData(faces_polydata(points, s->_faces, comps[i]));
            mapper->ScalarVisibilityOff();
            // The selected faces coincide with the body's surface, and a negative offset pulls
            // them towards the camera so that the two do not flicker. The mode and the first pair
            // of values are static in vtkMapper and so apply to other mappers too; the relative
            // pair belongs to this mapper and is added on top.
            mapper->SetResolveCoincidentTopologyToPolygonOffset();
            mapper->SetResolveCoincidentTopologyPolygonOffsetParameters(-2.0, -2.0);
            mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2.0, -2.0);
            auto actor = vtkSmartPointer<vtkActor>::New();
            actor->SetMapper(mapper);
            // Picks pass through the coloured surface to what lies beneath it.
            actor->PickableOff();
            vtkProperty* prop = actor->GetProperty();
            // The palette repeats after its eight colours: component 9 takes entry 1 again.
            const auto& c = COMPONENT_PALETTE[i % COMPONENT_PALETTE.size()];
            prop->SetColor(c[0], c[1], c[2]);
            prop->SetOpacity(0.85);
            prop->SetSpecularColor(1.0, 1.0, 1.0);
            prop->SetSpecular(gloss);
            prop->SetSpecularPower(SELECTION_SPECULAR_POWER);
            session.add_visual_actor(actor);
        }
        logger().debug("refresh: ", comps.size(), " component(s), ", s->_sel.size(), " faces in ",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
    } catch (const std::exception& e) {
        logger().debug("refresh failed: ", e.what());
    }
    render(session);
}

// Changes the existing actors in place, so a new gloss setting needs neither a new split nor new
// geometry.
void apply_selection_gloss(SmartSelectSession& session) {
    if (session.visual_actors().empty()) return;
    const double gloss = _selection_specular();
    for (const auto& actor : session.visual_actors()) actor->GetProperty()->SetSpecular(gloss);
    render(session);
}

void update_extract_buttons(SmartSelectSession& session) {
    SelectionPanelRefs& refs = session.panel();
    const SmartSelector* s = session._selector();
    const bool has = s && !s->_sel.empty();
    // In patch mode the run button stays disabled even with a selection, and its tooltip sends the
    // user to the Preview instead.
    const bool patch = session.fill_mode == "patch";
    if (refs.run_btn) {
        refs.run_btn->setEnabled(has && !patch);
        static const char* patch_tip = "Patch uses the Preview: click Preview, then confirm with OK.";
        if (patch) {
            // On leaving patch mode the button gets back the tip stored in its own_tip property. A
            // button without that property keeps the tip it has.
            refs.run_btn->setToolTip(widgets::translated("extract tooltips", patch_tip));
        } else if (refs.run_btn->property("own_tip").isValid()) {
            refs.run_btn->setToolTip(refs.run_btn->property("own_tip").toString());
        }
    }
    if (refs.preview_btn) {
        refs.preview_btn->setEnabled(has);
        widgets::style_preview_button(refs.preview_btn, has);
    }
    if (refs.tenon_chk) refs.tenon_chk->setEnabled(has);
    if (refs.tenon_sub) refs.tenon_sub->setEnabled(has);
}

QString sel_info_text(const QString& components, std::size_t faces) {
    QString digits = QString::number(qulonglong(faces));
    // Commas go in from the right, so earlier inserts do not shift later positions: 1234567
    // becomes 1234,567 at i = 4, then 1,234,567 at i = 1. Three digits or fewer never enter the
    // loop.
    for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ',');
    return QStringLiteral("<b><span style=\"color:#FFA600;\">Components: %1&nbsp;&nbsp;&nbsp;Faces: %2</span></b>")
        .arg(components, digits);
}

void update_sel_info_label(SmartSelectSession& session) {
    const QPointer<QLabel>& label = session.panel().sel_info_label;
    if (!label) return;
    SmartSelector* s = session._selector();
    if (!s || s->_sel.empty()) {
        label->setTextFormat(Qt::PlainText);
        label->clear();
        return;
    }
    // Without adjacency, selection_components would return the whole selection as one piece, so a
    // question mark stands in until a real count exists.
    const QString comps = (!s->_topology_ready || !s->_adj)
                              ? QStringLiteral("?")
                              : QString::number(qulonglong(session.selection_components().size()));
    label->setTextFormat(Qt::RichText);
    label->setText(sel_info_text(comps, s->_sel.size()));
}

void set_status_label(const QPointer<QLabel>& label, const QString& text) {
    if (!label) return;
    if (text.isEmpty()) {
        label->setTextFormat(Qt::PlainText);
        label->clear();
        return;
    }
    label->setTextFormat(Qt::RichText);
    // The label reads rich text, so characters such as < in a message must be escaped or they
    // would be taken as markup.
    const QString escaped = text.toHtmlEscaped();
    if (text.contains(QStringLiteral("Building")) || text.contains(QStringLiteral("Scanning")))
        label->setText(QStringLiteral("<b><span style=\"color:#FFA600;\">%1</span></b>").arg(escaped));
    else
        label->setText(QStringLiteral("<span style=\"color:#FFA600;\">%1</span>").arg(escaped));
}

void show_clean_overlay(SmartSelectSession& session) {
    SmartSelector* s = session._selector();
    // The overlay is added on top of the current surfaces without removing anything, and it needs
    // both a selection and the segments left by a border analysis.
    if (!s || !renderer_of(session) || s->_sel.empty() || !s->_debug_border_segments) return;
    try {
        std::map<SegmentColour, std::vector<std::vector<Eigen::Vector3d>>> groups;
        // Grouping by colour first keeps the number of actors at one per colour, however many
        // segments there are.
        for (const BorderSegment& seg : *s->_debug_border_segments) groups[seg.colour].push_back({seg.start, seg.end});
        for (const auto& [colour, lines] : groups) {
            const std::string name(colour_name(colour));
            // A colour name the view does not know is drawn white.
            const auto rgb = view::colour_from_name(name).value_or(std::array<double, 3>{1, 1, 1});
            const double width = colour == SegmentColour::green ? 4 : 8;
            session.add_visual_actor(line_actor(lines, false, rgb, width, false));
        }
        if (!s->_debug_tip_fixes.empty()) add_tip_fix_actors(session, *s);
        // Red segments are the ones counted as tips in the log line.
        int red = 0;
        for (const BorderSegment& seg : *s->_debug_border_segments) red += seg.colour == SegmentColour::red;
        logger().warning("Border tips: total=", s->_debug_border_segments->size(), "  tips=", red,
                         "  fixable=", s->_debug_tip_fixes.size());
        render(session);
        if (s->_debug_broken_borders > 0) session.set_status(broken_text(std::size_t(s->_debug_broken_borders)));
    } catch (const std::exception& e) {
        logger().warning("Border debug overlay ERROR: ", e.what());
    }
}

}  // namespace morcela::smart_select
