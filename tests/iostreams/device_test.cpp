#include "core/iostreams/container_sink.hpp"
#include "core/iostreams/device.hpp"
#include "tests/support/pe/memory_source.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <ios>
#include <string>
#include <vector>

namespace {

using core::iostreams::callback_device_source_t;
using core::iostreams::make_callback_device;
using core::iostreams::read_exact;
using test_support::pe::memory_source_t;

// A device that answers each read with the next scripted result (a byte
// count, or -1), filling the buffer with 'x'.
callback_device_source_t scripted_device(std::deque<std::int64_t>& script, int& calls)
{
    callback_device_source_t device;
    device.read = [&script, &calls](char* buffer, std::int64_t count) -> std::int64_t {
        ++calls;
        if (script.empty())
            return -1;
        const std::int64_t result = script.front();
        script.pop_front();
        for (std::int64_t i = 0; i < result && i < count; ++i)
            buffer[i] = 'x';
        return result;
    };
    return device;
}

struct read_exact_case_t {
    const char* name;
    std::int64_t count;
    std::deque<std::int64_t> script;
    bool expected;
    int expected_calls;
};

class read_exact_test : public ::testing::TestWithParam<read_exact_case_t> {};

TEST_P(read_exact_test, succeeds_only_when_every_byte_arrived)
{
    const read_exact_case_t& c = GetParam();
    std::deque<std::int64_t> script = c.script;
    int calls = 0;
    callback_device_source_t device = scripted_device(script, calls);
    std::vector<char> buffer(static_cast<std::size_t>(std::max<std::int64_t>(c.count, 1)) + 16);
    EXPECT_EQ(read_exact(device, buffer.data(), c.count), c.expected);
    EXPECT_EQ(calls, c.expected_calls);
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
        EXPECT_EQ(std::string(e.what()).rfind("bad read", 0), 0u) << e.what();
    }
}

TEST(make_callback_device, binds_the_source_by_reference)
{
    memory_source_t source({10, 20, 30, 40});
    callback_device_source_t device = make_callback_device(source);
    callback_device_source_t copy = device;

    EXPECT_EQ(device.size(), 4u);
    EXPECT_EQ(device.seek(2, 0), 2);
    // The copy and the source see the same position: nothing was copied.
    EXPECT_EQ(source.position(), 2);
    char byte = 0;
    EXPECT_EQ(copy.read(&byte, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(byte), 30);
    EXPECT_EQ(source.position(), 3);
    EXPECT_EQ(source.reads, 1);
}

TEST(callback_device, empty_member_raises_bad_function_call)
{
    callback_device_source_t device;
    char byte = 0;
    EXPECT_THROW(device.read(&byte, 1), boost::bad_function_call);
    EXPECT_THROW(read_exact(device, &byte, 1), boost::bad_function_call);
}

template <class Container>
class container_sink_test : public ::testing::Test {};

using sink_containers = ::testing::Types<std::string, std::vector<char>, std::vector<unsigned char>>;
TYPED_TEST_SUITE(container_sink_test, sink_containers);

TYPED_TEST(container_sink_test, appends_bytes_including_zero_and_high_bytes)
{
    TypeParam container;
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
