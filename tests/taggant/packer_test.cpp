#include "core/pe/taggant_packer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct packer_case_t {
    const char* name;
    std::string common_name;
    std::string expected;
};

class PackerName : public ::testing::TestWithParam<packer_case_t> {};

TEST_P(PackerName, ExactByteMatchOrUnknown)
{
    EXPECT_EQ(core::pe::packer_name(GetParam().common_name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackerName,
    ::testing::Values(
        packer_case_t{"Row1", "VELDRA TECHNOLOGIES CA", "Kryzon"},
        packer_case_t{"Row2", "Quillon Software CA", "Quillon"},
        packer_case_t{"Row3", "Halvane Software", "Warderly"},
        packer_case_t{"Row4", "Zintara Protector CA", "Zintara Protector"},
        packer_case_t{"Row5", "Tervolt Information Technology Co. Ltd. CA", "Brastion"},
        packer_case_t{"LowerCaseKey", "quillon software ca", "Unknown"},
        packer_case_t{"TrailingSpace", "Zintara Protector CA ", "Unknown"},
        packer_case_t{"LeadingSpace", " Halvane Software", "Unknown"},
        packer_case_t{"PackerNameIsNotAKey", "Zintara Protector", "Unknown"},
        packer_case_t{"PrefixOfKey", "VELDRA TECHNOLOGIES", "Unknown"},
        packer_case_t{"EmbeddedNul", std::string("Halvane Software\0", 17), "Unknown"},
        packer_case_t{"Empty", "", "Unknown"}),
    [](const ::testing::TestParamInfo<packer_case_t>& info) { return std::string(info.param.name); });

// The table is built behind a once-flag: first lookups racing from several
// threads must all see the complete table.
TEST(PackerNameOnce, ConcurrentFirstLookupsAgree)
{
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = core::pe::packer_name("Halvane Software"); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, "Warderly");
}

}  // namespace
