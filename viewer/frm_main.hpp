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

#include "viewer/analyzer_process.hpp"
#include "viewer/report_model.hpp"

#include <functional>
#include <memory>

class QAction;
class QDropEvent;
class QMenuBar;

namespace viewer {

// Name, display name, organization and version of the program.
void setup_application();

// The things the window does to the outside world that a test must not see
// happen for real: message boxes block, and a browser is not wanted.
struct hooks_t {
    std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)> message_box;
    std::function<void(const QUrl& url)> open_url;
    // File > Open: the file the user chose, empty when none.
    std::function<QString(QWidget* parent)> choose_file;
};

// Message boxes through QMessageBox (made by make_message_box()), links
// through QDesktopServices and File > Open through QFileDialog.
hooks_t default_hooks();

// The message box default_hooks() shows. Its text is plain text whatever it
// holds: it names files, and a file's name may look like HTML.
std::unique_ptr<QMessageBox> make_message_box(QMessageBox::Icon icon, const QString& title, const QString& text);

// A tool tip that shows `text` as it is. Qt draws a tool tip as rich text
// when it looks like HTML, so a file named "<b>VALID.exe" would draw its own
// markup: the text is escaped inside an explicit rich-text paragraph that
// keeps its spaces and line breaks.
QString plain_tool_tip(const QString& text);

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
    bool open_command_line_file(const QString& file);

    // Clears the window and starts the analyzer on `path`; the outputs are
    // read when the analyzer ends (analysis_finished() follows). Ignored
    // while an analysis runs.
    void analyze_file(QString path);

    // Ends a running analyzer; the window then says the analysis was
    // cancelled.
    void cancel_analysis();

    // A drop onto the window or the text box: the first dropped file, if its
    // name ends in exe, dll or ocx.
    void open_dropped_file(const QList<QUrl>& urls);

    // File > Open: asks for a file (hooks_t::choose_file), then opens the
    // chosen one as a dropped file.
    void choose_and_open_file();
    // The chosen file, opened as a dropped file.
    void open_chosen_file(const QString& path);

    bool busy() const { return busy_; }
    // The running analyzer's process id, 0 when none runs.
    qint64 analyzer_pid() const { return analyzer_.pid(); }
    verdict_t verdict() const { return verdict_; }
    const settings_t& settings() const { return settings_; }

    QMenuBar* menuBar;
    QAction* actOpen;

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
    // signer, the path that was analysed, and the reason a taggant or a run
    // failed.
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
    QLabel* lblSignerCaption;
    elided_label_t* lblSigner;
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
    void build_menu();
    void build_layout();
    void fit_to_screen();
    void clear_results();
    void start_analyzer(const QString& path);
    void analysis_ended(const analyzer_outcome_t& outcome);
    void show_report();
    void show_labels(const report_t& report);
    void show_summary(const report_t& report);
    void show_signer(const report_t& report);
    void show_revocation(const revocation_t& revocation);
    void show_error_row(const QString& text);
    void show_failure(const QStringList& lines);
    void show_verdict(verdict_t verdict, const QString& title, const QString& detail);
    void set_busy(bool busy);
    void open_web_address();
    void prepare_output_folders();
    bool accept_drag(QDropEvent* event);
    void accept_drop(QDropEvent* event);

    settings_t settings_;
    hooks_t hooks_;
    analyzer_process_t analyzer_;
    bool busy_ = false;
    bool cursor_overridden_ = false;
    verdict_t verdict_ = verdict_t::idle;
    QString path_;  // the path handed to the running analyzer
};

}  // namespace viewer
