// SPDX-License-Identifier: Apache-2.0
// Revocation lists: CRLs from a root and from an SPV, thumbprint lists, and
// the refusals that must stop a run before any file is analysed.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/revocation.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = boost::filesystem;
namespace pki = test_support::pki;
using core::crypto::openssl::parse_iso8601;
using core::crypto::openssl::revocation_set_t;

using revoked_entry_t = pki::crl_entry_t;
using pki::make_crl_pem;

std::string der_of_pem_crl(const std::string& pem)
{
    core::crypto::openssl::detail::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    core::crypto::openssl::detail::x509_crl_ptr crl(
        PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* out = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

std::string thumbprint_hex(const pki::certificate_t& certificate)
{
    const auto digest = pki::sha256(certificate.der());
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Root -> SPV -> User, a second SPV with a User of the same serial, and a
// stranger root nobody trusts.
class revocation_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto& p = *new pki_t{};
        p.root = pki::certificate_builder_t(p.root_key).subject(pki::name_t().cn("Revocation Root")).ca().self_sign();
        p.spv = pki::certificate_builder_t(p.spv_key).subject(pki::name_t().cn("SPV One")).serial(10).ca(0)
                    .sign(p.root, p.root_key);
        p.user = pki::certificate_builder_t(p.user_key).subject(pki::name_t().cn("User One")).serial(77)
                     .sign(p.spv, p.spv_key);
        p.other_spv = pki::certificate_builder_t(p.other_spv_key).subject(pki::name_t().cn("SPV Two")).serial(11)
                          .ca(0).sign(p.root, p.root_key);
        shared = &p;
    }

    void SetUp() override { dir = fs::temp_directory_path() / fs::unique_path("revocation-%%%%-%%%%"); fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text)
    {
        const fs::path path = dir / name;
        pki::write_file(path, text);
        return path;
    }

    revocation_set_t load(const fs::path& file)
    {
        revocation_set_t set;
        set.load(file, {shared->root.get()});
        return set;
    }

    struct pki_t {
        pki::key_t root_key = pki::key_t::ec();
        pki::key_t spv_key = pki::key_t::ec();
        pki::key_t user_key = pki::key_t::ec();
        pki::key_t other_spv_key = pki::key_t::ec();
        pki::certificate_t root, spv, user, other_spv;
    };
    static inline pki_t* shared = nullptr;
    fs::path dir;
};

TEST_F(revocation_test, spv_crl_revokes_its_user_with_time_and_reason)
{
    const auto set = load(write("spv.crl", make_crl_pem(shared->spv, shared->spv_key,
                                                         {{77, pki::utc(2026, 6, 1), 1}, {78, pki::utc(2026, 7, 1)}})));
    const auto found = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->time, pki::utc(2026, 6, 1));
    EXPECT_EQ(found->reason, "keyCompromise");
    EXPECT_EQ(found->source, (dir / "spv.crl").string());
    EXPECT_FALSE(set.find(shared->spv.get(), shared->root.get()));
}

TEST_F(revocation_test, root_crl_revokes_an_spv_and_a_der_file_reads_alike)
{
    const std::string pem = make_crl_pem(shared->root, shared->root_key, {{10, pki::utc(2025, 3, 4)}});
    for (const auto& file : {write("root.pem", pem), write("root.der", der_of_pem_crl(pem))}) {
        const auto found = load(file).find(shared->spv.get(), shared->root.get());
        ASSERT_TRUE(found) << file;
        EXPECT_EQ(found->time, pki::utc(2025, 3, 4));
        EXPECT_EQ(found->reason, "");
    }
}

TEST_F(revocation_test, crl_of_another_issuer_is_ignored_for_this_file)
{
    // SPV Two revokes serial 77 under its own name: not this User's.
    const auto by_name = load(write("two.crl", make_crl_pem(shared->other_spv, shared->other_spv_key,
                                                            {{77, pki::utc(2026, 6, 1)}})));
    EXPECT_FALSE(by_name.find(shared->user.get(), shared->spv.get()));
    // Signed by SPV Two's key while naming SPV One: the SPV's key does not verify it.
    const auto forged = load(write("forged.crl", make_crl_pem(shared->spv, shared->other_spv_key,
                                                              {{77, pki::utc(2026, 6, 1)}})));
    EXPECT_FALSE(forged.find(shared->user.get(), shared->spv.get()));
}

TEST_F(revocation_test, several_crls_in_one_pem_and_the_earliest_time_wins)
{
    const std::string both = make_crl_pem(shared->spv, shared->spv_key, {{77, pki::utc(2026, 9, 1)}})
                             + make_crl_pem(shared->spv, shared->spv_key, {{77, pki::utc(2026, 2, 1)}})
                             + make_crl_pem(shared->root, shared->root_key, {{10, pki::utc(2026, 1, 1)}});
    const auto set = load(write("all.pem", both));
    EXPECT_EQ(set.find(shared->user.get(), shared->spv.get())->time, pki::utc(2026, 2, 1));
    EXPECT_EQ(set.find(shared->spv.get(), shared->root.get())->time, pki::utc(2026, 1, 1));
}

// "0" is 0x30, the tag a DER CRL starts with: such a list is still a list.
TEST_F(revocation_test, list_whose_first_thumbprint_starts_with_a_zero)
{
    const std::string text = std::string(64, '0') + "\n" + thumbprint_hex(shared->user) + "\n";
    const auto set = load(write("zero.txt", text));
    const auto found = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->time);
}

TEST_F(revocation_test, thumbprint_list_with_comments_times_and_for_ever)
{
    const std::string text = "# leaked licences\n\n" + thumbprint_hex(shared->user) + "  2026-06-01T12:00:00Z # ticket 7\r\n"
                             + thumbprint_hex(shared->spv) + "\n";
    const auto set = load(write("list.txt", text));
    EXPECT_EQ(set.find(shared->user.get(), shared->spv.get())->time, pki::utc(2026, 6, 1, 12));
    const auto spv = set.find(shared->spv.get(), shared->root.get());
    ASSERT_TRUE(spv);
    EXPECT_FALSE(spv->time) << "a line without a time revokes for ever";
    EXPECT_FALSE(set.find(shared->other_spv.get(), shared->root.get()));
}

// Lists add up across files: the table grows (thousands of fillers that
// share all but their last digits), a thumbprint listed again keeps its
// earliest time and that list's name, and a list refused half-way leaves
// nothing of itself behind.
TEST_F(revocation_test, lists_add_up_and_a_refused_list_leaves_nothing)
{
    std::string fillers;
    for (int i = 0; i < 5000; ++i) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "%04x", i);
        fillers += std::string(60, 'a') + tail + " 2026-01-01\n";
    }
    const fs::path first = write("first.txt", fillers + thumbprint_hex(shared->user) + " 2026-06-01\n");
    const fs::path second = write("second.txt", thumbprint_hex(shared->user) + " 2026-02-01T00:00:00Z\n" + fillers
                                                    + thumbprint_hex(shared->spv) + "\n");
    const fs::path later = write("later.txt", thumbprint_hex(shared->user) + " 2026-09-01\n");
    const fs::path refused = write("refused.txt", thumbprint_hex(shared->other_spv) + "\n" + fillers + "zz\n");

    revocation_set_t set;
    for (const auto& file : {first, second})
        set.load(file, {shared->root.get()});
    EXPECT_THROW(set.load(refused, {shared->root.get()}), std::runtime_error);
    set.load(later, {shared->root.get()});

    const auto user = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->time, pki::utc(2026, 2, 1));
    EXPECT_EQ(user->source, second.string());
    const auto spv = set.find(shared->spv.get(), shared->root.get());
    ASSERT_TRUE(spv);
    EXPECT_FALSE(spv->time);
    EXPECT_FALSE(set.find(shared->other_spv.get(), shared->root.get())) << "the refused list still counts";
}

struct refusal_t {
    const char* name;
    std::string content;
    const char* message;  // what follows `Revocation list "<file>" `
};


TEST_F(revocation_test, refusals_name_the_file_and_the_fault)
{
    const std::string user = thumbprint_hex(shared->user);
    const std::vector<refusal_t> table = {
        {"bad-signature.crl", make_crl_pem(shared->root, shared->spv_key, {{10, pki::utc(2026, 1, 1)}}),
         "does not verify against its issuer, the trusted root"},
        {"short.txt", "# ok\n" + user + "\nabcdef\n", "line 3: not a SHA-256 thumbprint"},
        {"time.txt", user + " 2026-13-01T00:00:00Z\n", "line 1: not an ISO 8601 time"},
        {"extra.txt", user + " 2026-01-01 later\n", "line 1: more than a thumbprint and a time"},
        {"garbage.crl", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
         "holds a CRL that cannot be parsed"},
        {"binary.der", std::string("\x30\x03\x02\x01\x00", 5), "is neither a CRL (PEM or DER) nor a thumbprint list"},
    };
    for (const auto& row : table) {
        const fs::path file = write(row.name, row.content);
        try {
            load(file);
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "Revocation list \"" + file.string() + "\" " + row.message) << row.name;
        }
    }
    EXPECT_THROW(load(dir / "missing.txt"), std::runtime_error);
}

TEST(iso8601_test, accepted_and_refused_forms)
{
    const struct {
        const char* text;
        std::optional<std::time_t> expected;
    } table[] = {
        {"2026-12-15", pki::utc(2026, 12, 15)},
        {"2026-12-15T13:21:10Z", pki::utc(2026, 12, 15, 13, 21, 10)},
        {"2026-12-15T13:21:10.250Z", pki::utc(2026, 12, 15, 13, 21, 10)},
        {"2026-12-15T14:21:10+01:00", pki::utc(2026, 12, 15, 13, 21, 10)},
        {"2026-12-15T08:21:10-05:00", pki::utc(2026, 12, 15, 13, 21, 10)},
        {"2024-02-29T00:00:00Z", pki::utc(2024, 2, 29)},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-15T13:21:10", std::nullopt},
        {"2026-12-15T25:00:00Z", std::nullopt},
        {"2026-12-15 13:21:10Z", std::nullopt},
        {"26-12-15", std::nullopt},
        {"2026-12-15T13:21:10Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table)
        EXPECT_EQ(parse_iso8601(row.text), row.expected) << row.text;
}

} // namespace
