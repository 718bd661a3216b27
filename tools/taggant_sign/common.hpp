// Small shared pieces of the taggant writer: byte strings, little-endian
// field access with bounds checks, the tool's error type, and RAII owners for
// the OpenSSL handles it uses.
#pragma once

#include "core/crypto/openssl/handles.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace taggant_sign {

using bytes_t = std::vector<unsigned char>;

// Every refusal and every failure of the tool is one of these; main() prints
// the message and exits with 1.
class sign_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds-checked little-endian access. The writer only touches offsets it has
// validated, so a failed check here is an internal fault, not a user error.
inline void check_span(const bytes_t& data, std::uint64_t offset, std::uint64_t width)
{
    if (offset > data.size() || width > data.size() - offset)
        throw sign_error("internal error: access past the end of the image");
}

template <class T>
T get_le(const bytes_t& data, std::uint64_t offset)
{
    check_span(data, offset, sizeof(T));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
    return static_cast<T>(value);
}

template <class T>
void put_le(bytes_t& data, std::uint64_t offset, T value)
{
    check_span(data, offset, sizeof(T));
    const auto wide = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        data[offset + i] = static_cast<unsigned char>(wide >> (8 * i));
}

template <class T>
void append_le(bytes_t& data, T value)
{
    data.resize(data.size() + sizeof(T));
    put_le<T>(data, data.size() - sizeof(T), value);
}

// Text of the newest entry of OpenSSL's error queue, for messages.
std::string openssl_reason();

// RAII owners for the OpenSSL handles: the library's own set.
namespace ossl = ::core::crypto::openssl::detail;

}  // namespace taggant_sign
