// Lumaview's command line: at most one file, plus --help and --version.
#pragma once

#include <QString>
#include <QStringList>

namespace viewer {

struct command_line_t {
    enum class action_t { analyze, help, version, error };
    action_t action = action_t::analyze;
    QString file;  // analyze: the file named, empty when none was
    QString text;  // help and version: what to print; error: why the line was refused
};

// `arguments` as QCoreApplication::arguments() gives them (program name
// first). A file name that starts with a dash follows "--".
command_line_t parse_command_line(const QStringList& arguments);

}  // namespace viewer
