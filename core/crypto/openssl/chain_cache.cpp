#include "core/crypto/openssl/chain_cache.hpp"

#include <optional>

#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/trust_caches.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace core::crypto::openssl {

bool verify_chain_cached(const trust_store_t& trust, X509* user, X509* spv, STACK_OF(X509) * certificates,
                         std::error_code& error)
{
    if (certificates == nullptr || sk_X509_num(certificates) != 2 || user == nullptr || spv == nullptr)
        return verify_chain(trust, user, spv, certificates, error);

    // The verdict depends on the two roles, on the certificates carried as
    // untrusted intermediates (in their order) and on the roots of the
    // trust, whose own cache this is.
    cache_key_builder_t builder;
    static const unsigned char label[] = "taggant chain verdict v3";
    builder.add(label, sizeof label);
    builder.add(user);
    builder.add(spv);
    builder.add(sk_X509_value(certificates, 0));
    builder.add(sk_X509_value(certificates, 1));
    const std::optional<cache_key_t> key = builder.finish();
    if (!key)
        return verify_chain(trust, user, spv, certificates, error);

    auto& cache = trust.caches().chains;
    if (const auto known = cache.find(*key)) {
        if (known->sets_error)
            error = known->error;
        return known->valid;
    }
    const std::error_code before = error;
    const bool valid = verify_chain(trust, user, spv, certificates, error);
    cache.insert(*key, detail::chain_verdict_t{valid, error != before, error});
    return valid;
}

}  // namespace core::crypto::openssl
