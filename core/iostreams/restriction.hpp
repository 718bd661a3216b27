#pragma once

// A window [begin, end) over another device. All positions are absolute on
// the underlying device; the window never re-seeks before reading, so it
// relies on nobody moving the shared device between its own calls.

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
        device_.seek(begin_, 0);
    }

    std::int64_t read(char* buffer, std::int64_t count)
    {
        if (end_ != -1 && count > end_ - pos_)
            count = end_ - pos_;
        if (count <= 0)
            return -1;
        const std::int64_t result = device_.read(buffer, count);
        if (result < 0)
            return -1;
        pos_ += result;
        return result;
    }

    std::int64_t seek(std::int64_t offset, int origin)
    {
        if (origin == 2 && end_ == -1) {
            const std::int64_t result = device_.seek(offset, 2);
            // A failed device seek leaves the device where it was, so the
            // window keeps its position too.
            if (result < 0)
                return -1;
            pos_ = result;
            return pos_ < begin_ ? -1 : pos_ - begin_;
        }
        const std::int64_t base = origin == 1 ? pos_ : origin == 2 ? end_ : begin_;
        std::int64_t target = 0;
        if (!checked_add(base, offset, target))
            return -1;
        if (target < begin_ || (end_ != -1 && target > end_))
            return -1;
        const std::int64_t result = device_.seek(target, 0);
        if (result < 0)
            return -1;
        pos_ = result;
        return pos_ - begin_;
    }

    std::uint64_t size()
    {
        if (end_ != -1)
            return static_cast<std::uint64_t>(end_ - begin_);
        const std::int64_t device_size = device_.seek(0, 2);
        device_.seek(pos_, 0);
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

    Device& device_;
    std::int64_t begin_;
    std::int64_t end_;
    std::int64_t pos_;
};

}  // namespace core::iostreams
