#pragma once

// The process-wide trusted store and the taggant chain check.
//
// Trusted roots: the taggant signers' root (the IEEE Root CA when the build
// embeds it, or the anchor given by set_taggant_anchor) and the time-stamping
// root (the embedded Thawte Timestamping CA, or the anchor given by
// set_timestamp_anchor). They are loaded once, when the first taggant_cms_t
// is constructed. verify_callback makes every check ignore validity periods.

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

class x509_store_t {
public:
    static x509_store_t& instance();

    x509_store_t(const x509_store_t&) = delete;
    x509_store_t& operator=(const x509_store_t&) = delete;
    ~x509_store_t();

    // Decodes DER, else PEM; throws x509_store_exception "Bad X509
    // certificate." or "Failed to add certificate to store.". The returned
    // certificate is owned by the store object.
    X509* add_certificate(const unsigned char* bytes, std::size_t length);
    X509_STORE* store() const;

private:
    x509_store_t();
    detail::x509_store_ptr store_;
    std::vector<detail::x509_ptr> certificates_;
};

// Loads the two trusted roots into x509_store_t::instance() and installs
// verify_callback on it; runs once per process, later calls do nothing.
void load_trusted_roots();

// Accepts "not yet valid", "expired" and malformed validity fields (X509_V_ERR
// 9, 10, 13, 14); every other verdict of the library stands.
int verify_callback(int ok, X509_STORE_CTX* ctx);

// The roles of the two taggant certificates: the User is the certificate
// whose key verified the SignerInfo, the SPV the other one. The SPV's chain
// must be SPV -> taggant root and the User's chain User -> SPV -> taggant
// root, built from the two certificates as untrusted intermediates. A list
// that does not hold exactly two certificates fails without touching error;
// a chain the library refuses stores a "core.crypto.x509" code, a chain that
// verifies along another path a "core.crypto.cms" code. Throws cms_exception
// when the library cannot set the check up.
bool verify_chain(X509* user, X509* spv, STACK_OF(X509) * certificates, std::error_code& error);

// Trust this certificate file (PEM or DER) as the signers' root instead of the
// built-in IEEE Root CA / as the time-stamping root instead of the built-in one.
// Reads and checks the file at once; throws std::runtime_error with a clear
// message (naming the file) when it cannot be read or is not a certificate.
// Must be called before the first taggant_cms_t is constructed.
void set_taggant_anchor(const boost::filesystem::path& file);
void set_timestamp_anchor(const boost::filesystem::path& file);
bool has_builtin_taggant_root();  // true when the build embedded the IEEE Root CA

// The signers' root in force (loading the trusted roots first), or null when
// there is none. Owned by the store; the one root an SPV certificate may be
// issued by, and so the one whose CRLs may revoke SPVs.
X509* signers_root();

}  // namespace core::crypto::openssl
