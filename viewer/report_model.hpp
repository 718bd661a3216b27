// What one analyzer run said about a file, read from its XML report and its
// JSON Lines: plain values that the window shows, with no widget in sight.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace viewer {

// What the coloured band at the top says. The band carries the name in its
// "verdict" property, an icon whose "role" property tells pass / fail / ...,
// and always a word, so that neither colour alone nor icon alone carries it.
enum class verdict_t { idle, busy, valid, invalid, no_taggant, not_pe, several, no_result, failed, cancelled };
const char* verdict_name(verdict_t verdict);

// A text as it may be shown: control characters, line and paragraph
// separators and bidirectional overrides become visible escapes (\xNN,
// \uNNNN), so that a hostile file name can neither add a line nor turn
// "gpj.exe" into "exe.jpg" on the screen.
QString visible_text(const QString& text);

// A revoked signer, as the JSON line tells it (the XML report says only
// "certificate revoked").
struct revocation_t {
    bool spv = false;       // the SPV certificate is revoked
    bool root = false;      // the root they chain to is revoked; with neither, the User's
    bool for_ever = false;  // listed without a time: no time stamp can save the file
    QString time;           // ISO 8601 as the analyzer wrote it, unless for ever
    QString reason;         // the CRL's reason, empty when it gives none
    QString source;         // the revocation file that listed it
};

// The checks of the taggant's summary, in the order the band names them.
enum class check_t { full_hash, signers, hash_map, timestamp };

struct report_t {
    // Why the XML report could not be read or parsed; empty when it could.
    // Nothing below but `text` is then filled.
    QString error;
    // The whole report with CR LF line breaks, as the text box shows it;
    // empty when there is no report file.
    QString text;

    // The five result labels, filled from the report's nodes in the order
    // the window always used; filling stops at the first missing child, so
    // that label and every later one stay empty.
    QString valid;
    QString full_hash_valid;
    QString signers_valid;
    QString hash_map_valid;
    QString packer;  // name, " v", major, ".", minor, ".", build

    // The summary, from the last entry (the one the labels show).
    int entries = 0;
    bool valid_pe = false;
    bool has_taggant = false;
    bool taggant_valid = false;  // its <valid> says exactly "True"
    QList<check_t> failed;       // the checks that said "False", in order
    bool has_timestamp = false;
    bool timestamp_valid = false;
    QString timestamp;         // the time stamp's time as the report writes it
    QString validation_error;  // the signers' validation error, if any
    // From the JSON line of the same run (its reason_id), when the Signers
    // row says False:
    // the signers failed because the analyzer has no root to check them
    // against: a matter of setup, not of the file;
    bool no_signers_root = false;
    // the signers failed because a certificate is revoked.
    bool revoked = false;

    // From the JSON line of the same run: the common names of the User and
    // SPV certificates' subjects, and the revocation's details.
    QStringList user_names;
    QStringList spv_names;
    std::optional<revocation_t> revocation;
};

// Reads the report and the JSON Lines one run of the analyzer wrote on
// `analysed` (the path it was given). A JSON file that is missing, cut or
// about another file only leaves the JSON's fields empty.
report_t read_report(const QString& report_path, const QString& json_path, const QString& analysed);

// The XML report alone (`error` set when it does not parse).
report_t parse_report(const QByteArray& xml);

// Adds what the JSON Lines say about the report's last entry.
void add_json_lines(report_t& report, const QByteArray& json_lines, const QString& analysed);

// The values of the commonName attributes in a subject as the analyzer
// prints it ("countryName=US,organizationName=Acme,commonName=Acme Signer").
QStringList common_names(const QString& subject);

}  // namespace viewer
