#include "viewer/analyzer_process.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <sys/stat.h>

#include <cstdio>

namespace viewer {

namespace {

// Standard error is shown, not logged: a runaway analyzer must not fill the
// viewer's memory.
constexpr qsizetype error_limit = 16 * 1024;

QString absolute_in(const QString& path, const QString& folder)
{
    return path.isEmpty() ? path : QDir(folder).absoluteFilePath(path);
}

}  // namespace

settings_t default_settings()
{
    settings_t settings;
    const QString folder = QCoreApplication::applicationDirPath();
    settings.analyzer = QDir(folder).filePath(QStringLiteral("taggant"));
    settings.working_directory = folder;
    // The viewer's own folder is not writable in a system-wide install, so the
    // outputs go to the user's cache folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty()) {
        settings.report = QDir(cache).filePath(QStringLiteral("taggant.xml"));
        settings.json_lines = QDir(cache).filePath(QStringLiteral("taggant.jsonl"));
    }
    return settings;
}

QProcessEnvironment analyzer_environment(const QProcessEnvironment& inherited, const QString& folder)
{
    QProcessEnvironment environment = inherited;
    for (const char* name : {"TAGGANT_ANCHOR", "TAGGANT_ANCHOR_TSA", "TAGGANT_ANCHOR_DIR"})
        if (environment.contains(QLatin1String(name)))
            environment.insert(QLatin1String(name), absolute_in(environment.value(QLatin1String(name)), folder));
    const QString revoked = QStringLiteral("TAGGANT_REVOKED");
    if (environment.contains(revoked)) {
        // Empty parts stay: the analyzer skips them.
        QStringList parts = environment.value(revoked).split(QLatin1Char(':'));
        for (QString& part : parts)
            part = absolute_in(part, folder);
        environment.insert(revoked, parts.join(QLatin1Char(':')));
    }
    return environment;
}

analyzer_process_t::analyzer_process_t(QObject* parent) : QObject(parent) {}

analyzer_process_t::~analyzer_process_t()
{
    if (!process_)
        return;
    process_->disconnect(this);
    end(*process_);
    if (!process_->waitForFinished(grace_ms)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

qint64 analyzer_process_t::pid() const { return process_ ? process_->processId() : 0; }

void analyzer_process_t::start(const settings_t& settings, const QString& path)
{
    cancelled_ = false;
    errors_.clear();

    // The analyzer gets its arguments as a vector, never through a shell or a
    // joined command line: a quote in a file name cannot add options. One
    // run writes both outputs, so that they speak of the same analysis.
    auto* process = new QProcess(this);
    process_ = process;
    process->setProgram(settings.analyzer);
    process->setArguments({QStringLiteral("-p"), QStringLiteral("-c"), QStringLiteral("-t"), QStringLiteral("-i"), path,
                           QStringLiteral("-r"), settings.report, QStringLiteral("--json"), settings.json_lines});
    process->setWorkingDirectory(settings.working_directory);
    process->setProcessEnvironment(analyzer_environment(QProcessEnvironment::systemEnvironment(), QDir::currentPath()));
    // Its console report goes where the viewer's output goes; its errors are
    // read, to be shown when it fails.
    process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process->setStandardInputFile(QProcess::nullDevice());
    // The outputs are created by the child: owner-only from their first byte.
    process->setChildProcessModifier([] { ::umask(077); });

    connect(process, &QProcess::readyReadStandardError, this, &analyzer_process_t::collect_errors);
    connect(process, &QProcess::finished, this, &analyzer_process_t::process_ended);
    // A program that cannot be started sends no finished().
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process_ended();
    });
    process->start();
}

void analyzer_process_t::cancel()
{
    if (!process_ || cancelled_)
        return;
    cancelled_ = true;
    end(*process_);
}

void analyzer_process_t::end(QProcess& process)
{
    // SIGTERM first: the analyzer then removes the temporary files of its
    // outputs before it exits. SIGKILL follows for one that does not end.
    process.terminate();
    QTimer::singleShot(grace_ms, &process, [p = QPointer<QProcess>(&process)] {
        if (p && p->state() != QProcess::NotRunning)
            p->kill();
    });
}

void analyzer_process_t::collect_errors()
{
    if (!process_)
        return;
    const QByteArray chunk = process_->readAllStandardError();
    // A terminal the viewer was started from still sees the messages.
    std::fwrite(chunk.constData(), 1, static_cast<std::size_t>(chunk.size()), stderr);
    if (errors_.size() < error_limit)
        errors_ += chunk.left(error_limit - errors_.size());
}

void analyzer_process_t::process_ended()
{
    if (!process_)
        return;
    collect_errors();
    QProcess* const process = process_;
    process_ = nullptr;
    process->disconnect(this);
    process->deleteLater();

    analyzer_outcome_t outcome;
    outcome.errors = errors_;
    if (cancelled_) {
        outcome.end = analyzer_outcome_t::end_t::cancelled;
    } else if (process->error() == QProcess::FailedToStart) {
        outcome.end = analyzer_outcome_t::end_t::failed_to_start;
        outcome.start_error = process->errorString();
    } else if (process->exitStatus() == QProcess::CrashExit) {
        outcome.end = analyzer_outcome_t::end_t::crashed;
    } else {
        outcome.exit_code = process->exitCode();
    }
    emit finished(outcome);
}

}  // namespace viewer
