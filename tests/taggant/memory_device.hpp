#pragma once

// An in-memory byte source for the hash tests, with knobs for the faults a
// real file can show: short reads and a read that fails part-way.

#include "core/iostreams/device.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace taggant_test {

class memory_source_t {
public:
    explicit memory_source_t(std::string data) : data_(std::move(data)) {}
    explicit memory_source_t(const std::vector<unsigned char>& data) : data_(data.begin(), data.end()) {}

    // At most this many bytes per read (0: no limit).
    void set_read_limit(std::int64_t limit) { read_limit_ = limit; }
    // Reads that would touch this offset or beyond fail (-1), as an I/O
    // error in the middle of a file would.
    void set_failure_offset(std::int64_t offset) { failure_offset_ = offset; }

    std::int64_t read(char* buffer, std::int64_t count)
    {
        const std::int64_t n = read_at(pos_, buffer, count);
        if (n > 0)
            pos_ += n;
        return n;
    }

    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count)
    {
        ++reads_;
        const auto size = static_cast<std::int64_t>(data_.size());
        if (offset < 0 || offset >= size || count <= 0 || (failure_offset_ >= 0 && offset >= failure_offset_))
            return -1;
        std::int64_t n = std::min(count, size - offset);
        if (read_limit_ > 0)
            n = std::min(n, read_limit_);
        if (failure_offset_ >= 0)
            n = std::min(n, failure_offset_ - offset);
        std::memcpy(buffer, data_.data() + offset, static_cast<std::size_t>(n));
        last_read_end_ = offset + n;
        return n;
    }

    std::int64_t seek(std::int64_t offset, core::iostreams::seek_origin_t origin)
    {
        using core::iostreams::seek_origin_t;
        const std::int64_t base = origin == seek_origin_t::current ? pos_
                                  : origin == seek_origin_t::end   ? static_cast<std::int64_t>(data_.size())
                                                                   : 0;
        const std::int64_t target = base + offset;
        if (target < 0)
            return -1;
        pos_ = target;
        return pos_;
    }

    std::uint64_t size() const { return data_.size(); }

    std::string& data() { return data_; }
    std::int64_t reads() const { return reads_; }
    std::int64_t position() const { return pos_; }
    // Where the bytes of the last read that gave any ended (0 before one).
    std::int64_t last_read_end() const { return last_read_end_; }

private:
    std::string data_;
    std::int64_t pos_ = 0;
    std::int64_t read_limit_ = 0;
    std::int64_t failure_offset_ = -1;
    std::int64_t reads_ = 0;
    std::int64_t last_read_end_ = 0;
};

// Deterministic, non-repeating filler so that a byte moved or skipped
// changes the digest.
inline std::string pattern(std::size_t size, std::uint32_t seed = 1)
{
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

}  // namespace taggant_test
