// A trust built without anchors: the built-in roots alone are trusted.
// The Thawte Timestamping CA is always built in; the IEEE Root CA only when
// the build was given it, and no test root ever is.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using namespace core::crypto::openssl;

const trust_store_t trust;

std::vector<std::string> trusted_subjects()
{
    std::vector<std::string> subjects;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trust.store());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            subjects.push_back(x509_t(certificate).subject());
    return subjects;
}

TEST(BuiltinRoots, StoreHoldsTheThawteRootAndNoTestRoot)
{
    const auto subjects = trusted_subjects();
    ASSERT_EQ(subjects.size(), has_builtin_signer_root() ? 2u : 1u);
    EXPECT_NE(std::find(subjects.begin(), subjects.end(),
                        "countryName=ZA,stateOrProvinceName=Western Cape,localityName=Durbanville,organizationName="
                        "Thawte,organizationalUnitName=Thawte Certification,commonName=Thawte Timestamping CA"),
              subjects.end());
    EXPECT_EQ(trust.signer_roots().size(), has_builtin_signer_root() ? 1u : 0u);
    if (has_builtin_signer_root()) {
        EXPECT_NE(std::find(subjects.begin(), subjects.end(),
                            "countryName=US,organizationName=The Institute of Electrical and Electronics Engineers, "
                            "Inc.,organizationalUnitName=IEEE,commonName=IEEE Root CA"),
                  subjects.end());
    }
}

// Under the IEEE Root CA the test PKI's chain fails in the library; with no
// signers' root at all the check says that instead, as the set-up's fault.
TEST(BuiltinRoots, TestPkiSignersFailWithTheChainError)
{
    const auto& pki = taggant_pki_t::instance();
    auto cms = parse_cms(pki.sign(blob(300)));
    EXPECT_FALSE(cms.verify_signers(trust));
    if (has_builtin_signer_root()) {
        EXPECT_EQ(&cms.signed_data().last_error().category(), &x509_category());
        EXPECT_EQ(cms.signed_data().last_error().message(),
                  "unable to get local issuer certificate (certificate depth: 0)");
    } else {
        EXPECT_EQ(cms.signed_data().last_error(), make_cms_error(cms_errc::no_signer_root));
        EXPECT_EQ(cms.signed_data().last_error().message(),
                  "no trusted signers' root is configured (see taggant(1), ANCHORS)");
    }
}

TEST(BuiltinRoots, TestTsaIsNotTrusted)
{
    const auto& pki = taggant_pki_t::instance();
    const auto b = blob(200);
    auto cms = parse_cms(pki.sign(concat(b, pki.timestamp(b))));
    cms.verify_signers(trust);
    EXPECT_EQ(cms.verify_timestamp(trust), false);
}

// The built-in roots are decoded on first use, from whichever threads come
// first; named as anchors they still are the built-in trust.
TEST(BuiltinRoots, FirstUseFromManyThreadsSeesOneStore)
{
    const trust_store_t fresh(builtin_signer_roots(), builtin_tsa_roots());
    constexpr std::size_t thread_count = 8;
    std::vector<X509_STORE*> stores(thread_count);
    std::vector<int> objects(thread_count);
    std::vector<std::size_t> signer_roots(thread_count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < thread_count; ++i)
        threads.emplace_back([&, i] {
            signer_roots[i] = fresh.signer_roots().size();
            stores[i] = fresh.store();
            objects[i] = sk_X509_OBJECT_num(X509_STORE_get0_objects(stores[i]));
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < thread_count; ++i) {
        EXPECT_EQ(stores[i], stores[0]);
        EXPECT_EQ(objects[i], has_builtin_signer_root() ? 2 : 1);
        EXPECT_EQ(signer_roots[i], has_builtin_signer_root() ? 1u : 0u);
    }
}

// A root from outside beside the built-in ones is decoded at once: one that
// does not decode fails the trust, not the first file.
TEST(BuiltinRoots, UndecodableAnchorBesideThemFailsAtOnce)
{
    const trust_store_t::der_t not_a_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_THROW(trust_store_t({not_a_certificate}, builtin_tsa_roots()), x509_store_exception);
    EXPECT_THROW(trust_store_t(builtin_signer_roots(), {not_a_certificate}), x509_store_exception);
}

}  // namespace
}  // namespace crypto_test
