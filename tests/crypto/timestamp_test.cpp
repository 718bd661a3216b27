// Time stamps: the response after the blob, verified against the trusted
// store (time-stamping anchor: crypto_pki_t's expired root).

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/timestamp_response.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "tests/crypto/fixtures.hpp"
#include "tests/support/files.hpp"

namespace crypto_test {
namespace {

using core::taggant::taggant_cms_t;
using test_support::pki::token_content_type_t;

// Signs contents made of a blob followed by a time-stamp response, then checks what taggant_cms_t
// says of them: verdict, printed time, error and interval. The tables hold functions instead of
// finished bytes, so a response is built while its test runs. Stamp tests pass the content through
// verified(), which parses it and checks the signers, then call verify_timestamp, and read the
// time, error or interval after that. Further tests cover revocation of the authority, what
// OpenSSL accepts by itself, and the request derived from a stored response.
const taggant_pki_t& pki() { return taggant_pki_t::instance(); }
// The time-stamping side: a TSA directly below its root, and low_tsa below an intermediate. The
// signers' side, with a root of its own, comes from pki().
const crypto_pki_t& tsa_pki() { return crypto_pki_t::instance(); }

const bytes_t& the_blob()
{
    // Kept for the whole run because the imprint in a response and the bytes placed before that
    // response must be the same.
    static const bytes_t b = blob(200);
    return b;
}

// Within the validity of the TSA (2012-2019) and of its root (1997-2020).
const std::time_t granted = utc(2016, 1, 2, 3, 4, 5);

// The valid baseline. It returns a fresh builder each time, so a row can change one setting and
// leave the others right; a later call such as time() replaces the value given here.
timestamp_builder_t good_response()
{
    return timestamp_builder_t(tsa_pki().tsa, tsa_pki().tsa_key).imprint_of(the_blob()).time(granted);
}

// Signs the content and hands back the parsed message with its signers already checked, ready for
// verify_timestamp. A failed check is recorded but does not stop the caller.
taggant_cms_t verified(const bytes_t& content)
{
    auto cms = parse_cms(pki().sign(content));
    // The signer check runs first in every case; the size is consulted only when it fails.
    // Contents under 144 bytes may fail it, as with blob(100), but one of exactly 144 must pass.
    EXPECT_TRUE(cms.verify_signers(test_trust()) || content.size() < 144) << cms.signed_data().last_error().message();
    return cms;
}

// The token's SignerInfo; the test TSA makes exactly one.
PKCS7_SIGNER_INFO* signer_info(PKCS7* token) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0); }

// An OCTET STRING of bytes anyone could choose; the caller owns it.
ASN1_OCTET_STRING* chosen_bytes()
{
    // Each call makes a new string, because the OpenSSL setters that receive it below take
    // ownership and would otherwise free one string twice.
    ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
    const unsigned char payload[] = "chosen";
    // The array counts its terminating zero, so 7 - 1 = 6 bytes are stored. OpenSSL copies them,
    // which is why a local array will do.
    EXPECT_EQ(ASN1_OCTET_STRING_set(bytes, payload, sizeof payload - 1), 1);
    return bytes;
}

// A response whose token `edit` changed after signing: none of these edits
// touches what the token's signature covers.
std::function<bytes_t()> edited(std::function<void(PKCS7*)> edit)
{
    // Captured by value, since the returned function runs long after the parameter is gone. The
    // blob stays untouched, so the imprint still matches and only the edit can change the verdict.
    return [edit] { return concat(the_blob(), good_response().edit_token(edit).build()); };
}

// The token as a TSA with the given key makes it, under the time-stamping
// root, carrying `extra` beside its own certificate.
std::function<bytes_t()> stamped_by(std::function<test_support::pki::key_t()> make_key,
                                    std::vector<certificate_t> extra = {})
{
    // Both captures are copies for the same reason as in edited(). The key is generated inside,
    // when the test runs, not while the table is being built.
    return [make_key, extra] {
        const auto key = make_key();
        // The validity from 2012 to 2019 has to contain `granted`, or the rows using this would be
        // refused for their date and not tell anything about framing.
        const auto tsa = certificate_builder_t(key)
                             .subject(name_t().cn("Another TSA"))
                             .validity(utc(2012, 1, 1), utc(2019, 1, 1))
                             .time_stamping()
                             .sign(tsa_pki().tsa_root, tsa_pki().tsa_root_key);
        return concat(
            the_blob(),
            timestamp_builder_t(tsa, key).imprint_of(the_blob()).time(granted).extra_certificates(extra).build());
    };
}

// One row of the verdict table. Here `content` is everything that gets signed, blob included; the
// rows of the later tables supply the response alone.
struct timestamp_case_t {
    const char* label;
    std::function<bytes_t()> content;
    // Three outcomes: true, false, or nullopt when there is no response to judge. The last holds
    // for a blob filling its content, and for a content of 144 bytes even though the blob was made
    // with a length of 100.
    std::optional<bool> verdict;
    // Expected whatever the verdict: a refused token still shows its time if one can be read, and
    // the text is empty when there is none.
    std::string text;
};

// GoogleTest finds this by argument lookup and prints the label; without it a failing row would
// appear as raw bytes.
void PrintTo(const timestamp_case_t& c, std::ostream* os) { *os << c.label; }

class TimeStamp : public ::testing::TestWithParam<timestamp_case_t> {};

TEST_P(TimeStamp, VerdictAndTime)
{
    const auto& c = GetParam();
    auto cms = verified(c.content());
    // Verification comes before the time is read, the order the other stamp tests follow as well.
    EXPECT_EQ(cms.verify_timestamp(test_trust()), c.verdict);
    EXPECT_EQ(cms.timestamp(), c.text);
}

// `granted` as OpenSSL prints it. The day is padded with a blank, hence two spaces before the 2.
const char* const granted_at = "Jan  2 03:04:05 2016 GMT";

// The labels become test names through the lambda at the end, so they must be unique and use only
// letters, digits and underscores. Fractions print without trailing zeros: 250000 microseconds
// given with 2 digits must show as .25.
INSTANTIATE_TEST_SUITE_P(
    Responses, TimeStamp,
    ::testing::Values(
        // Both the TSA and its root have expired since: a token made while
        // they were valid stays valid.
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
        timestamp_case_t{
            "TsaIssuedDirectlyByTheOtherTrustedRoot",
            [] {
                // A key and certificate of its own, because this TSA hangs below pki().root
                // instead of the time-stamping root. The row shows that the signers' root can also
                // vouch for a stamp, provided the time falls within its validity.
                const auto key = key_t::rsa(1024);
                const auto tsa = certificate_builder_t(key)
                                     .subject(name_t().cn("TSA below the signers' root"))
                                     .time_stamping()
                                     .sign(pki().root, pki().root_key);
                // The signers' root is valid from 2020 on.
                return concat(
                    the_blob(),
                    timestamp_builder_t(tsa, key).imprint_of(the_blob()).time(utc(2024, 1, 2, 3, 4, 5)).build());
            },
            true, "Jan  2 03:04:05 2024 GMT"},
        // RFC 5816: OpenSSL 3 also accepts the SigningCertificateV2 attribute.
        timestamp_case_t{"SigningCertificateV2Accepted",
                         [] { return concat(the_blob(), good_response().ess_cert_id_digest(EVP_sha256()).build()); },
                         true, granted_at},
        timestamp_case_t{"Md5SignedTsaCertificate",
                         [] {
                             const auto& p = tsa_pki();
                             // Same TSA key, new certificate: only the signature on the
                             // certificate uses MD5, while the token is signed as in the baseline.
                             // The row expects that to be accepted.
                             const auto tsa = certificate_builder_t(p.tsa_key)
                                                  .subject(name_t().cn("MD5 TSA"))
                                                  .validity(utc(2012, 1, 1), utc(2019, 1, 1))
                                                  .time_stamping()
                                                  .digest(EVP_md5())
                                                  .sign(p.tsa_root, p.tsa_root_key);
                             // The key handed to the builder must be the one inside the
                             // certificate just made, or the token's signature would not match its
                             // signer.
                             return concat(
                                 the_blob(),
                                 timestamp_builder_t(tsa, p.tsa_key).imprint_of(the_blob()).time(granted).build());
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
                             // PKCS7_add_attribute appends to the unsigned attributes and takes
                             // over the string. The signature still verifies, so the refusal comes
                             // from the attribute's presence.
                             EXPECT_EQ(PKCS7_add_attribute(signer_info(token), NID_pkcs9_unstructuredName,
                                                           V_ASN1_OCTET_STRING, chosen_bytes()),
                                       1);
                         }),
                         false, granted_at},
        timestamp_case_t{"CrlAdded", edited([](PKCS7* token) {
                             // The list of revoked certificates is empty, so the CRL says nothing
                             // against the TSA; carrying a CRL at all is what gets the token
                             // refused.
                             const std::string pem =
                                 test_support::pki::make_crl_pem(tsa_pki().tsa_root, tsa_pki().tsa_root_key, {});
                             // The BIO reads the string in place without copying it, so `pem` must
                             // outlive it. Declaration order ensures that, as locals are destroyed
                             // in reverse.
                             std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                                          BIO_free);
                             std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
                                 PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr), X509_CRL_free);
                             // Leaves this edit only, not the test, since the assertion returns
                             // from the lambda; the token would then go on unedited.
                             ASSERT_TRUE(crl);
                             // The token takes its own reference, so the unique_ptr still releases
                             // the one held here.
                             EXPECT_EQ(PKCS7_add_crl(token, crl.get()), 1);
                         }),
                         false, granted_at},
        timestamp_case_t{"SecondSignerInfo", edited([](PKCS7* token) {
                             // A deep copy is needed: pushing the existing pointer again would
                             // make the token free one SignerInfo twice. Both entries carry a good
                             // signature, so the count alone is at fault.
                             auto* copy = static_cast<PKCS7_SIGNER_INFO*>(
                                 ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), signer_info(token)));
                             ASSERT_NE(copy, nullptr);
                             // The push returns the new number of entries, or 0 on failure, and on
                             // success the token owns the copy.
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
                             // Listed beside the token's own digest although its SignerInfo does
                             // not use it. Once pushed, the entry belongs to the token.
                             X509_ALGOR* sha1 = X509_ALGOR_new();
                             X509_ALGOR_set_md(sha1, EVP_sha1());
                             EXPECT_GT(sk_X509_ALGOR_push(token->d.sign->md_algs, sha1), 0);
                         }),
                         false, granted_at},
        timestamp_case_t{"DigestAlgorithmsEntryWithParameterBytes", edited([](PKCS7* token) {
                             // The first entry of the token's list is altered in place, so the
                             // number of algorithms stays right and the parameters alone stand
                             // out.
                             X509_ALGOR* entry = sk_X509_ALGOR_value(token->d.sign->md_algs, 0);
                             // X509_ALGOR_set0 replaces the algorithm and its parameters together,
                             // which is why the algorithm is named again. It also takes ownership
                             // of the string.
                             X509_ALGOR_set0(entry, OBJ_nid2obj(NID_sha256), V_ASN1_OCTET_STRING, chosen_bytes());
                         }),
                         false, granted_at},
        timestamp_case_t{"DigestAlgorithmWithParameterBytes", edited([](PKCS7* token) {
                             // The same bytes in the SignerInfo's copy of the digest algorithm,
                             // which is a separate field from the list at the top of the token and
                             // has to be checked separately.
                             X509_ALGOR_set0(signer_info(token)->digest_alg, OBJ_nid2obj(NID_sha256),
                                             V_ASN1_OCTET_STRING, chosen_bytes());
                         }),
                         false, granted_at},
        timestamp_case_t{"SignatureAlgorithmWithParameterBytes", edited([](PKCS7* token) {
                             // The third place where parameters can carry bytes: the algorithm of
                             // the signature itself, a field the signature does not cover.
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
                             // A SHA-1 digest is 20 bytes, and EVP_Digest writes straight into
                             // this buffer. The digest is correct for the blob, so the row is
                             // refused over the algorithm and not over a mismatch.
                             bytes_t digest(20);
                             unsigned int n = 0;
                             EVP_Digest(the_blob().data(), the_blob().size(), digest.data(), &n, EVP_sha1(), nullptr);
                             return concat(the_blob(), good_response().imprint(digest, EVP_sha1()).build());
                         },
                         false, granted_at},
        timestamp_case_t{"TsaBelowAnIntermediateEvenWhenTheTokenCarriesIt",
                         [] {
                             // The chain would run from low_tsa through the intermediate to the
                             // trusted root, and the token brings the missing link along. It is
                             // refused all the same: a TSA must be issued by a trusted root
                             // directly. LibraryAloneAcceptsTheIntermediateTsa below shows that
                             // OpenSSL would let it through.
                             return concat(the_blob(), timestamp_builder_t(tsa_pki().low_tsa, tsa_pki().low_tsa_key)
                                                           .imprint_of(the_blob())
                                                           .time(granted)
                                                           .extra_certificates({tsa_pki().intermediate})
                                                           .build());
                         },
                         false, granted_at},
        timestamp_case_t{
            "TsaBelowAnUntrustedRoot",
            [] {
                // A complete and consistent chain made on the spot. The token even carries the
                // root, which shows that a carried certificate does not become a trusted one.
                const auto root_key = key_t::rsa(1024);
                const auto root = certificate_builder_t(root_key).subject(name_t().cn("Untrusted")).ca().self_sign();
                const auto key = key_t::rsa(1024);
                const auto tsa =
                    certificate_builder_t(key).subject(name_t().cn("TSA")).time_stamping().sign(root, root_key);
                return concat(the_blob(), timestamp_builder_t(tsa, key)
                                              .imprint_of(the_blob())
                                              .time(granted)
                                              .extra_certificates({root})
                                              .build());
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
                             // Has to spell `granted` exactly as the token encodes it, because the
                             // search below relies on finding it.
                             const std::string time = "20160102030405Z";
                             // Offset 12 from here is the first digit of the seconds, after 4 for
                             // the year and 2 each for month, day, hour and minute, so 05 becomes
                             // X5. Replacing one character keeps every length in the encoding
                             // right, and the response still decodes.
                             const auto at = std::search(response.begin(), response.end(), time.begin(), time.end());
                             *(at + 12) = 'X';
                             return concat(the_blob(), response);
                         },
                         false, "Bad time value"},
        timestamp_case_t{"GarbageAfterTheBlob",
                         [] {
                             // These bytes are no response, yet the verdict is false and not
                             // absent: once something follows the blob, it is judged.
                             return concat(the_blob(), {0x30, 0x03, 0x01, 0x02});
                         },
                         false, ""},
        timestamp_case_t{"TrailingBytesAfterTheResponseIgnored",
                         [] {
                             // The response ends where its own encoding says so, and the three
                             // bytes after it change neither verdict nor time.
                             return concat(concat(the_blob(), good_response().build()), {1, 2, 3});
                         },
                         true, granted_at},
        timestamp_case_t{"ShortBlobLengthTakesTheRestAsResponse", [] { return blob(300, 10); }, false, ""},
        timestamp_case_t{"ContentOfExactly144IsAbsentEvenWithShortBlob", [] { return blob(144, 100); }, std::nullopt,
                         ""},
        timestamp_case_t{"BlobFillingTheContentIsAbsent", [] { return blob(300); }, std::nullopt, ""},
        timestamp_case_t{"NoContentIsAbsent", [] { return blob(100); }, std::nullopt, ""}),
    [](const auto& test) { return std::string(test.param.label); });

// ------------------------------------------------------------ the token's time and its authority

using core::crypto::openssl::timestamp_errc;

// A token that verifies and is still not valid says why: its genTime is no
// UTC time, or its authority's chain does not cover its whole interval
// [genTime - accuracy, genTime + accuracy]. The legitimate rows are the
// neighbouring layouts that stay valid.
struct timestamp_rule_case_t {
    const char* label;
    std::function<bytes_t()> response;  // after the blob
    bool valid;
    // Compared for valid rows too, where {} demands that no error was recorded.
    std::error_code why;  // when not valid
};

void PrintTo(const timestamp_rule_case_t& c, std::ostream* os) { *os << c.label; }

// The instantiations below register as Legitimate/TimeStampRule and Forgeries/TimeStampRule, so
// the plain TEST using the same suite name does not clash with them.
class TimeStampRule : public ::testing::TestWithParam<timestamp_rule_case_t> {};

TEST_P(TimeStampRule, VerdictAndReason)
{
    const auto& c = GetParam();
    auto cms = verified(concat(the_blob(), c.response()));
    // The optional is spelled out so that an absent stamp fails the row as well, instead of
    // passing for a refused one.
    EXPECT_EQ(cms.verify_timestamp(test_trust()), std::optional<bool>(c.valid));
    EXPECT_EQ(cms.timestamp_error(), c.why) << cms.timestamp_error().message();
}

// Builds the interval tests: the stamp says `when`, give or take the accuracy. For example
// at(tsa_expiry - 60, 59, 999) ends one millisecond before the TSA's notAfter, and at(tsa_expiry -
// 60, 61) one second after it.
std::function<bytes_t()> at(std::time_t when, int accuracy_seconds = 0, int millis = 0)
{
    return [=] { return good_response().time(when).accuracy(accuracy_seconds, millis).build(); };
}

// The given text becomes the genTime and the token is signed again over it. The signature
// therefore holds, and a refusal is due to the way the time is written, unlike the row above that
// alters a finished response.
std::function<bytes_t()> written(const std::string& gen_time)
{
    return [=] { return good_response().gen_time_text(gen_time).build(); };
}

// A TSA valid 2012-2030 below the root that expired at the end of 2020.
std::function<bytes_t()> outliving_its_root(std::time_t when)
{
    return [=] {
        const auto& p = tsa_pki();
        // Reuses the TSA's key under a new certificate whose end lies beyond that of its issuer. A
        // stamp of 2022 is then inside the TSA's validity but outside the root's, which isolates
        // the check at depth 1.
        const auto tsa = certificate_builder_t(p.tsa_key)
                             .subject(name_t().cn("TSA outliving its root"))
                             .validity(utc(2012, 1, 1), utc(2030, 1, 1))
                             .time_stamping()
                             .sign(p.tsa_root, p.tsa_root_key);
        return timestamp_builder_t(tsa, p.tsa_key).imprint_of(the_blob()).time(when).build();
    };
}

// Depth counts from the signer: 0 is the TSA's own certificate and 1 its issuer, which in these
// tables is the root.
std::error_code out_of_validity(int depth)
{
    return core::crypto::openssl::make_timestamp_error(timestamp_errc::certificate_out_of_validity, depth);
}

// Shared by the rows whose genTime breaks the written form or names a day that does not exist.
const std::error_code not_utc = core::crypto::openssl::make_timestamp_error(timestamp_errc::gen_time_not_utc);

// The crypto PKI's TSA is valid from 2012-01-01 to 2019-01-01.
const std::time_t tsa_expiry = utc(2019, 1, 1);

// The accepted side of each limit. Both ends of the validity count as inside: a stamp exactly at
// notBefore or notAfter passes, and so does an interval that ends exactly at notAfter (60 seconds
// before it, accuracy 60).
INSTANTIATE_TEST_SUITE_P(
    Legitimate, TimeStampRule,
    ::testing::Values(
        timestamp_rule_case_t{"AtTheTsasNotBefore", at(utc(2012, 1, 1)), true, {}},
        timestamp_rule_case_t{"AtTheTsasNotAfter", at(tsa_expiry), true, {}},
        timestamp_rule_case_t{"AccuracyWithinTheValidity", at(tsa_expiry - 60, 59, 999), true, {}},
        timestamp_rule_case_t{"AccuracyEndingAtTheNotAfter", at(tsa_expiry - 60, 60), true, {}},
        timestamp_rule_case_t{
            "TsaOutlivingItsRootStampedWhileBothWereValid", outliving_its_root(utc(2020, 6, 1)), true, {}},
        // The re-signing itself leaves a UTC genTime valid.
        timestamp_rule_case_t{"GenTimeWrittenAgainInUtc", written("20160102030405Z"), true, {}},
        timestamp_rule_case_t{"GenTimeWithAFraction", written("20160102030405.25Z"), true, {}},
        timestamp_rule_case_t{"GenTimeWithAFractionWithTrailingZeros", written("20160102030405.250Z"), true, {}}),
    [](const auto& test) { return std::string(test.param.label); });

// The refused neighbours, one step past each limit. A stamp 30 seconds after notBefore with an
// accuracy of 30001 ms starts one millisecond too early. The row with an offset names the same
// instant as `granted`, 04:04:05 at +0100, so its form alone is refused. A negative accuracy gets
// an error of its own; taken as a number it would turn the interval inside out.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, TimeStampRule,
    ::testing::Values(
        // A retired key, or one not yet certified: the TSA dates nothing.
        timestamp_rule_case_t{"AfterTheTsaExpired", at(utc(2024, 1, 2)), false, out_of_validity(0)},
        timestamp_rule_case_t{"OneSecondAfterTheTsaExpired", at(tsa_expiry + 1), false, out_of_validity(0)},
        timestamp_rule_case_t{"BeforeTheTsaWasValid", at(utc(2011, 12, 31, 23, 59, 59)), false, out_of_validity(0)},
        timestamp_rule_case_t{"AfterTheRootExpired", outliving_its_root(utc(2022, 1, 1)), false, out_of_validity(1)},
        // The interval, not genTime alone, must lie within the validity.
        timestamp_rule_case_t{"AccuracyReachingPastTheNotAfter", at(tsa_expiry - 60, 61), false, out_of_validity(0)},
        timestamp_rule_case_t{"AccuracyReachingBeforeTheNotBefore", at(utc(2012, 1, 1, 0, 0, 30), 0, 30001), false,
                              out_of_validity(0)},
        timestamp_rule_case_t{"NegativeAccuracy", at(granted, -3600), false,
                              core::crypto::openssl::make_timestamp_error(timestamp_errc::accuracy_malformed)},
        // RFC 3161 2.4.2: UTC, "Z", seconds always present.
        timestamp_rule_case_t{"GenTimeWithoutZ", written("20160102030405"), false, not_utc},
        timestamp_rule_case_t{"GenTimeWithAnOffset", written("20160102040405+0100"), false, not_utc},
        timestamp_rule_case_t{"GenTimeWithoutSeconds", written("201601020304Z"), false, not_utc},
        timestamp_rule_case_t{"GenTimeWithAnEmptyFraction", written("20160102030405.Z"), false, not_utc},
        timestamp_rule_case_t{"GenTimeWithAComma", written("20160102030405,5Z"), false, not_utc},
        timestamp_rule_case_t{"GenTimeOnTheThirtiethOfFebruary", written("20160230030405Z"), false, not_utc}),
    [](const auto& test) { return std::string(test.param.label); });

// A genTime that is no UTC time makes the token not valid, whatever the
// library prints for it.
TEST(TimeStampRule, LocalGenTimeIsNotValidAndPrintsAsTheLibraryReadsIt)
{
    // The same digits as `granted` without the Z, which makes it a local time and fixes no
    // instant.
    auto cms = verified(concat(the_blob(), good_response().gen_time_text("20160102030405").build()));
    EXPECT_EQ(cms.verify_timestamp(test_trust()), std::optional<bool>(false));
    EXPECT_EQ(cms.timestamp(), "Bad time value");
    // No interval is given for such a time, so a caller has to test the result before reading its
    // ends.
    EXPECT_FALSE(cms.timestamp_interval());
}

// The interval of a token: genTime give or take its accuracy, a fraction
// finer than a microsecond widening it by one.
TEST(TimeStampInterval, GenTimeAndAccuracy)
{
    // Intervals are counted in microseconds since the epoch, so one second is a million units.
    const std::int64_t second = 1000000;
    // Widened before multiplying, so the product is computed in 64 bits whatever the size of
    // time_t.
    const std::int64_t base = static_cast<std::int64_t>(granted) * second;
    const struct {
        const char* label;
        std::function<bytes_t()> response;
        // Both ends are inclusive limits. An accuracy of 2 s and 500 ms moves each by 2500000,
        // while a bare fraction of .25 shifts both by 250000 and leaves the interval a single
        // point. For .0000001, a tenth of a microsecond, the start rounds down to base and the end
        // up to base + 1.
        std::int64_t earliest, latest;
    } table[] = {
        {"no accuracy", at(granted), base, base},
        {"seconds and millis", at(granted, 2, 500), base - 2500000, base + 2500000},
        {"fraction", written("20160102030405.25Z"), base + 250000, base + 250000},
        {"fraction finer than a microsecond", written("20160102030405.0000001Z"), base, base + 1},
    };
    for (const auto& row : table) {
        auto cms = verified(concat(the_blob(), row.response()));
        // An assertion, because the interval of a stamp that did not verify would say nothing
        // about the arithmetic. It ends the whole test, so later rows are not run.
        ASSERT_EQ(cms.verify_timestamp(test_trust()), std::optional<bool>(true)) << row.label;
        const auto interval = cms.timestamp_interval();
        // Must hold before the pointer access below, which is undefined on an empty result.
        ASSERT_TRUE(interval) << row.label;
        EXPECT_EQ(interval->earliest, row.earliest) << row.label;
        EXPECT_EQ(interval->latest, row.latest) << row.label;
    }
}

// ------------------------------------------------------------ the authority revoked

// RFC 3161 4: a TSA revoked for a reason that leaves its key above doubt
// keeps the tokens whose whole interval lies before the revocation; any
// other revocation of any certificate of its chain voids every token.
struct tsa_revocation_case_t {
    const char* label;
    // Either a CRL in PEM form, from tsa_crl, or a line with a certificate's thumbprint and an
    // optional time, from listed. The same loader has to tell them apart by content.
    std::function<std::string()> revocations;  // the file's content
    std::function<bytes_t()> response;         // after the blob
    bool valid;
    // Rows with valid set to true pass 0 here, and the test does not read it.
    int depth;  // of the revoked certificate, when not valid
};

void PrintTo(const tsa_revocation_case_t& c, std::ostream* os) { *os << c.label; }

class TsaRevocation : public ::testing::TestWithParam<tsa_revocation_case_t> {};

TEST_P(TsaRevocation, RevokedAuthorityKeepsOnlyWhatRfc3161Keeps)
{
    const auto& c = GetParam();
    // Declared first so that the directory is still there while the trust stores below are built
    // from the file in it.
    const temp_dir_t dir;
    // No extension, since the rows write two different formats under this one name.
    const auto file = dir.path() / "revoked";
    // Has to come before the trust stores, which read the file as they are constructed.
    test_support::pki::write_file(file, c.revocations());
    // The file as the program loads it, and its bytes as a cluster's workers
    // load them: the roots of both roles may issue a CRL either way.
    const core::crypto::openssl::trust_store_t trusts[] = {
        {{pki().root.der()}, {tsa_pki().tsa_root.der()}, std::vector<boost::filesystem::path>{file}},
        {{pki().root.der()},
         {tsa_pki().tsa_root.der()},
         std::vector<core::crypto::openssl::revocation_data_t>{core::crypto::openssl::read_revocation_file(file)}}};
    // The same expectations for both ways of loading, so that a store built from bytes cannot
    // drift away from one built from a path.
    for (const auto& trust : trusts) {
        // Parsed anew for each store, so nothing remembered from the first verdict reaches the
        // second. The signers are checked against test_trust(), which keeps the revocations of
        // this row out of that step.
        auto cms = verified(concat(the_blob(), c.response()));
        EXPECT_EQ(cms.verify_timestamp(trust), std::optional<bool>(c.valid));
        // A valid row expects an empty code: a revocation that leaves the token standing must not
        // be reported as an error either.
        const std::error_code why =
            c.valid ? std::error_code()
                    : core::crypto::openssl::make_timestamp_error(timestamp_errc::certificate_revoked, c.depth);
        EXPECT_EQ(cms.timestamp_error(), why) << cms.timestamp_error().message();
    }
}

// The TSA is serial 7 of the time-stamping root; revoked in mid-2017 unless
// said otherwise, with the stamps of 2016.
std::function<std::string()> tsa_crl(int reason, std::time_t when = utc(2017, 6, 1))
{
    // Signed by the time-stamping root, the issuer of the TSA, so the list passes the check made
    // when it is loaded. A reason of -1 produces an entry without a reason code.
    return [=] {
        return test_support::pki::make_crl_pem(tsa_pki().tsa_root, tsa_pki().tsa_root_key, {{7, when, reason}});
    };
}

std::function<std::string()> listed(const certificate_t& certificate, const std::string& time)
{
    // Copies the certificate into the closure, since the reference may be gone when it runs. The
    // line is the SHA-256 of the DER in hex, a space, the time and a line end. It has no place for
    // a reason, which is why such an entry voids earlier stamps too.
    return [=] { return test_support::hex(test_support::pki::sha256(certificate.der())) + " " + time + "\n"; };
}

// The reason codes of RFC 5280, where 7 is not assigned. A plain enum, so that its values convert
// to the int tsa_crl takes, next to the -1 used for no reason.
enum crl_reason {
    unspecified = 0,
    key_compromise = 1,
    ca_compromise = 2,
    affiliation_changed = 3,
    superseded = 4,
    cessation_of_operation = 5,
    certificate_hold = 6,
    remove_from_crl = 8,
    privilege_withdrawn = 9
};

// Revocations that leave the stamp standing. The tightest has an accuracy of 60 seconds and a
// revocation at granted + 61, one second after the interval ends. The removeFromCRL entry is dated
// before the stamp, so it is the reason and not the date that spares the token.
INSTANTIATE_TEST_SUITE_P(
    Legitimate, TsaRevocation,
    ::testing::Values(
        tsa_revocation_case_t{"UnspecifiedAfterTheStamp", tsa_crl(unspecified), at(granted), true, 0},
        tsa_revocation_case_t{"AffiliationChangedAfterTheStamp", tsa_crl(affiliation_changed), at(granted), true, 0},
        tsa_revocation_case_t{"SupersededAfterTheStamp", tsa_crl(superseded), at(granted), true, 0},
        tsa_revocation_case_t{"CessationOfOperationAfterTheStamp", tsa_crl(cessation_of_operation), at(granted), true,
                              0},
        tsa_revocation_case_t{"SupersededAfterTheWholeInterval", tsa_crl(superseded, granted + 61), at(granted, 60),
                              true, 0},
        // RFC 5280 5.3.1: removeFromCRL revokes nothing.
        tsa_revocation_case_t{"RemoveFromCrlEntry", tsa_crl(remove_from_crl, utc(2015, 1, 1)), at(granted), true, 0},
        tsa_revocation_case_t{"AnotherSerialOfTheRoot",
                              [] {
                                  // A compromised key revoked before the stamp would void it, but
                                  // serial 8 is not the TSA's 7. The row shows that entries are
                                  // matched by serial, not merely by issuer.
                                  return test_support::pki::make_crl_pem(tsa_pki().tsa_root, tsa_pki().tsa_root_key,
                                                                         {{8, utc(2015, 1, 1), key_compromise}});
                              },
                              at(granted), true, 0},
        tsa_revocation_case_t{"AnotherCertificateListed", listed(pki().user, "2015-01-01"), at(granted), true, 0}),
    [](const auto& test) { return std::string(test.param.label); });

// Revocations that void the stamp. With a reason that keeps older tokens, the whole interval must
// end before the revocation: one at the very second of the stamp is too late, and so is granted +
// 30 with an accuracy of 60, as the interval runs to granted + 60. The root's rows expect depth 1,
// with or without a time.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, TsaRevocation,
    ::testing::Values(
        // The key is in doubt: no token of it stands, however old.
        tsa_revocation_case_t{"KeyCompromiseAfterTheStamp", tsa_crl(key_compromise), at(granted), false, 0},
        tsa_revocation_case_t{"CaCompromiseAfterTheStamp", tsa_crl(ca_compromise), at(granted), false, 0},
        tsa_revocation_case_t{"CertificateHoldAfterTheStamp", tsa_crl(certificate_hold), at(granted), false, 0},
        tsa_revocation_case_t{"PrivilegeWithdrawnAfterTheStamp", tsa_crl(privilege_withdrawn), at(granted), false, 0},
        tsa_revocation_case_t{"NoReasonCodeAfterTheStamp", tsa_crl(-1), at(granted), false, 0},
        tsa_revocation_case_t{"ListedByThumbprintAfterTheStamp", listed(tsa_pki().tsa, "2017-06-01"), at(granted),
                              false, 0},
        // A reason that keeps earlier tokens keeps only those.
        tsa_revocation_case_t{"SupersededBeforeTheStamp", tsa_crl(superseded, granted - 1), at(granted), false, 0},
        tsa_revocation_case_t{"SupersededAtTheStamp", tsa_crl(superseded, granted), at(granted), false, 0},
        tsa_revocation_case_t{"SupersededWithinTheAccuracy", tsa_crl(superseded, granted + 30), at(granted, 60), false,
                              0},
        tsa_revocation_case_t{"RootListed", listed(tsa_pki().tsa_root, "2017-06-01"), at(granted), false, 1},
        tsa_revocation_case_t{
            "RootListedForEver",
            [] { return test_support::hex(test_support::pki::sha256(tsa_pki().tsa_root.der())) + "\n"; }, at(granted),
            false, 1}),
    [](const auto& test) { return std::string(test.param.label); });

// A CRL of the time-stamping root is checked against it when it is read, as
// a CRL of the signers' root is.
TEST(TsaRevocation, RootCrlThatDoesNotVerifyIsRefused)
{
    const temp_dir_t dir;
    const auto file = dir.path() / "forged.crl";
    // The list names the root as its issuer but is signed with the TSA's key, so the issuer is
    // found and the signature check then fails.
    test_support::pki::write_file(
        file, test_support::pki::make_crl_pem(tsa_pki().tsa_root, tsa_pki().tsa_key, {{7, utc(2017, 1, 1), 1}}));
    try {
        // The constructor has to throw: the list is refused while loading, before any token is
        // looked at.
        const core::crypto::openssl::trust_store_t trust({pki().root.der()}, {tsa_pki().tsa_root.der()},
                                                         std::vector<boost::filesystem::path>{file});
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        // The full text is compared, path included, so that an operator can tell which file to
        // replace.
        EXPECT_EQ(std::string(error.what()),
                  "Revocation list \"" + file.string() + "\" does not verify against its issuer, the trusted root");
    }
}

// OpenSSL 3 offers the token's certificates to the chain as untrusted
// intermediates: on its own the library accepts the response refused above.
TEST(TimeStampChain, LibraryAloneAcceptsTheIntermediateTsa)
{
    // Same chain as in the refused row above: low_tsa signs and the token carries the
    // intermediate.
    const auto response_der = timestamp_builder_t(tsa_pki().low_tsa, tsa_pki().low_tsa_key)
                                  .imprint_of(the_blob())
                                  .extra_certificates({tsa_pki().intermediate})
                                  .build();
    auto cms = verified(concat(the_blob(), response_der));
    ASSERT_EQ(cms.verify_timestamp(test_trust()), false);  // also loads the trusted roots

    // d2i_TS_RESP moves the pointer it is given past what it has read, so it gets a separate one.
    const unsigned char* p = response_der.data();
    core::crypto::openssl::detail::ts_resp_ptr response(
        d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size())));
    core::crypto::openssl::detail::ts_verify_ctx_ptr ctx(TS_VERIFY_CTX_new());
    // Asks for the signature and its chain alone. Imprint, policy and nonce are not compared, so
    // the context needs no data for them.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
    // Only lent: the context frees whatever store it holds when it is destroyed, and this one is
    // shared by the other tests.
    TS_VERIFY_CTX_set_store(ctx.get(), test_trust().store());
    EXPECT_EQ(TS_RESP_verify_response(ctx.get(), response.get()), 1);
    // Takes the shared store out again before the context goes out of scope, or it would be freed
    // here and later tests would use a dead pointer.
    TS_VERIFY_CTX_set_store(ctx.get(), nullptr);
    // Errors left in OpenSSL's queue for this thread would otherwise turn up in a later test that
    // inspects it.
    ERR_clear_error();
}

TEST(TimeStampRequest, FieldsAnswerTheStoredResponse)
{
    // The nonce is a value chosen here, so finding it in the request below proves that it was
    // taken from the stored response.
    auto cms = verified(concat(the_blob(), good_response().nonce(0xABCDEF).build()));
    ASSERT_EQ(cms.verify_timestamp(test_trust()), true);
    taggant_cms_t::digest_t digest{};
    const auto blob_digest = test_support::pki::sha256(the_blob());
    std::copy(blob_digest.begin(), blob_digest.end(), digest.begin());
    // The digest comes from the caller, whereas the nonce comes from the response already in the
    // message.
    const auto request = core::crypto::openssl::make_timestamp_request(cms.timestamp_request(digest));

    EXPECT_EQ(TS_REQ_get_version(request.get()), 1);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request.get());
    X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* oid = nullptr;
    int parameter_type = -1;
    // Absent parameters would be reported as V_ASN1_UNDEF, so the check below tells an explicit
    // NULL from an omitted field. The value itself is not needed, hence the null pointer.
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
    EXPECT_EQ(parameter_type, V_ASN1_NULL);  // present, as NULL
    ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    // The digest may contain zero bytes, so it is copied by length and not read as a C string.
    EXPECT_EQ(bytes_t(ASN1_STRING_get0_data(message), ASN1_STRING_get0_data(message) + ASN1_STRING_length(message)),
              blob_digest);
    char policy[32] = {};
    // The last argument asks for dotted numbers, so the text does not depend on whether OpenSSL
    // knows a name for the policy.
    OBJ_obj2txt(policy, sizeof policy, TS_REQ_get_policy_id(request.get()), 1);
    EXPECT_STREQ(policy, "1.1.3");
    // Stops the test here if the nonce is missing, before its value is read.
    ASSERT_NE(TS_REQ_get_nonce(request.get()), nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(TS_REQ_get_nonce(request.get())), 0xABCDEF);
    // The authority is asked to put its certificate into the token, which matters because a token
    // without its signer's certificate is refused above.
    EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 1);
    EXPECT_EQ(TS_REQ_get_ext_count(request.get()), 0);
}

TEST(TimeStampRequest, NoNonceWithoutAStoredResponse)
{
    // The blob alone, with nothing after it, so there is no response to take a nonce from.
    auto cms = verified(the_blob());
    // The digest plays no part in this check, so an empty initializer will do.
    const auto request = core::crypto::openssl::make_timestamp_request(cms.timestamp_request({}));
    EXPECT_EQ(TS_REQ_get_nonce(request.get()), nullptr);
}

}  // namespace
}  // namespace crypto_test
