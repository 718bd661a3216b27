#include "core/crypto/openssl/chain_cache.hpp"

#include <optional>

#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace core::crypto::openssl {

namespace {

// Entries per process: far more than the distinct signer pairs of a real
// feed, and a few hundred KiB at most.
constexpr std::size_t chain_cache_capacity = 4096;

struct chain_verdict_t {
    bool valid = false;
    bool sets_error = false;  // the check stored an error code
    std::error_code error;
};

bounded_cache_t<chain_verdict_t>& chain_cache()
{
    static bounded_cache_t<chain_verdict_t> cache(chain_cache_capacity);
    return cache;
}

}  // namespace

bool verify_chain_cached(X509* user, X509* spv, STACK_OF(X509) * certificates, std::error_code& error)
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
