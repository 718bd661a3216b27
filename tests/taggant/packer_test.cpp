/*
 * Checks how a certificate's common name is turned into a packer name, and how the packer's id and
 * version are decoded from the start of a blob. The name lookup is tested row by row and then from
 * several threads at once; the decoding is tested on a hand-made blob and on one that is a byte
 * too short.
 */
#include "core/taggant/packer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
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
    EXPECT_EQ(core::taggant::packer_name(GetParam().common_name), GetParam().expected);
}

// The rows after the five keys are near misses: a change of case, a space at either end, a
// shortened key or a result used as a key must give Unknown. In the EmbeddedNul row the explicit
// length 17 keeps the NUL after the 16 characters. A comparison that stopped at the NUL would
// wrongly answer Warderly.
INSTANTIATE_TEST_SUITE_P(
    Table, PackerName,
    ::testing::Values(packer_case_t{"Row1", "VELDRA TECHNOLOGIES CA", "Kryzon"},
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
    [](const ::testing::TestParamInfo<packer_case_t>& test) { return std::string(test.param.name); });

// The table is built behind a once-flag: first lookups racing from several
// threads must all see the complete table.
TEST(PackerNameOnce, ConcurrentFirstLookupsAgree)
{
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates, which is why no lock is needed.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = core::taggant::packer_name("Halvane Software"); });
    // Joining makes the results visible to this thread and must come before they are read.
    for (std::thread& t : threads)
        t.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, "Warderly");
}

// The packer fields are read little-endian from fixed offsets of the blob;
// version 1.2.3 is stored as 01 00 02 00 03 00 at offsets 8 to 13.
TEST(PackerFields, LittleEndianAtFixedOffsets)
{
    std::vector<unsigned char> blob(144, 0);
    // Bytes 78 56 34 12 at offset 4 give the id 0x12345678, and FF 00 at offset 14 gives 255.
    const unsigned char head[] = {0x90, 0x00, 0xAA, 0xBB, 0x78, 0x56, 0x34, 0x12,
                                  0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0xFF, 0x00};
    std::copy(std::begin(head), std::end(head), blob.begin());
    const core::taggant::packer_fields_t fields = core::taggant::read_packer_fields(blob);
    EXPECT_EQ(fields.id, 0x12345678u);
    EXPECT_EQ(fields.version_major, 1);
    EXPECT_EQ(fields.version_minor, 2);
    EXPECT_EQ(fields.version_build, 3);
    EXPECT_EQ(fields.reserved, 255);

    // The fields end at offset 16, yet a blob of 143 bytes is refused: the whole 144-byte prefix
    // must be present.
    blob.resize(143);
    EXPECT_THROW(core::taggant::read_packer_fields(blob), std::out_of_range);
}

}  // namespace
