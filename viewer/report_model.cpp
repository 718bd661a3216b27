#include "viewer/report_model.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <utility>

namespace viewer {

namespace {

// One file's JSON Lines object is a few KiB and a folder's run writes one
// per file: more than this is not an answer to read.
constexpr qint64 json_limit = 16 * 1024 * 1024;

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

// The five labels as the window has always filled them: every selected node
// in turn overwrites them, and filling stops at the first node that lacks a
// child, so that label and every one after it keep their empty captions.
void fill_labels(report_t& report, const QList<QDomElement>& taggants)
{
    const auto read = [](const QDomElement& node, const char* child, QString& text) {
        const QDomElement element = node.firstChildElement(QString::fromLatin1(child));
        if (element.isNull())
            return false;
        text = element.text();
        return true;
    };
    QString name, major, minor, build;
    for (const QDomElement& taggant : taggants)
        for (const QDomElement& packer : child_elements(taggant, QStringLiteral("packerInfo"))) {
            if (!read(packer, "name", name) || !read(packer, "versionMajor", major)
                || !read(packer, "versionMinor", minor) || !read(packer, "versionBuild", build))
                return;
            report.packer = name + QLatin1String(" v") + major + QLatin1Char('.') + minor + QLatin1Char('.') + build;
        }
    const std::pair<const char*, QString*> verdicts[] = {{"valid", &report.valid},
                                                         {"fullHashValid", &report.full_hash_valid},
                                                         {"signersValid", &report.signers_valid},
                                                         {"hashMapValid", &report.hash_map_valid}};
    for (const QDomElement& taggant : taggants)
        for (const auto& [child, text] : verdicts)
            if (!read(taggant, child, *text))
                return;
}

void fill_summary(report_t& report, const QList<QDomElement>& entries)
{
    report.entries = int(entries.size());
    if (entries.isEmpty())
        return;
    // The summary speaks of the last entry, as the labels do.
    const QDomElement entry = entries.last();
    report.valid_pe = child_text(entry, "validPE") == QLatin1String("True");
    const QDomElement taggant = entry.lastChildElement(QStringLiteral("taggant"));
    if (taggant.isNull())
        return;
    report.has_taggant = true;
    report.taggant_valid = child_text(taggant, "valid") == QLatin1String("True");

    const std::pair<const char*, check_t> checks[] = {
        {"fullHashValid", check_t::full_hash}, {"signersValid", check_t::signers}, {"hashMapValid", check_t::hash_map}};
    for (const auto& [child, check] : checks)
        if (child_text(taggant, child) == QLatin1String("False"))
            report.failed << check;

    const QDomElement stamp = taggant.firstChildElement(QStringLiteral("timestamp"));
    if (!stamp.isNull()) {
        report.has_timestamp = true;
        // Anything but "True" is no trusted time.
        report.timestamp_valid = child_text(stamp, "valid") == QLatin1String("True");
        report.timestamp = child_text(stamp, "value");
        if (!report.timestamp_valid)
            report.failed << check_t::timestamp;
    }

    report.validation_error = taggant.firstChildElement(QStringLiteral("certificates"))
                                  .firstChildElement(QStringLiteral("validationError"))
                                  .text();
}

std::optional<revocation_t> read_revocation(const QJsonObject& taggant)
{
    const QJsonObject revoked = taggant.value(QLatin1String("revoked")).toObject();
    if (revoked.isEmpty())
        return std::nullopt;
    revocation_t revocation;
    const QJsonValue time = revoked.value(QLatin1String("time"));
    if (time.isNull())
        revocation.for_ever = true;
    else if (time.isString())
        revocation.time = time.toString();
    else
        return std::nullopt;
    const QString certificate = revoked.value(QLatin1String("certificate")).toString();
    revocation.spv = certificate == QLatin1String("spv");
    revocation.root = certificate == QLatin1String("root");
    revocation.reason = revoked.value(QLatin1String("reason")).toString();
    revocation.source = revoked.value(QLatin1String("source")).toString();
    return revocation;
}

QStringList subject_names(const QJsonObject& taggant, const char* certificate)
{
    return common_names(
        taggant.value(QLatin1String(certificate)).toObject().value(QLatin1String("subject")).toString());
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

QStringList common_names(const QString& subject)
{
    // The analyzer separates attributes with "," and the parts of a
    // multi-valued name with "+", and escapes neither inside a value: an
    // attribute starts only where a separator is followed by a name and "=".
    static const QRegularExpression start(QStringLiteral("(?:^|[,+])([A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\\.[0-9]+)+)="));
    QStringList names;
    QRegularExpressionMatchIterator it = start.globalMatch(subject);
    if (!it.hasNext())
        return names;
    QRegularExpressionMatch match = it.next();
    while (true) {
        const bool more = it.hasNext();
        const QRegularExpressionMatch next = more ? it.next() : QRegularExpressionMatch();
        if (match.captured(1) == QLatin1String("commonName") || match.captured(1) == QLatin1String("CN")) {
            const qsizetype end = more ? next.capturedStart(0) : subject.size();
            names << subject.mid(match.capturedEnd(0), end - match.capturedEnd(0));
        }
        if (!more)
            break;
        match = next;
    }
    return names;
}

report_t parse_report(const QByteArray& xml)
{
    report_t report;
    QDomDocument document;
    QString reason;
    int line = 0;
    int column = 0;
    if (!document.setContent(xml, &reason, &line, &column)) {
        report.error =
            QCoreApplication::translate("report", "%1 (line %2, column %3)").arg(reason).arg(line).arg(column);
        return report;
    }
    // "/entries/entry/taggant"
    QList<QDomElement> entries;
    QList<QDomElement> taggants;
    const QDomElement root = document.documentElement();
    if (root.tagName() == QLatin1String("entries"))
        entries = child_elements(root, QStringLiteral("entry"));
    for (const QDomElement& entry : entries)
        taggants += child_elements(entry, QStringLiteral("taggant"));
    fill_labels(report, taggants);
    fill_summary(report, entries);
    return report;
}

void add_json_lines(report_t& report, const QByteArray& json_lines, const QString& analysed)
{
    // One object per entry, in the report's order: the last entry's is the
    // line of the same number. Lines that do not match the report in number
    // belong to no run of this report.
    QList<QByteArray> lines = json_lines.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (report.entries == 0 || lines.size() != report.entries)
        return;
    const QJsonObject entry = QJsonDocument::fromJson(lines.last()).object();
    // For one file the line must name it. A name that is not valid UTF-8
    // comes back with replacement characters (and its bytes in path_hex): it
    // cannot be compared, and there is only the one file.
    if (report.entries == 1 && !entry.contains(QLatin1String("path_hex"))
        && entry.value(QLatin1String("path")).toString() != analysed)
        return;
    const QJsonObject taggant = entry.value(QLatin1String("taggant")).toObject();
    report.user_names = subject_names(taggant, "user");
    report.spv_names = subject_names(taggant, "spv");
    // Why the signers failed comes from the reason's id, never from the
    // validation error's text, which the crypto library words and may
    // reword. Both read the signers' verdict the Signers row shows: an id
    // beside passed signers names nothing.
    if (report.signers_valid == QLatin1String("False")) {
        const QString id = taggant.value(QLatin1String("reason_id")).toString();
        report.revoked = id == QLatin1String("signers.revoked");
        report.no_signers_root = id == QLatin1String("signers.no_root");
    }
    if (report.revoked)
        report.revocation = read_revocation(taggant);
}

report_t read_report(const QString& report_path, const QString& json_path, const QString& analysed)
{
    QFile file(report_path);
    if (!file.open(QIODevice::ReadOnly)) {
        report_t report;
        report.error = QCoreApplication::translate("report", "The report %1 cannot be read: %2.")
                           .arg(QDir::toNativeSeparators(report_path), file.errorString());
        return report;
    }
    const QByteArray xml = file.readAll();
    report_t report = parse_report(xml);
    report.text = QString::fromUtf8(xml);
    report.text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    if (!report.error.isEmpty())
        return report;

    QFile json(json_path);
    if (!json_path.isEmpty() && json.open(QIODevice::ReadOnly) && json.size() <= json_limit)
        add_json_lines(report, json.readAll(), analysed);
    return report;
}

}  // namespace viewer
