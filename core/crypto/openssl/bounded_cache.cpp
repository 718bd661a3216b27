#include "core/crypto/openssl/bounded_cache.hpp"

#include <cstdint>
#include <vector>

namespace core::crypto::openssl {

cache_key_builder_t::cache_key_builder_t() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr)
{
    ok_ = ok_ && EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) == 1;
}

bool cache_key_builder_t::add(const unsigned char* data, std::size_t size)
{
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i));
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), length, sizeof length) == 1
          && (size == 0 || EVP_DigestUpdate(ctx_.get(), data, size) == 1);
    return ok_;
}

bool cache_key_builder_t::add(X509* certificate)
{
    if (certificate == nullptr)
        return add(nullptr, 0);
    const std::vector<unsigned char> der = certificate_der(certificate);
    if (der.empty())
        ok_ = false;
    return ok_ && add(der.data(), der.size());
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
