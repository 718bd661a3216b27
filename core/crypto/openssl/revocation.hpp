// SPDX-License-Identifier: Apache-2.0
#pragma once

// Revoked certificates, given as files, each read whole or refused, each of
// one kind (which certificates of a file are looked up, and what a
// revocation means for it, is the caller's policy):
//
//  - X.509 CRLs: one in DER, or PEM blocks with nothing around them but
//    blank lines and what `openssl crl -text` writes. A CRL issued by a
//    trusted root is checked against it when it is loaded. A CRL issued by
//    anyone else is indexed by its issuer's name: it applies to a look-up
//    when its signature verifies with the key of the issuer looked up with,
//    and is ignored otherwise. Issuer names compare as RFC 5280 7.1 has
//    them compared (string types, case and inner spaces do not count). An
//    entry's revocation time is its revocationDate, or its invalidityDate
//    when that is earlier. An entry with the reason removeFromCRL revokes
//    nothing (RFC 5280 5.3.1: it only undoes a hold in a delta CRL), and a
//    CRL with an entry that names its own certificate issuer (an indirect
//    CRL, RFC 5280 5.3.3) is refused: such entries are another CA's, and
//    this system takes a CRL only from the issuer of what it revokes.
//  - Lists of SHA-256 certificate thumbprints, one per line, "#" comments,
//    with an optional ISO 8601 revocation time after the thumbprint; a line
//    without a time revokes for ever. A listed thumbprint also matches the
//    certificate re-encoded with the other form of its ECDSA signature.
//
// Every line of a text file is at most 64 KiB long; a longer one refuses the
// file, so that a stream without line feeds is refused at once.
//
// Validity periods are not enforced anywhere in this system, so an expired
// CRL still counts. Look-ups are hash-set probes: by thumbprint, and by
// (issuer name, serial) for CRL entries.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <openssl/x509.h>

#include "core/crypto/openssl/revocation_data.hpp"

namespace core::crypto::openssl {

struct revocation_t {
    // The moment the certificate stopped being trusted; none means for ever
    // (a thumbprint listed without a time).
    std::optional<std::time_t> time;
    std::string reason;  // the CRL entry's reason code name, or empty
    std::string source;  // the file that revoked it
    // The CRL entry's CRLReason (RFC 5280 5.3.1); none for an entry without
    // one and for a listed thumbprint.
    std::optional<long> reason_code;
};

// RFC 3161 4, on a time-stamping authority whose certificate is revoked: the
// reasons unspecified, affiliationChanged, superseded and
// cessationOfOperation leave the tokens made before the revocation time
// valid, since the key itself is not said to be compromised. Any other
// reason, an entry without a reason and a listed thumbprint say nothing of
// the kind: every token of that key is void.
bool keeps_earlier_tokens(const revocation_t& revocation);

// Reads a revocation file whole; throws load()'s errors for a file that
// cannot be read or is larger than 1 GiB.
revocation_data_t read_revocation_file(const boost::filesystem::path& file);

class revocation_set_t {
public:
    revocation_set_t();
    ~revocation_set_t();
    revocation_set_t(revocation_set_t&&) noexcept;
    revocation_set_t& operator=(revocation_set_t&&) noexcept;

    // Reads one revocation file. `roots` are the trusted roots a CRL may be
    // issued by (the signers' and the time-stamping roots). Throws std::runtime_error starting with
    // `Revocation list "<file>"` when the file cannot be read or parsed, when
    // a line is malformed or of the other kind (naming the line), or when a
    // root's CRL does not verify against that root; the set then keeps
    // nothing of the file.
    void load(const boost::filesystem::path& file, const std::vector<X509*>& roots);
    // The same from a file read before, under its name.
    void load(const revocation_data_t& data, const std::vector<X509*>& roots);

    bool empty() const;

    // The revocation of `certificate`, issued by `issuer`, if any. The
    // issuer's CRLs count only when their signature verifies with the
    // issuer's key. A self-signed root is looked up with itself as its
    // issuer. When several revoke it, the earliest time wins (for ever
    // is earliest of all). `unverified`, when given, receives the files
    // holding a CRL in the issuer's name that the issuer's key does not
    // verify (each file once, in the order given to load()): such a CRL
    // revokes nothing, and whoever gave it should hear so.
    std::optional<revocation_t> find(X509* certificate, X509* issuer,
                                     std::vector<std::string>* unverified = nullptr) const;

private:
    struct implementation_t;
    std::unique_ptr<implementation_t> implementation_;
};

}  // namespace core::crypto::openssl
