/*
 * Exercises icon lookup against real PNG files in scratch folders, checking both the returned
 * paths or images and the log lines written on the way. Each test points the provider at its own
 * candidate folders, writes its files, and only then makes the first lookup, because files added
 * after that stay unseen until the cache is invalidated. The candidate list and caches live
 * outside the test object and carry over between tests, so every test sets its own candidates
 * first.
 */
#include "ui/resources_loader.hpp"
#include "widgets/icon_provider.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QImage>
#include <QTest>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela::widgets;
using morcela::ui::load_qt_icons_module;

class TestIconProvider : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void names_resolve_without_regard_to_case_data();
    void names_resolve_without_regard_to_case();
    void root_file_wins_over_subfolder();
    void missing_name_warns_once();
    void two_names_share_one_file();
    void invalidate_cache_finds_new_file();
    void no_root_gives_empty_icons();

private:
    int count_lines(const std::string& needle) const;

    // Optional so that init() can rebuild it for each test; it is empty until then, and
    // count_lines() dereferences it unchecked.
    std::optional<morcela::test::LogCapture> log_;
};

namespace {

// QVERIFY returns only from the function it stands in, so a failed save marks the test as failed
// but the caller carries on.
void write_png(const fs::path& file, QColor color) {
    fs::create_directories(file.parent_path());
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    QVERIFY(image.save(QString::fromStdString(file.string()), "PNG"));
}

// A fresh icons folder and a provider pointed at it.
fs::path fresh_icons(const std::string& name) {
    const fs::path root = morcela::test::scratch_dir("icon_provider_" + name) / "icons";
    fs::create_directories(root);
    // The first candidate is never created, so every test using this helper also checks that the
    // search passes over a missing folder.
    set_icon_root_candidates({root.parent_path() / "absent", root});
    return root;
}

}  // namespace

// Qt Test runs this before each test function and each data row, so log counts start from nothing
// every time.
void TestIconProvider::init() { log_.emplace(morcela::test::LogCapture::current_level); }

void TestIconProvider::cleanupTestCase() {
    log_.reset();
    set_icon_root_candidates({});
}

// Counts matching lines, not occurrences: a line holding the needle twice still adds one. The
// match is case-sensitive.
int TestIconProvider::count_lines(const std::string& needle) const {
    int n = 0;
    for (const auto& line : log_->captured()) n += line.find(needle) != std::string::npos;
    return n;
}

void TestIconProvider::names_resolve_without_regard_to_case_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("relative") << "presplit/MoveXPlane.png";
    QTest::newRow("other case") << "PRESPLIT/movexplane.PNG";
    QTest::newRow("qt resource") << ":/icons/presplit/MoveXPlane.png";
    QTest::newRow("short resource") << ":/presplit/MoveXPlane.png";
    QTest::newRow("backslash") << "presplit\\MoveXPlane.png";
    QTest::newRow("bare") << "MoveXPlane.png";
    // No such file exists in prepare, so the lookup has to fall back to the bare file name and
    // find the one in presplit.
    QTest::newRow("wrong folder") << "prepare/MoveXPlane.png";
}

void TestIconProvider::names_resolve_without_regard_to_case() {
    QFETCH(QString, name);
    const fs::path root = fresh_icons("names");
    write_png(root / "presplit" / "MoveXPlane.png", Qt::red);
    write_png(root / "prepare" / "Other.png", Qt::blue);

    QVERIFY(init_icons());
    QCOMPARE(icons_root(), std::optional<fs::path>(root));
    const auto path = resolve_icon_path(name);
    QVERIFY(path.has_value());
    QCOMPARE(*path, root / "presplit" / "MoveXPlane.png");
    QVERIFY(!qpixmap(name).isNull());
    // The two icons are the two files written above. A count of one after several lookups also
    // shows that the folder was indexed once.
    QCOMPARE(count_lines("Icon provider initialised \u2014 2 icons indexed from " + root.string()), 1);
}

void TestIconProvider::root_file_wins_over_subfolder() {
    const fs::path root = fresh_icons("precedence");
    // Copies in folders sorting before and after the root file's name keep the result from
    // depending on scan order.
    write_png(root / "a" / "Help64.png", Qt::red);
    write_png(root / "Help64.png", Qt::green);
    write_png(root / "z" / "Help64.png", Qt::blue);

    QCOMPARE(resolve_icon_path("Help64.png"), std::optional<fs::path>(root / "Help64.png"));
    QCOMPARE(resolve_icon_path("z/help64.png"), std::optional<fs::path>(root / "z" / "Help64.png"));
    // There is no q folder, so only the file name counts and the root copy wins; the existing z
    // folder above is honoured instead.
    QCOMPARE(resolve_icon_path("q/Help64.png"), std::optional<fs::path>(root / "Help64.png"));
}

void TestIconProvider::missing_name_warns_once() {
    const fs::path root = fresh_icons("missing");
    write_png(root / "Present.png", Qt::red);

    QVERIFY(!resolve_icon_path("Nowhere.png").has_value());
    QVERIFY(qicon("Nowhere.png").isNull());
    QVERIFY(qicon("Nowhere.png").isNull());
    // Two qicon() calls leave one warning. The qpixmap() message has its own wording and is
    // counted separately below.
    QCOMPARE(count_lines("WARNING:morcela.widgets.icon_provider:Icon file not found, returning empty QIcon: 'Nowhere.png'"), 1);
    QVERIFY(qpixmap("Nowhere.png").isNull());
    QVERIFY(qpixmap("Nowhere.png").isNull());
    QCOMPARE(count_lines("Icon file not found, returning null QPixmap: 'Nowhere.png'"), 1);
}

void TestIconProvider::two_names_share_one_file() {
    const fs::path root = fresh_icons("shared");
    write_png(root / "Help64.png", Qt::red);

    const QIcon upper = qicon("Help64.png");
    const QIcon lower = qicon("help64.png");
    QVERIFY(!upper.isNull());
    QVERIFY(!lower.isNull());
    // Copies of one QIcon share a cache key, so differing keys mean separately built icons, while
    // the equal keys below show repeat calls being served from the cache.
    QVERIFY(upper.cacheKey() != lower.cacheKey());  // one cache entry per name
    QCOMPARE(qicon("Help64.png").cacheKey(), upper.cacheKey());
    QCOMPARE(qicon("help64.png").cacheKey(), lower.cacheKey());
    QCOMPARE(resolve_icon_path("Help64.png"), resolve_icon_path("help64.png"));
}

void TestIconProvider::invalidate_cache_finds_new_file() {
    const fs::path root = fresh_icons("invalidate");
    write_png(root / "Present.png", Qt::red);
    QVERIFY(qpixmap("Later.png").isNull());

    write_png(root / "sub" / "Later.png", Qt::green);
    QVERIFY(qpixmap("Later.png").isNull());  // the miss stays cached
    invalidate_cache();
    QVERIFY(!qpixmap("Later.png").isNull());
    QVERIFY(!qicon("Later.png").isNull());
}

void TestIconProvider::no_root_gives_empty_icons() {
    const fs::path scratch = morcela::test::scratch_dir("icon_provider_no_root");
    set_icon_root_candidates({scratch / "one", scratch / "two"});

    QVERIFY(!load_qt_icons_module());
    QVERIFY(!icons_root().has_value());
    QVERIFY(qicon("Help64.png").isNull());
    // Three calls have already failed to find a root, yet the warning appears once and lists the
    // candidates in search order.
    QCOMPARE(count_lines("WARNING:morcela.widgets.icon_provider:Icons root NOT found. Candidates: ['" +
                         (scratch / "one").string() + "', '" + (scratch / "two").string() + "']"),
             1);
    QCOMPARE(count_lines("WARNING:morcela.ui.resources_loader:Disk-based icon provider found no icons directory"), 1);

    fs::create_directories(scratch / "two");
    // The failed root search is remembered too, so the new folder is noticed only after this call.
    invalidate_cache();
    QVERIFY(load_qt_icons_module());
    QCOMPARE(count_lines("INFO:morcela.widgets.icon_provider:Icons root resolved: " + (scratch / "two").string()), 1);
    QCOMPARE(count_lines("Icon provider: disk-based (icon_provider)"), 1);
}

// Supplies main() with the application object that QPixmap needs. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestIconProvider)
#include "test_icon_provider.moc"
