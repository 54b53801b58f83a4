// The Extract previews on the real main window: which type of cut opens which preview, the
// refusals before any preview, one preview at a time with the Preview button pressed exactly
// then, Cancel leaving nothing behind, OK handing the shown caps to the extraction, the
// interlocking preview's colours and history, the patch preview's caps and its Offset
// proposal, and the offset preview's worker (delayed dialog, one queued rebuild, results of a
// left preview dropped, waited for at the end). Pictures of each preview in test-artifacts.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_panel.hpp"
#include "extract/extract_tool.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/mode_preview.hpp"
#include "extract/offset_preview.hpp"
#include "extract/patch_preview.hpp"
#include "geom/kdtree.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "smart_select/smart_selector.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"

#include "dialog_driver.hpp"
#include "scoped_env.hpp"
#include "selection_fixtures.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;
using namespace morcela;
using extract::FillMode;
using extract_ui::PreviewKind;
using smart_select::FaceId;
using smart_select::FaceSet;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Mean of the face's three corners, returned as a column vector. The tests choose faces by where
// this point lies, so they need not know the order in which faces are stored.
Eigen::Vector3d centroid(const smart_select::SmartSelector& s, FaceId f) {
    return (s._pts.row(s._faces(f, 0)) + s._pts.row(s._faces(f, 1)) + s._pts.row(s._faces(f, 2))).transpose() / 3.0;
}

// Faces of the top side of the cube [0, 40]^3 whose centre lies between two radii of its middle.
FaceSet top_band(const smart_select::SmartSelector& s, double r_in, double r_out) {
    // The height test alone is not exact: a side triangle with two corners at z = 40 and one at 38
    // has its centre at 39.33 and passes. Such a centre is at least 20 from the middle, so an
    // r_out of at most 20 keeps the side faces out.
    FaceSet out;
    for (FaceId f = 0; f < FaceId(s.face_count()); ++f)
        if (const Eigen::Vector3d c = centroid(s, f); c.z() > 39.0) {
            const double r = (c - Eigen::Vector3d(20, 20, 40)).norm();
            // Half-open range: a face at exactly r_out is left out, so two bands that share a
            // radius share no face.
            if (r >= r_in && r < r_out) out.insert(f);
        }
    return out;
}

// Opacities of the scene's actors.
std::map<vtkActor*, double> opacities(ui::MainWindow& win) {
    // Keyed by raw pointer and holding no reference: the keys identify actors for a before and
    // after comparison, and may be dereferenced only while the scene still holds them.
    std::map<vtkActor*, double> out;
    vtkActorCollection* actors = win.plt->renderer()->GetActors();
    // Puts the collection's own cursor back to the start; GetNextActor then walks from there until
    // it returns null.
    actors->InitTraversal();
    while (vtkActor* a = actors->GetNextActor()) out[a] = a->GetProperty()->GetOpacity();
    return out;
}

// An offset build that waits for the test, then gives a small cap (or a failure).
struct HeldEngine {
    // The three values are atomics behind shared pointers. The engine copies the pointers, so the
    // test and a running build see the same values, and a build that outlasts this struct still
    // has valid ones.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
    // Unlike release, this is copied when engine() is called, so it must be set before the worker
    // factory runs.
    bool fail = false;
    extract_ui::OffsetPreviewWorker::Engine engine() const {
        return [r = release, n = runs, c = cancels, fail = fail](const geom::IndexedMesh& patch, double value,
                                                    const offset::OffsetCallbacks& cb, std::optional<double>) {
            // Counted on entry, before the wait, so a test that sees the count rise knows a build
            // is inside the engine and held there.
            ++*n;
            // The loop ends in two ways: the test sets release, or the worker's check_cancel
            // answers true. An empty check_cancel is skipped, and then only release ends it.
            while (!r->load())
                if (cb.check_cancel && cb.check_cancel()) {
                    ++*c;
                    offset::OffsetResult out;
                    out.key = "canceled";
                    out.message = "canceled";
                    return out;
                }
            offset::OffsetResult out;
            if (fail) {
                out.message = "Offset failed at " + std::to_string(value);
                // Ten rings at x = 10 to 19, two more than the eight markers the failure test
                // expects, so that test shows the limit at work.
                for (int i = 0; i < 10; ++i) out.diag.orphan_rings.emplace_back(10 + i, 20, 40);
                return out;
            }
            geom::IndexedMesh cap = patch;
            // Lowers the copied patch by the Offset along z. On the cube's top at z = 40 an Offset
            // of 3 gives a cap at z = 37.
            cap.V.col(2).array() -= value;
            cap.face_rgb.assign(std::size_t(cap.F.rows()), offset::GREEN);
            out.cap = cap;
            out.ok = true;
            // One open end at a fixed place, whatever the Offset: the tests count its marker and
            // do not check its position.
            out.diag.open_ends = {Eigen::Vector3d(20, 20, 37)};
            return out;
        };
    }
};

}  // namespace

// Runs the previews on a real main window and the real Extract tool, but mostly through a
// ModePreviews of its own, built in open_mesh with a plain panel, the state in state_ and a
// pipeline that records its calls in runs_ instead of extracting. The last test uses the tool's
// own panel and previews, and so the real extraction.
class TestExtractPreviews : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each test function and around each data row, so the
    // eight rows of the routing test each get a fresh window.
    void init();
    void cleanup();
    // Found by Qt Test through its "_data" suffix: it supplies the rows and is not run as a test.
    void type_of_cut_routes_to_its_preview_data();
    void type_of_cut_routes_to_its_preview();
    void refusals_open_no_preview_and_release_the_button();
    void interlocking_preview_shows_colours_and_history_and_cancel_restores();
    void one_preview_at_a_time_and_ok_runs_the_extraction_once();
    void patch_preview_hands_the_shown_caps_to_the_extraction();
    void patch_ring_selection_opens_the_ring_preview();
    void piercing_patch_proposes_offset_and_yes_opens_it();
    void collision_count_measures_depth_from_the_border();
    void offset_preview_shows_the_engine_cap();
    void offset_edit_during_a_build_queues_one_rebuild();
    void offset_left_during_a_build_drops_its_result_and_waits();
    void offset_failure_shows_the_message_and_eight_markers();
    void panel_preview_then_ok_sews_the_caps_seen();

private:
    smart_select::SmartSelectSession* open_cube() { return open_mesh(test::subdivided_cube(20, 2.0)); }
    smart_select::SmartSelectSession* open_mesh(const geom::IndexedMesh& mesh);
    void select(const FaceSet& faces);
    void shot(const char* name);
    // Dereferences previews_, so it is valid only after open_mesh has returned a session and until
    // cleanup.
    extract_ui::ModePreviews& previews() { return *previews_; }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
    // The previews get this object's address through the host, not the tool's own state. Tests
    // therefore set the type of cut or the tenon here, and it has to outlive previews_.
    extract_ui::ExtractSessionState state_;
    std::unique_ptr<extract_ui::ModePreviews> previews_;
    std::vector<extract_ui::ConfirmedRun> runs_;
    // What the flags said while the extraction ran.
    std::vector<std::pair<extract_ui::ConfirmedBy, bool>> seen_;
    QPointer<QWidget> panel_;
    // Message boxes no test step waited for: closed and reported.
    QStringList unexpected_;
    QPointer<QTimer> closer_;
    // Object names of the boxes a test answers itself, which closer_ leaves alone. The entry "*"
    // makes closer_ answer the boxes not named here.
    QStringList expected_;
    QStringList said_;
};

// One test object serves all test functions, so the members the last test filled are reset here
// before the next one runs.
void TestExtractPreviews::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
    state_ = {};
    runs_.clear();
    seen_.clear();
    unexpected_.clear();
    said_.clear();
    // Assigned afresh, so names added by one test do not carry over to the next.
    expected_ = {"extract_preview_refused", "extract_patch_offset_proposal", "extract_offset_failed"};
    closer_ = new QTimer(this);
    closer_->setInterval(300);
    // A modal message box runs its own event loop and holds up the test's code. The timer still
    // fires inside that loop, which is what lets this handler close the box.
    connect(closer_, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The cast fails for modal widgets that are not message boxes, such as progress dialogs,
        // and those are left open.
        if (!box || expected_.contains(box->objectName())) return;
        if (expected_.contains("*")) {  // the extraction's own reports: answered as a user would
            said_ << box->text();
            // Prefers Yes where the box has one, so a question lets the extraction go on; a plain
            // notice is accepted.
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
            else box->accept();
            return;
        }
        // Closing the box lets the test continue instead of hanging; the recorded name and text
        // make cleanup report the failure.
        unexpected_ << box->objectName() + ": " + box->text();
        box->reject();
    });
    closer_->start();
}

void TestExtractPreviews::cleanup() {
    // The timer goes first, so it cannot act on boxes while the rest is taken down. The pointer is
    // null if init stopped before making it, and deleting null does nothing.
    delete closer_.data();
    QVERIFY2(unexpected_.isEmpty(), qPrintable(unexpected_.join("\n")));
    // The previews hold the tool's services and pointers to the panel's controls, so they go
    // before the panel, and both go before the window.
    previews_.reset();
    delete panel_.data();
    win_.reset();
}

// Writes the mesh into the scratch zone, loads it, waits for its sewing, opens the Extract tool
// and then sets up the fixture's own previews and panel. It returns null at the first step that
// fails, before previews_ is made, so callers check the result before using previews().
smart_select::SmartSelectSession* TestExtractPreviews::open_mesh(const geom::IndexedMesh& mesh) {
    io::write_stl(zone_ / "cube.stl", mesh);
    if (!controllers::load_stl_from_path(*win_, zone_ / "cube.stl", false, false, false)) return nullptr;
    // Sewing goes on after the load call has returned, and the tool is opened only once it has
    // ended.
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    if (!tool) return nullptr;
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    smart_select::SmartSelectSession* session = tool->session();
    if (!session) return nullptr;
    extract_ui::PreviewHost host;
    host.services = &tool->services();
    host.state = [this] { return &state_; };
    host.session = [tool] { return tool->session(); };
    // Records the run and writes no files. The confirmation and the active flag are read inside
    // the call because the tests check their values during the run, and the confirmation is
    // cleared once it returns.
    host.run_pipeline = [this](const extract_ui::ConfirmedRun& c) {
        runs_.push_back(c);
        seen_.emplace_back(previews_->confirmed(), previews_->any_active());
    };
    previews_ = std::make_unique<extract_ui::ModePreviews>(host);
    // The panel's controls the previews switch.
    auto* panel = new QWidget(win_.get(), Qt::Tool);
    panel_ = panel;
    auto* layout = new QVBoxLayout(panel);
    auto& p = previews_->panel();
    const auto button = [&](const char* text, bool checkable = false) {
        auto* b = new QPushButton(QString::fromLatin1(text), panel);
        b->setCheckable(checkable);
        layout->addWidget(b);
        return b;
    };
    p.run_btn = button("Extract geometry");
    p.preview_btn = button("Preview", true);
    p.interlock_ok = button("OK");
    p.interlock_cancel = button("Cancel");
    p.patch_ok = button("OK");
    p.patch_cancel = button("Cancel");
    p.offset_ok = button("OK");
    p.offset_cancel = button("Cancel");
    // Hidden explicitly, so showing the panel below does not reveal them: Qt keeps a child that
    // was hidden by a call hidden when its parent is shown. What the tests later see visible was
    // shown by a preview.
    for (QPushButton* b : {p.interlock_ok, p.interlock_cancel, p.patch_ok, p.patch_cancel, p.offset_ok, p.offset_cancel})
        b->hide();
    p.interlock_params = new QWidget(panel);
    p.offset_params = new QWidget(panel);
    layout->addWidget(p.interlock_params);
    layout->addWidget(p.offset_params);
    p.depth_spin = new QDoubleSpinBox(panel);
    p.depth_spin->setRange(0.1, 50.0);
    // A fresh state's Depth is 2.0, the value the history test expects back after Ctrl+Z. Here the
    // spin boxes are filled from the state but not connected to it.
    p.depth_spin->setValue(state_.interlock_depth);
    p.conicity_spin = new QDoubleSpinBox(panel);
    p.conicity_spin->setRange(1.0, 49.0);
    p.conicity_spin->setValue(state_.interlock_conicity);
    p.offset_spin = new QDoubleSpinBox(panel);
    p.offset_spin->setRange(1.0, 50.0);
    p.offset_spin->setValue(state_.offset);
    p.fill_mode_group = new QButtonGroup(panel);
    // These buttons are not connected to the state either, so the tests change state_.fill_mode
    // directly.
    for (const char* mode : {"interlocking", "patch", "offset"}) {
        QPushButton* b = button(mode, true);
        b->setProperty("fill_mode", QString::fromLatin1(mode));
        p.fill_mode_group->addButton(b);
    }
    // toggled fires when the button's state changes in code as well as on a click, unless its
    // signals are blocked. With previews_ as context object the connection ends when the previews
    // are destroyed.
    connect(p.preview_btn, &QPushButton::toggled, previews_.get(),
            [this](bool on) { previews_->on_preview_toggled(on); });
    panel->show();
    win_->plt->reset_camera();
    win_->plt->render_now();
    return session;
}

// Writes the selection straight into the selector, without an undo step, then redraws it. It goes
// through the tool's session, so it also serves the test that uses the tool's own panel.
void TestExtractPreviews::select(const FaceSet& faces) {
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    tool->session()->_selector()->_sel = faces;
    tool->session()->refresh_visuals();
}

void TestExtractPreviews::shot(const char* name) {
    win_->plt->render_now();
    // Lets pending paint events run after the render, before the window is grabbed.
    QTest::qWait(100);
    const QImage image = win_->grab().toImage();
    // A failed check here marks the test as failed but returns only from this helper; the calling
    // test goes on.
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / name)));
}

void TestExtractPreviews::type_of_cut_routes_to_its_preview_data() {
    QTest::addColumn<int>("global");
    QTest::addColumn<QList<int>>("loops");  // -1: no entry for that loop
    QTest::addColumn<int>("expected");
    const int I = int(FillMode::Interlocking), P = int(FillMode::Patch), O = int(FillMode::Offset);
    // The rows fix an order of precedence. Offset wins if it is the global type or that of one
    // loop; then interlocking, if a loop has it or falls back to it; patch is left when neither
    // applies. For example, interlocking with {P, -1} gives interlocking, because the second loop
    // takes the global type, while {P, P} leaves the global type unused and gives patch.
    QTest::newRow("interlocking, no entries") << I << QList<int>{} << int(PreviewKind::Interlocking);
    QTest::newRow("patch, no entries") << P << QList<int>{} << int(PreviewKind::Patch);
    QTest::newRow("offset, no entries") << O << QList<int>{} << int(PreviewKind::Offset);
    QTest::newRow("every loop patch under interlocking") << I << QList<int>{P, P} << int(PreviewKind::Patch);
    QTest::newRow("one loop left at interlocking") << I << QList<int>{P, -1} << int(PreviewKind::Interlocking);
    QTest::newRow("one loop offset") << P << QList<int>{P, O} << int(PreviewKind::Offset);
    QTest::newRow("global offset wins over loops") << O << QList<int>{I, P} << int(PreviewKind::Offset);
    QTest::newRow("patch global, loop interlocking") << P << QList<int>{I, -1} << int(PreviewKind::Interlocking);
}

void TestExtractPreviews::type_of_cut_routes_to_its_preview() {
    QFETCH(int, global);
    QFETCH(QList<int>, loops);
    QFETCH(int, expected);
    std::vector<std::optional<FillMode>> modes;
    // A negative entry becomes an empty optional, which stands for a loop without a type of its
    // own.
    for (int m : loops) modes.push_back(m < 0 ? std::nullopt : std::optional(FillMode(m)));
    QCOMPARE(int(extract_ui::routed_preview(FillMode(global), modes)), expected);
}

void TestExtractPreviews::refusals_open_no_preview_and_release_the_button() {
    // A sphere inside a bigger one, which stays outside every selection.
    geom::IndexedMesh inner = test::uv_sphere(24, 48, 20.0), outer = test::uv_sphere(12, 24, 40.0);
    geom::IndexedMesh both;
    both.V.resize(inner.V.rows() + outer.V.rows(), 3);
    both.V << inner.V, outer.V;
    both.F.resize(inner.F.rows() + outer.F.rows(), 3);
    // The outer sphere's corner indices are shifted by the inner sphere's vertex count, since its
    // points follow the inner ones in V. The inner faces come first, and the loop below relies on
    // that to select them as 0 up to inner.F.rows().
    both.F << inner.F, (outer.F.array() + int(inner.V.rows())).matrix();
    QVERIFY(open_mesh(both));
    auto& p = previews().panel();
    // Nothing selected: the information, no preview, the button released.
    QString said;
    {
        // The watcher is set before the click because the box is modal and opens during it: set
        // afterwards, it would come too late.
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* box) {
                said = box->text();
                box->accept();
            },
            "extract_preview_refused");
        p.preview_btn->click();
        QTRY_VERIFY(*watch);
    }
    QCOMPARE(said, QStringLiteral("Nothing is selected yet."));
    QVERIFY(!previews().any_active());
    // The click had pressed the button, so the refusal itself must release it.
    QVERIFY(!p.preview_btn->isChecked());

    // The inner sphere but one face: one hole.
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    FaceSet disc;
    for (FaceId f = 0; f < FaceId(inner.F.rows()); ++f) disc.insert(f);
    // Taking one face out leaves the selection with a single border, the three edges of that face,
    // which the refusal counts as one hole.
    disc.erase(test::face_towards(*s, Eigen::Vector3d(1, 0.3, 0.2).normalized()));
    select(disc);
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* box) {
                said = box->text();
                box->accept();
            },
            "extract_preview_refused");
        p.preview_btn->click();
        QTRY_VERIFY(*watch);
    }
    QVERIFY2(said.startsWith(QStringLiteral("Selection has 1 hole(s).")), qPrintable(said));
    QVERIFY(!previews().any_active());
    QVERIFY(!p.preview_btn->isChecked());
    QVERIFY(runs_.empty());
}

void TestExtractPreviews::interlocking_preview_shows_colours_and_history_and_cancel_restores() {
    smart_select::SmartSelectSession* session = open_cube();
    QVERIFY(session);
    auto* s = session->_selector();
    // A disc and a separate square: two loops, the second framed.
    FaceSet sel = top_band(*s, 0.0, 8.0);
    for (FaceId f = 0; f < FaceId(s->face_count()); ++f)
        if (const Eigen::Vector3d c = centroid(*s, f); c.z() > 39.0 && c.x() > 32 && c.x() < 38 && c.y() > 32 && c.y() < 38)
            sel.insert(f);
    // The disc reaches x = 28 at most and the square starts at x = 32, so they share no edge and
    // form two loops.
    select(sel);
    const FaceSet before = s->_sel;
    const auto opacity_before = opacities(*win_);
    // Set before the preview opens: loop 1 is the framed one and gets PREVIEW_CAP_COLOR, and loop
    // 0 gets the inner colour.
    state_.loop_nav_idx = 1;
    auto& p = previews().panel();
    p.preview_btn->click();
    QVERIFY(state_.interlock_preview_active);
    QCOMPARE(previews().last_kind(), std::optional(PreviewKind::Interlocking));
    QVERIFY(p.preview_btn->isChecked());
    QVERIFY(p.interlock_ok->isVisible() && !p.run_btn->isVisible());
    auto& ip = previews().interlocking();
    QCOMPARE(ip.loops().size(), std::size_t(2));
    QCOMPARE(ip.cap_count(), std::size_t(2));
    QCOMPARE(ip.cap_colours().at(1), extract_ui::PREVIEW_CAP_COLOR);
    QCOMPARE(ip.cap_colours().at(0), extract_ui::PREVIEW_INNER_CAP_COLOR);
    // Walks only the actors that were there before the preview, so the preview's own actors are
    // not held to this opacity.
    for (const auto& [actor, alpha] : opacity_before)
        QCOMPARE(actor->GetProperty()->GetOpacity(), extract_ui::PREVIEW_MAIN_ALPHA);
    shot("extract_preview_interlocking.png");

    // Two Depth edits: each pushed; Ctrl+Z brings the earlier Depth back into the spin box.
    p.depth_spin->setValue(4.0);
    // Written by hand beside the spin box, as the fixture connects no spin box to the state;
    // push_history then records the new Depth.
    state_.interlock_depth = 4.0;
    ip.push_history();
    // One entry was there before the push, with Depth 2.0, and the push adds 4.0. Ctrl+Z and
    // Ctrl+Y below step between these two.
    QCOMPARE(ip.history().size(), std::size_t(2));
    QTest::keyClick(win_.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(state_.interlock_depth, 2.0);
    QCOMPARE(p.depth_spin->value(), 2.0);
    QCOMPARE(s->_sel, before);  // the selection's own undo stayed out
    QTest::keyClick(win_.get(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(state_.interlock_depth, 4.0);

    // Cancel: opacities back, the preview's actors gone, selection as it was, nothing extracted.
    ip.exit(false);
    QVERIFY(!previews().any_active());
    QVERIFY(!p.preview_btn->isChecked());
    QVERIFY(p.run_btn->isVisible() && !p.interlock_ok->isVisible());
    const auto opacity_after = opacities(*win_);
    // Equal sizes show that the preview left no actor behind, and the lookups below that none of
    // the earlier ones was lost: at() throws for a missing actor.
    QCOMPARE(opacity_after.size(), opacity_before.size());
    for (const auto& [actor, alpha] : opacity_before) QCOMPARE(opacity_after.at(actor), alpha);
    for (const std::string& name : win_->plt->actor_names()) QVERIFY2(name.find("preview") == std::string::npos, name.c_str());
    QCOMPARE(s->_sel, before);
    QVERIFY(runs_.empty());
}

void TestExtractPreviews::one_preview_at_a_time_and_ok_runs_the_extraction_once() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(top_band(*s, 0.0, 10.0));
    auto& p = previews().panel();
    p.preview_btn->click();
    QVERIFY(state_.interlock_preview_active);
    // Another type of cut, entered again: only its flag set.
    state_.fill_mode = "patch";
    // Closes the interlocking preview and opens the one for the new type of cut in one call, with
    // the button still pressed.
    previews().reenter();
    QVERIFY(state_.patch_preview_active);
    QVERIFY(!state_.interlock_preview_active && !state_.offset_preview_active);
    QVERIFY(p.preview_btn->isChecked());
    // Releasing the button leaves it unconfirmed.
    p.preview_btn->click();
    QVERIFY(!previews().any_active());
    QVERIFY(runs_.empty());
    // OK of the interlocking preview: the extraction runs once, confirmed, with no preview shown.
    state_.fill_mode = "interlocking";
    p.preview_btn->click();
    // true stands for OK and false for Cancel.
    previews().interlocking().exit(true);
    QCOMPARE(runs_.size(), std::size_t(1));
    QCOMPARE(runs_[0].by, extract_ui::ConfirmedBy::interlocking);
    QCOMPARE(seen_[0].first, extract_ui::ConfirmedBy::interlocking);
    // The preview was already closed when the pipeline was called, while the confirmation was
    // still set; after the call the confirmation is back to none.
    QVERIFY(!seen_[0].second);
    QCOMPARE(previews().confirmed(), extract_ui::ConfirmedBy::none);
    // A pipeline that throws still clears the confirmation.
    previews().host().run_pipeline = [](const extract_ui::ConfirmedRun&) { throw std::runtime_error("write failed"); };
    p.preview_btn->click();
    // The exception passes through exit to the caller, so the confirmation has to be cleared on
    // the way out by exception too. Left set, it would still mark a later run as confirmed.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, previews().interlocking().exit(true));
    QCOMPARE(previews().confirmed(), extract_ui::ConfirmedBy::none);
}

void TestExtractPreviews::patch_preview_hands_the_shown_caps_to_the_extraction() {
    QVERIFY(open_mesh(test::uv_sphere(24, 48, 20.0)));
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(test::faces_around(*s, Eigen::Vector3d::UnitZ(), 0.0, 40.0));
    state_.fill_mode = "patch";
    state_.tenon_enabled = true;
    auto& p = previews().panel();
    p.preview_btn->click();
    QCOMPARE(previews().last_kind(), std::optional(PreviewKind::Patch));
    auto& pp = previews().patch();
    QVERIFY(state_.patch_preview_active);
    QVERIFY(pp.cap_shown());
    QVERIFY(pp.result());
    QCOMPARE(pp.result()->size(), std::size_t(1));
    // A copy, because later rebuilds change the result and OK empties it, while the loop key is
    // still needed at the end.
    const extract_ui::PatchPreviewPart part = pp.result()->front();
    QCOMPARE(QString::fromStdString(part.engine), QStringLiteral("standard"));
    QVERIFY(!part.bad);
    QVERIFY(part.cap_final);  // the tenon
    // The cap's border is the loop's exact points.
    const geom::KdTree loop_tree(part.loop_pts);
    for (Eigen::Index i = 0; i < part.loop_pts.rows(); ++i)
        QVERIFY(part.cap.V.rowwise().operator-(part.loop_pts.row(i)).rowwise().norm().minCoeff() == 0.0);
    shot("extract_preview_patch.png");
    // A tenon change rebuilds only the tenons.
    state_.tenon_enabled = false;
    pp.rebuild();
    // The count stays at 1 through both rebuilds: the cap made on opening is used again, and only
    // the tenon in cap_final is dropped and then built anew.
    QCOMPARE(pp.cascade_runs(), 1);
    QVERIFY(!pp.result()->front().cap_final);
    state_.tenon_enabled = true;
    pp.rebuild();
    QCOMPARE(pp.cascade_runs(), 1);
    // Copied before OK, which empties the result; the handed-over cap is then compared with it
    // number for number.
    const geom::IndexedMesh shown = *pp.result()->front().cap_final;
    // OK: the caps seen are the caps handed over.
    pp.exit(true);
    QCOMPARE(runs_.size(), std::size_t(1));
    QCOMPARE(runs_[0].by, extract_ui::ConfirmedBy::patch);
    QCOMPARE(runs_[0].patch_parts.size(), std::size_t(1));
    QVERIFY(runs_[0].patch_parts[0].cap_final);
    QVERIFY(runs_[0].patch_parts[0].cap_final->V == shown.V);
    QVERIFY(runs_[0].patch_parts[0].cap_final->F == shown.F);
    QCOMPARE(runs_[0].patch_parts[0].loop_key, part.loop_key);
    QVERIFY(!pp.result());
}

void TestExtractPreviews::patch_ring_selection_opens_the_ring_preview() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    // A band between radii 6 and 14 has an inner and an outer border, so the selection is a ring
    // with two loops.
    select(top_band(*s, 6.0, 14.0));
    state_.fill_mode = "patch";
    previews().panel().preview_btn->click();
    QCOMPARE(previews().last_kind(), std::optional(PreviewKind::Ring));
    // The ring preview has no flag of its own here: it runs in the interlocking preview object and
    // sets that preview's flag.
    QVERIFY(state_.interlock_preview_active);
    auto& ip = previews().interlocking();
    QCOMPARE(ip.loops().size(), std::size_t(2));
    QVERIFY(ip.loop_role(0).has_value());
    QVERIFY(ip.cap_count() >= 1);
    const int builds = ip.ring_patch_builds();
    ip.rebuild();
    QCOMPARE(ip.ring_patch_builds(), builds);  // from the cache
    shot("extract_preview_ring.png");
    // In Offset mode the ring guard is skipped: the offset preview opens.
    previews().exit_active();
    state_.fill_mode = "offset";
    previews().enter();
    QCOMPARE(previews().last_kind(), std::optional(PreviewKind::Offset));
    previews().exit_active();
}

void TestExtractPreviews::piercing_patch_proposes_offset_and_yes_opens_it() {
    // A sheet whose middle waves up then down: the flat patch on its level border runs through
    // the wave far from the border.
    const test::ScopedEnv no_minarea("MORCELA_MINAREA_EXE", "0");
    QVERIFY(open_mesh(test::grid_surface(24, 24, 1.0, [](double x, double y) {
        if (x < 2 || x > 22 || y < 2 || y > 22) return 0.0;
        // The wave peaks at +5 for x = 7, y = 12 and at -5 for x = 17, y = 12, and passes through
        // zero at x = 12. A flat patch at z = 0 crosses the sheet there, about 11 from the
        // selection's border.
        return 5.0 * std::sin(2 * M_PI * (x - 2) / 20.0) * std::sin(M_PI * (y - 2) / 20.0);
    })));
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    FaceSet sel;
    // Drops the outermost ring of cells, so the selection's border lies at 1 and 23, on the level
    // margin around the wave.
    for (FaceId f = 0; f < FaceId(s->face_count()); ++f)
        if (const Eigen::Vector3d c = centroid(*s, f); c.x() > 1 && c.x() < 23 && c.y() > 1 && c.y() < 23) sel.insert(f);
    select(sel);
    state_.fill_mode = "patch";
    HeldEngine held;
    // Released in advance, so the offset build that follows the Yes answer returns at once.
    held.release->store(true);
    // Set before the click, because answering Yes opens the offset preview without a further step
    // of the test.
    previews().offset().set_worker_factory([&](geom::IndexedMesh patch, double v, std::optional<double> step, QObject* parent) {
        auto* w = new extract_ui::OffsetPreviewWorker(std::move(patch), v, step, parent);
        w->set_engine(held.engine());
        return w;
    });
    // Without the outside cap engines: their note once, then the proposal.
    expected_ << "extract_patch_engine_note";
    QString note;
    auto note_watch = test::on_next_dialog<QMessageBox>(
        [&](QMessageBox* box) {
            note = box->text();
            box->accept();
        },
        "extract_patch_engine_note");
    QString said;
    auto watch = test::on_next_dialog<QMessageBox>(
        [&](QMessageBox* box) {
            said = box->text();
            // Picks the button by its role, so the check does not depend on the button's label.
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::YesRole) b->click();
        },
        "extract_patch_offset_proposal");
    previews().panel().preview_btn->click();
    QTRY_VERIFY(*watch);
    QVERIFY(*note_watch);
    QVERIFY2(note.startsWith(QStringLiteral("The advanced patch engine is unavailable")), qPrintable(note));
    QCOMPARE(said, QStringLiteral("The patch surface intersects the selection. Switch to Offset?"));
    QVERIFY(state_.offset_preview_active);
    QVERIFY(!state_.patch_preview_active);
    // Yes changes the type of cut in the state itself, not only the preview shown, and the Preview
    // button stays pressed throughout.
    QCOMPARE(QString::fromStdString(state_.fill_mode), QStringLiteral("offset"));
    QVERIFY(previews().panel().preview_btn->isChecked());
    QTRY_VERIFY(previews().offset().cap_shown());
    previews().exit_active();
}

void TestExtractPreviews::collision_count_measures_depth_from_the_border() {
    // A vertical wall x = 0 standing on the plane z = 0 with its border; a sheet crossing it at
    // a height: the crossing points lie at that height from the border.
    geom::IndexedMesh wall = test::flat_grid(10, 10, 1.0);  // z = 0, [0,10]^2
    // Copies y into z before y is set to zero; the other way round the wall would collapse to a
    // line.
    wall.V.col(2) = wall.V.col(1);
    wall.V.col(1).setZero();  // the wall y = 0, x and z in [0, 10]; border at z = 0 among others
    const auto tree = extract_ui::boundary_tree(wall);
    QVERIFY(tree);
    // The sheet crosses the wall between x = 4.75 and 5.25. At height 1 those points lie 1 from
    // the bottom border and are not counted; at height 5 they lie at least 4.75 from each border
    // and are.
    for (const auto& [height, deep] : std::vector<std::pair<double, long>>{{1.0, 0}, {5.0, 1}}) {
        geom::IndexedMesh sheet;
        sheet.V.resize(3, 3);
        sheet.V << 5.0, -1.0, height, 5.5, 1.0, height, 4.5, 1.0, height;
        sheet.F.resize(1, 3);
        sheet.F << 0, 1, 2;
        const long n = extract_ui::collision_count(sheet, wall, tree.get(), extract_ui::COLLISION_DEPTH_MM);
        // Checks only whether something was counted, not how many points.
        QVERIFY2((n > 0) == (deep > 0), qPrintable(QString("height %1: %2").arg(height).arg(n)));
    }
    // Far from the selection: nothing near, no count.
    geom::IndexedMesh far = wall;
    far.V.col(0).array() += 100.0;
    QVERIFY(!extract_ui::selection_near(far, wall));
    QCOMPARE(extract_ui::collision_count(far, wall, tree.get(), 2.0), 0L);
}

void TestExtractPreviews::offset_preview_shows_the_engine_cap() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(top_band(*s, 0.0, 10.0));
    state_.fill_mode = "offset";
    previews().panel().offset_spin->setValue(3.0);
    const auto opacity_before = opacities(*win_);
    previews().panel().preview_btn->click();
    QCOMPARE(previews().last_kind(), std::optional(PreviewKind::Offset));
    auto& op = previews().offset();
    QVERIFY(state_.offset_preview_active);
    QVERIFY(!previews().panel().interlock_params->isVisible());
    // The click returns with the build still running, so the cap has to be waited for.
    QVERIFY(op.building());
    QTRY_VERIFY_WITH_TIMEOUT(!op.building(), 60000);
    QVERIFY(op.cap_shown());
    shot("extract_preview_offset.png");
    // OK: the extraction runs with the Offset shown.
    op.exit(true);
    QCOMPARE(runs_.size(), std::size_t(1));
    QCOMPARE(runs_[0].by, extract_ui::ConfirmedBy::offset);
    // The value came from the spin box, set before the preview was opened, and OK leaves it in the
    // state.
    QCOMPARE(state_.offset, 3.0);
    const auto opacity_after = opacities(*win_);
    for (const auto& [actor, alpha] : opacity_before) QCOMPARE(opacity_after.at(actor), alpha);
    QVERIFY(previews().panel().interlock_params->isVisible());
}

void TestExtractPreviews::offset_edit_during_a_build_queues_one_rebuild() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(top_band(*s, 0.0, 10.0));
    state_.fill_mode = "offset";
    HeldEngine held;
    // Gets one entry for each worker made, so it lists the builds started and the Offset of each.
    std::vector<double> values;
    previews().offset().set_worker_factory([&](geom::IndexedMesh patch, double v, std::optional<double> step, QObject* parent) {
        values.push_back(v);
        auto* w = new extract_ui::OffsetPreviewWorker(std::move(patch), v, step, parent);
        w->set_engine(held.engine());
        return w;
    });
    auto& p = previews().panel();
    p.offset_spin->setValue(3.0);
    p.preview_btn->click();
    auto& op = previews().offset();
    QVERIFY(op.building());
    QVERIFY(op.progress_dialog());
    // The dialog object exists from the start of the build but stays hidden until the delay has
    // passed, so a short build never flashes it.
    QVERIFY(!op.progress_dialog()->isVisible());
    // Two edits while the build runs: one more build, with the last value.
    p.offset_spin->setValue(4.0);
    op.rebuild();
    p.offset_spin->setValue(5.0);
    op.rebuild();
    QVERIFY(op.rebuild_queued());
    // Two rebuild calls have been made and there is still only one worker: a request during a
    // build is noted, not started.
    QCOMPARE(values, std::vector<double>{3.0});
    // A build over 2.5 s shows its dialog.
    QTRY_VERIFY_WITH_TIMEOUT(op.progress_dialog() && op.progress_dialog()->isVisible(), 10000);
    // Both builds share the flag, so the queued one runs through without a second release.
    held.release->store(true);
    // Both conditions are needed, because "not building" alone does not show that the queued build
    // has run.
    QTRY_VERIFY_WITH_TIMEOUT(values.size() == 2 && !op.building(), 20000);
    // The value 4.0 is missing: the queued rebuild takes the Offset at the time it starts, not the
    // one at each request.
    QCOMPARE(values, (std::vector<double>{3.0, 5.0}));
    QCOMPARE(*held.runs, 2);
    QVERIFY(op.cap_shown());
    QCOMPARE(op.marker_count(), std::size_t(1));
    QVERIFY(!op.progress_dialog());
    // The dismissed dialog never comes back.
    QTest::qWait(100);
    for (QProgressDialog* d : win_->findChildren<QProgressDialog*>()) QVERIFY(!d->isVisible());
    op.exit(false);
}

void TestExtractPreviews::offset_left_during_a_build_drops_its_result_and_waits() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(top_band(*s, 0.0, 10.0));
    state_.fill_mode = "offset";
    HeldEngine held;
    // Becomes null if the worker is deleted, so the check below accepts a deleted worker as well
    // as a finished one.
    QPointer<extract_ui::OffsetPreviewWorker> first;
    previews().offset().set_worker_factory([&](geom::IndexedMesh patch, double v, std::optional<double> step, QObject* parent) {
        auto* w = new extract_ui::OffsetPreviewWorker(std::move(patch), v, step, parent);
        w->set_engine(held.engine());
        if (!first) first = w;
        return w;
    });
    previews().panel().preview_btn->click();
    auto& op = previews().offset();
    QVERIFY(op.building());
    // Waits until the build is inside the held engine; only there does a cancel raise the count
    // checked below.
    QTRY_VERIFY(*held.runs == 1);
    // Cancel while building: the worker is asked to stop, nothing is shown afterwards.
    op.exit(false);
    QTRY_COMPARE(held.cancels->load(), 1);
    QVERIFY(!op.building());
    previews().wait_workers();
    QVERIFY(!first || first->isFinished());
    // Runs the event loop, so a result still queued from the left build would be delivered now.
    // Without this wait the check below could pass just because it came too early.
    QTest::qWait(50);
    QVERIFY(!op.cap_shown());
    for (const std::string& name : win_->plt->actor_names()) QVERIFY2(name.find("offset_preview") == std::string::npos, name.c_str());
    // A running build at the end of the tool is waited for, never left running.
    held.release->store(false);
    previews().panel().preview_btn->click();
    // With release still false, only a cancel can end this second build. That wait_workers returns
    // at all shows that shutdown asked the worker to stop.
    QTRY_VERIFY(*held.runs == 2);
    previews().shutdown();
    previews().wait_workers();
    for (auto* w : previews().offset().findChildren<extract_ui::OffsetPreviewWorker*>()) QVERIFY(w->isFinished());
}

void TestExtractPreviews::offset_failure_shows_the_message_and_eight_markers() {
    QVERIFY(open_cube());
    auto* s = win_->tools.get<extract_ui::ExtractTool>()->session()->_selector();
    select(top_band(*s, 0.0, 10.0));
    state_.fill_mode = "offset";
    HeldEngine held;
    // Set before the click, since the factory makes the engine then and the engine copies this
    // flag.
    held.fail = true;
    held.release->store(true);
    previews().offset().set_worker_factory([&](geom::IndexedMesh patch, double v, std::optional<double> step, QObject* parent) {
        auto* w = new extract_ui::OffsetPreviewWorker(std::move(patch), v, step, parent);
        w->set_engine(held.engine());
        return w;
    });
    QString said;
    auto watch = test::on_next_dialog<QMessageBox>(
        [&](QMessageBox* box) {
            said = box->text();
            box->accept();
        },
        "extract_offset_failed");
    previews().panel().preview_btn->click();
    QTRY_VERIFY(*watch);
    QTRY_COMPARE(previews().offset().marker_count(), std::size_t(8));
    // The number in the message is the fresh state's Offset, as this test sets none. Only the
    // start is compared, because std::to_string adds six decimals.
    QVERIFY(said.startsWith(QStringLiteral("Offset failed at 3")));
    QVERIFY(!previews().offset().cap_shown());
    // A failed build leaves the preview open, with the markers in place of a cap.
    QVERIFY(state_.offset_preview_active);
    previews().exit_active();
}

void TestExtractPreviews::panel_preview_then_ok_sews_the_caps_seen() {
    // The tool's own panel: Preview in Patch mode, OK; the piece carries the caps as shown.
    expected_ << "*";
    io::write_stl(zone_ / "ball.stl", test::uv_sphere(24, 48, 20.0));
    QVERIFY(controllers::load_stl_from_path(*win_, zone_ / "ball.stl", false, false, false));
    QVERIFY(QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000));
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    QVERIFY(tool);
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    QTRY_VERIFY(tool->session() && tool->session()->_selector() && tool->session()->_selector()->_topology_ready);
    // The tool's own previews. open_mesh is not called in this test, so previews_ stays null and
    // the local name hides the accessor that would dereference it.
    extract_ui::ModePreviews* previews = tool->previews();
    QVERIFY(previews);
    auto* s = tool->session()->_selector();
    select(test::faces_around(*s, Eigen::Vector3d::UnitZ(), 0.0, 40.0));
    QVERIFY(tool->panel());
    const extract_ui::ExtractPanelRefs& refs = tool->panel()->refs();
    refs.patch_btn->click();
    QCOMPARE(QString::fromStdString(tool->state().fill_mode), QStringLiteral("patch"));
    refs.preview_btn->click();
    QVERIFY(tool->state().patch_preview_active);
    QVERIFY(refs.preview_btn->isChecked());
    QVERIFY(previews->patch().result());
    // Copied before OK, after which the preview no longer holds the result. This is the cap
    // without its tenon.
    const geom::IndexedMesh seen = previews->patch().result()->front().cap;
    shot("extract_preview_patch_panel.png");
    refs.patch_ok->click();
    const fs::path piece = zone_ / "extract_ball" / "Extract_001.stl";
    // The extraction may take a while. If the piece does not appear, the texts of the boxes
    // answered so far are the failure message.
    QTRY_VERIFY2_WITH_TIMEOUT(fs::exists(piece), qPrintable(said_.join("\n")), 60000);
    QVERIFY(!tool->state().any_preview_active());
    QVERIFY(!refs.preview_btn || !refs.preview_btn->isChecked());
    QCOMPARE(previews->confirmed(), extract_ui::ConfirmedBy::none);
    // Every point of the cap seen is a point of the piece (as its float file keeps it).
    const geom::IndexedMesh written = io::read_stl(piece);
    const geom::KdTree tree(written.V);
    // STL keeps floats, whose spacing near 20 is about 0.000002, so 1e-5 allows for the rounding.
    // The test goes one way only: the piece also has the points of the selected faces.
    for (Eigen::Index i = 0; i < seen.V.rows(); ++i) QVERIFY(tree.nearest(seen.V.row(i).transpose()).distance < 1e-5);
}

// Supplies main() with an application object. The moc file is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestExtractPreviews)
#include "test_extract_previews.moc"
