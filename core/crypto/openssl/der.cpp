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
        if (octets == 0 || octets > 4 || static_cast<std::size_t>(end - p) < octets)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | *p++;
    }
    if (length > static_cast<std::size_t>(end - p))
        return std::nullopt;
    element.contents = p;
    element.length = length;
    return element;
}

}  // namespace core::crypto::openssl
