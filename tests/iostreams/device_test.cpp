/*
 * Checks the read loops of the device layer, the binding of a source to a device, and a sink that
 * appends to containers. The loops run against a fake device that answers from a script, so short
 * reads, ends and broken counts can be staged; the script, call counter and offset list live in
 * the test and are shared with the device's callbacks. Binding is checked against an in-memory
 * source whose position and read count show which calls reached it. The remaining tests cover the
 * read failure exception, empty callbacks and the sink.
 */
#include "core/iostreams/container_sink.hpp"
#include "core/iostreams/device.hpp"
#include "tests/support/pe/memory_source.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace {

using core::iostreams::callback_device_source_t;
using core::iostreams::make_callback_device;
using core::iostreams::read_exact;
using core::iostreams::read_exact_at;
using core::iostreams::seek_origin_t;
using test_support::pe::memory_source_t;

// A device that answers each read, at the position or at an offset, with
// the next scripted result (a byte count, or -1), filling the buffer with
// 'x'. Reads at an offset record where they asked.
callback_device_source_t scripted_device(std::deque<std::int64_t>& script, int& calls,
                                         std::vector<std::int64_t>& offsets)
{
    // The callbacks hold references to the caller's script, counter and offsets, so these three
    // must outlive the device and its copies.
    callback_device_source_t device;
    device.read = [&script, &calls](char* buffer, std::int64_t count) -> std::int64_t {
        ++calls;
        if (script.empty())
            return -1;
        const std::int64_t result = script.front();
        script.pop_front();
        // Stops at count even when the script claims more: with result 5 and count 4, four bytes
        // are written and 5 is returned, so an overlong answer does not overrun the buffer. For -1
        // the loop does not run.
        for (std::int64_t i = 0; i < result && i < count; ++i)
            buffer[i] = 'x';
        return result;
    };
    // Holds its own copy of read, taken here, but that copy refers to the same script and counter,
    // so calls counts reads of both kinds.
    device.read_at = [read = device.read, &offsets](std::int64_t offset, char* buffer, std::int64_t count) {
        offsets.push_back(offset);
        return read(buffer, count);
    };
    return device;
}

struct read_exact_case_t {
    const char* name;
    std::int64_t count;
    // What the device answers to successive reads; {3, 1, 4} fills a count of 8 in three calls.
    std::deque<std::int64_t> script;
    bool expected;
    int expected_calls;
};

class read_exact_test : public ::testing::TestWithParam<read_exact_case_t> {};

// Both loops, at the position and at an offset, keep the same contract; the
// one at an offset asks each time where the bytes so far end.
TEST_P(read_exact_test, succeeds_only_when_every_byte_arrived)
{
    const read_exact_case_t& c = GetParam();
    // Counts of 0 and -1 are raised to 1 before the cast, as -1 would wrap to a huge unsigned
    // value; both give 17 bytes.
    std::vector<char> buffer(static_cast<std::size_t>(std::max<std::int64_t>(c.count, 1)) + 16);
    for (const bool at_offset : {false, true}) {
        SCOPED_TRACE(at_offset ? "read_exact_at" : "read_exact");
        // The device pops from its script, so each pass takes a fresh copy; c.script stays whole
        // for the offset sums below.
        std::deque<std::int64_t> script = c.script;
        int calls = 0;
        std::vector<std::int64_t> offsets;
        callback_device_source_t device = scripted_device(script, calls, offsets);
        const std::uint64_t start = 100;
        EXPECT_EQ(at_offset ? read_exact_at(device, start, buffer.data(), c.count)
                            : read_exact(device, buffer.data(), c.count),
                  c.expected);
        EXPECT_EQ(calls, c.expected_calls);
        if (!at_offset)
            continue;
        auto expected_offset = static_cast<std::int64_t>(start);
        // Stops here on a mismatch, since i also indexes c.script, which has at least
        // expected_calls entries in the cases below.
        ASSERT_EQ(offsets.size(), static_cast<std::size_t>(c.expected_calls));
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_EQ(offsets[i], expected_offset) << "read " << i;
            // With start 100 and script {3, 1, 4} the offsets are 100, 103 and 104. A final -1 is
            // added too, but after the last comparison.
            expected_offset += c.script[i];
        }
    }
}

// An end past the int64 range has no place on a device: refused unread.
TEST(read_exact_at, end_past_the_int64_range_reads_nothing)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The first offset does not fit in int64 by itself; the other two fit, but their ends, max + 2
    // and max + 5, do not.
    for (const auto& [offset, count] : {std::pair<std::uint64_t, std::int64_t>{max + 1, 1}, {max, 2}, {max - 3, 8}}) {
        std::deque<std::int64_t> script = {8};
        int calls = 0;
        std::vector<std::int64_t> offsets;
        callback_device_source_t device = scripted_device(script, calls, offsets);
        char buffer[8] = {};
        EXPECT_FALSE(read_exact_at(device, offset, buffer, count)) << offset;
        EXPECT_EQ(calls, 0) << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, read_exact_test,
                         ::testing::Values(read_exact_case_t{"one_read", 8, {8}, true, 1},
                                           read_exact_case_t{"pieces", 8, {3, 1, 4}, true, 3},
                                           read_exact_case_t{"end_before_count", 8, {3, -1}, false, 2},
                                           read_exact_case_t{"immediate_end", 8, {-1}, false, 1},
                                           // A device that reports 0 bytes never makes progress: stop, do not spin.
                                           read_exact_case_t{"zero_is_failure", 8, {0, 8}, false, 1},
                                           // More than asked for is a broken device, not success.
                                           read_exact_case_t{"overlong_is_failure", 4, {5}, false, 1},
                                           read_exact_case_t{"zero_count_reads_nothing", 0, {}, true, 0},
                                           read_exact_case_t{"negative_count", -1, {}, false, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(read_exact, reads_the_bytes_in_order)
{
    memory_source_t source({1, 2, 3, 4, 5});
    callback_device_source_t device = make_callback_device(source);
    unsigned char buffer[3] = {};
    ASSERT_TRUE(read_exact(device, buffer, 3));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    // Reads on from position 3, so the buffer starts with 4 and 5; the source is then at its end
    // and one more byte fails.
    ASSERT_TRUE(read_exact(device, buffer, 2));
    EXPECT_EQ(buffer[1], 5);
    EXPECT_FALSE(read_exact(device, buffer, 1));
}

TEST(throw_read_failure, raises_bad_read_in_the_iostream_category)
{
    try {
        core::iostreams::throw_read_failure();
        FAIL() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::io_errc::stream));
        // Compares just the start, because the standard library may append the error code's text
        // to the message.
        EXPECT_EQ(std::string(e.what()).rfind("bad read", 0), 0u) << e.what();
    }
}

TEST(make_callback_device, binds_the_source_by_reference)
{
    memory_source_t source({10, 20, 30, 40});
    callback_device_source_t device = make_callback_device(source);
    callback_device_source_t copy = device;

    EXPECT_EQ(device.size(), 4u);
    EXPECT_EQ(device.seek(2, seek_origin_t::begin), 2);
    // The copy and the source see the same position: nothing was copied.
    EXPECT_EQ(source.position(), 2);
    char byte = 0;
    EXPECT_EQ(copy.read(&byte, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(byte), 30);
    EXPECT_EQ(source.position(), 3);
    EXPECT_EQ(source.reads, 1);
    // A read at an offset, through either copy, goes to the same source and
    // leaves its position where it was.
    EXPECT_EQ(copy.read_at(0, &byte, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(byte), 10);
    EXPECT_EQ(source.position(), 3);
    EXPECT_EQ(source.reads, 2);
}

TEST(callback_device, empty_member_raises_bad_function_call)
{
    // No callback is set. The exception of the empty std::function passes through both loops
    // instead of becoming a false result.
    callback_device_source_t device;
    char byte = 0;
    EXPECT_THROW(device.read(&byte, 1), std::bad_function_call);
    EXPECT_THROW(read_exact(device, &byte, 1), std::bad_function_call);
    EXPECT_THROW(read_exact_at(device, 0, &byte, 1), std::bad_function_call);
}

template <class Container>
class container_sink_test : public ::testing::Test {};

using sink_containers = ::testing::Types<std::string, std::vector<char>, std::vector<unsigned char>>;
TYPED_TEST_SUITE(container_sink_test, sink_containers);

TYPED_TEST(container_sink_test, appends_bytes_including_zero_and_high_bytes)
{
    TypeParam container;
    // The byte already present must survive: three appended bytes make a size of 4 and land at
    // indexes 1 to 3.
    container.push_back(static_cast<typename TypeParam::value_type>('a'));
    core::iostreams::container_sink<TypeParam> sink(container);
    const char data[] = {'\0', '\xff', 'z'};
    EXPECT_EQ(sink.write(data, 3), 3);
    EXPECT_EQ(sink.write(data, 0), 0);
    EXPECT_EQ(sink.write(data, -5), 0);
    ASSERT_EQ(container.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(container[1]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(container[2]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(container[3]), 'z');
}

}  // namespace
