/*
 * Builds the shared certificates and small helpers behind the crypto tests. One lazily made object
 * holds four RSA keys and the chain they sign: a root, a time stamper directly below it, and an
 * intermediate with a second time stamper below that. The byte helpers shape predictable payloads,
 * the CMS helper feeds DER to the parser in pieces, and the last one captures a command's output.
 */
#include "tests/crypto/fixtures.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace crypto_test {

// The body follows the chain: every certificate is signed by one assigned before it, so the root
// must come first and the intermediate before low_tsa.
crypto_pki_t::crypto_pki_t()
    : tsa_root_key(key_t::rsa(1024)),
      tsa_key(key_t::rsa(1024)),
      intermediate_key(key_t::rsa(1024)),
      low_tsa_key(key_t::rsa(1024))
{
    tsa_root = certificate_builder_t(tsa_root_key)
                   .subject(name_t().add("C", "ZA").add("O", "Crypto Test").cn("Crypto Test Timestamping CA"))
                   .serial(0)
                   .validity(utc(1997, 1, 1), utc(2020, 12, 31, 23, 59, 59))
                   .ca()
                   .self_sign();
    tsa = certificate_builder_t(tsa_key)
              .subject(name_t().add("O", "Crypto Test").cn("Crypto Test TSA"))
              .serial(7)
              .validity(utc(2012, 1, 1), utc(2019, 1, 1))
              .time_stamping()
              .sign(tsa_root, tsa_root_key);
    intermediate = certificate_builder_t(intermediate_key)
                       .subject(name_t().add("O", "Crypto Test").cn("Crypto Test TSA Intermediate"))
                       .serial(8)
                       .ca(0)
                       .sign(tsa_root, tsa_root_key);
    low_tsa = certificate_builder_t(low_tsa_key)
                  .subject(name_t().add("O", "Crypto Test").cn("Crypto Test TSA below the intermediate"))
                  .serial(9)
                  .time_stamping()
                  .sign(intermediate, intermediate_key);
}

const crypto_pki_t& crypto_pki_t::instance()
{
    static const crypto_pki_t pki;
    return pki;
}

bytes_t blob(std::size_t size, std::uint16_t length)
{
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    // The length prefix overwrites the pattern, low byte first: 300 is 0x012C and gives 2C 01.
    // Blobs of 0 or 1 byte carry no prefix.
    if (size >= 2) {
        bytes[0] = static_cast<unsigned char>(length & 0xFF);
        bytes[1] = static_cast<unsigned char>(length >> 8);
    }
    return bytes;
}

// The cast keeps 16 bits, so a size of 65536 would be written as length 0.
bytes_t blob(std::size_t size) { return blob(size, static_cast<std::uint16_t>(size)); }

bytes_t concat(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

core::taggant::taggant_cms_t parse_cms(const bytes_t& der)
{
    // Position and bytes are held through shared pointers, so copies of the callable advance one
    // common position and stay valid after this function returns.
    auto position = std::make_shared<std::size_t>(0);
    auto bytes = std::make_shared<bytes_t>(der);
    core::taggant::taggant_cms_t::read_callable_t read = [position, bytes](char* buffer,
                                                                           std::int64_t count) -> std::int64_t {
        if (count <= 0 || *position >= bytes->size())
            return -1;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), bytes->size() - *position);
        std::memcpy(buffer, bytes->data() + *position, n);
        *position += n;
        return static_cast<std::int64_t>(n);
    };
    return core::taggant::taggant_cms_t(read);
}

std::string run(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        out.append(buffer.data(), n);
    return out;
}

}  // namespace crypto_test
