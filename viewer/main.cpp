// Lumaview: shows the analyzer's verdicts for one file.
#include "viewer/command_line.hpp"
#include "viewer/frm_main.hpp"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    viewer::setup_application();

    const viewer::command_line_t command = viewer::parse_command_line(QCoreApplication::arguments());
    switch (command.action) {
    case viewer::command_line_t::action_t::help:
    case viewer::command_line_t::action_t::version:
        std::fputs(command.text.toLocal8Bit().constData(), stdout);
        return 0;
    case viewer::command_line_t::action_t::error:
        std::fprintf(stderr, "Lumaview: %s\nTry 'Lumaview --help'.\n", command.text.toLocal8Bit().constData());
        return 1;
    case viewer::command_line_t::action_t::analyze: break;
    }

    viewer::frmMain window(viewer::default_settings(), viewer::default_hooks());
    window.show();
    // Without a file the user is told how to give one, and the empty window
    // stays open to take a drop.
    window.open_command_line_file(command.file);
    return application.exec();
}
