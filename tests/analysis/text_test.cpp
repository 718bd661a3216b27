/*
 * Checks the two text helpers by comparing their output with exact expected strings. The UTF-8
 * cases run as one parameterized test each, and pin that well-formed sequences pass unchanged
 * while a broken one costs one replacement character per bad byte. The hex cases share a single
 * test and a local table.
 */
#include <gtest/gtest.h>

#include "core/analysis/text.hpp"

namespace {

// U+FFFD encoded in UTF-8: three bytes, so a repaired string can be longer than its input.
const std::string fffd = "\xef\xbf\xbd";

struct utf8_case {
    // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char* label;
    // May hold a zero byte: nul_inside passes the length 3, or the string would end at "a".
    std::string text;
    std::string expected;
};

class make_valid_utf8_test : public ::testing::TestWithParam<utf8_case> {};

TEST_P(make_valid_utf8_test, ReplacesEachBadStartByte)
{
    EXPECT_EQ(core::analysis::make_valid_utf8(GetParam().text), GetParam().expected);
}

// Limits are tested from both sides: ed 9f bf (U+D7FF) stays, ed a0 80 (U+D800) becomes three
// replacements. In broken_then_valid, e2 is replaced alone and reading resumes at c3, so c3 a9
// survives.
INSTANTIATE_TEST_SUITE_P(
    sequences, make_valid_utf8_test,
    ::testing::Values(utf8_case{"empty", "", ""}, utf8_case{"ascii", "commonName=A, B", "commonName=A, B"},
                      utf8_case{"valid_two_three_four", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      utf8_case{"bad_continuation", "\x41\xc3\x28\x42", "\x41" + fffd + "\x28\x42"},
                      utf8_case{"cut_at_end", "\xe2\x82", fffd + fffd},
                      utf8_case{"cut_four_byte", "a\xf0\x9f\x98", "a" + fffd + fffd + fffd},
                      utf8_case{"nul_inside", std::string("a\0b", 3), "a" + fffd + "b"},
                      utf8_case{"stray_continuation", "\x80x\xbf", fffd + "x" + fffd},
                      utf8_case{"overlong_two", "\xc0\xaf\xc1\xbf", fffd + fffd + fffd + fffd},
                      utf8_case{"overlong_three", "\xe0\x80\xaf", fffd + fffd + fffd},
                      utf8_case{"smallest_three", "\xe0\xa0\x80", "\xe0\xa0\x80"},
                      utf8_case{"surrogates", "\xed\xa0\x80\xed\xbf\xbf", fffd + fffd + fffd + fffd + fffd + fffd},
                      utf8_case{"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
                      utf8_case{"first_after_surrogates", "\xee\x80\x80", "\xee\x80\x80"},
                      utf8_case{"overlong_four", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
                      utf8_case{"max_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                      utf8_case{"past_max", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      utf8_case{"lead_f7_past_max", "\xf7\xbf\xbf\xbf", fffd + fffd + fffd + fffd},
                      utf8_case{"five_byte_lead", "\xf8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
                      utf8_case{"ff_and_fe", "\xfe\xff", fffd + fffd},
                      utf8_case{"broken_then_valid", "\xe2\xc3\xa9", fffd + "\xc3\xa9"}),
    [](const auto& test) { return std::string(test.param.label); });

// Leading zeros are kept: 01 00 01 gives "010001", not "10001".
TEST(to_hex_upper, TwoUppercaseDigitsPerByte)
{
    const struct {
        std::vector<unsigned char> bytes;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x00, 0xFF}, "00FF"},
        {{0x01, 0x00, 0x01}, "010001"},
        {{0xAB, 0xCD, 0xEF, 0x09, 0x5A}, "ABCDEF095A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::analysis::to_hex_upper(c.bytes), c.expected);
}

}  // namespace
