// The viewer's window and workflow, driven in-process against a stand-in
// analyzer (stand_in_analyzer.sh) that records how it was started and writes a
// canned report.
#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/command_line.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLayout>
#include <QMimeData>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

using viewer_test::fixture_t;

namespace {

const char* const result_labels[] = {"lblValid", "lblFullHashValid", "lblSignersValid", "lblHashMapValid", "lblPacker"};

// A report as the analyzer writes it for one file with a taggant; `taggant`
// is the inside of the taggant element.
QByteArray taggant_report(const QByteArray& taggant, const QByteArray& path = "/samples/a.exe")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<entries>\n"
           "    <entry>\n"
           "        <path>"
           + path
           + "</path>\n"
             "        <validPE>True</validPE>\n"
             "        <taggant>\n"
           + taggant
           + "        </taggant>\n"
             "    </entry>\n"
             "</entries>";
}

QByteArray packer(const QByteArray& name, const QByteArray& major, const QByteArray& minor, const QByteArray& build)
{
    QByteArray xml = "            <packerInfo>\n"
                     "                <id>7</id>\n"
                     "                <name>"
                     + name + "</name>\n";
    if (!major.isNull())
        xml += "                <versionMajor>" + major + "</versionMajor>\n";
    if (!minor.isNull())
        xml += "                <versionMinor>" + minor + "</versionMinor>\n";
    if (!build.isNull())
        xml += "                <versionBuild>" + build + "</versionBuild>\n";
    xml += "                <reserved>0</reserved>\n"
           "            </packerInfo>\n";
    return xml;
}

QByteArray verdict(const char* name, const char* value)
{
    return QByteArray("            <") + name + ">" + value + "</" + name + ">\n";
}

const QByteArray certificates = "            <certificates>\n"
                                "                <certificate type=\"SPV\">\n"
                                "                    <expired>False</expired>\n"
                                "                </certificate>\n"
                                "            </certificates>\n";

QByteArray full_taggant()
{
    return verdict("valid", "True") + verdict("fullHashValid", "True") + verdict("signersValid", "False")
           + verdict("hashMapValid", "True") + packer("Demo Packer", "1", "2", "3") + certificates;
}

// A taggant whose User certificate is revoked, as the report shows it.
QByteArray revoked_report()
{
    return taggant_report(
        verdict("valid", "False") + verdict("fullHashValid", "True") + verdict("signersValid", "False")
        + verdict("hashMapValid", "True") + packer("P", "1", "2", "3")
        + "            <certificates>\n"
          "                <validationError>certificate revoked (certificate depth: 0)</validationError>\n"
          "            </certificates>\n");
}

// The JSON line of the same run for /samples/a.exe: its taggant gives the
// reason's id, and `more` (keys of the taggant after it).
QByteArray reason_line(const QByteArray& id, const QByteArray& more = {})
{
    return "{\"path\":\"/samples/a.exe\",\"valid_pe\":true,\"taggant\":{\"valid\":false,\"reason_id\":\"" + id + "\""
           + more + "}}\n";
}

// The icon roles beside Valid, Full Hash, Signers and Hash Map.
QStringList icon_roles(viewer::frmMain& window)
{
    QStringList roles;
    for (QLabel* icon : {window.icoValid, window.icoFullHashValid, window.icoSignersValid, window.icoHashMapValid})
        roles << icon->property("role").toString();
    return roles;
}

QString verdict(viewer::frmMain& window) { return window.bandVerdict->property("verdict").toString(); }

QStringList label_texts(viewer::frmMain& window)
{
    QStringList texts;
    for (const char* name : result_labels)
        texts << window.findChild<QLabel*>(QString::fromLatin1(name))->text();
    return texts;
}

// Whether the drag and the drop were accepted.
std::pair<bool, bool> send_drop(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QCoreApplication::sendEvent(target, &event);
    return {enter.isAccepted(), event.isAccepted()};
}

void drop(fixture_t& f, QWidget* target, const QList<QUrl>& urls)
{
    const auto [drag, dropped] = send_drop(target, urls);
    QVERIFY2(drag && dropped, "a file drop must be accepted");
    // The analysis is queued behind the drop.
    QVERIFY(f.wait_idle());
}

}  // namespace

class window_test_t : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        viewer_test::init_environment();
        QVERIFY(QDir::setCurrent(viewer_test::scratch_root()));
    }

    // Rows top to bottom, caption beside value; the first size of the design;
    // resizable, with the room going to the report; fonts and tab order.
    void layout()
    {
        fixture_t f(QByteArray{});
        viewer::frmMain& w = *f.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Lumaview - Halvane Software"));
        QCOMPARE(w.size(), QSize(709, 581));
        QVERIFY2(w.minimumSize() != w.maximumSize(), "the window must be resizable");

        const std::pair<QLabel*, QWidget*> rows[] = {{w.Label1, w.lblValid},
                                                     {w.Label3, w.lblFullHashValid},
                                                     {w.Label5, w.lblSignersValid},
                                                     {w.Label7, w.lblHashMapValid},
                                                     {w.lblTimestampCaption, w.lblTimestamp},
                                                     {w.Label2, w.lblPacker},
                                                     {w.lblPathCaption, w.lblPath},
                                                     {w.lblOther, w.txtData}};
        int above = w.bandVerdict->geometry().bottom();
        for (const auto& [caption, value] : rows) {
            QVERIFY2(caption->geometry().top() > above, qPrintable(caption->text()));
            QVERIFY2(value->geometry().left() > caption->geometry().right(), qPrintable(caption->text()));
            QVERIFY2(caption->fontMetrics().horizontalAdvance(caption->text()) <= caption->width(),
                     qPrintable(caption->text() + " is cut off"));
            if (value != w.txtData)
                QVERIFY(qAbs(caption->geometry().center().y() - value->geometry().center().y()) <= 1);
            above = caption->geometry().bottom();
        }
        QVERIFY(w.Label4->geometry().top() > w.txtData->geometry().bottom());
        QVERIFY2(QFontMetrics(w.Label4->font()).horizontalAdvance(w.Label4->text()) <= w.Label4->width(),
                 "the credit line is cut off");

        // Growing the window grows the report box by as much, and nothing else.
        const QRect box = w.txtData->geometry();
        const QRect valid = w.lblValid->geometry();
        w.resize(1009, 781);
        QTRY_COMPARE(w.txtData->height(), box.height() + 200);
        QCOMPARE(w.txtData->width(), box.width() + 300);
        QCOMPARE(w.lblValid->geometry().top(), valid.top());
        QCOMPARE(w.lblValid->height(), valid.height());
        QCOMPARE(w.Label4->geometry().bottom(), w.height() - 1 - w.layout()->contentsMargins().bottom());

        for (QWidget* control :
             {static_cast<QWidget*>(w.Label1), static_cast<QWidget*>(w.lblValid), static_cast<QWidget*>(w.lblTimestamp),
              static_cast<QWidget*>(w.txtData), static_cast<QWidget*>(w.Label6), static_cast<QWidget*>(w.Label8)}) {
            QCOMPARE(control->font().family(), QStringLiteral("Calibri"));
            QCOMPARE(control->font().pointSize(), 12);
            QCOMPARE(control->font().weight(), QFont::Normal);
        }
        QCOMPARE(w.Label4->font(), w.font());

        // The focus chain visits the design's controls in its order.
        const QStringList expected_order{"Label1",   "lblValid",        "lblFullHashValid", "Label3", "lblSignersValid",
                                         "Label5",   "lblHashMapValid", "Label7",           "Label2", "lblPacker",
                                         "lblOther", "txtData",         "Label4",           "Label6", "Label8"};
        QStringList order;
        QWidget* next = w.Label1;
        for (int i = 0; i < 64 && order.size() < expected_order.size(); ++i, next = next->nextInFocusChain())
            if (expected_order.contains(next->objectName()) && !order.contains(next->objectName()))
                order << next->objectName();
        QCOMPARE(order, expected_order);

        const std::pair<QLabel*, const char*> captions[] = {{w.Label1, "Valid:"},
                                                            {w.Label3, "Full Hash:"},
                                                            {w.Label5, "Signers:"},
                                                            {w.Label7, "Hash Map:"},
                                                            {w.Label2, "Packer:"},
                                                            {w.lblOther, "Other Info:"},
                                                            {w.lblTimestampCaption, "Time Stamp:"},
                                                            {w.lblPathCaption, "File:"},
                                                            {w.lblErrorCaption, "Error:"}};
        for (const auto& [label, caption] : captions)
            QCOMPARE(label->text(), QString::fromLatin1(caption));
        QCOMPARE(w.Label4->text(), QStringLiteral("Information parsed using taggan analyzer by Corvane"));
        QVERIFY(w.Label6->text().contains(QStringLiteral("Halvane Software")));
        QCOMPARE(w.Label8->text(), QStringLiteral("https://www.halvane.example"));
        QCOMPARE(w.Label8->palette().color(QPalette::WindowText), w.palette().color(QPalette::Link));
        QCOMPARE(w.Label8->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(label_texts(w), QStringList(5));
        QCOMPARE(verdict(w), QStringLiteral("idle"));
        QVERIFY2(!w.lblError->isVisible() && !w.lblErrorCaption->isVisible(), "no error, no error row");
        QVERIFY(!w.btnCancel->isVisible());

        // Calibri is normally absent on Linux; fontconfig must map it to its
        // metric twin when that is installed.
        if (!QFontDatabase::families().contains(QStringLiteral("Calibri"))
            && QFontDatabase::families().contains(QStringLiteral("Carlito")))
            QCOMPARE(QFontInfo(w.lblValid->font()).family(), QStringLiteral("Carlito"));
    }

    void label8_opens_address()
    {
        fixture_t f(QByteArray{});
        QTest::mouseClick(f.window->Label8, Qt::LeftButton);
        QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.halvane.example"))});
        QVERIFY(f.messages.isEmpty());
    }

    // No file: the user is told, and the window still takes a drop.
    void empty_command_line()
    {
        fixture_t f(taggant_report(full_taggant()));
        QVERIFY(!f.window->open_command_line_file({}));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::Information);
        QCOMPARE(f.messages[0].title, QStringLiteral("File not found"));
        QCOMPARE(f.messages[0].text, QStringLiteral("Please provide a file for analyze in a command line. Or "
                                                    "just drag and drop any exe/dll/ocx file to this tool."));
        QVERIFY2(!f.analyzer_started(), "nothing may be analysed without a file");

        drop(f, f.window.get(), {QUrl::fromLocalFile("/samples/later.exe")});
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/later.exe"));
        QCOMPARE(verdict(*f.window), QStringLiteral("invalid"));
    }

    void command_line_data()
    {
        using action_t = viewer::command_line_t::action_t;
        QTest::addColumn<QStringList>("arguments");  // after the program name
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");  // contained in the text
        QTest::newRow("no file") << QStringList{} << int(action_t::analyze) << ""
                                 << "";
        QTest::newRow("one file") << QStringList{"/samples/a b.exe"} << int(action_t::analyze) << "/samples/a b.exe"
                                  << "";
        QTest::newRow("dash file after --") << QStringList{"--", "-r.exe"} << int(action_t::analyze) << "-r.exe"
                                            << "";
        QTest::newRow("--help after -- is a file") << QStringList{"--", "--help"} << int(action_t::analyze) << "--help"
                                                   << "";
        QTest::newRow("--help") << QStringList{"--help"} << int(action_t::help) << ""
                                << "--version";
        QTest::newRow("-h beside a file") << QStringList{"a.exe", "-h"} << int(action_t::help) << ""
                                          << "[file]";
        // Qt adds --help-all beside --help; it must answer, not open a window.
        QTest::newRow("--help-all") << QStringList{"--help-all"} << int(action_t::help) << ""
                                    << "--help-all";
        QTest::newRow("-v") << QStringList{"-v"} << int(action_t::version) << ""
                            << "Lumaview " LUMAVIEW_EXPECTED_VERSION "\n";
        QTest::newRow("--version") << QStringList{"--version"} << int(action_t::version) << ""
                                   << "Lumaview " LUMAVIEW_EXPECTED_VERSION "\n";
        QTest::newRow("dash file without --") << QStringList{"-r.exe"} << int(action_t::error) << ""
                                              << "Unknown";
        QTest::newRow("two files") << QStringList{"/samples/my", "app.exe"} << int(action_t::error) << ""
                                   << "One file at a time";
    }
    void command_line()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, file);
        QFETCH(QString, text);
        const viewer::command_line_t parsed = viewer::parse_command_line(QStringList{"Lumaview"} + arguments);
        QCOMPARE(int(parsed.action), action);
        QCOMPARE(parsed.file, file);
        QVERIFY2(parsed.text.contains(text), qPrintable(parsed.text));
        if (parsed.action == viewer::command_line_t::action_t::version)
            QCOMPARE(parsed.text, text);
    }

    // A trailing quote strips the first and last characters. Relative paths
    // are the user's, not the viewer folder's, where the analyzer runs.
    void command_line_paths_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expected");  // null: the analyzer is not started
        const QString cwd = QDir::currentPath();
        QTest::newRow("quoted path with spaces") << "\"/samples/my app.exe\""
                                                 << "/samples/my app.exe";
        QTest::newRow("unquoted path with spaces") << "/samples/my app.exe"
                                                   << "/samples/my app.exe";
        QTest::newRow("leading quote alone is kept") << "\"lead.exe" << cwd + "/\"lead.exe";
        QTest::newRow("relative path") << "sub/a.dll" << cwd + "/sub/a.dll";
        QTest::newRow("name like an option") << "-r" << cwd + "/-r";
        QTest::newRow("lone quote") << "\"" << QString();
        QTest::newRow("empty quotes") << "\"\"" << QString();
    }
    void command_line_paths()
    {
        QFETCH(QString, file);
        QFETCH(QString, expected);
        fixture_t f(taggant_report(full_taggant()));
        QVERIFY(f.load(file));
        if (expected.isNull()) {
            QVERIFY(!f.analyzer_started());
            QCOMPARE(label_texts(*f.window), QStringList(5));
            QCOMPARE(verdict(*f.window), QStringLiteral("idle"));
            return;
        }
        QCOMPARE(f.started_arguments(), f.expected_arguments(expected));
        QCOMPARE(f.window->lblPath->text(), expected);
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY(f.messages.isEmpty());
    }

    // Only the last three letters decide, case-insensitively; only the first
    // dropped file counts; a drop on the text box is a drop on the window.
    void drop_filter_data()
    {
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
    void drop_filter()
    {
        QFETCH(QStringList, urls);
        QFETCH(bool, on_text_box);
        QFETCH(bool, accepted);
        fixture_t f(taggant_report(full_taggant()));
        QList<QUrl> list;
        for (const QString& url : urls)
            list << QUrl(url);
        drop(f, on_text_box ? f.window->txtData->viewport() : static_cast<QWidget*>(f.window.get()), list);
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
    // child element. Each verdict's icon follows its word.
    void report_fills_labels_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QStringList>("labels");  // valid, full hash, signers, hash map, packer
        QTest::addColumn<QStringList>("roles");   // icons of valid, full hash, signers, hash map
        QTest::addColumn<QByteArray>("json");     // the run's JSON Lines; empty: none
        const auto row = [](const char* name, const QByteArray& report, QStringList labels, QStringList roles,
                            const QByteArray& json = {}) { QTest::newRow(name) << report << labels << roles << json; };
        const QStringList none{"none", "none", "none", "none"};
        row("every verdict", taggant_report(full_taggant()), {"True", "True", "False", "True", "Demo Packer v1.2.3"},
            {"pass", "pass", "fail", "pass"});
        // The time stamp's own <valid> must not be taken for the taggant's.
        row("no hash map, with time stamp",
            taggant_report(verdict("valid", "False") + verdict("fullHashValid", "True")
                           + verdict("signersValid", "True")
                           + "            <timestamp>\n                <valid>True</valid>\n"
                             "                <value>2026-01-02 03:04:05</value>\n            </timestamp>\n"
                           + packer("", "0", "10", "255") + certificates),
            {"False", "True", "True", "", " v0.10.255"}, {"fail", "pass", "pass", "none"});
        row("packer lacks versionBuild: nothing after it is filled",
            taggant_report(verdict("valid", "True") + verdict("fullHashValid", "True") + verdict("signersValid", "True")
                           + packer("P", "1", "2", QByteArray()) + certificates),
            {"", "", "", "", ""}, none);
        row("taggant lacks fullHashValid: later verdicts stay empty",
            taggant_report(verdict("valid", "True") + verdict("signersValid", "True") + verdict("hashMapValid", "True")
                           + packer("P", "4", "5", "6") + certificates),
            {"True", "", "", "", "P v4.5.6"}, {"pass", "none", "none", "none"});
        row("a word other than True or False gets no icon",
            taggant_report(verdict("valid", "true") + verdict("fullHashValid", "1") + verdict("signersValid", "True")
                           + packer("P", "4", "5", "6") + certificates),
            {"true", "1", "True", "", "P v4.5.6"}, {"none", "none", "pass", "none"});
        row("not a PE file",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n    <entry>\n        <path>/x</path>\n"
            "        <validPE>False</validPE>\n    </entry>\n</entries>",
            {"", "", "", "", ""}, none);
        row("empty root", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries/>", {"", "", "", "", ""}, none);
        row("other root element", "<report><entry><taggant><valid>True</valid></taggant></entry></report>",
            {"", "", "", "", ""}, none);
        QByteArray two = taggant_report(full_taggant());
        two.replace("</entries>", taggant_report(verdict("valid", "False") + verdict("fullHashValid", "False")
                                                 + verdict("signersValid", "False") + verdict("hashMapValid", "False")
                                                 + packer("Second", "9", "8", "7"))
                                      .mid(two.indexOf("    <entry>")));
        row("two entries: the last one wins", two, {"False", "False", "False", "False", "Second v9.8.7"},
            {"fail", "fail", "fail", "fail"});
        // A revoked licence names itself on the Signers row, as the JSON
        // line's reason id says; other signer failures, and a revoked id
        // beside passed signers, do not. The validation error's text decides
        // nothing.
        const auto with_error = [&](const char* signers, const QByteArray& error) {
            return taggant_report(verdict("valid", "False") + verdict("fullHashValid", "True")
                                  + verdict("signersValid", signers) + verdict("hashMapValid", "True")
                                  + packer("P", "1", "2", "3") + "            <certificates>\n"
                                  + "                <validationError>" + error + "</validationError>\n"
                                  + "            </certificates>\n");
        };
        const QByteArray revoked = reason_line("signers.revoked");
        row("revoked User", with_error("False", "certificate revoked (certificate depth: 0)"),
            {"False", "True", "Revoked", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"}, revoked);
        row("revoked SPV", with_error("False", "certificate revoked (certificate depth: 1)"),
            {"False", "True", "Revoked", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"}, revoked);
        row("revoked root", with_error("False", "certificate revoked (certificate depth: 2)"),
            {"False", "True", "Revoked", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"}, revoked);
        row("another signer failure", with_error("False", "self-signed certificate (certificate depth: 0)"),
            {"False", "True", "False", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"},
            reason_line("signers.self_signed"));
        row("revoked id beside passed signers", with_error("True", "certificate revoked (certificate depth: 0)"),
            {"False", "True", "True", "True", "P v1.2.3"}, {"fail", "pass", "pass", "pass"}, revoked);
        // A crypto library that words another failure "certificate revoked"
        // (or rewords revocation) changes nothing the row says.
        row("revoked text with another id", with_error("False", "certificate revoked (certificate depth: 0)"),
            {"False", "True", "False", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"},
            reason_line("signers.chain_not_valid"));
        row("revoked id with reworded text", with_error("False", "certificate has been withdrawn"),
            {"False", "True", "Revoked", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"}, revoked);
        row("revoked text without a JSON line", with_error("False", "certificate revoked (certificate depth: 0)"),
            {"False", "True", "False", "True", "P v1.2.3"}, {"fail", "pass", "fail", "pass"});
    }
    void report_fills_labels()
    {
        QFETCH(QByteArray, report);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, roles);
        QFETCH(QByteArray, json);
        fixture_t f(report);
        if (!json.isEmpty())
            f.set_json(json);
        QVERIFY(f.analyze("\"/samples/a.exe\""));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(label_texts(*f.window), labels);
        QCOMPARE(icon_roles(*f.window), roles);
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(report).replace("\n", "\r\n"));
    }

    // A revoked signer: the report says only "certificate revoked"; that it
    // is revoked, and when, come from the JSON Lines of the same run.
    void revocation_time_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("signers");
        QTest::addColumn<QString>("tip");  // a part of the tool tip; empty: none
        const auto line = [](const QByteArray& revoked, const QByteArray& path = "/samples/a.exe") {
            return "{\"path\":\"" + path + "\",\"valid_pe\":true,\"taggant\":{\"valid\":false,\"revoked\":" + revoked
                   + ",\"reason_id\":\"signers.revoked\"}}\n";
        };
        QTest::newRow("user, with time and reason")
            << line("{\"certificate\":\"user\",\"time\":\"2026-06-01T12:00:00Z\",\"reason\":\"keyCompromise\","
                    "\"source\":\"/etc/taggant/spv.crl\"}")
            << "Revoked since 2026-06-01 12:00:00 UTC"
            << "The User certificate is revoked (keyCompromise) by /etc/taggant/spv.crl.";
        QTest::newRow("spv, listed for ever")
            << line("{\"certificate\":\"spv\",\"time\":null,\"reason\":null,\"source\":\"list.txt\"}")
            << "Revoked (for ever)"
            << "The SPV certificate is revoked by list.txt.";
        QTest::newRow("root, listed with a time")
            << line("{\"certificate\":\"root\",\"time\":\"2026-06-01T12:00:00Z\",\"reason\":null,"
                    "\"source\":\"roots.txt\"}")
            << "Revoked since 2026-06-01 12:00:00 UTC"
            << "The root certificate is revoked by roots.txt.";
        QTest::newRow("a time that is no date is shown as text")
            << line("{\"certificate\":\"user\",\"time\":\"soon\\u202e\",\"source\":\"x\"}")
            << "Revoked since soon\\u202E"
            << "by x.";
        // Without the run's line there is no reason id: the row says what
        // the report says, and the error row still shows its text.
        QTest::newRow("no JSON lines") << QByteArray() << "False" << QString();
        QTest::newRow("not JSON") << QByteArray("Error: something\n") << "False" << QString();
        QTest::newRow("revoked is null") << line("null") << "Revoked" << QString();
        // The file's name is not UTF-8: the answer's path cannot match it.
        QTest::newRow("a name that is not UTF-8")
            << line("{\"certificate\":\"user\",\"time\":\"2026-06-01T12:00:00Z\"}",
                    "/samples/\\ufffd.exe\",\"path_hex\":\"2F73616D706C65732FFF2E657865")
            << "Revoked since 2026-06-01 12:00:00 UTC"
            << "The User certificate is revoked.";
        QTest::newRow("an answer about another file")
            << line("{\"certificate\":\"user\",\"time\":\"2026-06-01T12:00:00Z\"}", "/samples/b.exe") << "False"
            << QString();
    }
    void revocation_time()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, signers);
        QFETCH(QString, tip);
        fixture_t f(revoked_report());
        f.set_json(json);
        QVERIFY(f.analyze("\"/samples/a.exe\""));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/a.exe"));
        QCOMPARE(f.runs(), 1);
        QCOMPARE(f.window->lblSignersValid->text(), signers);
        if (tip.isEmpty())
            QVERIFY(f.window->lblSignersValid->toolTip().isEmpty());
        else
            QVERIFY2(f.window->lblSignersValid->toolTip().endsWith(tip),
                     qPrintable(f.window->lblSignersValid->toolTip()));
        QCOMPARE(f.window->icoSignersValid->property("role").toString(), QStringLiteral("fail"));
        QCOMPARE(verdict(*f.window), QStringLiteral("invalid"));
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(revoked_report()).replace("\n", "\r\n"));
    }

    // One run of the analyzer per file, with both outputs, whatever the
    // report says; a second file is a second run.
    void one_run_per_file_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("signers");
        QTest::addColumn<QByteArray>("id");  // the JSON line's reason id
        QTest::newRow("valid signers") << taggant_report(full_taggant()) << "False"
                                       << QByteArray("signers.no_local_issuer");
        QTest::newRow("revoked signer") << revoked_report() << "Revoked (for ever)" << QByteArray("signers.revoked");
        QTest::newRow("no taggant") << QByteArray("<?xml version=\"1.0\"?>\n<entries>\n    <entry>\n"
                                                  "        <validPE>True</validPE>\n    </entry>\n</entries>")
                                    << "" << QByteArray("taggant.no_stub");
    }
    void one_run_per_file()
    {
        QFETCH(QByteArray, report);
        QFETCH(QString, signers);
        QFETCH(QByteArray, id);
        fixture_t f(report);
        f.set_json(reason_line(id, ",\"revoked\":{\"certificate\":\"user\",\"time\":null}"));
        QVERIFY(f.analyze("/samples/a.exe"));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(f.runs(), 1);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/a.exe"));
        QCOMPARE(f.window->lblSignersValid->text(), signers);
        QVERIFY(!f.window->busy());

        drop(f, f.window.get(), {QUrl::fromLocalFile("/samples/b.exe")});
        QCOMPARE(f.runs(), 2);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/b.exe"));
    }

    // JSON Lines left by an earlier run are deleted before the next, so a
    // run that writes none cannot borrow them.
    void stale_json_lines_are_not_read()
    {
        fixture_t f(revoked_report());
        f.set_json("{\"path\":\"/samples/a.exe\",\"taggant\":{\"user\":{\"subject\":\"commonName=Old\"},"
                   "\"revoked\":{\"certificate\":\"user\",\"time\":null},\"reason_id\":\"signers.revoked\"}}\n");
        QVERIFY(f.analyze("/samples/a.exe"));
        QCOMPARE(f.window->lblSignersValid->text(), QStringLiteral("Revoked (for ever)"));
        QCOMPARE(f.window->lblSigner->text(), QStringLiteral("Old (User)"));
        qunsetenv("LUMAVIEW_CANNED_JSON");
        QVERIFY(f.analyze("/samples/a.exe"));
        QVERIFY(!QFileInfo::exists(f.settings.json_lines));
        QCOMPARE(f.window->lblSignersValid->text(), QStringLiteral("False"));
        QCOMPARE(f.window->lblSigner->text(), QString());
    }

    // Relative anchor and revocation paths name files in the folder the
    // viewer was started from; the analyzer runs elsewhere, so it gets them
    // made absolute. Absolute and empty ones pass unchanged.
    void relative_trust_paths_data()
    {
        QTest::addColumn<QStringList>("environment");  // NAME=VALUE
        QTest::addColumn<QStringList>("expected");     // as the analyzer got them, sorted
        const QString cwd = QDir::currentPath();
        QTest::newRow("relative anchors")
            << QStringList{"TAGGANT_ANCHOR=demo/pki/root.pem", "TAGGANT_ANCHOR_TSA=../tsa.pem"}
            << QStringList{"TAGGANT_ANCHOR=" + cwd + "/demo/pki/root.pem", "TAGGANT_ANCHOR_TSA=" + cwd + "/../tsa.pem"};
        QTest::newRow("relative anchor folder") << QStringList{"TAGGANT_ANCHOR_DIR=demo/anchors"}
                                                << QStringList{"TAGGANT_ANCHOR_DIR=" + cwd + "/demo/anchors"};
        QTest::newRow("absolute and empty anchors")
            << QStringList{"TAGGANT_ANCHOR=/etc/taggant/root.pem", "TAGGANT_ANCHOR_TSA="}
            << QStringList{"TAGGANT_ANCHOR=/etc/taggant/root.pem", "TAGGANT_ANCHOR_TSA="};
        QTest::newRow("revocation list parts")
            << QStringList{"TAGGANT_REVOKED=spv.crl::/etc/taggant/list.txt:sub/b.crl"}
            << QStringList{"TAGGANT_REVOKED=" + cwd + "/spv.crl::/etc/taggant/list.txt:" + cwd + "/sub/b.crl"};
        QTest::newRow("none set") << QStringList{} << QStringList{};
    }
    void relative_trust_paths()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, expected);
        const char* const names[] = {"TAGGANT_ANCHOR", "TAGGANT_ANCHOR_TSA", "TAGGANT_ANCHOR_DIR", "TAGGANT_REVOKED"};
        for (const char* name : names)
            qunsetenv(name);
        for (const QString& setting : environment)
            qputenv(qPrintable(setting.section('=', 0, 0)), setting.section('=', 1).toUtf8());
        fixture_t f(taggant_report(full_taggant()));
        const bool analysed = f.analyze("/samples/a.exe");
        for (const char* name : names)
            qunsetenv(name);
        QVERIFY(analysed);
        QCOMPARE(f.started_environment(), expected);
        QCOMPARE(f.started_directory(), QDir(f.settings.working_directory).canonicalPath());
    }

    // File > Open (Ctrl+O) asks for a file and opens it as a dropped one.
    void file_open_data()
    {
        QTest::addColumn<QString>("chosen");    // what the dialog answers
        QTest::addColumn<QString>("analysed");  // null: nothing is
        const QString dir = viewer_test::scratch_root();
        QTest::newRow("a program") << dir + "/chosen app.exe" << dir + "/chosen app.exe";
        QTest::newRow("a library, upper case") << dir + "/LIB.DLL" << dir + "/LIB.DLL";
        QTest::newRow("dialog cancelled") << QString() << QString();
        QTest::newRow("not a program, as for a drop") << dir + "/driver.sys" << QString();
    }
    void file_open()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, analysed);
        fixture_t f(taggant_report(full_taggant()));
        QCOMPARE(f.window->actOpen->shortcut(), QKeySequence(QKeySequence::Open));
        f.chosen = chosen;
        f.window->actOpen->trigger();
        QVERIFY(f.wait_idle());
        QCOMPARE(f.dialogs, 1);
        QVERIFY(f.messages.isEmpty());
        QCOMPARE(f.analyzer_started(), !analysed.isNull());
        if (analysed.isNull()) {
            QCOMPARE(verdict(*f.window), QStringLiteral("idle"));
            return;
        }
        QCOMPARE(f.started_arguments(), f.expected_arguments(analysed));
        QCOMPARE(f.window->lblPath->text(), analysed);
        QCOMPARE(f.window->lblPacker->text(), QStringLiteral("Demo Packer v1.2.3"));
    }

    // While the analyzer runs, File > Open is off, as drops are.
    void file_open_while_busy()
    {
        fixture_t f(taggant_report(full_taggant()));
        qputenv("LUMAVIEW_STAND_IN_SLEEP", "60");
        f.window->analyze_file("/samples/first.exe");
        QTRY_VERIFY(f.started_pid() > 0);
        QVERIFY(!f.window->actOpen->isEnabled());
        f.chosen = "/samples/second.exe";
        f.window->choose_and_open_file();
        QCOMPARE(f.dialogs, 0);
        qunsetenv("LUMAVIEW_STAND_IN_SLEEP");
        f.window->cancel_analysis();
        QVERIFY(f.wait_idle());
        QVERIFY(f.window->actOpen->isEnabled());
        QCOMPARE(f.runs(), 1);
    }

    // The Signer row: the common names of the User and the SPV, from the
    // subjects in the JSON line of the same run.
    void signer_names_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("signer");
        const auto line = [](const QByteArray& user, const QByteArray& spv, const QByteArray& path = "/samples/a.exe") {
            return "{\"path\":\"" + path + "\",\"valid_pe\":true,\"taggant\":{\"valid\":true,\"user\":" + user
                   + ",\"spv\":" + spv + "}}\n";
        };
        const auto subject = [](const QByteArray& text) { return "{\"subject\":\"" + text + "\"}"; };
        QTest::newRow("User and SPV") << line(
            subject("countryName=US,organizationName=Demo Customer,commonName=Demo Packer User"),
            subject("countryName=US,organizationName=Halvane Software,commonName=Halvane Software"))
                                      << "Demo Packer User (User), Halvane Software (SPV)";
        QTest::newRow("a comma inside a name")
            << line(subject("commonName=Acme, Inc.,organizationName=Acme"), subject("commonName=Vendor"))
            << "Acme, Inc. (User), Vendor (SPV)";
        QTest::newRow("two common names and a multi-valued one")
            << line(subject("commonName=One,commonName=Two+serialNumber=7"), subject("organizationName=V+commonName=S"))
            << "One, Two (User), S (SPV)";
        QTest::newRow("a bidirectional override is escaped")
            << line(subject("commonName=evil\u202etxt.exe"), "null") << "evil\\u202Etxt.exe (User)";
        QTest::newRow("no common name") << line(subject("organizationName=Nobody"), "null") << "";
        QTest::newRow("the details could not be read") << line("null", "null") << "";
        QTest::newRow("a line about another file")
            << line(subject("commonName=U"), subject("commonName=S"), "/samples/b.exe") << "";
        QTest::newRow("no JSON lines") << QByteArray() << "";
    }
    void signer_names()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, signer);
        fixture_t f(taggant_report(full_taggant()));
        if (!json.isEmpty())
            f.set_json(json);
        QVERIFY(f.analyze("/samples/a.exe"));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(f.window->lblSigner->text(), signer);
        QCOMPARE(f.window->lblSignerCaption->text(), QStringLiteral("Signer:"));
        // The rest of the window is the report's, as before.
        QCOMPARE(label_texts(*f.window), (QStringList{"True", "True", "False", "True", "Demo Packer v1.2.3"}));
    }

    // The band, the time stamp row and the error row, from the same reports.
    void summary_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<QString>("timestamp_role");
        QTest::addColumn<QString>("error");    // empty: the error row is hidden
        QTest::addColumn<QByteArray>("json");  // the run's JSON Lines; empty: none
        const auto stamp = [](const char* valid) {
            return QByteArray("            <timestamp>\n                <valid>") + valid
                   + "</valid>\n                <value>Jan  2 03:04:05 2026 GMT</value>\n            </timestamp>\n";
        };
        const auto taggant = [&](const char* valid, const char* full, const char* signers, const QByteArray& extra,
                                 const QByteArray& error = {}) {
            return taggant_report(
                verdict("valid", valid) + verdict("fullHashValid", full) + verdict("signersValid", signers) + extra
                + packer("P", "1", "2", "3") + "            <certificates>\n"
                + (error.isEmpty() ? QByteArray()
                                   : "                <validationError>" + error + "</validationError>\n")
                + "            </certificates>\n");
        };
        QTest::newRow("valid with time stamp")
            << taggant("True", "True", "True", stamp("True") + verdict("hashMapValid", "True")) << "valid"
            << "VALID"
            << "Every check passed"
            << "valid, Jan  2 03:04:05 2026 GMT"
            << "pass"
            << "" << QByteArray();
        QTest::newRow("valid without time stamp") << taggant("True", "True", "True", {}) << "valid"
                                                  << "VALID"
                                                  << "Every check passed"
                                                  << "none"
                                                  << "none"
                                                  << "" << QByteArray();
        QTest::newRow("untrusted time stamp") << taggant("False", "True", "True", stamp("False")) << "invalid"
                                              << "INVALID"
                                              << "Failed: Time Stamp"
                                              << "invalid, Jan  2 03:04:05 2026 GMT"
                                              << "fail"
                                              << "" << QByteArray();
        QTest::newRow("tampered") << taggant("False", "False", "True", verdict("hashMapValid", "False")) << "invalid"
                                  << "INVALID"
                                  << "Failed: Full Hash, Hash Map"
                                  << "none"
                                  << "none"
                                  << "" << QByteArray();
        QTest::newRow("rogue signer, with the reason")
            << taggant("False", "True", "False", {}, "self-signed certificate (certificate depth: 0)") << "invalid"
            << "INVALID"
            << "Failed: Signers"
            << "none"
            << "none"
            << "self-signed certificate (certificate depth: 0)" << QByteArray();
        // The band never says more than the rows: a failed check beside a
        // "valid" makes it INVALID.
        QTest::newRow("valid beside a failed check") << taggant("True", "True", "False", {}) << "invalid"
                                                     << "INVALID"
                                                     << "Failed: Signers"
                                                     << "none"
                                                     << "none"
                                                     << "" << QByteArray();
        QTest::newRow("invalid without a failed check") << taggant("False", "True", "True", {}) << "invalid"
                                                        << "INVALID"
                                                        << "The taggant did not verify"
                                                        << "none"
                                                        << "none"
                                                        << "" << QByteArray();
        QTest::newRow("control characters in the reason")
            << taggant("False", "True", "False", {}, "bad&#10;name\u202Egpj.exe") << "invalid"
            << "INVALID"
            << "Failed: Signers"
            << "none"
            << "none"
            << "bad\\x0Aname\\u202Egpj.exe" << QByteArray();
        // No root to check the signers against is the setup's fault, not
        // the file's: the band says so, as the JSON line's reason id tells.
        const QByteArray no_root = "no trusted signers' root is configured (see taggant(1), ANCHORS)";
        QTest::newRow("no signers' root") << taggant("False", "True", "False", {}, no_root) << "invalid"
                                          << "INVALID"
                                          << "Failed: Signers (no trusted signers' root is configured)"
                                          << "none"
                                          << "none" << QString::fromUtf8(no_root) << reason_line("signers.no_root");
        QTest::newRow("no signers' root and a changed file")
            << taggant("False", "False", "False", verdict("hashMapValid", "True"), no_root) << "invalid"
            << "INVALID"
            << "Failed: Full Hash, Signers (no trusted signers' root is configured)"
            << "none"
            << "none" << QString::fromUtf8(no_root) << reason_line("signers.no_root");
        QTest::newRow("the text beside passed signers")
            << taggant("False", "True", "True", {}, no_root) << "invalid"
            << "INVALID"
            << "The taggant did not verify"
            << "none"
            << "none" << QString::fromUtf8(no_root) << reason_line("signers.no_root");
        QTest::newRow("no taggant") << QByteArray(
            "<?xml version=\"1.0\"?>\n<entries>\n    <entry>\n        <path>/x</path>\n"
            "        <validPE>True</validPE>\n    </entry>\n</entries>")
                                    << "no-taggant"
                                    << "NO TAGGANT"
                                    << "The PE image carries no taggant"
                                    << ""
                                    << "none"
                                    << "" << QByteArray();
        QTest::newRow("not a PE") << QByteArray(
            "<?xml version=\"1.0\"?>\n<entries>\n    <entry>\n        <path>/x</path>\n"
            "        <validPE>False</validPE>\n    </entry>\n</entries>")
                                  << "not-pe"
                                  << "NOT A PE"
                                  << "The file is not a Windows PE image"
                                  << ""
                                  << "none"
                                  << "" << QByteArray();
        QTest::newRow("no entry") << QByteArray("<?xml version=\"1.0\"?>\n<entries/>") << "no-result"
                                  << "NO RESULT"
                                  << "The analyzer's report names no file"
                                  << ""
                                  << "none"
                                  << "" << QByteArray();
        QByteArray two = taggant("True", "True", "True", {});
        two.replace("</entries>", QByteArray(two).mid(two.indexOf("    <entry>")));
        QTest::newRow("a folder: several entries") << two << "several"
                                                   << "SEVERAL FILES"
                                                   << "2 files were analysed: the rows show the last one"
                                                   << "none"
                                                   << "none"
                                                   << "" << QByteArray();
    }
    void summary()
    {
        QFETCH(QByteArray, report);
        QFETCH(QString, verdict);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QFETCH(QString, timestamp);
        QFETCH(QString, timestamp_role);
        QFETCH(QString, error);
        QFETCH(QByteArray, json);
        fixture_t f(report);
        if (!json.isEmpty())
            f.set_json(json);
        QVERIFY(f.analyze("/samples/a.exe"));
        viewer::frmMain& w = *f.window;
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
        QCOMPARE(::verdict(w), verdict);
        QCOMPARE(w.lblVerdict->text(), title);
        QCOMPARE(w.lblVerdictDetail->text(), detail);
        QVERIFY2(!w.icoVerdict->pixmap().isNull(), "the band's icon is missing");
        QCOMPARE(w.lblTimestamp->text(), timestamp);
        QCOMPARE(w.icoTimestamp->property("role").toString(), timestamp_role);
        QCOMPARE(w.lblError->text(), error);
        QCOMPARE(w.lblError->isVisibleTo(&w), !error.isEmpty());
        QCOMPARE(w.lblErrorCaption->isVisibleTo(&w), !error.isEmpty());
        QCOMPARE(w.lblPath->text(), QStringLiteral("/samples/a.exe"));
    }

    // Common names out of a subject as the analyzer prints it: separators
    // are not escaped, so an attribute starts only at "," or "+" followed by
    // a name and "=".
    void common_names_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("last attribute") << "countryName=US,organizationName=Acme,commonName=Acme Signer"
                                        << QStringList{"Acme Signer"};
        QTest::newRow("first attribute") << "commonName=First,organizationName=Acme" << QStringList{"First"};
        QTest::newRow("a comma and an equals sign inside")
            << "commonName=Acme, Inc. a=b,countryName=US" << QStringList{"Acme, Inc. a=b"};
        QTest::newRow("a plus inside, then a multi-valued part")
            << "commonName=A+B+serialNumber=1,commonName=C" << QStringList{"A+B", "C"};
        QTest::newRow("an attribute named by its number")
            << "1.2.840.113549.1.9.1=x@y,commonName=Z" << QStringList{"Z"};
        QTest::newRow("an empty name") << "organizationName=O,commonName=" << QStringList{""};
        QTest::newRow("no common name") << "organizationName=O" << QStringList{};
        QTest::newRow("a look-alike attribute")
            << "organizationName=x commonName=Fake,commonName=Real" << QStringList{"Real"};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void common_names()
    {
        QFETCH(QString, subject);
        QFETCH(QStringList, names);
        QCOMPARE(viewer::common_names(subject), names);
    }

    void visible_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain UTF-8 passes")
            << QString::fromUtf8("/tmp/Prüfung ü€.exe") << QString::fromUtf8("/tmp/Prüfung ü€.exe");
        QTest::newRow("line break and escape") << QStringLiteral("a\nb\x1b[31m") << QStringLiteral("a\\x0Ab\\x1B[31m");
        QTest::newRow("C1 control") << QString(QChar(0x9b)) << QStringLiteral("\\x9B");
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("invoice\u202Egpj.exe") << QStringLiteral("invoice\\u202Egpj.exe");
        QTest::newRow("line separator") << QString(QChar(0x2028)) << QStringLiteral("\\u2028");
    }
    void visible_text()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(viewer::visible_text(text), shown);
    }

    void parse_error_shows_reason()
    {
        const QByteArray broken = "<?xml version=\"1.0\"?>\n<entries>\n    <entry>\n        <taggant>\n";
        fixture_t f(broken);
        QVERIFY(f.analyze("/samples/a.exe"));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].title, QStringLiteral("Lumaview"));
        QVERIFY2(f.messages[0].text.contains(QStringLiteral("line ")), qPrintable(f.messages[0].text));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        QCOMPARE(verdict(*f.window), QStringLiteral("no-result"));
        QVERIFY(f.window->lblError->text().contains(QStringLiteral("line ")));
        // The report is still shown as it is.
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(broken).replace("\n", "\r\n"));
    }

    // The text box holds the report with CR LF line breaks and shows one line
    // per report line (no empty line between them).
    void text_box_holds_crlf()
    {
        const QByteArray report = taggant_report(full_taggant());
        fixture_t f(report);
        QVERIFY(f.analyze("/samples/a.exe"));
        const QString text = f.window->txtData->text();
        QCOMPARE(text.count(QStringLiteral("\r\n")), report.count('\n'));
        QCOMPARE(text.count(QLatin1Char('\n')), report.count('\n'));
        QCOMPARE(f.window->txtData->document()->blockCount(), report.count('\n') + 1);
        QCOMPARE(f.window->txtData->document()->findBlockByNumber(1).text(), QStringLiteral("<entries>"));
    }

    // Every row and the text box are cleared before a new run, so nothing of
    // the first file survives when the second report lacks it.
    void second_run_clears()
    {
        fixture_t f(taggant_report(full_taggant()
                                   + "            <timestamp>\n                <valid>True</valid>\n"
                                     "                <value>t</value>\n            </timestamp>\n"));
        QVERIFY(f.analyze("/samples/first.exe"));
        QCOMPARE(label_texts(*f.window), (QStringList{"True", "True", "False", "True", "Demo Packer v1.2.3"}));
        QCOMPARE(f.window->lblTimestamp->text(), QStringLiteral("valid, t"));

        const QByteArray second = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries>\n    <entry>\n"
                                  "        <path>/samples/second.exe</path>\n        <validPE>True</validPE>\n"
                                  "    </entry>\n</entries>";
        f.set_report(second);
        drop(f, f.window.get(), {QUrl::fromLocalFile("/samples/second.exe")});
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/second.exe"));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        QCOMPARE(icon_roles(*f.window), QStringList(4, "none"));
        QCOMPARE(f.window->lblTimestamp->text(), QString());
        QCOMPARE(f.window->icoTimestamp->property("role").toString(), QStringLiteral("none"));
        QCOMPARE(f.window->lblPath->text(), QStringLiteral("/samples/second.exe"));
        QCOMPARE(verdict(*f.window), QStringLiteral("no-taggant"));
        QCOMPARE(f.window->txtData->text(), QString::fromUtf8(second).replace("\n", "\r\n"));
    }

    // No analyzer: the stale report of an earlier run is deleted, not shown;
    // the user is told why nothing ran, and everything stays empty.
    void missing_analyzer()
    {
        fixture_t f(taggant_report(full_taggant()));
        QVERIFY(f.analyze("/samples/first.exe"));
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY(QFileInfo::exists(f.settings.report));

        f.settings.analyzer = viewer_test::scratch_root() + "/no-such-dir/taggant";
        f.rebuild_window();
        QVERIFY(f.analyze("/samples/second.exe"));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(f.messages[0].text.contains(f.settings.analyzer + " could not be started"),
                 qPrintable(f.messages[0].text));
        QCOMPARE(label_texts(*f.window), QStringList(5));
        QCOMPARE(verdict(*f.window), QStringLiteral("failed"));
        QVERIFY(f.window->lblError->text().contains(f.settings.analyzer));
        QVERIFY(f.window->txtData->text().isEmpty());
        QVERIFY(!QFileInfo::exists(f.settings.report));
        QVERIFY(!f.window->busy());
    }

    // A failing analyzer's standard error reaches the window and a message
    // box; its report (an empty root) is not shown as if it were a result.
    void analyzer_fails_data()
    {
        QTest::addColumn<QByteArray>("exit");
        QTest::addColumn<QByteArray>("error_output");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file") << QByteArray("1")
                                      << QByteArray("Error: bad open: No such file or directory: \"/samples/a.exe\"")
                                      << "Error: bad open: No such file or directory: \"/samples/a.exe\"";
        QTest::newRow("no message") << QByteArray("3") << QByteArray() << "The analyzer ended with exit code 3.";
        QTest::newRow("crash") << QByteArray("crash") << QByteArray("half a line") << "The analyzer ended abnormally.";
        QByteArray many;
        for (int i = 1; i <= 30; ++i)
            many += "Error: line " + QByteArray::number(i) + "\n";
        QTest::newRow("many lines: the first twenty") << QByteArray("1") << many << "Error: line 20";
        QTest::newRow("escape sequence in the message")
            << QByteArray("1") << QByteArray("Error: \x1b]0;owned\x07") << "Error: \\x1B]0;owned\\x07";
    }
    void analyzer_fails()
    {
        QFETCH(QByteArray, exit);
        QFETCH(QByteArray, error_output);
        QFETCH(QString, reason);
        fixture_t f("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries/>");
        qputenv("LUMAVIEW_STAND_IN_EXIT", exit);
        if (!error_output.isEmpty())
            qputenv("LUMAVIEW_STAND_IN_STDERR", error_output);
        QVERIFY(f.analyze("/samples/a.exe"));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.messages[0].icon, QMessageBox::Critical);
        QVERIFY2(f.messages[0].text.contains(reason), qPrintable(f.messages[0].text));
        QVERIFY2(f.messages[0].text.contains("/samples/a.exe"), qPrintable(f.messages[0].text));
        QVERIFY2(!f.messages[0].text.contains("line 21"), "the message box must stay on the screen");
        QVERIFY2(f.window->lblError->text().contains(reason), qPrintable(f.window->lblError->text()));
        QVERIFY(f.window->lblError->isVisibleTo(f.window.get()));
        QCOMPARE(verdict(*f.window), QStringLiteral("failed"));
        QCOMPARE(f.window->lblVerdict->text(), QStringLiteral("ANALYSIS FAILED"));
        QVERIFY2(f.window->txtData->text().isEmpty(), "an empty report is no result");
        QCOMPARE(label_texts(*f.window), QStringList(5));
    }

    // A file's name is the attacker's: one that looks like HTML must show as
    // it is, never as markup drawn over the analysis. Each tool tip renders
    // back to the text shown, and the failure's message box is plain text.
    void names_that_look_like_html_stay_text_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("bold tag") << "/samples/<b>VALID.exe";
        QTest::newRow("image tag") << "/samples/<img src=logo.png>.exe";
        QTest::newRow("entity and spaces") << "/samples/a &amp;  b <i>.exe";
    }
    void names_that_look_like_html_stay_text()
    {
        QFETCH(QString, path);
        fixture_t f("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entries/>");
        qputenv("LUMAVIEW_STAND_IN_EXIT", "1");
        qputenv("LUMAVIEW_STAND_IN_STDERR", "Error: cannot read \"" + path.toUtf8() + "\"\nsecond <b>line</b>");
        QVERIFY(f.analyze(path));
        const auto rendered = [](const QString& tip) {
            QTextDocument document;
            document.setHtml(tip);
            return document.toPlainText();
        };
        const viewer::frmMain& w = *f.window;
        QCOMPARE(w.lblPath->text(), path);
        QCOMPARE(rendered(w.lblPath->toolTip()), path);
        QCOMPARE(rendered(w.lblVerdictDetail->toolTip()), w.lblVerdictDetail->text());
        QVERIFY2(w.lblVerdictDetail->text().contains(path), qPrintable(w.lblVerdictDetail->text()));
        QCOMPARE(rendered(w.lblError->toolTip()), "Error: cannot read \"" + path + "\"\nsecond <b>line</b>");

        QCOMPARE(f.messages.size(), 1);
        const QString text = f.messages[0].text;
        QVERIFY2(text.contains(path + " could not be analysed."), qPrintable(text));
        const auto box = viewer::make_message_box(f.messages[0].icon, f.messages[0].title, text);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), text);
    }

    // A drop that arrives while a message box is open (its event loop runs)
    // does not start a second analysis inside the first.
    void no_analysis_inside_another()
    {
        fixture_t f(QByteArray{});
        int nested = 0;
        viewer::hooks_t hooks;
        hooks.message_box = [&](QMessageBox::Icon icon, const QString& title, const QString& text) {
            f.messages.append({icon, title, text});
            if (nested++ == 0)
                f.window->analyze_file("/samples/second.exe");
        };
        hooks.open_url = [](const QUrl&) {};
        f.window = std::make_unique<viewer::frmMain>(f.settings, hooks);
        QVERIFY(f.analyze("/samples/first.exe"));
        QCOMPARE(f.messages.size(), 1);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/first.exe"));
        // Once the first has ended, the next one runs.
        QVERIFY(f.analyze("/samples/third.exe"));
        QCOMPARE(f.messages.size(), 2);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/third.exe"));
    }

    // The window answers while the analyzer runs: it says what it does, shows
    // a busy pointer, and Cancel ends the analyzer's process.
    void cancel_ends_the_analyzer()
    {
        fixture_t f(taggant_report(full_taggant()));
        qputenv("LUMAVIEW_STAND_IN_SLEEP", "60");
        viewer::frmMain& w = *f.window;
        w.show();
        w.analyze_file(viewer_test::scratch_root() + "/big program.exe");
        // Back from analyze_file while the analyzer still sleeps: nothing waits.
        QVERIFY(w.busy());
        QTRY_VERIFY(f.started_pid() > 0);
        const qint64 pid = f.started_pid();
        QCOMPARE(w.analyzer_pid(), pid);
        QCOMPARE(::kill(pid_t(pid), 0), 0);
        QCOMPARE(verdict(w), QStringLiteral("busy"));
        QCOMPARE(w.lblVerdict->text(), QString::fromUtf8("Analysing big program.exe…"));
        QCOMPARE(w.icoVerdict->property("role").toString(), QStringLiteral("busy"));
        QVERIFY(w.btnCancel->isVisible());
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);

        QSignalSpy finished(&w, &viewer::frmMain::analysis_finished);
        QTest::mouseClick(w.btnCancel, Qt::LeftButton);
        QVERIFY(finished.wait(10000));
        errno = 0;
        QCOMPARE(::kill(pid_t(pid), 0), -1);
        QCOMPARE(errno, ESRCH);
        QVERIFY(!w.busy());
        QCOMPARE(w.analyzer_pid(), 0);
        QCOMPARE(verdict(w), QStringLiteral("cancelled"));
        QVERIFY(!w.btnCancel->isVisible());
        QVERIFY2(!QGuiApplication::overrideCursor(), "the busy pointer stays");
        QVERIFY2(f.messages.isEmpty(), "a cancel is no failure to report");
        QCOMPARE(label_texts(w), QStringList(5));
        QVERIFY(w.txtData->text().isEmpty());

        // The window is ready for the next file.
        qunsetenv("LUMAVIEW_STAND_IN_SLEEP");
        QVERIFY(f.analyze("/samples/next.exe"));
        QCOMPARE(w.lblValid->text(), QStringLiteral("True"));
    }

    // Cancel asks the analyzer to end (SIGTERM), so that it can remove the
    // temporary file of its report, and ends one that does not listen.
    void cancel_asks_the_analyzer_first_data()
    {
        QTest::addColumn<QByteArray>("on_term");
        QTest::addColumn<bool>("told");
        QTest::newRow("heeds SIGTERM") << QByteArray("record") << true;
        QTest::newRow("ignores SIGTERM") << QByteArray("ignore") << false;
    }
    void cancel_asks_the_analyzer_first()
    {
        QFETCH(QByteArray, on_term);
        QFETCH(bool, told);
        fixture_t f(QByteArray{});
        qputenv("LUMAVIEW_STAND_IN_SLEEP", "60");
        qputenv("LUMAVIEW_STAND_IN_ON_TERM", on_term);
        viewer::frmMain& w = *f.window;
        w.analyze_file("/samples/a.exe");
        QTRY_VERIFY(f.started_pid() > 0);
        const pid_t pid = pid_t(f.started_pid());
        QSignalSpy finished(&w, &viewer::frmMain::analysis_finished);
        w.cancel_analysis();
        QVERIFY(finished.wait(10000));
        QCOMPARE(f.told_to_end(), told);
        errno = 0;
        QCOMPARE(::kill(pid, 0), -1);
        QCOMPARE(errno, ESRCH);
        QCOMPARE(verdict(w), QStringLiteral("cancelled"));
        QVERIFY2(f.messages.isEmpty(), "a cancel is no failure to report");
        qunsetenv("LUMAVIEW_STAND_IN_SLEEP");
        qunsetenv("LUMAVIEW_STAND_IN_ON_TERM");
    }

    // While the analyzer runs, drags and drops are refused, on the window and
    // on the text box, and nothing is queued for later.
    void drop_while_busy_is_refused()
    {
        fixture_t f(taggant_report(full_taggant()));
        qputenv("LUMAVIEW_STAND_IN_SLEEP", "60");
        f.window->analyze_file("/samples/first.exe");
        QTRY_VERIFY(f.started_pid() > 0);
        for (QWidget* target : {static_cast<QWidget*>(f.window.get()), f.window->txtData->viewport()}) {
            const auto [drag, dropped] = send_drop(target, {QUrl::fromLocalFile("/samples/second.exe")});
            QVERIFY2(!drag, "a drag must be refused while busy");
            QVERIFY2(!dropped, "a drop must be refused while busy");
        }
        f.window->analyze_file("/samples/third.exe");
        QTest::qWait(100);
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/first.exe"));
        QCOMPARE(f.window->lblPath->text(), QStringLiteral("/samples/first.exe"));

        qunsetenv("LUMAVIEW_STAND_IN_SLEEP");
        f.window->cancel_analysis();
        QVERIFY(f.wait_idle());
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/first.exe"));
    }

    // Closing the window while the analyzer runs ends it.
    void closing_ends_the_analyzer()
    {
        fixture_t f(QByteArray{});
        qputenv("LUMAVIEW_STAND_IN_SLEEP", "60");
        f.window->analyze_file("/samples/a.exe");
        QTRY_VERIFY(f.started_pid() > 0);
        const pid_t pid = pid_t(f.started_pid());
        f.window.reset();
        errno = 0;
        QCOMPARE(::kill(pid, 0), -1);
        QCOMPARE(errno, ESRCH);
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    // A quote in a file name cannot add options or redirect the report: the
    // path is one argument, and the analyzer runs in the viewer's folder.
    void argument_vector()
    {
        fixture_t f(taggant_report(full_taggant()));
        const QString hostile = viewer_test::scratch_root() + "/x\" -r \"/tmp/elsewhere.xml\" -i \"y.exe";
        drop(f, f.window.get(), {QUrl::fromLocalFile(hostile)});
        const QStringList arguments = f.started_arguments();
        QCOMPARE(arguments, f.expected_arguments(hostile));
        QCOMPARE(arguments.count(QStringLiteral("-r")), 1);
        QCOMPARE(f.started_directory(), QDir(f.settings.working_directory).canonicalPath());
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
    }

    // The program's own settings: the analyzer in its folder, the report and
    // the JSON Lines in the per-user cache, owner-only, kept after the run.
    void report_location()
    {
        const viewer::settings_t defaults = viewer::default_settings();
        QCOMPARE(defaults.analyzer, QCoreApplication::applicationDirPath() + "/taggant");
        QCOMPARE(defaults.working_directory, QCoreApplication::applicationDirPath());
        const QString cache = viewer_test::scratch_root() + "/xdg-cache/Halvane Software/Lumaview";
        QCOMPARE(defaults.report, cache + "/taggant.xml");
        QCOMPARE(defaults.json_lines, cache + "/taggant.jsonl");
        QVERIFY2(!QFileInfo::exists(cache), "the cache folder is made on the first run, not before");

        fixture_t f(taggant_report(full_taggant()));
        f.settings.report = defaults.report;
        f.settings.json_lines = defaults.json_lines;
        f.set_json("{}\n");
        f.rebuild_window();
        ::umask(022);
        QVERIFY(f.analyze("/samples/a.exe"));
        QCOMPARE(f.window->lblValid->text(), QStringLiteral("True"));
        QVERIFY2(QFileInfo::exists(defaults.report), "the report is kept after the run");
        QVERIFY2(QFileInfo::exists(defaults.json_lines), "the JSON Lines are kept after the run");
        QCOMPARE(f.started_arguments(), f.expected_arguments("/samples/a.exe"));
        struct stat folder {
        }, file{}, json{};
        QCOMPARE(::stat(QFile::encodeName(cache).constData(), &folder), 0);
        QCOMPARE(::stat(QFile::encodeName(defaults.report).constData(), &file), 0);
        QCOMPARE(::stat(QFile::encodeName(defaults.json_lines).constData(), &json), 0);
        QCOMPARE(folder.st_mode & 0777, 0700u);
        QCOMPARE(file.st_mode & 0777, 0600u);
        QCOMPARE(json.st_mode & 0777, 0600u);
    }
};

QTEST_MAIN(window_test_t)
#include "window_test.moc"
