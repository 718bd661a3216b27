#include "core/crypto/openssl/chain_cache.hpp"

#include <cstdint>
#include <memory>

#include <openssl/crypto.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace core::crypto::openssl {

namespace {

// Entries per process: far more than the distinct signer pairs of a real
// feed, and a few hundred KiB at most.
constexpr std::size_t chain_cache_capacity = 4096;

struct chain_verdict_t {
    bool valid = false;
    bool sets_error = false;   // the check stored an error code
    std::error_code error;
};

bounded_cache_t<chain_verdict_t>& chain_cache()
{
    static bounded_cache_t<chain_verdict_t> cache(chain_cache_capacity);
    return cache;
}

}  // namespace

const EVP_MD* sha256_md()
{
    // Fetched once and kept for the life of the process.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

cache_key_builder_t::cache_key_builder_t() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr)
{
    ok_ = ok_ && EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) == 1;
}

cache_key_builder_t::~cache_key_builder_t() { EVP_MD_CTX_free(ctx_); }

bool cache_key_builder_t::add(const unsigned char* data, std::size_t size)
{
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i));
    ok_ = ok_ && EVP_DigestUpdate(ctx_, length, sizeof length) == 1
          && (size == 0 || EVP_DigestUpdate(ctx_, data, size) == 1);
    return ok_;
}

bool cache_key_builder_t::add(X509* certificate)
{
    if (certificate == nullptr)
        return add(nullptr, 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    const detail::openssl_buffer_ptr owner(der);
    if (length <= 0 || der == nullptr)
        ok_ = false;
    return ok_ && add(der, static_cast<std::size_t>(length));
}

std::optional<cache_key_t> cache_key_builder_t::finish()
{
    cache_key_t key{};
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_, key.data(), &length) == 1 && length == key.size();
    if (!ok_)
        return std::nullopt;
    return key;
}

bool verify_chain_cached(X509* user, X509* spv, STACK_OF(X509)* certificates, std::error_code& error)
{
    if (certificates == nullptr || sk_X509_num(certificates) != 2 || user == nullptr || spv == nullptr)
        return verify_chain(user, spv, certificates, error);

    // The verdict depends on the two roles, on the certificates carried as
    // untrusted intermediates (in their order) and on the root in force.
    cache_key_builder_t builder;
    static const unsigned char label[] = "taggant chain verdict v2";
    builder.add(label, sizeof label);
    builder.add(user);
    builder.add(spv);
    builder.add(sk_X509_value(certificates, 0));
    builder.add(sk_X509_value(certificates, 1));
    builder.add(signers_root());
    const std::optional<cache_key_t> key = builder.finish();
    if (!key)
        return verify_chain(user, spv, certificates, error);

    if (const auto known = chain_cache().find(*key)) {
        if (known->sets_error)
            error = known->error;
        return known->valid;
    }
    const std::error_code before = error;
    const bool valid = verify_chain(user, spv, certificates, error);
    chain_cache().insert(*key, chain_verdict_t{valid, error != before, error});
    return valid;
}

}  // namespace core::crypto::openssl
