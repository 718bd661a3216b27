// The signer check against forged CMS framing and identities: each forgery
// is refused with the reason the reports show, and each legitimate signing
// verifies with the User and SPV in their true roles, whatever the order of
// the certificates.

#include <gtest/gtest.h>

#include "core/taggant/taggant_cms.hpp"
#include "tests/crypto/fixtures.hpp"
#include "tests/support/pki/signer_forgeries.hpp"

namespace crypto_test {
namespace {

using test_support::pki::signer_case_t;

std::string first_common_name(const core::crypto::openssl::x509_t& certificate)
{
    const auto names = certificate.subject_common_names();
    return names.empty() ? std::string() : names.front();
}

class SignerRoles : public ::testing::TestWithParam<signer_case_t> {};

TEST_P(SignerRoles, VerdictReasonAndRoles)
{
    const auto& c = GetParam();
    auto cms = parse_cms(c.sign(blob(300)));
    EXPECT_EQ(cms.verify_signers(test_trust()), c.valid);
    const auto error = cms.signed_data().last_error();
    if (c.category.empty()) {
        EXPECT_EQ(error.value(), 0) << error.message();
    } else {
        EXPECT_NE(error.value(), 0);
        EXPECT_STREQ(error.category().name(), c.category.c_str());
        EXPECT_EQ(error.message(), c.message);
    }
    ASSERT_EQ(cms.signed_data().has_roles(), !c.user_cn.empty());
    if (cms.signed_data().has_roles()) {
        EXPECT_EQ(first_common_name(cms.signed_data().user_certificate()), c.user_cn);
        EXPECT_EQ(first_common_name(cms.signed_data().spv_certificate()), c.spv_cn);
    } else {
        EXPECT_THROW(cms.signed_data().user_certificate(), std::logic_error);
        EXPECT_THROW(cms.signed_data().spv_certificate(), std::logic_error);
    }
}

const auto label = [](const auto& test) { return test.param.label; };

INSTANTIATE_TEST_SUITE_P(Forgeries, SignerRoles, ::testing::ValuesIn(test_support::pki::signer_forgeries()), label);
INSTANTIATE_TEST_SUITE_P(Legitimate, SignerRoles, ::testing::ValuesIn(test_support::pki::legitimate_signers()), label);

}  // namespace
}  // namespace crypto_test
