// A revocation against the time stamp that might outweigh it. The token
// covers the blob, not the signature: it dates the blob, and stands for the
// signing only when the User and the revoked certificate already existed at
// its time. Each row signs a file with certificates of the given notBefore,
// stamps the blob at the given time and revokes one certificate later on.

#include "core/crypto/openssl/revocation.hpp"
#include "core/taggant/verification.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

using namespace taggant_test;
namespace tpki = test_support::pki;
namespace ssl = core::crypto::openssl;

enum class revoked_t { user, spv };

struct revocation_time_case_t {
    const char* name;
    std::time_t user_not_before;
    std::time_t spv_not_before;
    std::time_t stamped_at;
    revoked_t revoked;
    bool valid;  // VALID with the revocation reported as later; else revoked
};

void PrintTo(const revocation_time_case_t& c, std::ostream* os) { *os << c.name; }

std::string iso8601(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The test roots with a thumbprint list that revokes `certificate` at `at`.
class installed_list_t {
public:
    installed_list_t(const tpki::certificate_t& certificate, std::time_t at) : directory_("revoked")
    {
        const auto list = directory_ / "revoked.txt";
        const std::string line = test_support::hex(tpki::sha256(certificate.der())) + " " + iso8601(at) + "\n";
        tpki::write_file(list, tpki::bytes_t(line.begin(), line.end()));
        auto set = std::make_shared<ssl::revocation_set_t>();
        set->load(list, {});
        trust_ = taggant_test::test_trust(std::move(set));
    }
    installed_list_t(const installed_list_t&) = delete;
    installed_list_t& operator=(const installed_list_t&) = delete;

    const ssl::trust_store_t& trust() const { return *trust_; }

private:
    test_support::temp_directory_t directory_;
    std::optional<ssl::trust_store_t> trust_;
};

class RevocationAgainstTimeStamp : public ::testing::TestWithParam<revocation_time_case_t> {};

TEST_P(RevocationAgainstTimeStamp, OutweighedOnlyByAStampNoOlderThanTheCertificates)
{
    const revocation_time_case_t& c = GetParam();
    const tpki::taggant_pki_t& pki = tpki::taggant_pki_t::instance();
    const std::time_t not_after = tpki::utc(2040, 1, 1);
    const tpki::certificate_t spv = tpki::certificate_builder_t(pki.spv_key)
                                        .subject(tpki::name_t().add("O", "Taggant Test Vendor").cn("Dated SPV"))
                                        .validity(c.spv_not_before, not_after)
                                        .ca(0)
                                        .sign(pki.root, pki.root_key);
    const tpki::certificate_t user = tpki::certificate_builder_t(pki.user_key)
                                         .subject(tpki::name_t().cn("Dated User"))
                                         .validity(c.user_not_before, not_after)
                                         .extension("keyUsage", "critical,digitalSignature")
                                         .sign(spv, pki.spv_key);

    taggant_recipe_t recipe;
    recipe.sign = [&](const tpki::bytes_t& blob) {
        tpki::bytes_t content = blob;
        const tpki::bytes_t token =
            tpki::timestamp_builder_t(pki.tsa, pki.tsa_key).imprint_of(blob).time(c.stamped_at).build();
        content.insert(content.end(), token.begin(), token.end());
        return tpki::cms_builder_t(content).signer(user, pki.user_key).certificates({user, spv}).build();
    };
    const taggant_file_t file = make_taggant_file(recipe);

    const std::time_t revoked_at = tpki::utc(2035, 6, 1);
    const installed_list_t list(c.revoked == revoked_t::user ? user : spv, revoked_at);
    analysis_t analysis(file.bytes);
    core::taggant::verification_record_t record;
    EXPECT_EQ(analysis.verify_taggant(list.trust(), record), c.valid);
    EXPECT_EQ(record.timestamp, std::optional<bool>(true)) << "the token itself is genuine";
    EXPECT_TRUE(record.revocations_checked);
    EXPECT_EQ(record.signers, c.valid);
    const std::optional<core::taggant::revoked_certificate_t>& reported =
        c.valid ? record.revoked_later : record.revoked;
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->spv, c.revoked == revoked_t::spv);
    EXPECT_EQ(reported->revocation.time, std::optional<std::time_t>(revoked_at));
    EXPECT_FALSE((c.valid ? record.revoked : record.revoked_later).has_value());
}

const std::time_t early = tpki::utc(2020, 1, 1);
const std::time_t stamp = tpki::utc(2024, 1, 2, 3, 4, 5);
const std::time_t late = tpki::utc(2026, 1, 1);

INSTANTIATE_TEST_SUITE_P(
    Legitimate, RevocationAgainstTimeStamp,
    ::testing::Values(revocation_time_case_t{"UserRevokedAfterTheStamp", early, early, stamp, revoked_t::user, true},
                      revocation_time_case_t{"SpvRevokedAfterTheStamp", early, early, stamp, revoked_t::spv, true},
                      // Not earlier than notBefore: the stamp may fall on it exactly.
                      revocation_time_case_t{"StampAtTheUsersNotBefore", stamp, early, stamp, revoked_t::user, true},
                      revocation_time_case_t{"StampAtTheSpvsNotBefore", early, stamp, stamp, revoked_t::spv, true},
                      // Only the User and the revoked certificate count: a revoked User
                      // whose SPV is younger than the stamp is still outweighed.
                      revocation_time_case_t{"UserRevokedUnderAnSpvYoungerThanTheStamp", early, late, stamp,
                                             revoked_t::user, true}),
    [](const auto& test) { return std::string(test.param.name); });

// A genuine token over the blob, dated before a certificate existed: it
// cannot date the signing, and the revocation stands.
INSTANTIATE_TEST_SUITE_P(Forgeries, RevocationAgainstTimeStamp,
                         ::testing::Values(revocation_time_case_t{"StampYearsBeforeTheUsersNotBefore", late, early,
                                                                  stamp, revoked_t::user, false},
                                           revocation_time_case_t{"StampOneSecondBeforeTheUsersNotBefore", stamp + 1,
                                                                  early, stamp, revoked_t::user, false},
                                           revocation_time_case_t{"SpvRevokedStampBeforeTheSpvsNotBefore", early, late,
                                                                  stamp, revoked_t::spv, false},
                                           revocation_time_case_t{"SpvRevokedStampBeforeTheUsersNotBefore", late, early,
                                                                  stamp, revoked_t::spv, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
