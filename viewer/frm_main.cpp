#include "viewer/frm_main.hpp"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDomDocument>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

namespace viewer {

namespace {

// Fills that keep white text and glyphs above a 4.5:1 contrast, so they read
// the same under a light or a dark theme. Green and red alone are a poor pair
// for many colour-blind users: the icon (check, cross, ...) and the word
// always come with them.
constexpr QRgb pass_colour = 0x1a7f37;
constexpr QRgb fail_colour = 0xb3261e;
constexpr QRgb neutral_colour = 0x57606a;
constexpr QRgb warning_colour = 0x8a5a00;
constexpr QRgb busy_colour = 0x0550ae;

// Standard error is shown, not logged: a runaway analyzer must not fill the
// viewer's memory.
constexpr qsizetype error_limit = 16 * 1024;
// One file's JSON Lines object is a few KiB; more is not an answer to read.
constexpr qsizetype json_limit = 256 * 1024;

// The row icons' roles, read by people through the shape and by tests and
// screen readers through the property and the accessible name.
enum class role_t { none, pass, fail, warn, busy };

const char* role_name(role_t role)
{
    switch (role) {
    case role_t::pass: return "pass";
    case role_t::fail: return "fail";
    case role_t::warn: return "warn";
    case role_t::busy: return "busy";
    case role_t::none: break;
    }
    return "none";
}

QFont calibri(int points = 12, QFont::Weight weight = QFont::Normal)
{
    // Where Calibri itself is not installed, fontconfig's metric aliases map it
    // to Carlito (fonts-crosextra-carlito), which keeps every caption's width;
    // without either, Qt quietly takes its usual substitute.
    QFont font(QStringLiteral("Calibri"));
    font.setPointSize(points);
    font.setWeight(weight);
    font.setItalic(false);
    return font;
}

template <class label_t = QLabel>
label_t* make_label(QWidget* parent, const char* name, const QString& caption, label_t* label = nullptr)
{
    if (!label)
        label = new label_t(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setText(caption);
    label->setFont(calibri());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The glyph of a role, drawn in `pen` inside `box`.
void draw_glyph(QPainter& painter, role_t role, const QRectF& box, const QColor& pen_colour)
{
    const qreal s = box.width();
    QPen pen(pen_colour, s * 0.14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    switch (role) {
    case role_t::pass: painter.drawPolyline(QPolygonF({at(0.28, 0.52), at(0.44, 0.68), at(0.73, 0.36)})); break;
    case role_t::fail:
        painter.drawLine(at(0.33, 0.33), at(0.67, 0.67));
        painter.drawLine(at(0.67, 0.33), at(0.33, 0.67));
        break;
    case role_t::warn:
        painter.drawLine(at(0.5, 0.27), at(0.5, 0.56));
        painter.drawPoint(at(0.5, 0.73));
        break;
    case role_t::busy:
        for (qreal x : {0.3, 0.5, 0.7})
            painter.drawPoint(at(x, 0.5));
        break;
    case role_t::none: painter.drawLine(at(0.3, 0.5), at(0.7, 0.5)); break;
    }
}

QColor role_colour(role_t role)
{
    switch (role) {
    case role_t::pass: return QColor(pass_colour);
    case role_t::fail: return QColor(fail_colour);
    case role_t::warn: return QColor(warning_colour);
    case role_t::busy: return QColor(busy_colour);
    case role_t::none: break;
    }
    return QColor(neutral_colour);
}

// A row's icon: the glyph in white on a disc of the role's colour, which
// stands out on a light and on a dark window alike.
QPixmap row_icon(role_t role, int size, qreal ratio)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(role_colour(role));
    const QRectF box(0.5, 0.5, size - 1.0, size - 1.0);
    painter.drawEllipse(box);
    draw_glyph(painter, role, box, Qt::white);
    return pixmap;
}

// The band's icon: a white ring and glyph, the band itself being coloured.
QPixmap band_icon(role_t role, int size, qreal ratio)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(size * 0.06, size * 0.06, size * 0.88, size * 0.88);
    painter.setPen(QPen(Qt::white, size * 0.09));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);
    draw_glyph(painter, role, box, Qt::white);
    return pixmap;
}

void set_role(QLabel* icon, role_t role)
{
    icon->setProperty("role", QString::fromLatin1(role_name(role)));
    if (role == role_t::none) {
        icon->clear();
        icon->setAccessibleName({});
        return;
    }
    const int size = icon->fontMetrics().height() - 2;
    icon->setPixmap(row_icon(role, size, icon->devicePixelRatioF()));
    icon->setAccessibleName(role == role_t::pass   ? QObject::tr("passed")
                            : role == role_t::fail ? QObject::tr("failed")
                                                   : QString::fromLatin1(role_name(role)));
}

// "True" and "False" exactly, as the analyzer writes booleans; anything else
// is no verdict at all.
role_t role_of(const QString& text)
{
    if (text == QLatin1String("True"))
        return role_t::pass;
    if (text == QLatin1String("False"))
        return role_t::fail;
    return role_t::none;
}

QIcon window_icon()
{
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

QList<QDomElement> child_elements(const QDomElement& parent, const QString& name)
{
    QList<QDomElement> found;
    for (QDomElement e = parent.firstChildElement(name); !e.isNull(); e = e.nextSiblingElement(name))
        found.append(e);
    return found;
}

QString child_text(const QDomElement& parent, const char* name)
{
    return parent.firstChildElement(QString::fromLatin1(name)).text();
}

}  // namespace

const char* verdict_name(verdict_t verdict)
{
    switch (verdict) {
    case verdict_t::idle: return "idle";
    case verdict_t::busy: return "busy";
    case verdict_t::valid: return "valid";
    case verdict_t::invalid: return "invalid";
    case verdict_t::no_taggant: return "no-taggant";
    case verdict_t::not_pe: return "not-pe";
    case verdict_t::several: return "several";
    case verdict_t::no_result: return "no-result";
    case verdict_t::failed: return "failed";
    case verdict_t::cancelled: return "cancelled";
    }
    return "idle";
}

QString visible_text(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0);
        const bool layout =
            u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x2028 && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
        if (control)
            shown += QLatin1String("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else if (layout)
            shown += QLatin1String("\\u") + QString::number(u, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

settings_t default_settings()
{
    settings_t settings;
    const QString folder = QCoreApplication::applicationDirPath();
    settings.analyzer = QDir(folder).filePath(QStringLiteral("taggant"));
    settings.working_directory = folder;
    // The viewer's own folder is not writable in a system-wide install, so the
    // report goes to the user's cache folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty())
        settings.report = QDir(cache).filePath(QStringLiteral("taggant.xml"));
    return settings;
}

void setup_application()
{
    QCoreApplication::setApplicationName(QStringLiteral("Lumaview"));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvane Software"));
    // The release's own number, so that --version and a bug report name the
    // build a user runs.
    QCoreApplication::setApplicationVersion(QStringLiteral(LUMAVIEW_VERSION));
    // The display name is left unset on purpose: it then reads "Lumaview" (the
    // application name), whereas setting it makes Qt append " - Lumaview" to
    // the native title and the caption would no longer read exactly
    // "Lumaview - Halvane Software".
    QGuiApplication::setDesktopFileName(QStringLiteral("lumaview"));
    QGuiApplication::setWindowIcon(window_icon());
}

hooks_t default_hooks()
{
    hooks_t hooks;
    hooks.message_box = [](QMessageBox::Icon icon, const QString& title, const QString& text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok);
        box.exec();
    };
    hooks.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return hooks;
}

void link_label_t::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

QSize elided_label_t::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return QSize(metrics.horizontalAdvance(QStringLiteral("MMMM…")) + margins.left() + margins.right(),
                 metrics.height() + margins.top() + margins.bottom());
}

void elided_label_t::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect room = contentsRect();
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(room, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width()));
}

void text_box_t::setText(const QString& text)
{
    text_ = text;
    // QTextDocument takes a lone CR as a line break of its own, so CR LF would
    // show every line followed by an empty one.
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(lines);
}

frmMain::frmMain(settings_t settings, hooks_t hooks, QWidget* parent)
    : QWidget(parent),
      settings_(std::move(settings)),
      hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(caption));
    setAcceptDrops(true);
    // The window's default font, which only Label4 keeps: the desktop's
    // family at 8 points, so that the credit line stays a footnote.
    QFont window_font = QApplication::font();
    window_font.setPointSize(8);
    setFont(window_font);

    // The overall verdict comes first and stands out: a coloured band with an
    // icon and a word, and the Cancel button while the analyzer runs.
    bandVerdict = new QFrame(this);
    bandVerdict->setObjectName(QStringLiteral("bandVerdict"));
    bandVerdict->setAutoFillBackground(true);
    icoVerdict = new QLabel(bandVerdict);
    icoVerdict->setObjectName(QStringLiteral("icoVerdict"));
    lblVerdict = make_label(bandVerdict, "lblVerdict", {}, new elided_label_t(bandVerdict));
    lblVerdict->setFont(calibri(15, QFont::Bold));
    lblVerdictDetail = make_label(bandVerdict, "lblVerdictDetail", {}, new elided_label_t(bandVerdict));
    lblVerdictDetail->setFont(calibri(11));
    btnCancel = new QPushButton(tr("Cancel"), bandVerdict);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setCursor(Qt::ArrowCursor);
    btnCancel->hide();
    connect(btnCancel, &QPushButton::clicked, this, &frmMain::Cancel);

    const auto icon = [this](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        label->setFont(calibri());
        const int size = label->fontMetrics().height();
        label->setFixedSize(size, size);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };

    Label1 = make_label(this, "Label1", tr("Valid:"));
    icoValid = icon("icoValid");
    lblValid = make_label(this, "lblValid", {});
    icoFullHashValid = icon("icoFullHashValid");
    lblFullHashValid = make_label(this, "lblFullHashValid", {});
    Label3 = make_label(this, "Label3", tr("Full Hash:"));
    icoSignersValid = icon("icoSignersValid");
    lblSignersValid = make_label(this, "lblSignersValid", {});
    Label5 = make_label(this, "Label5", tr("Signers:"));
    icoHashMapValid = icon("icoHashMapValid");
    lblHashMapValid = make_label(this, "lblHashMapValid", {});
    Label7 = make_label(this, "Label7", tr("Hash Map:"));
    lblTimestampCaption = make_label(this, "lblTimestampCaption", tr("Time Stamp:"));
    icoTimestamp = icon("icoTimestamp");
    lblTimestamp = make_label(this, "lblTimestamp", {});
    Label2 = make_label(this, "Label2", tr("Packer:"));
    lblPacker = make_label(this, "lblPacker", {}, new elided_label_t(this));
    lblPathCaption = make_label(this, "lblPathCaption", tr("File:"));
    lblPath = make_label(this, "lblPath", {}, new elided_label_t(this));
    lblErrorCaption = make_label(this, "lblErrorCaption", tr("Error:"));
    lblError = make_label(this, "lblError", {}, new elided_label_t(this));
    lblOther = make_label(this, "lblOther", tr("Other Info:"));
    lblOther->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblOther->setWordWrap(true);

    txtData = new text_box_t(this);
    txtData->setObjectName(QStringLiteral("txtData"));
    txtData->setFont(calibri());
    txtData->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtData->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtData->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The box shows the report; typing into it would only make it lie.
    txtData->setReadOnly(true);
    txtData->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    txtData->viewport()->setAcceptDrops(true);
    txtData->viewport()->installEventFilter(this);
    // Three lines at least, however small the screen; any room beyond the
    // rows goes to the report.
    txtData->setMinimumHeight(txtData->fontMetrics().lineSpacing() * 3 + 2 * txtData->frameWidth() + 8);

    Label4 = new QLabel(this);
    Label4->setObjectName(QStringLiteral("Label4"));
    Label4->setText(tr("Information parsed using taggan analyzer by Corvane"));
    Label4->setAlignment(Qt::AlignRight | Qt::AlignVCenter);  // the window's default font

    Label6 = make_label(this, "Label6",
                        tr("This tool is free, sponsored by Halvane Software. We build software "
                           "protection and file analysis tools for security teams."));
    Label6->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label6->setWordWrap(true);

    Label8 = new link_label_t(this);
    make_label(this, "Label8", QString::fromLatin1(web_address), Label8);
    // A link blue that a dark theme can still show: the palette's own.
    QPalette link = Label8->palette();
    link.setColor(QPalette::WindowText, link.color(QPalette::Link));
    Label8->setPalette(link);
    Label8->setCursor(Qt::PointingHandCursor);
    connect(Label8, &link_label_t::clicked, this, &frmMain::Label8_Click);

    build_layout();

    QWidget* const order[] = {Label1,          lblValid, lblFullHashValid, Label3,    lblSignersValid, Label5,
                              lblHashMapValid, Label7,   Label2,           lblPacker, lblOther,        txtData,
                              Label4,          Label6,   Label8,           btnCancel};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    clear_results();
    show_verdict(verdict_t::idle, tr("NO FILE"), tr("Drop an .exe, .dll or .ocx file here"));
    fit_to_screen();
}

frmMain::~frmMain()
{
    // Closing the window ends an analysis that still runs: nobody would
    // read its report.
    if (process_) {
        process_->disconnect(this);
        end_analyzer(*process_);
        if (!process_->waitForFinished(analyzer_grace_ms)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    if (cursor_overridden_)
        QGuiApplication::restoreOverrideCursor();
}

void frmMain::build_layout()
{
    auto* band = new QHBoxLayout(bandVerdict);
    band->setContentsMargins(10, 5, 6, 5);
    band->setSpacing(10);
    const int icon_size = lblVerdict->fontMetrics().height();
    icoVerdict->setFixedSize(icon_size, icon_size);
    band->addWidget(icoVerdict);
    band->addWidget(lblVerdict);
    band->addWidget(lblVerdictDetail, 1);
    band->addWidget(btnCancel);
    // The word never gives way to the detail: it is the verdict.
    lblVerdict->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    lblVerdictDetail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // Columns: caption, icon, value, and the sponsor's note at the right.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 10, 12, 6);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(3);
    grid->addWidget(bandVerdict, 0, 0, 1, 4);
    grid->setRowMinimumHeight(0, icon_size + 10);
    grid->setRowMinimumHeight(1, 3);  // a little air between the band and the rows

    const std::tuple<QLabel*, QLabel*, QLabel*> rows[] = {
        {Label1, icoValid, lblValid},
        {Label3, icoFullHashValid, lblFullHashValid},
        {Label5, icoSignersValid, lblSignersValid},
        {Label7, icoHashMapValid, lblHashMapValid},
        {lblTimestampCaption, icoTimestamp, lblTimestamp},
        {Label2, nullptr, lblPacker},
    };
    // Every row one line high, with or without its icon and text, so that
    // the rows stand evenly whatever the report held.
    const int line = std::max(lblValid->fontMetrics().height(), icoValid->height()) + 2;
    const auto add_row = [&](int row, QLabel* row_caption, QLabel* icon, QLabel* value, int value_columns) {
        grid->addWidget(row_caption, row, 0);
        if (icon)
            grid->addWidget(icon, row, 1);
        grid->addWidget(value, row, 2, 1, value_columns);
        row_caption->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row_caption->setFixedHeight(line);
        value->setFixedHeight(line);
    };
    int row = 2;
    for (const auto& [row_caption, icon, value] : rows)
        add_row(row++, row_caption, icon, value, 1);
    // The sponsor's note beside the first five rows, the address beside the
    // packer, as in the window's first design.
    grid->addWidget(Label6, 2, 3, 5, 1);
    grid->addWidget(Label8, 7, 3);
    Label6->setMinimumWidth(Label6->fontMetrics().averageCharWidth() * 20);
    // The path and the reason may be long: they take the right column too.
    add_row(row++, lblPathCaption, nullptr, lblPath, 2);
    add_row(row++, lblErrorCaption, nullptr, lblError, 2);

    grid->addWidget(lblOther, row, 0);
    grid->addWidget(txtData, row, 1, 1, 3);
    grid->setRowStretch(row++, 1);
    grid->addWidget(Label4, row, 0, 1, 4);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(3, 1);
}

void frmMain::fit_to_screen()
{
    // The first size of the design; on a small or highly scaled screen the
    // window shrinks to it (never below what the rows need), so that nothing
    // is out of reach.
    QSize size(first_width, first_height);
    if (const QScreen* where = screen())
        size = size.boundedTo(where->availableGeometry().size());
    resize(size.expandedTo(minimumSizeHint()));
}

void frmMain::clear_results()
{
    for (QLabel* label : {lblValid, lblFullHashValid, lblSignersValid, lblHashMapValid, lblPacker, lblTimestamp,
                          static_cast<QLabel*>(lblPath), static_cast<QLabel*>(lblError)}) {
        label->clear();
        label->setToolTip({});
    }
    for (QLabel* icon : {icoValid, icoFullHashValid, icoSignersValid, icoHashMapValid, icoTimestamp})
        set_role(icon, role_t::none);
    lblErrorCaption->hide();
    lblError->hide();
    txtData->setText({});
}

void frmMain::show_verdict(verdict_t verdict, const QString& title, const QString& detail)
{
    verdict_ = verdict;
    // Green and red only for what the taggant says; amber when no result
    // came; grey for what is neither good nor bad.
    role_t role = role_t::none;
    QRgb fill = neutral_colour;
    switch (verdict) {
    case verdict_t::valid: role = role_t::pass, fill = pass_colour; break;
    case verdict_t::invalid: role = role_t::fail, fill = fail_colour; break;
    case verdict_t::busy: role = role_t::busy, fill = busy_colour; break;
    case verdict_t::no_result:
    case verdict_t::failed: role = role_t::warn, fill = warning_colour; break;
    case verdict_t::not_pe: role = role_t::warn; break;
    case verdict_t::idle:
    case verdict_t::no_taggant:
    case verdict_t::several:
    case verdict_t::cancelled: break;
    }
    QPalette palette = bandVerdict->palette();
    palette.setColor(QPalette::Window, QColor(fill));
    palette.setColor(QPalette::WindowText, Qt::white);
    bandVerdict->setPalette(palette);
    bandVerdict->setProperty("verdict", QString::fromLatin1(verdict_name(verdict)));
    icoVerdict->setProperty("role", QString::fromLatin1(role_name(role)));
    icoVerdict->setPixmap(band_icon(role, icoVerdict->width(), icoVerdict->devicePixelRatioF()));
    lblVerdict->setText(title);
    lblVerdictDetail->setText(detail);
    lblVerdictDetail->setToolTip(detail);
    bandVerdict->setAccessibleName(detail.isEmpty() ? title : title + QLatin1String(": ") + detail);
}

bool frmMain::Form_Load(const QString& file)
{
    if (file.isEmpty()) {
        hooks_.message_box(QMessageBox::Information, tr("File not found"),
                           tr("Please provide a file for analyze in a command line. Or just drag and "
                              "drop any exe/dll/ocx file to this tool."));
        return false;
    }
    AnalyzeFile(file);
    return true;
}

void frmMain::AnalyzeFile(QString path)
{
    // One analysis at a time: the report file is shared.
    if (busy_)
        return;
    clear_results();
    revoked_ = false;

    // A quoted path (the form a drop takes) loses its first and last
    // characters; a leading quote alone is part of the name.
    if (path.endsWith(QLatin1Char('"')))
        path = path.size() >= 2 ? path.mid(1, path.size() - 2) : QString();
    if (path.isEmpty()) {
        show_verdict(verdict_t::idle, tr("NO FILE"), tr("Drop an .exe, .dll or .ocx file here"));
        return;
    }

    // The analyzer runs in the viewer's folder, so a path given relative to
    // the folder the user started the viewer from is made absolute here; it
    // also keeps a name that begins with "-" from being read as an option.
    // Otherwise the path passes on unchanged: no code-page conversion applies.
    path = QDir::current().absoluteFilePath(path);

    // An earlier run's report must never be shown for this file.
    prepare_report_folder();
    QFile::remove(settings_.report);

    ExecCmd(path);
}

void frmMain::prepare_report_folder()
{
    if (settings_.report.isEmpty())
        return;
    const QString folder = QFileInfo(settings_.report).absolutePath();
    QDir().mkpath(folder);
    // The report names the files the user looks at: owner only.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

qint64 frmMain::analyzer_pid() const { return process_ ? process_->processId() : 0; }

void frmMain::set_busy(bool busy)
{
    busy_ = busy;
    btnCancel->setVisible(busy);
    btnCancel->setEnabled(busy);
    if (busy && !cursor_overridden_) {
        // Busy, not wait: the window still answers, and Cancel can be clicked.
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        cursor_overridden_ = true;
    } else if (!busy && cursor_overridden_) {
        QGuiApplication::restoreOverrideCursor();
        cursor_overridden_ = false;
    }
}

void frmMain::ExecCmd(const QString& path)
{
    path_ = path;
    lblPath->setText(visible_text(path));
    lblPath->setToolTip(lblPath->text());
    cancelled_ = false;
    errors_.clear();

    // The analyzer gets its arguments as a vector, never through a shell or a
    // joined command line: a quote in a file name cannot add options.
    auto* process = new QProcess(this);
    process_ = process;
    process->setProgram(settings_.analyzer);
    process->setArguments({QStringLiteral("-p"), QStringLiteral("-c"), QStringLiteral("-t"), QStringLiteral("-i"), path,
                           QStringLiteral("-r"), settings_.report});
    process->setWorkingDirectory(settings_.working_directory);
    // Its console report goes where the viewer's output goes; its errors are
    // read, to be shown when it fails.
    process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process->setStandardInputFile(QProcess::nullDevice());
    // The report is created by the child: owner-only from its first byte.
    process->setChildProcessModifier([] { ::umask(077); });

    connect(process, &QProcess::readyReadStandardError, this, [this, process] { read_errors(*process); });
    connect(process, &QProcess::finished, this, &frmMain::analyzer_ended);
    // A program that cannot be started sends no finished().
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            analyzer_ended();
    });

    set_busy(true);
    show_verdict(verdict_t::busy, tr("Analysing %1…").arg(visible_text(QFileInfo(path).fileName())), {});
    process->start();
}

void frmMain::read_errors(QProcess& process)
{
    const QByteArray chunk = process.readAllStandardError();
    // A terminal the viewer was started from still sees the messages.
    std::fwrite(chunk.constData(), 1, static_cast<std::size_t>(chunk.size()), stderr);
    if (errors_.size() < error_limit)
        errors_ += chunk.left(error_limit - errors_.size());
}

void frmMain::Cancel()
{
    if (!process_ || cancelled_)
        return;
    cancelled_ = true;
    btnCancel->setEnabled(false);
    // finished() follows and ends the busy state.
    end_analyzer(*process_);
}

void frmMain::end_analyzer(QProcess& process)
{
    // SIGTERM first: the analyzer then removes the temporary file of its
    // report before it exits. SIGKILL follows for one that does not end.
    process.terminate();
    QTimer::singleShot(analyzer_grace_ms, &process, [p = QPointer<QProcess>(&process)] {
        if (p && p->state() != QProcess::NotRunning)
            p->kill();
    });
}

void frmMain::analyzer_ended()
{
    QProcess* const process = process_;
    if (!process)
        return;
    process_ = nullptr;
    read_errors(*process);
    process->disconnect(this);
    process->deleteLater();

    const QString name = visible_text(QFileInfo(path_).fileName());
    QStringList errors;
    for (const QString& line : QString::fromUtf8(errors_).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            errors << visible_text(line.trimmed());
    // A message box of a screen's height at most.
    constexpr qsizetype line_limit = 20;
    if (errors.size() > line_limit) {
        errors.resize(line_limit);
        errors << QStringLiteral("…");
    }

    // The look of the window is final before any message box opens; busy_
    // stays set until the boxes are closed, so that no analysis starts
    // inside this one.
    set_busy(false);
    busy_ = true;
    if (cancelled_) {
        show_verdict(verdict_t::cancelled, tr("CANCELLED"), tr("The analysis of %1 was stopped").arg(name));
    } else if (process->error() == QProcess::FailedToStart) {
        show_failure({tr("The analyzer %1 could not be started: %2.")
                          .arg(visible_text(QDir::toNativeSeparators(settings_.analyzer)), process->errorString())});
    } else if (process->exitStatus() == QProcess::CrashExit) {
        show_failure(QStringList{tr("The analyzer ended abnormally.")} + errors);
    } else if (process->exitCode() != 0) {
        // Its report then holds no result (an empty root at most): the reason
        // is what it wrote to standard error.
        if (errors.isEmpty())
            errors << tr("The analyzer ended with exit code %1.").arg(process->exitCode());
        show_failure(errors);
    } else {
        ParseXmlDocument();
        QFile report(settings_.report);
        if (report.open(QIODevice::ReadOnly)) {
            QString text = QString::fromUtf8(report.readAll());
            text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
            txtData->setText(text);
        }
        if (revoked_) {
            // The analysis ends with the follow-up run.
            query_revocation();
            return;
        }
    }
    busy_ = false;
    emit analysis_finished();
}

void frmMain::query_revocation()
{
    // The report says only that a signer is revoked; since when is in the
    // analyzer's JSON Lines object. Asking for it takes a second run of the
    // same analyzer on the same file, with the same environment (and so the
    // same TAGGANT_REVOKED); its console output, report and exit status stay
    // as they are. The window shows its verdict meanwhile, and stays busy
    // (Cancel ends the follow-up) until the time is known.
    auto* process = new QProcess(this);
    process_ = process;
    cancelled_ = false;
    json_.clear();
    process->setProgram(settings_.analyzer);
    process->setArguments({QStringLiteral("-i"), path_, QStringLiteral("--json"), QStringLiteral("-")});
    process->setWorkingDirectory(settings_.working_directory);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray chunk = process->readAllStandardOutput();
        if (json_.size() < json_limit)
            json_ += chunk.left(json_limit - json_.size());
    });
    connect(process, &QProcess::finished, this, &frmMain::revocation_query_ended);
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            revocation_query_ended();
    });
    set_busy(true);
    process->start();
}

void frmMain::revocation_query_ended()
{
    QProcess* const process = process_;
    if (!process)
        return;
    process_ = nullptr;
    const QByteArray rest = process->readAllStandardOutput();
    if (json_.size() < json_limit)
        json_ += rest.left(json_limit - json_.size());
    process->disconnect(this);
    process->deleteLater();
    // A follow-up that was cancelled, crashed or could not start leaves the
    // row as the report had it: "Revoked", without a time.
    if (!cancelled_ && process->error() != QProcess::FailedToStart && process->exitStatus() == QProcess::NormalExit)
        show_revocation(json_);
    set_busy(false);
    busy_ = false;
    emit analysis_finished();
}

void frmMain::show_revocation(const QByteArray& json_lines)
{
    // One file was analysed: its object is the first line.
    const QJsonDocument document = QJsonDocument::fromJson(json_lines.left(json_lines.indexOf('\n')));
    const QJsonObject entry = document.object();
    // An answer about another file is none. A name that is not valid UTF-8
    // comes back with replacement characters (and its bytes in path_hex):
    // it cannot be compared, and there is only the one file.
    const QJsonValue path = entry.value(QLatin1String("path"));
    if (!entry.contains(QLatin1String("path_hex")) && path.toString() != path_)
        return;
    const QJsonObject revoked =
        entry.value(QLatin1String("taggant")).toObject().value(QLatin1String("revoked")).toObject();
    if (revoked.isEmpty())
        return;
    const QJsonValue time = revoked.value(QLatin1String("time"));
    if (time.isNull()) {
        // Listed without a time: no time stamp can save the file.
        lblSignersValid->setText(tr("Revoked (for ever)"));
    } else if (time.isString()) {
        const QDateTime at = QDateTime::fromString(time.toString(), Qt::ISODate);
        lblSignersValid->setText(tr("Revoked since %1")
                                     .arg(at.isValid()
                                              ? at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                                              : visible_text(time.toString())));
    } else {
        return;
    }
    const QString certificate = revoked.value(QLatin1String("certificate")).toString();
    const QString reason = revoked.value(QLatin1String("reason")).toString();
    QString tip = certificate == QLatin1String("spv") ? tr("The SPV certificate is revoked")
                                                      : tr("The User certificate is revoked");
    if (!reason.isEmpty())
        tip += QLatin1String(" (") + visible_text(reason) + QLatin1Char(')');
    const QString source = revoked.value(QLatin1String("source")).toString();
    if (!source.isEmpty())
        tip += tr(" by %1").arg(visible_text(QDir::toNativeSeparators(source)));
    lblSignersValid->setToolTip(tip + QLatin1Char('.'));
}

void frmMain::show_failure(const QStringList& lines)
{
    show_verdict(verdict_t::failed, tr("ANALYSIS FAILED"), lines.value(0));
    lblError->setText(lines.join(QLatin1Char(' ')));
    lblError->setToolTip(lines.join(QLatin1Char('\n')));
    lblErrorCaption->show();
    lblError->show();
    hooks_.message_box(QMessageBox::Critical, QCoreApplication::applicationName(),
                       tr("%1 could not be analysed.").arg(visible_text(QDir::toNativeSeparators(path_)))
                           + QLatin1String("\n\n") + lines.join(QLatin1Char('\n')));
}

void frmMain::ParseXmlDocument()
{
    QDomDocument document;
    QString reason;
    QFile file(settings_.report);
    if (!file.open(QIODevice::ReadOnly)) {
        reason =
            tr("The report %1 cannot be read: %2.").arg(QDir::toNativeSeparators(settings_.report), file.errorString());
    } else {
        int line = 0;
        int column = 0;
        if (!document.setContent(&file, &reason, &line, &column))
            reason = tr("%1 (line %2, column %3)").arg(reason).arg(line).arg(column);
        else
            reason.clear();
    }
    if (!reason.isEmpty()) {
        show_verdict(verdict_t::no_result, tr("NO RESULT"), tr("The analyzer's report cannot be read"));
        lblError->setText(visible_text(reason));
        lblError->setToolTip(lblError->text());
        lblErrorCaption->show();
        lblError->show();
        hooks_.message_box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), reason);
        return;
    }
    show_summary(document);

    // "/entries/entry/taggant"
    QList<QDomElement> taggants;
    const QDomElement root = document.documentElement();
    if (root.tagName() == QLatin1String("entries"))
        for (const QDomElement& entry : child_elements(root, QStringLiteral("entry")))
            taggants += child_elements(entry, QStringLiteral("taggant"));

    // Filling stops at the first selected node that lacks a child: that label
    // and every one after it keep their empty captions.
    QString name, major, minor, build;
    const auto read = [](const QDomElement& node, const char* child, QString& text) {
        const QDomElement element = node.firstChildElement(QString::fromLatin1(child));
        if (element.isNull())
            return false;
        text = element.text();
        return true;
    };
    const auto fill = [&] {
        for (const QDomElement& taggant : taggants)
            for (const QDomElement& packer : child_elements(taggant, QStringLiteral("packerInfo"))) {
                if (!read(packer, "name", name) || !read(packer, "versionMajor", major)
                    || !read(packer, "versionMinor", minor) || !read(packer, "versionBuild", build))
                    return;
                lblPacker->setText(name + QLatin1String(" v") + major + QLatin1Char('.') + minor + QLatin1Char('.')
                                   + build);
            }
        const std::pair<const char*, QLabel*> verdicts[] = {{"valid", lblValid},
                                                            {"fullHashValid", lblFullHashValid},
                                                            {"signersValid", lblSignersValid},
                                                            {"hashMapValid", lblHashMapValid}};
        for (const QDomElement& taggant : taggants)
            for (const auto& [child, label] : verdicts) {
                QString text;
                if (!read(taggant, child, text))
                    return;
                label->setText(text);
            }
    };
    fill();
    lblPacker->setToolTip(lblPacker->text());
    // Each verdict's icon follows the word shown beside it.
    const std::pair<QLabel*, QLabel*> icons[] = {{lblValid, icoValid},
                                                 {lblFullHashValid, icoFullHashValid},
                                                 {lblSignersValid, icoSignersValid},
                                                 {lblHashMapValid, icoHashMapValid}};
    for (const auto& [label, icon] : icons)
        set_role(icon, role_of(label->text()));

    // A revoked licence is the one signer failure an analyst acts on by
    // itself, so the row names it. The report carries only the library's text
    // for it; the revocation time comes from a follow-up run (query_revocation()).
    if (!taggants.isEmpty() && lblSignersValid->text() == QLatin1String("False")) {
        const QString error = taggants.last()
                                  .firstChildElement(QStringLiteral("certificates"))
                                  .firstChildElement(QStringLiteral("validationError"))
                                  .text();
        if (error.startsWith(QLatin1String("certificate revoked"))) {
            lblSignersValid->setText(tr("Revoked"));
            revoked_ = true;
        }
    }
}

void frmMain::show_summary(const QDomDocument& document)
{
    const QDomElement root = document.documentElement();
    const QList<QDomElement> entries = root.tagName() == QLatin1String("entries")
                                           ? child_elements(root, QStringLiteral("entry"))
                                           : QList<QDomElement>();
    if (entries.isEmpty()) {
        show_verdict(verdict_t::no_result, tr("NO RESULT"), tr("The analyzer's report names no file"));
        return;
    }
    // The rows show the last entry, as the labels above do.
    const QDomElement entry = entries.last();
    const QDomElement taggant = entry.lastChildElement(QStringLiteral("taggant"));

    QStringList failed;
    const std::pair<const char*, QString> checks[] = {
        {"fullHashValid", tr("Full Hash")}, {"signersValid", tr("Signers")}, {"hashMapValid", tr("Hash Map")}};
    for (const auto& [child, title] : checks)
        if (!taggant.isNull() && child_text(taggant, child) == QLatin1String("False"))
            failed << title;

    if (!taggant.isNull()) {
        const QDomElement stamp = taggant.firstChildElement(QStringLiteral("timestamp"));
        if (stamp.isNull()) {
            lblTimestamp->setText(tr("none"));
        } else {
            // Anything but "True" is no trusted time.
            const bool valid = child_text(stamp, "valid") == QLatin1String("True");
            const QString value = visible_text(child_text(stamp, "value"));
            lblTimestamp->setText((valid ? tr("valid") : tr("invalid"))
                                  + (value.isEmpty() ? QString() : QLatin1String(", ") + value));
            set_role(icoTimestamp, valid ? role_t::pass : role_t::fail);
            if (!valid)
                failed << tr("Time Stamp");
        }
        const QString error = taggant.firstChildElement(QStringLiteral("certificates"))
                                  .firstChildElement(QStringLiteral("validationError"))
                                  .text();
        if (!error.isEmpty()) {
            lblError->setText(visible_text(error));
            lblError->setToolTip(lblError->text());
            lblErrorCaption->show();
            lblError->show();
        }
    }

    if (entries.size() > 1) {
        show_verdict(verdict_t::several, tr("SEVERAL FILES"),
                     tr("%1 files were analysed: the rows show the last one").arg(entries.size()));
    } else if (child_text(entry, "validPE") != QLatin1String("True")) {
        show_verdict(verdict_t::not_pe, tr("NOT A PE"), tr("The file is not a Windows PE image"));
    } else if (taggant.isNull()) {
        show_verdict(verdict_t::no_taggant, tr("NO TAGGANT"), tr("The PE image carries no taggant"));
    } else if (child_text(taggant, "valid") == QLatin1String("True") && failed.isEmpty()) {
        show_verdict(verdict_t::valid, tr("VALID"), tr("Every check passed"));
    } else {
        // A "valid" beside a failed check is not trusted: the band never says
        // more than every row says.
        show_verdict(verdict_t::invalid, tr("INVALID"),
                     failed.isEmpty() ? tr("The taggant did not verify")
                                      : tr("Failed: %1").arg(failed.join(QLatin1String(", "))));
    }
}

void frmMain::Form_OLEDragDrop(const QList<QUrl>& urls)
{
    if (urls.isEmpty())
        return;
    QString path = urls.first().toLocalFile();
    if (path.isEmpty())
        return;
    // Only the last three letters count: "xdll" passes, ".exe.txt" does not.
    const QString tail = path.right(3).toLower();
    if (tail != QLatin1String("exe") && tail != QLatin1String("dll") && tail != QLatin1String("ocx"))
        return;
    if (!path.endsWith(QLatin1Char('"')))
        path = QLatin1Char('"') + path + QLatin1Char('"');
    AnalyzeFile(path);
}

void frmMain::Label8_Click() { hooks_.open_url(QUrl(Label8->text(), QUrl::StrictMode)); }

bool frmMain::accept_drag(QDropEvent* event)
{
    // While the analyzer runs, a drop is refused where the user can see it
    // (the pointer shows "no drop"), rather than queued or lost.
    if (busy_ || !event->mimeData()->hasUrls()) {
        event->ignore();
        return false;
    }
    event->acceptProposedAction();
    return true;
}

void frmMain::dragEnterEvent(QDragEnterEvent* event) { accept_drag(event); }

void frmMain::dragMoveEvent(QDragMoveEvent* event) { accept_drag(event); }

void frmMain::dropEvent(QDropEvent* event) { accept_drop(event); }

void frmMain::accept_drop(QDropEvent* event)
{
    if (!accept_drag(event))
        return;
    // The analysis runs after the drop has been answered: the program the
    // file came from is not kept waiting.
    const QList<QUrl> urls = event->mimeData()->urls();
    QTimer::singleShot(0, this, [this, urls] { Form_OLEDragDrop(urls); });
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    // txtData_OLEDragDrop: a drop onto the text box is a drop onto the window,
    // and is never inserted as text.
    if (watched == txtData->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: accept_drag(static_cast<QDragMoveEvent*>(event)); return true;
        case QEvent::Drop: accept_drop(static_cast<QDropEvent*>(event)); return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace viewer
