#pragma once

// Streams a byte source to a consumer block by block, optionally with a
// second thread reading the next blocks while the consumer works on the
// current one. Hashing a large file from the page cache is then bounded by
// the hash, not by hash plus copy. Plain reads into a few fixed buffers: no
// mapping of the file, which a truncation by another process would turn into
// SIGBUS.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace core::iostreams {

struct read_ahead_options_t {
    std::size_t block_size = 256 * 1024;
    std::size_t blocks = 4;  // buffers in the ring; memory is block_size * blocks
    bool ahead = true;       // false: read and consume in turn on this thread
};

using block_reader_t = std::function<std::int64_t(char*, std::int64_t)>;
// Returns false to stop the stream (stream_blocks then returns false).
using block_consumer_t = std::function<bool(const char*, std::size_t)>;

// Calls read for at most block_size bytes at a time until it returns a count
// <= 0 or larger than asked (the end), and hands every block to consume in
// the order read. True at the end, false when consume refused a block.
// An exception from read reaches the caller once the blocks read before it
// have been consumed; one from consume reaches it at once. read runs on the
// helper thread when ahead is set, consume always on the calling thread; the
// helper is joined before this returns or throws.
bool stream_blocks(const block_reader_t& read, const block_consumer_t& consume,
                   const read_ahead_options_t& options = {});

}  // namespace core::iostreams
