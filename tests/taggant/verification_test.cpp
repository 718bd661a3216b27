#include "core/crypto/openssl/errors.hpp"
#include "core/pe/image.hpp"
#include "core/taggant/hash.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "core/taggant/verification.hpp"
#include "taggant_fixture.hpp"
#include "tests/support/pki/pki.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using namespace taggant_test;
namespace tpe = test_support::pe;
namespace tpki = test_support::pki;

// The default PE builder puts the PE signature at 0x80.
constexpr std::uint64_t checksum_offset = 0x80 + 88;

enum class error_t { none, crypto, x509 };

struct verify_case_t {
    const char* name;
    std::function<taggant_recipe_t()> recipe;
    std::function<void(taggant_file_t&)> change;
    bool result;
    bool signers;
    std::optional<bool> timestamp;
    std::optional<bool> hash_map;
    bool full_hash;
    error_t error;
};

class VerifyTaggant : public ::testing::TestWithParam<verify_case_t> {};

TEST_P(VerifyTaggant, CombinesAllVerdicts)
{
    const verify_case_t& c = GetParam();
    taggant_file_t file = make_taggant_file(c.recipe());
    c.change(file);
    analysis_t analysis(file.bytes);

    core::taggant::verification_record_t record;
    EXPECT_EQ(analysis.verify_taggant(record), c.result);
    EXPECT_EQ(record.signers, c.signers);
    EXPECT_EQ(record.timestamp, c.timestamp);
    EXPECT_EQ(record.hash_map, c.hash_map);
    EXPECT_EQ(record.full_hash, c.full_hash);
    switch (c.error) {
    case error_t::none: EXPECT_EQ(record.error.value(), 0) << record.error.message(); break;
    case error_t::crypto:
        EXPECT_NE(record.error.value(), 0);
        EXPECT_STREQ(record.error.category().name(), "core.crypto");
        break;
    case error_t::x509:
        EXPECT_NE(record.error.value(), 0);
        EXPECT_STREQ(record.error.category().name(), "core.crypto.x509");
        break;
    }
}

taggant_recipe_t plain() { return {}; }

taggant_recipe_t with(tpe::format_t format, place_t place)
{
    taggant_recipe_t recipe;
    recipe.format = format;
    recipe.place = place;
    return recipe;
}

taggant_recipe_t timestamped()
{
    taggant_recipe_t recipe;
    recipe.timestamp = true;
    return recipe;
}

taggant_recipe_t mapped(std::vector<std::pair<std::uint64_t, std::uint64_t>> entries)
{
    taggant_recipe_t recipe;
    recipe.hash_map = std::move(entries);
    return recipe;
}

taggant_recipe_t trailing_overlay()
{
    taggant_recipe_t recipe;
    recipe.trailing.assign(64, 0x5C);
    return recipe;
}

taggant_recipe_t signed_by(std::function<tpki::bytes_t(const tpki::bytes_t&)> sign)
{
    taggant_recipe_t recipe;
    recipe.sign = std::move(sign);
    return recipe;
}

tpki::bytes_t rogue_signer(const tpki::bytes_t& content)
{
    const auto& pki = tpki::taggant_pki_t::instance();
    static const tpki::key_t key = tpki::key_t::rsa();
    static const tpki::certificate_t rogue =
        tpki::certificate_builder_t(key).subject(tpki::name_t().cn("Taggant Test User")).self_sign();
    return tpki::cms_builder_t(content).signer(rogue, key).certificates({rogue, pki.spv}).build();
}

tpki::bytes_t carrying(const tpki::bytes_t& content, std::vector<tpki::certificate_t> certificates)
{
    const auto& pki = tpki::taggant_pki_t::instance();
    return tpki::cms_builder_t(content).signer(pki.user, pki.user_key).certificates(std::move(certificates)).build();
}

tpki::bytes_t without_signed_attributes(const tpki::bytes_t& content)
{
    const auto& pki = tpki::taggant_pki_t::instance();
    return tpki::cms_builder_t(content)
        .signer(pki.user, pki.user_key)
        .certificates({pki.user, pki.spv})
        .signed_attributes(false)
        .build();
}

// The blob followed by a time stamp over it whose token's content-type
// attribute is as `how` says, then changed by `edit` if given, signed by the
// test PKI's User.
taggant_recipe_t stamped_with(tpki::token_content_type_t how, std::function<void(PKCS7*)> edit = nullptr)
{
    return signed_by([how, edit](const tpki::bytes_t& blob) {
        const auto& pki = tpki::taggant_pki_t::instance();
        tpki::bytes_t content = blob;
        const tpki::bytes_t token =
            tpki::timestamp_builder_t(pki.tsa, pki.tsa_key).imprint_of(blob).content_type(how).edit_token(edit).build();
        content.insert(content.end(), token.begin(), token.end());
        return pki.sign(content);
    });
}

// An unsigned attribute of chosen bytes in the token's one SignerInfo.
void add_unsigned_attribute(PKCS7* token)
{
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    const unsigned char chosen[] = "chosen";
    ASSERT_EQ(ASN1_OCTET_STRING_set(bytes, chosen, sizeof chosen - 1), 1);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    ASSERT_EQ(PKCS7_add_attribute(info, NID_pkcs9_unstructuredName, V_ASN1_OCTET_STRING, bytes), 1);
}

void unchanged(taggant_file_t&) {}

constexpr auto absent = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Good, VerifyTaggant,
    ::testing::Values(
        verify_case_t{"Pe32Overlay", [] { return with(tpe::format_t::pe32, place_t::overlay); }, unchanged, true, true,
                      absent, absent, true, error_t::none},
        verify_case_t{"Pe32PlusOverlay", [] { return with(tpe::format_t::pe32plus, place_t::overlay); }, unchanged,
                      true, true, absent, absent, true, error_t::none},
        verify_case_t{"Pe32InSection", [] { return with(tpe::format_t::pe32, place_t::section); }, unchanged, true,
                      true, absent, absent, true, error_t::none},
        verify_case_t{"Pe32PlusInSection", [] { return with(tpe::format_t::pe32plus, place_t::section); }, unchanged,
                      true, true, absent, absent, true, error_t::none},
        verify_case_t{"OverlayAfterContainer", trailing_overlay, unchanged, true, true, absent, absent, true,
                      error_t::none},
        verify_case_t{"WithTimestamp", timestamped, unchanged, true, true, true, absent, true, error_t::none},
        verify_case_t{"NoSignedAttributes", [] { return signed_by(without_signed_attributes); }, unchanged, true, true,
                      absent, absent, true, error_t::none},
        verify_case_t{"TimestampAttributesReSigned", [] { return stamped_with(tpki::token_content_type_t::re_signed); },
                      unchanged, true, true, true, absent, true, error_t::none},
        verify_case_t{"WithHashMap",
                      [] {
                          return mapped({{0, 0x40}, {0x200, 0x10}, {0x30, 0x20}});
                      },
                      unchanged, true, true, absent, true, true, error_t::none},
        verify_case_t{"TaggantBytesNotHashed", plain, [](taggant_file_t& f) { put16(f.bytes, f.footer(), 0x1234); },
                      true, true, absent, absent, true, error_t::none},
        verify_case_t{"ChecksumNotHashed", plain, [](taggant_file_t& f) { f.bytes[checksum_offset] ^= 0xFF; }, true,
                      true, absent, absent, true, error_t::none}),
    [](const ::testing::TestParamInfo<verify_case_t>& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Tampered, VerifyTaggant,
    ::testing::Values(verify_case_t{"ImageByte", plain, [](taggant_file_t& f) { f.bytes[f.pe.entry_point + 20] ^= 1; },
                                    false, true, absent, absent, false, error_t::none},
                      verify_case_t{"ImageByteInSection",
                                    [] { return with(tpe::format_t::pe32plus, place_t::section); },
                                    [](taggant_file_t& f) { f.bytes[f.footer() + 6] ^= 1; }, false, true, absent,
                                    absent, false, error_t::none},
                      verify_case_t{"OverlayByte", trailing_overlay, [](taggant_file_t& f) { f.bytes.back() ^= 1; },
                                    false, true, absent, absent, false, error_t::none},
                      // The hash map covers the CheckSum field, which the full-file hash
                      // leaves out: only the hash map sees the change.
                      verify_case_t{"HashMapRange",
                                    [] {
                                        return mapped({{checksum_offset, 4}});
                                    },
                                    [](taggant_file_t& f) { f.bytes[checksum_offset] ^= 1; }, false, true, absent,
                                    false, true, error_t::none},
                      // Flipping a byte of the RSA signature at the end of the SignerInfo:
                      // the CMS still decodes and the signature fails. Without signed
                      // attributes the library hands out the content before it checks the
                      // signature, so the hashes are still checked and match; with them it
                      // stops before the content, and there is no blob to check.
                      verify_case_t{"Signature", [] { return signed_by(without_signed_attributes); },
                                    [](taggant_file_t& f) { f.bytes[f.padding() - 1] ^= 1; }, false, false, absent,
                                    absent, true, error_t::crypto},
                      verify_case_t{"SignatureOverSignedAttributes", plain,
                                    [](taggant_file_t& f) { f.bytes[f.padding() - 1] ^= 1; }, false, false, absent,
                                    absent, false, error_t::crypto}),
    [](const ::testing::TestParamInfo<verify_case_t>& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Signers, VerifyTaggant,
    ::testing::Values(
        verify_case_t{"RogueSelfSignedUser", [] { return signed_by(rogue_signer); }, unchanged, false, false, absent,
                      absent, true, error_t::x509},
        verify_case_t{"OneCertificate",
                      [] {
                          return signed_by([](const tpki::bytes_t& c) {
                              return carrying(c, {tpki::taggant_pki_t::instance().user});
                          });
                      },
                      unchanged, false, false, absent, absent, true, error_t::none},
        verify_case_t{"ThreeCertificates",
                      [] {
                          const auto& p = tpki::taggant_pki_t::instance();
                          return signed_by([&p](const tpki::bytes_t& c) {
                              return carrying(c, {p.user, p.spv, p.root});
                          });
                      },
                      unchanged, false, false, absent, absent, true, error_t::none},
        // Content of 143 bytes: not a usable blob; the verification stops
        // after the signer check.
        verify_case_t{"ContentTooShort",
                      [] {
                          return signed_by([](const tpki::bytes_t& c) {
                              return tpki::taggant_pki_t::instance().sign(tpki::bytes_t(c.begin(), c.begin() + 143));
                          });
                      },
                      unchanged, false, false, absent, absent, false, error_t::none},
        // A token whose signed content type is id-data, not its eContentType.
        verify_case_t{"TimestampContentTypeIdData", [] { return stamped_with(tpki::token_content_type_t::data); },
                      unchanged, false, true, false, absent, true, error_t::none},
        // A token whose SignerInfo gained an unsigned attribute after the TSA signed it.
        verify_case_t{"TimestampUnsignedAttribute",
                      [] { return stamped_with(tpki::token_content_type_t::as_made, add_unsigned_attribute); },
                      unchanged, false, true, false, absent, true, error_t::none},
        // Bytes after the blob that are not a time-stamp response.
        verify_case_t{"TimestampGarbage",
                      [] {
                          return signed_by([](const tpki::bytes_t& c) {
                              tpki::bytes_t g = c;
                              g.insert(g.end(), 40, 0x30);
                              return tpki::taggant_pki_t::instance().sign(g);
                          });
                      },
                      unchanged, false, true, false, absent, true, error_t::none},
        // A merged range from 2^63 on is refused by the range source: the
        // verification ends there, keeping the verdicts already set.
        verify_case_t{"HashMapRangeBadOffset",
                      [] {
                          return mapped({{std::uint64_t{1} << 63, 16}});
                      },
                      unchanged, false, true, absent, absent, false, error_t::none}),
    [](const ::testing::TestParamInfo<verify_case_t>& test) { return std::string(test.param.name); });

TEST(VerifyTaggantEdges, NoTaggantLeavesRecordUntouched)
{
    const tpe::built_pe_t pe = tpe::pe_builder_t().build();
    analysis_t analysis(pe.bytes);
    core::taggant::verification_record_t record;
    EXPECT_FALSE(analysis.verify_taggant(record));
    EXPECT_FALSE(record.signers);
    EXPECT_FALSE(record.full_hash);
    EXPECT_FALSE(record.timestamp.has_value());
    EXPECT_FALSE(record.hash_map.has_value());
    EXPECT_EQ(record.error.value(), 0);
}

// An I/O error while the file is re-read for the hashes: the signer and
// time-stamp verdicts stay, the file does not verify.
TEST(VerifyTaggantEdges, ReadFailureWhileHashing)
{
    taggant_recipe_t recipe = timestamped();
    const taggant_file_t file = make_taggant_file(recipe);
    analysis_t analysis(file.bytes);
    ASSERT_NE(analysis.taggant(), nullptr);
    analysis.source().set_failure_offset(0x100);

    core::taggant::verification_record_t record;
    EXPECT_FALSE(analysis.verify_taggant(record));
    EXPECT_TRUE(record.signers);
    EXPECT_EQ(record.timestamp, std::optional<bool>(true));
    EXPECT_FALSE(record.full_hash);
}

// Fewer than five data directory entries: there is no security entry, so
// whatever lies where it would be is not taken as one.
TEST(FileLayout, SecurityEntryNeedsFiveDirectories)
{
    for (const std::uint32_t count : {4u, 5u}) {
        SCOPED_TRACE(count);
        tpe::built_pe_t pe = tpe::pe_builder_t().number_of_rva_and_sizes(count).build();
        tpe::put_u32(pe.bytes, pe.data_directory + 32, 0x400);
        tpe::put_u32(pe.bytes, pe.data_directory + 36, 0x80);
        analysis_t analysis(pe.bytes);
        const core::taggant::file_layout_t layout = core::taggant::file_layout(analysis.image());
        EXPECT_EQ(layout.security_offset, count == 5 ? 0x400u : 0u);
        EXPECT_EQ(layout.security_size, count == 5 ? 0x80u : 0u);
        EXPECT_EQ(layout.checksum_offset, checksum_offset);
        EXPECT_EQ(layout.file_size, pe.bytes.size());
    }
}

}  // namespace

namespace {

// Every single-byte change outside the CMS bytes must fail the verification,
// except in the three places the format leaves open: the CheckSum field, the
// security entry of the data directory and the two unexamined footer bytes.
// (Bytes inside the CMS are the crypto layer's to judge.)
TEST(VerifyTaggantSweep, NoSingleByteChangeOutsideTheCmsGoesUnnoticed)
{
    for (const place_t place : {place_t::overlay, place_t::section}) {
        taggant_recipe_t recipe = trailing_overlay();
        recipe.place = place;
        const taggant_file_t file = make_taggant_file(recipe);
        const auto open = [&file](std::uint64_t at) {
            return (at >= file.pe.checksum && at < file.pe.checksum + 4)
                   || (at >= file.pe.data_directory + 32 && at < file.pe.data_directory + 40)
                   || (at >= file.footer() && at < file.footer() + 2);
        };
        int checked = 0;
        for (std::uint64_t at = 0; at < file.bytes.size(); ++at) {
            const bool in_cms = at >= file.cms() && at < file.padding();
            // Every byte of the headers, stub and framing; a sample elsewhere.
            const bool dense = at < 0x400 || (at >= file.container && at < file.cms())
                               || (at >= file.footer() - 4 && at < file.footer() + 6) || at + 8 >= file.bytes.size();
            if (in_cms || (!dense && at % 61 != 0))
                continue;
            bytes_t changed = file.bytes;
            changed[at] ^= 0x41;
            bool verified = false;
            try {
                analysis_t analysis(changed);
                core::taggant::verification_record_t record;
                verified = analysis.verify_taggant(record);
            } catch (const std::runtime_error&) {
                // No longer a valid PE image.
            }
            EXPECT_EQ(verified, open(at)) << "byte " << at;
            ++checked;
        }
        EXPECT_GT(checked, 500);
    }
}

}  // namespace
