// A revocation against the time stamp that might outweigh it. The token
// covers the blob, not the signature: it dates the blob, and stands for the
// signing only when the User and the revoked certificate already existed at
// its time. Its time is an interval, genTime give or take its accuracy, and
// all of it must lie before the revocation. Each row signs a file with
// certificates of the given notBefore, stamps the blob at the given time and
// revokes one certificate (the User, the SPV or their root) later on.
//
// Then the authority behind the token: a token from a TSA key retired, not
// yet certified or revoked dates nothing, and a revoked User stays revoked.

#include "core/crypto/openssl/errors.hpp"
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

enum class revoked_t { user, spv, root };

struct revocation_time_case_t {
    const char* name;
    std::time_t user_not_before;
    std::time_t spv_not_before;
    std::time_t stamped_at;
    revoked_t revoked;
    bool valid;        // VALID with the revocation reported as later; else revoked
    int accuracy = 0;  // seconds; 0: no accuracy field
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

const std::time_t revoked_at = tpki::utc(2035, 6, 1);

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
        const tpki::bytes_t token = tpki::timestamp_builder_t(pki.tsa, pki.tsa_key)
                                        .imprint_of(blob)
                                        .time(c.stamped_at)
                                        .accuracy(c.accuracy)
                                        .build();
        content.insert(content.end(), token.begin(), token.end());
        return tpki::cms_builder_t(content).signer(user, pki.user_key).certificates({user, spv}).build();
    };
    const taggant_file_t file = make_taggant_file(recipe);

    const installed_list_t list(c.revoked == revoked_t::user  ? user
                                : c.revoked == revoked_t::spv ? spv
                                                              : pki.root,
                                revoked_at);
    analysis_t analysis(file.bytes);
    core::taggant::verification_record_t record;
    EXPECT_EQ(analysis.verify_taggant(list.trust(), record), c.valid);
    EXPECT_EQ(record.timestamp, std::optional<bool>(true)) << "the token itself is genuine";
    EXPECT_TRUE(record.revocations_checked);
    EXPECT_EQ(record.signers, c.valid);
    const std::optional<core::taggant::revoked_certificate_t>& reported =
        c.valid ? record.revoked_later : record.revoked;
    ASSERT_TRUE(reported.has_value());
    const core::taggant::chain_role_t roles[] = {core::taggant::chain_role_t::user, core::taggant::chain_role_t::spv,
                                                 core::taggant::chain_role_t::root};
    EXPECT_EQ(reported->role, roles[static_cast<int>(c.revoked)]);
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
                                             revoked_t::user, true},
                      // A root revoked later stands as a revoked SPV does.
                      revocation_time_case_t{"RootRevokedAfterTheStamp", early, early, stamp, revoked_t::root, true},
                      // The whole interval before the revocation, none of it
                      // before the notBefore.
                      revocation_time_case_t{"AccuracyEndingOneSecondBeforeTheRevocation", early, early,
                                             revoked_at - 61, revoked_t::user, true, 60},
                      revocation_time_case_t{"AccuracyStartingAtTheUsersNotBefore", stamp - 60, early, stamp,
                                             revoked_t::user, true, 60}),
    [](const auto& test) { return std::string(test.param.name); });

// A genuine token over the blob, dated before a certificate existed: it
// cannot date the signing, and the revocation stands.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, RevocationAgainstTimeStamp,
    ::testing::Values(
        revocation_time_case_t{"StampYearsBeforeTheUsersNotBefore", late, early, stamp, revoked_t::user, false},
        revocation_time_case_t{"StampOneSecondBeforeTheUsersNotBefore", stamp + 1, early, stamp, revoked_t::user,
                               false},
        revocation_time_case_t{"SpvRevokedStampBeforeTheSpvsNotBefore", early, late, stamp, revoked_t::spv, false},
        revocation_time_case_t{"SpvRevokedStampBeforeTheUsersNotBefore", late, early, stamp, revoked_t::spv, false},
        // A listed root is revoked, as a listed SPV is.
        revocation_time_case_t{"RootRevokedBeforeTheStamp", early, early, revoked_at + 86400, revoked_t::root, false},
        // genTime before the revocation, the interval not.
        revocation_time_case_t{"AccuracyReachingPastTheRevocation", early, early, revoked_at - 30, revoked_t::user,
                               false, 60},
        revocation_time_case_t{"AccuracyReachingTheRevocation", early, early, revoked_at - 60, revoked_t::spv, false,
                               60},
        revocation_time_case_t{"AccuracyReachingBeforeTheUsersNotBefore", stamp - 59, early, stamp, revoked_t::user,
                               false, 60}),
    [](const auto& test) { return std::string(test.param.name); });

// The attack: a leaked User key, revoked by its SPV in 2035, and a token
// dated 2024 from a TSA whose key was retired, not yet certified, or
// compromised. Only a token its authority could make at its time, and that
// RFC 3161 4 lets stand, outweighs the revocation.
struct tsa_case_t {
    const char* name;
    std::time_t tsa_not_before, tsa_not_after;
    int tsa_revocation_reason;  // -2: the TSA is not revoked; -1: revoked without a reason code
    bool valid;
    std::error_code timestamp_error;  // when the time stamp is not valid
};

void PrintTo(const tsa_case_t& c, std::ostream* os) { *os << c.name; }

class TimeStampAuthorityOfARevokedUser : public ::testing::TestWithParam<tsa_case_t> {};

TEST_P(TimeStampAuthorityOfARevokedUser, OnlyAnAuthorityInGoodStandingOutweighsTheRevocation)
{
    const tsa_case_t& c = GetParam();
    const tpki::taggant_pki_t& pki = tpki::taggant_pki_t::instance();
    const tpki::certificate_t tsa = tpki::certificate_builder_t(pki.tsa_key)
                                        .subject(tpki::name_t().cn("Dated TSA"))
                                        .serial(0x3001)
                                        .validity(c.tsa_not_before, c.tsa_not_after)
                                        .time_stamping()
                                        .sign(pki.tsa_root, pki.tsa_root_key);
    taggant_recipe_t recipe;
    recipe.sign = [&](const tpki::bytes_t& blob) {
        tpki::bytes_t content = blob;
        const tpki::bytes_t token = tpki::timestamp_builder_t(tsa, pki.tsa_key).imprint_of(blob).time(stamp).build();
        content.insert(content.end(), token.begin(), token.end());
        return pki.sign(content);
    };
    const taggant_file_t file = make_taggant_file(recipe);

    const test_support::temp_directory_t directory("revoked-tsa");
    auto set = std::make_shared<ssl::revocation_set_t>();
    const std::string line = test_support::hex(tpki::sha256(pki.user.der())) + " " + iso8601(revoked_at) + "\n";
    tpki::write_file(directory / "users.txt", line);
    set->load(directory / "users.txt", {});
    if (c.tsa_revocation_reason != -2) {
        tpki::write_file(directory / "tsa.crl",
                         tpki::make_crl_pem(pki.tsa_root, pki.tsa_root_key, {{0x3001, late, c.tsa_revocation_reason}}));
        set->load(directory / "tsa.crl", {pki.tsa_root.get()});
    }
    const ssl::trust_store_t trust = taggant_test::test_trust(std::move(set));

    analysis_t analysis(file.bytes);
    core::taggant::verification_record_t record;
    EXPECT_EQ(analysis.verify_taggant(trust, record), c.valid);
    EXPECT_EQ(record.timestamp, std::optional<bool>(c.valid));
    EXPECT_EQ(record.timestamp_error, c.timestamp_error) << record.timestamp_error.message();
    EXPECT_EQ(record.signers, c.valid) << "the User stays revoked";
    EXPECT_EQ(record.revoked_later.has_value(), c.valid);
    EXPECT_EQ(record.revoked.has_value(), !c.valid);
}

const std::time_t tsa_from = tpki::utc(2020, 1, 1);
const std::time_t tsa_to = tpki::utc(2040, 1, 1);
const auto tsa_error = [](ssl::timestamp_errc code) { return ssl::make_timestamp_error(code); };

INSTANTIATE_TEST_SUITE_P(Legitimate, TimeStampAuthorityOfARevokedUser,
                         ::testing::Values(tsa_case_t{"TsaInGoodStanding", tsa_from, tsa_to, -2, true, {}},
                                           tsa_case_t{"TsaExpiredSinceTheStamp", tsa_from, stamp + 1, -2, true, {}},
                                           // RFC 3161 4: the key is not in doubt.
                                           tsa_case_t{"TsaSupersededAfterTheStamp", tsa_from, tsa_to, 4, true, {}},
                                           tsa_case_t{
                                               "TsaCeasedOperationAfterTheStamp", tsa_from, tsa_to, 5, true, {}}),
                         [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(Forgeries, TimeStampAuthorityOfARevokedUser,
                         ::testing::Values(tsa_case_t{"TsaKeyRetiredBeforeTheStamp", tsa_from, stamp - 1, -2, false,
                                                      tsa_error(ssl::timestamp_errc::certificate_out_of_validity)},
                                           tsa_case_t{"TsaKeyNotYetCertifiedAtTheStamp", stamp + 1, tsa_to, -2, false,
                                                      tsa_error(ssl::timestamp_errc::certificate_out_of_validity)},
                                           tsa_case_t{"TsaKeyCompromisedAfterTheStamp", tsa_from, tsa_to, 1, false,
                                                      tsa_error(ssl::timestamp_errc::certificate_revoked)},
                                           tsa_case_t{"TsaRevokedWithoutAReasonAfterTheStamp", tsa_from, tsa_to, -1,
                                                      false, tsa_error(ssl::timestamp_errc::certificate_revoked)}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
