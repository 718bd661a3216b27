#pragma once

// signed_cms_t: a CMS SignedData signed by one certificate of a pair.
//
//   ContentInfo ::= SEQUENCE { contentType id-signedData, content [0] SignedData }
//
// The certificate SET is not signed, so the roles do not come from its
// order: the "User" certificate is the one whose key verified the single
// SignerInfo, the "SPV" certificate the other of the two. Copies share state.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509.hpp"

namespace core::crypto::openssl {

class trust_store_t;

class signed_cms_t {
public:
    using read_callable_t = std::function<std::int64_t(char*, std::int64_t)>;

    // Parses the DER CMS read through read; throws cms_exception
    // "Invalid CMS data." when it does not decode.
    explicit signed_cms_t(const read_callable_t& read);

    // The signature over the embedded content, and the content itself
    // (content()). False, with last_error() set, when it does not verify.
    bool verify_signature();
    // After verify_signature(): exactly one SignerInfo with no unsigned
    // attributes, no revocation data, content type as signed, strict
    // framing, exactly two certificates, the chains SPV -> root and User ->
    // SPV -> root under `trust`, a User key allowed to sign.
    bool verify_signers(const trust_store_t& trust);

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
    // The length of the CMS's DER encoding as decoded, or 0 when it cannot be
    // encoded: DER is canonical, so a caller that read N bytes learns from it
    // whether the structure ended before them.
    std::size_t encoded_size() const;
    CMS_ContentInfo* native_handle() const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

}  // namespace core::crypto::openssl
