#pragma once

// Error codes and exceptions of the crypto layer.
//
// These error categories turn verdicts into std::error_code values:
//   "core.crypto"       value = an entry of OpenSSL's per-thread error queue
//                       (ERR_get_error), message = the library's reason text;
//   "core.crypto.x509"  value = (depth << 16) | X509_V_ERR_* of one chain
//                       verification, message = the library's text followed by
//                       " (certificate depth: N)";
//   "core.crypto.cms"   value = a cms_errc: the CMS is well signed, but its
//                       framing or its signers break a rule of the taggant
//                       signer check, message = that rule;
//   "core.crypto.timestamp"
//                       value = (depth << 16) | timestamp_errc: a token whose
//                       signature and chain verify breaks a rule of its time
//                       or of its authority's chain, message = that rule,
//                       with " (certificate depth: N)" for the chain's.
// Exceptions carry fixed English texts and only signal failures to create or
// render library objects; verification outcomes are values.

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <openssl/x509_vfy.h>

namespace core::crypto::openssl {

const std::error_category& crypto_category();
const std::error_category& x509_category();
const std::error_category& cms_category();
const std::error_category& timestamp_category();

// Why the signer check refused a CMS whose signature itself verified. The
// values are stable: reports show the messages, and tests compare codes.
enum class cms_errc {
    several_signer_infos = 1,   // more than one SignerInfo
    unsigned_attributes,        // unsignedAttrs in the SignerInfo
    revocation_data,            // crls (CRLs or other revocation info) in the SignedData
    content_type_mismatch,      // eContentType differs from the signed content-type attribute
    spv_not_issued_by_root,     // the SPV's chain is not SPV -> trusted root
    user_not_issued_by_spv,     // the User's chain is not User -> SPV -> trusted root
    user_key_usage,             // the User's keyUsage lacks digitalSignature
    digest_algorithms,          // digestAlgorithms other than the signer's one digest algorithm
    algorithm_parameters,       // the SignerInfo's algorithms carry parameters other than NULL
    other_certificate_formats,  // certificates holds something other than X.509 certificates
    content_type_not_data,      // no signed attributes, and eContentType is not id-data
    version_numbers,            // a SignedData or SignerInfo version other than its content requires
    no_signer_root,             // no signers' root is in force: nothing can be checked against one
};

std::error_code make_cms_error(cms_errc value);

// Why a genuine time-stamp token is not valid. The values are stable.
enum class timestamp_errc {
    gen_time_not_utc = 1,         // genTime is not YYYYMMDDhhmmss[.s...]Z (RFC 3161 2.4.2)
    accuracy_malformed,           // an accuracy field that is negative or cannot be read
    certificate_out_of_validity,  // a certificate of the TSA's chain is not valid over the token's interval
    certificate_revoked,          // a certificate of the TSA's chain is revoked, and the token not older
};

// `depth`: the certificate's place in the TSA's chain (0 the TSA), for the
// chain's codes.
std::error_code make_timestamp_error(timestamp_errc value, int depth = 0);

// Removes the oldest entry pending in the calling thread's error queue and
// returns it as a "core.crypto" code; the value is 0 when the queue is empty.
std::error_code make_crypto_error();

// Empties the calling thread's error queue, so that no entry left by earlier
// work is reported as the reason of a later failure.
void clear_error_queue();

// Restores the calling thread's error queue, on destruction, to what it held
// on construction: for attempts whose failures are nobody's concern.
class error_mark_t {
public:
    error_mark_t();
    ~error_mark_t();
    error_mark_t(const error_mark_t&) = delete;
    error_mark_t& operator=(const error_mark_t&) = delete;
};

// The outcome of X509_verify_cert on ctx as a "core.crypto.x509" code.
std::error_code make_x509_error(X509_STORE_CTX* ctx);
// The library's X509_V_ERR_* `code` for the certificate at `depth` of a chain
// (0 the leaf), as a "core.crypto.x509" code: for verdicts reached beside the
// library's chain check that read as one of its own.
std::error_code make_x509_error(int code, int depth);

// The chain check's verdict "certificate revoked" (X509_V_ERR_CERT_REVOKED),
// for callers that judge revocation themselves.
inline constexpr int x509_certificate_revoked = X509_V_ERR_CERT_REVOKED;

// The failures of one kind of library object: a fixed English text. Each
// kind is its own type, so that callers catch them apart.
template <class Kind>
class exception_t : public std::exception {
public:
    explicit exception_t(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

using x509_exception = exception_t<struct x509_kind>;
using cms_exception = exception_t<struct cms_kind>;
using public_key_exception = exception_t<struct public_key_kind>;
using x509_store_exception = exception_t<struct x509_store_kind>;

}  // namespace core::crypto::openssl
