// SPDX-License-Identifier: Apache-2.0
// Revocation lists: CRLs from a root and from an SPV, thumbprint lists, and
// the refusals that must stop a run before any file is analysed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/revocation.hpp"
#include "core/time/calendar.hpp"
#include "core/time/iso8601.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/process/child.hpp"

namespace {

namespace fs = boost::filesystem;
namespace pki = test_support::pki;
using core::crypto::openssl::read_revocation_file;
using core::crypto::openssl::revocation_data_t;
using core::crypto::openssl::revocation_set_t;
using core::time::parse_iso8601;

using revoked_entry_t = pki::crl_entry_t;
using pki::make_crl_pem;

// Turns the first CRL of a PEM text into its DER bytes, which lets a test write the same list in
// both encodings.
std::string der_of_pem_crl(const std::string& pem)
{
    core::crypto::openssl::detail::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    core::crypto::openssl::detail::x509_crl_ptr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which is copied into the string
    // before it is freed.
    const int length = i2d_X509_CRL(crl.get(), &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

// The hash covers the whole DER, signature included, and comes out as the 64 hex digits a list
// line holds. Rewriting the signature alone therefore changes the thumbprint, which the mirrored
// cases further down depend on.
std::string thumbprint_hex(const pki::certificate_t& certificate)
{
    return test_support::hex(pki::sha256(certificate.der()));
}

// Root -> SPV -> User, and a second SPV, all with EC keys; names are
// UTF8Strings.
struct revocation_pki_t {
    // The keys must be elliptic: the mirrored cases need ECDSA signatures, which have a second
    // valid form.
    pki::key_t root_key = pki::key_t::ec();
    pki::key_t spv_key = pki::key_t::ec();
    pki::key_t user_key = pki::key_t::ec();
    pki::key_t other_spv_key = pki::key_t::ec();
    pki::certificate_t root, spv, user, other_spv;

    // Builds the chain on first use and hands out the same object afterwards. It is never deleted,
    // so the raw X509 pointers that tests take from it stay valid until the process ends.
    static const revocation_pki_t& instance()
    {
        static const revocation_pki_t* const shared = [] {
            auto* p = new revocation_pki_t{};
            // The root comes first because both SPVs are signed with it, and the User follows its
            // SPV for the same reason.
            p->root =
                pki::certificate_builder_t(p->root_key).subject(pki::name_t().cn("Revocation Root")).ca().self_sign();
            // The serials are what CRL entries refer to: 10 and 11 for the SPVs under the root, 77
            // for the User under SPV One. Changing one here means changing the entries in the
            // tests.
            p->spv = pki::certificate_builder_t(p->spv_key)
                         .subject(pki::name_t().cn("SPV One"))
                         .serial(10)
                         .ca(0)
                         .sign(p->root, p->root_key);
            p->user = pki::certificate_builder_t(p->user_key)
                          .subject(pki::name_t().cn("User One"))
                          .serial(77)
                          .sign(p->spv, p->spv_key);
            p->other_spv = pki::certificate_builder_t(p->other_spv_key)
                               .subject(pki::name_t().cn("SPV Two"))
                               .serial(11)
                               .ca(0)
                               .sign(p->root, p->root_key);
            return p;
        }();
        return *shared;
    }
};

// Each test gets a new fixture object and with it its own directory, while the certificates are
// shared by the whole suite through a static pointer set before the first test.
class revocation_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = &revocation_pki_t::instance(); }

    fs::path write(const std::string& name, const std::string& text)
    {
        const fs::path path = dir / name;
        pki::write_file(path, text);
        return path;
    }

    // Loads one file into a fresh set with the shared root as the only trusted one. Nothing adds
    // up between calls; tests about several files keep their own set. A refused file leaves as a
    // std::runtime_error.
    revocation_set_t load(const fs::path& file)
    {
        revocation_set_t set;
        set.load(file, {shared->root.get()});
        return set;
    }

    static inline const revocation_pki_t* shared = nullptr;
    const test_support::temp_directory_t dir{"revocation"};
};

TEST_F(revocation_test, spv_crl_revokes_its_user_with_time_and_reason)
{
    // Serial 78 belongs to no certificate here; it shows that a neighbouring entry without a
    // reason does not disturb the one for 77. Reason 1 must be reported by its name,
    // keyCompromise.
    const auto set = load(write("spv.crl", make_crl_pem(shared->spv, shared->spv_key,
                                                        {{77, pki::utc(2026, 6, 1), 1}, {78, pki::utc(2026, 7, 1)}})));
    const auto found = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->time, pki::utc(2026, 6, 1));
    EXPECT_EQ(found->reason, "keyCompromise");
    EXPECT_EQ(found->source, (dir / "spv.crl").string());
    // The CRL speaks for certificates issued by the SPV, so the SPV itself, looked up under the
    // root, stays unrevoked.
    EXPECT_FALSE(set.find(shared->spv.get(), shared->root.get()));
}

TEST_F(revocation_test, root_crl_revokes_an_spv_and_a_der_file_reads_alike)
{
    const std::string pem = make_crl_pem(shared->root, shared->root_key, {{10, pki::utc(2025, 3, 4)}});
    // Both files hold the same CRL, one as PEM and one as DER, and must give the same answer. The
    // entry carries no reason, which reads as an empty string.
    for (const auto& file : {write("root.pem", pem), write("root.der", der_of_pem_crl(pem))}) {
        // The set is a temporary that is gone after this statement, so the result has to hold its
        // own time, reason and source.
        const auto found = load(file).find(shared->spv.get(), shared->root.get());
        ASSERT_TRUE(found) << file;
        EXPECT_EQ(found->time, pki::utc(2025, 3, 4));
        EXPECT_EQ(found->reason, "");
    }
}

TEST_F(revocation_test, crl_of_another_issuer_is_ignored_for_this_file)
{
    // SPV Two revokes serial 77 under its own name: not this User's.
    const auto by_name =
        load(write("two.crl", make_crl_pem(shared->other_spv, shared->other_spv_key, {{77, pki::utc(2026, 6, 1)}})));
    // The serial matches but the issuer does not. Serials are unique only within one issuer, so
    // both must agree before an entry counts.
    EXPECT_FALSE(by_name.find(shared->user.get(), shared->spv.get()));
    // Signed by SPV Two's key while naming SPV One: the SPV's key does not verify it.
    const auto forged =
        load(write("forged.crl", make_crl_pem(shared->spv, shared->other_spv_key, {{77, pki::utc(2026, 6, 1)}})));
    EXPECT_FALSE(forged.find(shared->user.get(), shared->spv.get()));
}

TEST_F(revocation_test, several_crls_in_one_pem_and_the_earliest_time_wins)
{
    // The User is listed twice, the later date first, so taking the first entry would give
    // September instead of February. The third CRL comes from another issuer, which one file is
    // allowed to mix.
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
    // The first line is 64 zeros, a valid thumbprint of no certificate here. If the first byte
    // alone decided the format, the file would be read as DER and the User's line would be lost.
    const std::string text = std::string(64, '0') + "\n" + thumbprint_hex(shared->user) + "\n";
    const auto set = load(write("zero.txt", text));
    const auto found = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->time);
}

TEST_F(revocation_test, thumbprint_list_with_comments_times_and_for_ever)
{
    // One text covers the loose parts of the format: a comment line, an empty line, two blanks
    // before the time, a comment after it, and a CRLF ending beside a plain one.
    const std::string text = "# leaked licences\n\n" + thumbprint_hex(shared->user)
                             + "  2026-06-01T12:00:00Z # ticket 7\r\n" + thumbprint_hex(shared->spv) + "\n";
    const auto set = load(write("list.txt", text));
    EXPECT_EQ(set.find(shared->user.get(), shared->spv.get())->time, pki::utc(2026, 6, 1, 12));
    const auto spv = set.find(shared->spv.get(), shared->root.get());
    ASSERT_TRUE(spv);
    EXPECT_FALSE(spv->time) << "a line without a time revokes for ever";
    // A certificate the list does not name must stay unrevoked, even though its sibling under the
    // same root is listed.
    EXPECT_FALSE(set.find(shared->other_spv.get(), shared->root.get()));
}

// Lists add up across files: the table grows (thousands of fillers that
// share all but their last digits), a thumbprint listed again keeps its
// earliest time and that list's name, and a list refused half-way leaves
// nothing of itself behind.
TEST_F(revocation_test, lists_add_up_and_a_refused_list_leaves_nothing)
{
    // Each filler is 60 times the letter a and four hex digits, 64 in all, from 0000 up to 1387
    // for i = 4999. Thumbprints so alike would collide at once in a table that looked only at
    // their beginning.
    std::string fillers;
    for (int i = 0; i < 5000; ++i) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "%04x", i);
        fillers += std::string(60, 'a') + tail + " 2026-01-01\n";
    }
    // The User appears in three files with June, February and September. The earliest stands in
    // the middle file, so neither the first nor the last one loaded gives the right answer.
    const fs::path first = write("first.txt", fillers + thumbprint_hex(shared->user) + " 2026-06-01\n");
    const fs::path second = write("second.txt", thumbprint_hex(shared->user) + " 2026-02-01T00:00:00Z\n" + fillers
                                                    + thumbprint_hex(shared->spv) + "\n");
    const fs::path later = write("later.txt", thumbprint_hex(shared->user) + " 2026-09-01\n");
    // The faulty line comes last, after one real thumbprint and 5000 fillers, so the loader has
    // read a great deal before it must refuse and drop all of it.
    const fs::path refused = write("refused.txt", thumbprint_hex(shared->other_spv) + "\n" + fillers + "zz\n");

    revocation_set_t set;
    for (const auto& file : {first, second})
        set.load(file, {shared->root.get()});
    // The refusal falls between good loads: what was loaded before must survive it, and the set
    // must still take another file afterwards.
    EXPECT_THROW(set.load(refused, {shared->root.get()}), std::runtime_error);
    set.load(later, {shared->root.get()});

    const auto user = set.find(shared->user.get(), shared->spv.get());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->time, pki::utc(2026, 2, 1));
    // The source has to follow the time that won, so it names the second file and not the one that
    // listed the User first.
    EXPECT_EQ(user->source, second.string());
    const auto spv = set.find(shared->spv.get(), shared->root.get());
    ASSERT_TRUE(spv);
    // The second file lists the SPV without a time, and an entry without one revokes whatever the
    // date.
    EXPECT_FALSE(spv->time);
    EXPECT_FALSE(set.find(shared->other_spv.get(), shared->root.get())) << "the refused list still counts";
}

// One file that must be refused: the name it is written under, its content, and the exact end of
// the message.
struct refusal_t {
    const char* name;
    std::string content;
    const char* message;  // what follows `Revocation list "<file>" `
};

TEST_F(revocation_test, refusals_name_the_file_and_the_fault)
{
    const std::string user = thumbprint_hex(shared->user);
    // The first row is issued in the root's name but signed with the SPV's key, so it fails while
    // loading. The second indirect row names SPV One itself as the certificate issuer and comes
    // after a direct entry: neither the matching name nor the entry before it may let the file
    // pass. The 65537 letters are one byte over 64 KiB. Contents with zero bytes are built with an
    // explicit length, since a plain literal would end at the first zero.
    const std::vector<refusal_t> table = {
        {"bad-signature.crl", make_crl_pem(shared->root, shared->spv_key, {{10, pki::utc(2026, 1, 1)}}),
         "does not verify against its issuer, the trusted root"},
        {"short.txt", "# ok\n" + user + "\nabcdef\n", "line 3: not a SHA-256 thumbprint"},
        {"time.txt", user + " 2026-13-01T00:00:00Z\n", "line 1: not an ISO 8601 time"},
        {"extra.txt", user + " 2026-01-01 later\n", "line 1: more than a thumbprint and a time"},
        {"garbage.crl", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
         "holds a CRL that cannot be parsed"},
        {"binary.der", std::string("\x30\x03\x02\x01\x00", 5), "is neither a CRL (PEM or DER) nor a thumbprint list"},
        // RFC 5280 5.3.3: the entry is another CA's serial; filed under the
        // SPV it would revoke the SPV's own User 77.
        {"indirect.crl",
         make_crl_pem(shared->spv, shared->spv_key,
                      {{77, pki::utc(2026, 6, 1), 1, std::nullopt, pki::name_t().cn("Some Other CA")}}),
         "is an indirect CRL: an entry names another certificate issuer (RFC 5280 5.3.3), and only a CRL of the "
         "issuer itself is taken"},
        {"indirect-after-a-direct-entry.crl",
         make_crl_pem(
             shared->spv, shared->spv_key,
             {{76, pki::utc(2026, 6, 1)}, {77, pki::utc(2026, 6, 1), 1, std::nullopt, pki::name_t().cn("SPV One")}}),
         "is an indirect CRL: an entry names another certificate issuer (RFC 5280 5.3.3), and only a CRL of the "
         "issuer itself is taken"},
        // Lines are bounded: a stream without line feeds is refused at once.
        {"long-line.txt", std::string(65537, 'a'), "line 1: longer than 64 KiB"},
        {"long-comment.txt", user + "\n\n#" + std::string(70000, ' ') + "\n" + user + "\n",
         "line 3: longer than 64 KiB"},
        {"long-line.pem", "-----BEGIN X509 CRL-----\n" + std::string(70000, 'A') + "\n-----END X509 CRL-----\n",
         "line 2: longer than 64 KiB"},
        {"nul-bytes", std::string(300000, '\0'), "line 1: longer than 64 KiB"},
    };
    // ADD_FAILURE does not stop the test, so one wrongly accepted file does not hide the result of
    // the rows after it.
    for (const auto& row : table) {
        const fs::path file = write(row.name, row.content);
        try {
            load(file);
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const std::runtime_error& error) {
            // The whole message is compared, file path included, so a change of wording in the
            // loader has to be made here as well.
            EXPECT_EQ(error.what(), "Revocation list \"" + file.string() + "\" " + row.message) << row.name;
        }
    }
    // A file that does not exist must throw too; an empty set would let a mistyped path pass as a
    // list without entries.
    EXPECT_THROW(load(dir / "missing.txt"), std::runtime_error);
}

// A line of exactly 64 KiB is still a line; /dev/zero is refused after its
// first 64 KiB, not after 1 GiB.
TEST_F(revocation_test, lines_are_bounded_at_64_kib)
{
    // One hash sign and 65535 dashes make exactly 65536 bytes, so the line feed is not counted
    // towards the bound. The same line closes the file without a line feed, which tests the bound
    // at the end of input as well.
    const std::string comment = "#" + std::string(65535, '-');
    const auto set = load(write("at-the-bound.txt", comment + "\n" + thumbprint_hex(shared->user) + "\n" + comment));
    EXPECT_TRUE(set.find(shared->user.get(), shared->spv.get()));
    if (!fs::exists("/dev/zero"))
        GTEST_SKIP() << "no /dev/zero";
    try {
        // The device never ends and never sends a line feed, so a loader that read the whole file
        // or waited for the end of the line would not come back with this message.
        load("/dev/zero");
        ADD_FAILURE() << "/dev/zero was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Revocation list \"/dev/zero\" line 1: longer than 64 KiB");
    }
}

// The reasons RFC 3161 4 lets a time-stamping authority's earlier tokens
// stand by, and what the entries and lines carry of them.
TEST_F(revocation_test, reason_codes_and_the_tokens_they_keep)
{
    using core::crypto::openssl::keeps_earlier_tokens;
    const auto& p = *shared;
    // The value -1 stands for an entry without a reason code: such a CRL must report no code at
    // all, and earlier tokens are then not kept.
    for (long reason = -1; reason <= 10; ++reason) {
        if (reason == 7 || reason == 8)
            continue;  // 7 is not assigned; 8, removeFromCRL, revokes nothing
        // Every round overwrites the same file and loads it into a new set, so no reason carries
        // over to the next one.
        const auto set = load(write(
            "reason.crl", make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 6, 1), static_cast<int>(reason)}})));
        const auto found = set.find(p.user.get(), p.spv.get());
        ASSERT_TRUE(found) << reason;
        EXPECT_EQ(found->reason_code, reason < 0 ? std::nullopt : std::optional<long>(reason));
        // Four codes let earlier tokens stand: 0 unspecified, 3 affiliationChanged, 4 superseded
        // and 5 cessationOfOperation. With any other code tested here, such as 1 keyCompromise,
        // they fall.
        EXPECT_EQ(keeps_earlier_tokens(*found), reason == 0 || reason == 3 || reason == 4 || reason == 5) << reason;
    }
    // A line of a thumbprint list has no place for a reason, so it counts like a CRL entry without
    // one: earlier tokens are not kept.
    const auto listed =
        load(write("listed.txt", thumbprint_hex(p.user) + " 2026-06-01\n")).find(p.user.get(), p.spv.get());
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->reason_code);
    EXPECT_FALSE(keeps_earlier_tokens(*listed));
}

// A file read whole on one machine and loaded from its bytes on another (a
// cluster's client and its workers) revokes what the file revokes, under the
// name it was read by, and is refused with the same message.
TEST_F(revocation_test, a_file_read_before_loads_as_the_file)
{
    const std::string spv_pem = make_crl_pem(shared->spv, shared->spv_key, {{77, pki::utc(2026, 6, 1), 1}});
    const std::string root_pem = make_crl_pem(shared->root, shared->root_key, {{10, pki::utc(2025, 3, 4)}});
    // The rows cover the three kinds of file: PEM, DER and thumbprint list. Their certificate
    // pointers are borrowed from the shared chain, which outlives the test.
    const struct {
        fs::path file;
        X509* certificate;
        X509* issuer;
    } rows[] = {
        {write("spv.crl", spv_pem), shared->user.get(), shared->spv.get()},
        {write("root.der", der_of_pem_crl(root_pem)), shared->spv.get(), shared->root.get()},
        {write("list.txt", "# leaked\n" + thumbprint_hex(shared->user) + " 2026-02-03\n"), shared->user.get(),
         shared->spv.get()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.string());
        const revocation_data_t data = read_revocation_file(row.file);
        EXPECT_EQ(data.name, row.file);
        // With the file gone, a load that went back to the path instead of using the bytes would
        // fail here.
        fs::remove(row.file);  // the bytes alone serve
        revocation_set_t set;
        set.load(data, {shared->root.get()});
        const auto found = set.find(row.certificate, row.issuer);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->source, row.file.string());
        // Writing the bytes back and loading them by path checks two things at once: the bytes are
        // the complete file, and both ways of loading give the same time.
        pki::write_file(row.file, data.bytes);
        EXPECT_EQ(found->time, load(row.file).find(row.certificate, row.issuer)->time);
    }
    revocation_set_t set;
    const revocation_data_t bad{"elsewhere/short.txt", thumbprint_hex(shared->user) + "\nabcdef\n"};
    try {
        set.load(bad, {shared->root.get()});
        ADD_FAILURE() << "a bad list was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Revocation list \"elsewhere/short.txt\" line 2: not a SHA-256 thumbprint");
    }
    // The valid first line must not remain after the second one is refused.
    EXPECT_TRUE(set.empty());
    try {
        // A missing file is reported by the read itself, before there is any data that could be
        // loaded.
        read_revocation_file(dir / "missing.txt");
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Revocation list \"" + (dir / "missing.txt").string() + "\" cannot be read");
    }
}

// ------------------------------------------------------------ dodges

// One revocation file, one look-up. The forgeries change one thing that
// does not change what the certificate or the CRL means: the look-up must
// still find the revocation, with the earliest time the list states. The
// legitimate rows are the neighbouring layouts that must not be revoked (or
// keep their time).
struct dodge_case_t {
    const char* name;
    // Content and certificates are given as functions of the chain, so listing the rows makes no
    // keys; that happens when a test runs and calls them.
    std::function<std::string(const revocation_pki_t&)> file;  // the revocation file's content
    // The certificate looked up and its issuer.
    std::function<std::pair<pki::certificate_t, pki::certificate_t>(const revocation_pki_t&)> looked_up;
    // Where this is false, the time is not looked at.
    bool revoked;
    std::optional<std::time_t> time;  // when revoked; none: for ever
};

// GoogleTest finds this overload by its name and prints the row's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const dodge_case_t& c, std::ostream* os) { *os << c.name; }

class revocation_dodge_test : public ::testing::TestWithParam<dodge_case_t> {};

// Writes the row's file, loads it with the root as the only trusted one, then looks up the row's
// certificate and compares both the verdict and the time.
TEST_P(revocation_dodge_test, finds_what_the_list_means)
{
    const dodge_case_t& c = GetParam();
    const revocation_pki_t& p = revocation_pki_t::instance();
    revocation_set_t set;
    {
        // The directory object ends with this block, so the look-up below works from what the set
        // took in while loading.
        const test_support::temp_directory_t dir("revocation-dodge");
        pki::write_file(dir / "revoked", c.file(p));
        set.load(dir / "revoked", {p.root.get()});
    }
    const auto [certificate, issuer] = c.looked_up(p);
    // This guards the premise of the rows. If a rewritten signature no longer verified, the
    // certificate would be useless anyway, and finding or missing it would prove nothing about the
    // list.
    ASSERT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(issuer.get())), 1) << "the chain must still verify";
    const auto found = set.find(certificate.get(), issuer.get());
    ASSERT_EQ(found.has_value(), c.revoked);
    if (found) {
        EXPECT_EQ(found->time, c.time);
    }
}

const auto user_of_spv = [](const revocation_pki_t& p) { return std::pair{p.user, p.spv}; };
// An ECDSA signature (r, s) verifies just as well as (r, n - s), where n is the order of the
// curve's group. With a toy order of 13, s = 4 becomes 9. The certificate keeps its meaning but
// gets other bytes, and so another SHA-256 thumbprint.
const auto mirrored_user = [](const revocation_pki_t& p) {
    return std::pair{pki::with_mirrored_ecdsa_signature(p.user, p.spv_key), p.spv};
};
const auto spv_of_root = [](const revocation_pki_t& p) { return std::pair{p.spv, p.root}; };
// The root is self-signed, so it is looked up as its own issuer.
const auto root_itself = [](const revocation_pki_t& p) { return std::pair{p.root, p.root}; };

// These rows must all be found. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    forgeries, revocation_dodge_test,
    ::testing::Values(
        dodge_case_t{"listed_user_with_its_signature_s_as_n_minus_s",
                     [](const revocation_pki_t& p) { return thumbprint_hex(p.user) + "\n"; }, mirrored_user, true,
                     std::nullopt},
        dodge_case_t{"listed_is_the_mirrored_form_and_the_file_has_the_original",
                     [](const revocation_pki_t& p) {
                         // The reverse of the row before: the list holds the thumbprint of the
                         // mirrored form and the certificate comes in its original one. A look-up
                         // that tried only the bytes it was given would miss it.
                         return thumbprint_hex(pki::with_mirrored_ecdsa_signature(p.user, p.spv_key)) + " 2026-03-01\n";
                     },
                     user_of_spv, true, pki::utc(2026, 3, 1)},
        dodge_case_t{"listed_spv_with_its_signature_s_as_n_minus_s",
                     [](const revocation_pki_t& p) { return thumbprint_hex(p.spv) + " 2026-04-01\n"; },
                     [](const revocation_pki_t& p) {
                         // The SPV was signed by the root, so mirroring its signature takes the
                         // root's key and not the SPV's own.
                         return std::pair{pki::with_mirrored_ecdsa_signature(p.spv, p.root_key), p.root};
                     },
                     true, pki::utc(2026, 4, 1)},
        dodge_case_t{"spv_crl_issuer_written_as_printable_string",
                     [](const revocation_pki_t& p) {
                         // The certificates write their names as UTF8String. The same text as
                         // PrintableString has another tag and thus other DER bytes, so comparing
                         // encoded names would lose this CRL.
                         return pki::make_crl_pem(pki::name_t().add("CN", "SPV One", V_ASN1_PRINTABLESTRING), p.spv_key,
                                                  {{77, pki::utc(2026, 6, 1)}});
                     },
                     user_of_spv, true, pki::utc(2026, 6, 1)},
        dodge_case_t{
            "spv_crl_issuer_in_other_case_and_spacing",
            [](const revocation_pki_t& p) {
                // Names compare without regard to case, blanks at either end or the number of
                // blanks between words, so this one and SPV One both come down to "spv one".
                return pki::make_crl_pem(pki::name_t().cn("  spv   ONE "), p.spv_key, {{77, pki::utc(2026, 6, 1)}});
            },
            user_of_spv, true, pki::utc(2026, 6, 1)},
        dodge_case_t{"root_crl_issuer_written_as_printable_string",
                     [](const revocation_pki_t& p) {
                         // Here the string type and the case differ together, in the name of the
                         // trusted root. The CRL must still be tied to that root and verified with
                         // its key.
                         return pki::make_crl_pem(pki::name_t().add("CN", "REVOCATION ROOT", V_ASN1_PRINTABLESTRING),
                                                  p.root_key, {{10, pki::utc(2025, 1, 1)}});
                     },
                     spv_of_root, true, pki::utc(2025, 1, 1)},
        dodge_case_t{
            "invalidity_date_before_the_revocation_date",
            [](const revocation_pki_t& p) {
                // The entry was made on 1 July, but its invalidity date says the key was already
                // bad on 31 May at 23:00. The earlier of the two counts.
                return pki::make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 7, 1), 1, pki::utc(2026, 5, 31, 23)}});
            },
            user_of_spv, true, pki::utc(2026, 5, 31, 23)},
        // A listed root is found as its own issuer, in either form of its
        // self-signature.
        dodge_case_t{"listed_root", [](const revocation_pki_t& p) { return thumbprint_hex(p.root) + " 2026-02-01\n"; },
                     root_itself, true, pki::utc(2026, 2, 1)},
        dodge_case_t{"listed_root_with_its_signature_s_as_n_minus_s",
                     [](const revocation_pki_t& p) { return thumbprint_hex(p.root) + "\n"; },
                     [](const revocation_pki_t& p) {
                         // Only the certificate looked up is mirrored; its issuer is the original
                         // root, which has the same name and key, so the signature still verifies.
                         return std::pair{pki::with_mirrored_ecdsa_signature(p.root, p.root_key), p.root};
                     },
                     true, std::nullopt},
        // A removeFromCRL entry beside a revocation does not undo it.
        dodge_case_t{"remove_from_crl_beside_a_revocation",
                     [](const revocation_pki_t& p) {
                         // The entry with code 8 is dated a month after the revocation and comes
                         // after it in the file. It neither cancels the June entry nor changes its
                         // time.
                         return pki::make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 6, 1), 1}})
                                + pki::make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 7, 1), 8}});
                     },
                     user_of_spv, true, pki::utc(2026, 6, 1)}),
    [](const ::testing::TestParamInfo<dodge_case_t>& row) { return std::string(row.param.name); });

// The counterparts: the first row mirrors the User's signature while the list names only SPV Two,
// so accepting both signature forms must not make an unlisted certificate match.
INSTANTIATE_TEST_SUITE_P(
    legitimate, revocation_dodge_test,
    ::testing::Values(
        dodge_case_t{"unlisted_user_with_its_signature_mirrored",
                     [](const revocation_pki_t& p) { return thumbprint_hex(p.other_spv) + "\n"; }, mirrored_user, false,
                     std::nullopt},
        dodge_case_t{
            "crl_of_another_name_by_its_own_key",
            [](const revocation_pki_t& p) {
                // The SPV's own key signed this CRL, so its signature would verify. Only the
                // issuer name differs, and sharing its first words is not enough: the whole name
                // has to match.
                return pki::make_crl_pem(pki::name_t().cn("SPV One Two"), p.spv_key, {{77, pki::utc(2026, 6, 1)}});
            },
            user_of_spv, false, std::nullopt},
        dodge_case_t{
            "invalidity_date_after_the_revocation_date",
            [](const revocation_pki_t& p) {
                // An invalidity date later than the revocation does not postpone it. The earlier
                // of 1 June and 1 August remains 1 June.
                return pki::make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 6, 1), 1, pki::utc(2026, 8, 1)}});
            },
            user_of_spv, true, pki::utc(2026, 6, 1)},
        // RFC 5280 5.3.1: removeFromCRL takes a certificate off hold in a
        // delta CRL; it revokes nothing.
        dodge_case_t{"remove_from_crl_entry",
                     [](const revocation_pki_t& p) {
                         // Standing alone, the entry with code 8 must give no result at all, not a
                         // result without a time, which would mean revoked for ever.
                         return pki::make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 6, 1), 8}});
                     },
                     user_of_spv, false, std::nullopt},
        dodge_case_t{"root_unlisted", [](const revocation_pki_t& p) { return thumbprint_hex(p.spv) + "\n"; },
                     root_itself, false, std::nullopt}),
    [](const ::testing::TestParamInfo<dodge_case_t>& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ CRLs that claim an SPV

// A CRL in the SPV's name (however the name is written) that the SPV's key
// does not verify revokes nothing and is reported, each file once; a CRL
// that verifies, or one in another SPV's name, is not.
TEST_F(revocation_test, crls_in_the_spvs_name_that_do_not_verify_are_reported)
{
    const auto& p = *shared;
    // Signs with SPV Two's key under whatever name it is given, so a CRL naming SPV One looks
    // right until its signature is checked.
    const auto impostor = [&](const pki::name_t& name) {
        return pki::make_crl_pem(name, p.other_spv_key, {{77, pki::utc(2026, 6, 1)}});
    };
    // The last two rows are controls: good.pem verifies but lists serial 78 only, and
    // other-spv.pem lists 77 under its own issuer's name. Neither revokes the User, and neither
    // may be reported.
    const struct {
        const char* name;
        std::string content;
        bool reported;
    } table[] = {
        {"impostor.pem", impostor(pki::name_t().cn("SPV One")), true},
        {"impostor-printable.pem", impostor(pki::name_t().add("CN", "spv one", V_ASN1_PRINTABLESTRING)), true},
        {"two-impostors.pem", impostor(pki::name_t().cn("SPV One")) + impostor(pki::name_t().cn("SPV One")), true},
        {"good.pem", pki::make_crl_pem(p.spv, p.spv_key, {{78, pki::utc(2026, 6, 1)}}), false},
        {"other-spv.pem", pki::make_crl_pem(p.other_spv, p.other_spv_key, {{77, pki::utc(2026, 6, 1)}}), false},
    };
    // All files go into one set, so the reports must be told apart by file and come in the order
    // of loading.
    revocation_set_t set;
    std::vector<std::string> expected;
    for (const auto& row : table) {
        const fs::path file = write(row.name, row.content);
        set.load(file, {p.root.get()});
        if (row.reported)
            expected.push_back(file.string());
    }
    // Both rounds must give the same list. A remembered verdict that skipped the report would show
    // up in the second one.
    for (int round = 0; round < 2; ++round) {  // the second from the cache of verdicts
        std::vector<std::string> unverified;
        EXPECT_FALSE(set.find(p.user.get(), p.spv.get(), &unverified));
        EXPECT_EQ(unverified, expected);
    }
    // The same set is asked about the SPV under the root. CRLs in the SPV's name have no bearing
    // on certificates the root issued, so nothing is reported here.
    std::vector<std::string> for_the_spv;
    EXPECT_FALSE(set.find(p.spv.get(), p.root.get(), &for_the_spv));
    EXPECT_TRUE(for_the_spv.empty());
}

// ------------------------------------------------------------ file kinds

// What `openssl crl -text` prints around the PEM, made by the program
// itself; skipped where the program is missing.
std::optional<std::string> openssl_crl_text(const fs::path& pem)
{
    namespace process = test_support::process;
    // The path comes from the build and may be empty. A missing program and a failed run both
    // return no value, which the caller takes as a reason to skip.
    const fs::path program = OPENSSL_COMMAND;
    if (program.empty() || !fs::exists(program))
        return std::nullopt;
    process::command_t command;
    command.argv = {program.string(), "crl", "-in", pem.string(), "-text"};
    command.capture = pem.parent_path();
    const auto result = process::run(command);
    if (result.exit_code != 0)
        return std::nullopt;
    return result.out;
}

// The CRL with an Authority Key Identifier of 32 bytes, which `openssl crl
// -text` prints as 32 colon-separated pairs alone on a line, as a
// thumbprint is written.
std::string with_long_key_identifier(const std::string& pem, const pki::key_t& key)
{
    namespace detail = core::crypto::openssl::detail;
    detail::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    detail::x509_crl_ptr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    // The identifier is filled with 32 bytes, the length of a SHA-256 hash, so that its printed
    // form has as many hex digits as a thumbprint.
    AUTHORITY_KEYID* id = AUTHORITY_KEYID_new();
    id->keyid = ASN1_OCTET_STRING_new();
    const std::vector<unsigned char> bytes(32, 0xAB);
    ASN1_OCTET_STRING_set(id->keyid, bytes.data(), static_cast<int>(bytes.size()));
    // The extension is added in encoded form, so the structure can be freed straight afterwards.
    X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, id, 0, 0);
    AUTHORITY_KEYID_free(id);
    // The new extension is part of the signed content, so the old signature no longer fits and the
    // CRL has to be signed again with its issuer's key.
    X509_CRL_sign(crl.get(), key.get(), EVP_sha256());
    detail::bio_ptr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(out.get(), crl.get());
    char* data = nullptr;
    // The pointer leads into the memory BIO's own buffer, so the text is copied out before the BIO
    // is released on return.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A file of CRLs holds CRLs and what `openssl crl -text` writes around
// them, nothing else; a thumbprint list holds no CRL. Either way a line of
// the other kind refuses the whole file, naming the line.
TEST_F(revocation_test, a_file_holds_crls_or_thumbprints_never_both)
{
    const auto& p = *shared;
    const std::string pem = make_crl_pem(p.spv, p.spv_key, {{77, pki::utc(2026, 6, 1), 1}});
    const std::string key_id_pem = with_long_key_identifier(pem, p.spv_key);
    const auto text = openssl_crl_text(write("plain.pem", pem));
    const auto key_id_text = openssl_crl_text(write("key-id.pem", key_id_pem));
    // Most cases are built from the program's real output, so without it the whole test is
    // skipped, including the ones that need only PEM.
    if (!text || !key_id_text)
        GTEST_SKIP() << "no openssl program";
    // Checks that the program really prints the identifier at the start of an indented line. If
    // its layout changed, the accepted case below would no longer test a line that looks like a
    // thumbprint.
    ASSERT_NE(key_id_text->find(std::string(16, ' ') + "AB:AB:AB:"), std::string::npos) << *key_id_text;
    const std::string user = thumbprint_hex(p.user);
    const auto lines_before_pem = [](const std::string& t) {
        return static_cast<std::size_t>(
            std::count(t.begin(), t.begin() + static_cast<long>(t.find("-----BEGIN")), '\n'));
    };
    const auto lines_of = [](const std::string& t) {
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    };
    const auto line = [](std::size_t number) { return "line " + std::to_string(number) + ": "; };
    const std::size_t text_lines = lines_of(*text), pem_lines = lines_of(pem);
    // The same text with a carriage return before every line feed, as it looks after being saved
    // with Windows line endings.
    std::string crlf;
    for (const char c : *text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }

    // Accepted: each revokes the User as of 2026-06-01.
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"text.pem", *text},
                                                          {"texts.pem", *text + "\n" + *key_id_text},
                                                          {"crlf.pem", crlf},
                                                          {"leading-blank-lines.pem", "\n\n" + pem},
                                                          {"der.crl", der_of_pem_crl(pem)}}) {
        // Each accepted file goes into its own set, so the User's revocation can only come from
        // the file at hand.
        const auto found = load(write(name, content)).find(p.user.get(), p.spv.get());
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->time, pki::utc(2026, 6, 1)) << name;
    }

    // Refused, with what follows `Revocation list "<file>" `.
    const std::string both = "a thumbprint in a file of CRLs; a revocation file holds CRLs or thumbprints, not both";
    const std::string foreign = "neither a CRL in PEM nor the text `openssl crl -text` writes around one";
    const std::string der = der_of_pem_crl(pem);
    // Base64 turns every 3 bytes, begun ones included, into 4 characters. The content is the DER
    // plus two bytes: for a DER of 300 that is 4 * ((300 + 2 + 2) / 3) = 404. The encoder also
    // writes a closing zero, which falls on the string's own terminator.
    std::string padded_base64(4 * ((der.size() + 2 + 2) / 3), '\0');
    // Two more bytes follow a complete CRL inside the block. A decoder that stopped at the end of
    // the CRL would not notice them, yet the file must be refused. The explicit length keeps the
    // zero byte.
    const std::string padded = der + std::string("\x05\x00", 2);
    padded_base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(padded_base64.data()),
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()))));
    // Line numbers follow from where the foreign line goes. Behind the PEM it is pem_lines + 1, or
    // + 2 after an empty line. In front of the END line it takes that line's old number, which is
    // pem_lines because END was the last one.
    const struct {
        const char* name;
        std::string content;
        std::string message;
    } table[] = {
        {"pem-then-thumbprint.pem", *text + user + "\n", line(text_lines + 1) + both},
        {"pem-then-timed-thumbprint.pem", pem + "\n" + user + " 2026-01-01T00:00:00Z # leaked\n",
         line(pem_lines + 2) + both},
        {"indented-thumbprint.pem", "Certificate Revocation List (CRL):\n    " + user + "\n" + pem, line(2) + both},
        {"thumbprint-in-the-text.pem",
         text->substr(0, text->find("-----BEGIN")) + user + "\n" + text->substr(text->find("-----BEGIN")),
         line(lines_before_pem(*text) + 1) + both},
        {"thumbprint-inside-the-block.pem",
         pem.substr(0, pem.find("-----END")) + user + "\n" + pem.substr(pem.find("-----END")), line(pem_lines) + both},
        {"pem-then-comment.pem", pem + "# revoked on 2026-06-01\n", line(pem_lines + 1) + foreign},
        {"list-then-pem.txt", user + "\n" + pem,
         "line 2: a CRL in a thumbprint list; a revocation file holds CRLs or thumbprints, not both"},
        {"unterminated.pem", pem.substr(0, pem.find("-----END")), "holds a CRL that cannot be parsed"},
        {"text-without-pem.pem", text->substr(0, text->find("-----BEGIN")), "holds a CRL that cannot be parsed"},
        {"bytes-after-the-crl.pem", "-----BEGIN X509 CRL-----\n" + padded_base64 + "\n-----END X509 CRL-----\n",
         "holds a CRL that cannot be parsed"},
    };
    for (const auto& row : table) {
        const fs::path file = write(row.name, row.content);
        try {
            load(file);
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const std::runtime_error& error) {
            // Comparing the full text also pins down the line number, so a loader that refused the
            // file for another line would fail the row.
            EXPECT_EQ(error.what(), "Revocation list \"" + file.string() + "\" " + row.message) << row.name;
        }
    }
}

TEST(iso8601_test, accepted_and_refused_forms)
{
    // A date alone means midnight UTC, but a time of day needs Z or an offset. Offsets are
    // subtracted: 14:21:10+01:00 and 08:21:10-05:00 are both 13:21:10 UTC. Fractions of a second
    // are dropped. Year 0 counts as a leap year, and its 29 February comes 31 + 28 = 59 days after
    // 1 January.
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
        // The first months of year 0 lie before the first 400-year era.
        {"0000-01-01", std::time_t{-62167219200}},
        {"0000-02-29", std::time_t{-62167219200} + 59 * 86400},
    };
    for (const auto& row : table)
        EXPECT_EQ(parse_iso8601(row.text), row.expected) << row.text;
}

// The calendar under both readers of written dates: every century rule of
// the leap years, and dates on both sides of the epoch and of year 0.
TEST(calendar_test, utc_seconds_and_month_lengths)
{
    // The expected seconds are written out rather than computed, so they do not depend on the code
    // under test. For 2024-02-01 they are 54 * 365 days, 13 leap days and 31 days of January,
    // 19754 days in all, times 86400 = 1706745600. The second row is one second before the epoch,
    // hence -1.
    const struct {
        long year;
        int month, day, hour, minute, second;
        std::time_t expected;
        int days_in_month;
    } table[] = {
        {1970, 1, 1, 0, 0, 0, 0, 31},
        {1969, 12, 31, 23, 59, 59, -1, 31},
        {2000, 2, 29, 12, 0, 0, 951825600, 29},   // divisible by 400: leap
        {1900, 2, 28, 0, 0, 0, -2203977600, 28},  // divisible by 100 only: not leap
        {2024, 2, 1, 0, 0, 0, 1706745600, 29},
        {2023, 4, 30, 0, 0, 0, 1682812800, 30},
        {1, 1, 1, 0, 0, 0, -62135596800, 31},
        {0, 1, 1, 0, 0, 0, -62167219200, 31},
        {9999, 12, 31, 23, 59, 59, 253402300799, 31},
    };
    for (const auto& row : table) {
        EXPECT_EQ(core::time::utc_seconds(row.year, row.month, row.day, row.hour, row.minute, row.second), row.expected)
            << row.year << "-" << row.month << "-" << row.day;
        // The length is checked for the month of each row, so the February rows show the leap rule
        // directly: 29 days in 2000 and 2024, 28 in 1900.
        EXPECT_EQ(core::time::days_in_month(row.year, row.month), row.days_in_month) << row.year << "-" << row.month;
    }
    // A month outside 1 to 12 has no days, so no day number can be valid in it.
    EXPECT_EQ(core::time::days_in_month(2024, 0), 0);
    EXPECT_EQ(core::time::days_in_month(2024, 13), 0);
}

}  // namespace
