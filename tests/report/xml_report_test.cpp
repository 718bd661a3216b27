// The XML report's layout: declaration, root, one <entry> per file, every
// element of a taggant and its certificates, well-formed after a failure.

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "report/xml_report.hpp"
#include "tests/report/fixtures.hpp"

namespace {

// Expected at the start of the output in each test of this file. It ends in a line break, while
// the documents compared here end directly after the last closing tag.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// GoogleTest builds a new object of this class for each test, so out_ starts empty. As a member it
// outlives the reports, which are locals of the test bodies.
class xml_report_test : public ::testing::Test {
protected:
    std::ostringstream out_;
};

TEST_F(xml_report_test, ReportWithoutEntriesIsTheDeclarationAndAnEmptyRoot)
{
    // Nothing is written between construction and end(), so the root has no content and closes in
    // place instead of getting a separate end tag.
    report::xml_report_t document(out_);
    document.end();
    EXPECT_EQ(out_.str(), declaration + "<entries/>");
}

TEST_F(xml_report_test, EntriesWithoutTaggantHoldPathAndVerdictOnly)
{
    report::xml_report_t document(out_);
    core::analysis::file_report_t not_pe;
    core::analysis::file_report_t no_taggant;
    no_taggant.valid_pe = true;
    // has_taggant without valid_pe never writes a taggant element.
    core::analysis::file_report_t inconsistent;
    inconsistent.has_taggant = true;
    // Markup characters in a path become entities, and the two bytes C3 A9 come out as the text
    // \xc3\xa9. The JSON mapping differs here: it keeps valid UTF-8 as it is.
    document.write_entry(not_pe, "dir/a&b <c>.txt");
    document.write_entry(no_taggant, "caf\xc3\xa9.exe");
    document.write_entry(inconsistent, "x");
    document.end();
    // The whole text is compared, so an added element, a changed indent or a line break after the
    // root fails the test. The second entry has no taggant element because has_taggant is false,
    // the third because valid_pe is.
    EXPECT_EQ(out_.str(), declaration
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

TEST_F(xml_report_test, FullTaggantEntryLayout)
{
    report::xml_report_t document(out_);
    document.write_entry(console_test::make_full_entry(), "p.exe");
    document.end();
    // The eleven lines that both certificates share, with %E standing for the expiry flag and %N
    // for the name in the subject. Their indent of 20 spaces is five levels of four: entries,
    // entry, taggant, certificates and certificate. A change to the nesting has to be made here as
    // well as in the text below.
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
        // Works on a copy, so the template can be filled twice. The 2 is the length of a mark; if
        // a mark were dropped from the template, find would return npos and replace would throw
        // std::out_of_range.
        s.replace(s.find("%E"), 2, expired);
        s.replace(s.find("%N"), 2, name);
        return s;
    };
    // The key's children follow its kind: exponent and modulus for RSA; prime, subprime and
    // generator for DSA; the key text comes last in both. The SPV extensions are listed, while the
    // empty User list closes in place. The line break in the Key Usage value is written as it is,
    // with no indent on its second line. Unlike in the JSON form, the version numbers stay in
    // separate elements and the time keeps its original spelling, with two spaces before the day.
    EXPECT_EQ(out_.str(),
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
        // With no report around it, the writer puts the certificates at the outermost level: there
        // is no root element, and their children are indented by four spaces. The declaration
        // still comes first. The inner block destroys the writer before the text is read.
        report::xml_writer_t writer(out);
        // Nothing sets the key's kind here, so the RSA type in the expected text comes from the
        // default of that field.
        report::write_certificate(writer, "SPV", core::analysis::certificate_info_t{});
        report::write_certificate(writer, "User",
                                  console_test::make_certificate("E", core::analysis::public_key_kind::ec));
    }
    const std::string text = out.str();
    // Cuts the text where the second certificate starts, which also shows that no line break
    // separates the two. If the second were missing, find would return npos and substr would take
    // everything, so this check could still pass; the one for the EC key below would then fail.
    // Empty texts keep a pair of tags, whereas the empty extension list does not.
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
    // An EC key has the key text as its one child. The match runs from the opening to the closing
    // tag, so an additional child would break it.
    EXPECT_NE(text.find("    <publicKey type=\"EC\">\n"
                        "        <publicKey>04AA</publicKey>\n"
                        "    </publicKey>\n"),
              std::string::npos)
        << text;
}

TEST_F(xml_report_test, FailureInsideAnEntryLeavesAWellFormedReport)
{
    {
        // Declared outside the try block, so the report survives the exception and can still be
        // ended.
        report::xml_report_t document(out_);
        document.write_entry(core::analysis::file_report_t{}, "first");
        try {
            // Opens an entry by hand through the report's writer instead of calling write_entry,
            // which gives a point inside the entry at which to throw.
            report::xml_element_t entry(document.writer(), "entry");
            entry.start();
            document.writer().write_text_element("path", "second");
            // Unwinding destroys entry, whose destructor writes the closing tag. Without that, the
            // element would still be open when end() comes to close the root.
            throw std::runtime_error("certificate details failed");
        } catch (const std::runtime_error&) {
        }
        // The run closes the report after a failure in an analysis, so that
        // the files before it stay reported.
        document.end();
    }
    // The second entry has a path but no validPE, because the exception came before that element
    // was written. The comparison runs after document is destroyed, so its destructor must add
    // nothing once end() has been called.
    EXPECT_EQ(out_.str(), declaration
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
