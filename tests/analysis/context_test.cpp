// The analysis under a context: the verdict and the code of its reason, and
// contexts of different trust that analyse the same files side by side.

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/analysis/analysis.hpp"
#include "core/analysis/reasons.hpp"
#include "core/analysis/text.hpp"
#include "core/iostreams/array_source.hpp"
#include "core/pe/error.hpp"
#include "core/run_error.hpp"
#include "core/taggant/error.hpp"
#include "memory_device.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/pe_builder.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = boost::filesystem;
namespace tpki = test_support::pki;
using namespace core::analysis;
using taggant_test::bytes_t;
using taggant_test::make_taggant_file;
using taggant_test::taggant_file_t;
using taggant_test::taggant_recipe_t;

// The root of another PKI: it issued none of the test files' certificates.
const tpki::certificate_t& other_root()
{
    static const tpki::key_t key = tpki::key_t::rsa(1024);
    static const tpki::certificate_t root =
        tpki::certificate_builder_t(key).subject(tpki::name_t().cn("Other Root")).ca(1).self_sign();
    return root;
}

trust_anchors_t test_anchors() { return {taggant_test::test_roots().signers, taggant_test::test_roots().tsa}; }

const analysis_context_t& test_context()
{
    static const analysis_context_t context(test_anchors(), {});
    return context;
}

// The test files' signers under another root; their time stamps as usual.
const analysis_context_t& other_signers_context()
{
    static const analysis_context_t context(trust_anchors_t{{other_root().der()}, taggant_test::test_roots().tsa}, {});
    return context;
}

// The test files' signers as usual; time stamps under another root.
const analysis_context_t& other_tsa_context()
{
    static const analysis_context_t context(trust_anchors_t{taggant_test::test_roots().signers, {other_root().der()}},
                                            {});
    return context;
}

// The test files' time stamps as usual, and no signers' root at all.
const analysis_context_t& no_signers_root_context()
{
    static const analysis_context_t context(trust_anchors_t{{}, taggant_test::test_roots().tsa}, {});
    return context;
}

// The test roots, with a revocation list of one certificate of the test PKI.
analysis_context_t revoking(const tpki::certificate_t& revoked, const std::string& name)
{
    const test_support::temp_directory_t dir("analysis-revoking");
    const fs::path list = dir / (name + ".txt");
    tpki::write_file(list, test_support::hex(tpki::sha256(revoked.der())) + "\n");
    return analysis_context_t(test_anchors(), {list});
}

const analysis_context_t& user_revoked_context()
{
    static const analysis_context_t context = revoking(tpki::taggant_pki_t::instance().user, "user");
    return context;
}

const analysis_context_t& tsa_revoked_context()
{
    static const analysis_context_t context = revoking(tpki::taggant_pki_t::instance().tsa, "tsa");
    return context;
}

taggant_recipe_t timestamped()
{
    taggant_recipe_t recipe;
    recipe.timestamp = true;
    return recipe;
}

// A file stamped by the test TSA with a token the builder made as `edit`
// says.
bytes_t stamped(const std::function<tpki::timestamp_builder_t&(tpki::timestamp_builder_t&)>& edit)
{
    taggant_recipe_t recipe;
    recipe.sign = [&edit](const bytes_t& blob) {
        const tpki::taggant_pki_t& pki = tpki::taggant_pki_t::instance();
        tpki::timestamp_builder_t builder(pki.tsa, pki.tsa_key);
        const bytes_t token = edit(builder.imprint_of(blob)).build();
        bytes_t content = blob;
        content.insert(content.end(), token.begin(), token.end());
        return pki.sign(content);
    };
    return make_taggant_file(recipe).bytes;
}

// The hash map covers the CheckSum field, which the full-file hash leaves
// out: changing it fails the hash map alone.
bytes_t checksum_changed_under_hash_map()
{
    taggant_recipe_t recipe;
    recipe.hash_map = {{0x80, 0x100}};
    taggant_file_t file = make_taggant_file(recipe);
    file.bytes[0x80 + 88] ^= 0xFF;
    return file.bytes;
}

bytes_t image_byte_changed()
{
    taggant_file_t file = make_taggant_file();
    file.bytes[file.pe.entry_point + 20] ^= 1;
    return file.bytes;
}

file_report_t analyze_bytes(const analysis_context_t& context, const bytes_t& bytes)
{
    return analyze(context, bytes.data(), bytes.size());
}

// A byte source whose reads past `failure` throw what `fail` throws.
class faulty_source_t {
public:
    faulty_source_t(const bytes_t& bytes, std::int64_t failure, std::function<void()> fail)
        : source_(bytes),
          failure_(failure),
          fail_(std::move(fail))
    {}

    std::int64_t read(char* buffer, std::int64_t count)
    {
        if (source_.position() + count > failure_)
            fail_();
        return source_.read(buffer, count);
    }
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count)
    {
        if (offset + count > failure_)
            fail_();
        return source_.read_at(offset, buffer, count);
    }
    std::int64_t seek(std::int64_t offset, core::iostreams::seek_origin_t origin)
    {
        return source_.seek(offset, origin);
    }
    std::uint64_t size() const { return source_.size(); }

private:
    taggant_test::memory_source_t source_;
    std::int64_t failure_;
    std::function<void()> fail_;
};

// A file whose overlay after the container cannot be read: the taggant is
// found, and the full-file hash stops on the failure.
file_report_t analyze_with_unreadable_end(const analysis_context_t& context)
{
    taggant_recipe_t recipe;
    recipe.trailing.assign(64, 0x5C);
    const bytes_t bytes = make_taggant_file(recipe).bytes;
    faulty_source_t source(bytes, static_cast<std::int64_t>(bytes.size() - 16),
                           [] { throw std::ios_base::failure("read error"); });
    return analyze(context, core::iostreams::make_callback_device(source));
}

struct verdict_case_t {
    const char* name;
    std::function<file_report_t()> analyze;
    verdict_t verdict;
    std::error_code reason;
    const char* reason_text;  // null: the code's message as it stands
    const char* reason_id;    // "" for a valid file
};

void PrintTo(const verdict_case_t& c, std::ostream* os) { *os << c.name; }

class Verdicts : public ::testing::TestWithParam<verdict_case_t> {};

TEST_P(Verdicts, VerdictAndReasonCodeAgreeWithTheTexts)
{
    const verdict_case_t& c = GetParam();
    const file_report_t report = c.analyze();
    EXPECT_EQ(report.verdict, c.verdict);
    // The booleans the outputs print tell the same verdict.
    EXPECT_EQ(report.valid_pe, c.verdict != verdict_t::invalid_pe);
    EXPECT_EQ(report.has_taggant, c.verdict == verdict_t::valid || c.verdict == verdict_t::invalid);
    EXPECT_EQ(report.taggant.valid, c.verdict == verdict_t::valid);

    const bool located = report.has_taggant;
    const std::error_code code = located ? report.taggant.reason_code : report.reason_code;
    const std::string& text = located ? report.taggant.reason : report.reason;
    EXPECT_EQ(code, c.reason) << code.message();
    // The id names the finest reason known, whatever the text says.
    EXPECT_EQ(reason_id(report), c.reason_id);
    if (c.reason_text != nullptr)
        EXPECT_EQ(text, c.reason_text);
    else
        EXPECT_EQ(text, c.reason ? c.reason.message() : "");
    EXPECT_EQ(text, located ? reason_text(code, report.taggant.validation_error, report.taggant.timestamp_error)
                            : code.message());
    // A file without a taggant gives no first failure; one with a taggant
    // keeps no locator or reader reason.
    if (located)
        EXPECT_FALSE(report.reason_code);
    else
        EXPECT_FALSE(report.taggant.reason_code);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Verdicts,
    ::testing::Values(
        verdict_case_t{"NotAPe",
                       [] {
                           return analyze_bytes(test_context(), {'h', 'i', '\n'});
                       },
                       verdict_t::invalid_pe, core::pe::make_error_code(core::pe::pe_errc::bad_dos_magic), nullptr,
                       "pe.bad_dos_magic"},
        verdict_case_t{
            "NoTaggant", [] { return analyze_bytes(test_context(), test_support::pe::pe_builder_t().build().bytes); },
            verdict_t::no_taggant, make_error_code(core::taggant::taggant_errc::no_stub), nullptr, "taggant.no_stub"},
        verdict_case_t{"Valid",
                       [] { return analyze_bytes(test_context(), make_taggant_file().bytes); },
                       verdict_t::valid,
                       {},
                       "",
                       ""},
        verdict_case_t{"SignersUnderAnotherRoot",
                       [] { return analyze_bytes(other_signers_context(), make_taggant_file().bytes); },
                       verdict_t::invalid, analysis_errc::signers_not_valid,
                       "signers not valid: unable to get local issuer certificate (certificate depth: 0)",
                       "signers.no_local_issuer"},
        verdict_case_t{"TimeStampUnderAnotherRoot",
                       [] { return analyze_bytes(other_tsa_context(), make_taggant_file(timestamped()).bytes); },
                       verdict_t::invalid, analysis_errc::timestamp_not_valid, "time stamp not valid",
                       "timestamp.not_valid"},
        verdict_case_t{"TimeStamped",
                       [] { return analyze_bytes(test_context(), make_taggant_file(timestamped()).bytes); },
                       verdict_t::valid,
                       {},
                       "",
                       ""},
        verdict_case_t{
            "TimeStampWithAccuracy",
            [] { return analyze_bytes(test_context(), stamped([](auto& b) -> auto& { return b.accuracy(1, 500); })); },
            verdict_t::valid,
            {},
            "",
            ""},
        // A genuine token that breaks a rule of its time or its authority
        // says which.
        verdict_case_t{"TimeStampWithALocalGenTime",
                       [] {
                           return analyze_bytes(test_context(), stamped([](auto& b) -> auto& {
                                                    return b.gen_time_text("20240102030405");
                                                }));
                       },
                       verdict_t::invalid, analysis_errc::timestamp_not_valid,
                       "time stamp not valid: genTime is not a UTC time of the form YYYYMMDDhhmmss[.s...]Z",
                       "timestamp.gen_time_not_utc"},
        verdict_case_t{"TimeStampAfterTheTsaExpired",
                       [] {
                           return analyze_bytes(
                               test_context(), stamped([](auto& b) -> auto& { return b.time(tpki::utc(2041, 1, 1)); }));
                       },
                       verdict_t::invalid, analysis_errc::timestamp_not_valid,
                       "time stamp not valid: TSA chain certificate not valid over the time stamp's interval "
                       "(certificate depth: 0)",
                       "timestamp.tsa_out_of_validity"},
        verdict_case_t{"HashMapMismatch",
                       [] { return analyze_bytes(test_context(), checksum_changed_under_hash_map()); },
                       verdict_t::invalid, analysis_errc::hash_map_mismatch, "hash map mismatch", "hash_map.mismatch"},
        verdict_case_t{"FileUnreadable", [] { return analyze_with_unreadable_end(test_context()); }, verdict_t::invalid,
                       analysis_errc::file_unreadable, "verification could not read the file",
                       "verification.file_unreadable"},
        verdict_case_t{"FullFileHashMismatch", [] { return analyze_bytes(test_context(), image_byte_changed()); },
                       verdict_t::invalid, analysis_errc::full_hash_mismatch, "full-file hash mismatch",
                       "full_hash.mismatch"},
        // The signer check's and the revocations' own reasons reach the id;
        // the text says them after a colon.
        verdict_case_t{
            "NoSignersRoot", [] { return analyze_bytes(no_signers_root_context(), make_taggant_file().bytes); },
            verdict_t::invalid, analysis_errc::signers_not_valid,
            "signers not valid: no trusted signers' root is configured (see taggant(1), ANCHORS)", "signers.no_root"},
        verdict_case_t{"UserRevoked", [] { return analyze_bytes(user_revoked_context(), make_taggant_file().bytes); },
                       verdict_t::invalid, analysis_errc::signers_not_valid,
                       "signers not valid: certificate revoked (certificate depth: 0)", "signers.revoked"},
        verdict_case_t{
            "TsaRevoked", [] { return analyze_bytes(tsa_revoked_context(), make_taggant_file(timestamped()).bytes); },
            verdict_t::invalid, analysis_errc::timestamp_not_valid,
            "time stamp not valid: TSA chain certificate revoked (certificate depth: 0)", "timestamp.tsa_revoked"}),
    [](const ::testing::TestParamInfo<verdict_case_t>& test) { return std::string(test.param.name); });

TEST(ReasonText, SignersNotValidCarriesTheCheckError)
{
    EXPECT_EQ(reason_text(analysis_errc::signers_not_valid, ""), "signers not valid");
    EXPECT_EQ(reason_text(analysis_errc::signers_not_valid, "certificate revoked"),
              "signers not valid: certificate revoked");
    // Only the signer check's own error follows its reason.
    EXPECT_EQ(reason_text(analysis_errc::hash_map_mismatch, "certificate revoked"), "hash map mismatch");
    EXPECT_EQ(reason_text({}, "certificate revoked"), "");
    // A time stamp's own rule follows its reason, and no other.
    EXPECT_EQ(reason_text(analysis_errc::timestamp_not_valid, "", "genTime is not UTC"),
              "time stamp not valid: genTime is not UTC");
    EXPECT_EQ(reason_text(analysis_errc::timestamp_not_valid, "certificate revoked", ""), "time stamp not valid");
    EXPECT_EQ(reason_text(analysis_errc::signers_not_valid, "", "genTime is not UTC"), "signers not valid");
    EXPECT_STREQ(make_error_code(analysis_errc::verification_failed).category().name(), "core::analysis");
}

// Only a failure to read the file is a verdict ("verification could not read
// the file"); memory exhaustion and a broken invariant met while verifying
// are faults of the run and leave the analysis, never as INVALID.
TEST(VerificationFaults, OnlyAReadFailureIsAVerdict)
{
    taggant_recipe_t recipe;
    recipe.trailing.assign(64, 0x5C);
    const bytes_t bytes = make_taggant_file(recipe).bytes;
    const auto analyze_failing = [&bytes](std::function<void()> fail) {
        faulty_source_t source(bytes, static_cast<std::int64_t>(bytes.size() - 16), std::move(fail));
        return analyze(test_context(), core::iostreams::make_callback_device(source));
    };
    const file_report_t unreadable = analyze_failing([] { throw std::ios_base::failure("read error"); });
    EXPECT_EQ(unreadable.taggant.reason_code, analysis_errc::file_unreadable);
    EXPECT_THROW(analyze_failing([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(analyze_failing([] { throw std::logic_error("broken invariant"); }), std::logic_error);
}

// Two contexts in one process, one file: each judges by its own roots, and
// neither's remembered verdicts reach the other.
TEST(Contexts, DifferentRootsGiveDifferentVerdictsSideBySide)
{
    const bytes_t bytes = make_taggant_file().bytes;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(analyze_bytes(test_context(), bytes).verdict, verdict_t::valid);
        EXPECT_EQ(analyze_bytes(other_signers_context(), bytes).verdict, verdict_t::invalid);
    }
    // A context made afresh from the same anchors agrees with the first.
    const analysis_context_t again(test_anchors(), {});
    EXPECT_EQ(analyze_bytes(again, bytes).verdict, verdict_t::valid);
}

TEST(Contexts, DifferentRootsGiveDifferentVerdictsConcurrently)
{
    const bytes_t bytes = make_taggant_file(timestamped()).bytes;
    constexpr int rounds = 40;
    const auto run = [&bytes](const analysis_context_t& context, std::vector<verdict_t>& verdicts) {
        for (int i = 0; i < rounds; ++i)
            verdicts.push_back(analyze_bytes(context, bytes).verdict);
    };
    std::vector<verdict_t> trusted, untrusted;
    std::thread first(run, std::cref(test_context()), std::ref(trusted));
    std::thread second(run, std::cref(other_signers_context()), std::ref(untrusted));
    first.join();
    second.join();
    EXPECT_EQ(trusted, std::vector<verdict_t>(rounds, verdict_t::valid));
    EXPECT_EQ(untrusted, std::vector<verdict_t>(rounds, verdict_t::invalid));
}

// Revocations belong to the context that was given them.
TEST(Contexts, OnlyTheContextWithTheRevocationFileRevokes)
{
    const test_support::temp_directory_t dir("analysis-revoked");
    const fs::path list = dir / "revoked.txt";
    tpki::write_file(list, test_support::hex(tpki::sha256(tpki::taggant_pki_t::instance().user.der())) + "\n");
    const analysis_context_t revoking(test_anchors(), {list});
    const bytes_t bytes = make_taggant_file().bytes;

    const file_report_t revoked = analyze_bytes(revoking, bytes);
    EXPECT_EQ(revoked.verdict, verdict_t::invalid);
    EXPECT_EQ(revoked.taggant.reason_code, analysis_errc::signers_not_valid);
    EXPECT_TRUE(revoked.taggant.revocations_checked);
    ASSERT_TRUE(revoked.taggant.revoked);
    EXPECT_EQ(revoked.taggant.revoked->certificate, "user");
    EXPECT_EQ(revoked.taggant.revoked->source, list.string());

    const file_report_t kept = analyze_bytes(test_context(), bytes);
    EXPECT_EQ(kept.verdict, verdict_t::valid);
    EXPECT_FALSE(kept.taggant.revocations_checked);
    EXPECT_FALSE(kept.taggant.revoked);
}

// A context is made whole or not at all: an anchor or a revocation file that
// cannot be read fails its construction with the message the program shows.
TEST(Contexts, BadFilesFailTheConstructionWithTheirName)
{
    const test_support::temp_directory_t dir("analysis-bad-files");
    const fs::path garbage = dir / "garbage.pem";
    tpki::write_file(garbage, std::string("not a certificate\n"));
    const struct {
        const char* name;
        analysis_options_t options;
        std::string message;
        core::run_error_kind kind;
    } cases[] = {
        {"SignerAnchor",
         {{garbage}, {}, {}, {}, {}},
         "Trust anchor \"" + garbage.string() + "\" is not an X.509 certificate (PEM or DER)",
         core::run_error_kind::anchor},
        {"TsaAnchor",
         {{}, {garbage}, {}, {}, {}},
         "Trust anchor \"" + garbage.string() + "\" is not an X.509 certificate (PEM or DER)",
         core::run_error_kind::anchor},
        {"RevocationFile",
         {{}, {}, {garbage}, {}, {}},
         "Revocation list \"" + garbage.string() + "\"",
         core::run_error_kind::revocation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const analysis_context_t context(c.options);
            ADD_FAILURE() << "no exception";
        } catch (const core::run_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
}

}  // namespace

namespace {

// The file's SHA-256 (JSON's "sha256"): every byte's, for files of every
// verdict. A taggant with a full-file hash gives it from the read that hash
// makes, so asking for it reads the file once, not twice; any other file is
// read whole once more.
TEST(FileDigest, EveryBytesFromOneReadWhereTheFullFileHashReads)
{
    // Files much larger than their taggant, as real ones are: a 40,000-byte
    // overlay.
    taggant_recipe_t with_overlay;
    with_overlay.trailing.assign(40000, 0x5C);
    taggant_recipe_t stamped = timestamped();
    stamped.trailing = with_overlay.trailing;
    bytes_t changed = make_taggant_file(with_overlay).bytes;
    changed[changed.size() - 100] ^= 0xFF;  // in the overlay: the extended digest no longer holds
    const std::string text = "not a PE image\n";
    const struct {
        const char* name;
        bytes_t bytes;
        verdict_t verdict;
        bool one_read;
    } cases[] = {
        {"valid, overlay", make_taggant_file(with_overlay).bytes, verdict_t::valid, true},
        {"valid, time stamp", make_taggant_file(stamped).bytes, verdict_t::valid, true},
        {"full-file hash broken", changed, verdict_t::invalid, true},
        {"no taggant", test_support::pe::pe_builder_t().build().bytes, verdict_t::no_taggant, false},
        {"not a PE image", bytes_t(text.begin(), text.end()), verdict_t::invalid_pe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read_with = [&](bool sha256, std::uint64_t& bytes_read) {
            core::iostreams::array_source_t source(c.bytes.data(), c.bytes.size());
            auto device = core::iostreams::make_callback_device(source);
            const auto read_at = device.read_at;
            device.read_at = [&bytes_read, read_at](std::int64_t offset, char* buffer, std::int64_t count) {
                const std::int64_t n = read_at(offset, buffer, count);
                bytes_read += n > 0 ? static_cast<std::uint64_t>(n) : 0;
                return n;
            };
            file_options_t options;
            options.sha256 = sha256;
            return analyze(test_context(), device, options);
        };
        std::uint64_t plain_reads = 0, digest_reads = 0;
        const file_report_t plain = read_with(false, plain_reads);
        const file_report_t digested = read_with(true, digest_reads);
        EXPECT_EQ(digested.verdict, c.verdict);
        EXPECT_EQ(plain.verdict, c.verdict);
        EXPECT_FALSE(plain.sha256);
        ASSERT_TRUE(digested.sha256);
        EXPECT_EQ(*digested.sha256, core::analysis::to_hex_upper(tpki::sha256(c.bytes)));
        // Read twice, the file would cost plain_reads + its size.
        if (c.one_read) {
            EXPECT_LT(digest_reads, plain_reads + c.bytes.size() / 2) << plain_reads << " " << digest_reads;
        } else {
            EXPECT_GE(digest_reads, plain_reads + c.bytes.size());
        }
    }
}

}  // namespace
