#pragma once

// An in-memory byte source that owns its bytes and counts the calls made to
// it (read and read_at both count as reads), so that tests can tell whether a
// layer touched the device.

#include "core/iostreams/array_source.hpp"

#include <cstdint>
#include <vector>

namespace test_support::pe {

class memory_source_t {
public:
    explicit memory_source_t(std::vector<unsigned char> bytes)
        : bytes_(std::move(bytes)),
          source_(bytes_.data(), bytes_.size())
    {}
    memory_source_t(const memory_source_t&) = delete;
    memory_source_t& operator=(const memory_source_t&) = delete;

    std::int64_t read(char* buffer, std::int64_t count)
    {
        ++reads;
        return source_.read(buffer, count);
    }

    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count)
    {
        ++reads;
        return source_.read_at(offset, buffer, count);
    }

    std::int64_t seek(std::int64_t offset, core::iostreams::seek_origin_t origin)
    {
        ++seeks;
        return source_.seek(offset, origin);
    }

    std::uint64_t size() const { return source_.size(); }

    std::int64_t position() const { return source_.position(); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    int reads = 0;
    int seeks = 0;

private:
    std::vector<unsigned char> bytes_;
    core::iostreams::array_source_t source_;
};

}  // namespace test_support::pe
