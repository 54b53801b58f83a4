/*
 * Exercises the widget helpers on small object trees built on the stack, without showing a window.
 * Qt Test runs each case between init() and cleanup(), which install and remove a message handler
 * writing to one shared list. The cases that hand over null, destroyed or unconnected objects end
 * by requiring that list to be empty, so a helper that leaves the complaint to Qt fails even when
 * its result is right. The scoped helpers are tested by nesting blocks, because what they give
 * back shows only after the closing brace.
 */
#include "widgets/preview_button.hpp"
#include "widgets/qt_helpers.hpp"

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace morcela::widgets;

class TestQtHelpers : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signal_blocker_restores_previous_states();
    void signal_blocker_survives_a_destroyed_object();
    void paints_held_nest_and_give_back_the_own_state();
    void iter_widgets_walks_type_after_type();
    void widget_id_is_stable_and_creates_no_native_window();
    void connect_if_reports_failure();
    void try_disconnect_is_silent();
    void preview_button_styles();
    void app_settings_names_the_program();
};

namespace {

// Global because a Qt message handler is a plain function pointer and cannot capture a test
// object.
QStringList g_qt_warnings;

void record_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Warnings and everything more severe are kept; debug and info texts are dropped, so they
    // cannot fail a case.
    if (type != QtDebugMsg && type != QtInfoMsg) g_qt_warnings << message;
}

}  // namespace

void TestQtHelpers::init() {
    g_qt_warnings.clear();
    qInstallMessageHandler(record_messages);
}

// A null handler puts Qt's default one back.
void TestQtHelpers::cleanup() { qInstallMessageHandler(nullptr); }

void TestQtHelpers::signal_blocker_restores_previous_states() {
    QObject free_object, blocked_object;
    blocked_object.blockSignals(true);
    int renamed = 0;
    connect(&free_object, &QObject::objectNameChanged, [&] { ++renamed; });
    {
        // The list holds a null, an object blocked beforehand and one object twice. If each entry
        // notes the state it finds, free_object gives false first and true second, so only a
        // release in reverse order ends at false.
        auto scope = signal_blocker(&free_object, static_cast<QObject*>(nullptr), &blocked_object, &free_object);
        QVERIFY(free_object.signalsBlocked());
        QVERIFY(blocked_object.signalsBlocked());
        free_object.setObjectName("inside");
        QCOMPARE(renamed, 0);
    }
    QVERIFY(!free_object.signalsBlocked());
    QVERIFY(blocked_object.signalsBlocked());
    free_object.setObjectName("outside");
    // The count is 1, not 2: a signal emitted while blocked is dropped, not delivered later.
    QCOMPARE(renamed, 1);
}

void TestQtHelpers::signal_blocker_survives_a_destroyed_object() {
    QObject kept;
    auto doomed = std::make_unique<QObject>();
    {
        auto scope = signal_blocker(&kept, doomed.get());
        // Destroyed while the scope still lists it, so the end of the scope has to notice that and
        // still release kept.
        doomed.reset();
    }
    QVERIFY(!kept.signalsBlocked());
}

void TestQtHelpers::paints_held_nest_and_give_back_the_own_state() {
    QWidget parent;
    auto* child = new QWidget(&parent);
    auto* held_before = new QWidget(&parent);
    held_before->setUpdatesEnabled(false);
    {
        const PaintsHeld outer{child};
        QVERIFY(!child->updatesEnabled());
        {
            // The inner hold finds updates already off, so its end must leave them off.
            const PaintsHeld inner{child};
            const PaintsHeld none{nullptr};
        }
        QVERIFY(!child->updatesEnabled());  // the outer hold still stands
        const PaintsHeld other{held_before};
    }
    QVERIFY(child->updatesEnabled());
    QVERIFY(!held_before->updatesEnabled());  // held by its owner before, still held

    // A child held while its parent holds its own paints paints again with the parent.
    {
        // Switching off a parent's updates switches off its children's too. A hold on the child
        // must therefore remember the child's own setting, not the effective one, or the child
        // would stay off once the parent is released.
        const PaintsHeld on_parent{&parent};
        {
            const PaintsHeld on_child{child};
        }
        QVERIFY(!child->updatesEnabled());
    }
    QVERIFY(child->updatesEnabled());

    // Held by pointer so that the hold can end after the widget is deleted.
    auto gone = std::make_unique<PaintsHeld>(child);
    delete child;
    gone.reset();  // no crash on a destroyed widget
}

void TestQtHelpers::iter_widgets_walks_type_after_type() {
    QWidget root;
    auto* s1 = new QSpinBox(&root);
    auto* group = new QWidget(&root);
    auto* d1 = new QDoubleSpinBox(group);
    auto* s2 = new QSpinBox(group);
    auto* d2 = new QDoubleSpinBox(&root);

    QCOMPARE(iter_widgets<QSpinBox>(&root), (std::vector<QSpinBox*>{s1, s2}));
    // Grouped by type argument, not by place in the tree: both spin boxes come first, although d1
    // stands before s2 in the group.
    QCOMPARE((iter_widgets<QSpinBox, QDoubleSpinBox>(&root)), (std::vector<QObject*>{s1, s2, d1, d2}));
    // An object of two given types comes once per type.
    QCOMPARE((iter_widgets<QDoubleSpinBox, QAbstractSpinBox>(&root)),
             (std::vector<QObject*>{d1, d2, s1, d1, s2, d2}));
    QVERIFY(iter_widgets<QAbstractSpinBox>(s1).empty());  // the root itself is not listed
    QVERIFY(iter_widgets<QAbstractSpinBox>(group) == (std::vector<QAbstractSpinBox*>{d1, s2}));
    QVERIFY(iter_widgets<QSpinBox>(nullptr).empty());
}

void TestQtHelpers::widget_id_is_stable_and_creates_no_native_window() {
    QWidget root;
    auto* a = new QSpinBox(&root);
    auto* b = new QSpinBox(&root);
    QObject plain;
    QCOMPARE(widget_id(a), widget_id(a));
    QVERIFY(widget_id(a) != widget_id(b));
    QVERIFY(widget_id(&plain) != widget_id(a));
    // Asking a widget for winId() would set this attribute, so the id has to come from elsewhere.
    QVERIFY(!a->testAttribute(Qt::WA_NativeWindow));
}

void TestQtHelpers::connect_if_reports_failure() {
    QObject sender, receiver;
    int calls = 0;
    QVERIFY(connect_if(&sender, &QObject::objectNameChanged, [&] { ++calls; }));
    QVERIFY(connect_if(&sender, &QObject::objectNameChanged, &receiver, [&] { ++calls; }));
    sender.setObjectName("x");
    QCOMPARE(calls, 2);

    // A typed null, since the template needs the object's type to match the signal.
    QObject* none = nullptr;
    QVERIFY(!connect_if(none, &QObject::objectNameChanged, [&] { ++calls; }));
    QVERIFY(!connect_if(&sender, &QObject::objectNameChanged, none, [&] { ++calls; }));
    // QObject::connect prints a warning for a null argument, so the helper must test for null
    // before calling it.
    QVERIFY(g_qt_warnings.isEmpty());
}

void TestQtHelpers::try_disconnect_is_silent() {
    QPushButton button;
    QObject receiver;
    int calls = 0;
    const auto connection = connect(&button, &QPushButton::clicked, [&] { ++calls; });
    connect(&button, &QPushButton::clicked, &receiver, [&] { ++calls; });

    try_disconnect(connection);
    try_disconnect(connection);  // already gone
    button.click();
    // One click gives 1: the first lambda is gone, the one bound to receiver remains.
    QCOMPARE(calls, 1);

    // Without a receiver, every connection of the signal goes, so the next click adds nothing.
    try_disconnect(&button, &QPushButton::clicked);
    button.click();
    QCOMPARE(calls, 1);

    try_disconnect(&button, &QPushButton::clicked);  // nothing connected
    try_disconnect(&button, &QPushButton::pressed, &receiver, &QObject::deleteLater);
    try_disconnect(static_cast<QPushButton*>(nullptr), &QPushButton::clicked);
    try_disconnect(QMetaObject::Connection());
    QVERIFY2(g_qt_warnings.isEmpty(), qPrintable(g_qt_warnings.join('\n')));
}

void TestQtHelpers::preview_button_styles() {
    auto* button = new QPushButton("Preview");
    // The guarded pointer turns null when the button is deleted, which is how the later call can
    // tell.
    QPointer<QPushButton> guarded(button);
    style_preview_button(guarded, true);
    QCOMPARE(button->styleSheet(), QString(PREVIEW_READY_STYLE));
    style_preview_button(guarded, false);
    QCOMPARE(button->styleSheet(), QString(PREVIEW_IDLE_STYLE));

    delete button;
    style_preview_button(guarded, true);  // destroyed: nothing happens
    style_preview_button(nullptr, false);
    QVERIFY(g_qt_warnings.isEmpty());
}

void TestQtHelpers::app_settings_names_the_program() {
    const auto settings = app_settings();
    QCOMPARE(settings->organizationName(), QString("Tarnel"));
    QCOMPARE(settings->applicationName(), QString("Morcela"));
}

QTEST_MAIN(TestQtHelpers)
#include "test_qt_helpers.moc"
