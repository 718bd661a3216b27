/*
 * Checks reads, seeks, sizes and construction of a window laid over part of a device. The device
 * runs on an in-memory source in which each byte's value equals its offset, so a byte read through
 * a window tells which device offset it came from. The tests share a fixture that builds the
 * source and device, and construct their own windows over it. The source's position and its read
 * and seek counters then show what reached the device, which the returned values alone would not
 * reveal.
 */
#include "core/iostreams/device.hpp"
#include "core/iostreams/restriction.hpp"
#include "tests/support/pe/memory_source.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using core::iostreams::callback_device_source_t;
using core::iostreams::make_callback_device;
using core::iostreams::restriction;
using core::iostreams::seek_origin_t;
using test_support::pe::memory_source_t;
using window_t = restriction<callback_device_source_t>;

// Byte i holds i modulo 256, as the counter is narrowed on each store. The 100 bytes used here
// stay below 128, so they also compare correctly through a signed char.
std::vector<unsigned char> counting_bytes(std::size_t n)
{
    std::vector<unsigned char> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// A device over 100 bytes valued 0..99.
class restriction_test : public ::testing::Test {
protected:
    // Must stay declared before device_, whose initializer uses it: members are initialized in
    // declaration order.
    memory_source_t source_{counting_bytes(100)};
    callback_device_source_t device_ = make_callback_device(source_);
};

// The window reads at its own position: whoever moves the device between
// two of its reads changes nothing for it, and it moves nobody's position.
TEST_F(restriction_test, reads_its_own_position_wherever_the_device_stands)
{
    window_t window(device_, 30, 10);
    char byte = 0;
    ASSERT_EQ(window.read(&byte, 1), 1);
    EXPECT_EQ(byte, 30);
    ASSERT_EQ(device_.seek(77, seek_origin_t::begin), 77);
    ASSERT_EQ(window.read(&byte, 1), 1);
    EXPECT_EQ(byte, 31);
    EXPECT_EQ(source_.position(), 77);
    // At an offset within the window, leaving its position alone.
    char buffer[16] = {};
    // Only 2 of the window's 10 bytes remain from offset 8, so the 16 asked for are cut to 2,
    // starting at device offset 30 + 8 = 38.
    EXPECT_EQ(window.read_at(8, buffer, 16), 2);
    EXPECT_EQ(buffer[0], 38);
    EXPECT_EQ(window.read_at(10, buffer, 1), -1);
    EXPECT_EQ(window.read_at(-1, buffer, 1), -1);
    // The two sequential reads took 30 and 31; getting 32 now proves that none of the read_at
    // calls advanced the window.
    ASSERT_EQ(window.read(&byte, 1), 1);
    EXPECT_EQ(byte, 32);
}

TEST_F(restriction_test, read_is_lowered_to_the_window_and_ends_without_touching_the_device)
{
    window_t window(device_, 90, 6);
    char buffer[16] = {};
    ASSERT_EQ(window.seek(2, seek_origin_t::begin), 2);
    // The window covers 90..95, so 4 bytes remain from position 2, although the device itself goes
    // on to 99.
    EXPECT_EQ(window.read(buffer, 10), 4);
    EXPECT_EQ(buffer[0], 92);
    EXPECT_EQ(buffer[3], 95);
    const int reads = source_.reads;
    EXPECT_EQ(window.read(buffer, 10), -1);
    EXPECT_EQ(source_.reads, reads) << "an exhausted window must not read the device";
}

TEST_F(restriction_test, seek_to_the_exact_end_succeeds_one_further_fails_and_moves_nothing)
{
    window_t window(device_, 20, 10);
    EXPECT_EQ(window.seek(10, seek_origin_t::begin), 10);
    // Leaves the window at 4, the position each refused seek below has to preserve; the final read
    // then yields 20 + 4 = 24.
    EXPECT_EQ(window.seek(4, seek_origin_t::begin), 4);
    const std::int64_t position = source_.position();
    const int seeks = source_.seeks;
    EXPECT_EQ(window.seek(11, seek_origin_t::begin), -1);
    EXPECT_EQ(window.seek(7, seek_origin_t::current), -1);
    EXPECT_EQ(window.seek(1, seek_origin_t::end), -1);
    EXPECT_EQ(window.seek(-1, seek_origin_t::begin), -1);
    // Adding this offset to position 4 would overflow 64 bits, so it has to be refused without
    // wrapping to a position that looks valid.
    EXPECT_EQ(window.seek(std::numeric_limits<std::int64_t>::max(), seek_origin_t::current), -1);
    EXPECT_EQ(source_.position(), position);
    EXPECT_EQ(source_.seeks, seeks);
    char byte = 0;
    ASSERT_EQ(window.read(&byte, 1), 1);
    EXPECT_EQ(byte, 24);
}

struct seek_case_t {
    const char* name;
    std::int64_t length;  // window at offset 20
    std::int64_t offset;
    seek_origin_t origin;
    std::int64_t expected;       // relative to the window
    std::int64_t expected_next;  // the byte the window reads next (-1: none)
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class restriction_seek_test : public restriction_test, public ::testing::WithParamInterface<seek_case_t> {};

TEST_P(restriction_seek_test, lands_where_expected)
{
    const seek_case_t& c = GetParam();
    window_t window(device_, 20, c.length);
    // Starting from 5 gives the current-relative rows their base (5 + 2 = 7) and makes a refused
    // seek visible: the next byte is still 25.
    ASSERT_EQ(window.seek(5, seek_origin_t::begin), 5);
    EXPECT_EQ(window.seek(c.offset, c.origin), c.expected);
    char byte = 0;
    const std::int64_t got = window.read(&byte, 1);
    // The cast keeps a byte from turning negative, so -1 can only mean that no byte was read.
    EXPECT_EQ(got == 1 ? static_cast<unsigned char>(byte) : -1, c.expected_next);
    EXPECT_EQ(source_.seeks, 0) << "the window never moves the device";
}

// An unbounded window takes its end from the device: 100 - 20 = 80, so -10 lands on 70 and reads
// byte 90. Going 5 past that end is accepted and just leaves nothing to read, whereas a bounded
// window refuses it. An offset of -90 gives -10, which is refused even though device offset 10
// exists.
INSTANTIATE_TEST_SUITE_P(
    cases, restriction_seek_test,
    ::testing::Values(seek_case_t{"begin", 10, 3, seek_origin_t::begin, 3, 23},
                      seek_case_t{"current_forward", 10, 2, seek_origin_t::current, 7, 27},
                      seek_case_t{"current_back_to_start", 10, -5, seek_origin_t::current, 0, 20},
                      seek_case_t{"current_before_start", 10, -6, seek_origin_t::current, -1, 25},
                      seek_case_t{"end_bounded", 10, -4, seek_origin_t::end, 6, 26},
                      seek_case_t{"end_unbounded", -1, -10, seek_origin_t::end, 70, 90},
                      seek_case_t{"end_unbounded_past_end", -1, 5, seek_origin_t::end, 85, -1},
                      // Refused seeks keep the window's position: before
                      // its start it would read bytes outside it.
                      seek_case_t{"end_unbounded_before_window", -1, -90, seek_origin_t::end, -1, 25},
                      seek_case_t{"end_unbounded_before_the_device", -1, -200, seek_origin_t::end, -1, 25}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(restriction_test, size_of_bounded_and_unbounded_windows)
{
    EXPECT_EQ(window_t(device_, 20, 10).size(), 10u);
    EXPECT_EQ(window_t(device_, 20, 0).size(), 0u);
    window_t unbounded(device_, 20, -1);
    ASSERT_EQ(unbounded.seek(7, seek_origin_t::begin), 7);
    EXPECT_EQ(unbounded.size(), 80u);
    EXPECT_EQ(source_.seeks, 0) << "size() must not move the device";
    char byte = 0;
    ASSERT_EQ(unbounded.read(&byte, 1), 1);
    // Byte 20 + 7 = 27 shows that size() also left the window's own position alone.
    EXPECT_EQ(byte, 27);
    // A window that starts past the end of the device is empty.
    EXPECT_EQ(window_t(device_, 150, -1).size(), 0u);
}

TEST_F(restriction_test, unbounded_window_reads_to_the_end_of_the_device)
{
    window_t window(device_, 97, -1);
    char buffer[8] = {};
    EXPECT_EQ(window.read(buffer, 8), 3);
    EXPECT_EQ(buffer[2], 99);
    EXPECT_EQ(window.read(buffer, 8), -1);
}

TEST_F(restriction_test, window_as_a_device_composes)
{
    window_t outer(device_, 10, 50);
    // The outer window serves as the source of a second device, so offsets add up: inner position
    // 0 is outer position 5, which is device offset 15.
    callback_device_source_t outer_device = make_callback_device(outer);
    restriction<callback_device_source_t> inner(outer_device, 5, 3);
    char buffer[8] = {};
    EXPECT_EQ(inner.read(buffer, 8), 3);
    EXPECT_EQ(buffer[0], 15);
    EXPECT_EQ(inner.size(), 3u);
}

struct bad_window_case_t {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
};

class restriction_bad_offset_test : public restriction_test, public ::testing::WithParamInterface<bad_window_case_t> {};

TEST_P(restriction_bad_offset_test, throws_bad_offset_and_reads_nothing)
{
    const bad_window_case_t& c = GetParam();
    try {
        window_t window(device_, c.offset, c.length);
        FAIL() << "window accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad offset");
    }
    EXPECT_EQ(source_.reads, 0);
    EXPECT_EQ(source_.seeks, 0);
}

// A length of -1 means unbounded, so -2 is the first negative length to be refused. In the last
// row the offset leaves room for only 5 more before the 64-bit maximum, and the length asks for
// 10.
INSTANTIATE_TEST_SUITE_P(
    cases, restriction_bad_offset_test,
    ::testing::Values(bad_window_case_t{"negative_offset", -1, 10}, bad_window_case_t{"length_below_minus_one", 0, -2},
                      // offset + length does not fit in 64 bits.
                      bad_window_case_t{"end_overflows", std::numeric_limits<std::int64_t>::max() - 5, 10}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
