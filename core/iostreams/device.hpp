#pragma once

// The byte device every parser and hash check reads through: three callables
// (read, seek, size) bound by reference to a concrete source.

#include <boost/function.hpp>

#include <cstdint>

namespace core::iostreams {

struct callback_device_source_t {
    // Reads up to count bytes at the current position: the number read
    // (at least 1), or -1 at the end of the data or on failure.
    boost::function<std::int64_t(char*, std::int64_t)> read;
    // origin 0 = begin, 1 = current, 2 = end; the new absolute position, or a
    // negative value when the seek failed.
    boost::function<std::int64_t(std::int64_t, int)> seek;
    // Total length of the data in bytes.
    boost::function<std::uint64_t()> size;
};

// Binds the three members to `source` by reference: the source must outlive
// every device (and every copy of it) made here.
template <class Source>
callback_device_source_t make_callback_device(Source& source)
{
    callback_device_source_t device;
    Source* const s = &source;
    device.read = [s](char* buffer, std::int64_t count) -> std::int64_t { return s->read(buffer, count); };
    device.seek = [s](std::int64_t offset, int origin) -> std::int64_t { return s->seek(offset, origin); };
    device.size = [s]() -> std::uint64_t { return s->size(); };
    return device;
}

// Calls device.read for the remaining bytes until `count` bytes have arrived
// or a read reports -1. True iff exactly `count` bytes arrived. A device that
// returns 0 or more than it was asked for is treated as failed, so the loop
// always makes progress.
bool read_exact(callback_device_source_t& device, void* buffer, std::int64_t count);

// std::ios_base::failure("bad read", std::io_errc::stream): the exception a
// caller raises when a structure it needs is cut off.
[[noreturn]] void throw_read_failure();

}  // namespace core::iostreams
