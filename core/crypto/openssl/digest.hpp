#pragma once

// SHA-256 as the crypto layer takes it: of bytes, and of a certificate's DER
// encoding (its thumbprint, the key of revocation lists and caches).

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace core::crypto::openssl {

// SHA-256, fetched once: looking an algorithm up by name on every call costs
// more than hashing a certificate, and takes a lock that all the scan's
// threads share.
const EVP_MD* sha256_md();

using sha256_t = std::array<unsigned char, 32>;

// The SHA-256 of [data, data + size); none when the library fails.
std::optional<sha256_t> sha256_of(const unsigned char* data, std::size_t size);

// The DER encoding of `certificate`; empty when it cannot be encoded.
std::vector<unsigned char> certificate_der(X509* certificate);

// The SHA-256 of the DER encoding of `certificate`; none when it cannot be
// encoded or hashed. X509_digest would give the same, but looks the digest
// up by name on every call.
std::optional<sha256_t> certificate_sha256(X509* certificate);

}  // namespace core::crypto::openssl
