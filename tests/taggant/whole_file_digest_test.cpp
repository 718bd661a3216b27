// SPDX-License-Identifier: Apache-2.0
// The whole-file SHA-256 of the JSON lines: every byte once, from the first,
// whatever the device's position and read sizes, and never the digest of
// part of a file passed off as the file's.

#include "core/taggant/hash.hpp"

#include "memory_device.hpp"
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>

namespace {

using core::taggant::hash_block_size;
using taggant_test::memory_source_t;

struct digest_case_t {
    const char* name;
    std::size_t size;
    std::int64_t read_limit;      // bytes per read at most; 0: no limit
    std::int64_t start_position;  // where the device stands before the call
};

class whole_file_digest_t : public ::testing::TestWithParam<digest_case_t> {};

TEST_P(whole_file_digest_t, equals_the_digest_of_every_byte)
{
    const digest_case_t& c = GetParam();
    const std::string data = taggant_test::pattern(c.size, 7);
    memory_source_t source(data);
    source.set_read_limit(c.read_limit);
    source.seek(c.start_position, core::iostreams::seek_origin_t::begin);
    auto device = core::iostreams::make_callback_device(source);
    const auto digest = core::taggant::whole_file_digest(device);
    ASSERT_TRUE(digest);
    EXPECT_EQ(std::string(digest->begin(), digest->end()), taggant_test::sha256(data));
}

INSTANTIATE_TEST_SUITE_P(sizes, whole_file_digest_t,
                         ::testing::Values(digest_case_t{"empty", 0, 0, 0}, digest_case_t{"one_byte", 1, 0, 0},
                                           digest_case_t{"block_less_one", hash_block_size - 1, 0, 0},
                                           digest_case_t{"one_block", hash_block_size, 0, 0},
                                           digest_case_t{"block_and_one", hash_block_size + 1, 0, 0},
                                           digest_case_t{"short_reads", 3 * hash_block_size + 7, 1000, 0},
                                           digest_case_t{"device_left_at_the_end", 5000, 0, 5000},
                                           digest_case_t{"device_left_in_the_middle", hash_block_size + 9, 0, 100}),
                         [](const ::testing::TestParamInfo<digest_case_t>& test) {
                             return std::string(test.param.name);
                         });

// A file that cannot be read whole, or that is longer or shorter than its
// size said, fails as a read failure.
TEST(whole_file_digest, throws_when_the_bytes_do_not_match_the_size)
{
    struct row_t {
        const char* name;
        std::int64_t failure_offset;   // -1: none
        std::int64_t size_difference;  // what the device claims less the real size
    };
    const std::size_t size = 2 * hash_block_size + 5;
    for (const row_t& row : {row_t{"read fails in the middle", static_cast<std::int64_t>(hash_block_size) + 3, 0},
                             row_t{"read fails at the first byte", 0, 0}, row_t{"file shorter than said", -1, 1},
                             row_t{"file longer than said", -1, -1}}) {
        SCOPED_TRACE(row.name);
        memory_source_t source(taggant_test::pattern(size, 3));
        source.set_failure_offset(row.failure_offset);
        auto device = core::iostreams::make_callback_device(source);
        device.size = [&] { return static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + row.size_difference); };
        EXPECT_THROW(core::taggant::whole_file_digest(device), std::ios_base::failure);
    }
}

}  // namespace
