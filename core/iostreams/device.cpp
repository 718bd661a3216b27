#include "core/iostreams/device.hpp"

#include <ios>
#include <system_error>

namespace core::iostreams {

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

void throw_read_failure() { throw std::ios_base::failure("bad read", std::make_error_code(std::io_errc::stream)); }

}  // namespace core::iostreams
