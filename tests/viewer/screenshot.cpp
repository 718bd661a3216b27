// Opens the viewer on one file with the real analyzer, as a user would, on a
// real X server (Xvfb), checks that the whole window is on the screen and
// saves a picture of it for people to look at (nothing compares the pixels).
// usage: viewer_screenshot ANALYZER FILE PNG VERDICT
// PNG "-" saves nothing; with LUMAVIEW_SCREENSHOT_DARK set, the window
// is drawn under a dark palette. Exits with 1 unless the band shows VERDICT (its
// name: valid, invalid, ...) and every widget lies on the screen.
#include "viewer/frm_main.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstdio>

namespace {

// Every visible widget of the window, the window first, that is not wholly
// on the screen, by object name and global rectangle.
QStringList off_screen(QWidget& window)
{
    const QRect screen = window.screen()->geometry();
    QStringList found;
    QList<QWidget*> widgets{&window};
    widgets += window.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisible())
            continue;
        const QRect global(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        if (!screen.contains(global))
            found << QStringLiteral("%1 at %2,%3 %4x%5 (screen %6x%7)")
                         .arg(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                             : widget->objectName())
                         .arg(global.x())
                         .arg(global.y())
                         .arg(global.width())
                         .arg(global.height())
                         .arg(screen.width())
                         .arg(screen.height());
    }
    return found;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    viewer::setup_application();
    if (qEnvironmentVariableIsSet("LUMAVIEW_SCREENSHOT_DARK")) {
        // A dark theme's palette, to look at the colours there by hand.
        QApplication::setStyle(QStringLiteral("Fusion"));
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
        dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
        dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
        dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
        dark.setColor(QPalette::Link, QColor(0x6c, 0xb6, 0xff));
        QApplication::setPalette(dark);
    }
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: viewer_screenshot ANALYZER FILE PNG VERDICT\n");
        return 2;
    }
    QTemporaryDir cache;
    viewer::settings_t settings;
    settings.analyzer = QFileInfo(arguments[1]).absoluteFilePath();
    settings.working_directory = QFileInfo(arguments[1]).absolutePath();
    settings.report = cache.filePath(QStringLiteral("taggant.xml"));
    settings.json_lines = cache.filePath(QStringLiteral("taggant.jsonl"));

    bool told = false;
    viewer::hooks_t hooks;
    hooks.message_box = [&](QMessageBox::Icon, const QString& title, const QString& text) {
        std::fprintf(stderr, "message box \"%s\": %s\n", qPrintable(title), qPrintable(text));
        told = true;
    };
    hooks.open_url = [](const QUrl&) {};

    viewer::frmMain window(settings, hooks);
    QSignalSpy finished(&window, &viewer::frmMain::analysis_finished);
    window.show();
    if (!window.open_command_line_file(arguments[2]) || !finished.wait(60000)) {
        std::fprintf(stderr, "the analysis did not finish\n");
        return 1;
    }
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    QTest::qWait(300);  // let the last paint reach the server

    int status = 0;
    const QSize screen = window.screen()->geometry().size();
    std::printf("screen %dx%d at scale %g; window %dx%d, needs at least %dx%d\n", screen.width(), screen.height(),
                window.devicePixelRatioF(), window.width(), window.height(), window.minimumSizeHint().width(),
                window.minimumSizeHint().height());
    for (const QString& widget : off_screen(window)) {
        std::fprintf(stderr, "off the screen: %s\n", qPrintable(widget));
        status = 1;
    }
    if (window.width() < window.minimumSizeHint().width() || window.height() < window.minimumSizeHint().height()) {
        std::fprintf(stderr, "the window is smaller than its rows need\n");
        status = 1;
    }

    if (arguments[3] != QLatin1String("-")) {
        QPixmap picture = window.screen()->grabWindow(window.winId());
        if (picture.isNull() || picture.size() != window.size() * window.devicePixelRatio())
            picture = window.grab();
        if (!picture.save(arguments[3], "PNG")) {
            std::fprintf(stderr, "cannot save %s\n", qPrintable(arguments[3]));
            return 1;
        }
        std::printf("saved %s (%dx%d)\n", qPrintable(QDir::toNativeSeparators(arguments[3])), picture.width(),
                    picture.height());
    }
    std::printf("%s | Valid: %s | Full Hash: %s | Signers: %s | Hash Map: %s | Time Stamp: %s | Packer: %s\n",
                qPrintable(window.lblVerdict->text()), qPrintable(window.lblValid->text()),
                qPrintable(window.lblFullHashValid->text()), qPrintable(window.lblSignersValid->text()),
                qPrintable(window.lblHashMapValid->text()), qPrintable(window.lblTimestamp->text()),
                qPrintable(window.lblPacker->text()));
    if (told || QString::fromLatin1(viewer::verdict_name(window.verdict())) != arguments[4]) {
        std::fprintf(stderr, "expected the verdict %s\n", qPrintable(arguments[4]));
        status = 1;
    }
    return status;
}
