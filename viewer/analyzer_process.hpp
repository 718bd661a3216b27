// The analyzer as a child process: started once per file with both of its
// outputs, watched without blocking the window, and ended on request.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace viewer {

// Where the analyzer lives and where it writes its outputs. The program takes
// these from its own folder and the per-user cache (see default_settings());
// tests point them at a stand-in analyzer and a scratch folder.
struct settings_t {
    QString analyzer;           // program started for each file
    QString working_directory;  // its current directory: the viewer's folder
    QString report;             // the XML report it writes, read back afterwards
    QString json_lines;         // the JSON Lines it writes in the same run
};

// The viewer's folder holds `taggant`; the report is taggant.xml and the
// JSON Lines taggant.jsonl in QStandardPaths::CacheLocation. Needs the
// application and organization names to be set first (setup_application()).
settings_t default_settings();

// The environment the analyzer gets: `inherited`, with the relative paths of
// TAGGANT_ANCHOR, TAGGANT_ANCHOR_TSA, TAGGANT_ANCHOR_DIR and each part of the ':'-separated
// TAGGANT_REVOKED made absolute against `folder`, the viewer's own working
// folder. The analyzer runs in another folder, where they would name other
// files or none.
QProcessEnvironment analyzer_environment(const QProcessEnvironment& inherited, const QString& folder);

// How a run ended.
struct analyzer_outcome_t {
    enum class end_t { completed, cancelled, failed_to_start, crashed };
    end_t end = end_t::completed;
    int exit_code = 0;    // completed: the analyzer's exit status
    QString start_error;  // failed_to_start: why
    QByteArray errors;    // what it wrote to standard error, cut at a limit
};

class analyzer_process_t : public QObject {
    Q_OBJECT
public:
    // How long the analyzer has to end after SIGTERM before SIGKILL ends it.
    static constexpr int grace_ms = 3000;

    explicit analyzer_process_t(QObject* parent = nullptr);
    // A run still going is ended (SIGTERM, then SIGKILL after the grace
    // time) and waited for: nobody would read its outputs.
    ~analyzer_process_t() override;

    // Starts `taggant -p -c -t -i <path> -r <report> --json <json lines>`
    // in the settings' working directory; finished() follows, also when it
    // cannot be started. Call only while nothing runs.
    void start(const settings_t& settings, const QString& path);

    // Asks a running analyzer to end (SIGTERM), so that it removes its
    // outputs' temporary files, and ends it (SIGKILL) after the grace time.
    // finished() then reports a cancelled run.
    void cancel();

    bool running() const { return process_ != nullptr; }
    // The running analyzer's process id, 0 when none runs.
    qint64 pid() const;

signals:
    void finished(const viewer::analyzer_outcome_t& outcome);

private:
    void collect_errors();
    void process_ended();
    static void end(QProcess& process);

    QPointer<QProcess> process_;
    bool cancelled_ = false;
    QByteArray errors_;
};

}  // namespace viewer
