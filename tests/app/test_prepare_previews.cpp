// The Prepare previews: other body files of the Workzone ticked in the Workzone tree, their
// looks, the size limit, re-reading changed files, and the activation of a file in the tree.
#include "controllers/projects.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>
#include <QVariantMap>

#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// A Workzone tree as the window reaches it: through its interface.
class FakePrepareTree : public QWidget, public ui::sidebars::WorkzoneTreeApi {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QVariantMap checked;  // path -> ticked, unticked files included
    QStringList ghosts;
    // Each folder passed to set_project_dir, in call order, so a test can check both the folder
    // and the number of calls.
    QStringList roots;
    QVariantMap iter_checked_paths() const override { return checked; }
    QStringList iter_ghost_paths() const override { return ghosts; }
    void set_project_dir(const QString& folder) override { roots << folder; }
    void set_current_stl_path(const QString&) override {}
    QStringList selected_paths() const override { return {}; }
};

// The window's Workzone tree is a FakePrepareTree, kept in *made.
class FakePanes : public ui::PaneFactory {
public:
    // Holds a reference to the caller's pointer, so that pointer has to outlive the factory. It is
    // written only when make_workzone_tree runs.
    explicit FakePanes(FakePrepareTree*& made) : made_(made) {}
    QWidget* make_workzone_tree(QWidget* parent) override { return made_ = new FakePrepareTree(parent); }
    QWidget* make_results_tree(QWidget*) override { return nullptr; }
    QWidget* make_explode_view(QWidget*) override { return nullptr; }

private:
    FakePrepareTree*& made_;
};

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::array<double, 3> colour_of(vtkActor* actor) {
    std::array<double, 3> c{};
    actor->GetProperty()->GetColor(c.data());
    return c;
}

// Compares channel by channel with a tolerance of 1e-9, so rounding in the stored colours does not
// fail a test.
bool near(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 1e-9) return false;
    return true;
}

}  // namespace

// Qt Test runs init and cleanup around each test slot, so each test has its own window, its own
// fake tree and vase.stl loaded as the current body. The tests set what the fake tree reports,
// have the window re-read it, and then look at the actors in the plotter.
class TestPreparePreviews : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ticked_bodies_are_shown_with_their_looks();
    void an_unticked_current_body_is_hidden();
    void a_file_over_the_size_limit_gets_no_preview();
    void a_rewritten_file_is_read_again();
    void coloured_ply_keeps_its_colours_and_stays_out_of_the_selection();
    void activation_moves_pieces_to_the_root_and_ignores_cut_planes();

private:
    // The fake tree sends no signal when its fields are changed, so a test calls this after each
    // change to ticks or ghosts.
    void refresh() { ui::_refresh_prepare_preview_state(*win_); }
    vtkActor* shown(const fs::path& path);

    std::unique_ptr<ui::MainWindow> win_;
    FakePrepareTree* tree_ = nullptr;
    fs::path zone_;
    QStringList messages_;
};

void TestPreparePreviews::init() {
    // Named after the running test, so the tests do not share files.
    zone_ = test::scratch_dir(std::string("previews_") + QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->set_project_dir(zone_);
    // The factory has to be in place before the sidebar is requested: tree_ stays null until the
    // window asks the factory for its Workzone tree.
    win_->pane_factory = std::make_unique<FakePanes>(tree_);
    QVERIFY(win_->get_prepare_sidebar());
    messages_.clear();
    // QStatusBar also emits this signal with empty text when a message is cleared; those are
    // dropped so that only real messages are collected.
    connect(win_->statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) messages_ << text;
    });
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    QVERIFY(controllers::load_stl_from_path(*win_, zone_ / "vase.stl", false, false, false));
}

// tree_ does not own its widget, which was made for this window, so it is cleared together with
// the window.
void TestPreparePreviews::cleanup() {
    win_.reset();
    tree_ = nullptr;
}

// Finds the preview by the actor name made from the normalized path. The result is null if the
// path gives no key, if no actor has that name, or if it is not a vtkActor.
vtkActor* TestPreparePreviews::shown(const fs::path& path) {
    const auto key = ui::_normalize_prepare_path(path);
    return key ? vtkActor::SafeDownCast(win_->plt->actor(ui::preview_actor_name(*key))) : nullptr;
}

void TestPreparePreviews::ticked_bodies_are_shown_with_their_looks() {
    geom::IndexedMesh beside = test::box_mesh(0.0, 15.0);
    // Moves the box 30 along the first axis, so that it is not drawn in the same place as the
    // vase.
    beside.V.col(0).array() += 30.0;
    io::write_stl(zone_ / "other.stl", beside);
    tree_->checked = {{q(zone_ / "vase.stl"), true}, {q(zone_ / "other.stl"), true}};
    refresh();
    vtkActor* other = shown(zone_ / "other.stl");
    QVERIFY(other);
    QVERIFY(other->GetVisibility());
    QCOMPARE(other->GetProperty()->GetOpacity(), 1.0);
    QVERIFY(near(colour_of(other), win_->prepare_base_color));
    QVERIFY(win_->mesh->GetVisibility());
    win_->plt->reset_camera();
    // Rendered before the screenshot, so the picture has the reset camera. Only the saving is
    // checked; the image itself is there to be looked at.
    win_->plt->render_now();
    QImage picture = win_->plt->screenshot();
    QVERIFY(picture.save(q(test::artifacts_dir() / "prepare_previews.png")));

    // Ghosted: the ghost opacity; selected: the selection colour unless ghosted.
    tree_->ghosts = {q(zone_ / "other.stl")};
    refresh();
    QCOMPARE(win_->selection_ghost_alpha, 0.25);
    // The pointer from the first lookup is used on purpose: a change of looks has to reach the
    // existing actor, not a new one.
    QCOMPARE(other->GetProperty()->GetOpacity(), 0.25);
    ui::_on_prepare_selection_changed(*win_, {zone_ / "other.stl"});
    QVERIFY(near(colour_of(other), win_->prepare_base_color));
    tree_->ghosts.clear();
    refresh();
    // No new selection is made here. The one made while the body was ghosted has been remembered,
    // and shows once the ghosting ends.
    QVERIFY(near(colour_of(other), win_->prepare_highlight_color));
    QCOMPARE(other->GetProperty()->GetOpacity(), 1.0);
    // The current body selected takes the selection colour too.
    ui::_on_prepare_selection_changed(*win_, {zone_ / "vase.stl"});
    QVERIFY(near(colour_of(win_->mesh), win_->prepare_highlight_color));
    QVERIFY(near(colour_of(other), win_->prepare_base_color));

    // Unticked: out of the view, still cached; ticked again, the same mesh comes back.
    tree_->checked[q(zone_ / "other.stl")] = false;
    refresh();
    QVERIFY(!shown(zone_ / "other.stl"));
    // The vase is ticked as well, but the count is 1: the current body has its own mesh and does
    // not enter the preview cache.
    QCOMPARE(win_->_prepare_preview_meshes.size(), std::size_t(1));
    tree_->checked[q(zone_ / "other.stl")] = true;
    refresh();
    // Compares pointers, so a preview that was read again into a new actor would fail.
    QCOMPARE(shown(zone_ / "other.stl"), other);
    // Loading another body clears the scene; the ticked preview comes back.
    test::write_box_stl(zone_ / "vase2.stl", 0.0, 22.0);
    QVERIFY(controllers::load_stl_from_path(*win_, zone_ / "vase2.stl", false, false, false));
    // There is no refresh in between: loading the body has to restore the preview by itself.
    QCOMPARE(shown(zone_ / "other.stl"), other);

    // Selecting a results folder chooses it for the Explode mode.
    const fs::path results = test::write_split_results(zone_, zone_ / "vase.stl");
    // A mixed selection: the results folder is picked out from beside a body file. The next
    // selection has no such folder, and the choice goes back to nullopt.
    ui::_on_prepare_selection_changed(*win_, {zone_ / "other.stl", results});
    QCOMPARE(win_->explode()._explode_chosen_root, std::optional<fs::path>(results));
    ui::_on_prepare_selection_changed(*win_, {zone_ / "other.stl"});
    QCOMPARE(win_->explode()._explode_chosen_root, std::nullopt);

    // A new Workzone empties the cache.
    tree_->checked.clear();
    // The ticks are cleared first, so the tree reports nothing to preview while the folder
    // changes.
    win_->set_project_dir(test::scratch_dir("previews_elsewhere"));
    QVERIFY(win_->_prepare_preview_meshes.empty());
    QVERIFY(!shown(zone_ / "other.stl"));
}

void TestPreparePreviews::an_unticked_current_body_is_hidden() {
    struct Case {
        const char* what;
        QVariantMap report;
        bool visible;
    };
    const QString body = q(zone_ / "vase.stl");
    // Only an explicit false hides the current body; one that the tree does not list stays
    // visible. The ticked case follows the unticked one, so it also checks that the body comes
    // back.
    for (const Case& c : {Case{"unticked", {{body, false}}, false}, Case{"ticked", {{body, true}}, true},
                          Case{"not listed", {}, true}}) {
        tree_->checked = c.report;
        refresh();
        QVERIFY2(win_->_current_mesh_visible == c.visible, c.what);
        QVERIFY2(bool(win_->mesh->GetVisibility()) == c.visible, c.what);
    }
}

void TestPreparePreviews::a_file_over_the_size_limit_gets_no_preview() {
    const fs::path big = zone_ / "big.stl";
    { std::ofstream(big) << "x"; }
    // 300000000 / (1024 * 1024) is about 286.1, which gives the 286 MB in the message below. The
    // stream above sits in its own block, so the file is closed before it is resized.
    fs::resize_file(big, 300000000);  // sparse: no disk used
    tree_->checked = {{q(big), true}};
    refresh();
    QVERIFY(!shown(big));
    QVERIFY(win_->_prepare_preview_meshes.empty());
    // The file holds no valid STL, so a missing preview alone would not prove much; the message
    // shows that the size was the reason.
    QVERIFY2(messages_.contains("Preview skipped: file too large (286 MB)"), qPrintable(messages_.join('|')));
}

void TestPreparePreviews::a_rewritten_file_is_read_again() {
    const fs::path other = zone_ / "other.stl";
    io::write_stl(other, test::box_mesh(25.0, 45.0));
    tree_->checked = {{q(other), true}};
    refresh();
    vtkActor* first = shown(other);
    QVERIFY(first);
    // A box has 6 faces of 2 triangles each, so 12 cells. The grid written next has 4 x 4 squares
    // of 2 triangles, so 32, and the count tells which file content is shown.
    QCOMPARE(first->GetMapper()->GetInput()->GetNumberOfCells(), vtkIdType(12));

    io::write_stl(other, test::grid_mesh(4, 10.0));
    // Both writes can fall within one tick of the file system's clock, so the time is moved 5
    // seconds on to make the change certain to be seen.
    fs::last_write_time(other, fs::last_write_time(other) + std::chrono::seconds(5));
    refresh();
    // Looked up again, because reading the file anew may replace the actor and leave the first
    // pointer stale.
    vtkActor* second = shown(other);
    QVERIFY(second);
    QCOMPARE(second->GetMapper()->GetInput()->GetNumberOfCells(), vtkIdType(32));
}

void TestPreparePreviews::coloured_ply_keeps_its_colours_and_stays_out_of_the_selection() {
    const fs::path ply = zone_ / "painted.ply";
    test::write_triangle_ply(ply, true);
    tree_->checked = {{q(ply), true}};
    refresh();
    vtkActor* preview = shown(ply);
    QVERIFY(preview);
    // With scalar visibility on, the mapper colours the body from the data in its mesh and not
    // from the single property colour.
    QVERIFY(preview->GetMapper()->GetScalarVisibility());
    ui::_on_prepare_selection_changed(*win_, {ply, zone_ / "vase.stl"});
    // Two paths are passed in and one is kept. The preview must also keep its own colours and full
    // opacity afterwards.
    QVERIFY(win_->_prepare_selected_paths.size() == 1);
    QVERIFY(preview->GetMapper()->GetScalarVisibility());
    QCOMPARE(preview->GetProperty()->GetOpacity(), 1.0);
}

void TestPreparePreviews::activation_moves_pieces_to_the_root_and_ignores_cut_planes() {
    // Three ways to be a cut plane: by the folder, by "+plane" in the name, and by "_cutplane_" in
    // the name. Activating one must neither change the current body nor move the file.
    for (const fs::path& rel : {fs::path("cut_planes") / "x.stl", fs::path("vase+plane.stl"),
                               fs::path("vase_cutplane_1.stl")}) {
        fs::create_directories((zone_ / rel).parent_path());
        test::write_box_stl(zone_ / rel, 0.0, 15.0);
        ui::_on_prepare_file_activated(*win_, zone_ / rel);
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase.stl"));
        QVERIFY(fs::exists(zone_ / rel));
    }

    fs::create_directories(zone_ / "extract_vase");
    const fs::path piece = zone_ / "extract_vase" / "Extract_001.ply";
    test::write_triangle_ply(piece, true, 30.0);
    io::write_sidecar(piece, std::nullopt, 1);
    // Drops calls recorded earlier, so the check at the end sees only what the activation caused.
    tree_->roots.clear();
    ui::_on_prepare_file_activated(*win_, piece);
    // The window is expected to report the resolved path, so symbolic links in the scratch folder
    // are resolved before comparing.
    const fs::path moved = fs::canonical(zone_) / "Extract_001.ply";
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(moved));
    // The sidecar written next to the piece has to move along with it, or the piece would lose its
    // paint data.
    QVERIFY(fs::exists(zone_ / "Extract_001.paint.npz"));
    QVERIFY(!fs::exists(piece));
    QVERIFY(fs::exists(zone_ / "vase.stl"));  // the previous body stays, inactive
    QVERIFY(!fs::exists(zone_ / "_backup"));
    // Exactly one call, which makes the tree take up the moved file, with the folder in the form
    // the test gave it and not the resolved one.
    QCOMPARE(tree_->roots, QStringList{q(zone_)});
}

int main(int argc, char** argv) {
    // The environment is set before the application and any window exist, so settings are looked
    // up in the scratch folder and not in the user's own.
    const auto config = morcela::test::scratch_dir("prepare_previews_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt needs the default surface format before the application object is constructed, or on some
    // platforms OpenGL contexts may not get it.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed first, as anything holding widgets must
    // be.
    TestPreparePreviews test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_prepare_previews.moc"
