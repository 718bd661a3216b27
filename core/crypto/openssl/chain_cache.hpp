#pragma once

// Memory of chain verdicts, kept by each trust. A feed carries the same few
// SPV and User certificates thousands of times; their chains need checking
// once. Entries are keyed by SHA-256 over the DER encodings of every input
// the verdict depends on, so a certificate met again under another chain, or
// beside another signer, is a different key.

#include <system_error>

#include <openssl/x509.h>

namespace core::crypto::openssl {

class trust_store_t;

// verify_chain with its verdicts remembered in `trust`: the same result and
// error code as verify_chain gives for the same User, SPV, certificate list
// and trust. Lists that are not exactly two certificates, and failures to
// set the check up (exceptions), are never remembered.
bool verify_chain_cached(const trust_store_t& trust, X509* user, X509* spv, STACK_OF(X509) * certificates,
                         std::error_code& error);

}  // namespace core::crypto::openssl
