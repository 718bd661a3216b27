#pragma once

// The verdicts of one taggant verification (image_base_t::verify_taggant).

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/revocation.hpp"

#include <optional>
#include <system_error>

namespace core::pe {

// A revoked certificate of the taggant's two.
struct revoked_certificate_t {
    bool spv = false;  // false: the User certificate
    core::crypto::openssl::revocation_t revocation;
};

struct verification_record_t {
    bool full_hash = false;
    bool signers = false;
    std::optional<bool> timestamp;  // absent: the taggant has no time stamp
    std::optional<bool> hash_map;   // absent: the taggant has no hash map
    std::error_code error{0, core::crypto::openssl::crypto_category()};  // last error of the signer check
    // Every check ran to its end: false when the blob was too short or a
    // check stopped on a read failure, so that a "false" verdict above is
    // not mistaken for a mismatch.
    bool complete = false;
    // Set only when revocations are installed and the signers verified:
    // a revocation that makes the signers not valid, or one that a valid
    // time stamp strictly earlier than it outweighs.
    bool revocations_checked = false;
    std::optional<revoked_certificate_t> revoked;
    std::optional<revoked_certificate_t> revoked_later;
};

}  // namespace core::pe
