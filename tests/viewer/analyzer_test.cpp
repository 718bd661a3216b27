// The viewer with the real analyzer, on files written by taggant-sign under a
// PKI of our own (make_demo_files.sh); TAGGANT_ANCHOR and TAGGANT_ANCHOR_TSA
// name its roots and reach the analyzer through the inherited environment.
#include "tests/viewer/viewer_fixture.hpp"

#include <QTest>

using viewer_test::fixture_t;

namespace {

QString demo(const QString& name) { return qEnvironmentVariable("LUMAVIEW_DEMO_DIR") + "/" + name; }

}  // namespace

class analyzer_test_t : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        viewer_test::init_environment();
        if (qEnvironmentVariableIsEmpty("LUMAVIEW_TAGGANT") || qEnvironmentVariableIsEmpty("LUMAVIEW_DEMO_DIR"))
            QSKIP("LUMAVIEW_TAGGANT and LUMAVIEW_DEMO_DIR name the analyzer and the demo files");
        QVERIFY2(QFileInfo::exists(demo("demo.exe")), "run make_demo_files.sh first");
    }

    void verdicts_data() {
        QTest::addColumn<QString>("command_line");
        QTest::addColumn<QStringList>("labels");  // valid, full hash, signers, hash map, packer
        QTest::addColumn<QString>("in_report");
        const auto quoted = [](const char* name) { return "\"" + demo(QString::fromLatin1(name)) + "\""; };
        QTest::newRow("valid taggant") << quoted("demo.exe")
                                       << QStringList{"True", "True", "True", "True", "Warderly v1.2.3"}
                                       << "<name>Warderly</name>";
        QTest::newRow("quoted path with spaces")
            << quoted("with space.exe") << QStringList{"True", "True", "True", "True", "Warderly v1.2.3"}
            << "with space.exe</path>";
        QTest::newRow("no hash map") << quoted("nohashmap.exe")
                                     << QStringList{"True", "True", "True", "", "Warderly v1.2.3"}
                                     << "<signersValid>True</signersValid>";
        QTest::newRow("hashed byte changed") << quoted("tampered.exe")
                                             << QStringList{"False", "False", "True", "False", "Warderly v1.2.3"}
                                             << "<fullHashValid>False</fullHashValid>";
        QTest::newRow("no taggant") << quoted("plain.exe") << QStringList(5) << "<validPE>True</validPE>";
        QTest::newRow("not a PE image") << quoted("notpe.exe") << QStringList(5) << "<validPE>False</validPE>";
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
