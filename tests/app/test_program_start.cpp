// The real executable starts its window, whatever state the user's settings file is in.
#include "test_paths.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <fstream>

// Starts the built program on a scratch settings folder, waits for its log line that says it has
// started, then checks the logged complaint and that the settings file kept its content. The _data
// slot supplies the file content and the expected complaint for each row.
class TestProgramStart : public QObject {
    Q_OBJECT

private slots:
    void starts_with_damaged_settings_data();
    void starts_with_damaged_settings();
};

void TestProgramStart::starts_with_damaged_settings_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected_log");
    // A null content means that no file is written, which isNull() tells apart from an empty file.
    QTest::newRow("no file") << QString() << QString();
    QTest::newRow("truncated") << "{\"language\": \"fr_FR\", \"max_parallel\": " << "Invalid JSON in general parameters";
    QTest::newRow("not an object") << "[1, 2]" << "Unexpected content in general parameters file";
    QTest::newRow("wrong types") << "{\"max_parallel\": \"many\", \"part_colour\": 7}"
                                 << "Failed to coerce general parameter 'max_parallel'";
}

void TestProgramStart::starts_with_damaged_settings() {
    QFETCH(QString, content);
    QFETCH(QString, expected_log);
    const auto dir = morcela::test::scratch_dir(std::string("program_start_") + QTest::currentDataTag());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the program starts.
    if (!content.isNull()) std::ofstream(dir / "general_parameters.json") << content.toStdString();

    QProcess program;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("MORCELA_USER_CONFIG_DIR", QString::fromStdString(dir.string()));
    env.insert("MORCELA_LANG", "");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(MORCELA_BUILD_DIR "/src/morcela", {});
    QVERIFY(program.waitForStarted(10000));

    QString output;
    // The macro evaluates this repeatedly, and readAll() returns only new bytes, so they are added
    // up in output.
    QTRY_VERIFY_WITH_TIMEOUT((output += QString::fromUtf8(program.readAll())).contains("INFO:morcela.main:started"),
                             60000);  // a cold start under a loaded machine
    QCOMPARE(program.state(), QProcess::Running);
    // Nothing is read after the started line, so the complaint must have been logged by then.
    if (!expected_log.isEmpty()) QVERIFY2(output.contains(expected_log), qPrintable(output));
    program.kill();
    program.waitForFinished(5000);

    // Starting never rewrites the settings file: a damaged one is left for the next change to replace.
    if (!content.isNull()) {
        std::ifstream in(dir / "general_parameters.json");
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QCOMPARE(QString::fromStdString(kept), content);
    }
}

QTEST_GUILESS_MAIN(TestProgramStart)
#include "test_program_start.moc"
