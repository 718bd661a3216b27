#pragma once

// SHA-256 as the crypto layer takes it: of bytes, and of a certificate's DER
// encoding (its thumbprint, the key of revocation lists and caches).

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

// SHA-256, fetched once: looking an algorithm up by name on every call costs
// more than hashing a certificate, and takes a lock that all the scan's
// threads share.
const EVP_MD* sha256_md();

using sha256_t = std::array<unsigned char, 32>;

// The SHA-256 of [data, data + size); none when the library fails.
std::optional<sha256_t> sha256_of(const unsigned char* data, std::size_t size);

// A SHA-256 fed piece by piece, for data streamed from a file. A stream the
// library could not set up tests false, and so does every call on it.
class sha256_stream_t {
public:
    sha256_stream_t();

    explicit operator bool() const { return ctx_ != nullptr; }
    bool update(const void* data, std::size_t size);
    // The digest of the bytes fed so far, into the 32 bytes at `digest`;
    // the stream goes on taking more.
    bool digest_so_far(unsigned char* digest) const;
    // The digest of every byte fed, into the 32 bytes at `digest`; the
    // stream takes no more after it.
    bool finish(unsigned char* digest);

private:
    detail::evp_md_ctx_ptr ctx_;
};

// Whether two digests are equal, in a time that does not depend on where
// they differ.
bool same_digest(const unsigned char* a, const unsigned char* b, std::size_t size);

// The DER encoding of `certificate`; empty when it cannot be encoded.
std::vector<unsigned char> certificate_der(X509* certificate);

// The SHA-256 of the DER encoding of `certificate`; none when it cannot be
// encoded or hashed. X509_digest would give the same, but looks the digest
// up by name on every call.
std::optional<sha256_t> certificate_sha256(X509* certificate);

}  // namespace core::crypto::openssl
