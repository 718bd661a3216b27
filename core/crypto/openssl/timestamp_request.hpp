#pragma once

// Building an RFC 3161 TimeStampReq (section 2.4.1):
//
//   TimeStampReq ::= SEQUENCE {
//      version         INTEGER { v1(1) },
//      messageImprint  MessageImprint,   -- hashAlgorithm, hashedMessage
//      reqPolicy       TSAPolicyId OPTIONAL,
//      nonce           INTEGER OPTIONAL,
//      certReq         BOOLEAN DEFAULT FALSE,
//      extensions      [0] IMPLICIT Extensions OPTIONAL }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ts.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

struct timestamp_request_fields_t {
    std::vector<unsigned char> imprint;  // the digest of the stamped data
    const EVP_MD* algorithm = nullptr;   // the digest's algorithm; null: SHA-256
    std::string policy;                  // reqPolicy as a dotted OID (or a name the library knows); empty: none
    // nonce as the DER INTEGER (tag, length, value) it is: a fresh one from
    // encode_nonce, or the one a stored response carries (timestamp_nonce);
    // empty: none.
    std::vector<unsigned char> nonce;
    bool certificate_request = true;  // certReq: the TSA's certificate in the token
};

// The DER INTEGER of a non-negative nonce.
std::vector<unsigned char> encode_nonce(std::uint64_t value);

// A version 1 request with these fields; the imprint's algorithm parameters
// are NULL. Throws std::invalid_argument when the policy is not an object
// identifier or the nonce not exactly one DER INTEGER, and cms_exception (the cause left in the error queue) when the
// library cannot build the request.
detail::ts_req_ptr make_timestamp_request(const timestamp_request_fields_t& fields);

// The request's DER encoding; throws cms_exception when it cannot be encoded.
std::vector<unsigned char> encode_timestamp_request(const TS_REQ* request);

}  // namespace core::crypto::openssl
