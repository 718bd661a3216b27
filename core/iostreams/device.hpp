#pragma once

// The byte device every parser and hash check reads through: callables bound
// by reference to a concrete source. Readers ask for bytes at an offset
// (read_at), so copies of a device never disturb each other; read and seek
// serve the few consumers that stream from a cursor.

#include <cstdint>
#include <functional>

namespace core::iostreams {

// Where a seek offset counts from.
enum class seek_origin_t { begin, current, end };

struct callback_device_source_t {
    // Reads up to count bytes at the current position: the number read
    // (at least 1), or -1 at the end of the data or on failure.
    std::function<std::int64_t(char*, std::int64_t)> read;
    // Reads up to count bytes at `offset`, leaving the position alone: the
    // number read (at least 1), or -1 at the end of the data, for a negative
    // offset, or on failure.
    std::function<std::int64_t(std::int64_t, char*, std::int64_t)> read_at;
    // The new absolute position, or a negative value when the seek failed.
    std::function<std::int64_t(std::int64_t, seek_origin_t)> seek;
    // Total length of the data in bytes.
    std::function<std::uint64_t()> size;
};

// Binds the members to `source` by reference: the source must outlive every
// device (and every copy of it) made here.
template <class Source>
callback_device_source_t make_callback_device(Source& source)
{
    callback_device_source_t device;
    Source* const s = &source;
    device.read = [s](char* buffer, std::int64_t count) -> std::int64_t { return s->read(buffer, count); };
    device.read_at = [s](std::int64_t offset, char* buffer, std::int64_t count) -> std::int64_t {
        return s->read_at(offset, buffer, count);
    };
    device.seek = [s](std::int64_t offset, seek_origin_t origin) -> std::int64_t { return s->seek(offset, origin); };
    device.size = [s]() -> std::uint64_t { return s->size(); };
    return device;
}

// Calls device.read for the remaining bytes until `count` bytes have arrived
// or a read reports -1. True iff exactly `count` bytes arrived. A device that
// returns 0 or more than it was asked for is treated as failed, so the loop
// always makes progress.
bool read_exact(callback_device_source_t& device, void* buffer, std::int64_t count);

// The same for device.read_at from `offset` on. False, without a read, for
// a negative count or an end past the int64 range, where no device position
// can reach.
bool read_exact_at(const callback_device_source_t& device, std::uint64_t offset, void* buffer, std::int64_t count);

// std::ios_base::failure("bad read", std::io_errc::stream): the exception a
// caller raises when a structure it needs is cut off.
[[noreturn]] void throw_read_failure();

}  // namespace core::iostreams
