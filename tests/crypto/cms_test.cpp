// taggant_cms_t: parsing, the signer check and the chains to the signers'
// root (the test PKI's root, the anchor of test_trust()).

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <optional>

#include <openssl/err.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using core::crypto::openssl::cms_exception;
using core::crypto::openssl::crypto_category;
using core::crypto::openssl::x509_category;
using core::crypto::openssl::x509_t;
using core::taggant::taggant_cms_t;

// Builds signed CMS messages from the shared test PKI, bends one thing in the certificates, the
// signature or the content, and checks what the signer check makes of it. A message goes through
// parse_cms() first and verify_signers() second; the verdict is the return value, while the
// reason, the content and the certificates are read from signed_data() afterwards. The chain cases
// are rows of a table run by one parameterised test, and the later tests look at roles, lifetimes,
// sharing and parse failures. The PKI is a single instance, so keys and certificates agree between
// the helpers and the tests.
const taggant_pki_t& pki() { return taggant_pki_t::instance(); }

// The replacement SPV certificates take this subject, so in the cases built on it the name is not
// what sets a bad SPV apart from a good one.
name_t spv_name()
{
    return name_t().add("C", "US").add("O", "Taggant Test Vendor").add("OU", "Packers").cn("Taggant Test SPV");
}

// The key is pki().user_key whoever the issuer is, which is the key signed_by_user() signs with,
// so the leaf made here matches the signature in the message. The callback runs after the defaults
// are set and before signing, so it can add to them and its changes are covered by the issuer's
// signature.
certificate_t user_below(const certificate_t& issuer, const key_t& issuer_key,
                         const std::function<void(certificate_builder_t&)>& more = {})
{
    certificate_builder_t builder(pki().user_key);
    builder.subject(name_t().add("O", "Taggant Test Customer").cn("Taggant Test User")).serial(0x3001);
    // Calling an empty std::function throws std::bad_function_call, and empty is the default here.
    if (more)
        more(builder);
    return builder.sign(issuer, issuer_key);
}

// Signs with the test root and keeps pki().spv_key, so a User issued with that key chains through
// the certificate made here. The callback is called without a test for empty, so a caller has to
// pass one.
certificate_t spv_below_root(const std::function<void(certificate_builder_t&)>& more)
{
    certificate_builder_t builder(pki().spv_key);
    builder.subject(spv_name()).serial(0x2001).ca(0);
    more(builder);
    return builder.sign(pki().root, pki().root_key);
}

// The first certificate is taken as the signer's and must hold the public half of pki().user_key.
// The list must not be empty, since front() of an empty vector is undefined; the rest is carried
// in the order given.
bytes_t signed_by_user(const bytes_t& content, std::vector<certificate_t> certificates)
{
    return cms_builder_t(content).signer(certificates.front(), pki().user_key).certificates(certificates).build();
}

// ---------------------------------------------------------------- the verdict table

enum class code_t { none, crypto, x509 };

// One row of the table. The verdict and the code are separate columns because a refusal may come
// without a code: a wrong certificate count or blob size gives false with error value 0.
struct signer_case_t {
    const char* label;
    // A function, so that keys and messages are made when the row's test runs and not while the
    // table is being registered.
    std::function<bytes_t()> cms;
    bool valid;
    code_t code;
    // A failure in the issuer of the leaf is at depth 1: with error 19, self-signed certificate in
    // chain, the value is 65536 + 19 = 65555. At depth 0 the value is the bare error number.
    int x509_value;       // for code_t::x509: (depth << 16) | error
    std::string message;  // for code_t::crypto: the library's reason text
};

// GoogleTest finds this by argument-dependent lookup and prints the label; without it a failing
// row would be shown as the raw bytes of the struct.
void PrintTo(const signer_case_t& c, std::ostream* os) { *os << c.label; }

class SignerCheck : public ::testing::TestWithParam<signer_case_t> {};

// Runs one row: parse, check the signers, then compare the reason in the way its kind allows. The
// code is read after the check because verify_signers() sets the reason along with its verdict.
TEST_P(SignerCheck, VerdictAndReason)
{
    const auto& c = GetParam();
    auto cms = parse_cms(c.cms());
    EXPECT_EQ(cms.verify_signers(test_trust()), c.valid);
    const auto error = cms.signed_data().last_error();
    switch (c.code) {
    // Just the value is compared; the category of a code without an error is left open.
    case code_t::none: EXPECT_EQ(error.value(), 0) << error.message(); break;
    case code_t::crypto:
        // Error categories are told apart by address, so the addresses are compared and not the
        // names.
        EXPECT_EQ(&error.category(), &crypto_category());
        EXPECT_NE(error.value(), 0);
        // The reason text is compared, not the number, so a row needs no packed OpenSSL error
        // value.
        EXPECT_EQ(error.message(), c.message);
        break;
    case code_t::x509:
        EXPECT_EQ(&error.category(), &x509_category());
        EXPECT_EQ(error.value(), c.x509_value) << error.message();
        break;
    }
}

// The last argument turns the label into the test's name, so labels must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chains, SignerCheck,
    ::testing::Values(
        signer_case_t{"GoodTaggant", [] { return pki().sign(blob(300)); }, true, code_t::none, 0, ""},
        signer_case_t{"ExpiredSpvStillVerifies",
                      [] {
                          // This SPV ran out in 2001, yet the row expects success: the validity
                          // period does not decide the verdict.
                          const auto spv =
                              spv_below_root([](auto& b) { b.validity(utc(2000, 1, 1), utc(2001, 1, 1)); });
                          return signed_by_user(blob(300), {user_below(spv, pki().spv_key), spv});
                      },
                      true, code_t::none, 0, ""},
        signer_case_t{"NotYetValidSpvAndUserStillVerify",
                      [] {
                          // The other end of the validity period, and here for both certificates:
                          // neither is valid before 2090 and the message still verifies.
                          const auto spv =
                              spv_below_root([](auto& b) { b.validity(utc(2090, 1, 1), utc(2091, 1, 1)); });
                          const auto user = user_below(spv, pki().spv_key,
                                                       [](auto& b) { b.validity(utc(2090, 1, 1), utc(2091, 1, 1)); });
                          return signed_by_user(blob(300), {user, spv});
                      },
                      true, code_t::none, 0, ""},
        signer_case_t{"SelfSignedSpv",
                      [] {
                          // The expected code is at depth 0, so the self-signed certificate is
                          // itself the leaf of the chain that failed. The User is not self-signed,
                          // which means the SPV is judged by a chain of its own and not merely as
                          // the User's issuer.
                          const auto spv = certificate_builder_t(pki().spv_key).subject(spv_name()).ca(0).self_sign();
                          return signed_by_user(blob(300), {user_below(spv, pki().spv_key), spv});
                      },
                      false, code_t::x509, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ""},
        signer_case_t{"SpvBelowAnUnknownRoot",
                      [] {
                          // The root made here is neither trusted nor carried in the message, so
                          // the search for the SPV's issuer ends with nothing. Depth 0 again
                          // places the failure at the SPV as leaf.
                          const auto other_key = key_t::rsa(1024);
                          const auto other =
                              certificate_builder_t(other_key).subject(name_t().cn("Other Root")).ca(1).self_sign();
                          const auto spv =
                              certificate_builder_t(pki().spv_key).subject(spv_name()).ca(0).sign(other, other_key);
                          return signed_by_user(blob(300), {user_below(spv, pki().spv_key), spv});
                      },
                      false, code_t::x509, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
        signer_case_t{"SpvIssuedByTheOtherCertificateWhichIsNoRoot",
                      [] {
                          // Position 0 is a self-signed CA that issued position 1.
                          const auto fake_key = key_t::rsa(1024);
                          // The fake certificate is carried in the message, so the SPV's issuer is
                          // found, unlike in the row before. The chain is SPV at depth 0 and fake
                          // at depth 1, where it ends in a self-signed certificate that is no
                          // anchor.
                          const auto fake =
                              certificate_builder_t(fake_key).subject(name_t().cn("Fake")).ca(1).self_sign();
                          const auto spv =
                              certificate_builder_t(pki().spv_key).subject(spv_name()).ca(0).sign(fake, fake_key);
                          // The fake signs the message with its own key, so the signature holds
                          // and the chain is what fails.
                          return cms_builder_t(blob(300)).signer(fake, fake_key).certificates({fake, spv}).build();
                      },
                      false, code_t::x509, (1 << 16) | X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ""},
        signer_case_t{
            "RogueSelfSignedSignerBesideGenuineSpv",
            [] {
                // The rogue bears the common name of the genuine User and makes a correct
                // signature with its own key. The SPV beside it does chain to the root, so the
                // expected refusal shows that the signer needs a good chain too.
                const auto rogue_key = key_t::rsa(1024);
                const auto rogue =
                    certificate_builder_t(rogue_key).subject(name_t().cn("Taggant Test User")).self_sign();
                return cms_builder_t(blob(300)).signer(rogue, rogue_key).certificates({rogue, pki().spv}).build();
            },
            false, code_t::x509, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ""},
        signer_case_t{"SpvWithoutCaFlagCannotIssueTheUser",
                      [] {
                          // Here ca() is left out. As a leaf below the root this SPV would pass;
                          // it fails as the issuer of the User, which is why the code carries
                          // depth 1.
                          const auto spv =
                              certificate_builder_t(pki().spv_key).subject(spv_name()).sign(pki().root, pki().root_key);
                          return signed_by_user(blob(300), {user_below(spv, pki().spv_key), spv});
                      },
                      false, code_t::x509, (1 << 16) | X509_V_ERR_INVALID_CA, ""},
        signer_case_t{"UnknownCriticalExtensionOnTheSigner",
                      [] {
                          // The last argument marks the extension critical. A verifier must refuse
                          // a critical extension it does not know, and depth 0 names the signer's
                          // certificate as the one at fault.
                          const auto user = user_below(pki().spv, pki().spv_key, [](auto& b) {
                              b.raw_extension("1.2.3.4.5.6", {0x05, 0x00}, true);
                          });
                          return signed_by_user(blob(300), {user, pki().spv});
                      },
                      false, code_t::x509, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, ""},
        // OpenSSL 3 does not take a certificate with a duplicate (or an
        // undecodable) extension into a chain (RFC 5280 4.2); OpenSSL 1.0.2
        // ignored the duplicate. The chain error names the missing issuer.
        signer_case_t{"SignerWithDuplicateExtensionIsNotChained",
                      [] {
                          // Both calls name keyUsage and the second adds to the first instead of
                          // replacing it, which gives the certificate its duplicate.
                          const auto user = user_below(pki().spv, pki().spv_key, [](auto& b) {
                              b.extension("keyUsage", "digitalSignature").extension("keyUsage", "nonRepudiation");
                          });
                          return signed_by_user(blob(300), {user, pki().spv});
                      },
                      false, code_t::x509, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
        // No security level applies to the chain: weak digests and small
        // keys verify, as they did with OpenSSL 1.0.2.
        signer_case_t{"WeakDigestAndSmallKeyStillVerify",
                      [] {
                          // The 512-bit key is the signer's own and signs the message, while MD5
                          // is the digest under the SPV's signature on this certificate. The
                          // signing key is not pki().user_key, so signed_by_user() cannot be used
                          // here.
                          const auto key = key_t::rsa(512);
                          const auto user = certificate_builder_t(key)
                                                .subject(name_t().cn("Weak"))
                                                .digest(EVP_md5())
                                                .sign(pki().spv, pki().spv_key);
                          return cms_builder_t(blob(300)).signer(user, key).certificates({user, pki().spv}).build();
                      },
                      true, code_t::none, 0, ""},
        // No purpose is set for the signer chains: any extended key usage passes.
        signer_case_t{"SignerForAnotherPurposeStillVerifies",
                      [] {
                          // The extended key usage names time stamping, which is not what this
                          // certificate is used for here.
                          const auto user = user_below(pki().spv, pki().spv_key, [](auto& b) {
                              b.extension("extendedKeyUsage", "timeStamping");
                          });
                          return signed_by_user(blob(300), {user, pki().spv});
                      },
                      true, code_t::none, 0, ""},
        signer_case_t{"OneCertificateFailsWithoutCode", [] { return signed_by_user(blob(300), {pki().user}); }, false,
                      code_t::none, 0, ""},
        signer_case_t{"ThreeCertificatesFailWithoutCode",
                      [] {
                          // The three certificates are the genuine ones, so the refusal comes from
                          // their number and not from a broken chain.
                          return signed_by_user(blob(300), {pki().user, pki().spv, pki().root});
                      },
                      false, code_t::none, 0, ""},
        signer_case_t{"DetachedSignatureFailsInTheLibrary",
                      [] {
                          // The message carries the signature without the content it covers, and
                          // the check has no other source for that content. The reason therefore
                          // comes from the library's own queue.
                          return cms_builder_t(blob(300))
                              .signer(pki().user, pki().user_key)
                              .certificates({pki().user, pki().spv})
                              .detached()
                              .build();
                      },
                      false, code_t::crypto, 0, "no content"},
        signer_case_t{"SignerCertificateNotCarried",
                      [] {
                          // Two certificates are carried, so the count is as wanted, and a count
                          // of one or three would fail without a code. What is missing is the
                          // certificate that matches the SignerInfo.
                          return cms_builder_t(blob(300))
                              .signer(pki().user, pki().user_key)
                              .certificates({pki().spv, pki().root})
                              .build();
                      },
                      false, code_t::crypto, 0, "signer certificate not found"},
        signer_case_t{"TamperedContent",
                      [] {
                          // Flips one bit at offset 200 of the 300 content bytes. No DER length
                          // changes, so the message still parses and the failure belongs to the
                          // signature check. The search relies on the content lying in one piece
                          // in the encoding. With signed attributes the signature covers the
                          // attributes and still holds; the digest recorded in them no longer fits
                          // the content.
                          auto der = pki().sign(blob(300));
                          const auto content = blob(300);
                          const auto at = std::search(der.begin(), der.end(), content.begin(), content.end());
                          *(at + 200) ^= 1;
                          return der;
                      },
                      false, code_t::crypto, 0, "verification failure"},
        signer_case_t{"TamperedContentWithoutSignedAttributes",
                      [] {
                          // Without signed attributes the signature is made directly over the
                          // content, so the same flipped bit makes the RSA check itself fail and
                          // the reason differs from the row above.
                          const auto content = blob(300);
                          auto der = cms_builder_t(content)
                                         .signer(pki().user, pki().user_key)
                                         .certificates({pki().user, pki().spv})
                                         .signed_attributes(false)
                                         .build();
                          const auto at = std::search(der.begin(), der.end(), content.begin(), content.end());
                          *(at + 200) ^= 1;
                          return der;
                      },
                      // OpenSSL 3 queues the RSA provider's reason first.
                      false, code_t::crypto, 0, "bad signature"},
        signer_case_t{"ContentOf143BytesIsNoBlob", [] { return pki().sign(blob(143, 100)); }, false, code_t::none, 0,
                      ""},
        signer_case_t{"ContentOf144BytesPassesTheSizeChecks", [] { return pki().sign(blob(144, 144)); }, true,
                      code_t::none, 0, ""},
        signer_case_t{"BlobLengthBeyondTheContent", [] { return pki().sign(blob(300, 301)); }, false, code_t::none, 0,
                      ""},
        signer_case_t{"SmallBlobLengthIsAccepted", [] { return pki().sign(blob(300, 10)); }, true, code_t::none, 0,
                      ""}),
    [](const auto& test) { return std::string(test.param.label); });

// ---------------------------------------------------------------- content and certificates

TEST(TaggantCms, ContentAndCertificatesInEncodedOrder)
{
    // The stated blob length, 200, is shorter than the 400 bytes signed; content() has to return
    // the whole 400, not the part the length covers.
    const auto content = blob(400, 200);
    const auto der = pki().sign(content);
    const auto encoded = test_support::pki::encoded_certificates(der);
    // An assertion, since the next line indexes the list.
    ASSERT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded[0].der(), pki().user.der());  // the fixture puts the User first

    auto cms = parse_cms(der);
    // Parsing alone leaves the list null; the signer check fills it.
    EXPECT_EQ(cms.signed_data().certificates(), nullptr);
    ASSERT_TRUE(cms.verify_signers(test_trust()));
    EXPECT_EQ(cms.signed_data().content(), content);
    ASSERT_NE(cms.signed_data().certificates(), nullptr);
    // Attributes are written with their long names in encoded order, so O becomes
    // organizationName.
    EXPECT_EQ(cms.signed_data().user_certificate().subject(),
              "organizationName=Taggant Test Customer,commonName=Taggant Test User");
    EXPECT_EQ(cms.signed_data().spv_certificate().subject_common_names(), std::vector<std::string>{"Taggant Test SPV"});
    // Re-encoding gives the same length (the locator compares it with the header).
    EXPECT_EQ(i2d_CMS_ContentInfo(cms.signed_data().native_handle(), nullptr), static_cast<int>(der.size()));
}

TEST(TaggantCms, SwappedCertificatesKeepTheRoles)
{
    // The certificate SET is not signed: its order must not decide who
    // signed. The User is the key that verified the SignerInfo.
    const auto swapped = test_support::pki::reorder_certificates(pki().sign(blob(300)), {1, 0});
    // Proves that the swap took place; otherwise the role checks below would pass on the usual
    // order and show nothing.
    ASSERT_EQ(test_support::pki::encoded_certificates(swapped)[0].der(), pki().spv.der());
    auto cms = parse_cms(swapped);
    EXPECT_TRUE(cms.verify_signers(test_trust()));
    EXPECT_EQ(cms.signed_data().spv_certificate().subject_common_names(), std::vector<std::string>{"Taggant Test SPV"});
    EXPECT_EQ(cms.signed_data().user_certificate().subject_common_names(),
              std::vector<std::string>{"Taggant Test User"});
}

TEST(TaggantCms, CertificatesOutliveTheCms)
{
    // The views are often kept past the CMS they came from (reports, caches).
    std::optional<core::crypto::openssl::x509_t> user, spv;
    {
        auto cms = parse_cms(pki().sign(blob(300)));
        ASSERT_TRUE(cms.verify_signers(test_trust()));
        // The assignment must leave each view holding its certificate, as the reads below happen
        // when no CMS object is left.
        user = cms.signed_data().user_certificate();
        spv = cms.signed_data().spv_certificate();
    }
    EXPECT_EQ(user->subject_common_names(), std::vector<std::string>{"Taggant Test User"});
    EXPECT_EQ(spv->issuer(), "countryName=US,organizationName=Taggant Test,commonName=Taggant Test Root CA");
    // The thumbprint is the SHA-256 of the certificate's DER bytes.
    EXPECT_EQ(spv->thumbprint(), test_support::pki::sha256(pki().spv.der()));
}

// DER orders the elements of a SET OF by their encoded bytes, so the position of the User depends
// on its contents and not on its role. Whole encodings are compared here, which no other
// certificate of the same name could match.
TEST(TaggantCms, DerSortedCertificatesKeepTheRoles)
{
    const auto der = cms_builder_t(blob(300))
                         .signer(pki().user, pki().user_key)
                         .certificates({pki().user, pki().spv})
                         .der_sorted_certificates()
                         .build();
    auto cms = parse_cms(der);
    ASSERT_TRUE(cms.verify_signers(test_trust()));
    // certificate_t is given a duplicate, so the handle returned by native_handle() stays with the
    // CMS's own certificate.
    EXPECT_EQ(certificate_t(X509_dup(cms.signed_data().user_certificate().native_handle())).der(), pki().user.der());
    EXPECT_EQ(certificate_t(X509_dup(cms.signed_data().spv_certificate().native_handle())).der(), pki().spv.der());
}

TEST(TaggantCms, AnEarlierFailureDoesNotBecomeThisReason)
{
    // The signer's certificate is not carried: CMS_verify fails.
    const auto der =
        cms_builder_t(blob(300)).signer(pki().user, pki().user_key).certificates({pki().spv, pki().root}).build();
    // OpenSSL's error queue belongs to the thread and keeps entries until they are taken or
    // cleared. Code that reports the oldest entry would name this one, not the failure of the
    // check below.
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);  // left over from an earlier file
    auto cms = parse_cms(der);
    EXPECT_FALSE(cms.verify_signers(test_trust()));
    EXPECT_EQ(cms.signed_data().last_error().message(), "signer certificate not found");
    // Neither the planted entry nor those of the failed check may remain for the next file.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------- parsing

struct parse_case_t {
    const char* label;
    // Held as finished bytes, not as a function, so the truncated message is built while the table
    // is set up.
    bytes_t bytes;
};

void PrintTo(const parse_case_t& c, std::ostream* os) { *os << c.label; }

class InvalidCms : public ::testing::TestWithParam<parse_case_t> {};

TEST_P(InvalidCms, RefusedWithTheFixedMessage)
{
    // Written out instead of using EXPECT_THROW because the text is compared as well. An exception
    // of another type passes this handler and fails the test.
    try {
        parse_cms(GetParam().bytes);
        FAIL() << "no exception";
    } catch (const cms_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid CMS data.");
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, InvalidCms,
                         ::testing::Values(parse_case_t{"Empty", {}}, parse_case_t{"Garbage", {0x01, 0x02, 0x03}},
                                           parse_case_t{"Truncated",
                                                        [] {
                                                            auto der = taggant_pki_t::instance().sign(blob(300));
                                                            // Half the bytes are gone while the outer length
                                                            // still announces the full message.
                                                            der.resize(der.size() / 2);
                                                            return der;
                                                        }()},
                                           parse_case_t{"HugeLengthPrefix",
                                                        {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x06}}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(TaggantCms, ReadFailureOfTheDeviceIsPassedOn)
{
    const taggant_cms_t::read_callable_t read = [](char*, std::int64_t) -> std::int64_t {
        // Stands for a device that fails in mid-read; the bytes are not bad, they could not be
        // had.
        throw std::ios_base::failure("bad read", std::io_errc::stream);
    };
    // The exception keeps its type and does not become a cms_exception, so a caller can tell a
    // failing device from invalid data.
    EXPECT_THROW(taggant_cms_t{read}, std::ios_base::failure);
}

TEST(TaggantCms, CopiesShareState)
{
    auto cms = parse_cms(pki().sign(blob(300)));
    // The copy is made before the check, so what it shows afterwards can only have come through
    // state shared with the original.
    const taggant_cms_t copy = cms;
    ASSERT_TRUE(cms.verify_signers(test_trust()));
    EXPECT_EQ(copy.signed_data().content().size(), 300u);
    // The same pointer, not just equal lists: the check ran on one object and both see its result.
    EXPECT_EQ(copy.signed_data().certificates(), cms.signed_data().certificates());
}

}  // namespace
}  // namespace crypto_test
