/*
 * Exercises the set of byte ranges by applying adds and removes in order and comparing the result
 * with the expected sorted, disjoint list. Ranges are half-open, [start, end), over the full
 * unsigned 64-bit space. Two further tests cover the helpers around the set: computing an end
 * without wrapping, and converting to the signed offset and length pairs a range source takes.
 */
#include "core/taggant/ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using core::taggant::range_set_t;
using pairs_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
// The first value whose top bit is set, so it turns negative when converted to a signed 64-bit
// integer.
constexpr std::uint64_t half = std::uint64_t{1} << 63;

// One step of a case. The steps run in the order listed, and a remove affects only what was added
// before it.
struct op_t {
    bool add;  // false: remove
    std::uint64_t start, end;
};

struct range_case_t {
    const char* name;
    std::vector<op_t> ops;
    // Start and end of each range left, in ascending order, not start and length.
    pairs_t expected;
};

class RangeSet : public ::testing::TestWithParam<range_case_t> {};

TEST_P(RangeSet, KeepsDisjointSortedRanges)
{
    range_set_t set;
    for (const op_t& op : GetParam().ops) {
        if (op.add)
            core::taggant::add_range(set, op.start, op.end);
        else
            core::taggant::remove_range(set, op.start, op.end);
    }
    EXPECT_EQ(core::taggant::to_pairs(set), GetParam().expected);
}

// Touching ranges merge, as [0, 16) and [16, 32) do, but one free byte keeps them apart.
// EmptyAddDoesNotBridge adds [10, 10) between [0, 10) and [11, 20): it touches the first range but
// holds no byte, so byte 10 must stay uncovered. A start above the end is treated like an empty
// range for both operations. The last two rows guard against signed comparison and against
// overflow at the top of the space.
INSTANTIATE_TEST_SUITE_P(
    Operations, RangeSet,
    ::testing::Values(
        range_case_t{"DisjointStayApartInOrder", {{true, 20, 30}, {true, 0, 10}}, {{0, 10}, {20, 30}}},
        range_case_t{"OverlapMerges", {{true, 0, 10}, {true, 20, 30}, {true, 5, 25}}, {{0, 30}}},
        range_case_t{"AbuttingMerges", {{true, 16, 32}, {true, 0, 16}}, {{0, 32}}},
        range_case_t{"OneByteGapStaysApart", {{true, 0, 16}, {true, 17, 32}}, {{0, 16}, {17, 32}}},
        range_case_t{"DuplicateIsStoredOnce", {{true, 4, 8}, {true, 4, 8}}, {{4, 8}}},
        range_case_t{"ContainedAddChangesNothing", {{true, 0, 100}, {true, 10, 20}}, {{0, 100}}},
        range_case_t{"CutInTheMiddleSplits", {{true, 0, 30}, {false, 10, 20}}, {{0, 10}, {20, 30}}},
        range_case_t{"CutAcrossTwoRanges", {{true, 0, 10}, {true, 20, 30}, {false, 5, 25}}, {{0, 5}, {25, 30}}},
        range_case_t{"CutAtEdges", {{true, 0, 30}, {false, 0, 4}, {false, 26, 30}}, {{4, 26}}},
        range_case_t{"CutWholeRange", {{true, 10, 20}, {false, 0, 40}}, {}},
        range_case_t{"CutOutsideChangesNothing", {{true, 10, 20}, {false, 20, 40}, {false, 0, 10}}, {{10, 20}}},
        range_case_t{"OverlappingCutsCutOnce", {{true, 0, 40}, {false, 8, 16}, {false, 12, 20}}, {{0, 8}, {20, 40}}},
        range_case_t{"EmptyAddIgnored", {{true, 5, 5}, {true, 9, 3}}, {}},
        range_case_t{"EmptyAddDoesNotBridge", {{true, 0, 10}, {true, 11, 20}, {true, 10, 10}}, {{0, 10}, {11, 20}}},
        range_case_t{"EmptyOrReversedRemoveIgnored", {{true, 0, 10}, {false, 5, 5}, {false, 8, 2}}, {{0, 10}}},
        range_case_t{"TopOfTheOffsetSpace", {{true, max64 - 10, max64}, {true, 0, 1}}, {{0, 1}, {max64 - 10, max64}}},
        range_case_t{"AcrossTheSignBit", {{true, half - 1, half + 1}}, {{half - 1, half + 1}}}),
    [](const ::testing::TestParamInfo<range_case_t>& test) { return std::string(test.param.name); });

TEST(RangeSetEnd, SaturatesInsteadOfWrapping)
{
    EXPECT_EQ(core::taggant::saturating_end(10, 6), 16u);
    EXPECT_EQ(core::taggant::saturating_end(max64 - 5, 5), max64);
    // A plain sum would wrap to 0 here and make the range look reversed, hence empty. The row
    // above lands exactly on the maximum without overflowing.
    EXPECT_EQ(core::taggant::saturating_end(max64 - 5, 6), max64);
    EXPECT_EQ(core::taggant::saturating_end(max64, max64), max64);
}

// The range source takes signed values: what does not fit must reach it as a
// value it refuses (negative) rather than as a small, wrong range.
TEST(RangeSetSource, ConvertsToSignedOffsetAndLength)
{
    range_set_t set;
    core::taggant::add_range(set, 10, 15);
    // An empty add at offset 0 must not come out as a pair of length zero, so two pairs are
    // expected from three adds.
    core::taggant::add_range(set, 0, 0);
    core::taggant::add_range(set, 100, 164);
    EXPECT_EQ(core::taggant::to_source_ranges(set), (std::vector<core::taggant::source_range_t>{{10, 5}, {100, 64}}));

    range_set_t everything;
    // The length 2^64 - 1 has no signed counterpart and becomes -1, while the offset stays 0.
    core::taggant::add_range(everything, 0, max64);
    EXPECT_EQ(core::taggant::to_source_ranges(everything), (std::vector<core::taggant::source_range_t>{{0, -1}}));

    range_set_t high;
    // Here the offset is what does not fit: it becomes negative, while the length of 16 is kept.
    core::taggant::add_range(high, half, half + 16);
    const auto ranges = core::taggant::to_source_ranges(high);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_LT(ranges[0].first, 0);
    EXPECT_EQ(ranges[0].second, 16);
}

}  // namespace
