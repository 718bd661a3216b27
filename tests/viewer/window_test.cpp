// The viewer's window and workflow, driven in-process against a stand-in
// analyzer (stand_in_analyzer.sh) that records how it was started and writes a
// canned report.
#include "tests/viewer/viewer_fixture.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMimeData>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <sys/stat.h>

using viewer_test::fixture_t;

namespace {

const char* const result_labels[] = {"lblValid", "lblFullHashValid", "lblSignersValid", "lblHashMapValid",
                                     "lblPacker"};

// A report as the analyzer writes it for one file with a taggant; `taggant`
// is the inside of the taggant element.
QByteArray taggant_report(const QByteArray& taggant, const QByteArray& path = "/samples/a.exe") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<entries>\n"
           "    <entry>\n"
           "        <path>" + path + "</path>\n"
           "        <validPE>True</validPE>\n"
           "        <taggant>\n" + taggant +
           "        </taggant>\n"
           "    </entry>\n"
           "</entries>";
}

QByteArray packer(const QByteArray& name, const QByteArray& major, const QByteArray& minor,
                  const QByteArray& build) {
    QByteArray xml = "            <packerInfo>\n"
                     "                <id>7</id>\n"
                     "                <name>" + name + "</name>\n";
    if (!major.isNull()) xml += "                <versionMajor>" + major + "</versionMajor>\n";
    if (!minor.isNull()) xml += "                <versionMinor>" + minor + "</versionMinor>\n";
    if (!build.isNull()) xml += "                <versionBuild>" + build + "</versionBuild>\n";
    xml += "                <reserved>0</reserved>\n"
           "            </packerInfo>\n";
    return xml;
}

QByteArray verdict(const char* name, const char* value) {
    return QByteArray("            <") + name + ">" + value + "</" + name + ">\n";
}

const QByteArray certificates = "            <certificates>\n"
                                "                <certificate type=\"SPV\">\n"
                                "                    <expired>False</expired>\n"
                                "                </certificate>\n"
                                "            </certificates>\n";

QByteArray full_taggant() {
    return verdict("valid", "True") + verdict("fullHashValid", "True") + verdict("signersValid", "False") +
           verdict("hashMapValid", "True") + packer("Demo Packer", "1", "2", "3") + certificates;
}

QStringList label_texts(viewer::frmMain& window) {
    QStringList texts;
    for (const char* name : result_labels) texts << window.findChild<QLabel*>(QString::fromLatin1(name))->text();
    return texts;
}

void drop(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QVERIFY2(enter.isAccepted(), "a file drag must be accepted");
    QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    // The analysis is queued behind the drop.
    QCoreApplication::processEvents();
}

}  // namespace

class window_test_t : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        viewer_test::init_environment();
        QVERIFY(QDir::setCurrent(viewer_test::scratch_root()));
    }

    // Geometry in twips / 15, fonts and tab order of every control.
    void layout() {
        fixture_t f(QByteArray{});
        viewer::frmMain& w = *f.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Lumaview - Halvane Software"));
        QCOMPARE(w.size(), QSize(709, 581));
        QCOMPARE(w.minimumSize(), w.maximumSize());

        struct row_t {
            const char* name;
            QRect geometry;
            bool calibri;
        };
        const row_t rows[] = {
            {"Label1", {16, 16, 89, 25}, true},          {"lblValid", {128, 16, 265, 17}, true},
            {"lblFullHashValid", {128, 40, 265, 17}, true}, {"Label3", {16, 40, 97, 25}, true},
            {"lblSignersValid", {128, 64, 265, 17}, true},  {"Label5", {16, 64, 89, 25}, true},
            {"lblHashMapValid", {128, 88, 265, 17}, true},  {"Label7", {16, 88, 89, 25}, true},
            {"Label2", {16, 112, 89, 25}, true},          {"lblPacker", {128, 112, 265, 17}, true},
            {"lblOther", {16, 160, 57, 49}, true},        {"txtData", {80, 144, 609, 409}, true},
            {"Label4", {400, 560, 297, 17}, false},       {"Label6", {416, 8, 273, 89}, true},
            {"Label8", {416, 112, 273, 25}, true},
        };
        QStringList expected_order;
        for (const row_t& row : rows) {
            const QString name = QString::fromLatin1(row.name);
            expected_order << name;
            auto* control = w.findChild<QWidget*>(name);
            QVERIFY2(control, row.name);
            QCOMPARE(control->geometry(), row.geometry);
            if (row.calibri) {
                QCOMPARE(control->font().family(), QStringLiteral("Calibri"));
                QCOMPARE(control->font().pointSize(), 12);
                QCOMPARE(control->font().weight(), QFont::Normal);
            } else {
                QCOMPARE(control->font(), w.font());
            }
        }

        // The focus chain visits the controls in the order of the table.
        QStringList order;
        QWidget* next = w.Label1;
        for (int i = 0; i < 64 && order.size() < expected_order.size(); ++i, next = next->nextInFocusChain())
            if (expected_order.contains(next->objectName()) && !order.contains(next->objectName()))
                order << next->objectName();
        QCOMPARE(order, expected_order);

        const std::pair<QLabel*, const char*> captions[] = {
            {w.Label1, "Valid:"},   {w.Label3, "Full Hash:"}, {w.Label5, "Signers:"},
            {w.Label7, "Hash Map:"}, {w.Label2, "Packer:"},    {w.lblOther, "Other Info:"}};
        for (const auto& [label, caption] : captions) QCOMPARE(label->text(), QString::fromLatin1(caption));
        QCOMPARE(w.Label4->text(), QStringLiteral("Information parsed using taggan analyzer by Corvane"));
        QVERIFY2(QFontMetrics(w.Label4->font()).horizontalAdvance(w.Label4->text()) <= w.Label4->width(),
                 "the credit line is cut off");
        QVERIFY(w.Label6->text().contains(QStringLiteral("Halvane Software")));
        QCOMPARE(w.Label8->text(), QStringLiteral("https://www.halvane.example"));
        QCOMPARE(w.Label8->palette().color(QPalette::WindowText), QColor(Qt::blue));
        QCOMPARE(w.Label8->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(label_texts(w), QStringList(5));

        // Calibri is normally absent on Linux; fontconfig must map it to its
        // metric twin when that is installed.
        if (!QFontDatabase::families().contains(QStringLiteral("Calibri")) &&
            QFontDatabase::families().contains(QStringLiteral("Carlito")))
            QCOMPARE(QFontInfo(w.lblValid->font()).family(), QStringLiteral("Carlito"));
    }

    void label8_opens_address() {
        fixture_t f(QByteArray{});
        QTest::mouseClick(f.window->Label8, Qt::LeftButton);
        QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.halvane.example"))});
        QVERIFY(f.messages.isEmpty());
    }

    void empty_command_line() {
        fixture_t f(taggant_report(full_taggant()));
        QVERIFY(!f.window->Form_Load({}));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::Information);
        QCOMPARE(f.messages[0].title, QStringLiteral("File not found"));
        QCOMPARE(f.messages[0].text, QStringLiteral("Please provide a file for analyze in a command line. Or "
                                                    "just drag and drop any exe/dll/ocx file to this tool."));
        QVERIFY2(!f.analyzer_started(), "nothing may be analysed without a file");
    }

    // The command line, joined by spaces, is the path; a trailing quote strips
    // the first and last characters. Relative paths are the user's, not the
    // viewer folder's, where the analyzer runs.
    void command_line_paths_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");  // null: the analyzer is not started
        const QString cwd = QDir::currentPath();
        QTest::newRow("quoted path with spaces") << QStringList{"\"/samples/my app.exe\""} << "/samples/my app.exe";
        QTest::newRow("path split over arguments")
            << QStringList{"\"/samples/my", "app.exe\""} << "/samples/my app.exe";
        QTest::newRow("unquoted path with spaces") << QStringList{"/samples/my", "app.exe"} << "/samples/my app.exe";
        QTest::newRow("leading quote alone is kept") << QStringList{"\"lead.exe"} << cwd + "/\"lead.exe";
        QTest::newRow("relative path") << QStringList{"sub/a.dll"} << cwd + "/sub/a.dll";
        QTest::newRow("name like an option") << QStringList{"-r"} << cwd + "/-r";
        QTest::newRow("lone quote") << QStringList{"\""} << QString();
        QTest::newRow("empty quotes") << QStringList{"\"\""} << QString();
    }
    void command_line_paths() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        fixture_t f(taggant_report(full_taggant()));
        QVERIFY(f.window->Form_Load(arguments));
        if (expected.isNull()) {
            QVERIFY(!f.analyzer_started());
            QCOMPARE(label_texts(*f.window), QStringList(5));
            return;
        }
        QCOMPARE(f.started_arguments(), f.expected_arguments(expected));
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY(f.messages.isEmpty());
    }

    // Only the last three letters decide, case-insensitively; only the first
    // dropped file counts; a drop on the text box is a drop on the window.
    void drop_filter_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<bool>("on_text_box");
        QTest::addColumn<bool>("accepted");
        const QString dir = viewer_test::scratch_root();
        const auto file = [&](const char* name) { return QUrl::fromLocalFile(dir + "/" + name).toString(); };
        QTest::newRow("upper-case EXE") << QStringList{file("A.EXE")} << false << true;
        QTest::newRow("dll on text box") << QStringList{file("lib.dll")} << true << true;
        QTest::newRow("ocx") << QStringList{file("c.Ocx")} << false << true;
        QTest::newRow("xdll without dot") << QStringList{file("payloadxdll")} << false << true;
        QTest::newRow("exe.txt") << QStringList{file("a.exe.txt")} << false << false;
        QTest::newRow("sys") << QStringList{file("driver.sys")} << true << false;
        QTest::newRow("first of two is not a program") << QStringList{file("a.txt"), file("b.exe")} << false << false;
        QTest::newRow("not a local file") << QStringList{"https://www.halvane.example/a.exe"} << false << false;
    }
    void drop_filter() {
        QFETCH(QStringList, urls);
        QFETCH(bool, on_text_box);
        QFETCH(bool, accepted);
        fixture_t f(taggant_report(full_taggant()));
        QList<QUrl> list;
        for (const QString& url : urls) list << QUrl(url);
        drop(on_text_box ? f.window->txtData->viewport() : static_cast<QWidget*>(f.window.get()), list);
        QVERIFY(f.messages.isEmpty());
        QCOMPARE(f.analyzer_started(), accepted);
        if (accepted) {
            QCOMPARE(f.started_arguments(), f.expected_arguments(list.first().toLocalFile()));
            QCOMPARE(f.window->lblPacker->text(), QStringLiteral("Demo Packer v1.2.3"));
            QVERIFY2(f.window->txtData->toPlainText().contains("<entries>"), "the report was not inserted");
        } else {
            QVERIFY2(f.window->txtData->toPlainText().isEmpty(), "a refused drop must not reach the text box");
        }
    }

    // Labels from the report's node paths; filling stops at the first missing
    // child element.
    void report_fills_labels_data() {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QStringList>("labels");  // valid, full hash, signers, hash map, packer
        const auto row = [](const char* name, const QByteArray& report, QStringList labels) {
            QTest::newRow(name) << report << labels;
        };
        row("every verdict", taggant_report(full_taggant()),
            {"True", "True", "False", "True", "Demo Packer v1.2.3"});
        // The time stamp's own <valid> must not be taken for the taggant's.
        row("no hash map, with time stamp",
            taggant_report(verdict("valid", "False") + verdict("fullHashValid", "True") +
                           verdict("signersValid", "True") +
                           "            <timestamp>\n                <valid>True</valid>\n"
                           "                <value>2026-01-02 03:04:05</value>\n            </timestamp>\n" +
                           packer("", "0", "10", "255") + certificates),
            {"False", "True", "True", "", " v0.10.255"});
        row("packer lacks versionBuild: nothing after it is filled",
            taggant_report(verdict("valid", "True") + verdict("fullHashValid", "True") +
                           verdict("signersValid", "True") + packer("P", "1", "2", QByteArray()) + certificates),
            {"", "", "", "", ""});
        row("taggant lacks fullHashValid: later verdicts stay empty",
            taggant_report(verdict("valid", "True") + verdict("signersValid", "True") +
                           verdict("hashMapValid", "True") + packer("P", "4", "5", "6") + certificates),
            {"True", "", "", "", "P v4.5.6"});
        row("not a PE file",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n    <entry>\n        <path>/x</path>\n"
            "        <validPE>False</validPE>\n    </entry>\n</entries>",
            {"", "", "", "", ""});
        row("empty root", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries/>", {"", "", "", "", ""});
        row("other root element", "<report><entry><taggant><valid>True</valid></taggant></entry></report>",
            {"", "", "", "", ""});
        QByteArray two = taggant_report(full_taggant());
        two.replace("</entries>", taggant_report(verdict("valid", "False") + verdict("fullHashValid", "False") +
                                                 verdict("signersValid", "False") +
                                                 verdict("hashMapValid", "False") + packer("Second", "9", "8", "7"))
                                      .mid(two.indexOf("    <entry>")));
        row("two entries: the last one wins", two, {"False", "False", "False", "False", "Second v9.8.7"});
    }
    void report_fills_labels() {
        QFETCH(QByteArray, report);
        QFETCH(QStringList, labels);
        fixture_t f(report);
        f.window->AnalyzeFile("\"/samples/a.exe\"");
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(label_texts(*f.window), labels);
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(report).replace("\n", "\r\n"));
    }

    void parse_error_shows_reason() {
        const QByteArray broken = "<?xml version=\"1.0\"?>\n<entries>\n    <entry>\n        <taggant>\n";
        fixture_t f(broken);
        f.window->AnalyzeFile("/samples/a.exe");
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].title, QStringLiteral("Lumaview"));
        QVERIFY2(f.messages[0].text.contains(QStringLiteral("line ")), qPrintable(f.messages[0].text));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        // The report is still shown as it is.
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(broken).replace("\n", "\r\n"));
    }

    // The text box holds the report with CR LF line breaks and shows one line
    // per report line (no empty line between them).
    void text_box_holds_crlf() {
        const QByteArray report = taggant_report(full_taggant());
        fixture_t f(report);
        f.window->AnalyzeFile("/samples/a.exe");
        const QString text = f.window->txtData->text();
        QCOMPARE(text.count(QStringLiteral("\r\n")), report.count('\n'));
        QCOMPARE(text.count(QLatin1Char('\n')), report.count('\n'));
        QCOMPARE(f.window->txtData->document()->blockCount(), report.count('\n') + 1);
        QCOMPARE(f.window->txtData->document()->findBlockByNumber(1).text(), QStringLiteral("<entries>"));
    }

    // Every label and the text box are cleared before a new run, so nothing of
    // the first file survives when the second report lacks it.
    void second_run_clears() {
        fixture_t f(taggant_report(full_taggant()));
        f.window->AnalyzeFile("/samples/first.exe");
        QCOMPARE(label_texts(*f.window), (QStringList{"True", "True", "False", "True", "Demo Packer v1.2.3"}));

        const QByteArray second = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n    <entry>\n"
                                  "        <path>/samples/second.exe</path>\n        <validPE>True</validPE>\n"
                                  "    </entry>\n</entries>";
        f.set_report(second);
        drop(f.window.get(), {QUrl::fromLocalFile("/samples/second.exe")});
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/second.exe"));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(second).replace("\n", "\r\n"));
    }

    // No analyzer: the stale report of an earlier run is deleted, not shown;
    // the parse error is told and everything stays empty.
    void missing_analyzer() {
        fixture_t f(taggant_report(full_taggant()));
        f.window->AnalyzeFile("/samples/first.exe");
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY(QFileInfo::exists(f.settings.report));

        f.settings.analyzer = viewer_test::scratch_root() + "/no-such-dir/taggant";
        f.rebuild_window();
        f.window->AnalyzeFile("/samples/second.exe");
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::NoIcon);
        QVERIFY2(f.messages[0].text.contains(f.settings.report), qPrintable(f.messages[0].text));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        QVERIFY(f.window->txtData->text().isEmpty());
        QVERIFY(!QFileInfo::exists(f.settings.report));
    }

    // A drop that arrives while the parse-error message is open (its event
    // loop runs) does not start a second analysis inside the first.
    void no_analysis_inside_another() {
        fixture_t f(QByteArray{});
        int nested = 0;
        viewer::hooks_t hooks;
        hooks.message_box = [&](QMessageBox::Icon icon, const QString& title, const QString& text) {
            f.messages.append({icon, title, text});
            if (nested++ == 0) f.window->AnalyzeFile("/samples/second.exe");
        };
        hooks.open_url = [](const QUrl&) {};
        f.window = std::make_unique<viewer::frmMain>(f.settings, hooks);
        f.window->AnalyzeFile("/samples/first.exe");
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/first.exe"));
        // Once the first has ended, the next one runs.
        f.window->AnalyzeFile("/samples/third.exe");
        QCOMPARE(f.messages.size(), 2);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/third.exe"));
    }

    // A quote in a file name cannot add options or redirect the report: the
    // path is one argument, and the analyzer runs in the viewer's folder.
    void argument_vector() {
        fixture_t f(taggant_report(full_taggant()));
        const QString hostile = viewer_test::scratch_root() + "/x\" -r \"/tmp/elsewhere.xml\" -i \"y.exe";
        drop(f.window.get(), {QUrl::fromLocalFile(hostile)});
        const QStringList arguments = f.started_arguments();
        QCOMPARE(arguments, f.expected_arguments(hostile));
        QCOMPARE(arguments.count(QStringLiteral("-r")), 1);
        QCOMPARE(f.started_directory(), QDir(f.settings.working_directory).canonicalPath());
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
    }

    // The program's own settings: the analyzer in its folder, the report in
    // the per-user cache, owner-only, kept after the run.
    void report_location() {
        const viewer::settings_t defaults = viewer::default_settings();
        QCOMPARE(defaults.analyzer, QCoreApplication::applicationDirPath() + "/taggant");
        QCOMPARE(defaults.working_directory, QCoreApplication::applicationDirPath());
        const QString cache = viewer_test::scratch_root() + "/xdg-cache/Halvane Software/Lumaview";
        QCOMPARE(defaults.report, cache + "/taggant.xml");
        QVERIFY2(!QFileInfo::exists(cache), "the cache folder is made on the first run, not before");

        fixture_t f(taggant_report(full_taggant()));
        f.settings.report = defaults.report;
        f.rebuild_window();
        ::umask(022);
        f.window->AnalyzeFile("/samples/a.exe");
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY2(QFileInfo::exists(defaults.report), "the report is kept after the run");
        QCOMPARE(f.started_arguments().last(), defaults.report);
        struct stat folder {}, file {};
        QCOMPARE(::stat(QFile::encodeName(cache).constData(), &folder), 0);
        QCOMPARE(::stat(QFile::encodeName(defaults.report).constData(), &file), 0);
        QCOMPARE(folder.st_mode & 0777, 0700u);
        QCOMPARE(file.st_mode & 0777, 0600u);
    }
};

QTEST_MAIN(window_test_t)
#include "window_test.moc"
