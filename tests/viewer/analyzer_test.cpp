// The viewer with the real analyzer, on the demo files that taggant-sign writes
// under the demo PKI (scripts/make-demo-files.sh); TAGGANT_ANCHOR and
// TAGGANT_ANCHOR_TSA name its roots and reach the analyzer through the
// inherited environment.
#include "tests/viewer/viewer_fixture.hpp"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

using viewer_test::fixture_t;

namespace {

QString demo(const QString& name) { return qEnvironmentVariable("LUMAVIEW_DEMO_DIR") + "/" + name; }

// Valid, with time stamp and hash map.
const char* const valid_file = "timestamped-hash-map.exe";

// Copies of the valid file whose names hold a space and non-ASCII letters,
// made by initTestCase.
QString with_space() { return viewer_test::scratch_root() + "/with space.exe"; }
QString utf8_name() { return viewer_test::scratch_root() + QString::fromUtf8("/Prüfung-ü.exe"); }

}  // namespace

class analyzer_test_t : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        viewer_test::init_environment();
        if (qEnvironmentVariableIsEmpty("LUMAVIEW_TAGGANT") || qEnvironmentVariableIsEmpty("LUMAVIEW_DEMO_DIR"))
            QSKIP("LUMAVIEW_TAGGANT and LUMAVIEW_DEMO_DIR name the analyzer and the demo files");
        QVERIFY2(QFileInfo::exists(demo(valid_file)), "run scripts/make-demo-files.sh first");
        QVERIFY(QFile::copy(demo(valid_file), with_space()));
        QVERIFY(QFile::copy(demo(valid_file), utf8_name()));
    }

    // Every row a user reads, as the real analyzer leaves it: the words, the
    // icons beside them, the band, the time stamp and the path.
    void verdicts_data()
    {
        QTest::addColumn<QString>("command_line");
        QTest::addColumn<QStringList>("labels");  // valid, full hash, signers, hash map, packer
        QTest::addColumn<QStringList>("roles");   // icons of valid, full hash, signers, hash map
        QTest::addColumn<QString>("verdict");     // the band's
        QTest::addColumn<QString>("timestamp");   // how the time stamp row starts
        QTest::addColumn<QString>("in_report");
        const auto quoted = [](const QString& path) { return "\"" + path + "\""; };
        const auto demo_file = [&](const char* name) { return quoted(demo(QString::fromLatin1(name))); };
        const QStringList all_pass{"pass", "pass", "pass", "pass"};
        const QStringList no_icon{"none", "none", "none", "none"};
        QTest::newRow("valid taggant") << demo_file(valid_file)
                                       << QStringList{"True", "True", "True", "True", "Warderly v2.4.1"} << all_pass
                                       << "valid"
                                       << "valid, "
                                       << "<name>Warderly</name>";
        QTest::newRow("quoted path with spaces")
            << quoted(with_space()) << QStringList{"True", "True", "True", "True", "Warderly v2.4.1"} << all_pass
            << "valid"
            << "valid, "
            << "with space.exe</path>";
        QTest::newRow("UTF-8 name") << utf8_name() << QStringList{"True", "True", "True", "True", "Warderly v2.4.1"}
                                    << all_pass << "valid"
                                    << "valid, "
                                    << "\\xc3\\xbc";
        QTest::newRow("no hash map, no time stamp")
            << demo_file("valid-pe32.exe") << QStringList{"True", "True", "True", "", "Warderly v2.4.1"}
            << QStringList{"pass", "pass", "pass", "none"} << "valid"
            << "none"
            << "<signersValid>True</signersValid>";
        QTest::newRow("hashed byte changed") << demo_file("hash-map-code-tampered.exe")
                                             << QStringList{"False", "False", "True", "False", "Warderly v2.4.1"}
                                             << QStringList{"fail", "fail", "pass", "fail"} << "invalid"
                                             << "valid, "
                                             << "<fullHashValid>False</fullHashValid>";
        QTest::newRow("untrusted time stamp")
            << demo_file("timestamp-untrusted.exe") << QStringList{"False", "True", "True", "", "Warderly v2.4.1"}
            << QStringList{"fail", "pass", "pass", "none"} << "invalid"
            << "invalid, "
            << "<timestamp>";
        QTest::newRow("rogue signer") << demo_file("rogue-signer.exe")
                                      << QStringList{"False", "True", "False", "", "Warderly v2.4.1"}
                                      << QStringList{"fail", "pass", "fail", "none"} << "invalid"
                                      << "none"
                                      << "<validationError>";
        QTest::newRow("no taggant") << demo_file("no-taggant-pe32.exe") << QStringList(5) << no_icon << "no-taggant"
                                    << ""
                                    << "<validPE>True</validPE>";
        QTest::newRow("not a PE image") << demo_file("not-a-pe.txt") << QStringList(5) << no_icon << "not-pe"
                                        << ""
                                        << "<validPE>False</validPE>";
    }
    void verdicts()
    {
        QFETCH(QString, command_line);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, roles);
        QFETCH(QString, verdict);
        QFETCH(QString, timestamp);
        QFETCH(QString, in_report);
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        QVERIFY(f.load(command_line));
        viewer::frmMain& w = *f.window;
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        const QStringList shown{w.lblValid->text(), w.lblFullHashValid->text(), w.lblSignersValid->text(),
                                w.lblHashMapValid->text(), w.lblPacker->text()};
        QCOMPARE(shown, labels);
        QStringList icons;
        for (QLabel* icon : {w.icoValid, w.icoFullHashValid, w.icoSignersValid, w.icoHashMapValid})
            icons << icon->property("role").toString();
        QCOMPARE(icons, roles);
        QCOMPARE(w.bandVerdict->property("verdict").toString(), verdict);
        QVERIFY2(timestamp.isEmpty() ? w.lblTimestamp->text().isEmpty() : w.lblTimestamp->text().startsWith(timestamp),
                 qPrintable(w.lblTimestamp->text()));
        QCOMPARE(w.lblError->isVisibleTo(&w), in_report == "<validationError>");
        // The path the viewer passed, not the report's escaped text.
        QString path = command_line;
        if (path.endsWith('"'))
            path = path.mid(1, path.size() - 2);
        QCOMPARE(w.lblPath->text(), path);
        const QString report = QString::fromUtf8(viewer_test::read_file(f.settings.report));
        QVERIFY2(report.contains(in_report), qPrintable(report));
        QCOMPARE(w.txtData->text(), QString(report).replace("\n", "\r\n"));
    }

    // TAGGANT_REVOKED reaches the analyzer through the environment: the
    // demo SPV's CRL revokes its second User, whose file without a time stamp
    // shows "Revoked" with the CRL's time (from the JSON Lines the same run
    // writes), while its file time-stamped before the revocation and the
    // first User's file still pass.
    void revoked_licence_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("signers");  // a pattern
        QTest::addColumn<QString>("verdict");
        QTest::newRow("revoked") << "revoked-user.exe"
                                 << "^Revoked since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC$"
                                 << "invalid";
        QTest::newRow("time-stamped before the revocation") << "revoked-user-timestamped-earlier.exe"
                                                            << "^True$"
                                                            << "valid";
        QTest::newRow("another User") << "not-revoked.exe"
                                      << "^True$"
                                      << "valid";
    }
    void revoked_licence()
    {
        QFETCH(QString, file);
        QFETCH(QString, signers);
        QFETCH(QString, verdict);
        const QString folder = demo("..");
        qputenv("TAGGANT_REVOKED", (folder + "/pki/spv-revoked.crl").toUtf8());
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        const bool loaded = f.load("\"" + folder + "/revocation/" + file + "\"");
        qunsetenv("TAGGANT_REVOKED");
        QVERIFY(loaded);
        viewer::frmMain& w = *f.window;
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        const QString shown = w.lblSignersValid->text();
        QVERIFY2(QRegularExpression(signers).match(shown).hasMatch(), qPrintable(shown));
        QCOMPARE(w.icoSignersValid->property("role").toString(), QString(verdict == "valid" ? "pass" : "fail"));
        QCOMPARE(w.bandVerdict->property("verdict").toString(), verdict);
        if (verdict == "invalid") {
            QVERIFY2(w.lblSignersValid->toolTip().contains("spv-revoked.crl"),
                     qPrintable(w.lblSignersValid->toolTip()));
            // The CRL was made with the demo files, before this run: its time
            // read as UTC cannot lie ahead.
            const QDateTime since = QDateTime::fromString(shown.mid(14, 19).replace(' ', 'T') + 'Z', Qt::ISODate);
            QVERIFY2(since.isValid() && since <= QDateTime::currentDateTimeUtc(), qPrintable(shown));
        }
    }

    // Trust paths relative to the folder the viewer was started from name
    // files there, although the analyzer runs in the viewer's own folder;
    // the Signer row names the User and the SPV.
    void relative_trust_paths_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("signers");  // a pattern
        QTest::addColumn<QString>("signer");
        QTest::newRow("valid") << "files/timestamped-hash-map.exe"
                               << "valid"
                               << "^True$"
                               << "Demo Packer User (User), Halvane Software (SPV)";
        QTest::newRow("revoked") << "revocation/revoked-user.exe"
                                 << "invalid"
                                 << "^Revoked since "
                                 << "Demo Leaked User (User), Halvane Software (SPV)";
    }
    void relative_trust_paths()
    {
        QFETCH(QString, file);
        QFETCH(QString, verdict);
        QFETCH(QString, signers);
        QFETCH(QString, signer);
        const viewer_test::cleared_environment_t cleared{"TAGGANT_ANCHOR", "TAGGANT_ANCHOR_TSA", "TAGGANT_REVOKED"};
        const QString was = QDir::currentPath();
        QVERIFY(QDir::setCurrent(demo("..")));
        qputenv("TAGGANT_ANCHOR", "pki/root.pem");
        qputenv("TAGGANT_ANCHOR_TSA", "./pki/tsa-root.pem");
        qputenv("TAGGANT_REVOKED", "pki/spv-revoked.crl");
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        const bool loaded = f.load(file);
        QDir::setCurrent(was);
        QVERIFY(loaded);
        viewer::frmMain& w = *f.window;
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(w.bandVerdict->property("verdict").toString(), verdict);
        QVERIFY2(QRegularExpression(signers).match(w.lblSignersValid->text()).hasMatch(),
                 qPrintable(w.lblSignersValid->text()));
        QCOMPARE(w.lblSigner->text(), signer);
    }

    // No root at all to check the signers against (no TAGGANT_ANCHOR, an
    // empty system anchor folder and, in this build, no built-in signers'
    // root; the time-stamping root stays): the band blames the set-up, not
    // the file, and the error row shows the analyzer's own words.
    void no_signers_root()
    {
        const viewer_test::cleared_environment_t cleared{"TAGGANT_ANCHOR", "TAGGANT_ANCHOR_DIR"};
        const QString empty = viewer_test::scratch_root() + "/no-anchors";
        QVERIFY(QDir().mkpath(empty + "/signers"));
        qputenv("TAGGANT_ANCHOR_DIR", empty.toUtf8());
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        QVERIFY(f.load("\"" + demo(valid_file) + "\""));
        viewer::frmMain& w = *f.window;
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        const QString no_root = QStringLiteral("no trusted signers' root is configured (see taggant(1), ANCHORS)");
        if (w.lblError->text() != no_root && w.lblError->text().contains("local issuer"))
            QSKIP("this build embeds a signers' root");
        QCOMPARE(w.bandVerdict->property("verdict").toString(), QStringLiteral("invalid"));
        QCOMPARE(w.lblVerdictDetail->text(),
                 QStringLiteral("Failed: Signers (no trusted signers' root is configured)"));
        QCOMPARE(w.lblError->text(), no_root);
        QCOMPARE(w.lblSignersValid->text(), QStringLiteral("False"));
    }

    // The analyzer inherits the viewer's environment: a locale there that is
    // not installed (most containers have only C, C.UTF-8 and POSIX) must
    // not stop the analysis.
    void unavailable_locale_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("LANG") << QByteArray("LANG") << QByteArray("en_US.UTF-8");
        QTest::newRow("LC_ALL") << QByteArray("LC_ALL") << QByteArray("en_US.UTF-8");
        QTest::newRow("LC_CTYPE") << QByteArray("LC_CTYPE") << QByteArray("UTF-8");
        QTest::newRow("LC_ALL, no such language") << QByteArray("LC_ALL") << QByteArray("xx_XX.UTF-8");
    }
    void unavailable_locale()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const viewer_test::cleared_environment_t cleared{"LANG", "LC_ALL", "LC_CTYPE"};
        qputenv(variable.constData(), value);
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        QVERIFY(f.load(utf8_name()));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(f.window->bandVerdict->property("verdict").toString(), QStringLiteral("valid"));
        QCOMPARE(f.window->lblPath->text(), utf8_name());
        const QString report = QString::fromUtf8(viewer_test::read_file(f.settings.report));
        QVERIFY2(report.contains("Pr\\xc3\\xbcfung-\\xc3\\xbc.exe</path>"), qPrintable(report));
    }

    // The analyzer's own message, not an empty report.
    void missing_file()
    {
        fixture_t f(QByteArray(), qEnvironmentVariable("LUMAVIEW_TAGGANT"));
        const QString missing = viewer_test::scratch_root() + "/no such file.exe";
        QVERIFY(f.load(missing));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(f.messages[0].text.contains("Error: ") && f.messages[0].text.contains(missing),
                 qPrintable(f.messages[0].text));
        QVERIFY2(f.window->lblError->text().startsWith("Error: "), qPrintable(f.window->lblError->text()));
        QCOMPARE(f.window->bandVerdict->property("verdict").toString(), QStringLiteral("failed"));
        QVERIFY2(!f.window->txtData->text().contains("entries"), qPrintable(f.window->txtData->text()));
    }
};

QTEST_MAIN(analyzer_test_t)
#include "analyzer_test.moc"
