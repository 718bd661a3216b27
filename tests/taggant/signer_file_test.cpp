// Whole PE files whose taggant CMS is forged or legitimately signed in
// another shape, analysed as the analyzer does: the signers verdict and its
// reason, the overall verdict, and the SPV, User and packer name the reports
// show. The hashes are left intact, so only the signer check can catch a
// forgery.

#include "core/analysis/analysis.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/pki/signer_forgeries.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <tuple>

namespace {

namespace fs = boost::filesystem;
namespace pki = test_support::pki;
using taggant_test::place_t;
using test_support::pe::format_t;

using file_case_t = std::tuple<pki::signer_case_t, format_t, place_t, bool /* time stamp */>;

std::string common_name(const std::string& subject)
{
    const auto at = subject.rfind("commonName=");
    return at == std::string::npos ? std::string() : subject.substr(at + 11);
}

class SignerFile : public ::testing::TestWithParam<file_case_t> {
protected:
    const core::analysis::analysis_context_t context_{
        core::analysis::trust_anchors_t{taggant_test::test_roots().signers, taggant_test::test_roots().tsa}, {}};

    const test_support::temp_directory_t dir_{"signer-file"};
};

TEST_P(SignerFile, ReportsTheVerdictAndTheTrueRoles)
{
    const auto& [c, format, place, timestamp] = GetParam();
    taggant_test::taggant_recipe_t recipe;
    recipe.format = format;
    recipe.place = place;
    recipe.timestamp = timestamp;
    recipe.sign = c.sign;
    const fs::path path = dir_ / "subject.exe";
    pki::write_file(path, taggant_test::make_taggant_file(recipe).bytes);

    const core::analysis::file_report_t entry = core::analysis::analyze(context_, path);
    ASSERT_TRUE(entry.has_taggant);
    const auto& t = entry.taggant;
    EXPECT_EQ(t.valid, c.valid);
    EXPECT_EQ(t.signers_valid, c.valid);
    EXPECT_EQ(t.validation_error, c.message);

    // Packer fields and hashes are reported whenever two certificates are
    // carried; the certificates only when their roles are known.
    const bool two_certificates = c.label.rfind("Count", 0) != 0;
    EXPECT_EQ(t.packer.id, two_certificates ? 0x00C0FFEEu : 0u);
    EXPECT_EQ(t.full_hash_valid, two_certificates);
    EXPECT_EQ(t.has_timestamp, two_certificates && timestamp);
    EXPECT_EQ(t.timestamp_valid, two_certificates && timestamp);
    EXPECT_EQ(common_name(t.user.subject), c.user_cn);
    EXPECT_EQ(common_name(t.spv.subject), c.spv_cn);
    EXPECT_EQ(t.packer.name, c.packer_name);
    if (c.valid) {
        EXPECT_EQ(t.spv.thumbprint, core::analysis::to_hex_upper(pki::sha256(pki::named_spv().der())));
        EXPECT_EQ(t.user.issuer, t.spv.subject);
    }
}

std::string name(const ::testing::TestParamInfo<file_case_t>& info)
{
    const auto& [c, format, place, timestamp] = info.param;
    return c.label + (format == format_t::pe32 ? "_Pe32" : "_Pe32Plus")
           + (place == place_t::overlay ? "_Overlay" : "_InSection") + (timestamp ? "_TimeStamp" : "");
}

INSTANTIATE_TEST_SUITE_P(Forgeries, SignerFile,
                         ::testing::Combine(::testing::ValuesIn(pki::signer_forgeries()),
                                            ::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::Values(place_t::overlay, place_t::section),
                                            ::testing::Values(false)),
                         name);
INSTANTIATE_TEST_SUITE_P(Legitimate, SignerFile,
                         ::testing::Combine(::testing::ValuesIn(pki::legitimate_signers()),
                                            ::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::Values(place_t::overlay, place_t::section), ::testing::Bool()),
                         name);

}  // namespace
