// A trust whose two anchors are one certificate (a test PKI with a single
// root): the store trusts it once and both checks use it.

#include <gtest/gtest.h>

#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

TEST(SharedAnchor, OneRootAnchorsSignersAndTimeStamps)
{
    const auto& pki = taggant_pki_t::instance();
    temp_dir_t dir;
    pki.root.write_pem(dir.path() / "root.pem");
    pki.root.write_der(dir.path() / "root.der");
    const core::crypto::openssl::trust_store_t trust(
        {core::crypto::openssl::read_anchor_file(dir.path() / "root.pem")},
        {core::crypto::openssl::read_anchor_file(dir.path() / "root.der")});
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(trust.store())), 1);

    const auto tsa_key = key_t::rsa(1024);
    const auto tsa =
        certificate_builder_t(tsa_key).subject(name_t().cn("TSA")).time_stamping().sign(pki.root, pki.root_key);
    const auto b = blob(200);
    auto cms = parse_cms(pki.sign(concat(b, timestamp_builder_t(tsa, tsa_key).imprint_of(b).build())));
    EXPECT_TRUE(cms.verify_signers(trust)) << cms.signed_data().last_error().message();
    EXPECT_EQ(cms.verify_timestamp(trust), true);
}

}  // namespace
}  // namespace crypto_test
