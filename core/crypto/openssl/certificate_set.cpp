/*
 * Lists and reorders the certificates of an encoded SignedData directly in its bytes, without
 * building a CMS object. One walk down the nested TLVs finds the certificate SET and its elements
 * as offsets, and both listing and reordering start from it. A wanted list of certificates is
 * first turned into an order of indices, then applied. Reordering only permutes whole elements
 * inside the SET, so no length in any enclosing header changes. An encoding that does not fit
 * raises cms_exception, a bad order std::invalid_argument.
 */
#include "core/crypto/openssl/certificate_set.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/errors.hpp"

namespace core::crypto::openssl {
namespace {

// Offsets count from the start of the whole buffer, not of the parent. The bytes 30 03 02 01 05 at
// offset 10 give start 10, body 12 and end 15.
struct tlv_t {
    std::size_t start = 0;  // offset of the tag
    std::size_t body = 0;   // offset of the contents
    std::size_t end = 0;    // offset after the contents
    unsigned char tag = 0;
};

// One TLV with a definite length inside [at, limit), read by the shared DER
// reader (low tag numbers, lengths of at most four octets: nothing we sign
// comes near 4 GiB) and given as offsets.
tlv_t read_tlv(const der_bytes_t& der, std::size_t at, std::size_t limit)
{
    // A TLV needs at least a tag and a length byte. The test at >= limit comes first because the
    // unsigned subtraction would wrap otherwise.
    if (limit > der.size() || at >= limit || limit - at < 2)
        throw cms_exception("Truncated DER.");
    const unsigned char* const base = der.data();
    const auto element = read_der_element(base + at, base + limit);
    if (!element)
        throw cms_exception("Malformed DER: an unsupported tag or length, or a length beyond its container.");
    tlv_t tlv;
    tlv.start = at;
    tlv.tag = element->tag;
    tlv.body = static_cast<std::size_t>(element->contents - base);
    tlv.end = static_cast<std::size_t>(element->end() - base);
    return tlv;
}

constexpr unsigned char sequence_tag = 0x30;
constexpr unsigned char context_0_constructed = 0xA0;

// The SET's TLV and its elements' TLVs, in encoded order.
tlv_t certificate_set(const der_bytes_t& der, std::vector<tlv_t>& elements)
{
    // Each read is bounded by the end of its parent, so a child whose length runs past its
    // container is refused.
    const tlv_t content_info = read_tlv(der, 0, der.size());
    const tlv_t content_type = read_tlv(der, content_info.body, content_info.end);
    const tlv_t explicit_content = read_tlv(der, content_type.end, content_info.end);
    const tlv_t signed_data = read_tlv(der, explicit_content.body, explicit_content.end);
    if (content_info.tag != sequence_tag || explicit_content.tag != context_0_constructed
        || signed_data.tag != sequence_tag)
        throw cms_exception("Not a SignedData.");
    // version, digestAlgorithms, encapContentInfo
    std::size_t at = signed_data.body;
    // The three fields are stepped over by their lengths alone; their tags are not looked at.
    for (int skip = 0; skip < 3; ++skip)
        at = read_tlv(der, at, signed_data.end).end;
    const tlv_t set = read_tlv(der, at, signed_data.end);
    // The certificates field is optional in a SignedData. Without it the next element is a later
    // field, such as signerInfos with tag 0x31, and the tag tells them apart.
    if (set.tag != context_0_constructed)
        throw cms_exception("The SignedData carries no certificates.");
    elements.clear();
    // The elements have to fill the SET exactly, as leftover bytes that form no TLV make read_tlv
    // throw. An empty SET gives an empty list and no error.
    for (std::size_t element = set.body; element < set.end;) {
        elements.push_back(read_tlv(der, element, set.end));
        element = elements.back().end;  // read_tlv returns end > element: the loop advances
    }
    return set;
}

der_bytes_t slice(const der_bytes_t& der, const tlv_t& tlv)
{
    // Starts at the tag, so the slice holds the header too and is a complete encoding.
    return {der.begin() + static_cast<std::ptrdiff_t>(tlv.start), der.begin() + static_cast<std::ptrdiff_t>(tlv.end)};
}

}  // namespace

std::vector<der_bytes_t> encoded_certificates(const der_bytes_t& der)
{
    std::vector<tlv_t> elements;
    certificate_set(der, elements);
    std::vector<der_bytes_t> out;
    out.reserve(elements.size());
    for (const auto& element : elements)
        out.push_back(slice(der, element));
    return out;
}

der_bytes_t reorder_certificates(const der_bytes_t& der, const std::vector<std::size_t>& order)
{
    std::vector<tlv_t> elements;
    const tlv_t set = certificate_set(der, elements);
    std::vector<bool> taken(elements.size(), false);
    // order[i] is the present index of the certificate that goes to place i. Equal sizes, together
    // with the range and repeat checks below, make it a permutation: for three certificates {2, 0,
    // 1} passes, while {0, 0, 1} throws at the second 0.
    if (order.size() != elements.size())
        throw std::invalid_argument("The order must name every certificate once.");
    der_bytes_t body;
    body.reserve(set.end - set.body);
    for (const std::size_t index : order) {
        if (index >= elements.size() || taken[index])
            throw std::invalid_argument("The order must name every certificate once.");
        taken[index] = true;
        const tlv_t& element = elements[index];
        body.insert(body.end(), der.begin() + static_cast<std::ptrdiff_t>(element.start),
                    der.begin() + static_cast<std::ptrdiff_t>(element.end));
    }
    der_bytes_t out = der;
    // A permutation has the same total size, so the copy covers the SET's contents exactly. With
    // elements of 700 and 900 bytes and order {1, 0}, the second fills the first 900 bytes, the
    // first the next 700, and the total stays 1600.
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(set.body));
    return out;
}

der_bytes_t put_certificates_first(const der_bytes_t& der, const std::vector<der_bytes_t>& first)
{
    const std::vector<der_bytes_t> present = encoded_certificates(der);
    std::vector<bool> taken(present.size(), false);
    std::vector<std::size_t> order;
    order.reserve(present.size());
    for (const auto& wanted : first) {
        std::size_t index = 0;
        // Compares whole encodings byte for byte. Skipping taken entries lets a certificate that
        // is present twice be asked for twice; a third request finds none and throws.
        while (index < present.size() && (taken[index] || present[index] != wanted))
            ++index;
        if (index == present.size())
            throw std::invalid_argument("A certificate is missing from the SignedData.");
        taken[index] = true;
        order.push_back(index);
    }
    // Certificates not asked for follow in their present order: with A, B, C present and C wanted,
    // the order becomes {2, 0, 1}.
    for (std::size_t index = 0; index < present.size(); ++index)
        if (!taken[index])
            order.push_back(index);
    return reorder_certificates(der, order);
}

}  // namespace core::crypto::openssl
