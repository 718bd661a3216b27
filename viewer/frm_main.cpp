#include "viewer/frm_main.hpp"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QDomDocument>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

#include <cmath>
#include <utility>

namespace viewer {

namespace {

// The window was laid out in twips (1/1440 inch); at 96 dpi 15 twips make a
// pixel. Sizes that do not divide evenly are rounded to the nearest pixel.
int twips(int value) { return static_cast<int>(std::lround(value / 15.0)); }

QRect twips_rect(int left, int top, int width, int height) {
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

constexpr int client_width_twips = 10635;
constexpr int client_height_twips = 8715;

QFont calibri() {
    // Where Calibri itself is not installed, fontconfig's metric aliases map it
    // to Carlito (fonts-crosextra-carlito), which keeps every caption's width;
    // without either, Qt quietly takes its usual substitute.
    QFont font(QStringLiteral("Calibri"));
    font.setPointSize(12);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

QLabel* make_label(QWidget* parent, const char* name, const QString& caption, QRect geometry,
                   QLabel* label = nullptr) {
    if (!label) label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setText(caption);
    label->setGeometry(geometry);
    label->setFont(calibri());
    // Captions start at the top left and wrap inside their box ("Other Info:"
    // takes two lines).
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QIcon window_icon() {
    // Drawn here rather than loaded, so that the program needs no image
    // plugin; it matches lumaview.svg, the icon installed for the desktop.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    QPainterPath tag;
    tag.moveTo(14, 20);
    tag.lineTo(38, 20);
    tag.lineTo(52, 32);
    tag.lineTo(38, 44);
    tag.lineTo(14, 44);
    tag.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(tag);
    QPen check(QColor(0x1f, 0x5f, 0xa8), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(check);
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(QPolygonF({QPointF(20, 32), QPointF(26, 38), QPointF(37, 26)}));
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

settings_t default_settings() {
    settings_t settings;
    const QString folder = QCoreApplication::applicationDirPath();
    settings.analyzer = QDir(folder).filePath(QStringLiteral("taggant"));
    settings.working_directory = folder;
    // The viewer's own folder is not writable in a system-wide install, so the
    // report goes to the user's cache folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty()) settings.report = QDir(cache).filePath(QStringLiteral("taggant.xml"));
    return settings;
}

void setup_application() {
    QCoreApplication::setApplicationName(QStringLiteral("Lumaview"));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvane Software"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.00"));
    // The display name is left unset on purpose: it then reads "Lumaview" (the
    // application name), whereas setting it makes Qt append " - Lumaview" to
    // the native title and the caption would no longer read exactly
    // "Lumaview - Halvane Software".
    QGuiApplication::setDesktopFileName(QStringLiteral("lumaview"));
    QGuiApplication::setWindowIcon(window_icon());
}

hooks_t default_hooks() {
    hooks_t hooks;
    hooks.message_box = [](QMessageBox::Icon icon, const QString& title, const QString& text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok);
        box.exec();
    };
    hooks.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return hooks;
}

void link_label_t::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void text_box_t::setText(const QString& text) {
    text_ = text;
    // QTextDocument takes a lone CR as a line break of its own, so CR LF would
    // show every line followed by an empty one.
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(lines);
}

frmMain::frmMain(settings_t settings, hooks_t hooks, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(caption));
    setFixedSize(twips(client_width_twips), twips(client_height_twips));
    setAcceptDrops(true);
    // The window's default font, which only Label4 keeps: the desktop's
    // family at 8 points, the size the layout was drawn for, so that the
    // credit line fits its box (at the usual 9 or 10 points it is cut off).
    QFont window_font = QApplication::font();
    window_font.setPointSize(8);
    setFont(window_font);

    // Created in tab order: the focus chain follows creation order, and the
    // setTabOrder() calls below pin it.
    Label1 = make_label(this, "Label1", tr("Valid:"), twips_rect(240, 240, 1335, 375));
    lblValid = make_label(this, "lblValid", {}, twips_rect(1920, 240, 3972, 252));
    lblFullHashValid = make_label(this, "lblFullHashValid", {}, twips_rect(1920, 600, 3972, 252));
    Label3 = make_label(this, "Label3", tr("Full Hash:"), twips_rect(240, 600, 1455, 375));
    lblSignersValid = make_label(this, "lblSignersValid", {}, twips_rect(1920, 960, 3972, 252));
    Label5 = make_label(this, "Label5", tr("Signers:"), twips_rect(240, 960, 1335, 375));
    lblHashMapValid = make_label(this, "lblHashMapValid", {}, twips_rect(1920, 1320, 3972, 252));
    Label7 = make_label(this, "Label7", tr("Hash Map:"), twips_rect(240, 1320, 1335, 375));
    Label2 = make_label(this, "Label2", tr("Packer:"), twips_rect(240, 1680, 1335, 375));
    lblPacker = make_label(this, "lblPacker", {}, twips_rect(1920, 1680, 3972, 252));
    lblOther = make_label(this, "lblOther", tr("Other Info:"), twips_rect(240, 2400, 855, 735));

    txtData = new text_box_t(this);
    txtData->setObjectName(QStringLiteral("txtData"));
    txtData->setGeometry(twips_rect(1200, 2160, 9132, 6132));
    txtData->setFont(calibri());
    txtData->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtData->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtData->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The box shows the report; typing into it would only make it lie.
    txtData->setReadOnly(true);
    txtData->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    txtData->viewport()->setAcceptDrops(true);
    txtData->viewport()->installEventFilter(this);

    Label4 = new QLabel(this);
    Label4->setObjectName(QStringLiteral("Label4"));
    Label4->setText(tr("Information parsed using taggan analyzer by Corvane"));
    Label4->setGeometry(twips_rect(6000, 8400, 4455, 255));  // the window's default font
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label6 = make_label(this, "Label6",
                        tr("This tool is free, sponsored by Halvane Software. We build software "
                           "protection and file analysis tools for security teams."),
                        twips_rect(6240, 120, 4095, 1335));

    Label8 = new link_label_t(this);
    make_label(this, "Label8", QString::fromLatin1(web_address), twips_rect(6240, 1680, 4095, 375), Label8);
    QPalette link = Label8->palette();
    link.setColor(QPalette::WindowText, QColor(0, 0, 255));
    Label8->setPalette(link);
    Label8->setCursor(Qt::PointingHandCursor);
    connect(Label8, &link_label_t::clicked, this, &frmMain::Label8_Click);

    QWidget* const order[] = {Label1, lblValid, lblFullHashValid, Label3, lblSignersValid,
                              Label5, lblHashMapValid, Label7, Label2, lblPacker,
                              lblOther, txtData, Label4, Label6, Label8};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

bool frmMain::Form_Load(const QStringList& arguments) {
    // The command line is taken as one string, the arguments joined by single
    // spaces, so that an unquoted path with spaces still arrives whole.
    const QString command_line = arguments.join(QLatin1Char(' '));
    if (command_line.isEmpty()) {
        hooks_.message_box(QMessageBox::Information, tr("File not found"),
                           tr("Please provide a file for analyze in a command line. Or just drag and "
                              "drop any exe/dll/ocx file to this tool."));
        return false;
    }
    AnalyzeFile(command_line);
    return true;
}

void frmMain::AnalyzeFile(QString path) {
    // A message box runs an event loop of its own, where another drop could
    // arrive: one analysis at a time.
    if (busy_) return;
    struct busy_guard_t {
        bool& busy;
        ~busy_guard_t() { busy = false; }
    } guard{busy_ = true};

    for (QLabel* label : {lblValid, lblFullHashValid, lblSignersValid, lblHashMapValid, lblPacker})
        label->clear();
    txtData->setText({});

    // A quoted path (the form a drop and a quoted command line take) loses its
    // first and last characters; a leading quote alone is part of the name.
    if (path.endsWith(QLatin1Char('"'))) path = path.size() >= 2 ? path.mid(1, path.size() - 2) : QString();
    if (path.isEmpty()) return;

    // The analyzer runs in the viewer's folder, so a path given relative to
    // the folder the user started the viewer from is made absolute here; it
    // also keeps a name that begins with "-" from being read as an option.
    // Otherwise the path passes on unchanged: no code-page conversion applies.
    path = QDir::current().absoluteFilePath(path);

    // An earlier run's report must never be shown for this file.
    prepare_report_folder();
    QFile::remove(settings_.report);

    ExecCmd(path);
    ParseXmlDocument();

    QFile report(settings_.report);
    if (report.open(QIODevice::ReadOnly)) {
        QString text = QString::fromUtf8(report.readAll());
        text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        txtData->setText(text);
    }
}

void frmMain::prepare_report_folder() {
    if (settings_.report.isEmpty()) return;
    const QString folder = QFileInfo(settings_.report).absolutePath();
    QDir().mkpath(folder);
    // The report names the files the user looks at: owner only.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void frmMain::ExecCmd(const QString& path) {
    // The analyzer gets its arguments as a vector, never through a shell or a
    // joined command line: a quote in a file name cannot add options.
    QProcess process;
    process.setProgram(settings_.analyzer);
    process.setArguments({QStringLiteral("-p"), QStringLiteral("-c"), QStringLiteral("-t"), QStringLiteral("-i"),
                          path, QStringLiteral("-r"), settings_.report});
    process.setWorkingDirectory(settings_.working_directory);
    // The analyzer's console output is not read: it goes where the viewer's goes.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // The report is created by the child: owner-only from its first byte.
    process.setChildProcessModifier([] { ::umask(077); });

    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    process.start();
    // No time limit. When the analyzer could not be started this returns at
    // once, and the report is missing.
    process.waitForFinished(-1);
    QGuiApplication::restoreOverrideCursor();
}

void frmMain::ParseXmlDocument() {
    QDomDocument document;
    QString reason;
    QFile file(settings_.report);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = tr("The report %1 cannot be read: %2.")
                     .arg(QDir::toNativeSeparators(settings_.report), file.errorString());
    } else {
        int line = 0;
        int column = 0;
        if (!document.setContent(&file, &reason, &line, &column))
            reason = tr("%1 (line %2, column %3)").arg(reason).arg(line).arg(column);
        else
            reason.clear();
    }
    if (!reason.isEmpty()) {
        hooks_.message_box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), reason);
        return;
    }

    const auto children = [](const QDomElement& parent, const QString& name) {
        QList<QDomElement> found;
        for (QDomElement e = parent.firstChildElement(name); !e.isNull(); e = e.nextSiblingElement(name))
            found.append(e);
        return found;
    };
    // "/entries/entry/taggant"
    QList<QDomElement> taggants;
    const QDomElement root = document.documentElement();
    if (root.tagName() == QLatin1String("entries"))
        for (const QDomElement& entry : children(root, QStringLiteral("entry")))
            taggants += children(entry, QStringLiteral("taggant"));

    // Filling stops at the first selected node that lacks a child: that label
    // and every one after it keep their empty captions.
    QString name, major, minor, build;
    const auto read = [](const QDomElement& node, const char* child, QString& text) {
        const QDomElement element = node.firstChildElement(QString::fromLatin1(child));
        if (element.isNull()) return false;
        text = element.text();
        return true;
    };
    for (const QDomElement& taggant : taggants)
        for (const QDomElement& packer : children(taggant, QStringLiteral("packerInfo"))) {
            if (!read(packer, "name", name) || !read(packer, "versionMajor", major) ||
                !read(packer, "versionMinor", minor) || !read(packer, "versionBuild", build))
                return;
            lblPacker->setText(name + QLatin1String(" v") + major + QLatin1Char('.') + minor + QLatin1Char('.') +
                               build);
        }

    const std::pair<const char*, QLabel*> verdicts[] = {{"valid", lblValid},
                                                        {"fullHashValid", lblFullHashValid},
                                                        {"signersValid", lblSignersValid},
                                                        {"hashMapValid", lblHashMapValid}};
    for (const QDomElement& taggant : taggants)
        for (const auto& [child, label] : verdicts) {
            QString text;
            if (!read(taggant, child, text)) return;
            label->setText(text);
        }
}

void frmMain::Form_OLEDragDrop(const QList<QUrl>& urls) {
    if (urls.isEmpty()) return;
    QString path = urls.first().toLocalFile();
    if (path.isEmpty()) return;
    // Only the last three letters count: "xdll" passes, ".exe.txt" does not.
    const QString tail = path.right(3).toLower();
    if (tail != QLatin1String("exe") && tail != QLatin1String("dll") && tail != QLatin1String("ocx")) return;
    if (!path.endsWith(QLatin1Char('"'))) path = QLatin1Char('"') + path + QLatin1Char('"');
    AnalyzeFile(path);
}

void frmMain::Label8_Click() { hooks_.open_url(QUrl(Label8->text(), QUrl::StrictMode)); }

void frmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void frmMain::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void frmMain::dropEvent(QDropEvent* event) { accept_drop(event); }

void frmMain::accept_drop(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    // The analysis runs after the drop has been answered: the program the
    // file came from is not kept waiting for the analyzer.
    const QList<QUrl> urls = event->mimeData()->urls();
    QTimer::singleShot(0, this, [this, urls] { Form_OLEDragDrop(urls); });
}

bool frmMain::eventFilter(QObject* watched, QEvent* event) {
    // txtData_OLEDragDrop: a drop onto the text box is a drop onto the window,
    // and is never inserted as text.
    if (watched == txtData->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (drag->mimeData()->hasUrls())
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            accept_drop(static_cast<QDropEvent*>(event));
            return true;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace viewer
