#pragma once

// Certificate stores and the chain check of a signer pair.
//
// Validity periods are ignored by every check here (verify_callback): a
// signature made while a certificate was valid stays valid.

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

class trust_store_t;

// An X509_STORE that owns the certificates added to it.
class x509_store_t {
public:
    x509_store_t();
    x509_store_t(const x509_store_t&) = delete;
    x509_store_t& operator=(const x509_store_t&) = delete;
    ~x509_store_t();

    // Decodes DER, else PEM; throws x509_store_exception "Bad X509
    // certificate." or "Failed to add certificate to store.". The returned
    // certificate is owned by the store object.
    X509* add_certificate(const unsigned char* bytes, std::size_t length);
    X509_STORE* store() const;

private:
    detail::x509_store_ptr store_;
    std::vector<detail::x509_ptr> certificates_;
};

// Accepts "not yet valid", "expired" and malformed validity fields (X509_V_ERR
// 9, 10, 13, 14); every other verdict of the library stands.
int verify_callback(int ok, X509_STORE_CTX* ctx);

// The roles of the two taggant certificates: the User is the certificate
// whose key verified the SignerInfo, the SPV the other one. The SPV's chain
// must be SPV -> signers' root of `trust` and the User's chain User -> SPV
// -> that root, built from the two certificates as untrusted intermediates.
// A list that does not hold exactly two certificates fails without touching
// error; a chain the library refuses stores a "core.crypto.x509" code, a
// chain that verifies along another path a "core.crypto.cms" code. Throws
// cms_exception when the library cannot set the check up.
bool verify_chain(const trust_store_t& trust, X509* user, X509* spv, STACK_OF(X509) * certificates,
                  std::error_code& error);

// Reads and checks a trust anchor file (PEM or DER) and returns the
// certificate's DER encoding. Throws std::runtime_error with a clear
// message naming the file when it cannot be read or is not a certificate.
// A PEM bundle gives its first certificate.
std::vector<unsigned char> read_anchor_file(const boost::filesystem::path& file);
// Every certificate of a trust anchor file: the one of a DER file, each
// block of a PEM file in file order. Throws std::runtime_error naming the
// file when it cannot be read, holds no certificate, or holds a PEM block
// that is not a certificate or does not decode.
std::vector<std::vector<unsigned char>> read_anchor_certificates(const boost::filesystem::path& file);
// The same from a descriptor the caller opened (and keeps), read to its end
// or one byte past the 1 MiB cap; `file` names it in messages.
std::vector<std::vector<unsigned char>> read_anchor_certificates(int descriptor, const boost::filesystem::path& file);

// True when the build embedded a signers' root (see embedded_roots.hpp).
bool has_builtin_signer_root();

}  // namespace core::crypto::openssl
