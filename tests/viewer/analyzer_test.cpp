// The viewer with the real analyzer, on the demo files that taggant-sign writes
// under the demo PKI (scripts/make-demo-files.sh); TAGGANT_ANCHOR and
// TAGGANT_ANCHOR_TSA name its roots and reach the analyzer through the
// inherited environment.
#include "tests/viewer/viewer_fixture.hpp"

#include <QTest>

using viewer_test::fixture_t;

namespace {

QString demo(const QString& name) { return qEnvironmentVariable("LUMAVIEW_DEMO_DIR") + "/" + name; }

// Valid, with time stamp and hash map.
const char* const valid_file = "timestamped-hash-map.exe";

// A copy of the valid file whose name holds a space, made by initTestCase.
QString with_space() { return viewer_test::scratch_root() + "/with space.exe"; }

}  // namespace

class analyzer_test_t : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        viewer_test::init_environment();
        if (qEnvironmentVariableIsEmpty("LUMAVIEW_TAGGANT") || qEnvironmentVariableIsEmpty("LUMAVIEW_DEMO_DIR"))
            QSKIP("LUMAVIEW_TAGGANT and LUMAVIEW_DEMO_DIR name the analyzer and the demo files");
        QVERIFY2(QFileInfo::exists(demo(valid_file)), "run scripts/make-demo-files.sh first");
        QVERIFY(QFile::copy(demo(valid_file), with_space()));
    }

    void verdicts_data() {
        QTest::addColumn<QString>("command_line");
        QTest::addColumn<QStringList>("labels");  // valid, full hash, signers, hash map, packer
        QTest::addColumn<QString>("in_report");
        const auto quoted = [](const QString& path) { return "\"" + path + "\""; };
        const auto demo_file = [&](const char* name) { return quoted(demo(QString::fromLatin1(name))); };
        QTest::newRow("valid taggant") << demo_file(valid_file)
                                       << QStringList{"True", "True", "True", "True", "Warderly v2.4.1"}
                                       << "<name>Warderly</name>";
        QTest::newRow("quoted path with spaces")
            << quoted(with_space()) << QStringList{"True", "True", "True", "True", "Warderly v2.4.1"}
            << "with space.exe</path>";
        QTest::newRow("no hash map") << demo_file("timestamped.exe")
                                     << QStringList{"True", "True", "True", "", "Warderly v2.4.1"}
                                     << "<signersValid>True</signersValid>";
        QTest::newRow("hashed byte changed") << demo_file("hash-map-code-tampered.exe")
                                             << QStringList{"False", "False", "True", "False", "Warderly v2.4.1"}
                                             << "<fullHashValid>False</fullHashValid>";
        QTest::newRow("no taggant") << demo_file("no-taggant-pe32.exe") << QStringList(5) << "<validPE>True</validPE>";
        QTest::newRow("not a PE image") << demo_file("not-a-pe.txt") << QStringList(5)
                                        << "<validPE>False</validPE>";
    }
    void verdicts() {
        QFETCH(QString, command_line);
        QFETCH(QStringList, labels);
        QFETCH(QString, in_report);
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        QVERIFY(f.window->Form_Load({command_line}));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        const QStringList shown{f.window->lblValid->text(), f.window->lblFullHashValid->text(),
                                f.window->lblSignersValid->text(), f.window->lblHashMapValid->text(),
                                f.window->lblPacker->text()};
        QCOMPARE(shown, labels);
        const QString report = QString::fromUtf8(viewer_test::read_file(f.settings.report));
        QVERIFY2(report.contains(in_report), qPrintable(report));
        QCOMPARE(f.window->txtData->text(), QString(report).replace("\n", "\r\n"));
    }
};

QTEST_MAIN(analyzer_test_t)
#include "analyzer_test.moc"
