// Lumaview: shows the analyzer's verdicts for one file.
#include "viewer/frm_main.hpp"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    viewer::setup_application();

    viewer::frmMain window(viewer::default_settings(), viewer::default_hooks());
    // The first analysis runs before the window is first shown.
    if (!window.Form_Load(QCoreApplication::arguments().mid(1))) return 0;
    window.show();
    return application.exec();
}
