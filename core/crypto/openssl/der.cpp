/*
 * Reads DER in place: the elements returned are views into the caller's buffer, which must outlive
 * them. read_content_info descends by calling read_der_element once per level, passing the
 * parent's end as the limit, so no inner length can reach past its container. append_der_header
 * goes the other way and writes a header in front of contents the caller adds.
 */
#include "core/crypto/openssl/der.hpp"

namespace core::crypto::openssl {

std::optional<der_element_t> read_der_element(const unsigned char* p, const unsigned char* end)
{
    if (p == nullptr || end - p < 2)
        return std::nullopt;
    der_element_t element;
    element.begin = p;
    element.tag = p[0];
    if ((element.tag & 0x1F) == 0x1F)
        return std::nullopt;
    std::size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        // No octets is 0x80, the indefinite form, which DER does not allow. The count is compared
        // with the bytes left before the loop reads them; 82 01 00 then gives a length of 256.
        if (octets == 0 || octets > 4 || static_cast<std::size_t>(end - p) < octets)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | *p++;
    }
    // Compared with the bytes left, not added to p, so a huge length cannot overflow the pointer.
    if (length > static_cast<std::size_t>(end - p))
        return std::nullopt;
    element.contents = p;
    element.length = length;
    return element;
}

std::optional<content_info_elements_t> read_content_info(const unsigned char* p, const unsigned char* end)
{
    const auto content_info = read_der_element(p, end);
    if (!content_info || content_info->tag != 0x30)
        return std::nullopt;
    const auto content_type = read_der_element(content_info->contents, content_info->end());
    if (!content_type || content_type->tag != 0x06)
        return std::nullopt;
    const auto explicit_content = read_der_element(content_type->end(), content_info->end());
    if (!explicit_content || explicit_content->tag != 0xA0)
        return std::nullopt;
    const auto signed_data = read_der_element(explicit_content->contents, explicit_content->end());
    if (!signed_data || signed_data->tag != 0x30)
        return std::nullopt;
    return content_info_elements_t{*content_info, *content_type, *explicit_content, *signed_data};
}

void append_der_header(std::vector<unsigned char>& out, unsigned char tag, std::size_t length)
{
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char octets[sizeof(std::size_t)];
    std::size_t count = 0;
    // Collected lowest octet first and written back in reverse: 0x1234 is stored as 34 12 and
    // comes out as 82 12 34.
    for (std::size_t rest = length; rest != 0; rest >>= 8)
        octets[count++] = static_cast<unsigned char>(rest & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count != 0)
        out.push_back(octets[--count]);
}

}  // namespace core::crypto::openssl
