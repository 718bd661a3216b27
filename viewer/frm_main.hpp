// Lumaview's only window: runs the analyzer on one file and shows its verdicts
// beside the whole XML report.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QDropEvent;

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

    frmMain(settings_t settings, hooks_t hooks, QWidget* parent = nullptr);

    // Start-up with the program's arguments (without the program name).
    // Returns false when the program is to end at once: no file was given and
    // the user has been told so.
    bool Form_Load(const QStringList& arguments);

    // Clears the window, runs the analyzer on `path` and shows its report.
    void AnalyzeFile(QString path);

    // A drop onto the window or the text box: the first dropped file, if its
    // name ends in exe, dll or ocx.
    void Form_OLEDragDrop(const QList<QUrl>& urls);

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

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ExecCmd(const QString& path);
    void ParseXmlDocument();
    void Label8_Click();
    void prepare_report_folder();
    void accept_drop(QDropEvent* event);

    settings_t settings_;
    hooks_t hooks_;
    bool busy_ = false;
};

}  // namespace viewer
