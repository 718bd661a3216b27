#pragma once

// The verdicts of one taggant verification (image_base_t::verify_taggant).

#include "core/crypto/openssl/errors.hpp"

#include <optional>
#include <system_error>

namespace core::pe {

struct verification_record_t {
    bool full_hash = false;
    bool signers = false;
    std::optional<bool> timestamp;  // absent: the taggant has no time stamp
    std::optional<bool> hash_map;   // absent: the taggant has no hash map
    std::error_code error{0, core::crypto::openssl::crypto_category()};  // last error of the signer check
};

}  // namespace core::pe
