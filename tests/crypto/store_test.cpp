// The trusted store and the verification callback.

#include <gtest/gtest.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using namespace core::crypto::openssl;

// Exercises three pieces of trust handling: filling an x509_store_t, the verdict of
// verify_callback, and reading anchor files from disk. Certificates are made on the spot,
// self-signed and with nothing but a subject name set, so the tests depend on no stored files.
// Store failures are compared by exact message through one helper, whereas anchor failures need
// only mention the file's path. The callback is called directly with a bare context, so its cases
// need neither a chain nor a store.
certificate_t throwaway(const std::string& cn)
{
    // Made on the first call and kept, as generating an RSA key is the slow step. Certificates
    // sharing it still differ by subject.
    static const key_t key = key_t::rsa(1024);
    return certificate_builder_t(key).subject(name_t().cn(cn)).self_sign();
}

// Pins the exception type and its exact text. Any other exception type leaves this helper and
// fails the calling test.
void expect_store_failure(x509_store_t& store, const bytes_t& bytes, const char* message)
{
    try {
        store.add_certificate(bytes.data(), bytes.size());
        // Reached when the store accepts the bytes. FAIL() returns from this helper alone, so the
        // caller goes on to its next check.
        FAIL() << "no exception";
    } catch (const x509_store_exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(TrustedStore, AcceptsDerAndPemOnceEach)
{
    ERR_clear_error();  // what earlier tests left is not this test's
    x509_store_t store;
    const auto der = throwaway("Store test DER").der();
    X509* added = store.add_certificate(der.data(), der.size());
    ASSERT_NE(added, nullptr);
    // A duplicate is wrapped because the pointer itself is still needed for X509_STORE_add_cert
    // below.
    EXPECT_EQ(certificate_t(X509_dup(added)).der(), der);

    const auto pem = throwaway("Store test PEM").pem();
    const bytes_t pem_bytes(pem.begin(), pem.end());
    EXPECT_NE(store.add_certificate(pem_bytes.data(), pem_bytes.size()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the failed DER attempt leaves nothing behind

    // OpenSSL 3 itself accepts a certificate the store already holds...
    EXPECT_EQ(X509_STORE_add_cert(store.store(), added), 1);
    // ...the trusted store refuses the same certificate again, in either form.
    expect_store_failure(store, der, "Failed to add certificate to store.");
    // Here the PEM form is a repeat too: each certificate was added once above, one per encoding.
    expect_store_failure(store, pem_bytes, "Failed to add certificate to store.");
}

TEST(TrustedStore, RefusesWhatIsNoCertificate)
{
    x509_store_t store;
    // No bytes at all gives the same message as bytes that do not parse.
    expect_store_failure(store, {}, "Bad X509 certificate.");
    expect_store_failure(store, {0x30, 0x03, 0x02, 0x01, 0x01}, "Bad X509 certificate.");
    // Proper PEM markers around a body that is no certificate: the markers alone do not get it
    // accepted.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    expect_store_failure(store, bytes_t(pem.begin(), pem.end()), "Bad X509 certificate.");
}

// The code placed in the context, the verdict handed to the callback, and the verdict it must
// return.
struct callback_case_t {
    int error;
    int ok;
    int expected;
};

void PrintTo(const callback_case_t& c, std::ostream* os) { *os << "error " << c.error << ", ok " << c.ok; }

class VerifyCallback : public ::testing::TestWithParam<callback_case_t> {};

TEST_P(VerifyCallback, OnlyValidityErrorsAreForgiven)
{
    core::crypto::openssl::detail::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_set_error(ctx.get(), GetParam().error);
    EXPECT_EQ(verify_callback(GetParam().ok, ctx.get()), GetParam().expected);
}

// With ok 0 and an expired certificate the callback returns 1, so OpenSSL carries on with the
// chain; with a bad signature the 0 stays.
INSTANTIATE_TEST_SUITE_P(Errors, VerifyCallback,
                         ::testing::Values(callback_case_t{X509_V_ERR_CERT_NOT_YET_VALID, 0, 1},
                                           callback_case_t{X509_V_ERR_CERT_HAS_EXPIRED, 0, 1},
                                           callback_case_t{X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 0, 1},
                                           callback_case_t{X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 0, 1},
                                           // The CRL validity errors 11 and 12 are not forgiven.
                                           callback_case_t{X509_V_ERR_CRL_NOT_YET_VALID, 0, 0},
                                           callback_case_t{X509_V_ERR_CRL_HAS_EXPIRED, 0, 0},
                                           callback_case_t{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0, 0},
                                           callback_case_t{X509_V_ERR_CERT_SIGNATURE_FAILURE, 0, 0},
                                           callback_case_t{X509_V_OK, 1, 1}));

TEST(TrustAnchors, BadFilesAreRefusedWithTheirName)
{
    temp_dir_t dir;
    const auto garbage = dir.path() / "garbage.pem";
    test_support::pki::write_file(garbage, std::string("not a certificate\n"));
    // Never created, so this path covers a file that cannot be opened, the other one a file that
    // opens but does not parse.
    const auto missing = dir.path() / "missing.pem";
    for (const auto& file : {garbage, missing}) {
        try {
            read_anchor_file(file);
            FAIL() << "no exception for " << file;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
}

// PEM and DER anchors are the same root: the trust holds the DER either way.
TEST(TrustAnchors, PemAndDerReadToTheSameCertificate)
{
    temp_dir_t dir;
    const certificate_t anchor = throwaway("Anchor");
    anchor.write_der(dir.path() / "anchor.der");
    anchor.write_pem(dir.path() / "anchor.pem");
    // A DER file comes back byte for byte; the PEM file must be decoded to reach the same bytes.
    EXPECT_EQ(read_anchor_file(dir.path() / "anchor.der"), anchor.der());
    EXPECT_EQ(read_anchor_file(dir.path() / "anchor.pem"), anchor.der());
}

}  // namespace
}  // namespace crypto_test
