// The status line: shown only once the run is long, shortened to the
// terminal, never a control character from a file name, and cleared before
// other output and at the end.

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console/progress.hpp"

namespace {

using console::progress_t;

struct format_case_t {
    const char* name;
    std::string path;
    unsigned width;
    std::string expected;
};

void PrintTo(const format_case_t& c, std::ostream* out) { *out << c.name; }

class progress_format_test : public ::testing::TestWithParam<format_case_t> {};

TEST_P(progress_format_test, FiguresThenTheEscapedShortenedPath)
{
    const auto& c = GetParam();
    const std::string line = progress_t::format(1500, 2.0, 3 * 1024 * 1024 + 512 * 1024, c.path, c.width);
    EXPECT_EQ(line, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    lines, progress_format_test,
    ::testing::Values(format_case_t{"Fits", "tree/a.exe", 80, "1500 files, 750 files/s, 3.5 MiB read: tree/a.exe"},
                      format_case_t{"LongPathKeepsItsEnd", "tree/" + std::string(100, 'x') + "/last.exe", 60,
                                    "1500 files, 750 files/s, 3.5 MiB read: ...xxxxxxxx/last.exe"},
                      format_case_t{"ControlBytesEscaped", "t/\x1b[2J\x07\nf", 80,
                                    "1500 files, 750 files/s, 3.5 MiB read: t/\\x1b[2J\\x07\\x0af"},
                      // A cut never leaves half a UTF-8 sequence.
                      format_case_t{"CutInsideUtf8", "t/\xc3\xa9\xc3\xa9\xc3\xa9z", 47,
                                    "1500 files, 750 files/s, 3.5 MiB read: ...\xc3\xa9z"},
                      // The figures come whole even on a narrow terminal.
                      format_case_t{"NoRoomForThePath", "tree/a.exe", 30, "1500 files, 750 files/s, 3.5 MiB read: "}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Progress, SilentUntilTheDelayThenClearedBeforeOutputAndAtTheEnd)
{
    std::ostringstream out;
    {
        progress_t quiet(out, 80, std::chrono::hours(1));
        quiet.file_done("a", 10);
        quiet.clear();
    }
    EXPECT_EQ(out.str(), "");

    {
        progress_t shown(out, 80, std::chrono::seconds(0));
        shown.file_done("a", 2048);
        EXPECT_EQ(out.str().rfind("\r\x1b[K1 files, ", 0), 0u) << out.str();
        EXPECT_NE(out.str().find("2.0 KiB read: a"), std::string::npos);
        out.str("");
        shown.clear();
        EXPECT_EQ(out.str(), "\r\x1b[K");
        shown.clear();  // nothing shown: nothing to erase
        EXPECT_EQ(out.str(), "\r\x1b[K");
        // Put back at once after the other output, not a redraw later.
        out.str("");
        shown.file_done("b", 1);
        EXPECT_NE(out.str().find("2 files"), std::string::npos);
        out.str("");
    }
    EXPECT_EQ(out.str(), "\r\x1b[K");
}

}  // namespace
