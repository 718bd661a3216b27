#pragma once

// Parsed certificates shared across files. Decoding a certificate builds its
// public key through the library's decoder machinery, which costs more than
// verifying a signature; a feed carries the same few certificates thousands
// of times. The CMS of a taggant and its time-stamp token are therefore
// decoded without their certificate SET, and the certificates are put back
// from a per-process cache keyed by the SHA-256 of their DER encoding.
//
// The shortcut is taken only when the encoding has exactly the expected
// shape (definite lengths, a SignedData, a non-empty SET of plain
// certificates, each decoding on its own and consuming its bytes). Anything
// else goes the ordinary way, so the decoded structure is the one the
// ordinary decoder builds from the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/handles.hpp"

namespace core::crypto::openssl {

// A SignedData encoding with its certificate SET taken out.
struct stripped_signed_data_t {
    std::vector<unsigned char> der;           // the same structure without the SET
    std::vector<der_element_t> certificates;  // the SET's elements, in encoded order
};

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
// encapContentInfo, certificates [0] IMPLICIT SET (taken out), rest } } at
// the start of [p, end); bytes after the ContentInfo are ignored. None when
// the encoding has another shape.
std::optional<stripped_signed_data_t> strip_certificates(const unsigned char* p, const unsigned char* end);

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo }
// with the token's certificate SET taken out, as above.
std::optional<stripped_signed_data_t> strip_token_certificates(const unsigned char* p, const unsigned char* end);

// The certificate encoded by exactly [der, der + size), from the cache or
// decoded and remembered; up-referenced for the caller. Null when the bytes
// are not exactly one certificate, or one whose extensions do not decode
// (those are decoded afresh every time, as the ordinary path does).
detail::x509_ptr shared_certificate(const unsigned char* der, std::size_t size);

// d2i_CMS_ContentInfo / d2i_TS_RESP over the whole of [p, end) with the
// certificates taken from the cache. None when the shortcut does not apply:
// the caller then decodes the original bytes as usual. The thread's error
// queue is left as it was.
detail::cms_ptr decode_cms_with_shared_certificates(const unsigned char* p, const unsigned char* end);
detail::ts_resp_ptr decode_response_with_shared_certificates(const unsigned char* p, const unsigned char* end);

}  // namespace core::crypto::openssl
