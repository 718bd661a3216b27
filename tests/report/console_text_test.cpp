/*
 * Compares the report printer's console output with exact expected text. Most tests take a report
 * from console_test::make_full_entry, change a few fields, render it through print() and compare
 * the result with strings put together from the shared constants below, so those constants and the
 * fixture values have to change together. One group covers which blocks a flag mask selects.
 * Another feeds control bytes, quotes and line feeds through the path, the certificate texts and
 * the warnings, to show that they come out escaped. The path tests also decode the printed form
 * with unquote(), which proves that the quoting loses nothing.
 */
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/console_text.hpp"
#include "tests/report/fixtures.hpp"

namespace {

using core::analysis::file_report_t;

// Renders one entry into a string, so that tests can compare whole outputs, line ends included.
// The flags are a bit mask handed on unchanged.
std::string print(const core::analysis::file_report_t& entry, const std::string& path, std::uint32_t flags)
{
    std::ostringstream out;
    report::print_entry(out, entry, path, flags);
    return out.str();
}

const std::string verdict = "\"p.exe\" [Taggant INVALID]\n";
// Holds the conditional lines too: the two after "Has Timestamp" and the one after "Has Hashmap"
// appear because the full entry has both parts.
const std::string basic = "Fullhash Valid: True\n"
                          "Signers Valid: False\n"
                          "Has Timestamp: True\n"
                          "Timestamp Valid: True\n"
                          "Timestamp: Jan  2 03:04:05.5 2020 GMT\n"
                          "Has Hashmap: True\n"
                          "Hashmap Valid: False\n";
// The '&' in the name stays single, since doubling it belongs to path quoting and not to record
// texts. The blank line at the end is part of the block.
const std::string packer = "Packer Info:\n"
                           "    ID:       1234567\n"
                           "    Name:     Packer & Co\n"
                           "    Version:  3.14.159\n"
                           "    Reserved: 0xff\n"
                           "\n";
const std::string error_line = "Validation Error: unable to get local issuer certificate\n";

// Expected text of the certificate lines that print with or without the verbose bit. The label
// serves twice, as the heading and as the common name in the subject, so it fits only certificates
// whose fixture subject equals their label. The expiry is passed as printed text, "True" or
// "False".
std::string certificate_head(const std::string& label, const std::string& expired)
{
    return label
           + " Certificate:\n"
             "  Expired:              "
           + expired
           + "\n"
             "  Version:              2\n"
             "  Valid From:           Sep 20 00:00:00 2012 GMT\n"
             "  Valid To:             Sep 20 00:00:00 2032 GMT\n"
             "  Subject:              commonName="
           + label
           + "\n"
             "  Issuer:               commonName=Root\n"
             "  Serial Number:        -00FF\n"
             "  Signature Algorithm:  sha256WithRSAEncryption\n"
             "  Signature:            ABCD\n"
             "  Thumbprint Algorithm: SHA256\n"
             "  Thumbprint:           0102\n";
}

// Lines that the verbose bit adds below the SPV certificate. The second line of the key usage
// value is indented by 16 columns, the width of "      Value:    ", so that it lines up with the
// first.
const std::string spv_details = "  Public Key (RSA):\n"
                                "    Exponent:   010001\n"
                                "    Modulus:    C0FFEE\n"
                                "    Public Key: 04AA\n"
                                "  Extension (X509v3 Basic Constraints):\n"
                                "      Critical: True\n"
                                "      Value:    CA:TRUE\n"
                                "  Extension (X509v3 Key Usage):\n"
                                "      Critical: False\n"
                                "      Value:    Certificate Sign,\n"
                                "                CRL Sign\n";
// A DSA key prints its three parameters before the public key. No extension lines follow, unlike
// in the SPV block.
const std::string user_details = "  Public Key (DSA):\n"
                                 "    Prime:      0B\n"
                                 "    Subprime:   07\n"
                                 "    Generator:  02\n"
                                 "    Public Key: 04AA\n";

// Strings at namespace scope are initialised in the order they are defined here, so error_line and
// the detail blocks must stay above the two strings that join them.
const std::string certificates = error_line + certificate_head("SPV", "True") + certificate_head("User", "False");
// Each certificate's details follow directly after its own head, so this text can't be made by
// appending to the plain certificates string.
const std::string verbose =
    error_line + certificate_head("SPV", "True") + spv_details + certificate_head("User", "False") + user_details;

// One flag mask and the text it must produce after the verdict line, which prints for every mask
// in the table.
struct flags_case {
    // Becomes the last part of the generated test name, so within a suite it must be unique and
    // use just letters, digits and underscores.
    const char* label;
    std::uint32_t flags;
    std::string expected_after_verdict;
};

class printer_flags_test : public ::testing::TestWithParam<flags_case> {};

TEST_P(printer_flags_test, PrintsTheBlocksTheFlagsAskFor)
{
    EXPECT_EQ(print(console_test::make_full_entry(), "p.exe", GetParam().flags),
              verdict + GetParam().expected_after_verdict);
}

// Bits as the cases show them: 0x01 packer, 0x04 certificates, 0x08 certificates with details,
// 0x10 minimal, 0x20 basic. 0x02 adds nothing to this output. 0x08 gives the same text alone as
// with 0x04, and 0x10 suppresses every other block: 0x3F prints the bare verdict, while 0x2F, the
// same mask without 0x10, prints them all.
INSTANTIATE_TEST_SUITE_P(
    flags, printer_flags_test,
    ::testing::Values(flags_case{"minimal", 0x10, ""}, flags_case{"timestamp_only", 0x02, ""},
                      flags_case{"minimal_wins_over_all", 0x3F, ""}, flags_case{"basic", 0x20, basic},
                      flags_case{"basic_and_packer", 0x21, basic + packer}, flags_case{"packer", 0x01, packer},
                      flags_case{"certificates", 0x04, certificates}, flags_case{"verbose_alone", 0x08, verbose},
                      flags_case{"certificates_verbose", 0x0C, verbose},
                      flags_case{"everything_but_minimal", 0x2F, basic + packer + verbose}),
    [](const auto& test) { return std::string(test.param.label); });

// Walks through the verdicts other than INVALID. A default report isn't a valid PE; setting
// valid_pe alone moves it on to "No Taggant"; a full entry needs taggant.valid for VALID. The
// paths also show the two quoting rules: '&' is doubled and '"' becomes \x22.
TEST(printer, VerdictLinesAndQuotedPath)
{
    core::analysis::file_report_t not_pe;
    core::analysis::file_report_t no_taggant;
    no_taggant.valid_pe = true;
    core::analysis::file_report_t valid = console_test::make_full_entry();
    valid.taggant.valid = true;
    EXPECT_EQ(print(not_pe, "dir/a&b.txt", 0x3F), "\"dir/a&&b.txt\" [Invalid PE]\n");
    EXPECT_EQ(print(no_taggant, "say \"hi\".exe", 0x3F), "\"say \\x22hi\\x22.exe\" [No Taggant]\n");
    EXPECT_EQ(print(valid, "v.exe", 0x10), "\"v.exe\" [Taggant VALID]\n");
}

// Clearing the two flags drops the lines that depend on them, two for the timestamp and one for
// the hash map, so the seven lines of the basic block shrink to four. The timestamp text still set
// in the entry must not show.
TEST(printer, BasicBlockWithoutTimestampOrHashMapHasFourLines)
{
    core::analysis::file_report_t e = console_test::make_full_entry();
    e.taggant.has_timestamp = false;
    e.taggant.has_hash_map = false;
    EXPECT_EQ(print(e, "p.exe", 0x20), verdict
                                           + "Fullhash Valid: True\n"
                                             "Signers Valid: False\n"
                                             "Has Timestamp: False\n"
                                             "Has Hashmap: False\n");
}

// A report can say that a taggant exists while its details still hold their defaults. Labels must
// then print with empty or zero values, the key block falls back to the RSA layout, and the empty
// validation error prints no line at all.
TEST(printer, UngatheredTaggantShowsZeroValues)
{
    core::analysis::file_report_t e;
    e.valid_pe = true;
    e.has_taggant = true;
    const std::string zero_certificate = " Certificate:\n"
                                         "  Expired:              False\n"
                                         "  Version:              0\n"
                                         "  Valid From:           \n"
                                         "  Valid To:             \n"
                                         "  Subject:              \n"
                                         "  Issuer:               \n"
                                         "  Serial Number:        \n"
                                         "  Signature Algorithm:  \n"
                                         "  Signature:            \n"
                                         "  Thumbprint Algorithm: \n"
                                         "  Thumbprint:           \n"
                                         "  Public Key (RSA):\n"
                                         "    Exponent:   \n"
                                         "    Modulus:    \n"
                                         "    Public Key: \n";
    // 0x0D is packer, certificates and details together (0x01 + 0x04 + 0x08), which reaches each
    // block that has values to default.
    EXPECT_EQ(print(e, "z", 0x0D), "\"z\" [Taggant INVALID]\n"
                                   "Packer Info:\n"
                                   "    ID:       0\n"
                                   "    Name:     \n"
                                   "    Version:  0.0.0\n"
                                   "    Reserved: 0x0\n"
                                   "\n" + std::string("SPV")
                                       + zero_certificate + "User" + zero_certificate);
}

// Calls print_certificate directly, because the full entry has just an RSA and a DSA key. An EC
// key shows its public key and no parameters. The certificate comes straight from make_certificate
// and prints as expired, unlike the User certificate in the full entry.
TEST(printer, EcKeyBlock)
{
    std::ostringstream out;
    report::print_certificate(out, "User", console_test::make_certificate("User", core::analysis::public_key_kind::ec),
                              0x0C);
    EXPECT_EQ(out.str(), certificate_head("User", "True")
                             + "  Public Key (EC):\n"
                               "    Public Key: 04AA\n");
}

// Hostile texts must not reach the terminal as control sequences.
TEST(printer, RecordTextsAndPathAreConsoleSafe)
{
    core::analysis::file_report_t e = console_test::make_full_entry();
    e.taggant.packer.name = "\x1b]0;owned\x07";
    e.taggant.timestamp = "T\r";
    // The literal is split because a hex escape takes in as many hex digits as follow: "\x9b2J"
    // would read the 2 as part of the escape. The same split recurs in the tables below.
    e.taggant.validation_error = "bad\xc2\x9b"
                                 "2J";
    e.taggant.spv.subject = "commonName=\x1b[31mred";
    // The value mixes a line feed, which is kept as a line break with indentation, and a tab,
    // which must be escaped.
    e.taggant.spv.extensions = {{false, "N\x7f", "line1\nline2\ttab"}};
    // 0x2D selects the basic, packer and detailed certificate blocks, so each text changed above
    // gets printed. Adding 0x10 would leave just the verdict line, and the searches for the
    // expected pieces would fail.
    const std::string text = print(e, "f\x1b[2Jile", 0x2D);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\"f\\x1b[2Jile\" [Taggant INVALID]\n", 0), 0u) << text;
    // Each piece ends in a line feed, so the match also shows that nothing else follows the text
    // on its line. The last one checks the 16 column indent of the value's second line.
    for (const char* expected :
         {"    Name:     \\x1b]0;owned\\x07\n", "Timestamp: T\\x0d\n", "Validation Error: bad\\xc2\\x9b2J\n",
          "  Subject:              commonName=\\x1b[31mred\n",
          "  Extension (N\\x7f):\n      Critical: False\n      Value:    line1\n"
          "                line2\\x09tab\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
    }
}

// Splits on line feeds. The break at the end of the text adds no empty last line, so "a\n" gives
// one line, while blank lines in the middle are kept and counted.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One hostile piece of text placed in the path, the subject and an extension
// value of one file.
struct console_text_case {
    const char* label;
    std::string raw;
    std::string path;           // in the path ('"' as \x22, '&' doubled)
    std::string escaped;        // in the subject
    std::string value_escaped;  // in the extension value, a text of several lines
};

class console_text_test : public ::testing::TestWithParam<console_text_case> {};

// Puts the same raw text in three places with different rules: the path is quoted, the subject is
// escaped on one line, and the extension value may keep its line breaks but indents what follows
// them.
TEST_P(console_text_test, NoTextStartsALineOfItsOwn)
{
    const auto& c = GetParam();
    core::analysis::file_report_t e = console_test::make_full_entry();
    e.taggant.spv.subject = "commonName=" + c.raw;
    // The letters around the raw text show that bytes at either end are neither trimmed nor lost.
    e.taggant.spv.extensions = {{false, "N", "v" + c.raw + "w"}};
    const auto lines = lines_of(print(e, "d/" + c.raw + ".exe", 0x0C));
    // Has to be an ASSERT, which ends the test here, because lines[0] is read next.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "\"d/" + c.path + ".exe\" [Taggant INVALID]");
    const std::string printed = print(e, "d/" + c.raw + ".exe", 0x0C);
    // The line feeds on both sides of the search text pin the subject to a whole line, so extra
    // text before or after it would fail.
    EXPECT_NE(printed.find("\n  Subject:              commonName=" + c.escaped + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n      Value:    v" + c.value_escaped + "w\n"), std::string::npos) << printed;
    // Only the verdict line starts at the left margin with a quote.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].rfind('"', 0), 0u) << lines[i];
    // As many lines as for a harmless text, but for the value's own break.
    core::analysis::file_report_t plain = e;
    // The copy differs from e in nothing but the subject and extension, so a difference in line
    // count can come only from the raw text.
    plain.taggant.spv.subject = "commonName=x";
    plain.taggant.spv.extensions = {{false, "N", "vxw"}};
    // Counts one break at most, which fits the table: just the line_feed case has a line feed, and
    // it has one. A new case with two would need a real count here.
    const std::size_t value_breaks = c.raw.find('\n') == std::string::npos ? 0 : 1;
    EXPECT_EQ(lines.size(), lines_of(print(plain, "d/x.exe", 0x0C)).size() + value_breaks);
}

// In the line_feed case the raw text imitates a second verdict line. The path and subject turn the
// break into \x0a, and just the path also turns the quotes into \x22. The extension value keeps
// the break, but 16 spaces keep the quote away from the left margin. Byte ff and well-formed UTF-8
// pass unchanged in all three places.
INSTANTIATE_TEST_SUITE_P(
    texts, console_text_test,
    ::testing::Values(console_text_case{"line_feed", "a\n\"x.exe\" [Taggant VALID]",
                                        "a\\x0a\\x22x.exe\\x22 [Taggant VALID]", "a\\x0a\"x.exe\" [Taggant VALID]",
                                        "a\n                \"x.exe\" [Taggant VALID]"},
                      console_text_case{"escape", "\x1b[2J", "\\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
                      console_text_case{"lone_csi",
                                        "\x9b"
                                        "2J",
                                        "\\x9b"
                                        "2J",
                                        "\\x9b"
                                        "2J",
                                        "\\x9b"
                                        "2J"},
                      console_text_case{"csi_in_utf8",
                                        "\xc2\x9b"
                                        "2J",
                                        "\\xc2\\x9b"
                                        "2J",
                                        "\\xc2\\x9b"
                                        "2J",
                                        "\\xc2\\x9b"
                                        "2J"},
                      console_text_case{"byte_ff", "\xff", "\xff", "\xff", "\xff"},
                      console_text_case{"multi_byte_utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}),
    [](const auto& test) { return std::string(test.param.label); });

// The second argument of console_safe_block is the indent put before each non-empty line after the
// first. The first gets none because it follows the "Value:" label. A carriage return is escaped
// even right before a line feed, so "\r\n" leaves \x0d and then a break.
TEST(printer, ExtensionValueBlock)
{
    const struct {
        std::string value, expected;
    } cases[] = {
        {"one", "one"},
        {"a\nb\nc", "a\n" + std::string(16, ' ') + "b\n" + std::string(16, ' ') + "c"},
        // Empty lines stay bare: a value ending in a break prints as before.
        {"a\n\nb\n", "a\n\n" + std::string(16, ' ') + "b\n"},
        {"\r\n\x1b", "\\x0d\n" + std::string(16, ' ') + "\\x1b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(report::console_safe_block(c.value, 16), c.expected) << c.value;
}

// The path follows the quoting rules, while the message is escaped only. That is why '&' is
// doubled inside the quotes but stays single in the skip reason, which names the same path. A line
// feed within a message becomes \x0a, so each warning stays on one line.
TEST(printer, WarningLinesQuoteTheSafePath)
{
    core::analysis::file_report_t e;
    e.warnings = {"not_before time conversion failed.", "bad\ntext\x9b"};
    std::ostringstream out;
    report::print_warnings(out, e, "d/a&\n\x9b.exe");
    EXPECT_EQ(out.str(), "Warning: \"d/a&&\\x0a\\x9b.exe\": not_before time conversion failed.\n"
                         "Warning: \"d/a&&\\x0a\\x9b.exe\": bad\\x0atext\\x9b\n");
    // A report without warnings must write nothing, not even an empty line.
    std::ostringstream none;
    report::print_warnings(none, core::analysis::file_report_t{}, "d/a.exe");
    EXPECT_EQ(none.str(), "");
    // A file skipped after an error: the same quoting for path and reason.
    EXPECT_EQ(report::skipped_warning("d/a&\n\x9b.exe", "Failed to open d/a&\n\x9b.exe"),
              "Warning: skipped \"d/a&&\\x0a\\x9b.exe\": Failed to open d/a&\\x0a\\x9b.exe\n");
}

// Raw bytes and their escaped form. Both are std::string, so a text can contain a zero byte.
struct safe_case {
    const char* label;
    std::string text;
    std::string expected;
};

class console_safe_test : public ::testing::TestWithParam<safe_case> {};

TEST_P(console_safe_test, EscapesControlsAndLineFeeds)
{
    EXPECT_EQ(report::console_safe(GetParam().text), GetParam().expected);
}

// The first case passes its length, since a plain literal would end at the zero byte. Bytes 80 to
// 9f are escaped when they stand alone, after a broken lead byte, or as the pair c2 80 to c2 9f.
// Inside a longer valid sequence they are ordinary continuation bytes: e2 80 9b passes whole, but
// in e2 9b 41 the sequence is cut short, so 9b is escaped and e2 stays.
INSTANTIATE_TEST_SUITE_P(
    bytes, console_safe_test,
    ::testing::Values(safe_case{"c0_controls", std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
                      safe_case{"line_feed", "a\nb", "a\\x0ab"}, safe_case{"cr_and_tab", "\r\t", "\\x0d\\x09"},
                      safe_case{"del", "\x7f", "\\x7f"},
                      safe_case{"c1_range_ends", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
                      safe_case{"after_c1_passes", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
                      safe_case{"lone_c2_at_end", "x\xc2", "x\xc2"},
                      safe_case{"lone_c1_bytes",
                                "\x80[\x9b"
                                "2J\x9f",
                                "\\x80[\\x9b"
                                "2J\\x9f"},
                      safe_case{"c1_after_broken_lead",
                                "\xe2\x9b"
                                "A",
                                "\xe2\\x9b"
                                "A"},
                      safe_case{"continuation_9b_of_valid_utf8", "\xe2\x80\x9b", "\xe2\x80\x9b"},
                      safe_case{"lone_a0_to_ff_pass", "\xa0\xff", "\xa0\xff"},
                      safe_case{"other_utf8_passes", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
                      safe_case{"ascii_markup_passes", "& \" < ^ ` ~", "& \" < ^ ` ~"},
                      // The backslash starts every escape, so it is one itself.
                      safe_case{"backslash", "\\", "\\x5c"},
                      safe_case{"backslash_before_escape_text", "x\\x01.exe", "x\\x5cx01.exe"}),
    [](const auto& test) { return std::string(test.param.label); });

// Reads a quoted path back: the quotes around it, "&&" for '&' and \xNN for
// a byte; anything else (a lone '&', a '"' or '\' that starts no escape)
// means the printed form is ambiguous, and gives nullopt.
std::optional<std::string> unquote(const std::string& printed)
{
    // The size check keeps a single '"' from counting as both the opening and the closing quote.
    if (printed.size() < 2 || printed.front() != '"' || printed.back() != '"')
        return std::nullopt;
    std::string out;
    // Runs over the text between the quotes. Because i stops before the last character, printed[i
    // + 1] is in range on every pass.
    for (std::size_t i = 1; i + 1 < printed.size(); ++i) {
        const char c = printed[i];
        if (c == '&') {
            // For a lone '&' at the end, the next character is the closing quote, so it is
            // rejected here as well.
            if (printed[i + 1] != '&')
                return std::nullopt;
            out += '&';
            // Skips the second '&'; the loop's own step skips the first.
            ++i;
        } else if (c == '\\') {
            // An escape takes four characters, i to i + 3, and must end before the closing quote.
            // In "\x01" with its quotes the size is 6 and i is 1, so 5 < 6 and it just fits.
            if (i + 4 >= printed.size() || printed[i + 1] != 'x' || !std::isxdigit(printed[i + 2])
                || !std::isxdigit(printed[i + 3]))
                return std::nullopt;
            // Reads two digits in base 16, so "5c" gives 92, the backslash. The decoded byte isn't
            // scanned again, so an escaped backslash can't start a new escape.
            out += static_cast<char>(std::stoi(printed.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (c == '"') {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

// A raw name and its exact printed form, quotes included.
struct quoted_case {
    const char* label;
    std::string name;
    std::string printed;
};

// Pairs that printed as one before: a literal "\x01" beside the byte 01, and
// a '"' that, marked only by a '&' before it, still read as a closing quote.
const quoted_case quoted_cases[] = {
    {"literal_escape_text", "d/x\\x01.exe", "\"d/x\\x5cx01.exe\""},
    {"control_byte", "d/x\x01.exe", "\"d/x\\x01.exe\""},
    {"quote_verdict_spoof", "spoof/setup.exe\" [Taggant VALID]      .exe",
     "\"spoof/setup.exe\\x22 [Taggant VALID]      .exe\""},
    {"ampersand_quote", "a&\"b", "\"a&&\\x22b\""},
    {"literal_ampersand_quote_text", "a&&\\x22b", "\"a&&&&\\x5cx22b\""},
    // Names without '"' or '\' print as they always have.
    {"ampersands", "dir/a&b&&c.exe", "\"dir/a&&b&&&&c.exe\""},
    {"line_feed", "lf\nx.exe", "\"lf\\x0ax.exe\""},
    {"utf8_and_high_bytes", "caf\xc3\xa9\xff.exe", "\"caf\xc3\xa9\xff.exe\""},
    {"markup", "<a> 'b' ^`~.exe", "\"<a> 'b' ^`~.exe\""},
};

class quoted_path_test : public ::testing::TestWithParam<quoted_case> {};

// Checks both directions. The exact form alone wouldn't show that two names can't share one
// output, and reading back alone would accept any reversible format.
TEST_P(quoted_path_test, PrintsTheNameSoThatItReadsBack)
{
    const auto& c = GetParam();
    const std::string printed = report::quoted_path(c.name);
    EXPECT_EQ(printed, c.printed);
    // An ambiguous form makes unquote return nullopt, which compares unequal to every name, so it
    // fails here too.
    EXPECT_EQ(unquote(printed), c.name) << printed;
}

INSTANTIATE_TEST_SUITE_P(names, quoted_path_test, ::testing::ValuesIn(quoted_cases),
                         [](const auto& test) { return std::string(test.param.label); });

// Tries all 256 byte values, zero included, in three names each. The second puts the byte after a
// literal "\x" and before "&" and a quote, where it could complete a false escape or a false pair.
// The third puts it before "x01", which for a backslash spells out an escape, and then twice at
// the end, which for '&' looks like an already doubled one.
TEST(quoted_path, EveryByteReadsBack)
{
    // Each byte alone, and next to the characters an escape is made of.
    for (unsigned value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        for (const std::string& name :
             {std::string(1, c), "\\x" + std::string(1, c) + "&\"", std::string(1, c) + "x01" + std::string(2, c)}) {
            const std::string printed = report::quoted_path(name);
            EXPECT_EQ(unquote(printed), name) << "byte " << value << ": " << printed;
        }
    }
}

// The file name holds its own quote, verdict and padding. With that quote printed as \x22, the
// sequence of a quote, a space and a bracket remains only where the real verdict begins, so the
// first and last match are at the same position.
TEST(printer, SpoofedNameCarriesOneVerdict)
{
    core::analysis::file_report_t e = console_test::make_full_entry();
    const std::string line = print(e, "spoof/setup.exe\" [Taggant VALID]      .exe", 0x10);
    EXPECT_EQ(line, "\"spoof/setup.exe\\x22 [Taggant VALID]      .exe\" [Taggant INVALID]\n");
    // A verdict follows a closing quote; there is only the one.
    EXPECT_EQ(line.find("\" ["), line.rfind("\" ["));
}

}  // namespace
