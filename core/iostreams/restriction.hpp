#pragma once

// A window [begin, end) over another device. The window keeps its own
// position and reads the device at absolute offsets (read_at), so it neither
// moves the device nor depends on where anyone else left it.

#include "core/iostreams/device.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace core::iostreams {

template <class Device>
class restriction {
public:
    // length -1: the window reaches to the end of the device.
    restriction(Device& device, std::int64_t offset, std::int64_t length)
        : device_(device),
          begin_(offset),
          end_(-1),
          pos_(offset)
    {
        if (offset < 0 || length < -1)
            throw std::runtime_error("bad offset");
        if (length != -1) {
            // An end past the int64 range cannot be represented: refuse it
            // instead of letting the sum wrap to a negative end.
            if (length > std::numeric_limits<std::int64_t>::max() - offset)
                throw std::runtime_error("bad offset");
            end_ = offset + length;
        }
    }

    std::int64_t read(char* buffer, std::int64_t count)
    {
        const std::int64_t result = read_from(pos_, buffer, count);
        if (result > 0)
            pos_ += result;
        return result;
    }

    // `offset` counts from the start of the window.
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count)
    {
        std::int64_t position = 0;
        if (offset < 0 || !checked_add(begin_, offset, position))
            return -1;
        return read_from(position, buffer, count);
    }

    // Positions outside the window (before its start, past a bounded end)
    // are refused and leave the position where it was.
    std::int64_t seek(std::int64_t offset, seek_origin_t origin)
    {
        std::int64_t base = begin_;
        if (origin == seek_origin_t::current)
            base = pos_;
        else if (origin == seek_origin_t::end)
            base = end_ != -1 ? end_ : device_end();
        std::int64_t target = 0;
        if (base < 0 || !checked_add(base, offset, target))
            return -1;
        if (target < begin_ || (end_ != -1 && target > end_))
            return -1;
        pos_ = target;
        return pos_ - begin_;
    }

    std::uint64_t size()
    {
        if (end_ != -1)
            return static_cast<std::uint64_t>(end_ - begin_);
        const std::int64_t device_size = device_end();
        if (device_size < begin_)
            return 0;
        return static_cast<std::uint64_t>(device_size - begin_);
    }

private:
    static bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& sum)
    {
        if ((b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
            || (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b))
            return false;
        sum = a + b;
        return true;
    }

    // Up to count bytes at the absolute `position`, lowered to the window.
    std::int64_t read_from(std::int64_t position, char* buffer, std::int64_t count)
    {
        if (end_ != -1 && count > end_ - position)
            count = end_ - position;
        if (count <= 0)
            return -1;
        const std::int64_t result = device_.read_at(position, buffer, count);
        return result < 0 ? -1 : result;
    }

    // The device's size as a position; -1 when it has none in the int64 range.
    std::int64_t device_end()
    {
        const std::uint64_t size = device_.size();
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return -1;
        return static_cast<std::int64_t>(size);
    }

    Device& device_;
    std::int64_t begin_;
    std::int64_t end_;
    std::int64_t pos_;
};

}  // namespace core::iostreams
