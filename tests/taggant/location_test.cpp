// Where the analysis says the taggant lies: the stub, the container and its
// placement, the CMS, and the ranges the two hashes compare. An analyst reads
// these offsets to look at the bytes, so each one is checked against the
// bytes themselves, and the full-file ranges against what the hash must
// cover: every byte up to the file's end but the container, the CheckSum and
// the security entry.

#include "core/analysis/analysis.hpp"
#include "core/pe/layout.hpp"
#include "core/taggant/hash.hpp"
#include "taggant_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using taggant_test::place_t;
using test_support::pe::format_t;

struct location_case_t {
    std::string label;
    format_t format;
    place_t place;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hash_map;
    std::size_t trailing = 0;  // overlay bytes after the container
};

class TaggantLocation : public ::testing::TestWithParam<location_case_t> {
protected:
    const core::analysis::analysis_context_t context_{
        core::analysis::trust_anchors_t{taggant_test::test_roots().signers, taggant_test::test_roots().tsa}, {}};
};

TEST_P(TaggantLocation, OffsetsNameTheBytesAndTheHashesCoverTheRest)
{
    const location_case_t& c = GetParam();
    taggant_test::taggant_recipe_t recipe;
    recipe.format = c.format;
    recipe.place = c.place;
    recipe.hash_map = c.hash_map;
    recipe.trailing.assign(c.trailing, 0x5A);
    const taggant_test::taggant_file_t file = taggant_test::make_taggant_file(recipe);
    const auto& bytes = file.bytes;

    const core::analysis::file_report_t entry = core::analysis::analyze(context_, bytes.data(), bytes.size());
    ASSERT_TRUE(entry.taggant.valid) << entry.taggant.reason;
    ASSERT_TRUE(entry.taggant.location);
    const core::analysis::taggant_location_t& at = *entry.taggant.location;

    // The stub at the entry point jumps over the container offset it holds.
    ASSERT_LT(at.stub_offset + 10, bytes.size());
    EXPECT_EQ(bytes[at.stub_offset], 0xEB);
    EXPECT_EQ(bytes[at.stub_offset + 1], 0x08);
    EXPECT_EQ(core::pe::layout::load_u64(bytes.data(), at.stub_offset + 2), file.container);

    EXPECT_EQ(at.container_offset, file.container);
    EXPECT_EQ(at.container_length, file.length);
    EXPECT_EQ(at.in_overlay, c.place == place_t::overlay);
    EXPECT_EQ(at.cms_offset, file.cms());
    EXPECT_EQ(at.cms_length, file.cms_length);

    // Ascending, disjoint, and together with the left-out places exactly
    // [0, file size).
    ASSERT_TRUE(at.full_file_hash_ranges);
    taggant_test::analysis_t analysis(bytes);
    const core::taggant::file_layout_t layout = core::taggant::file_layout(analysis.image());
    core::taggant::range_set_t seen;
    std::uint64_t previous_end = 0;
    for (const auto& range : *at.full_file_hash_ranges) {
        EXPECT_GT(range.length, 0u);
        EXPECT_TRUE(range.offset == 0 || range.offset > previous_end);
        previous_end = range.offset + range.length;
        core::taggant::add_range(seen, range.offset, previous_end);
    }
    core::taggant::add_range(seen, file.container, file.container + file.length);
    core::taggant::add_range(seen, layout.checksum_offset, layout.checksum_offset + 4);
    core::taggant::add_range(seen, layout.data_directory_offset + 32, layout.data_directory_offset + 40);
    EXPECT_EQ(core::taggant::to_pairs(seen), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, bytes.size()}}));

    if (c.hash_map.empty()) {
        EXPECT_FALSE(at.hash_map_ranges);
    } else {
        ASSERT_TRUE(at.hash_map_ranges);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
        for (const auto& range : *at.hash_map_ranges)
            listed.emplace_back(range.offset, range.length);
        EXPECT_EQ(listed, c.hash_map);
    }
}

const location_case_t location_cases[] = {
    {"OverlayPe32", format_t::pe32, place_t::overlay, {}},
    {"OverlayPe32Plus", format_t::pe32plus, place_t::overlay, {}},
    {"SectionPe32", format_t::pe32, place_t::section, {}},
    {"SectionPe32Plus", format_t::pe32plus, place_t::section, {}},
    {"HashMapOfTwoRanges", format_t::pe32, place_t::overlay, {{0, 0x40}, {0x200, 0x100}}},
    {"OverlayBytesAfterTheContainer", format_t::pe32, place_t::overlay, {}, 300},
    {"SectionWithOverlayAfterIt", format_t::pe32plus, place_t::section, {{0x80, 0x18}}, 64},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TaggantLocation, ::testing::ValuesIn(location_cases),
                         [](const ::testing::TestParamInfo<location_case_t>& row) { return row.param.label; });

TEST(TaggantLocationOfABrokenTaggant, StubAndContainerStayWhenTheBlobIsTooShortForRecords)
{
    // A CMS over a few bytes only: the taggant is there and INVALID, and its
    // place is still told; there are no records to take ranges from.
    taggant_test::taggant_file_t file = taggant_test::make_taggant_file();
    taggant_test::seal(file.bytes, file.container, file.length, taggant_test::bytes_t(16, 0));
    const core::analysis::analysis_context_t context{
        core::analysis::trust_anchors_t{taggant_test::test_roots().signers, taggant_test::test_roots().tsa}, {}};
    const auto entry = core::analysis::analyze(context, file.bytes.data(), file.bytes.size());
    ASSERT_TRUE(entry.has_taggant);
    EXPECT_FALSE(entry.taggant.valid);
    ASSERT_TRUE(entry.taggant.location);
    EXPECT_EQ(entry.taggant.location->container_offset, file.container);
    EXPECT_FALSE(entry.taggant.location->full_file_hash_ranges);
    EXPECT_FALSE(entry.taggant.location->hash_map_ranges);
}

}  // namespace
