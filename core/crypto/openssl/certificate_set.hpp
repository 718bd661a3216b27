#pragma once

// The certificate SET of a DER SignedData, read and put in order.
//
//   ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
//   SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
//                             certificates [0] IMPLICIT CertificateSet OPTIONAL, ... }
//
// DER sorts a SET OF by its encodings, so the library writes the certificates
// in byte order whatever order they were added in. Neither signature covers
// the SET, so its elements can be rearranged in place: the length of the SET
// and of everything around it stays the same.

#include <cstddef>
#include <vector>

namespace core::crypto::openssl {

using der_bytes_t = std::vector<unsigned char>;

// Every element of the certificate SET as its own DER encoding, in encoded
// order. Throws cms_exception when der is not a ContentInfo whose SignedData
// carries a certificate SET, or a length runs past its container.
std::vector<der_bytes_t> encoded_certificates(const der_bytes_t& der);

// der with the SET's elements in the given order: indices into the encoded
// order, each named once (std::invalid_argument otherwise).
der_bytes_t reorder_certificates(const der_bytes_t& der, const std::vector<std::size_t>& order);

// der with the certificates of `first` leading, in that order, and the others
// after them in their encoded order. Throws std::invalid_argument when one of
// `first` is not in the SET (an encoding named twice must be there twice).
der_bytes_t put_certificates_first(const der_bytes_t& der, const std::vector<der_bytes_t>& first);

}  // namespace core::crypto::openssl
