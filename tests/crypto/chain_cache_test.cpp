// The remembered chain verdicts: for every certificate pair, in any order of
// meeting them, the verdict and the error code are those of a fresh check.
// The same SPV beside a genuine and a rogue User, and the same User under
// another SPV, are different entries.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto/openssl/chain_cache.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using core::taggant::taggant_cms_t;

const taggant_pki_t& pki() { return taggant_pki_t::instance(); }

struct verdict_t {
    bool valid;
    int code;
    const std::error_category* category;
    bool operator==(const verdict_t& o) const { return valid == o.valid && code == o.code && category == o.category; }
};

// Parses and checks the signatures, which fills the certificate list the
// chain check takes.
taggant_cms_t checked(const bytes_t& der)
{
    auto cms = parse_cms(der);
    cms.verify_signers(test_trust());
    return cms;
}

// The User and SPV as the signer check found them (none without roles).
std::pair<X509*, X509*> roles(const taggant_cms_t& cms)
{
    if (!cms.signed_data().has_roles())
        return {nullptr, nullptr};
    return {cms.signed_data().user_certificate().native_handle(), cms.signed_data().spv_certificate().native_handle()};
}

verdict_t fresh(const taggant_cms_t& cms)
{
    std::error_code error;
    const auto [user, spv] = roles(cms);
    const bool valid =
        core::crypto::openssl::verify_chain(test_trust(), user, spv, cms.signed_data().certificates(), error);
    return {valid, error.value(), &error.category()};
}

verdict_t remembered(const taggant_cms_t& cms)
{
    std::error_code error;
    const auto [user, spv] = roles(cms);
    const bool valid =
        core::crypto::openssl::verify_chain_cached(test_trust(), user, spv, cms.signed_data().certificates(), error);
    return {valid, error.value(), &error.category()};
}

TEST(ChainCache, RememberedVerdictsAreFreshVerdicts)
{
    const auto rogue_key = key_t::rsa(1024);
    const auto rogue = certificate_builder_t(rogue_key).subject(name_t().cn("Taggant Test User")).self_sign();
    const auto other_spv_key = key_t::rsa(1024);
    const auto other_root = certificate_builder_t(other_spv_key).subject(name_t().cn("Other Root")).ca(1).self_sign();
    const auto other_spv = certificate_builder_t(pki().spv_key)
                               .subject(name_t().cn("Taggant Test SPV"))
                               .ca(0)
                               .sign(other_root, other_spv_key);
    const auto user_of_other =
        certificate_builder_t(pki().user_key).subject(name_t().cn("Taggant Test User")).sign(other_spv, pki().spv_key);

    const std::vector<std::pair<std::string, bytes_t>> files = {
        {"genuine", pki().sign(blob(300))},
        {"rogue user beside the genuine SPV",
         cms_builder_t(blob(300)).signer(rogue, rogue_key).certificates({rogue, pki().spv}).build()},
        {"genuine again, other content", pki().sign(blob(400))},
        {"user under an SPV of another root", cms_builder_t(blob(300))
                                                  .signer(user_of_other, pki().user_key)
                                                  .certificates({user_of_other, other_spv})
                                                  .build()},
        {"genuine pair swapped",
         cms_builder_t(blob(300)).signer(pki().user, pki().user_key).certificates({pki().spv, pki().user}).build()},
    };
    std::vector<verdict_t> expected;
    for (const auto& [name, der] : files)
        expected.push_back(fresh(checked(der)));
    ASSERT_TRUE(expected[0].valid);
    ASSERT_FALSE(expected[1].valid);
    ASSERT_FALSE(expected[3].valid);

    // Twice around in both directions: every lookup after the first meets
    // a filled cache.
    for (int round = 0; round < 2; ++round)
        for (std::size_t k = 0; k < 2 * files.size(); ++k) {
            const std::size_t i = k < files.size() ? k : 2 * files.size() - 1 - k;
            EXPECT_TRUE(remembered(checked(files[i].second)) == expected[i]) << files[i].first;
        }

    // And from several threads at once.
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 50; ++n) {
                const std::size_t i = static_cast<std::size_t>(n + t) % files.size();
                if (!(remembered(checked(files[i].second)) == expected[i]))
                    ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace crypto_test
