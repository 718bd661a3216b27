#pragma once

// signed_cms_t: a CMS SignedData signed by one certificate of a pair.
//
//   ContentInfo ::= SEQUENCE { contentType id-signedData, content [0] SignedData }
//
// The certificate SET is not signed, so the roles do not come from its
// order: the "User" certificate is the one whose key verified the single
// SignerInfo, the "SPV" certificate the other of the two. Copies share state.
//
// Also the RFC 3161 time-stamp primitives: decoding a response and checking
// it against a request under a trust.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/function.hpp>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509.hpp"

namespace core::crypto::openssl {

class trust_store_t;

class signed_cms_t {
public:
    using read_callable_t = boost::function<std::int64_t(char*, std::int64_t)>;

    // Parses the DER CMS read through read; throws cms_exception
    // "Invalid CMS data." when it does not decode.
    explicit signed_cms_t(const read_callable_t& read);

    // The signature over the embedded content, and the content itself
    // (content()). False, with last_error() set, when it does not verify.
    bool verify_signature();
    // After verify_signature(): exactly one SignerInfo with no unsigned
    // attributes, no revocation data, content type as signed, strict
    // framing, exactly two certificates, the chains SPV -> root and User ->
    // SPV -> root under `trust`, a User key allowed to sign.
    bool verify_signers(const trust_store_t& trust);

    const std::vector<unsigned char>& content() const;
    STACK_OF(X509) * certificates() const;  // encoded order; nullptr until verify_signers() took it
    std::error_code last_error() const;
    // True once verify_signers() found the roles: one SignerInfo, two
    // certificates, the signer among them. The views below need it (they
    // throw std::logic_error otherwise); each holds its own reference, so it
    // may outlive this object.
    bool has_roles() const;
    x509_t user_certificate() const;
    x509_t spv_certificate() const;
    // The length of the CMS's DER encoding as decoded, or 0 when it cannot be
    // encoded: DER is canonical, so a caller that read N bytes learns from it
    // whether the structure ended before them.
    std::size_t encoded_size() const;
    CMS_ContentInfo* native_handle() const;

private:
    struct implementation_t;
    std::shared_ptr<implementation_t> impl_;
};

// The TimeStampResp encoded by exactly [p, end), its certificates shared
// with other files where the encoding allows; null when it does not decode.
detail::ts_resp_ptr decode_timestamp_response(const unsigned char* p, const unsigned char* end);

// True when `response` answers `request` (status, version, policy, imprint,
// nonce), its token is framed strictly and carries the right content type,
// and its signature verifies with a signer that chains to the roots of
// `trust` for time-stamp signing, the chain built from the signer and the
// trust alone; then when its genTime is UTC (RFC 3161 2.4.2), every
// certificate of that chain is valid over the token's whole interval
// (timestamp_interval) and, under the revocations of `trust`, none is
// revoked, unless RFC 3161 4 lets the token stand (keeps_earlier_tokens, and
// the interval ends before the revocation). Every problem is "false"; a
// token that fails only the rules after the chain's leaves a
// "core.crypto.timestamp" code in `why` (else it is cleared). The library's
// error queue is left empty. Throws what revocation_set_t::find throws.
bool verify_timestamp_response(const trust_store_t& trust, TS_RESP* response, TS_REQ* request,
                               std::error_code* why = nullptr);

// A token's time as an interval (RFC 3161 2.4.2): genTime less and plus its
// accuracy, in microseconds since the epoch (UTC). Without an accuracy field
// it is the one instant genTime; fractions finer than a microsecond widen it
// by one.
struct timestamp_interval_t {
    std::int64_t earliest = 0;
    std::int64_t latest = 0;

    // The whole interval lies strictly before `t` (seconds since the epoch).
    bool ends_before(std::time_t t) const;
    // No part of it lies before `t`.
    bool starts_at_or_after(std::time_t t) const;
    // It lies within [from, to].
    bool within(std::time_t from, std::time_t to) const;
};

// The interval of the response's token; none without a TSTInfo, with a
// genTime that is not YYYYMMDDhhmmss[.s...]Z, or with an accuracy field that
// is negative or cannot be read.
std::optional<timestamp_interval_t> timestamp_interval(TS_RESP* response);

// The nonce of the response's TSTInfo as the DER INTEGER it is, to be asked
// for again (timestamp_request_fields_t); empty without a TSTInfo or a nonce.
std::vector<unsigned char> timestamp_nonce(TS_RESP* response);

// The genTime of the response as the library prints it ("Bad time value"
// when malformed), or empty without a TSTInfo.
std::string timestamp_text(TS_RESP* response);
// The same genTime as a value (seconds since the epoch, UTC; fractions
// dropped), or none when it is unreadable.
std::optional<std::time_t> timestamp_time(TS_RESP* response);

}  // namespace core::crypto::openssl
