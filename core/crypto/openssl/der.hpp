#pragma once

// Bounded reading of DER elements, for the few places that must see an
// encoding's layout rather than the structure the library decodes from it.

#include <cstddef>
#include <optional>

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

}  // namespace core::crypto::openssl
