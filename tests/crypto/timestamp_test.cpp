// Time stamps: the response after the blob, verified against the trusted
// store (time-stamping anchor: crypto_pki_t's expired root).

#include <gtest/gtest.h>

#include <functional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

using core::taggant::taggant_cms_t;
using test_support::pki::token_content_type_t;

const taggant_pki_t& pki() { return taggant_pki_t::instance(); }
const crypto_pki_t& tsa_pki() { return crypto_pki_t::instance(); }

const bytes_t& the_blob()
{
    static const bytes_t b = blob(200);
    return b;
}

timestamp_builder_t good_response()
{
    return timestamp_builder_t(tsa_pki().tsa, tsa_pki().tsa_key).imprint_of(the_blob());
}

taggant_cms_t verified(const bytes_t& content)
{
    auto cms = parse_cms(pki().sign(content));
    EXPECT_TRUE(cms.verify_signers(test_trust()) || content.size() < 144) << cms.last_error().message();
    return cms;
}

// The token's SignerInfo; the test TSA makes exactly one.
PKCS7_SIGNER_INFO* signer_info(PKCS7* token) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0); }

// An OCTET STRING of bytes anyone could choose; the caller owns it.
ASN1_OCTET_STRING* chosen_bytes()
{
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    const unsigned char payload[] = "chosen";
    EXPECT_EQ(ASN1_OCTET_STRING_set(bytes, payload, sizeof payload - 1), 1);
    return bytes;
}

// A response whose token `edit` changed after signing: none of these edits
// touches what the token's signature covers.
std::function<bytes_t()> edited(std::function<void(PKCS7*)> edit)
{
    return [edit] { return concat(the_blob(), good_response().edit_token(edit).build()); };
}

// The token as a TSA with the given key makes it, under the time-stamping
// root, carrying `extra` beside its own certificate.
std::function<bytes_t()> stamped_by(std::function<test_support::pki::key_t()> make_key,
                                    std::vector<certificate_t> extra = {})
{
    return [make_key, extra] {
        const auto key = make_key();
        const auto tsa = certificate_builder_t(key)
                             .subject(name_t().cn("Another TSA"))
                             .time_stamping()
                             .sign(tsa_pki().tsa_root, tsa_pki().tsa_root_key);
        return concat(the_blob(),
                      timestamp_builder_t(tsa, key).imprint_of(the_blob()).extra_certificates(extra).build());
    };
}

struct timestamp_case_t {
    const char* label;
    std::function<bytes_t()> content;
    std::optional<bool> verdict;
    std::string text;
};

void PrintTo(const timestamp_case_t& c, std::ostream* os) { *os << c.label; }

class TimeStamp : public ::testing::TestWithParam<timestamp_case_t> {};

TEST_P(TimeStamp, VerdictAndTime)
{
    const auto& c = GetParam();
    auto cms = verified(c.content());
    EXPECT_EQ(cms.verify_timestamp(test_trust()), c.verdict);
    EXPECT_EQ(cms.timestamp(), c.text);
}

const char* const granted_at = "Jan  2 03:04:05 2024 GMT";

INSTANTIATE_TEST_SUITE_P(
    Responses, TimeStamp,
    ::testing::Values(
        // Both the TSA and its root have expired: validity is not enforced.
        timestamp_case_t{"ValidAfterTsaAndRootExpired", [] { return concat(the_blob(), good_response().build()); },
                         true, granted_at},
        timestamp_case_t{"ValidWithNonce",
                         [] { return concat(the_blob(), good_response().nonce(0x1122334455667788).build()); }, true,
                         granted_at},
        timestamp_case_t{"ValidWhenTheTsaIsNamed",
                         [] { return concat(the_blob(), good_response().tsa_name(true).build()); }, true, granted_at},
        timestamp_case_t{
            "FractionalSecondsShown",
            [] { return concat(the_blob(), good_response().time(utc(2016, 1, 12, 8, 15, 30), 250000, 2).build()); },
            true, "Jan 12 08:15:30.25 2016 GMT"},
        timestamp_case_t{"TsaIssuedDirectlyByTheOtherTrustedRoot",
                         [] {
                             const auto key = key_t::rsa(1024);
                             const auto tsa = certificate_builder_t(key)
                                                  .subject(name_t().cn("TSA below the signers' root"))
                                                  .time_stamping()
                                                  .sign(pki().root, pki().root_key);
                             return concat(the_blob(), timestamp_builder_t(tsa, key).imprint_of(the_blob()).build());
                         },
                         true, granted_at},
        // RFC 5816: OpenSSL 3 also accepts the SigningCertificateV2 attribute.
        timestamp_case_t{"SigningCertificateV2Accepted",
                         [] { return concat(the_blob(), good_response().ess_cert_id_digest(EVP_sha256()).build()); },
                         true, granted_at},
        timestamp_case_t{"Md5SignedTsaCertificate",
                         [] {
                             const auto& p = tsa_pki();
                             const auto tsa = certificate_builder_t(p.tsa_key)
                                                  .subject(name_t().cn("MD5 TSA"))
                                                  .time_stamping()
                                                  .digest(EVP_md5())
                                                  .sign(p.tsa_root, p.tsa_root_key);
                             return concat(the_blob(),
                                           timestamp_builder_t(tsa, p.tsa_key).imprint_of(the_blob()).build());
                         },
                         true, granted_at},
        // Re-signed signed attributes verify: the control for the content
        // types below, which differ from it in the attribute alone.
        timestamp_case_t{
            "ContentTypeAttributeReSigned",
            [] { return concat(the_blob(), good_response().content_type(token_content_type_t::re_signed).build()); },
            true, granted_at},
        timestamp_case_t{
            "ContentTypeAttributeIdData",
            [] { return concat(the_blob(), good_response().content_type(token_content_type_t::data).build()); }, false,
            granted_at},
        timestamp_case_t{
            "ContentTypeAttributeAbsent",
            [] { return concat(the_blob(), good_response().content_type(token_content_type_t::absent).build()); },
            false, granted_at},
        timestamp_case_t{
            "ContentTypeAttributeTwice",
            [] { return concat(the_blob(), good_response().content_type(token_content_type_t::twice).build()); }, false,
            granted_at},
        timestamp_case_t{
            "ContentTypeAttributeWithTwoValues",
            [] { return concat(the_blob(), good_response().content_type(token_content_type_t::two_values).build()); },
            false, granted_at},
        // The token's framing, which its signature does not cover, is held
        // as strictly as the taggant's own. Legitimate layouts first.
        timestamp_case_t{"EcdsaTsa", stamped_by([] { return test_support::pki::key_t::ec(); }), true, granted_at},
        timestamp_case_t{"EcdsaTsaWithItsRootCarried",
                         stamped_by([] { return test_support::pki::key_t::ec("P-384"); }, {tsa_pki().tsa_root}), true,
                         granted_at},
        timestamp_case_t{"RsaTsaWithItsRootCarried",
                         stamped_by([] { return test_support::pki::key_t::rsa(1024); }, {tsa_pki().tsa_root}), true,
                         granted_at},
        timestamp_case_t{"TokenReEncodedUnchanged", edited([](PKCS7*) {}), true, granted_at},
        timestamp_case_t{"UnsignedAttributeAdded", edited([](PKCS7* token) {
                             EXPECT_EQ(PKCS7_add_attribute(signer_info(token), NID_pkcs9_unstructuredName,
                                                           V_ASN1_OCTET_STRING, chosen_bytes()),
                                       1);
                         }),
                         false, granted_at},
        timestamp_case_t{"CrlAdded", edited([](PKCS7* token) {
                             const std::string pem =
                                 test_support::pki::make_crl_pem(tsa_pki().tsa_root, tsa_pki().tsa_root_key, {});
                             std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                                          BIO_free);
                             std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
                                 PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr), X509_CRL_free);
                             ASSERT_TRUE(crl);
                             EXPECT_EQ(PKCS7_add_crl(token, crl.get()), 1);
                         }),
                         false, granted_at},
        timestamp_case_t{"SecondSignerInfo", edited([](PKCS7* token) {
                             auto* copy = static_cast<PKCS7_SIGNER_INFO*>(
                                 ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), signer_info(token)));
                             ASSERT_NE(copy, nullptr);
                             EXPECT_GT(sk_PKCS7_SIGNER_INFO_push(PKCS7_get_signer_info(token), copy), 0);
                         }),
                         false, granted_at},
        timestamp_case_t{"SignedDataVersion1",
                         edited([](PKCS7* token) { EXPECT_EQ(ASN1_INTEGER_set(token->d.sign->version, 1), 1); }), false,
                         granted_at},
        timestamp_case_t{"SignerInfoVersion3",
                         edited([](PKCS7* token) { EXPECT_EQ(ASN1_INTEGER_set(signer_info(token)->version, 3), 1); }),
                         false, granted_at},
        timestamp_case_t{"ExtraDigestAlgorithm", edited([](PKCS7* token) {
                             X509_ALGOR* sha1 = X509_ALGOR_new();
                             X509_ALGOR_set_md(sha1, EVP_sha1());
                             EXPECT_GT(sk_X509_ALGOR_push(token->d.sign->md_algs, sha1), 0);
                         }),
                         false, granted_at},
        timestamp_case_t{"DigestAlgorithmsEntryWithParameterBytes", edited([](PKCS7* token) {
                             X509_ALGOR* entry = sk_X509_ALGOR_value(token->d.sign->md_algs, 0);
                             X509_ALGOR_set0(entry, OBJ_nid2obj(NID_sha256), V_ASN1_OCTET_STRING, chosen_bytes());
                         }),
                         false, granted_at},
        timestamp_case_t{"DigestAlgorithmWithParameterBytes", edited([](PKCS7* token) {
                             X509_ALGOR_set0(signer_info(token)->digest_alg, OBJ_nid2obj(NID_sha256),
                                             V_ASN1_OCTET_STRING, chosen_bytes());
                         }),
                         false, granted_at},
        timestamp_case_t{"SignatureAlgorithmWithParameterBytes", edited([](PKCS7* token) {
                             X509_ALGOR_set0(signer_info(token)->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption),
                                             V_ASN1_OCTET_STRING, chosen_bytes());
                         }),
                         false, granted_at},
        timestamp_case_t{"WrongPolicy", [] { return concat(the_blob(), good_response().policy("1.2.3.4").build()); },
                         false, granted_at},
        timestamp_case_t{"ImprintOverMoreThanTheBlob",
                         [] { return concat(the_blob(), good_response().imprint_of(concat(the_blob(), {0})).build()); },
                         false, granted_at},
        timestamp_case_t{"ImprintWithSha1",
                         [] {
                             bytes_t digest(20);
                             unsigned int n = 0;
                             EVP_Digest(the_blob().data(), the_blob().size(), digest.data(), &n, EVP_sha1(), nullptr);
                             return concat(the_blob(), good_response().imprint(digest, EVP_sha1()).build());
                         },
                         false, granted_at},
        timestamp_case_t{"TsaBelowAnIntermediateEvenWhenTheTokenCarriesIt",
                         [] {
                             return concat(the_blob(), timestamp_builder_t(tsa_pki().low_tsa, tsa_pki().low_tsa_key)
                                                           .imprint_of(the_blob())
                                                           .extra_certificates({tsa_pki().intermediate})
                                                           .build());
                         },
                         false, granted_at},
        timestamp_case_t{
            "TsaBelowAnUntrustedRoot",
            [] {
                const auto root_key = key_t::rsa(1024);
                const auto root = certificate_builder_t(root_key).subject(name_t().cn("Untrusted")).ca().self_sign();
                const auto key = key_t::rsa(1024);
                const auto tsa =
                    certificate_builder_t(key).subject(name_t().cn("TSA")).time_stamping().sign(root, root_key);
                return concat(the_blob(),
                              timestamp_builder_t(tsa, key).imprint_of(the_blob()).extra_certificates({root}).build());
            },
            false, granted_at},
        timestamp_case_t{"SignerCertificateNotInTheToken",
                         [] { return concat(the_blob(), good_response().include_signer(false).build()); }, false,
                         granted_at},
        timestamp_case_t{"RejectedRequestHasNoTime",
                         [] { return concat(the_blob(), good_response().rejected().build()); }, false, ""},
        // The library decodes a malformed genTime; the signature over it
        // then fails, and the time prints as the library's "Bad time value".
        timestamp_case_t{"MalformedTimePrintsBadTimeValue",
                         [] {
                             auto response = good_response().build();
                             const std::string time = "20240102030405Z";
                             const auto at = std::search(response.begin(), response.end(), time.begin(), time.end());
                             *(at + 12) = 'X';
                             return concat(the_blob(), response);
                         },
                         false, "Bad time value"},
        timestamp_case_t{"GarbageAfterTheBlob",
                         [] {
                             return concat(the_blob(), {0x30, 0x03, 0x01, 0x02});
                         },
                         false, ""},
        timestamp_case_t{"TrailingBytesAfterTheResponseIgnored",
                         [] {
                             return concat(concat(the_blob(), good_response().build()), {1, 2, 3});
                         },
                         true, granted_at},
        timestamp_case_t{"ShortBlobLengthTakesTheRestAsResponse", [] { return blob(300, 10); }, false, ""},
        timestamp_case_t{"ContentOfExactly144IsAbsentEvenWithShortBlob", [] { return blob(144, 100); }, std::nullopt,
                         ""},
        timestamp_case_t{"BlobFillingTheContentIsAbsent", [] { return blob(300); }, std::nullopt, ""},
        timestamp_case_t{"NoContentIsAbsent", [] { return blob(100); }, std::nullopt, ""}),
    [](const auto& test) { return std::string(test.param.label); });

// OpenSSL 3 offers the token's certificates to the chain as untrusted
// intermediates: on its own the library accepts the response refused above.
TEST(TimeStampChain, LibraryAloneAcceptsTheIntermediateTsa)
{
    const auto response_der = timestamp_builder_t(tsa_pki().low_tsa, tsa_pki().low_tsa_key)
                                  .imprint_of(the_blob())
                                  .extra_certificates({tsa_pki().intermediate})
                                  .build();
    auto cms = verified(concat(the_blob(), response_der));
    ASSERT_EQ(cms.verify_timestamp(test_trust()), false);  // also loads the trusted roots

    const unsigned char* p = response_der.data();
    core::crypto::openssl::detail::ts_resp_ptr response(
        d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size())));
    core::crypto::openssl::detail::ts_verify_ctx_ptr ctx(TS_VERIFY_CTX_new());
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set_store(ctx.get(), test_trust().store());
    EXPECT_EQ(TS_RESP_verify_response(ctx.get(), response.get()), 1);
    TS_VERIFY_CTX_set_store(ctx.get(), nullptr);
    ERR_clear_error();
}

TEST(TimeStampRequest, FieldsAnswerTheStoredResponse)
{
    auto cms = verified(concat(the_blob(), good_response().nonce(0xABCDEF).build()));
    ASSERT_EQ(cms.verify_timestamp(test_trust()), true);
    taggant_cms_t::digest_t digest{};
    const auto blob_digest = test_support::pki::sha256(the_blob());
    std::copy(blob_digest.begin(), blob_digest.end(), digest.begin());
    const auto request = cms.make_timestamp_request(digest);

    EXPECT_EQ(TS_REQ_get_version(request.get()), 1);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request.get());
    X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* oid = nullptr;
    int parameter_type = -1;
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
    EXPECT_EQ(parameter_type, V_ASN1_NULL);  // present, as NULL
    ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    EXPECT_EQ(bytes_t(ASN1_STRING_get0_data(message), ASN1_STRING_get0_data(message) + ASN1_STRING_length(message)),
              blob_digest);
    char policy[32] = {};
    OBJ_obj2txt(policy, sizeof policy, TS_REQ_get_policy_id(request.get()), 1);
    EXPECT_STREQ(policy, "1.1.3");
    ASSERT_NE(TS_REQ_get_nonce(request.get()), nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(TS_REQ_get_nonce(request.get())), 0xABCDEF);
    EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 1);
    EXPECT_EQ(TS_REQ_get_ext_count(request.get()), 0);
}

TEST(TimeStampRequest, NoNonceWithoutAStoredResponse)
{
    auto cms = verified(the_blob());
    const auto request = cms.make_timestamp_request({});
    EXPECT_EQ(TS_REQ_get_nonce(request.get()), nullptr);
}

}  // namespace
}  // namespace crypto_test
