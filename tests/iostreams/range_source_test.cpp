/*
 * Checks a source that plays chosen windows of a device one after another. The device sits over an
 * in-memory source whose bytes equal their offsets, so the bytes played show where they came from.
 * The table-driven test opens the first range with next_range and then reads until -1; the moves
 * to later ranges happen inside read. Two more tests cover a read before next_range and a range
 * with a negative offset.
 */
#include "core/iostreams/device.hpp"
#include "core/iostreams/range_source.hpp"
#include "tests/support/pe/memory_source.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using core::iostreams::callback_device_source_t;
using core::iostreams::make_callback_device;
using test_support::pe::memory_source_t;
using range_source_t = core::iostreams::detail::range_source_impl_t<callback_device_source_t>;
using ranges_t = std::vector<range_source_t::range_t>;

struct range_case_t {
    const char* name;
    ranges_t ranges;
    std::vector<int> expected;        // the bytes played, each byte's value is its offset
    std::int64_t chunk;               // read size
    std::vector<int> expected_reads;  // the size of each successful read
};

class range_source_test : public ::testing::TestWithParam<range_case_t> {};

TEST_P(range_source_test, plays_the_windows_in_order_one_range_per_read)
{
    const range_case_t& c = GetParam();
    std::vector<unsigned char> bytes(40);
    std::iota(bytes.begin(), bytes.end(), 0);
    memory_source_t source(bytes);
    callback_device_source_t device = make_callback_device(source);

    range_source_t ranges(device, c.ranges);
    // Opens the first range; without this call a read answers -1. The result is ignored because
    // some cases have nothing to play.
    ranges.next_range();
    std::vector<int> played;
    std::vector<int> reads;
    char buffer[64];
    // The bound turns a source that never ends into a failed comparison instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
        const std::int64_t n = ranges.read(buffer, c.chunk);
        if (n == -1)
            break;
        // A returned 0 would be recorded here, so the cases with empty ranges also show that read
        // skips them without reporting 0 bytes.
        reads.push_back(static_cast<int>(n));
        for (std::int64_t i = 0; i < n; ++i)
            played.push_back(static_cast<unsigned char>(buffer[i]));
    }
    EXPECT_EQ(played, c.expected);
    EXPECT_EQ(reads, c.expected_reads);
    EXPECT_EQ(ranges.read(buffer, c.chunk), -1) << "an exhausted source stays exhausted";
}

// A length of -1 runs to the end: {37, -1} over 40 bytes plays 37, 38 and 39.
INSTANTIATE_TEST_SUITE_P(
    cases, range_source_test,
    ::testing::Values(range_case_t{"empty_then_five", {{0, 0}, {10, 5}}, {10, 11, 12, 13, 14}, 64, {5}},
                      range_case_t{"no_range_mixes_with_the_next", {{0, 2}, {30, 2}}, {0, 1, 30, 31}, 64, {2, 2}},
                      range_case_t{"small_reads", {{5, 3}}, {5, 6, 7}, 2, {2, 1}},
                      range_case_t{"to_the_end", {{37, -1}}, {37, 38, 39}, 64, {3}},
                      range_case_t{"past_the_end", {{38, 10}}, {38, 39}, 64, {2}},
                      range_case_t{"only_empty", {{3, 0}, {7, 0}}, {}, 64, {}},
                      range_case_t{"no_ranges", {}, {}, 64, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(range_source, read_before_next_range_returns_end)
{
    memory_source_t source({1, 2, 3});
    callback_device_source_t device = make_callback_device(source);
    const ranges_t list{{0, 3}};
    range_source_t ranges(device, list);
    char buffer[4];
    EXPECT_EQ(ranges.read(buffer, 4), -1);
    EXPECT_EQ(source.reads, 0);
}

TEST(range_source, bad_range_throws_bad_offset_when_opened)
{
    memory_source_t source({1, 2, 3});
    callback_device_source_t device = make_callback_device(source);
    const ranges_t list{{0, 1}, {-4, 2}};
    range_source_t ranges(device, list);
    ASSERT_TRUE(ranges.next_range());
    char buffer[4];
    ASSERT_EQ(ranges.read(buffer, 4), 1);
    try {
        // The first range has no bytes left, so this read moves on to {-4, 2} and throws; neither
        // the constructor nor the first next_range rejected it.
        ranges.read(buffer, 4);
        FAIL() << "negative offset accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad offset");
    }
}

}  // namespace
