/*
 * Renders an analysis report as text for a terminal. Names, paths and certificate text taken from
 * a report pass through console_safe, directly or by way of quoted_path and console_safe_block,
 * before they reach the stream, so that control bytes print as visible escapes. print_entry writes
 * the verdict line first and then the sections its flags ask for, calling the packer and
 * certificate printers. The overloads without a stream forward to the same code with std::cout,
 * and nothing is kept between calls.
 */
#include "report/console_text.hpp"

#include <iostream>
#include <locale>

#include <boost/format.hpp>

#include "core/analysis/text.hpp"

namespace report {

namespace {

using core::analysis::utf8_sequence_length;

// Decimal without grouping whatever the process-wide locale says.
boost::format make_format(const char* text) { return boost::format(text, std::locale::classic()); }

// Where "      Value:    " ends.
constexpr std::size_t extension_value_column = 16;

// Always four characters, so a reader knows where the escape ends whatever follows it. The byte
// 0x9B has the high half 9 and the low half 11, and gives \x9b.
void append_escaped(std::string& out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out += '\\';
    out += 'x';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace

// Walks the text one UTF-8 sequence at a time and copies or escapes each whole, so "a", line feed,
// "b" becomes a\x0ab. Apply it once only: a second pass escapes the backslashes of the first,
// turning \x0a into \x5cx0a.
std::string console_safe(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = core::analysis::utf8_sequence_length(text, i);
        if (length == 0) {
            // Outside any well-formed sequence. A terminal that reads 8-bit
            // controls takes 0x80-0x9F alone as C1 (0x9B is CSI); 0xA0-0xFF
            // alone are printable there.
            if (byte == 0x00 || (byte >= 0x80 && byte <= 0x9F))
                append_escaped(out, byte);
            else
                out += text[i];
            // One byte only, so that the next one is tested as the start of a sequence of its own.
            ++i;
        } else if (length == 1) {
            // The line feed too: a name holding one could print a line that
            // looks like the verdict of another file. The backslash too: it
            // starts every escape, so a name that holds the four characters
            // of one ("\x01") must not print like the byte it stands for.
            if (byte < 0x20 || byte == 0x7F || byte == '\\')
                append_escaped(out, byte);
            else
                out += text[i];
            ++i;
        } else {
            // A C1 control (U+0080-U+009F) in UTF-8: CSI is U+009B.
            const bool c1 = byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            // The choice covers the whole sequence, since escaping only part of it would leave a
            // stray byte in the output. U+009B, bytes C2 9B, prints as \xc2\x9b; U+00A0, bytes C2
            // A0, is copied as it is.
            for (std::size_t k = 0; k < length; ++k) {
                if (c1)
                    append_escaped(out, static_cast<unsigned char>(text[i + k]));
                else
                    out += text[i + k];
            }
            i += length;
        }
    }
    return out;
}

// Keeps line feeds as real line breaks, which console_safe alone would escape, by cleaning each
// line separately. Later lines start with `indent` spaces, so text inside a value cannot begin at
// the left margin like a verdict. The first line gets none, as the caller has already written its
// label.
std::string console_safe_block(const std::string& text, std::size_t indent)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // After a final line feed `start` equals the text's size; substr accepts that position and
        // gives an empty string, so "a" plus a line feed comes back unchanged.
        out += console_safe(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        out += '\n';
        start = end + 1;
        // An empty line cannot pass for anything; leaving it bare keeps
        // values that end in a line break as they printed before.
        if (start < text.size() && text[start] != '\n')
            out.append(indent, ' ');
    }
}

std::string quoted_path(const boost::filesystem::path& path)
{
    // A '"' inside is escaped like a control byte rather than marked with a
    // '&' before it: '&"' still reads as the closing quote, and a name could
    // then carry a second verdict on its own line. '&' stays doubled, as
    // names without '"' have always printed.
    std::string quoted = "\"";
    // Escaping comes first, because console_safe would escape the backslash of a \x22 added here.
    // The name a"b&c prints as "a\x22b&&c", while a name that really holds the characters \x22
    // prints as \x5cx22.
    for (const char c : console_safe(path.string())) {
        if (c == '"') {
            append_escaped(quoted, static_cast<unsigned char>(c));
            continue;
        }
        if (c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void print_packer_info(std::ostream& out, const core::analysis::packer_info_t& packer)
{
    // Boost.Format throws by default when the arguments do not match the directives in number, so
    // the text and the list after it must change together.
    out << make_format("Packer Info:\n    ID:       %d\n    Name:     %s\n"
                       "    Version:  %d.%d.%d\n    Reserved: 0x%x\n")
               % packer.id % console_safe(packer.name) % packer.version_major % packer.version_minor
               % packer.version_build % packer.reserved;
    out << "\n";
}

// Of the flags only output_certificates_verbose matters here: without it the output stops before
// the public key and the extensions.
void print_certificate(std::ostream& out, const std::string& label,
                       const core::analysis::certificate_info_t& certificate, std::uint32_t flags)
{
    out << console_safe(label) << " Certificate:\n";
    out << make_format("  Expired:              %s\n  Version:              %d\n"
                       "  Valid From:           %s\n  Valid To:             %s\n"
                       "  Subject:              %s\n  Issuer:               %s\n"
                       "  Serial Number:        %s\n  Signature Algorithm:  %s\n"
                       "  Signature:            %s\n  Thumbprint Algorithm: %s\n"
                       "  Thumbprint:           %s\n")
               % core::analysis::bool_word(certificate.expired) % certificate.version
               % console_safe(certificate.valid_from) % console_safe(certificate.valid_to)
               % console_safe(certificate.subject) % console_safe(certificate.issuer)
               % console_safe(certificate.serial_number) % console_safe(certificate.signature_algorithm)
               % console_safe(certificate.signature) % console_safe(certificate.thumbprint_algorithm)
               % console_safe(certificate.thumbprint);
    if (!(flags & output_certificates_verbose))
        return;
    const auto& key = certificate.public_key;
    // There is no default case: a key of any other kind prints no key block, and the extensions
    // still follow.
    switch (key.kind) {
    case core::analysis::public_key_kind::rsa:
        out << make_format("  Public Key (RSA):\n    Exponent:   %s\n    Modulus:    %s\n"
                           "    Public Key: %s\n")
                   % console_safe(key.exponent) % console_safe(key.modulus) % console_safe(key.key);
        break;
    case core::analysis::public_key_kind::dsa:
        out << make_format("  Public Key (DSA):\n    Prime:      %s\n    Subprime:   %s\n"
                           "    Generator:  %s\n    Public Key: %s\n")
                   % console_safe(key.prime) % console_safe(key.subprime) % console_safe(key.generator)
                   % console_safe(key.key);
        break;
    case core::analysis::public_key_kind::ec:
        out << make_format("  Public Key (EC):\n    Public Key: %s\n") % console_safe(key.key);
        break;
    }
    // Only the value keeps its line breaks, with later lines aligned under the first at column 16;
    // a line feed in the name is escaped.
    for (const auto& extension : certificate.extensions) {
        out << make_format("  Extension (%s):\n      Critical: %s\n      Value:    %s\n") % console_safe(extension.name)
                   % core::analysis::bool_word(extension.critical)
                   % console_safe_block(extension.value, extension_value_column);
    }
}

// The checks run from the most basic on, and each early return leaves just the verdict line.
// output_minimal wins over the other flags: combined with output_basic it still prints one line.
void print_entry(std::ostream& out, const core::analysis::file_report_t& entry, const boost::filesystem::path& path,
                 std::uint32_t flags)
{
    const std::string quoted = quoted_path(path);
    if (!entry.valid_pe) {
        out << quoted << " [Invalid PE]\n";
        return;
    }
    if (!entry.has_taggant) {
        out << quoted << " [No Taggant]\n";
        return;
    }
    const auto& taggant = entry.taggant;
    out << quoted << " [Taggant " << (taggant.valid ? "VALID" : "INVALID") << "]\n";
    if (flags & output_minimal)
        return;
    if (flags & output_basic) {
        out << "Fullhash Valid: " << core::analysis::bool_word(taggant.full_hash_valid) << "\n";
        out << "Signers Valid: " << core::analysis::bool_word(taggant.signers_valid) << "\n";
        out << "Has Timestamp: " << core::analysis::bool_word(taggant.has_timestamp) << "\n";
        // Validity is printed only for a timestamp that exists, so a missing one does not read as
        // a failed one. The hashmap below follows the same rule.
        if (taggant.has_timestamp) {
            out << "Timestamp Valid: " << core::analysis::bool_word(taggant.timestamp_valid) << "\n";
            out << "Timestamp: " << console_safe(taggant.timestamp) << "\n";
        }
        out << "Has Hashmap: " << core::analysis::bool_word(taggant.has_hash_map) << "\n";
        if (taggant.has_hash_map)
            out << "Hashmap Valid: " << core::analysis::bool_word(taggant.hash_map_valid) << "\n";
    }
    if (flags & output_packer_info)
        print_packer_info(out, taggant.packer);
    // Either bit opens this section, so the verbose bit works alone; the flags are passed on for
    // print_certificate to test it.
    if (flags & (output_certificates | output_certificates_verbose)) {
        if (!taggant.validation_error.empty())
            out << "Validation Error: " << console_safe(taggant.validation_error) << "\n";
        print_certificate(out, "SPV", taggant.spv, flags);
        print_certificate(out, "User", taggant.user, flags);
    }
}

// One line for each warning, since line feeds in the path or the message are escaped; an entry
// without warnings prints nothing.
void print_warnings(std::ostream& out, const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    for (const auto& warning : entry.warnings)
        out << "Warning: " << quoted_path(path) << ": " << console_safe(warning) << "\n";
}

// The result ends with its own line feed, so a caller writes it out as it is.
std::string skipped_warning(const boost::filesystem::path& path, const std::string& reason)
{
    return "Warning: skipped " + quoted_path(path) + ": " + console_safe(reason) + "\n";
}

void print_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path, std::uint32_t flags)
{
    print_entry(std::cout, entry, path, flags);
}

void print_packer_info(const core::analysis::packer_info_t& packer) { print_packer_info(std::cout, packer); }

void print_certificate(const std::string& label, const core::analysis::certificate_info_t& certificate,
                       std::uint32_t flags)
{
    print_certificate(std::cout, label, certificate, flags);
}

}  // namespace report
