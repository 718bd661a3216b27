// What a signer needs from the crypto layer: certificates read from PEM or
// DER, the certificate SET of a SignedData put in order, and the RFC 3161
// request a time stamp answers.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include "core/crypto/openssl/certificate_set.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/timestamp_request.hpp"
#include "core/crypto/openssl/x509.hpp"
#include "tests/crypto/fixtures.hpp"

namespace crypto_test {
namespace {

namespace ssl = core::crypto::openssl;

// Hands out the one shared PKI by reference, so a certificate fetched in a helper and again in a
// test is the same object and their DER bytes can be compared directly.
const taggant_pki_t& pki() { return taggant_pki_t::instance(); }

bytes_t text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// ---------------------------------------------------------------- decoding

struct decode_case_t {
    // Used as the suffix of the generated test name, so it has to be unique among the rows and
    // made of letters, digits or underscores.
    const char* name;
    // A callable rather than ready bytes: the PKI is then touched only when the row runs, not
    // while the table of rows is being built.
    std::function<bytes_t()> input;
    bool decodes;
};

class DecodeCertificate : public ::testing::TestWithParam<decode_case_t> {};

TEST_P(DecodeCertificate, GivesTheCertificateOrNothingAndLeavesTheQueueAlone)
{
    const bytes_t input = GetParam().input();
    // An entry queued before the call is the caller's: it must still be the
    // only one afterwards, whether the bytes decode or not.
    ERR_clear_error();
    // Plants a known entry, so that a decoder which clears the whole queue is caught just like one
    // which leaves its own errors behind.
    ERR_raise(ERR_LIB_CMS, CMS_R_NO_CONTENT);
    const unsigned long earlier = ERR_peek_error();

    const auto certificate = ssl::decode_certificate(input);
    // ERR_get_error removes the oldest entry. The first call must return the planted code, and the
    // second must find the queue empty, which shows that a failed decode added nothing after it.
    EXPECT_EQ(ERR_get_error(), earlier);
    EXPECT_EQ(ERR_get_error(), 0u);
    ASSERT_EQ(certificate != nullptr, GetParam().decodes);
    if (certificate) {
        // Every row that decodes is built from the user certificate, so one comparison serves DER
        // and PEM alike. The wrapper gets a duplicate, so it and `certificate` never hold the same
        // X509.
        EXPECT_EQ(certificate_t(X509_dup(certificate.get())).der(), pki().user.der());
    }
}

bytes_t truncated_der()
{
    bytes_t der = pki().user.der();
    // The outer SEQUENCE still announces its full length, one byte more than is left, so a decoder
    // runs out of input at the very end.
    der.resize(der.size() - 1);
    return der;
}

bytes_t pem_without_end_line()
{
    std::string pem = pki().user.pem();
    // Keeps the BEGIN line and the whole base64 body and cuts just before the END line, so the
    // missing terminator is the sole defect.
    return text_bytes(pem.substr(0, pem.find("-----END")));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeCertificate,
    ::testing::Values(decode_case_t{"Der", [] { return pki().user.der(); }, true},
                      decode_case_t{"Pem", [] { return text_bytes(pki().user.pem()); }, true},
                      decode_case_t{"PemAfterText",
                                    [] { return text_bytes("Subject: Taggant Test User\n" + pki().user.pem()); }, true},
                      decode_case_t{"Empty", [] { return bytes_t{}; }, false},
                      decode_case_t{"Garbage", [] { return text_bytes("not a certificate at all"); }, false},
                      decode_case_t{"TruncatedDer", truncated_der, false},
                      decode_case_t{"PemWithoutEndLine", pem_without_end_line, false},
                      decode_case_t{"PrivateKeyPem", [] { return text_bytes(pki().user_key.pem_private()); }, false}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- the certificate SET

// A SignedData carrying User, SPV and root, in that encoded order.
const bytes_t& three_certificates()
{
    // Built on the first call and kept, so all callers see the same signed bytes. The order test,
    // the round trip and the refusal rows rely on this one layout: index 0 is User, 1 is SPV, 2 is
    // root.
    static const bytes_t der = cms_builder_t(blob(300))
                                   .signer(pki().user, pki().user_key)
                                   .certificates({pki().user, pki().spv, pki().root})
                                   .build();
    return der;
}

TEST(CertificateSet, ElementsInEncodedOrder)
{
    const auto list = ssl::encoded_certificates(three_certificates());
    // An assertion that stops the test, because the lines below index the list without a further
    // check.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], pki().user.der());
    EXPECT_EQ(list[1], pki().spv.der());
    EXPECT_EQ(list[2], pki().root.der());
}

TEST(CertificateSet, PutFirstKeepsTheRestInOrderAndTheSignature)
{
    const bytes_t& original = three_certificates();
    // Naming only the root moves it from index 2 to the front. The two certificates not named
    // follow in their old order, giving root, User, SPV.
    const bytes_t moved = ssl::put_certificates_first(original, {pki().root.der()});
    ASSERT_EQ(moved.size(), original.size());
    EXPECT_EQ(ssl::encoded_certificates(moved),
              (std::vector<bytes_t>{pki().root.der(), pki().user.der(), pki().spv.der()}));
    // Nothing but the SET changed: the bytes before it and the SignerInfo
    // after it are the same, and the signature still verifies.
    const unsigned char* p = moved.data();
    // d2i_CMS_ContentInfo advances the pointer it is given, hence the separate `p` instead of the
    // vector's own data pointer.
    const ssl::detail::cms_ptr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(moved.size())));
    ASSERT_NE(cms, nullptr);
    const ssl::detail::bio_ptr out(BIO_new(BIO_s_mem()));
    // No certificates and no store are passed: the signer's certificate has to be found inside the
    // message, and CMS_NO_SIGNER_CERT_VERIFY skips building a chain for it. CMS_BINARY keeps the
    // content from being translated as text.
    ASSERT_EQ(CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
    char* data = nullptr;
    // `data` points into the memory BIO's own buffer, so it is valid only while `out` lives and
    // must not be freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    EXPECT_EQ(bytes_t(data, data + size), blob(300));
    // The way back: from root, User, SPV, naming User and SPV leaves root last, which is the
    // starting order. Equality with the original shows that the move loses no byte.
    EXPECT_EQ(ssl::put_certificates_first(moved, {pki().user.der(), pki().spv.der()}), original);
}

struct set_refusal_t {
    const char* name;
    std::function<bytes_t()> cms;
    std::function<void(const bytes_t&)> call;
    bool invalid_argument;  // else cms_exception
};

class CertificateSetRefusal : public ::testing::TestWithParam<set_refusal_t> {};

TEST_P(CertificateSetRefusal, Throws)
{
    // Built outside EXPECT_THROW, so an exception from making the input can't pass for the refusal
    // under test.
    const bytes_t cms = GetParam().cms();
    if (GetParam().invalid_argument) {
        EXPECT_THROW(GetParam().call(cms), std::invalid_argument);
    } else {
        EXPECT_THROW(GetParam().call(cms), ssl::cms_exception);
    }
}

bytes_t without_certificates()
{
    // The message is signed as usual but given an empty certificate list. Listing must then throw
    // cms_exception instead of returning an empty vector.
    return cms_builder_t(blob(300)).signer(pki().user, pki().user_key).certificates({}).build();
}

bytes_t cut_short()
{
    bytes_t der = three_certificates();
    // Half the bytes remain while the outer length still claims them all, so the structure can't
    // be read to its end.
    der.resize(der.size() / 2);
    return der;
}

// Drops the result, since the rows that use it look only at the exception.
void list(const bytes_t& cms) { ssl::encoded_certificates(cms); }

INSTANTIATE_TEST_SUITE_P(
    Rows, CertificateSetRefusal,
    ::testing::Values(set_refusal_t{"NoCertificateSet", without_certificates, list, false},
                      set_refusal_t{"CutShort", cut_short, list, false},
                      set_refusal_t{"NotDer", [] { return text_bytes("garbage"); }, list, false},
                      set_refusal_t{"ACertificateNotThere", three_certificates,
                                    [](const bytes_t& cms) { ssl::put_certificates_first(cms, {pki().tsa.der()}); },
                                    true},
                      set_refusal_t{"OneCertificateNamedTwice", three_certificates,
                                    [](const bytes_t& cms) {
                                        // The message holds SPV once, so the second mention has no
                                        // certificate left to match.
                                        ssl::put_certificates_first(cms, {pki().spv.der(), pki().spv.der()});
                                    },
                                    true},
                      set_refusal_t{"OrderRepeatsAnIndex", three_certificates,
                                    [](const bytes_t& cms) {
                                        // Right length and every index in range, but 0 comes twice
                                        // and 2 is missing, so the root would be lost.
                                        ssl::reorder_certificates(cms, {0, 0, 1});
                                    },
                                    true},
                      set_refusal_t{"OrderTooShort", three_certificates,
                                    [](const bytes_t& cms) {
                                        // Two indices for three certificates: an order must place
                                        // each of them.
                                        ssl::reorder_certificates(cms, {1, 0});
                                    },
                                    true},
                      set_refusal_t{"OrderPastTheEnd", three_certificates,
                                    [](const bytes_t& cms) {
                                        // Indices count from zero, so with three certificates the
                                        // last valid one is 2.
                                        ssl::reorder_certificates(cms, {0, 1, 3});
                                    },
                                    true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- RFC 3161 request

bytes_t encode(const ssl::timestamp_request_fields_t& fields)
{
    // The temporary request lives until the end of the full expression, so the pointer from get()
    // is valid throughout the encoding.
    return ssl::encode_timestamp_request(ssl::make_timestamp_request(fields).get());
}

TEST(TimestampRequest, EveryFieldIsEncoded)
{
    ssl::timestamp_request_fields_t fields;
    // 48 bytes is the length of a SHA-384 digest, matching the algorithm set next.
    fields.imprint = bytes_t(48, 0x5A);
    fields.algorithm = EVP_sha384();
    fields.policy = "1.2.3.4.5";
    fields.nonce = ssl::encode_nonce(0x7FFFFFFFFFFFFFFFull);
    // The opposite of the default, which the next test shows to be true, so a field that is
    // ignored would be noticed.
    fields.certificate_request = false;
    const bytes_t der = encode(fields);

    const unsigned char* p = der.data();
    const ssl::detail::ts_req_ptr request(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(request, nullptr);
    // The decoder leaves `p` after the last byte it read. Reaching the end proves that nothing
    // trails the request.
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(TS_REQ_get_version(request.get()), 1);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request.get());
    const ASN1_OBJECT* oid = nullptr;
    int parameter_type = -1;
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha384);
    // The algorithm must carry an explicit NULL parameter. Absent parameters would be reported as
    // V_ASN1_UNDEF, which is -1.
    EXPECT_EQ(parameter_type, V_ASN1_NULL);
    const ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    EXPECT_EQ(bytes_t(ASN1_STRING_get0_data(message), ASN1_STRING_get0_data(message) + ASN1_STRING_length(message)),
              fields.imprint);
    char policy[32] = {};
    // The final 1 asks for dotted numbers even where OpenSSL knows a name for the identifier.
    OBJ_obj2txt(policy, sizeof policy, TS_REQ_get_policy_id(request.get()), 1);
    EXPECT_STREQ(policy, "1.2.3.4.5");
    std::uint64_t nonce = 0;
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&nonce, TS_REQ_get_nonce(request.get())), 1);
    EXPECT_EQ(nonce, 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 0);
}

TEST(TimestampRequest, OptionalFieldsLeftOutAreAbsent)
{
    ssl::timestamp_request_fields_t fields;
    fields.imprint = bytes_t(32, 1);
    const auto request = ssl::make_timestamp_request(fields);
    // A null pointer means the optional field is absent from the request, not present with an
    // empty value.
    EXPECT_EQ(TS_REQ_get_policy_id(request.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_nonce(request.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 1);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(request.get())));
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);  // the default
}

TEST(TimestampRequest, SameBytesAsTheRequestTheVerifierRebuilds)
{
    // A writer's request and the one the verifier rebuilds from the stored
    // response must not drift apart.
    const bytes_t content = blob(200);
    const bytes_t response = timestamp_builder_t(pki().tsa, pki().tsa_key).imprint_of(content).nonce(0xABCDEF).build();
    auto cms = parse_cms(pki().sign(concat(content, response)));
    // Signers are verified first, then the time stamp, and only then is the request asked for.
    // Both checks stop the test on failure, so the comparison never runs on a message that did not
    // verify.
    ASSERT_TRUE(cms.verify_signers(test_trust())) << cms.signed_data().last_error().message();
    ASSERT_TRUE(cms.verify_timestamp(test_trust()).has_value());  // reads the stored response and its nonce
    const bytes_t digest = test_support::pki::sha256(content);
    core::taggant::taggant_cms_t::digest_t fixed{};
    // std::copy does no bounds check, so the 32 bytes of the SHA-256 digest have to fit the fixed
    // array.
    std::copy(digest.begin(), digest.end(), fixed.begin());

    ssl::timestamp_request_fields_t fields;
    fields.imprint = digest;
    // The response builder above is given no policy, so this literal has to equal the one in the
    // rebuilt request.
    fields.policy = "1.1.3";
    fields.nonce = ssl::encode_nonce(0xABCDEF);
    // The algorithm and the certificate flag stay at their defaults, SHA-256 and true, so the
    // rebuilt request must use those too for the bytes to agree.
    EXPECT_EQ(encode(fields), encode(cms.timestamp_request(fixed)));
}

// The nonce field is one DER INTEGER and nothing else: anything that is not
// would be dropped from the request, or sent as something else.
class NonceThatIsNoInteger : public ::testing::TestWithParam<bytes_t> {};

TEST_P(NonceThatIsNoInteger, IsRefused)
{
    ssl::timestamp_request_fields_t fields;
    fields.imprint = bytes_t(32, 1);
    fields.nonce = GetParam();
    EXPECT_THROW(ssl::make_timestamp_request(fields), std::invalid_argument);
    // A refusal must leave no OpenSSL error behind. The check needs an empty queue at the start,
    // as the test does not clear it itself.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each row is a near miss of the valid encoding 02 01 05: tag, length, then content. The third
// announces two content bytes and has one; the fourth spells 5 in two bytes where DER demands the
// shortest form.
INSTANTIATE_TEST_SUITE_P(Rows, NonceThatIsNoInteger,
                         ::testing::Values(bytes_t{0x02, 0x01, 0x05, 0x00},  // a byte after the INTEGER
                                           bytes_t{0x04, 0x01, 0x05},        // an OCTET STRING
                                           bytes_t{0x02, 0x02, 0x05},        // cut short
                                           bytes_t{0x02, 0x02, 0x00, 0x05}   // padded: not DER
                                           ));

TEST(TimestampRequest, NonceEncodingIsTheIntegerAsStored)
{
    // Zero still takes one content byte; an INTEGER can't be empty.
    EXPECT_EQ(ssl::encode_nonce(0), (bytes_t{0x02, 0x01, 0x00}));
    EXPECT_EQ(ssl::encode_nonce(0x7F), (bytes_t{0x02, 0x01, 0x7F}));
    // The high bit set: a leading zero keeps the INTEGER positive.
    EXPECT_EQ(ssl::encode_nonce(0x80), (bytes_t{0x02, 0x02, 0x00, 0x80}));
    // The top byte AB has its high bit set, so a zero goes in front and three value bytes become a
    // length of 4.
    EXPECT_EQ(ssl::encode_nonce(0xABCDEF), (bytes_t{0x02, 0x04, 0x00, 0xAB, 0xCD, 0xEF}));
}

TEST(TimestampRequest, PolicyThatIsNoObjectIdentifierIsRefused)
{
    ssl::timestamp_request_fields_t fields;
    fields.imprint = bytes_t(32, 1);
    fields.policy = "not an oid";
    EXPECT_THROW(ssl::make_timestamp_request(fields), std::invalid_argument);
    // Empties the error queue, so entries left by the failed conversion can't upset a later test
    // in the same thread that expects none.
    ERR_clear_error();
}

}  // namespace
}  // namespace crypto_test
