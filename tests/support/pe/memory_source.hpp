#pragma once

// An in-memory byte source with the read/seek/size members that
// core::iostreams::make_callback_device binds to. It counts the calls made
// to it so that tests can tell whether a layer touched the device.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support::pe {

class memory_source_t {
public:
    explicit memory_source_t(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    std::int64_t read(char* buffer, std::int64_t count)
    {
        ++reads;
        const std::int64_t size = static_cast<std::int64_t>(bytes_.size());
        if (count <= 0 || pos_ >= size)
            return -1;
        const std::int64_t n = std::min(count, size - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }

    // Like a file: seeking past the end succeeds, before the start fails and
    // leaves the position alone.
    std::int64_t seek(std::int64_t offset, int origin)
    {
        ++seeks;
        const std::int64_t base = origin == 1 ? pos_ : origin == 2 ? static_cast<std::int64_t>(bytes_.size()) : 0;
        if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
            return -1;
        pos_ = base + offset;
        return pos_;
    }

    std::uint64_t size() const { return bytes_.size(); }

    std::int64_t position() const { return pos_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    int reads = 0;
    int seeks = 0;

private:
    std::vector<unsigned char> bytes_;
    std::int64_t pos_ = 0;
};

}  // namespace test_support::pe
