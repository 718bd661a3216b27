/*
 * Hashes byte ranges, streams and certificates with one shared SHA-256 method, and reports a
 * library failure as an empty result or false. A certificate is first encoded to DER and then
 * takes the same one-shot path as plain bytes. A stream keeps its state in ctx_, and a null ctx_
 * makes its calls return false.
 */
#include "core/crypto/openssl/digest.hpp"

#include <openssl/crypto.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

const EVP_MD* sha256_md()
{
    // Fetched once and kept for the life of the process.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // The built-in method stands in when the fetch finds no provider for the algorithm.
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

std::optional<sha256_t> sha256_of(const unsigned char* data, std::size_t size)
{
    const EVP_MD* const sha256 = sha256_md();
    sha256_t digest{};
    unsigned int length = 0;
    if (sha256 == nullptr || EVP_Digest(data, size, digest.data(), &length, sha256, nullptr) != 1
        || length != digest.size())
        return std::nullopt;
    return digest;
}

sha256_stream_t::sha256_stream_t() : ctx_(EVP_MD_CTX_new())
{
    // Dropping the context here is what lets operator bool and the later calls report a failed
    // set-up.
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1)
        ctx_.reset();
}

bool sha256_stream_t::update(const void* data, std::size_t size)
{
    return ctx_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

bool sha256_stream_t::digest_so_far(unsigned char* digest) const
{
    // Finalised on a copy, so that this stream can go on absorbing bytes.
    const detail::evp_md_ctx_ptr copy(EVP_MD_CTX_new());
    unsigned int length = 0;
    return ctx_ && copy && EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) == 1
           && EVP_DigestFinal_ex(copy.get(), digest, &length) == 1 && length == sizeof(sha256_t);
}

bool sha256_stream_t::finish(unsigned char* digest)
{
    unsigned int length = 0;
    // ctx_ stays set after this, so a finished stream still tests true.
    return ctx_ && EVP_DigestFinal_ex(ctx_.get(), digest, &length) == 1 && length == sizeof(sha256_t);
}

bool same_digest(const unsigned char* a, const unsigned char* b, std::size_t size)
{
    return CRYPTO_memcmp(a, b, size) == 0;
}

std::vector<unsigned char> certificate_der(X509* certificate)
{
    unsigned char* der = nullptr;
    // With der null the library allocates the buffer itself; owner holds it from here on, so it is
    // released even if copying into the vector throws.
    const int length = i2d_X509(certificate, &der);
    const detail::openssl_buffer_ptr owner(der);
    if (length <= 0 || der == nullptr)
        return {};
    return {der, der + length};
}

std::optional<sha256_t> certificate_sha256(X509* certificate)
{
    const std::vector<unsigned char> der = certificate_der(certificate);
    if (der.empty())
        return std::nullopt;
    return sha256_of(der.data(), der.size());
}

}  // namespace core::crypto::openssl
