#pragma once

// taggant_cms_t: the CMS SignedData of a taggant.
//
//   ContentInfo ::= SEQUENCE { contentType id-signedData, content [0] SignedData }
//   signed content = taggant blob (length L in its first two bytes, LE)
//                    [ || DER TimeStampResp (RFC 3161) ]
//
// The certificate SET is not signed, so the roles do not come from its
// order: the "User" certificate is the one whose key verified the single
// SignerInfo, the "SPV" certificate the other of the two. Copies share state.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/function.hpp>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/x509.hpp"

namespace core::crypto::openssl {

class taggant_cms_t {
public:
    using read_callable_t = boost::function<std::int64_t(char*, std::int64_t)>;
    using digest_t = std::array<unsigned char, 32>;

    // Parses the DER CMS read through read; throws cms_exception
    // "Invalid CMS data." when it does not decode. Loads the trusted roots
    // on first use.
    explicit taggant_cms_t(const read_callable_t& read);

    // Signatures over the embedded content, content size, exactly one
    // SignerInfo with no unsigned attributes, no revocation data, content
    // type as signed, exactly two certificates, the chains SPV -> root and
    // User -> SPV -> root, a User key allowed to sign.
    bool verify_signers();
    const std::vector<unsigned char>& content() const;
    STACK_OF(X509) * certificates() const;  // encoded order; nullptr until verify_signers() took it
    std::error_code last_error() const;
    // True once verify_signers() found the roles: one SignerInfo, two
    // certificates, the signer among them. The views below need it (they
    // throw std::logic_error otherwise); each holds its own reference, so it
    // may outlive this object.
    bool has_roles() const;
    x509_t user_certificate() const;
    x509_t spv_certificate() const;
    CMS_ContentInfo* native_handle() const;

    // Absent: no time-stamp response follows the blob; false: one follows and
    // does not verify; true: it verifies. Call after verify_signers().
    std::optional<bool> verify_timestamp();
    // The time of the stored response, or empty.
    std::string timestamp() const;
    // The same genTime as a value (seconds since the epoch, UTC; fractions
    // dropped), or none when there is no response or its time is unreadable.
    std::optional<std::time_t> timestamp_time() const;

    // The RFC 3161 request the response must answer: version 1, SHA-256
    // imprint of digest (parameters NULL), policy 1.1.3, the stored
    // response's nonce when it has one, certReq true.
    std::shared_ptr<TS_REQ> make_timestamp_request(const digest_t& digest) const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

}  // namespace core::crypto::openssl
