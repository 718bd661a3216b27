// x509_t texts and values, cross-checked against the openssl command line
// where it prints the same thing.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>

#include <openssl/x509.h>

#include "core/crypto/openssl/embedded_roots.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using core::crypto::openssl::x509_exception;
using core::crypto::openssl::x509_t;

// The certificate as a decoder sees it (multi-valued RDNs sorted, as encoded).
certificate_t reparsed(const certificate_t& certificate) { return certificate_t::from_bytes(certificate.der()); }

// The result holds its own reference to the certificate, as the Ownership tests below check, so
// the argument may go away first.
x509_t view(const certificate_t& certificate) { return x509_t(certificate.get()); }

const key_t& shared_key()
{
    // Built on the first call and shared by the certificates that make() signs, so the cost of
    // generating an RSA key is paid once per process.
    static const key_t key = key_t::rsa(1024);
    return key;
}

// The default subject is set before configure runs, so a test that sets its own subject replaces
// it. Signing comes last, so the signature covers whatever configure changed. The issuer is the
// test root's name unless configure gives another, which is why an unconfigured certificate prints
// the root as its issuer.
certificate_t make(const std::function<void(certificate_builder_t&)>& configure)
{
    certificate_builder_t builder(shared_key());
    builder.subject(name_t().cn("Subject"));
    configure(builder);
    return reparsed(builder.sign(taggant_pki_t::instance().root, taggant_pki_t::instance().root_key));
}

// Gives the command line's answer as the second opinion for a getter. The options go to the shell
// unquoted, so one string can carry several of them.
std::string cli(const certificate_t& certificate, const std::string& options)
{
    // The folder has to stay until run() has returned, because the command reads the PEM file from
    // it.
    temp_dir_t dir;
    const auto file = dir.path() / "certificate.pem";
    certificate.write_pem(file);
    // Standard error is merged in, so when openssl fails its message appears in the failed
    // comparison instead of an empty string.
    auto out = run("openssl x509 -in '" + file.string() + "' -noout " + options + " 2>&1");
    // Only trailing line feeds go. The one between the two lines of "-startdate -enddate" stays
    // and is part of the expected text.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// These flags make openssl print a name the way x509_t does: "," between RDNs, "+" inside one,
// long attribute names, and a "#" hex dump of the whole DER value for unknown attributes and
// non-string types. No escaping flag is given, so quotes, commas and backslashes appear as they
// are.
const char* const name_options = "-nameopt sep_comma_plus,lname,dump_unknown,utf8,dump_nostr,dump_der";

// ---------------------------------------------------------------- names

struct name_case_t {
    // The label becomes part of the gtest test name, so it must be unique within the suite and
    // hold only letters, digits and underscores.
    const char* label;
    name_t subject;
    std::string text;
    std::vector<std::string> common_names;
};

// gtest finds this by argument-dependent lookup, so it has to sit in the same namespace as the
// struct. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const name_case_t& c, std::ostream* os) { *os << c.label; }

class SubjectText : public ::testing::TestWithParam<name_case_t> {};

// One expected text serves both x509_t and the command line, so a wrong expectation cannot pass
// merely because the two sides of one comparison share an error.
TEST_P(SubjectText, MatchesExpectationAndCommandLine)
{
    const auto& c = GetParam();
    const auto certificate = make([&](certificate_builder_t& b) { b.subject(c.subject); });
    const auto x = view(certificate);
    EXPECT_EQ(x.subject(), c.text);
    EXPECT_EQ(x.subject_common_names(), c.common_names);
    EXPECT_EQ(cli(certificate, std::string("-subject ") + name_options), "subject=" + c.text);
}

// The dumps show tag, length and content: "xyz" as a UTF8String is 0C 03 78 79 7A. The bit string
// 01 02 becomes 03 03 01 01 02, where the third byte counts one unused bit, since 02 ends in a
// single zero bit. A common name that is not a string, or is empty, still yields one empty entry.
// Some literals are split before "e" because the hex escape \x9F would otherwise take that letter
// as another digit.
INSTANTIATE_TEST_SUITE_P(
    Names, SubjectText,
    ::testing::Values(
        name_case_t{"EncodedOrderLongNames",
                    name_t()
                        .add("C", "US")
                        .add("O", "The Institute of Electrical and Electronics Engineers, Inc.")
                        .add("OU", "IEEE")
                        .cn("IEEE Root CA"),
                    "countryName=US,organizationName=The Institute of Electrical and Electronics Engineers, "
                    "Inc.,organizationalUnitName=IEEE,commonName=IEEE Root CA",
                    {"IEEE Root CA"}},
        name_case_t{"BmpStringCommonNameAsUtf8",
                    name_t().bmp_cn("Gr\xC3\xBC\xC3\x9F"
                                    "e \xE6\x97\xA5\xE6\x9C\xAC"),
                    "commonName=Gr\xC3\xBC\xC3\x9F"
                    "e \xE6\x97\xA5\xE6\x9C\xAC",
                    {"Gr\xC3\xBC\xC3\x9F"
                     "e \xE6\x97\xA5\xE6\x9C\xAC"}},
        name_case_t{"NothingEscaped",
                    name_t().add("O", "a+b=\"c\", d").add("OU", "x\\y<z>;"),
                    "organizationName=a+b=\"c\", d,organizationalUnitName=x\\y<z>;",
                    {}},
        name_case_t{"UnknownAttributeDumpedAsDer",
                    name_t().add("1.2.3.4.5", "xyz").cn("n"),
                    "1.2.3.4.5=#0C0378797A,commonName=n",
                    {"n"}},
        name_case_t{"NonStringValueDumpedAsDer",
                    name_t().add("CN", "\x01\x02", V_ASN1_BIT_STRING),
                    "commonName=#0303010102",
                    {""}},
        // DER sorts the SET of one RDN: commonName (2.5.4.3) before organizationName (2.5.4.10).
        name_case_t{"MultiValuedRdnJoinedByPlus",
                    name_t().add("O", "b").add("CN", "a", 0x1000, true),
                    "commonName=a+organizationName=b",
                    {"a"}},
        name_case_t{"SeveralCommonNamesInOrder",
                    name_t().cn("first").add("O", "x").cn("second"),
                    "commonName=first,organizationName=x,commonName=second",
                    {"first", "second"}},
        name_case_t{"EmptyCommonName",
                    name_t().add("CN", "", V_ASN1_UTF8STRING).add("O", "o"),
                    "commonName=,organizationName=o",
                    {""}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Names, EmptySubjectCannotBeConvertedButHasNoCommonNames)
{
    // The empty name replaces the default "Subject", leaving a subject with no RDN at all.
    const auto certificate = make([](certificate_builder_t& b) { b.subject(name_t()); });
    const auto x = view(certificate);
    try {
        x.subject();
        // FAIL records the failure and returns from the test. It does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "no exception";
    } catch (const x509_exception& e) {
        EXPECT_STREQ(e.what(), "Failed to convert subject name.");
    }
    // No common name gives an empty list, unlike the EmptyCommonName case above, which gives a
    // list with one empty string.
    EXPECT_TRUE(x.subject_common_names().empty());
    // A failed print leaves nothing behind for the next text.
    EXPECT_EQ(x.issuer(), "countryName=US,organizationName=Taggant Test,commonName=Taggant Test Root CA");
}

TEST(Names, EmptyIssuerCannotBeConverted)
{
    // Overrides the issuer that signing with the test root would otherwise put in.
    const auto certificate = make([](certificate_builder_t& b) { b.issuer_name(name_t()); });
    try {
        view(certificate).issuer();
        FAIL() << "no exception";
    } catch (const x509_exception& e) {
        EXPECT_STREQ(e.what(), "Failed to convert issuer name.");
    }
}

// ---------------------------------------------------------------- serials

struct serial_case_t {
    const char* label;
    std::int64_t value;
    bool negative;
    // The magnitude alone, in whole bytes with the most significant first; the sign is held in
    // negative. The command line shows the same digits with a leading "-" for negative numbers.
    std::string bytes;  // hex
    std::string cli;
};

void PrintTo(const serial_case_t& c, std::ostream* os) { *os << c.label; }

class SerialNumber : public ::testing::TestWithParam<serial_case_t> {};

TEST_P(SerialNumber, MagnitudeAndSign)
{
    const auto& c = GetParam();
    const auto certificate = make([&](certificate_builder_t& b) { b.serial(c.value); });
    const auto serial = view(certificate).serial_number();
    EXPECT_EQ(serial.negative, c.negative);
    EXPECT_EQ(hex(serial.bytes), c.bytes);
    EXPECT_EQ(cli(certificate, "-serial"), "serial=" + c.cli);
}

// DER stores an INTEGER in two's complement, so the stored bytes differ from the expected ones in
// some rows. 128 is stored as 00 80, because 80 alone would read as negative, and the leading zero
// must be gone. -1 is stored as FF and -0x1234 as ED CC, yet the magnitudes are 01 and 1234. Zero
// is one zero byte, not an empty value.
INSTANTIATE_TEST_SUITE_P(Serials, SerialNumber,
                         ::testing::Values(serial_case_t{"Zero", 0, false, "00", "00"},
                                           serial_case_t{"One", 1, false, "01", "01"},
                                           serial_case_t{"SignByteDropped", 128, false, "80", "80"},
                                           serial_case_t{"Wide", 0x10203040506, false, "010203040506", "010203040506"},
                                           serial_case_t{"MinusOne", -1, true, "01", "-01"},
                                           serial_case_t{"Negative", -0x1234, true, "1234", "-1234"}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(SerialNumber, LongSerialOfTheIeeeRootForm)
{
    // Sixteen bytes do not fit the 64-bit value that serial() is given above, hence the hex form.
    // The first byte, 33, has its top bit clear, so this number needs no extra zero byte in DER.
    const auto certificate = make([](certificate_builder_t& b) { b.serial_hex("33043B42C491A989D94889E07D56B62D"); });
    const auto serial = view(certificate).serial_number();
    EXPECT_FALSE(serial.negative);
    EXPECT_EQ(hex(serial.bytes), "33043B42C491A989D94889E07D56B62D");
}

// ---------------------------------------------------------------- times

struct time_case_t {
    const char* label;
    std::time_t not_before, not_after;
    // The day is padded with a space to two columns, so the first of a month has two spaces before
    // it, as in "Jan  1".
    std::string before_text, after_text;
};

void PrintTo(const time_case_t& c, std::ostream* os) { *os << c.label; }

class Validity : public ::testing::TestWithParam<time_case_t> {};

TEST_P(Validity, PrintedLikeTheCommandLine)
{
    const auto& c = GetParam();
    const auto certificate = make([&](certificate_builder_t& b) { b.validity(c.not_before, c.not_after); });
    const auto x = view(certificate);
    EXPECT_EQ(x.not_before(), c.before_text);
    EXPECT_EQ(x.not_after(), c.after_text);
    // The command prints one line per option, the start first, and cli() has removed the final
    // line feed.
    EXPECT_EQ(cli(certificate, "-startdate -enddate"), "notBefore=" + c.before_text + "\nnotAfter=" + c.after_text);
}

// UTCTime has two-digit years: 97 means 1997 and 20 means 2020, so the first case covers both
// sides of the split at 50. Dates from 2050 on need GeneralizedTime with four digits, which the
// second case has as its end.
INSTANTIATE_TEST_SUITE_P(
    Times, Validity,
    ::testing::Values(time_case_t{"UtcTimeBothCenturies", utc(1997, 1, 1), utc(2020, 12, 31, 23, 59, 59),
                                  "Jan  1 00:00:00 1997 GMT", "Dec 31 23:59:59 2020 GMT"},
                      time_case_t{"GeneralizedTimeFrom2050", utc(2012, 9, 20), utc(2050, 3, 5, 14, 3, 7),
                                  "Sep 20 00:00:00 2012 GMT", "Mar  5 14:03:07 2050 GMT"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Validity, MalformedTimeFailsAndLeavesNothingBehind)
{
    auto der = make([](certificate_builder_t&) {}).der();
    // This must be the start date that the builder uses by default. If that default changes, the
    // search finds nothing and the assertion below stops the test before the iterator is written
    // through.
    const std::string not_before = "200101000000Z";  // UTCTime of 2020-01-01
    const auto at = std::search(der.begin(), der.end(), not_before.begin(), not_before.end());
    ASSERT_NE(at, der.end());
    *(at + 3) = 'X';
    // Offset 3 is the second month digit, so the time now reads "200X01000000Z". The length is
    // unchanged and the DER still decodes; the fault shows only when the time is converted to
    // text.
    const auto certificate = certificate_t::from_bytes(der);
    const auto x = view(certificate);
    try {
        x.not_before();
        FAIL() << "no exception";
    } catch (const x509_exception& e) {
        EXPECT_STREQ(e.what(), "not_before time conversion failed.");
    }
    // The end date of the same view still converts, with no part of the failed text in front of
    // it.
    EXPECT_EQ(x.not_after(), "Jan  1 00:00:00 2040 GMT");
}

// ---------------------------------------------------------------- digest, signature

TEST(Thumbprint, Sha256OfTheDerCertificateLikeTheCommandLine)
{
    const auto certificate = make([](certificate_builder_t&) {});
    const auto x = view(certificate);
    EXPECT_EQ(x.thumbprint_algorithm(), "SHA256");
    const auto digest = x.thumbprint();
    // The expected digest comes from the test support code over the encoded bytes, so it does not
    // depend on x509_t.
    EXPECT_EQ(digest, test_support::pki::sha256(certificate.der()));
    // The command line puts a colon between bytes and none before the first: the bytes 6B 6C
    // become "6B:6C".
    std::string colons;
    for (std::size_t i = 0; i < digest.size(); ++i)
        colons += (i ? ":" : "") + hex({digest[i]});
    EXPECT_EQ(cli(certificate, "-fingerprint -sha256"), "sha256 Fingerprint=" + colons);
}

TEST(Signature, AlgorithmNameAndRawBits)
{
    const auto rsa_signed = make([](certificate_builder_t&) {});
    EXPECT_EQ(view(rsa_signed).signature_algorithm(), "sha256WithRSAEncryption");
    // The pointer is borrowed from rsa_signed and stays valid only while that certificate lives.
    // Passing null for the second output skips the algorithm.
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, rsa_signed.get());
    const auto signature = view(rsa_signed).signature();
    // A hard assertion, because std::equal below reads as many bytes from the ASN.1 string as the
    // signature holds.
    ASSERT_EQ(signature.size(), 128u);  // RSA-1024 issuer
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), ASN1_STRING_get0_data(bits)));

    // The name depends on the signer's key type and on the digest. The first certificate and the
    // SHA-1 one share the RSA issuer and differ in digest, while this one is signed by its own EC
    // key.
    const auto ec_key = key_t::ec();
    const auto ec_root = certificate_builder_t(ec_key).subject(name_t().cn("EC")).ca().self_sign();
    EXPECT_EQ(view(ec_root).signature_algorithm(), "ecdsa-with-SHA256");
    const auto sha1_signed = make([](certificate_builder_t& b) { b.digest(EVP_sha1()); });
    EXPECT_EQ(view(sha1_signed).signature_algorithm(), "sha1WithRSAEncryption");
}

// ---------------------------------------------------------------- extensions

std::vector<core::crypto::openssl::extension_t> extensions(const x509_t& x)
{
    // Walks the iterator pair in certificate order and keeps each entry, so tests can index the
    // result and check the count.
    std::vector<core::crypto::openssl::extension_t> list;
    for (auto it = x.extensions_begin(); it != x.extensions_end(); ++it)
        list.push_back(*it);
    return list;
}

TEST(Extensions, KnownTextsAndRawFallback)
{
    const auto certificate = make([](certificate_builder_t& b) {
        // Switching the key identifiers off keeps them from adding entries of their own. One call
        // to ca(1) accounts for two extensions, Basic Constraints and Key Usage, so the total is
        // five.
        b.key_identifiers(false)
            .ca(1)
            .raw_extension("1.2.3.4.99", {0x04, 0x03, 0x41, 0x42, 0x43})
            .raw_extension("1.2.3.4.100", {'l', 'i', 'n', 'e', '\r', '\n', 0x7F, 0x80, 0x00, '~'}, true)
            .extension("extendedKeyUsage", "codeSigning");
    });
    const auto list = extensions(view(certificate));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(list[0].critical);
    EXPECT_EQ(list[0].name, "X509v3 Basic Constraints");
    EXPECT_EQ(list[0].value, "CA:TRUE, pathlen:1");
    EXPECT_TRUE(list[1].critical);
    EXPECT_EQ(list[1].name, "X509v3 Key Usage");
    EXPECT_EQ(list[1].value, "Certificate Sign, CRL Sign");
    // Extended Key Usage comes third although it was requested last; the two raw extensions follow
    // it.
    EXPECT_EQ(list[2].name, "X509v3 Extended Key Usage");
    EXPECT_EQ(list[2].value, "Code Signing");
    // Unknown to the library: the raw extnValue octets, non-printable bytes
    // other than CR and LF shown as ".".
    EXPECT_FALSE(list[3].critical);
    EXPECT_EQ(list[3].name, "1.2.3.4.99");
    // The first two dots are the bytes 04 and 03. The inner tag and length are shown like other
    // bytes, because nothing decodes the value.
    EXPECT_EQ(list[3].value, "..ABC");
    EXPECT_TRUE(list[4].critical);
    EXPECT_EQ(list[4].name, "1.2.3.4.100");
    // 7F, 80 and 00 become three dots, while "~", the last printable ASCII character, is kept.
    EXPECT_EQ(list[4].value, "line\r\n...~");
}

TEST(Extensions, NoneMeansBeginEqualsEnd)
{
    // With neither key identifiers nor ca() the certificate has no extensions, and the loop in
    // extensions() must then run zero times.
    const auto certificate = make([](certificate_builder_t& b) { b.key_identifiers(false); });
    const auto x = view(certificate);
    EXPECT_TRUE(x.extensions_begin() == x.extensions_end());
}

TEST(Extensions, IndexPastTheCountIsRefused)
{
    // The ca() call provides real entries, so the end position lies past a list that is not empty.
    const auto certificate = make([](certificate_builder_t& b) { b.key_identifiers(false).ca(); });
    const auto x = view(certificate);
    auto end = x.extensions_end();
    try {
        *end;
        FAIL() << "no exception";
    } catch (const x509_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid extension index.");
    }
}

// ---------------------------------------------------------------- ownership

TEST(Ownership, OwningViewFreesItsCertificateAndCopiesShareIt)
{
    const auto certificate = make([](certificate_builder_t&) {});
    // X509_dup makes a separate certificate with a reference of its own. The owner below takes
    // that reference over, so the test itself must not free it.
    X509* duplicate = X509_dup(certificate.get());
    std::optional<x509_t> copy;
    {
        const x509_t owner(core::crypto::openssl::detail::x509_ptr{duplicate});
        copy = owner;
    }
    // The copy still holds the certificate (freed when it goes; the
    // sanitizer build checks that it is freed exactly once).
    EXPECT_EQ(copy->native_handle(), duplicate);
    EXPECT_EQ(copy->subject(), "commonName=Subject");
}

TEST(Ownership, ViewOfABorrowedCertificateOutlivesItsLender)
{
    // Declared outside the block so that the view is still there once the lender has been
    // destroyed.
    std::optional<x509_t> view_of;
    {
        const auto certificate = make([](certificate_builder_t&) {});
        view_of.emplace(certificate.get());
    }
    // The lender's last reference is gone; the view's own one keeps it.
    EXPECT_EQ(view_of->subject(), "commonName=Subject");
    EXPECT_EQ(view_of->version(), 2);
}

TEST(Ownership, NullCertificateIsRefused)
{
    // The cast selects the constructor that borrows a raw pointer; the next line tests the one
    // that takes ownership.
    EXPECT_THROW(x509_t(static_cast<X509*>(nullptr)), x509_exception);
    EXPECT_THROW(x509_t(core::crypto::openssl::detail::x509_ptr{}), x509_exception);
}

// ---------------------------------------------------------------- version and expiry

struct version_case_t {
    const char* name;
    // X.509 stores the version less one, so v1 is 0 and v3 is 2.
    long version;
};

class Version : public ::testing::TestWithParam<version_case_t> {};

TEST_P(Version, IsTheStoredNumber)
{
    // Extensions belong to v3 only, so the key identifiers are left out for the v1 and v2 rows.
    const auto certificate =
        make([](certificate_builder_t& b) { b.key_identifiers(false).version(GetParam().version); });
    EXPECT_EQ(view(certificate).version(), GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(Stored, Version,
                         ::testing::Values(version_case_t{"v1", 0}, version_case_t{"v2", 1}, version_case_t{"v3", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

struct expiry_case_t {
    const char* name;
    std::time_t not_before;
    std::time_t not_after;
    // True whenever the present moment lies outside the period, so a certificate that is not valid
    // yet counts as expired too.
    bool expired;
};

class Expiry : public ::testing::TestWithParam<expiry_case_t> {};

TEST_P(Expiry, RelativeToNow)
{
    const auto& row = GetParam();
    const auto certificate = make([&](certificate_builder_t& b) { b.validity(row.not_before, row.not_after); });
    EXPECT_EQ(view(certificate).expired(), row.expired);
}

// The bounds lie centuries away from the present, so the rows do not depend on the day the tests
// run.
INSTANTIATE_TEST_SUITE_P(Periods, Expiry,
                         ::testing::Values(expiry_case_t{"Current", test_support::pki::utc(2000, 1, 1),
                                                         test_support::pki::utc(2999, 1, 1), false},
                                           expiry_case_t{"Past", test_support::pki::utc(2000, 1, 1),
                                                         test_support::pki::utc(2001, 1, 1), true},
                                           expiry_case_t{"NotYetValid", test_support::pki::utc(2998, 1, 1),
                                                         test_support::pki::utc(2999, 1, 1), true}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- the embedded Thawte root

TEST(ThawteRoot, EmbeddedBytesAreThePublishedCertificate)
{
    const auto& embedded = core::crypto::openssl::detail::thawte_timestamping_ca;
    // Checked first, so a changed array stops the test before its bytes are compared.
    ASSERT_EQ(embedded.size, 677u);
    const bytes_t der(embedded.bytes, embedded.bytes + embedded.size);
    const auto from_repository = certificate_t::from_bytes(test_support::pki::read_file(
        boost::filesystem::path(TAGGANT_SOURCE_DIR) / "data/roots/thawte-timestamping-ca.pem"));
    EXPECT_EQ(der, from_repository.der());

    const auto certificate = certificate_t::from_bytes(der);
    const auto x = view(certificate);
    // A fixed digest holds the certificate to one value even if the embedded array and the
    // repository file were changed together.
    EXPECT_EQ(hex(x.thumbprint()), "6B6C1E01F590F5AFC5FCF85CD0B9396884048659FC2C6D1170D68B045216C3FD");
    const std::string subject =
        "countryName=ZA,stateOrProvinceName=Western Cape,localityName=Durbanville,organizationName=Thawte,"
        "organizationalUnitName=Thawte Certification,commonName=Thawte Timestamping CA";
    EXPECT_EQ(x.subject(), subject);
    // Subject and issuer are equal, as in a self-signed root.
    EXPECT_EQ(x.issuer(), subject);
    EXPECT_EQ(hex(x.serial_number().bytes), "00");
    EXPECT_EQ(x.signature_algorithm(), "md5WithRSAEncryption");
    EXPECT_EQ(x.not_before(), "Jan  1 00:00:00 1997 GMT");
    EXPECT_EQ(x.not_after(), "Dec 31 23:59:59 2020 GMT");
    const auto list = extensions(x);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].critical);
    EXPECT_EQ(list[0].name, "X509v3 Basic Constraints");
    EXPECT_EQ(list[0].value, "CA:TRUE");
    // std::get throws if the key is of another type, so this line also checks that the key is RSA.
    const auto key = std::get<core::crypto::openssl::rsa_t>(x.public_key().key());
    EXPECT_EQ(hex(key.exponent()), "010001");
    // 128 bytes are 1024 bits, so the modulus comes without the zero byte DER would put in front
    // of it. The exponent 65537 is the three bytes 01 00 01.
    EXPECT_EQ(key.modulus().size(), 128u);
}

}  // namespace
}  // namespace crypto_test
