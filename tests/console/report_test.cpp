/*
 * Follows an XML report from open_report through write_entry to close_report and compares the
 * file's whole text. Closing puts the finished report at its path and leaves the caller's handle
 * null; before that, an older file there keeps its bytes. Each test has its own temporary folder.
 */
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "console/report.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = boost::filesystem;

const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class report_test : public ::testing::Test {
protected:
    std::string contents() const { return test_support::read_file(file_); }

    const test_support::temp_directory_t scratch_{"console-report"};
    const fs::path dir_ = scratch_.path();
    const fs::path file_ = dir_ / "report.xml";
};

TEST_F(report_test, ReportWithoutEntriesIsTheDeclarationAndAnEmptyRoot)
{
    auto report = console::open_report(file_);
    // With no entry written, the root is expected in its short form, not as an opening and a
    // closing tag.
    console::close_report(report);
    EXPECT_EQ(report, nullptr);
    EXPECT_EQ(contents(), declaration + "<entries/>");
}

TEST_F(report_test, ClosingReplacesAnExistingFile)
{
    // Longer than the new report, so leftover bytes would show in the last comparison.
    std::ofstream(file_.string()) << std::string(4096, 'x');
    auto report = console::open_report(file_);
    console::write_entry(*report, core::analysis::file_report_t{}, "a");
    // The old report stays whole while the run goes on.
    EXPECT_EQ(contents(), std::string(4096, 'x'));
    console::close_report(report);
    EXPECT_EQ(contents(), declaration
                              + "<entries>\n    <entry>\n        <path>a</path>\n"
                                "        <validPE>False</validPE>\n    </entry>\n</entries>");
}

TEST_F(report_test, UncreatableFileNamesThePathInTheMessage)
{
    // The parent folder is missing, so the failure must come from opening, not wait for the close.
    const fs::path missing = dir_ / "no such dir" / "r.xml";
    try {
        console::open_report(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to create report file " + missing.string());
    }
}

}  // namespace
