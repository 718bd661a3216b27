/*
 * Compares the exact output of report::xml_escape and of the element writer with expected strings.
 * Escaping is checked by a table of named cases and then for the 256 byte values in three
 * surroundings. In the writer tests an xml_writer_t writes to a string stream, start() opens an
 * element, and end() or the destructor closes it. Elements have to end innermost first, so most of
 * these tests read the stream only after an inner block has destroyed elements and writer in that
 * order.
 */
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "report/xml_writer.hpp"

namespace {

using report::xml_element_t;
using report::xml_writer_t;

const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// label becomes part of the test's name, so it must be unique in the list and made of letters,
// digits and underscores. The texts are std::string, which can hold a NUL byte.
struct escape_case {
    const char* label;
    std::string text;
    std::string expected;
};

class xml_escape_test : public ::testing::TestWithParam<escape_case> {};

TEST_P(xml_escape_test, WritesEachByteInItsForm)
{
    std::ostringstream out;
    report::xml_escape(out, GetParam().text);
    EXPECT_EQ(out.str(), GetParam().expected);
}

// The NUL row passes a length, because a string built from the literal alone would stop at its
// first byte and be empty. Line feed and carriage return pass, while a tab is escaped.
INSTANTIATE_TEST_SUITE_P(
    bytes, xml_escape_test,
    ::testing::Values(escape_case{"entities", "a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
                      escape_case{"greater_and_apostrophe", "x>'y'", "x&gt;'y'"},
                      escape_case{"line_breaks_pass", "a\r\nb\n", "a\r\nb\n"}, escape_case{"tab", "a\tb", "a\\x09b"},
                      escape_case{"nul_and_escape", std::string("\0\x1b", 2), "\\x00\\x1b"},
                      escape_case{"del", "\x7f", "\\x7f"}, escape_case{"circumflex_and_grave", "^`", "\\x5e\\x60"},
                      escape_case{"utf8_bytes", "\xc3\xa9", "\\xc3\\xa9"}, escape_case{"high_byte", "\xff", "\\xff"},
                      escape_case{"printable_range_edges", " ~!{}[]", " ~!{}[]"},
                      // The backslash starts every escape: "\x01" written as text and the
                      // byte 01 must not come out alike.
                      escape_case{"backslash", "a\\b", "a\\x5cb"},
                      escape_case{"escape_text", "x\\x01.exe", "x\\x5cx01.exe"},
                      escape_case{"control_byte", "x\x01.exe", "x\\x01.exe"}, escape_case{"empty", "", ""}),
    [](const auto& test) { return std::string(test.param.label); });

// Every byte value, alone, between plain runs and in runs of its own, gives
// exactly its form from the rule above: the writer emits plain runs in one
// piece, so their edges are where it could go wrong.
TEST(xml_escape, EveryByteBetweenPlainRuns)
{
    // States the rule a second time, independently of the code under test. The parameter is
    // unsigned because byte >> 4 serves as an index: FF gives 15, where a negative char would give
    // a negative index.
    const auto form = [](unsigned char byte) -> std::string {
        static const char digits[] = "0123456789abcdef";
        switch (byte) {
        case '"': return "&quot;";
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\n': return "\n";
        case '\r': return "\r";
        default: break;
        }
        if (byte >= 0x20 && byte <= 0x7E && byte != '^' && byte != '`' && byte != '\\')
            return std::string(1, static_cast<char>(byte));
        // The high half comes first: a backslash is 5C, so digits[5] and digits[12] give "5c".
        return std::string{'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
    };
    // The counter is wider than a byte; an unsigned char would step from 255 back to 0 and the
    // loop would not end.
    for (unsigned value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const std::string f = form(static_cast<unsigned char>(value));
        const std::pair<std::string, std::string> cases[] = {
            {std::string(1, c), f},
            {"ab" + std::string(1, c) + "cd", "ab" + f + "cd"},
            {std::string(3, c) + "z", f + f + f + "z"},
        };
        for (const auto& [text, expected] : cases) {
            std::ostringstream out;
            report::xml_escape(out, text);
            EXPECT_EQ(out.str(), expected) << "byte " << value;
        }
    }
}

TEST(xml_writer, EmptyRootIsClosedInPlace)
{
    std::ostringstream out;
    {
        // Declared before root and so destroyed after it: root's destructor still needs the writer
        // to close the element.
        xml_writer_t writer(out);
        xml_element_t root(writer, "entries");
        root.start();
    }
    EXPECT_EQ(out.str(), declaration + "<entries/>");
}

TEST(xml_writer, TextChildIsIndentedAndRootEndsOnItsOwnLine)
{
    std::ostringstream out;
    {
        xml_writer_t writer(out);
        xml_element_t root(writer, "root");
        root.start();
        writer.write_text_element("a", "x");
        // An empty text still gets a start and an end tag, unlike an element that is started and
        // given no content.
        writer.write_text_element("empty", "");
        // The braces fix the argument types. The two largest unsigned values and a negative one
        // would come out changed if they passed through a type of the wrong width or sign.
        writer.write_text_element("u16", std::uint16_t{65535});
        writer.write_text_element("u32", std::uint32_t{4294967295u});
        writer.write_text_element("i32", std::int32_t{-1});
    }
    EXPECT_EQ(out.str(), declaration
                             + "<root>\n"
                               "    <a>x</a>\n"
                               "    <empty></empty>\n"
                               "    <u16>65535</u16>\n"
                               "    <u32>4294967295</u32>\n"
                               "    <i32>-1</i32>\n"
                               "</root>");
}

TEST(xml_writer, AttributesStayInTheStartTagAndPrefixesAreWritten)
{
    std::ostringstream out;
    {
        xml_writer_t writer(out);
        xml_element_t root(writer, "root", std::string("ns"));
        root.start();
        xml_element_t child(writer, "child");
        child.start();
        // Attributes go between start() and the first content, while the start tag is still open.
        child.attribute("type", "a&b");
        child.attribute(std::string("x"), "n", "1");
        writer.write_text_element("leaf", "v");
        // Ended by hand, because child lives until the block ends and bare would otherwise be
        // nested inside it.
        child.end();
        xml_element_t bare(writer, "bare");
        bare.start();
        bare.attribute("k", "");
    }
    EXPECT_EQ(out.str(), declaration
                             + "<ns:root>\n"
                               "    <child type=\"a&amp;b\" x:n=\"1\">\n"
                               "        <leaf>v</leaf>\n"
                               "    </child>\n"
                               "    <bare k=\"\"/>\n"
                               "</ns:root>");
}

TEST(xml_writer, EndingTwiceOrOutOfOrderWritesNothing)
{
    // There is no inner block here: the elements still exist when the text is compared, so their
    // destructors play no part in it.
    std::ostringstream out;
    xml_writer_t writer(out);
    xml_element_t root(writer, "r");
    root.start();
    xml_element_t inner(writer, "i");
    inner.start();
    root.end();  // not the innermost: ignored
    inner.end();
    inner.end();  // already ended: ignored
    root.end();
    root.end();
    xml_element_t never_started(writer, "n");
    never_started.end();
    EXPECT_EQ(out.str(), declaration + "<r>\n    <i/>\n</r>");
}

TEST(xml_writer, LeavingScopesByAnExceptionKeepsTheDocumentWellFormed)
{
    std::ostringstream out;
    {
        xml_writer_t writer(out);
        xml_element_t root(writer, "r");
        root.start();
        try {
            // Unwinding destroys b before a, the reverse of their construction, which is the order
            // their end tags need. root lies outside the try block and closes after both.
            xml_element_t a(writer, "a");
            a.start();
            xml_element_t b(writer, "b");
            b.start();
            writer.write_text_element("c", "1");
            throw std::runtime_error("cut short");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_EQ(out.str(), declaration
                             + "<r>\n"
                               "    <a>\n"
                               "        <b>\n"
                               "            <c>1</c>\n"
                               "        </b>\n"
                               "    </a>\n"
                               "</r>");
}

}  // namespace
