#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "console/report.hpp"
#include "fixtures.hpp"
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
    console::close_report(report);
    EXPECT_EQ(report, nullptr);
    EXPECT_EQ(contents(), declaration + "<entries/>");
}

TEST_F(report_test, ClosingReplacesAnExistingFile)
{
    std::ofstream(file_.string()) << std::string(4096, 'x');
    auto report = console::open_report(file_);
    console::write_entry(*report, console::entry_t{}, "a");
    // The old report stays whole while the run goes on.
    EXPECT_EQ(contents(), std::string(4096, 'x'));
    console::close_report(report);
    EXPECT_EQ(contents(), declaration
                              + "<entries>\n    <entry>\n        <path>a</path>\n"
                                "        <validPE>False</validPE>\n    </entry>\n</entries>");
}

TEST_F(report_test, UncreatableFileNamesThePathInTheMessage)
{
    const fs::path missing = dir_ / "no such dir" / "r.xml";
    try {
        console::open_report(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to create report file " + missing.string());
    }
}

TEST_F(report_test, EntriesWithoutTaggantHoldPathAndVerdictOnly)
{
    auto report = console::open_report(file_);
    console::entry_t not_pe;
    console::entry_t no_taggant;
    no_taggant.valid_pe = true;
    // has_taggant without valid_pe never writes a taggant element.
    console::entry_t inconsistent;
    inconsistent.has_taggant = true;
    console::write_entry(*report, not_pe, "dir/a&b <c>.txt");
    console::write_entry(*report, no_taggant, "caf\xc3\xa9.exe");
    console::write_entry(*report, inconsistent, "x");
    console::close_report(report);
    EXPECT_EQ(contents(), declaration
                              + "<entries>\n"
                                "    <entry>\n"
                                "        <path>dir/a&amp;b &lt;c&gt;.txt</path>\n"
                                "        <validPE>False</validPE>\n"
                                "    </entry>\n"
                                "    <entry>\n"
                                "        <path>caf\\xc3\\xa9.exe</path>\n"
                                "        <validPE>True</validPE>\n"
                                "    </entry>\n"
                                "    <entry>\n"
                                "        <path>x</path>\n"
                                "        <validPE>False</validPE>\n"
                                "    </entry>\n"
                                "</entries>");
}

TEST_F(report_test, FullTaggantEntryLayout)
{
    auto report = console::open_report(file_);
    console::write_entry(*report, console_test::make_full_entry(), "p.exe");
    console::close_report(report);
    const std::string certificate_head =
        "                    <expired>%E</expired>\n"
        "                    <version>2</version>\n"
        "                    <validFrom>Sep 20 00:00:00 2012 GMT</validFrom>\n"
        "                    <validTo>Sep 20 00:00:00 2032 GMT</validTo>\n"
        "                    <subject>commonName=%N</subject>\n"
        "                    <issuer>commonName=Root</issuer>\n"
        "                    <serialNumber>-00FF</serialNumber>\n"
        "                    <signatureAlgorithm>sha256WithRSAEncryption</signatureAlgorithm>\n"
        "                    <signature>ABCD</signature>\n"
        "                    <thumbprintAlgorithm>SHA256</thumbprintAlgorithm>\n"
        "                    <thumbprint>0102</thumbprint>\n";
    const auto head = [&](const std::string& expired, const std::string& name) {
        std::string s = certificate_head;
        s.replace(s.find("%E"), 2, expired);
        s.replace(s.find("%N"), 2, name);
        return s;
    };
    EXPECT_EQ(contents(),
              declaration
                  + "<entries>\n"
                    "    <entry>\n"
                    "        <path>p.exe</path>\n"
                    "        <validPE>True</validPE>\n"
                    "        <taggant>\n"
                    "            <valid>False</valid>\n"
                    "            <fullHashValid>True</fullHashValid>\n"
                    "            <signersValid>False</signersValid>\n"
                    "            <timestamp>\n"
                    "                <valid>True</valid>\n"
                    "                <value>Jan  2 03:04:05.5 2020 GMT</value>\n"
                    "            </timestamp>\n"
                    "            <hashMapValid>False</hashMapValid>\n"
                    "            <packerInfo>\n"
                    "                <id>1234567</id>\n"
                    "                <name>Packer &amp; Co</name>\n"
                    "                <versionMajor>3</versionMajor>\n"
                    "                <versionMinor>14</versionMinor>\n"
                    "                <versionBuild>159</versionBuild>\n"
                    "                <reserved>255</reserved>\n"
                    "            </packerInfo>\n"
                    "            <certificates>\n"
                    "                <validationError>unable to get local issuer certificate</validationError>\n"
                    "                <certificate type=\"SPV\">\n"
                  + head("True", "SPV")
                  + "                    <publicKey type=\"RSA\">\n"
                    "                        <exponent>010001</exponent>\n"
                    "                        <modulus>C0FFEE</modulus>\n"
                    "                        <publicKey>04AA</publicKey>\n"
                    "                    </publicKey>\n"
                    "                    <extensions>\n"
                    "                        <extension>\n"
                    "                            <name>X509v3 Basic Constraints</name>\n"
                    "                            <critical>True</critical>\n"
                    "                            <value>CA:TRUE</value>\n"
                    "                        </extension>\n"
                    "                        <extension>\n"
                    "                            <name>X509v3 Key Usage</name>\n"
                    "                            <critical>False</critical>\n"
                    "                            <value>Certificate Sign,\nCRL Sign</value>\n"
                    "                        </extension>\n"
                    "                    </extensions>\n"
                    "                </certificate>\n"
                    "                <certificate type=\"User\">\n"
                  + head("False", "User")
                  + "                    <publicKey type=\"DSA\">\n"
                    "                        <prime>0B</prime>\n"
                    "                        <subprime>07</subprime>\n"
                    "                        <generator>02</generator>\n"
                    "                        <publicKey>04AA</publicKey>\n"
                    "                    </publicKey>\n"
                    "                    <extensions/>\n"
                    "                </certificate>\n"
                    "            </certificates>\n"
                    "        </taggant>\n"
                    "    </entry>\n"
                    "</entries>");
}

// A certificate that was not gathered is written in full with its zero
// values: version 0, empty texts, an RSA key with empty children and an
// empty extension list.
TEST(report_certificate, ZeroCertificateAndEcKey)
{
    std::ostringstream out;
    {
        console::xml_writer_t writer(out);
        console::write_certificate(writer, "SPV", console::certificate_info_t{});
        console::write_certificate(writer, "User", console_test::make_certificate("E", console::public_key_kind::ec));
    }
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find("<certificate type=\"User\">")),
              declaration
                  + "<certificate type=\"SPV\">\n"
                    "    <expired>False</expired>\n"
                    "    <version>0</version>\n"
                    "    <validFrom></validFrom>\n"
                    "    <validTo></validTo>\n"
                    "    <subject></subject>\n"
                    "    <issuer></issuer>\n"
                    "    <serialNumber></serialNumber>\n"
                    "    <signatureAlgorithm></signatureAlgorithm>\n"
                    "    <signature></signature>\n"
                    "    <thumbprintAlgorithm></thumbprintAlgorithm>\n"
                    "    <thumbprint></thumbprint>\n"
                    "    <publicKey type=\"RSA\">\n"
                    "        <exponent></exponent>\n"
                    "        <modulus></modulus>\n"
                    "        <publicKey></publicKey>\n"
                    "    </publicKey>\n"
                    "    <extensions/>\n"
                    "</certificate>");
    EXPECT_NE(text.find("    <publicKey type=\"EC\">\n"
                        "        <publicKey>04AA</publicKey>\n"
                        "    </publicKey>\n"),
              std::string::npos)
        << text;
}

TEST_F(report_test, FailureInsideAnEntryLeavesAWellFormedReport)
{
    {
        auto report = console::open_report(file_);
        console::write_entry(*report, console::entry_t{}, "first");
        try {
            console::xml_element_t entry(report->writer, "entry");
            entry.start();
            report->writer.write_text_element("path", "second");
            throw std::runtime_error("certificate details failed");
        } catch (const std::runtime_error&) {
        }
        // The run closes the report after a failure in an analysis, so that
        // the files before it stay reported.
        console::close_report(report);
    }
    EXPECT_EQ(contents(), declaration
                              + "<entries>\n"
                                "    <entry>\n"
                                "        <path>first</path>\n"
                                "        <validPE>False</validPE>\n"
                                "    </entry>\n"
                                "    <entry>\n"
                                "        <path>second</path>\n"
                                "    </entry>\n"
                                "</entries>");
}

}  // namespace
