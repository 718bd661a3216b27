#pragma once

// Plays a list of windows over one device one after the other; used to
// stream the hashed ranges of a file.

#include "core/iostreams/restriction.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace core::iostreams::detail {

template <class Device>
class range_source_impl_t {
public:
    // (offset, length); a length of -1 reaches to the end of the device.
    using range_t = std::pair<std::int64_t, std::int64_t>;

    // Keeps references to both arguments. The owner calls next_range() once
    // right after construction to open the first window.
    range_source_impl_t(Device& device, const std::vector<range_t>& ranges) : device_(device), ranges_(ranges) {}

    // Opens the next window. False when every range has been opened. Throws std::runtime_error("bad
    // offset") for a negative offset or a length below -1.
    bool next_range()
    {
        if (next_ >= ranges_.size())
            return false;
        current_.reset();
        const range_t& range = ranges_[next_];
        current_.emplace(device_, range.first, range.second);
        ++next_;
        return true;
    }

    // One call never returns bytes of two ranges; empty ranges are skipped.
    // Bounded: each pass either returns or opens the next of finitely many
    // ranges.
    std::int64_t read(char* buffer, std::int64_t count)
    {
        for (;;) {
            if (!current_)
                return -1;
            const std::int64_t result = current_->read(buffer, count);
            if (result != -1)
                return result;
            if (!next_range())
                return -1;
        }
    }

private:
    Device& device_;
    std::size_t next_ = 0;
    const std::vector<range_t>& ranges_;
    std::optional<restriction<Device>> current_;
};

}  // namespace core::iostreams::detail
