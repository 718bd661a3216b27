#pragma once

// Verifying a located taggant against its file, and the verdicts.

#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/revocation.hpp"
#include "core/taggant/hash.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace core::crypto::openssl {
class trust_store_t;
}

namespace core::pe {
class image_base_t;
}

namespace core::taggant {

struct taggant_t;

// Where a revoked certificate stands in the signers' chain: depth 0, 1, 2.
enum class chain_role_t { user, spv, root };

// A revoked certificate of the signers' chain: one of the taggant's two, or
// the root they chain to.
struct revoked_certificate_t {
    chain_role_t role = chain_role_t::user;
    core::crypto::openssl::revocation_t revocation;
};

struct verification_record_t {
    bool full_hash = false;
    bool signers = false;
    std::optional<bool> timestamp;  // absent: the taggant has no time stamp
    // Why a genuine time stamp is not valid (its time, or its authority's
    // chain: a "core.crypto.timestamp" code); empty otherwise.
    std::error_code timestamp_error;
    std::optional<bool> hash_map;                                        // absent: the taggant has no hash map
    std::error_code error{0, core::crypto::openssl::crypto_category()};  // last error of the signer check
    // Every check ran to its end: false when the blob was too short or a
    // check stopped on a read failure, so that a "false" verdict above is
    // not mistaken for a mismatch.
    bool complete = false;
    // Set only when the trust holds revocations and the signers verified:
    // a revocation of the User, the SPV or their root that makes the
    // signers not valid, or one that a valid time stamp whose whole interval
    // lies before it outweighs.
    bool revocations_checked = false;
    std::optional<revoked_certificate_t> revoked;
    std::optional<revoked_certificate_t> revoked_later;
    // Revocation files holding a CRL in the SPV's name that the SPV's key
    // does not verify: they revoke nothing here, which whoever gave them
    // ought to learn.
    std::vector<std::string> unverified_revocation_lists;
};

// Checks the signers, the time stamp (when there is one), the revocations
// (when `trust` holds any), the hash map (when there is one) and the full-file hash
// of `taggant`, found in `image`. True when every check passed; `record`
// holds each verdict. A read failure or a set-up failure is "not
// verified", and the record keeps what was filled before it; only
// std::bad_alloc and std::logic_error (faults of the run) are thrown.
// With `file_digest`, the full-file hash reads the whole file once and
// leaves its SHA-256 there (whole_file_digest's); it stays empty when that
// read did not happen or did not complete. With `checks` too, the container
// as parsed and the hash-map ranges as checked go there, and that read
// checks them (read_checks_t); a later whole_file_digest can check them when
// that read did not happen.
bool verify_taggant(const core::crypto::openssl::trust_store_t& trust, const core::pe::image_base_t& image,
                    const taggant_t& taggant, verification_record_t& record,
                    std::optional<sha256_digest_t>* file_digest = nullptr, read_checks_t* checks = nullptr);

}  // namespace core::taggant
