#pragma once

// What a packer does when it signs: collect the bytes it hashes, by plain
// loops over the file, and digest them. The tests compare the verifier's
// answer against digests made this way.

#include "core/taggant/format.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace taggant_test {

struct span_t {
    std::uint64_t start, end;  // [start, end)
};

inline std::string sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("sha256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The bytes of data in [begin, end), clipped to the data, without the holes.
inline std::string collect(const std::string& data, std::uint64_t begin, std::uint64_t end,
                           const std::vector<span_t>& holes = {})
{
    std::string out;
    end = std::min<std::uint64_t>(end, data.size());
    for (std::uint64_t i = begin; i < end; ++i) {
        const bool skipped =
            std::any_of(holes.begin(), holes.end(), [i](const span_t& h) { return h.start <= i && i < h.end; });
        if (!skipped)
            out.push_back(data[i]);
    }
    return out;
}

inline void put16(std::string& s, std::size_t at, std::uint16_t v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void put64(std::string& s, std::size_t at, std::uint64_t v)
{
    for (std::size_t i = 0; i < 8; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Full-file hash record (core/taggant/format.hpp) over two digests given as
// 32-byte strings.
inline std::string full_hash_record(const std::string& default_digest, const std::string& extended_digest,
                                    std::uint64_t physical_end)
{
    namespace format = core::taggant::format;
    format::sha256_bytes_t default_hash{}, extended_hash{};
    if (default_digest.size() != default_hash.size() || extended_digest.size() != extended_hash.size())
        throw std::invalid_argument("a digest is 32 bytes");
    std::copy(default_digest.begin(), default_digest.end(), default_hash.begin());
    std::copy(extended_digest.begin(), extended_digest.end(), extended_hash.begin());
    const auto record = format::encode_full_file_hash_record(default_hash, extended_hash, physical_end);
    return std::string(record.begin(), record.end());
}

}  // namespace taggant_test
