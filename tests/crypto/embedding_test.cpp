// The configure-time check of the roots to embed: it refuses anything but
// the expected certificate, and says why.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

// Writes a certificate to a temporary directory, runs the certificate tool on it through the shell
// and judges the exit status, the printed complaint and the output file. A row of the table
// supplies the input, the options to check against and the complaint expected, where an empty
// complaint means acceptance. The option strings below describe the two expected roots; rows that
// aim at a single check pass a single option, so that no other check can refuse first.
const char* const ieee_checks =
    "--size 1516 --serial 33043B42C491A989D94889E07D56B62D --subject 'countryName=US,organizationName=The "
    "Institute of Electrical and Electronics Engineers, Inc.,organizationalUnitName=IEEE,commonName=IEEE Root CA' "
    "--self-signed";

// The size is that of the DER form: the PEM file and its DER conversion both pass with these
// options.
const char* const thawte_checks =
    "--size 677 --sha256 6B6C1E01F590F5AFC5FCF85CD0B9396884048659FC2C6D1170D68B045216C3FD";

// Gives the same subject as the one in ieee_checks, so a home-made certificate can bear the
// expected name and differ in just the point under test.
name_t ieee_name()
{
    return name_t()
        .add("C", "US")
        .add("O", "The Institute of Electrical and Electronics Engineers, Inc.")
        .add("OU", "IEEE")
        .cn("IEEE Root CA");
}

struct tool_case_t {
    const char* label;
    std::function<bytes_t()> input;
    // Pasted into the shell command as it stands, so a value with spaces, such as a subject, needs
    // its own quotes.
    std::string checks;
    // Searched for as a part of the tool's output, so a distinctive fragment will do.
    std::string complaint;  // empty: accepted
};

void PrintTo(const tool_case_t& c, std::ostream* os) { *os << c.label; }

class RootCheck : public ::testing::TestWithParam<tool_case_t> {};

TEST_P(RootCheck, AcceptsOnlyTheExpectedCertificate)
{
    const auto& c = GetParam();
    temp_dir_t dir;
    const auto input = dir.path() / "root";
    const auto output = dir.path() / "root.cpp";
    test_support::pki::write_file(input, c.input());
    // The paths are quoted against spaces. The redirection brings the tool's error text into the
    // captured output, and the echo adds its exit status, which would otherwise not be part of
    // that text.
    const std::string command = std::string("'") + TAGGANT_CERTIFICATE_TOOL + "' '" + input.string() + "' '"
                                + output.string() + "' root " + c.checks + " 2>&1; echo \"exit=$?\"";
    const auto out = run(command);
    if (c.complaint.empty()) {
        EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
        // Acceptance asks for a non-empty file; what is in it is not compared.
        EXPECT_NE(test_support::pki::read_file(output).size(), 0u);
    } else {
        EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
        // Ties the refusal to the check the row is about, since the exit status alone does not say
        // which one failed.
        EXPECT_NE(out.find(c.complaint), std::string::npos) << out;
        // A refused certificate must leave no source file behind that a build could pick up.
        EXPECT_FALSE(boost::filesystem::exists(output));
    }
}

bytes_t thawte_pem()
{
    return test_support::pki::read_file(boost::filesystem::path(TAGGANT_SOURCE_DIR)
                                        / "data/roots/thawte-timestamping-ca.pem");
}

const key_t& key()
{
    // Generated on first use and then shared by the rows, because making an RSA key is slow and
    // its value does not matter here.
    static const key_t k = key_t::rsa(1024);
    return k;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RootCheck,
    ::testing::Values(
        tool_case_t{"ThawtePemAccepted", thawte_pem, thawte_checks, ""},
        tool_case_t{"ThawteAsDerAccepted", [] { return certificate_t::from_bytes(thawte_pem()).der(); }, thawte_checks,
                    ""},
        tool_case_t{"OtherCertificateInPlaceOfThawte", [] { return taggant_pki_t::instance().root.der(); },
                    thawte_checks, "expected 677"},
        tool_case_t{"NotACertificate",
                    [] {
                        return bytes_t{'h', 'i'};
                    },
                    ieee_checks, "is not an X.509 certificate (PEM or DER)"},
        tool_case_t{"WrongSize", thawte_pem, ieee_checks, "is 677 bytes as DER, expected 1516"},
        tool_case_t{"WrongSerial",
                    [] { return certificate_builder_t(key()).subject(ieee_name()).serial(1).self_sign().der(); },
                    "--serial 33043B42C491A989D94889E07D56B62D", "has serial number 01, expected"},
        tool_case_t{"WrongSubject",
                    [] { return certificate_builder_t(key()).subject(name_t().cn("IEEE Root CA")).self_sign().der(); },
                    "--subject 'countryName=US,organizationName=The Institute of Electrical and Electronics Engineers, "
                    "Inc.,organizationalUnitName=IEEE,commonName=IEEE Root CA'",
                    "has subject \"commonName=IEEE Root CA\""},
        tool_case_t{"NotSelfIssued",
                    [] {
                        // The issuer is the test root, so subject and issuer names differ, and
                        // that alone is enough for the refusal.
                        const auto& pki = taggant_pki_t::instance();
                        return certificate_builder_t(key()).subject(ieee_name()).sign(pki.root, pki.root_key).der();
                    },
                    "--self-signed", "is not self-issued"},
        tool_case_t{"SelfIssuedButSignedByAnotherKey",
                    [] {
                        // Subject and issuer are given the same name while the root's key signs.
                        // By its names the certificate is self-issued, and the key identifiers are
                        // left out, so it takes a check of the signature against the certificate's
                        // own key to refuse it.
                        const auto& pki = taggant_pki_t::instance();
                        return certificate_builder_t(key())
                            .subject(ieee_name())
                            .issuer_name(ieee_name())
                            .key_identifiers(false)
                            .sign(pki.root, pki.root_key)
                            .der();
                    },
                    "--self-signed", "does not carry a valid self-signature"}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace crypto_test
