#include "core/iostreams/read_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using core::iostreams::read_ahead_options_t;
using core::iostreams::stream_blocks;

// A source of `size` patterned bytes that hands out at most `limit` bytes per
// read (0: as many as asked) and throws before the read at `fail_at`.
struct source_t {
    std::size_t size = 0;
    std::int64_t limit = 0;
    std::size_t fail_at = SIZE_MAX;
    std::size_t position = 0;

    std::int64_t read(char* buffer, std::int64_t count)
    {
        if (position >= fail_at)
            throw std::runtime_error("read failed");
        if (position >= size)
            return -1;
        std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(size - position));
        if (limit > 0)
            n = std::min(n, limit);
        if (fail_at != SIZE_MAX)
            n = std::min<std::int64_t>(n, static_cast<std::int64_t>(fail_at - position));
        for (std::int64_t i = 0; i < n; ++i)
            buffer[i] = static_cast<char>((position + static_cast<std::size_t>(i)) * 31 % 251);
        position += static_cast<std::size_t>(n);
        return n;
    }
};

std::string expected_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 % 251);
    return bytes;
}

struct stream_case_t {
    const char* name;
    std::size_t size;
    std::int64_t limit;
    read_ahead_options_t options;
};

void PrintTo(const stream_case_t& c, std::ostream* out) { *out << c.name; }

class stream_blocks_test : public ::testing::TestWithParam<stream_case_t> {};

// Every byte arrives once, in order, whatever the split of reads and blocks;
// no block is larger than asked.
TEST_P(stream_blocks_test, DeliversEveryByteInOrder)
{
    const auto& c = GetParam();
    source_t source{c.size, c.limit};
    std::string got;
    const bool ended = stream_blocks([&](char* b, std::int64_t n) { return source.read(b, n); },
                                     [&](const char* b, std::size_t n) {
                                         EXPECT_LE(n, c.options.block_size);
                                         got.append(b, n);
                                         return true;
                                     },
                                     c.options);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), c.size);
    EXPECT_TRUE(got == expected_bytes(c.size));
}

constexpr read_ahead_options_t ahead{4096, 3, true};
constexpr read_ahead_options_t in_turn{4096, 3, false};

INSTANTIATE_TEST_SUITE_P(splits, stream_blocks_test,
                         ::testing::Values(stream_case_t{"Empty", 0, 0, ahead}, stream_case_t{"OneByte", 1, 0, ahead},
                                           stream_case_t{"ExactBlocks", 4096 * 7, 0, ahead},
                                           stream_case_t{"ManyBlocksRingWraps", 4096 * 100 + 17, 0, ahead},
                                           stream_case_t{"ShortReads", 50000, 1000, ahead},
                                           stream_case_t{"OddShortReads", 50000, 4095, ahead},
                                           stream_case_t{"TwoBuffers", 50000, 0, read_ahead_options_t{1000, 2, true}},
                                           stream_case_t{"InTurn", 50000, 777, in_turn}),
                         [](const auto& test) { return std::string(test.param.name); });

// A failing read reaches the caller after the bytes before it, with the
// helper thread joined; a consumer that refuses a block ends the stream
// without reading the whole source.
TEST(StreamBlocks, ReadFailureComesAfterTheBytesBeforeIt)
{
    for (const bool on : {true, false}) {
        source_t source{100000, 0, 30000};
        std::string got;
        EXPECT_THROW(stream_blocks([&](char* b, std::int64_t n) { return source.read(b, n); },
                                   [&](const char* b, std::size_t n) {
                                       got.append(b, n);
                                       return true;
                                   },
                                   read_ahead_options_t{4096, 4, on}),
                     std::runtime_error);
        EXPECT_TRUE(got == expected_bytes(30000)) << on;
    }
}

TEST(StreamBlocks, RefusedBlockStopsTheStream)
{
    for (const bool on : {true, false}) {
        source_t source{1 << 22};
        int blocks = 0;
        EXPECT_FALSE(stream_blocks([&](char* b, std::int64_t n) { return source.read(b, n); },
                                   [&](const char*, std::size_t) { return ++blocks < 3; },
                                   read_ahead_options_t{4096, 4, on}));
        EXPECT_EQ(blocks, 3);
        // The reader stays within the ring: at most the blocks it holds
        // beyond the ones consumed.
        EXPECT_LE(source.position, 4096u * (3 + 4 + 1));
    }
}

// A consumer that throws leaves at once; the reader is stopped and joined.
TEST(StreamBlocks, ConsumerExceptionPassesThrough)
{
    source_t source{1 << 20};
    EXPECT_THROW(stream_blocks([&](char* b, std::int64_t n) { return source.read(b, n); },
                               [&](const char*, std::size_t) -> bool { throw std::logic_error("stop"); }),
                 std::logic_error);
}

}  // namespace
