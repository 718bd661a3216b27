/*
 * Turns the partial reads a device may give into all-or-nothing reads, gathering pieces until the
 * count is met; on failure the buffer may already hold some of the bytes.
 */
#include "core/iostreams/device.hpp"

#include <ios>
#include <limits>
#include <system_error>

namespace core::iostreams {

// A failure does not seek back, so bytes already read stay consumed. A count of 0 succeeds without
// a read.
bool read_exact(callback_device_source_t& device, void* buffer, std::int64_t count)
{
    if (count < 0)
        return false;
    char* out = static_cast<char*>(buffer);
    std::int64_t got = 0;
    while (got < count) {
        const std::int64_t remaining = count - got;
        const std::int64_t result = device.read(out + got, remaining);
        if (result <= 0 || result > remaining)
            return false;
        got += result;
    }
    return true;
}

bool read_exact_at(const callback_device_source_t& device, std::uint64_t position, void* buffer, std::int64_t count)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Subtracting avoids the wrap that position + count could suffer, and testing position first
    // keeps max - position from going below zero. At position max - 4, a count of 4 passes and 5
    // fails.
    if (count < 0 || position > max || static_cast<std::uint64_t>(count) > max - position)
        return false;
    const auto offset = static_cast<std::int64_t>(position);
    char* out = static_cast<char*>(buffer);
    std::int64_t got = 0;
    while (got < count) {
        const std::int64_t remaining = count - got;
        const std::int64_t result = device.read_at(offset + got, out + got, remaining);
        if (result <= 0 || result > remaining)
            return false;
        got += result;
    }
    return true;
}

void throw_read_failure() { throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream)); }

}  // namespace core::iostreams
