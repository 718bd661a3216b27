// Lumaview's only window: runs the analyzer on one file and shows its verdicts
// beside the whole XML report.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QDomDocument;
class QDropEvent;
class QProcess;

namespace viewer {

// Where the analyzer lives and where it writes its report. The program takes
// these from its own folder and the per-user cache (see default_settings());
// tests point them at a stand-in analyzer and a scratch folder.
struct settings_t {
    QString analyzer;           // program started for each file
    QString working_directory;  // its current directory: the viewer's folder
    QString report;             // the report file it writes, read back afterwards
};

// The viewer's folder holds `taggant`; the report is taggant.xml in
// QStandardPaths::CacheLocation. Needs the application and organization names
// to be set first (setup_application()).
settings_t default_settings();

// Name, display name, organization and version of the program.
void setup_application();

// The things the window does to the outside world that a test must not see
// happen for real: message boxes block, and a browser is not wanted.
struct hooks_t {
    std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)> message_box;
    std::function<void(const QUrl& url)> open_url;
};

// Message boxes through QMessageBox and links through QDesktopServices.
hooks_t default_hooks();

// A text as it may be shown: control characters, line and paragraph
// separators and bidirectional overrides become visible escapes (\xNN,
// \uNNNN), so that a hostile file name can neither add a line nor turn
// "gpj.exe" into "exe.jpg" on the screen.
QString visible_text(const QString& text);

// Label8: a link-looking label; a left click emits clicked().
class link_label_t : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();
protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// One line of text, shortened in the middle with an ellipsis when the room is
// too small, so that a long path or error never widens the window. text()
// keeps the whole text, and the tool tip shows it.
class elided_label_t : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;
protected:
    void paintEvent(QPaintEvent* event) override;
};

// txtData keeps the report exactly as the viewer built it (CRLF line breaks)
// and shows it as lines.
class text_box_t : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
    void setText(const QString& text);
    const QString& text() const { return text_; }
private:
    QString text_;
};

// What the coloured band at the top says. The band carries the name in its
// "verdict" property, an icon whose "role" property tells pass / fail / ...,
// and always a word, so that neither colour alone nor icon alone carries it.
enum class verdict_t { idle, busy, valid, invalid, no_taggant, not_pe, several, no_result, failed, cancelled };
const char* verdict_name(verdict_t verdict);

class frmMain : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* caption = "Lumaview - Halvane Software";
    static constexpr const char* web_address = "https://www.halvane.example";
    // The window's first size at scale 1, in pixels (10635 x 8715 twips).
    static constexpr int first_width = 709;
    static constexpr int first_height = 581;

    frmMain(settings_t settings, hooks_t hooks, QWidget* parent = nullptr);
    ~frmMain() override;

    // Start-up with the file named on the command line (empty: none). With
    // no file the user is told how to give one and false is returned; the
    // window stays usable for a drop.
    bool Form_Load(const QString& file);

    // Clears the window and starts the analyzer on `path`; the report is read
    // when the analyzer ends (analysis_finished() follows). Ignored while an
    // analysis runs.
    void AnalyzeFile(QString path);

    // Ends a running analyzer (by its process id); the window then says the
    // analysis was cancelled.
    void Cancel();

    // A drop onto the window or the text box: the first dropped file, if its
    // name ends in exe, dll or ocx.
    void Form_OLEDragDrop(const QList<QUrl>& urls);

    bool busy() const { return busy_; }
    // The running analyzer's process id, 0 when none runs.
    qint64 analyzer_pid() const;
    verdict_t verdict() const { return verdict_; }
    const settings_t& settings() const { return settings_; }

    QLabel* Label1;
    QLabel* lblValid;
    QLabel* lblFullHashValid;
    QLabel* Label3;
    QLabel* lblSignersValid;
    QLabel* Label5;
    QLabel* lblHashMapValid;
    QLabel* Label7;
    QLabel* Label2;
    QLabel* lblPacker;
    QLabel* lblOther;
    text_box_t* txtData;
    QLabel* Label4;
    QLabel* Label6;
    link_label_t* Label8;

    // Added to the rows above: the overall verdict band, the time stamp, the
    // path that was analysed, and the reason a taggant or a run failed.
    QFrame* bandVerdict;
    QLabel* icoVerdict;
    elided_label_t* lblVerdict;
    elided_label_t* lblVerdictDetail;
    QPushButton* btnCancel;
    QLabel* icoValid;
    QLabel* icoFullHashValid;
    QLabel* icoSignersValid;
    QLabel* icoHashMapValid;
    QLabel* lblTimestampCaption;
    QLabel* icoTimestamp;
    QLabel* lblTimestamp;
    QLabel* lblPathCaption;
    elided_label_t* lblPath;
    QLabel* lblErrorCaption;
    elided_label_t* lblError;

signals:
    void analysis_finished();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_layout();
    void fit_to_screen();
    void clear_results();
    void ExecCmd(const QString& path);
    void read_errors(QProcess& process);
    // Asks the analyzer to end, then ends it by force after a grace period.
    static void end_analyzer(QProcess& process);
    static constexpr int analyzer_grace_ms = 3000;
    void analyzer_ended();
    void query_revocation();
    void revocation_query_ended();
    void show_revocation(const QByteArray& json_lines);
    void ParseXmlDocument();
    void show_summary(const QDomDocument& document);
    void show_failure(const QStringList& lines);
    void show_verdict(verdict_t verdict, const QString& title, const QString& detail);
    void set_busy(bool busy);
    void Label8_Click();
    void prepare_report_folder();
    bool accept_drag(QDropEvent* event);
    void accept_drop(QDropEvent* event);

    settings_t settings_;
    hooks_t hooks_;
    bool busy_ = false;
    bool cancelled_ = false;
    bool cursor_overridden_ = false;
    verdict_t verdict_ = verdict_t::idle;
    QString path_;                // the path handed to the running analyzer
    QPointer<QProcess> process_;  // the running analyzer
    QByteArray errors_;           // what it wrote to standard error, cut at a limit
    bool revoked_ = false;        // the report names a revoked signer
    QByteArray json_;             // the follow-up run's JSON Lines, cut at a limit
};

}  // namespace viewer
