/*
 * Builds SHA-256 cache keys and keeps a certificate's own hash attached to its X509 object. In the
 * builder one failed step turns ok_ false for good, so a caller may chain add() calls and look
 * only at what finish() gives. An identity is taken from the attached copy when there is one and
 * is otherwise hashed from a fresh encoding.
 */
#include "core/crypto/openssl/bounded_cache.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

namespace core::crypto::openssl {

cache_key_builder_t::cache_key_builder_t() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr)
{
    ok_ = ok_ && EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) == 1;
}

bool cache_key_builder_t::add(const unsigned char* data, std::size_t size)
{
    // The length goes in as eight bytes, lowest first: a size of 300 (0x12C) gives 2C 01 and six
    // zeros.
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i));
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), length, sizeof length) == 1
          && (size == 0 || EVP_DigestUpdate(ctx_.get(), data, size) == 1);
    return ok_;
}

bool cache_key_builder_t::add(X509* certificate)
{
    // An empty part hashes as eight zero bytes, while a certificate adds a length of 32 and its 32
    // hash bytes, so the two cannot be confused.
    if (certificate == nullptr)
        return add(nullptr, 0);
    const std::optional<cache_key_t> identity = certificate_identity(certificate);
    if (!identity)
        ok_ = false;
    // When there is no identity ok_ is already false, and the short circuit keeps the empty
    // optional from being dereferenced.
    return ok_ && add(identity->data(), identity->size());
}

namespace {

void free_identity(void*, void* identity, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(identity); }

int identity_index()
{
    // Registered once per process. A failed registration (-1) is kept too: identities are then
    // worked out each time and remember_identity returns false.
    static const int index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, free_identity);
    return index;
}

}  // namespace

std::optional<cache_key_t> certificate_identity(X509* certificate)
{
    const int index = identity_index();
    if (index >= 0) {
        if (const auto* known = static_cast<const unsigned char*>(X509_get_ex_data(certificate, index))) {
            cache_key_t identity;
            std::memcpy(identity.data(), known, identity.size());
            return identity;
        }
    }
    const std::vector<unsigned char> der = certificate_der(certificate);
    if (der.empty())
        return std::nullopt;
    // A single length-prefixed part, framed just as shared_certificate frames its key, so that key
    // can be stored as the identity.
    cache_key_builder_t builder;
    builder.add(der.data(), der.size());
    return builder.finish();
}

bool remember_identity(X509* certificate, const cache_key_t& identity)
{
    const int index = identity_index();
    if (index < 0 || certificate == nullptr)
        return false;
    // A root shared by two stores is remembered twice: the identity is the
    // encoding's, so the first copy stands (setting a second one would lose
    // the first, which the free callback never sees).
    if (X509_get_ex_data(certificate, index) != nullptr)
        return true;
    // Allocated by OpenSSL because free_identity releases it with OPENSSL_free. The certificate
    // owns the copy only once X509_set_ex_data succeeds; until then it is freed here.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(identity.data(), identity.size()));
    if (copy == nullptr)
        return false;
    if (X509_set_ex_data(certificate, index, copy) != 1) {
        OPENSSL_free(copy);
        return false;
    }
    return true;
}

std::optional<cache_key_t> cache_key_builder_t::finish()
{
    cache_key_t key{};
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), key.data(), &length) == 1 && length == key.size();
    if (!ok_)
        return std::nullopt;
    return key;
}

}  // namespace core::crypto::openssl
