// Opens the viewer on one file with the real analyzer, as a user would, and
// saves a picture of the window for people to look at (nothing compares it).
// usage: viewer_screenshot ANALYZER FILE PNG
// Exits with 1 unless the window shows a valid taggant.
#include "viewer/frm_main.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    viewer::setup_application();
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: viewer_screenshot ANALYZER FILE PNG\n");
        return 2;
    }
    QTemporaryDir cache;
    viewer::settings_t settings;
    settings.analyzer = QFileInfo(arguments[1]).absoluteFilePath();
    settings.working_directory = QFileInfo(arguments[1]).absolutePath();
    settings.report = cache.filePath(QStringLiteral("taggant.xml"));

    bool told = false;
    viewer::hooks_t hooks;
    hooks.message_box = [&](QMessageBox::Icon, const QString& title, const QString& text) {
        std::fprintf(stderr, "message box \"%s\": %s\n", qPrintable(title), qPrintable(text));
        told = true;
    };
    hooks.open_url = [](const QUrl&) {};

    viewer::frmMain window(settings, hooks);
    if (!window.Form_Load({arguments[2]})) return 1;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    QTest::qWait(300);  // let the first paint reach the server

    QPixmap picture = window.screen()->grabWindow(window.winId());
    if (picture.isNull() || picture.size() != window.size() * window.devicePixelRatio()) picture = window.grab();
    if (!picture.save(arguments[3], "PNG")) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(arguments[3]));
        return 1;
    }
    std::printf("saved %s (%dx%d)\n", qPrintable(QDir::toNativeSeparators(arguments[3])), picture.width(),
                picture.height());
    std::printf("Valid: %s | Full Hash: %s | Signers: %s | Hash Map: %s | Packer: %s\n",
                qPrintable(window.lblValid->text()), qPrintable(window.lblFullHashValid->text()),
                qPrintable(window.lblSignersValid->text()), qPrintable(window.lblHashMapValid->text()),
                qPrintable(window.lblPacker->text()));
    return !told && window.lblValid->text() == QLatin1String("True") ? 0 : 1;
}
