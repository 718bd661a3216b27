#pragma once

// A read-only source over bytes held in memory, with the read/read_at/seek/
// size members that make_callback_device binds to. It behaves like a file opened
// for reading: seeking past the end succeeds and the next read returns -1;
// seeking before the start fails and leaves the position alone. The bytes
// are not copied and must outlive the source.

#include "core/iostreams/device.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace core::iostreams {

class array_source_t {
public:
    array_source_t(const void* data, std::size_t size) : data_(static_cast<const char*>(data)), size_(size) {}

    std::int64_t read(char* buffer, std::int64_t count)
    {
        const auto size = static_cast<std::int64_t>(size_);
        if (count <= 0 || position_ >= size)
            return -1;
        const std::int64_t n = std::min(count, size - position_);
        std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(n));
        position_ += n;
        return n;
    }

    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count) const
    {
        const auto size = static_cast<std::int64_t>(size_);
        if (count <= 0 || offset < 0 || offset >= size)
            return -1;
        const std::int64_t n = std::min(count, size - offset);
        std::memcpy(buffer, data_ + offset, static_cast<std::size_t>(n));
        return n;
    }

    std::int64_t seek(std::int64_t offset, seek_origin_t origin)
    {
        const std::int64_t base = origin == seek_origin_t::current ? position_
                                  : origin == seek_origin_t::end   ? static_cast<std::int64_t>(size_)
                                                                   : 0;
        if ((offset < 0 && base + offset < 0)
            || (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
            return -1;
        position_ = base + offset;
        return position_;
    }

    std::uint64_t size() const { return size_; }
    std::int64_t position() const { return position_; }

private:
    const char* data_;
    std::size_t size_;
    std::int64_t position_ = 0;
};

}  // namespace core::iostreams
