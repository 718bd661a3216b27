#pragma once

// taggant_cms_t: the CMS SignedData of a taggant.
//
//   signed content = taggant blob (length L in its first two bytes, LE)
//                    [ || DER TimeStampResp (RFC 3161) ]
//
// The CMS checks themselves are the crypto layer's (signed_cms_t, reached
// through signed_data()); this class adds what the taggant's format says:
// where the blob ends and the time-stamp response begins, and the request
// that response must answer. Copies share state.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/crypto/openssl/cms.hpp"
#include "core/crypto/openssl/timestamp_request.hpp"
#include "core/crypto/openssl/timestamp_response.hpp"

namespace core::crypto::openssl {
class trust_store_t;
}

namespace core::taggant {

class taggant_cms_t {
public:
    using read_callable_t = core::crypto::openssl::signed_cms_t::read_callable_t;
    using digest_t = std::array<unsigned char, 32>;

    // Parses the DER CMS read through read; throws cms_exception
    // "Invalid CMS data." when it does not decode.
    explicit taggant_cms_t(const read_callable_t& read);

    // Signatures over the embedded content, a content that holds a whole
    // blob, then the checks of signed_cms_t::verify_signers under `trust`.
    bool verify_signers(const core::crypto::openssl::trust_store_t& trust);
    // The CMS as the crypto layer checked it: its content, certificates,
    // signer roles and the reason of the last refusal.
    const core::crypto::openssl::signed_cms_t& signed_data() const;

    // Absent: no time-stamp response follows the blob; false: one follows and
    // does not verify under `trust`; true: it verifies. Call after
    // verify_signers().
    std::optional<bool> verify_timestamp(const core::crypto::openssl::trust_store_t& trust);
    // Why the last verify_timestamp() found a genuine token not valid (a
    // "core.crypto.timestamp" code); empty otherwise.
    std::error_code timestamp_error() const;
    // The time of the stored response, or empty.
    std::string timestamp() const;
    // The same genTime as a value (seconds since the epoch, UTC; fractions
    // dropped), or none when there is no response or its time is unreadable.
    std::optional<std::time_t> timestamp_time() const;
    // The stored response's time with its accuracy, or none (see
    // core::crypto::openssl::timestamp_interval).
    std::optional<core::crypto::openssl::timestamp_interval_t> timestamp_interval() const;

    // The RFC 3161 request the response must answer, for
    // make_timestamp_request: SHA-256 imprint of digest, policy 1.1.3, the
    // stored response's nonce when it has one, certReq true.
    core::crypto::openssl::timestamp_request_fields_t timestamp_request(const digest_t& digest) const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

}  // namespace core::taggant
