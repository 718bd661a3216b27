// A viewer window wired to an analyzer in a scratch folder, with message
// boxes and opened links recorded instead of shown.
#pragma once

#include "viewer/frm_main.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>

#include <initializer_list>
#include <memory>

namespace viewer_test {

struct message_t {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// One scratch folder per test process: the default cache location points
// into it too, so that no test touches the user's own cache.
inline const QString& scratch_root()
{
    static QTemporaryDir dir;
    static const QString path = QDir(dir.path()).canonicalPath();
    return path;
}

inline void init_environment()
{
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch_root() + "/xdg-cache"));
    viewer::setup_application();
}

inline QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Unsets the named environment variables for one scope and puts back what
// they were when it ends, however the test leaves it.
class cleared_environment_t {
public:
    explicit cleared_environment_t(std::initializer_list<const char*> names) : names_(names)
    {
        for (const char* name : names_) {
            saved_ << (qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
            qunsetenv(name);
        }
    }
    ~cleared_environment_t()
    {
        for (int i = 0; i < names_.size(); ++i) {
            if (saved_[i].isNull())
                qunsetenv(names_[i]);
            else
                qputenv(names_[i], saved_[i]);
        }
    }
    cleared_environment_t(const cleared_environment_t&) = delete;
    cleared_environment_t& operator=(const cleared_environment_t&) = delete;

private:
    QList<const char*> names_;
    QList<QByteArray> saved_;
};

class fixture_t {
public:
    // `report`: what the stand-in analyzer writes (nothing when null).
    explicit fixture_t(const QByteArray& report, const QString& analyzer = QStringLiteral(LUMAVIEW_STAND_IN))
        : dir_(scratch_root() + "/case-XXXXXX")
    {
        root_ = QDir(dir_.path()).canonicalPath();
        QDir(root_).mkpath(QStringLiteral("bin"));
        settings.analyzer = analyzer;
        settings.working_directory = root_ + "/bin";
        settings.report = root_ + "/cache/taggant.xml";
        settings.json_lines = root_ + "/cache/taggant.jsonl";
        log_ = root_ + "/arguments";
        qputenv("LUMAVIEW_STAND_IN_LOG", QFile::encodeName(log_));
        for (const char* name : {"LUMAVIEW_STAND_IN_STDERR", "LUMAVIEW_STAND_IN_EXIT", "LUMAVIEW_STAND_IN_SLEEP",
                                 "LUMAVIEW_STAND_IN_ON_TERM", "LUMAVIEW_CANNED_JSON"})
            qunsetenv(name);
        set_report(report);
        rebuild_window();
    }

    void set_report(const QByteArray& report)
    {
        if (report.isNull()) {
            qunsetenv("LUMAVIEW_CANNED_REPORT");
            return;
        }
        const QString canned = root_ + "/canned.xml";
        write_file(canned, report);
        qputenv("LUMAVIEW_CANNED_REPORT", QFile::encodeName(canned));
    }

    // After a change of `settings`.
    void rebuild_window()
    {
        window.reset();
        viewer::hooks_t hooks;
        hooks.message_box = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
            messages.append({icon, title, text});
        };
        hooks.open_url = [this](const QUrl& url) { opened.append(url); };
        hooks.choose_file = [this](QWidget*) {
            ++dialogs;
            return chosen;
        };
        window = std::make_unique<viewer::frmMain>(settings, hooks);
    }

    // Runs the analysis and waits for its end, as a user waits for the band.
    bool analyze(const QString& path)
    {
        window->analyze_file(path);
        return wait_idle();
    }
    bool load(const QString& file)
    {
        const bool given = window->open_command_line_file(file);
        return wait_idle() && given;
    }
    // Also lets queued drops run first.
    bool wait_idle(int timeout = 30000)
    {
        QCoreApplication::processEvents();
        return QTest::qWaitFor([this] { return !window->busy(); }, timeout);
    }

    // What the stand-in writes as its JSON Lines.
    void set_json(const QByteArray& json)
    {
        const QString canned = root_ + "/canned.jsonl";
        write_file(canned, json);
        qputenv("LUMAVIEW_CANNED_JSON", QFile::encodeName(canned));
    }

    bool analyzer_started() const { return QFile::exists(log_); }
    qint64 started_pid() const { return read_file(log_ + ".pid").trimmed().toLongLong(); }
    // What the stand-in recorded when it was asked to end (LUMAVIEW_STAND_IN_ON_TERM=record).
    bool told_to_end() const { return QFile::exists(log_ + ".term"); }

    // How often the analyzer was started.
    int runs() const { return int(read_file(log_ + ".runs").count('\n')); }
    // The TAGGANT_* variables of its last start, as NAME=VALUE, sorted.
    QStringList started_environment() const
    {
        return QString::fromUtf8(read_file(log_ + ".env")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The arguments of the last start.
    QStringList started_arguments() const
    {
        QStringList arguments;
        const QByteArray log = read_file(log_);
        for (const QByteArray& argument : log.split('\0'))
            arguments << QFile::decodeName(argument);
        if (!arguments.isEmpty())
            arguments.removeLast();  // after the last NUL
        return arguments;
    }

    QString started_directory() const { return QString::fromLocal8Bit(read_file(log_ + ".cwd")).trimmed(); }

    QStringList expected_arguments(const QString& path) const
    {
        return {QStringLiteral("-p"), QStringLiteral("-c"), QStringLiteral("-t"),     QStringLiteral("-i"), path,
                QStringLiteral("-r"), settings.report,      QStringLiteral("--json"), settings.json_lines};
    }

    const QString& root() const { return root_; }

    viewer::settings_t settings;
    QList<message_t> messages;
    QList<QUrl> opened;
    QString chosen;   // what File > Open's dialog answers
    int dialogs = 0;  // how often it was asked
    std::unique_ptr<viewer::frmMain> window;

private:
    QTemporaryDir dir_;
    QString root_;
    QString log_;
};

}  // namespace viewer_test
