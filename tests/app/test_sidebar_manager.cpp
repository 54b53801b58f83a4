// One side pane of a splitter: the widget shown in it, the pane hidden when empty and its
// width given back when it returns.
#include "core/error.hpp"
#include "ui/sidebar_manager.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace morcela;
using morcela::ui::SidebarManager;
using morcela::ui::modes::AppMode;

namespace {

// The window's splitter: tree pane (a frame holding a stacked widget), view, options pane.
struct ThreePanes {
    QSplitter splitter{Qt::Horizontal};
    QFrame* left = new QFrame;
    QStackedWidget* left_stack = new QStackedWidget;
    QWidget* view = new QWidget;
    QFrame* right = new QFrame;
    SidebarManager left_manager;
    SidebarManager right_manager;

    ThreePanes() {
        auto* layout = new QVBoxLayout(left);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(left_stack);
        splitter.addWidget(left);
        splitter.addWidget(view);
        splitter.addWidget(right);
        splitter.setChildrenCollapsible(false);
        splitter.setStretchFactor(0, 0);
        splitter.setStretchFactor(1, 1);
        splitter.setStretchFactor(2, 0);
        left->setMinimumWidth(0);
        right->setMinimumWidth(0);
        splitter.resize(1200, 500);
        splitter.show();
        if (!QTest::qWaitForWindowExposed(&splitter)) qWarning("the splitter was not exposed");
        left_manager.set_container(left_stack);  // the splitter is found above it
        right_manager.set_container(right, &splitter);
        for (SidebarManager* m : {&left_manager, &right_manager}) {
            m->set_default_sizes(QList<int>{250, 1, 280});
            m->hide();
        }
    }
    int width_of(int pane) const {
        QCoreApplication::processEvents();
        return splitter.sizes().at(pane);
    }
};

}  // namespace

class TestSidebarManager : public QObject {
    Q_OBJECT

private slots:
    void resolves_stack_splitter_and_host();
    void missing_container_is_refused();
    void shows_swaps_and_hides_widgets();
    void nothing_before_a_container();
    void restores_the_pane_width();
    void first_show_uses_the_defaults();
    void shared_splitter_keeps_the_other_pane();
    void view_beside_is_laid_out_at_once();
};

void TestSidebarManager::resolves_stack_splitter_and_host() {
    ThreePanes panes;
    QCOMPARE(panes.left_manager.splitter(), &panes.splitter);
    QCOMPARE(panes.left_manager.host(), static_cast<QWidget*>(panes.left));  // the whole pane
    QCOMPARE(panes.right_manager.host(), static_cast<QWidget*>(panes.right));
    QVERIFY(qobject_cast<QStackedLayout*>(panes.right->layout()));  // installed on a bare container

    // A container that already has another layout gets the stack inside it.
    QWidget plain;
    auto* box = new QVBoxLayout(&plain);
    box->addWidget(new QLabel("header"));
    SidebarManager nested;
    nested.set_container(&plain);
    QVERIFY(!nested.splitter());
    QCOMPARE(nested.host(), &plain);
    auto* page = new QLabel("page");
    nested.show(page);
    QCOMPARE(nested.current_widget(), static_cast<QWidget*>(page));
    QVERIFY(plain.isAncestorOf(page));
    nested.hide();
    QVERIFY(plain.isHidden());
}

void TestSidebarManager::missing_container_is_refused() {
    SidebarManager manager;
    try {
        manager.set_container(nullptr);
        QFAIL("no error");
    } catch (const Error& e) {
        QCOMPARE(QString(e.what()), QString("A valid container widget is required."));
    }
    QVERIFY(!manager.container());
}

void TestSidebarManager::shows_swaps_and_hides_widgets() {
    ThreePanes panes;
    QVERIFY(panes.left->isHidden());
    QVERIFY(panes.right->isHidden());
    QCOMPARE(panes.width_of(0), 0);

    auto* tree = new QLabel("tree");
    auto* results = new QLabel("results");
    struct Step {
        QWidget* widget;
        std::optional<AppMode> owner;
    };
    const Step steps[] = {{tree, AppMode::PREPARE}, {results, AppMode::EXPLODE}, {tree, AppMode::PRESPLIT}};
    for (const Step& step : steps) {
        panes.left_manager.show(step.widget, step.owner);
        QCOMPARE(panes.left_manager.current_widget(), step.widget);
        QCOMPARE(panes.left_manager.owner(), step.owner);
        QCOMPARE(panes.left_stack->currentWidget(), step.widget);
        QVERIFY(!panes.left->isHidden());
        QVERIFY(panes.width_of(0) > ui::SIDEBAR_MIN_USEFUL_WIDTH);
    }
    QCOMPARE(panes.left_stack->count(), 2);  // a widget once added stays, shown again by page

    panes.left_manager.show(nullptr, AppMode::WAITING);
    QVERIFY(!panes.left_manager.current_widget());
    QCOMPARE(panes.left_manager.owner(), std::optional<AppMode>(AppMode::WAITING));
    QVERIFY(panes.left->isHidden());
    QCOMPARE(panes.width_of(0), 0);
    panes.left_manager.show(tree, AppMode::PREPARE);
    panes.left_manager.hide();
    QVERIFY(!panes.left_manager.owner());
    QCOMPARE(panes.left_stack->count(), 2);
}

void TestSidebarManager::nothing_before_a_container() {
    SidebarManager manager;
    QLabel label("x");
    manager.show(&label, AppMode::PREPARE);
    QVERIFY(!manager.current_widget());
    QVERIFY(!manager.owner());
    manager.hide();
    QVERIFY(!manager.container());
}

void TestSidebarManager::restores_the_pane_width() {
    // Width the user gave the tree pane before hiding it -> width after showing it again.
    const struct {
        int dragged;
        int restored;
    } cases[] = {{300, 300}, {400, 400}, {100, 250}, {121, 121}, {120, 250}};
    for (const auto& c : cases) {
        ThreePanes panes;
        auto* tree = new QLabel("tree");
        panes.left_manager.show(tree);  // first show: defaults
        QCOMPARE(panes.width_of(0), 250);
        panes.splitter.setSizes({c.dragged, 1200 - c.dragged, 0});
        QCOMPARE(panes.width_of(0), c.dragged);
        panes.left_manager.hide();
        QCOMPARE(panes.width_of(0), 0);
        panes.left_manager.show(tree);
        QCOMPARE(panes.width_of(0), c.restored);
        // Showing the pane it already shows keeps its width.
        panes.left_manager.show(tree);
        QCOMPARE(panes.width_of(0), c.restored);
    }
    ThreePanes panes;
    panes.left_manager.show(new QLabel("tree"));
    panes.right_manager.show(new QLabel("options"));
    panes.splitter.grab().save(QString::fromStdString((test::artifacts_dir() / "sidebar_manager_panes.png").string()));
}

void TestSidebarManager::first_show_uses_the_defaults() {
    ThreePanes panes;
    auto* tree = new QLabel("tree");
    panes.left_manager.show(tree);
    panes.splitter.setSizes({500, 700, 0});
    panes.left_manager.hide();  // remembers 500
    // A fresh manager on the same pane: sizes remembered at its start-up hide, then the
    // first show still takes the defaults.
    SidebarManager again;
    again.set_container(panes.left_stack);
    again.set_default_sizes(QList<int>{250, 1, 280});
    panes.left->show();
    panes.splitter.setSizes({600, 600, 0});
    again.hide();
    again.show(tree);
    QCOMPARE(panes.width_of(0), 250);

    // Without defaults the current sizes stay when nothing usable was remembered.
    ThreePanes bare;
    bare.left_manager.set_default_sizes(std::nullopt);
    bare.left_manager.show(new QLabel("tree"));
    QVERIFY(!bare.left->isHidden());
    // Defaults that do not fit the splitter are not used.
    SidebarManager wrong;
    wrong.set_container(bare.right, &bare.splitter);
    wrong.set_default_sizes(QList<int>{250, 1});
    const QList<int> before = bare.splitter.sizes();
    wrong.show(new QLabel("options"));
    QVERIFY(!bare.right->isHidden());
    QCOMPARE(bare.splitter.sizes().size(), 3);
    QCOMPARE(bare.width_of(0), before.at(0));
}

void TestSidebarManager::shared_splitter_keeps_the_other_pane() {
    ThreePanes panes;
    panes.left_manager.show(new QLabel("tree"));
    panes.right_manager.show(new QLabel("options"));
    panes.splitter.setSizes({300, 600, 300});
    panes.right_manager.hide();
    QCOMPARE(panes.width_of(2), 0);
    QCOMPARE(panes.width_of(0), 300);
    panes.right_manager.show(panes.right_manager.current_widget() ? panes.right_manager.current_widget()
                                                                  : new QLabel("options"));
    QCOMPARE(panes.width_of(0), 300);
    QCOMPARE(panes.width_of(2), 300);

    // Both panes hidden: the view keeps a width.
    panes.left_manager.hide();
    panes.right_manager.hide();
    QVERIFY(panes.width_of(1) > 0);
}

// A pane shown or hidden moves the splitter's handles at once: the view beside it gets its final
// width in the same call, not a second resize after it has painted.
void TestSidebarManager::view_beside_is_laid_out_at_once() {
    ThreePanes panes;
    auto* tree = new QLabel("tree");
    auto* options = new QLabel("options");
    struct Step {
        const char* what;
        SidebarManager* manager;
        QWidget* widget;  // null hides the pane
    };
    const Step steps[] = {{"options shown", &panes.right_manager, options}, {"tree shown", &panes.left_manager, tree},
                          {"options hidden", &panes.right_manager, nullptr}, {"tree hidden", &panes.left_manager, nullptr},
                          {"tree shown again", &panes.left_manager, tree}, {"options shown again", &panes.right_manager, options}};
    for (const Step& step : steps) {
        QCoreApplication::processEvents();
        step.manager->show(step.widget);
        const int at_once = panes.view->width();
        QCoreApplication::processEvents();
        const int settled = panes.view->width();
        QVERIFY2(settled == at_once && settled > 0,
                 qPrintable(QStringLiteral("%1: %2 px, then %3 px").arg(QLatin1String(step.what)).arg(at_once).arg(settled)));
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestSidebarManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sidebar_manager.moc"
