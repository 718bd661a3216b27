#pragma once

// Bounded reading of DER elements, for the few places that must see an
// encoding's layout rather than the structure the library decodes from it.

#include <cstddef>
#include <optional>
#include <vector>

namespace core::crypto::openssl {

// One DER element: where it starts, its tag byte and the bounds of its
// contents.
struct der_element_t {
    const unsigned char* begin = nullptr;
    unsigned char tag = 0;
    const unsigned char* contents = nullptr;
    std::size_t length = 0;
    const unsigned char* end() const { return contents + length; }
};

// Reads the element at [p, end); short-form tags and definite lengths of at
// most four octets only, which covers every DER encoding the library writes
// for a CMS of a size it could read.
std::optional<der_element_t> read_der_element(const unsigned char* p, const unsigned char* end);

// Appends a tag and the DER length of contents that follow (the short form
// below 0x80, else the fewest length octets).
void append_der_header(std::vector<unsigned char>& out, unsigned char tag, std::size_t length);

// RFC 5652 5.1:
//   ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
//   SignedData ::= SEQUENCE {
//     version CMSVersion,
//     digestAlgorithms SET OF DigestAlgorithmIdentifier,
//     encapContentInfo SEQUENCE,
//     certificates [0] IMPLICIT CertificateSet OPTIONAL,
//     crls [1] IMPLICIT RevocationInfoChoices OPTIONAL,
//     signerInfos SET }
struct content_info_elements_t {
    der_element_t content_info;
    der_element_t content_type;
    der_element_t explicit_content;  // content [0]
    der_element_t signed_data;       // the first element inside it
};

// The elements of a ContentInfo at [p, end) down to its SignedData, each
// read inside its parent and with the tag above (the content type is not
// compared); none otherwise.
std::optional<content_info_elements_t> read_content_info(const unsigned char* p, const unsigned char* end);

// The tags of version, digestAlgorithms and encapContentInfo, the fields of a
// SignedData before its certificates.
inline constexpr unsigned char signed_data_leading_fields[] = {0x02, 0x31, 0x30};

}  // namespace core::crypto::openssl
