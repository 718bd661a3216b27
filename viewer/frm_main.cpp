#include "viewer/frm_main.hpp"

#include "viewer/icons.hpp"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <tuple>
#include <utility>

namespace viewer {

namespace {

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

}  // namespace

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

std::unique_ptr<QMessageBox> make_message_box(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    return box;
}

QString plain_tool_tip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped();
}

hooks_t default_hooks()
{
    hooks_t hooks;
    hooks.message_box = [](QMessageBox::Icon icon, const QString& title, const QString& text) {
        make_message_box(icon, title, text)->exec();
    };
    hooks.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    hooks.choose_file = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QObject::tr("Open"), QString(),
                                            QObject::tr("Windows programs (*.exe *.dll *.ocx)"));
    };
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
    connect(btnCancel, &QPushButton::clicked, this, &frmMain::cancel_analysis);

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
    lblSignerCaption = make_label(this, "lblSignerCaption", tr("Signer:"));
    lblSigner = make_label(this, "lblSigner", {}, new elided_label_t(this));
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
    connect(Label8, &link_label_t::clicked, this, &frmMain::open_web_address);

    build_menu();
    build_layout();
    connect(&analyzer_, &analyzer_process_t::finished, this, &frmMain::analysis_ended);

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
    // Closing the window ends an analysis that still runs (analyzer_'s
    // destructor): nobody would read its outputs.
    analyzer_.disconnect(this);
    if (cursor_overridden_)
        QGuiApplication::restoreOverrideCursor();
}

void frmMain::build_menu()
{
    // File > Open beside the drop, for those who would rather browse.
    menuBar = new QMenuBar(this);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    // The desktop's own menu font, not the window's footnote size.
    menuBar->setFont(QApplication::font());
    QMenu* file = menuBar->addMenu(tr("&File"));
    actOpen = file->addAction(tr("&Open…"));
    actOpen->setObjectName(QStringLiteral("actOpen"));
    actOpen->setShortcut(QKeySequence::Open);
    // The shortcut works wherever the focus is in the window.
    actOpen->setShortcutContext(Qt::WindowShortcut);
    addAction(actOpen);
    connect(actOpen, &QAction::triggered, this, &frmMain::choose_and_open_file);
    QAction* quit = file->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::WindowShortcut);
    addAction(quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);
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
    grid->setMenuBar(menuBar);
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
    // The signer, the path and the reason may be long: they take the right
    // column too.
    add_row(row++, lblSignerCaption, nullptr, lblSigner, 2);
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
    for (QLabel* label :
         {lblValid, lblFullHashValid, lblSignersValid, lblHashMapValid, lblPacker, lblTimestamp,
          static_cast<QLabel*>(lblSigner), static_cast<QLabel*>(lblPath), static_cast<QLabel*>(lblError)}) {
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
    lblVerdictDetail->setToolTip(plain_tool_tip(detail));
    bandVerdict->setAccessibleName(detail.isEmpty() ? title : title + QLatin1String(": ") + detail);
}

bool frmMain::open_command_line_file(const QString& file)
{
    if (file.isEmpty()) {
        hooks_.message_box(QMessageBox::Information, tr("File not found"),
                           tr("Please provide a file for analyze in a command line. Or just drag and "
                              "drop any exe/dll/ocx file to this tool."));
        return false;
    }
    analyze_file(file);
    return true;
}

void frmMain::analyze_file(QString path)
{
    // One analysis at a time: the output files are shared.
    if (busy_)
        return;
    clear_results();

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

    // An earlier run's outputs must never be shown for this file.
    prepare_output_folders();
    QFile::remove(settings_.report);
    if (!settings_.json_lines.isEmpty())
        QFile::remove(settings_.json_lines);

    start_analyzer(path);
}

void frmMain::prepare_output_folders()
{
    for (const QString& output : {settings_.report, settings_.json_lines}) {
        if (output.isEmpty())
            continue;
        const QString folder = QFileInfo(output).absolutePath();
        QDir().mkpath(folder);
        // The outputs name the files the user looks at: owner only.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

void frmMain::set_busy(bool busy)
{
    busy_ = busy;
    btnCancel->setVisible(busy);
    btnCancel->setEnabled(busy);
    actOpen->setEnabled(!busy);
    if (busy && !cursor_overridden_) {
        // Busy, not wait: the window still answers, and Cancel can be clicked.
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        cursor_overridden_ = true;
    } else if (!busy && cursor_overridden_) {
        QGuiApplication::restoreOverrideCursor();
        cursor_overridden_ = false;
    }
}

void frmMain::start_analyzer(const QString& path)
{
    path_ = path;
    lblPath->setText(visible_text(path));
    lblPath->setToolTip(plain_tool_tip(lblPath->text()));
    set_busy(true);
    show_verdict(verdict_t::busy, tr("Analysing %1…").arg(visible_text(QFileInfo(path).fileName())), {});
    analyzer_.start(settings_, path);
}

void frmMain::cancel_analysis()
{
    if (!analyzer_.running())
        return;
    btnCancel->setEnabled(false);
    // finished() follows and ends the busy state.
    analyzer_.cancel();
}

void frmMain::analysis_ended(const analyzer_outcome_t& outcome)
{
    using end_t = analyzer_outcome_t::end_t;
    const QString name = visible_text(QFileInfo(path_).fileName());
    QStringList errors;
    for (const QString& line : QString::fromUtf8(outcome.errors).split(QLatin1Char('\n')))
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
    switch (outcome.end) {
    case end_t::cancelled:
        show_verdict(verdict_t::cancelled, tr("CANCELLED"), tr("The analysis of %1 was stopped").arg(name));
        break;
    case end_t::failed_to_start:
        show_failure({tr("The analyzer %1 could not be started: %2.")
                          .arg(visible_text(QDir::toNativeSeparators(settings_.analyzer)), outcome.start_error)});
        break;
    case end_t::crashed: show_failure(QStringList{tr("The analyzer ended abnormally.")} + errors); break;
    case end_t::completed:
        if (outcome.exit_code != 0) {
            // Its report then holds no result (an empty root at most): the
            // reason is what it wrote to standard error.
            if (errors.isEmpty())
                errors << tr("The analyzer ended with exit code %1.").arg(outcome.exit_code);
            show_failure(errors);
        } else {
            show_report();
        }
        break;
    }
    busy_ = false;
    emit analysis_finished();
}

void frmMain::show_failure(const QStringList& lines)
{
    show_verdict(verdict_t::failed, tr("ANALYSIS FAILED"), lines.value(0));
    lblError->setText(lines.join(QLatin1Char(' ')));
    lblError->setToolTip(plain_tool_tip(lines.join(QLatin1Char('\n'))));
    lblErrorCaption->show();
    lblError->show();
    hooks_.message_box(QMessageBox::Critical, QCoreApplication::applicationName(),
                       tr("%1 could not be analysed.").arg(visible_text(QDir::toNativeSeparators(path_)))
                           + QLatin1String("\n\n") + lines.join(QLatin1Char('\n')));
}

void frmMain::show_error_row(const QString& text)
{
    lblError->setText(visible_text(text));
    lblError->setToolTip(plain_tool_tip(lblError->text()));
    lblErrorCaption->show();
    lblError->show();
}

void frmMain::show_report()
{
    const report_t report = read_report(settings_.report, settings_.json_lines, path_);
    // The report as it is, also when it does not parse.
    txtData->setText(report.text);
    if (!report.error.isEmpty()) {
        show_verdict(verdict_t::no_result, tr("NO RESULT"), tr("The analyzer's report cannot be read"));
        show_error_row(report.error);
        hooks_.message_box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), report.error);
        return;
    }
    show_summary(report);
    show_labels(report);
    show_signer(report);
    if (report.revocation)
        show_revocation(*report.revocation);
}

void frmMain::show_labels(const report_t& report)
{
    const std::pair<QLabel*, const QString*> labels[] = {{lblValid, &report.valid},
                                                         {lblFullHashValid, &report.full_hash_valid},
                                                         {lblSignersValid, &report.signers_valid},
                                                         {lblHashMapValid, &report.hash_map_valid},
                                                         {lblPacker, &report.packer}};
    for (const auto& [label, text] : labels)
        label->setText(*text);
    lblPacker->setToolTip(plain_tool_tip(lblPacker->text()));
    // Each verdict's icon follows the word shown beside it.
    const std::pair<QLabel*, QLabel*> icons[] = {{lblValid, icoValid},
                                                 {lblFullHashValid, icoFullHashValid},
                                                 {lblSignersValid, icoSignersValid},
                                                 {lblHashMapValid, icoHashMapValid}};
    for (const auto& [label, icon] : icons)
        set_role(icon, role_of(label->text()));
    // A revoked licence is the one signer failure an analyst acts on by
    // itself, so the row names it; the JSON line adds since when
    // (show_revocation()).
    if (report.revoked)
        lblSignersValid->setText(tr("Revoked"));
}

void frmMain::show_signer(const report_t& report)
{
    const QString user = visible_text(report.user_names.join(QLatin1String(", ")));
    const QString spv = visible_text(report.spv_names.join(QLatin1String(", ")));
    QString text;
    if (!user.isEmpty() && !spv.isEmpty())
        text = tr("%1 (User), %2 (SPV)").arg(user, spv);
    else if (!user.isEmpty())
        text = tr("%1 (User)").arg(user);
    else if (!spv.isEmpty())
        text = tr("%1 (SPV)").arg(spv);
    lblSigner->setText(text);
    lblSigner->setToolTip(plain_tool_tip(text));
}

void frmMain::show_revocation(const revocation_t& revocation)
{
    if (revocation.for_ever) {
        // Listed without a time: no time stamp can save the file.
        lblSignersValid->setText(tr("Revoked (for ever)"));
    } else {
        const QDateTime at = QDateTime::fromString(revocation.time, Qt::ISODate);
        lblSignersValid->setText(tr("Revoked since %1")
                                     .arg(at.isValid()
                                              ? at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                                              : visible_text(revocation.time)));
    }
    QString tip = revocation.root  ? tr("The root certificate is revoked")
                  : revocation.spv ? tr("The SPV certificate is revoked")
                                   : tr("The User certificate is revoked");
    if (!revocation.reason.isEmpty())
        tip += QLatin1String(" (") + visible_text(revocation.reason) + QLatin1Char(')');
    if (!revocation.source.isEmpty())
        tip += tr(" by %1").arg(visible_text(QDir::toNativeSeparators(revocation.source)));
    lblSignersValid->setToolTip(plain_tool_tip(tip + QLatin1Char('.')));
}

void frmMain::show_summary(const report_t& report)
{
    if (report.entries == 0) {
        show_verdict(verdict_t::no_result, tr("NO RESULT"), tr("The analyzer's report names no file"));
        return;
    }
    QStringList failed;
    for (const check_t check : report.failed)
        switch (check) {
        case check_t::full_hash: failed << tr("Full Hash"); break;
        case check_t::signers:
            // Not the file's fault: the analyzer had nothing to check the
            // signers against, and the user can set that up.
            failed << (report.no_signers_root ? tr("Signers (no trusted signers' root is configured)") : tr("Signers"));
            break;
        case check_t::hash_map: failed << tr("Hash Map"); break;
        case check_t::timestamp: failed << tr("Time Stamp"); break;
        }

    if (report.has_taggant) {
        if (!report.has_timestamp) {
            lblTimestamp->setText(tr("none"));
        } else {
            const QString value = visible_text(report.timestamp);
            lblTimestamp->setText((report.timestamp_valid ? tr("valid") : tr("invalid"))
                                  + (value.isEmpty() ? QString() : QLatin1String(", ") + value));
            set_role(icoTimestamp, report.timestamp_valid ? role_t::pass : role_t::fail);
        }
        if (!report.validation_error.isEmpty())
            show_error_row(report.validation_error);
    }

    if (report.entries > 1) {
        show_verdict(verdict_t::several, tr("SEVERAL FILES"),
                     tr("%1 files were analysed: the rows show the last one").arg(report.entries));
    } else if (!report.valid_pe) {
        show_verdict(verdict_t::not_pe, tr("NOT A PE"), tr("The file is not a Windows PE image"));
    } else if (!report.has_taggant) {
        show_verdict(verdict_t::no_taggant, tr("NO TAGGANT"), tr("The PE image carries no taggant"));
    } else if (report.taggant_valid && failed.isEmpty()) {
        show_verdict(verdict_t::valid, tr("VALID"), tr("Every check passed"));
    } else {
        // A "valid" beside a failed check is not trusted: the band never says
        // more than every row says.
        show_verdict(verdict_t::invalid, tr("INVALID"),
                     failed.isEmpty() ? tr("The taggant did not verify")
                                      : tr("Failed: %1").arg(failed.join(QLatin1String(", "))));
    }
}

void frmMain::open_dropped_file(const QList<QUrl>& urls)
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
    analyze_file(path);
}

void frmMain::choose_and_open_file()
{
    if (busy_ || !hooks_.choose_file)
        return;
    const QString path = hooks_.choose_file(this);
    if (!path.isEmpty())
        open_chosen_file(path);
}

void frmMain::open_chosen_file(const QString& path) { open_dropped_file({QUrl::fromLocalFile(path)}); }

void frmMain::open_web_address() { hooks_.open_url(QUrl(Label8->text(), QUrl::StrictMode)); }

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
    QTimer::singleShot(0, this, [this, urls] { open_dropped_file(urls); });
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
