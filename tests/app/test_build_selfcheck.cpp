/*
 * Checks the report that tells whether a program has its modules and data folders, in two ways.
 * Some tests start the built program with --check-modules in a process of its own and compare its
 * output and exit code, either from the build tree or from a copy laid out as installed. The
 * others call run_selfcheck directly with chosen components and folders, so that failures can be
 * staged. Both expect a header, one line per missing item, a closing line, and exit code 0 or 1.
 */
#include "bootstrap/build_selfcheck.hpp"

#include "core/utils.hpp"
#include "support/i18n.hpp"
#include "test_paths.hpp"

#include <QProcess>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using morcela::bootstrap::Component;
using morcela::bootstrap::run_selfcheck;

class TestBuildSelfcheck : public QObject {
    Q_OBJECT

private slots:
    void copied_layout_is_complete();
    void empty_locale_is_reported();
    void missing_items_are_listed_in_order();
    void every_component_of_this_machine_loads();
    void built_program_is_complete();
};

namespace {

// The program must have been built before these tests run.
const fs::path BUILT_PROGRAM = fs::path(MORCELA_BUILD_DIR) / "src" / "morcela";

// An exit code of -1 stands for a program that didn't start, crashed or ran out of time. The
// report itself ends with 0 or 1, so the three can't be confused.
struct Run {
    int exit_code = -1;
    QStringList lines;
};

Run run_check(const fs::path& program) {
    QProcess process;
    process.start(QString::fromStdString(program.string()), {QStringLiteral("--check-modules")});
    Run run;
    // waitForFinished is also false when the program could not be started, so that case returns
    // the same empty result as a timeout after two minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) return run;
    run.exit_code = process.exitCode();
    // Only standard output is read. Skipping empty parts drops the piece after the last line
    // break.
    run.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return run;
}

void touch(const fs::path& file) { std::ofstream(file) << "x\n"; }

// <scratch>/bin/morcela with its data folder <scratch>/share/morcela, as installed.
fs::path make_installed_layout(const std::string& name) {
    const fs::path root = morcela::test::scratch_dir(name);
    fs::create_directories(root / "bin");
    const fs::path program = root / "bin" / "morcela";
    std::error_code ec;
    // A hard link avoids copying the program, yet gives it a real path of its own; a symbolic link
    // would resolve back to the build tree. It can't cross file systems, so a copy is made when it
    // fails.
    fs::create_hard_link(BUILT_PROGRAM, program, ec);
    if (ec) fs::copy_file(BUILT_PROGRAM, program);
    for (const char* dir : {"themes", "locale", "resources"}) {
        fs::create_directories(root / "share" / "morcela" / dir);
        // The check reports an empty folder just like a missing one, so each needs at least one
        // file.
        touch(root / "share" / "morcela" / dir / "placeholder.txt");
    }
    return program;
}

// The loader keeps its own copy of the name, as it is called long after this function has
// returned.
Component failing(const std::string& name, const std::string& package) {
    return {name, package, [name] { throw std::runtime_error(name + " cannot load"); }};
}

}  // namespace

void TestBuildSelfcheck::copied_layout_is_complete() {
    const Run run = run_check(make_installed_layout("selfcheck_complete"));
    // The same executable calls itself a built program here and "sources" in the last test: only
    // its location differs.
    QCOMPARE(run.lines, QStringList({"Morcela --check-modules (built program): 15 modules, 3 folders checked",
                                     "OK: everything is present"}));
    QCOMPARE(run.exit_code, 0);
}

void TestBuildSelfcheck::empty_locale_is_reported() {
    const fs::path program = make_installed_layout("selfcheck_empty_locale");
    // The report prints the resolved path, without the "..", so the expected text has to be
    // resolved too.
    const fs::path locale = fs::canonical(program.parent_path() / ".." / "share" / "morcela" / "locale");
    fs::remove(locale / "placeholder.txt");

    const Run run = run_check(program);
    QCOMPARE(run.lines,
             QStringList({"Morcela --check-modules (built program): 15 modules, 3 folders checked",
                          QString::fromStdString("  MISSING: folder " + locale.string() + " missing or empty"),
                          "FAILED: 1 item(s) missing"}));
    QCOMPARE(run.exit_code, 1);
}

void TestBuildSelfcheck::missing_items_are_listed_in_order() {
    // Sets up one case of each kind: themes is never created, resources exists but is empty, and
    // locale has a file and must not be listed.
    const fs::path root = morcela::test::scratch_dir("selfcheck_order");
    fs::create_directories(root / "locale");
    touch(root / "locale" / "fr.mo");
    fs::create_directories(root / "resources");  // empty
    const std::vector<Component> components = {
        {"present", "pkg-ok", [] {}},
        failing("first", "pkg-first"),
        {"odd", "pkg-odd", [] { throw 42; }},
    };

    // Each call runs the whole check again, so the second one picks up the language loaded in
    // between.
    const auto run = [&] {
        std::ostringstream out;
        const int code = run_selfcheck(out, components, {root / "themes", root / "locale", root / "resources"});
        std::istringstream in(out.str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return std::make_pair(code, lines);
    };
    const auto [code, lines] = run();
    QCOMPARE(code, 1);
    // One header, two modules, two folders and the total. Modules come before folders, each group
    // in the order given.
    QCOMPARE(lines.size(), std::size_t(6));
    const bool sources = morcela::core::is_source_build();
    QCOMPARE(lines[0], std::string("Morcela --check-modules (") + (sources ? "sources" : "built program") +
                           "): 3 modules, 3 folders checked");
    QCOMPARE(lines[1], std::string("  MISSING: module first (package pkg-first): runtime_error: first cannot load"));
    // The value thrown is an int and not a std::exception, so the report has neither a type nor a
    // message to show.
    QCOMPARE(lines[2], std::string("  MISSING: module odd (package pkg-odd): unknown: unknown exception"));
    QCOMPARE(lines[3], "  MISSING: folder " + (root / "themes").string() + " missing or empty");
    QCOMPARE(lines[4], "  MISSING: folder " + (root / "resources").string() + " missing or empty");
    QCOMPARE(lines[5], std::string("FAILED: 4 item(s) missing"));

    // In French when the interface is: the report follows the chosen language.
    morcela::support::load_language("fr");
    const auto [french_code, french] = run();
    // The language is set back before the comparisons: a failed one returns at once and would
    // leave the following tests in French.
    morcela::support::load_language("en_US");
    QCOMPARE(french_code, 1);
    QCOMPARE(french.size(), std::size_t(6));
    QCOMPARE(french[0], std::string("Morcela --check-modules (") + (sources ? "sources" : "version construite") +
                            ") : 3 modules, 3 dossiers verifies");
    // Only the frame of the line is translated, while the exception's own text stays as thrown.
    QCOMPARE(french[1], std::string("  MANQUE : module first (paquet pkg-first) : runtime_error: first cannot load"));
    QCOMPARE(french[5], std::string("ECHEC : 4 element(s) manquant(s)"));
}

void TestBuildSelfcheck::every_component_of_this_machine_loads() {
    const fs::path root = morcela::test::scratch_dir("selfcheck_components");
    // One filled folder is enough, so that a failure here points to a module.
    fs::create_directories(root / "themes");
    touch(root / "themes" / "dark.qss");

    std::ostringstream out;
    const auto components = morcela::bootstrap::required_components();
    QCOMPARE(components.size(), std::size_t(15));
    const int code = run_selfcheck(out, components, {root / "themes"});
    // On failure the whole report becomes the message, which names the modules that did not load.
    QVERIFY2(code == 0, out.str().c_str());
}

// Needs the build tree's data folder filled (themes, locale, resources).
void TestBuildSelfcheck::built_program_is_complete() {
    const Run run = run_check(BUILT_PROGRAM);
    QVERIFY2(run.exit_code == 0, qPrintable(run.lines.join('\n')));
    QCOMPARE(run.lines, QStringList({"Morcela --check-modules (sources): 15 modules, 3 folders checked",
                                     "OK: everything is present"}));
}

// Creates a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestBuildSelfcheck)
#include "test_build_selfcheck.moc"
