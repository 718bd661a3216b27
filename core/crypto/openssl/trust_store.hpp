#pragma once

// What an analysis trusts: the taggant signers' roots, the time-stamping
// roots and the revocations, with the verdicts worked out under them.
//
// A trust is built once and then only read, from any number of threads.
// Copies share it, caches included. Two trusts are independent: files
// analysed under one say nothing of the other.

#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <openssl/x509.h>

#include "core/crypto/openssl/revocation.hpp"

namespace core::crypto::openssl {

namespace detail {
struct trust_caches_t;  // trust_caches.hpp
}

class trust_store_t {
public:
    using der_t = std::vector<unsigned char>;

    // The built-in roots (the IEEE Root CA when the build embeds it, the
    // Thawte Timestamping CA), no revocations.
    trust_store_t();

    // `signer_roots` replace the built-in signers' root and `tsa_roots` the
    // built-in time-stamping root when not empty (DER or PEM certificates,
    // e.g. from read_anchor_file). Throws x509_store_exception when one does
    // not decode. `revocations` may be null: nothing is revoked.
    trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                  std::shared_ptr<const revocation_set_t> revocations = nullptr);
    // The same with the revocations read from files (revocation_set_t::load,
    // the roots of both roles as the roots a CRL may be issued by); throws its
    // std::runtime_error for the first file that fails. No files: nothing
    // is revoked.
    trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                  const std::vector<boost::filesystem::path>& revocation_files);
    // The same with revocation files read before (read_revocation_file).
    trust_store_t(const std::vector<der_t>& signer_roots, const std::vector<der_t>& tsa_roots,
                  const std::vector<revocation_data_t>& revocations);

    // The signers' roots in force, owned by the trust; empty when there is
    // none (no IEEE Root CA built in, no anchor).
    const std::vector<X509*>& signer_roots() const;
    // The signers' root that issued `certificate` (name and key); else the
    // first root, or null when there is none.
    X509* signer_root_of(X509* certificate) const;
    // The signers' roots alone: the one trusted set of a signer chain.
    X509_STORE* signers_store() const;
    // Every root of both roles, verify_callback installed: the store of the
    // time-stamp check.
    X509_STORE* store() const;

    // Null when no revocations were given.
    const revocation_set_t* revocations() const;

    detail::trust_caches_t& caches() const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

// The built-in roots as DER: the signers' (none when the build does not
// embed the IEEE Root CA) and the time-stamping ones.
std::vector<trust_store_t::der_t> builtin_signer_roots();
std::vector<trust_store_t::der_t> builtin_tsa_roots();

}  // namespace core::crypto::openssl
