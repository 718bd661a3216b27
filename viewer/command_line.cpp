/*
 * Turns the argument list into one action for the caller to carry out, printing nothing and never
 * exiting; the first case that applies decides, in the order parse error, help, version, too many
 * files.
 */
#include "viewer/command_line.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace viewer {

command_line_t parse_command_line(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QCoreApplication::translate("command_line", "Shows whether a Windows program carries a valid taggant."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("file"),
        QCoreApplication::translate("command_line",
                                    "The .exe, .dll or .ocx file to analyse; put -- before a name that starts "
                                    "with a dash. Without a file, drop one onto the window."),
        QStringLiteral("[file]"));

    command_line_t result;
    // Unlike process(), parse() returns false on an unknown option instead of ending the program,
    // so the refusal travels back as a value.
    if (!parser.parse(arguments)) {
        result.action = command_line_t::action_t::error;
        result.text = parser.errorText();
        return result;
    }
    // addHelpOption() also adds --help-all, which parse() leaves to us.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.action = command_line_t::action_t::help;
        result.text = parser.helpText();
        return result;
    }
    // Tested before the files are counted: `--version a.exe b.exe` still gives the version.
    if (parser.isSet(version)) {
        result.action = command_line_t::action_t::version;
        // Both values are application-wide, so setup_application() must have run first.
        result.text = QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                      + QLatin1Char('\n');
        return result;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        // Joining them would analyse a file nobody named.
        result.action = command_line_t::action_t::error;
        result.text =
            QCoreApplication::translate("command_line", "One file at a time, %1 were given.").arg(files.size());
        return result;
    }
    // Without a file the action stays analyze and `file` stays empty, which
    // open_command_line_file() answers with a message box.
    if (!files.isEmpty())
        result.file = files.first();
    return result;
}

}  // namespace viewer
