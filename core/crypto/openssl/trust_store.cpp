#include "core/crypto/openssl/trust_store.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <openssl/x509v3.h>

#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/embedded_roots.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/initializer.hpp"
#include "core/crypto/openssl/trust_caches.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace core::crypto::openssl {

namespace {

trust_store_t::der_t embedded(const detail::embedded_certificate_t& certificate)
{
    return trust_store_t::der_t(certificate.bytes, certificate.bytes + certificate.size);
}

}  // namespace

std::vector<trust_store_t::der_t> builtin_signer_roots()
{
    if (detail::ieee_root_ca.size == 0)
        return {};
    return {embedded(detail::ieee_root_ca)};
}

std::vector<trust_store_t::der_t> builtin_tsa_roots() { return {embedded(detail::thawte_timestamping_ca)}; }

namespace {

// True when every root is one the program embeds: their decoding was checked
// when the build embedded them, so it can wait for the first use.
bool all_built_in(const std::vector<trust_store_t::der_t>& signers, const std::vector<trust_store_t::der_t>& stamps)
{
    const auto built_in = [](const trust_store_t::der_t& root) {
        for (const detail::embedded_certificate_t* certificate :
             {&detail::ieee_root_ca, &detail::thawte_timestamping_ca}) {
            if (certificate->size == root.size() && std::equal(root.begin(), root.end(), certificate->bytes))
                return true;
        }
        return false;
    };
    return std::all_of(signers.begin(), signers.end(), built_in) && std::all_of(stamps.begin(), stamps.end(), built_in);
}

}  // namespace

struct trust_store_t::implementation_t {
    // The library is ready before the first certificate is decoded.
    detail::initializer_base_t initializer;
    x509_store_t store;          // every root; owns them
    x509_store_t signers_store;  // the signers' roots alone
    std::vector<X509*> signer_roots;
    std::vector<X509*> roots;  // both roles, each once
    std::shared_ptr<const revocation_set_t> revocations;
    detail::trust_caches_t caches;

    // Roots of the built-in trust wait here until a taggant needs them: the
    // first certificate decoded builds OpenSSL's public-key decoders, about
    // 1 ms of a start that a run of untagged files never needs.
    std::vector<der_t> pending_signers;
    std::vector<der_t> pending_stamps;
    std::once_flag decoded;

    void add_roots(const std::vector<der_t>& signers, const std::vector<der_t>& stamps)
    {
        for (const der_t& root : signers) {
            signer_roots.push_back(store.add_certificate(root.data(), root.size()));
            roots.push_back(signer_roots.back());
            // The same certificate, up-referenced by the second store: a
            // second decoding cost some 0.15 ms per signers' root at start.
            if (X509_STORE_add_cert(signers_store.store(), signer_roots.back()) != 1)
                throw x509_store_exception("Failed to add certificate to store.");
        }
        for (const der_t& root : stamps) {
            // One test PKI may anchor both roles; the store trusts it once.
            bool known = false;
            for (const der_t& signer : signers)
                known = known || signer == root;
            if (!known)
                roots.push_back(store.add_certificate(root.data(), root.size()));
        }
        // The key of every time-stamp chain names each root of the store;
        // no other thread sees them yet.
        for (X509* root : roots)
            if (const auto identity = certificate_identity(root))
                remember_identity(root, *identity);
    }

    // Every reader of the roots comes through here, from any thread.
    implementation_t& decoded_roots()
    {
        std::call_once(decoded, [this] {
            add_roots(pending_signers, pending_stamps);
            pending_signers.clear();
            pending_stamps.clear();
        });
        return *this;
    }
};

trust_store_t::trust_store_t() : trust_store_t({}, {}, nullptr) {}

trust_store_t::trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                             std::shared_ptr<const revocation_set_t> revocations)
    : impl_(std::make_shared<implementation_t>())
{
    auto& impl = *impl_;
    std::vector<der_t> signers = signer_roots.empty() ? builtin_signer_roots() : signer_roots;
    std::vector<der_t> stamps = tsa_roots.empty() ? builtin_tsa_roots() : tsa_roots;
    X509_STORE_set_verify_cb(impl.store.store(), verify_callback);
    impl.revocations = std::move(revocations);
    if (all_built_in(signers, stamps)) {
        impl.pending_signers = std::move(signers);
        impl.pending_stamps = std::move(stamps);
    } else {
        // Roots from outside are decoded now: one that does not decode is
        // the caller's error, at once.
        impl.add_roots(signers, stamps);
        std::call_once(impl.decoded, [] {});
    }
}

trust_store_t::trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                             const std::vector<boost::filesystem::path>& revocation_files)
    : trust_store_t(signer_roots, tsa_roots, nullptr)
{
    if (revocation_files.empty())
        return;
    auto revocations = std::make_shared<revocation_set_t>();
    for (const auto& file : revocation_files)
        revocations->load(file, impl_->decoded_roots().roots);
    impl_->revocations = std::move(revocations);
}

// The same revocations from bytes read elsewhere: the roots of both roles may
// have issued a CRL, as above.

trust_store_t::trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                             const std::vector<revocation_data_t>& revocations)
    : trust_store_t(signer_roots, tsa_roots, nullptr)
{
    if (revocations.empty())
        return;
    auto loaded = std::make_shared<revocation_set_t>();
    for (const auto& data : revocations)
        loaded->load(data, impl_->decoded_roots().roots);
    impl_->revocations = std::move(loaded);
}

const std::vector<X509*>& trust_store_t::signer_roots() const { return impl_->decoded_roots().signer_roots; }

X509* trust_store_t::signer_root_of(X509* certificate) const
{
    if (certificate == nullptr)
        return nullptr;
    const auto& roots = impl_->decoded_roots().signer_roots;
    for (X509* root : roots)
        if (X509_check_issued(root, certificate) == X509_V_OK)
            return root;
    // None issued it: its revocations can then come from no root's CRL, and
    // the first root stands in as the issuer, as with a single root.
    return roots.empty() ? nullptr : roots.front();
}

X509_STORE* trust_store_t::signers_store() const { return impl_->decoded_roots().signers_store.store(); }

X509_STORE* trust_store_t::store() const { return impl_->decoded_roots().store.store(); }

const revocation_set_t* trust_store_t::revocations() const { return impl_->revocations.get(); }

detail::trust_caches_t& trust_store_t::caches() const { return impl_->caches; }

}  // namespace core::crypto::openssl
