#pragma once

// RFC 3161 time-stamp responses: decoding one, checking it against the
// request it answers under a trust, and reading its token's time and nonce.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/ts.h>

#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

class trust_store_t;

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
