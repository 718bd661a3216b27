/*
 * Builds an RFC 3161 time-stamp request from the caller's fields and turns it into DER. Policy,
 * imprint length and nonce are checked before the request is allocated, so bad input ends in
 * std::invalid_argument and a later library failure in cms_exception. The nonce is passed as DER:
 * encode_nonce makes the form that make_timestamp_request parses back.
 */
#include "core/crypto/openssl/timestamp_request.hpp"

#include <climits>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "core/crypto/openssl/errors.hpp"

namespace core::crypto::openssl {

// An empty policy or nonce leaves that field out of the request, and a null algorithm selects
// SHA-256. The imprint goes in as given; nothing is hashed here.
detail::ts_req_ptr make_timestamp_request(const timestamp_request_fields_t& fields)
{
    detail::asn1_object_ptr policy;
    if (!fields.policy.empty()) {
        // With 0 as second argument, names the library knows are accepted as well as dotted
        // numbers.
        policy.reset(OBJ_txt2obj(fields.policy.c_str(), 0));
        if (!policy)
            throw std::invalid_argument("The time-stamp policy \"" + fields.policy + "\" is not an object identifier.");
    }
    // The library takes the length as an int, so this bound keeps the cast below from changing it.
    if (fields.imprint.size() > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("The message imprint is too long.");
    detail::asn1_integer_ptr nonce;
    if (!fields.nonce.empty()) {
        // The whole field is one INTEGER: bytes after it would be dropped
        // from the request without a word.
        const unsigned char* p = fields.nonce.data();
        const error_mark_t keep_queue;
        nonce.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(fields.nonce.size())));
        // Decoding moves p past what it consumed: for 02 01 05 00 it stops after three of four
        // bytes, and the nonce is refused.
        if (!nonce || p != fields.nonce.data() + fields.nonce.size())
            throw std::invalid_argument("The nonce is not one DER INTEGER.");
    }
    const EVP_MD* const algorithm = fields.algorithm != nullptr ? fields.algorithm : EVP_sha256();

    const auto fail = [] { return cms_exception("Failed to build the time-stamp request."); };
    detail::ts_req_ptr request(TS_REQ_new());
    detail::ts_msg_imprint_ptr imprint(TS_MSG_IMPRINT_new());
    detail::x509_algor_ptr digest_algorithm(X509_ALGOR_new());
    if (!request || !imprint || !digest_algorithm)
        throw fail();
    // The set functions copy what they are given; the X509_ALGOR takes the
    // (static) object from OBJ_nid2obj.
    if (TS_REQ_set_version(request.get(), 1) != 1
        || X509_ALGOR_set0(digest_algorithm.get(), OBJ_nid2obj(EVP_MD_get_type(algorithm)), V_ASN1_NULL, nullptr) != 1
        || TS_MSG_IMPRINT_set_algo(imprint.get(), digest_algorithm.get()) != 1
        || TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(fields.imprint.data()),
                                  static_cast<int>(fields.imprint.size()))
               != 1
        || TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1
        || TS_REQ_set_cert_req(request.get(), fields.certificate_request ? 1 : 0) != 1)
        throw fail();
    if (policy && TS_REQ_set_policy_id(request.get(), policy.get()) != 1)
        throw fail();
    if (nonce && TS_REQ_set_nonce(request.get(), nonce.get()) != 1)
        throw fail();
    return request;
}

// DER integers are signed, so 128 becomes 02 02 00 80, the zero octet keeping it positive; 0
// becomes 02 01 00.
std::vector<unsigned char> encode_nonce(std::uint64_t value)
{
    const detail::asn1_integer_ptr nonce(ASN1_INTEGER_new());
    if (!nonce || ASN1_INTEGER_set_uint64(nonce.get(), value) != 1)
        throw cms_exception("Failed to build the time-stamp request.");
    std::vector<unsigned char> der = detail::encode_der(nonce.get(), i2d_ASN1_INTEGER);
    if (der.empty())
        throw cms_exception("Failed to build the time-stamp request.");
    return der;
}

std::vector<unsigned char> encode_timestamp_request(const TS_REQ* request)
{
    std::vector<unsigned char> der = detail::encode_der(request, i2d_TS_REQ);
    // Even the shortest DER value has tag and length octets, so empty output means failure.
    if (der.empty())
        throw cms_exception("Failed to encode the time-stamp request.");
    return der;
}

}  // namespace core::crypto::openssl
