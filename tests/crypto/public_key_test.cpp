// Public key views: the numbers as big-endian magnitudes, and the refusals.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/public_key.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using namespace core::crypto::openssl;

// The certificate is signed by the taggant root and then read back from its DER, so the views
// under test start from a decoded key and not from the key object that was generated.
certificate_t certificate_for(const key_t& key)
{
    const auto& pki = taggant_pki_t::instance();
    return certificate_t::from_bytes(
        certificate_builder_t(key).subject(name_t().cn("Key")).sign(pki.root, pki.root_key).der());
}

// The subjectPublicKey BIT STRING of the certificate: RSAPublicKey DER for
// RSA, the encoded point for EC.
bytes_t subject_public_key(const certificate_t& certificate)
{
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate.get());
    return {ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits)};
}

// Only an exception of type Expected is caught here; one of another type leaves the function and
// fails the test. FAIL returns from this void function without throwing, so it cannot land in the
// catch.
template <class Expected>
void expect_failure(const std::function<void()>& call, const char* message)
{
    try {
        call();
        FAIL() << "no exception, expected " << message;
    } catch (const Expected& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

struct rsa_case_t {
    int bits;
    unsigned long exponent;
    std::string exponent_hex;
};

void PrintTo(const rsa_case_t& c, std::ostream* os) { *os << "RSA-" << c.bits << " e=" << c.exponent; }

class RsaView : public ::testing::TestWithParam<rsa_case_t> {};

TEST_P(RsaView, NumbersAndPkcs1Encoding)
{
    const auto& c = GetParam();
    const auto certificate = certificate_for(key_t::rsa(c.bits, c.exponent));
    const auto key = x509_t(certificate.get()).public_key();
    EXPECT_EQ(key.kind(), 0);
    const auto variant = key.key();
    ASSERT_EQ(variant.index(), 0u);
    const auto& rsa = std::get<rsa_t>(variant);
    EXPECT_EQ(hex(rsa.exponent()), c.exponent_hex);
    const auto modulus = rsa.modulus();
    // The modulus fills the key size exactly, 1024 / 8 = 128 bytes, because its top bit is set.
    ASSERT_EQ(modulus.size(), static_cast<std::size_t>(c.bits / 8));
    EXPECT_NE(modulus[0] & 0x80, 0);  // a magnitude: no leading zero byte
    EXPECT_EQ(rsa.public_key(), subject_public_key(certificate));
}

// The third exponent needs 33 bits, so a view that squeezed it into 32 bits would fail:
// 0x100000001 must come out as the five bytes 01 00 00 00 01.
INSTANTIATE_TEST_SUITE_P(Keys, RsaView,
                         ::testing::Values(rsa_case_t{1024, 65537, "010001"}, rsa_case_t{2048, 3, "03"},
                                           rsa_case_t{1024, 0x100000001ul, "0100000001"}));

TEST(DsaView, MagnitudesWithoutLeadingZero)
{
    const auto key = key_t::dsa(1024);
    const auto certificate = certificate_for(key);
    const auto variant = x509_t(certificate.get()).public_key().key();
    ASSERT_EQ(variant.index(), 1u);
    const auto& dsa = std::get<dsa_t>(variant);
    // q is 160 bits with its top bit set: DER would add a 00, the view does not.
    const auto q = dsa.subprime();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_NE(q[0] & 0x80, 0);
    EXPECT_EQ(dsa.prime().size(), 128u);
    // The pointer starts as null so that OpenSSL allocates the number; bn_ptr then owns it and
    // frees it.
    BIGNUM* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw), 1);
    const detail::bn_ptr number(raw);
    // BN_num_bytes gives the shortest length, so the expected y has no leading zero and can be
    // shorter than the 128 bytes of the prime.
    bytes_t y(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), y.data());
    EXPECT_EQ(dsa.public_key(), y);
    EXPECT_FALSE(dsa.generator().empty());
}

// The size counts the form byte and the coordinates: P-256 takes 1 + 32 + 32 = 65 bytes, P-384
// takes 1 + 48 + 48 = 97, and a compressed P-256 point keeps x alone, 1 + 32 = 33.
struct ec_case_t {
    const char* curve;
    bool compressed;
    std::size_t size;
};

void PrintTo(const ec_case_t& c, std::ostream* os) { *os << c.curve << (c.compressed ? " compressed" : ""); }

class EcView : public ::testing::TestWithParam<ec_case_t> {};

TEST_P(EcView, PointInTheKeysOwnForm)
{
    const auto& c = GetParam();
    const auto certificate = certificate_for(key_t::ec(c.curve, c.compressed));
    const auto variant = x509_t(certificate.get()).public_key().key();
    ASSERT_EQ(variant.index(), 2u);
    const auto point = std::get<ec_t>(variant).public_key();
    ASSERT_EQ(point.size(), c.size);
    // A compressed point starts with 02 or 03 depending on whether y is even or odd, and either
    // can come up with a fresh key; 04 marks both coordinates written out.
    if (c.compressed)
        EXPECT_TRUE(point[0] == 0x02 || point[0] == 0x03);
    else
        EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(point, subject_public_key(certificate));
}

INSTANTIATE_TEST_SUITE_P(Curves, EcView,
                         ::testing::Values(ec_case_t{"P-256", false, 65}, ec_case_t{"P-384", false, 97},
                                           ec_case_t{"P-256", true, 33}));

TEST(PublicKey, ViewsOutliveTheCertificateAndTheKeyObject)
{
    // The certificate, the x509_t and the public key object are all gone when the inner block
    // ends, so the exponent read afterwards must come from something the view itself keeps alive.
    std::optional<rsa_t> rsa;
    {
        const auto certificate = certificate_for(key_t::rsa(1024));
        rsa = std::get<rsa_t>(x509_t(certificate.get()).public_key().key());
    }
    EXPECT_EQ(hex(rsa->exponent()), "010001");
}

TEST(PublicKey, UnsupportedTypesAreRefused)
{
    // Decoded by the library, but none of the three kinds.
    for (const auto& key : {key_t::dh(), key_t::ed25519()}) {
        const auto certificate = certificate_for(key);
        expect_failure<public_key_exception>([&] { x509_t(certificate.get()).public_key(); },
                                             "Unsupported public key type.");
    }
}

TEST(PublicKey, UndecodableKeyIsMissing)
{
    // rsaEncryption (1.2.840.113549.1.1.1) in the SubjectPublicKeyInfo turned
    // into the unknown 1.2.840.113549.1.1.99.
    auto der = certificate_for(key_t::rsa(1024)).der();
    const bytes_t oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    // The pattern includes the last OID byte, so the signature algorithms that share the first ten
    // bytes do not match. Overwriting that one byte leaves all DER lengths correct, and the
    // certificate still parses; only its key type becomes unknown.
    const auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end());
    ASSERT_NE(at, der.end());
    *(at + 10) = 0x63;
    const auto certificate = certificate_t::from_bytes(der);
    expect_failure<x509_exception>([&] { x509_t(certificate.get()).public_key(); }, "Missing public key.");
}

TEST(PublicKey, ViewOfTheWrongTypeIsRefused)
{
    const auto rsa = key_t::rsa(1024);
    const auto ec = key_t::ec();
    // Each view is built directly on a key of another type, past the choice public_key() would
    // make, so the constructor itself has to refuse it.
    expect_failure<public_key_exception>([&] { ec_t{rsa.get()}; }, "Invalid EC public key.");
    expect_failure<public_key_exception>([&] { dsa_t{rsa.get()}; }, "Invalid DSA public key.");
    expect_failure<public_key_exception>([&] { rsa_t{ec.get()}; }, "Invalid RSA public key.");
}

}  // namespace
}  // namespace crypto_test
