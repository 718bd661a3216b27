/*
 * Checks the byte layout of the taggant records and container in both directions, encoding and
 * parsing. Encoder results are flattened to plain byte vectors and compared whole, one table row
 * per record, so a wrong size fails as well as a wrong byte. The container tests cover framing and
 * the largest CMS that fits, and the blob tests check that parsing hands back views into the
 * caller's buffer at fixed offsets. The tests share no state.
 */
#include "core/taggant/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The encoders against byte strings written out by hand, so that a wrong
// offset or width in the shared layout shows here and not only as a
// mismatch between a writer and a reader that both use it.

namespace {

namespace format = core::taggant::format;

using bytes_t = std::vector<unsigned char>;

// Brings encoder results of different sizes to one type, so a single table and one equality check
// serve them all.
template <class Array>
bytes_t to_bytes(const Array& a)
{
    return bytes_t(a.begin(), a.end());
}

format::sha256_bytes_t filled(unsigned char value)
{
    format::sha256_bytes_t digest{};
    digest.fill(value);
    return digest;
}

// Parentheses matter here: with braces the vector would hold the two values count and value
// instead of a run.
bytes_t repeat(std::size_t count, unsigned char value) { return bytes_t(count, value); }

// Each braced group becomes its own vector and the parts are joined in order, which lets an
// expected record mix literal fields with digest runs.
bytes_t concat(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const bytes_t& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct encoding_case_t {
    // Becomes part of the test name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    bytes_t encoded;
    bytes_t expected;
};

class encoding_test : public ::testing::TestWithParam<encoding_case_t> {};

TEST_P(encoding_test, matches_the_bytes_written_out) { EXPECT_EQ(GetParam().encoded, GetParam().expected); }

// Multi-byte inputs mostly use a different value in each byte, so swapped bytes or fields show up.
// The sizes in the expected records add up: 38 is a 6-byte header plus a 32-byte digest, 46 adds
// an 8-byte end offset, and 42 is header, digest and two 2-byte fields.
INSTANTIATE_TEST_SUITE_P(
    records, encoding_test,
    ::testing::Values(
        encoding_case_t{"Stub",
                        to_bytes(format::encode_stub(0x0102030405060708)),
                        {0xEB, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        encoding_case_t{
            "PackerFields",
            to_bytes(format::encode_packer_fields(0x0190, {0xA1B2C3D4, 0x0102, 0x0304, 0x0506, 0x0708})),
            {0x90, 0x01, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}},
        encoding_case_t{"FullFileHashRecord",
                        to_bytes(format::encode_full_file_hash_record(filled(0x11), filled(0x22), 0x1122334455667788)),
                        concat({{38, 0, 0, 0, 1, 0},
                                repeat(32, 0x11),
                                {46, 0, 1, 0, 1, 0},
                                repeat(32, 0x22),
                                {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}})},
        encoding_case_t{"HashMapRecord", to_bytes(format::encode_hash_map_record(filled(0x33), 3, 0x90)),
                        concat({{42, 0, 2, 0, 1, 0}, repeat(32, 0x33), {3, 0, 0x90, 0}})},
        // No entries: the record a blob without a hash map holds.
        encoding_case_t{"HashMapRecordWithoutEntries", to_bytes(format::encode_hash_map_record(filled(0x33), 0, 0x90)),
                        repeat(42, 0)},
        encoding_case_t{"HashMapEntry",
                        to_bytes(format::encode_hash_map_entry(0x0807060504030201, 0x10)),
                        {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& row) { return row.param.name; });

TEST(container_encoding, frames_the_cms_with_zero_padding)
{
    const bytes_t cms{0xAA, 0xBB, 0xCC};
    const bytes_t container = format::encode_container(cms, 0x2000);
    // Must stop the test on a short result, since the checks below step 17 bytes in from the front
    // and 4 back from the end.
    ASSERT_EQ(container.size(), 0x2000u);
    const bytes_t header{'T', 'A', 'G', 'G', 0x00, 0x20, 0, 0, 3, 0, 0, 0, 1, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), container.begin()));
    // The CMS ends at 14 + 3 = 17, so this covers the 8171 bytes up to the footer mark, including
    // the two directly before it.
    EXPECT_TRUE(std::all_of(container.begin() + 17, container.end() - 4, [](unsigned char b) { return b == 0; }));
    const bytes_t footer{'A', 'N', 'T', 'S'};
    EXPECT_TRUE(std::equal(footer.begin(), footer.end(), container.end() - 4));
}

TEST(container_encoding, refuses_a_cms_that_does_not_fit)
{
    // Exactly L - 20 bytes fit (no padding: a container the locator refuses,
    // which tests build on purpose); one more does not.
    EXPECT_EQ(format::encode_container(bytes_t(0x2000 - 20, 0xAA), 0x2000).size(), 0x2000u);
    // 8173 CMS bytes plus 20 of framing make 8193, one more than the 8192 available.
    EXPECT_THROW(format::encode_container(bytes_t(0x2000 - 19, 0xAA), 0x2000), std::length_error);
    // Even an empty CMS needs the 20 bytes of framing; an unsigned 19 - 20 would wrap to a huge
    // limit, so the length has to be checked first.
    EXPECT_THROW(format::encode_container({}, 19), std::length_error);
}

TEST(blob_parsing, reads_the_packer_fields_and_places_the_records)
{
    bytes_t content(150, 0);
    const auto fields = format::encode_packer_fields(150, {7, 1, 2, 3, 4});
    std::copy(fields.begin(), fields.end(), content.begin());
    content[16] = 0x5A;   // first byte of the full-file hash record
    content[100] = 0xA5;  // first byte of the hash-map record

    const auto blob = format::parse_blob(content);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->length, 150);
    EXPECT_EQ(blob->packer.id, 7u);
    EXPECT_EQ(blob->packer.version_major, 1);
    EXPECT_EQ(blob->packer.version_minor, 2);
    EXPECT_EQ(blob->packer.version_build, 3);
    EXPECT_EQ(blob->packer.reserved, 4);
    // Comparing addresses, not contents, shows that the record is a view: content must outlive
    // blob. The second record follows at 16 + 84 = 100.
    EXPECT_EQ(blob->full_file_hash_record.data, content.data() + 16);
    EXPECT_EQ(blob->full_file_hash_record.size, 84u);
    EXPECT_EQ(*blob->full_file_hash_record.data, 0x5A);
    EXPECT_EQ(blob->hash_map_record.data, content.data() + 100);
    EXPECT_EQ(blob->hash_map_record.size, 42u);
    EXPECT_EQ(blob->bytes.size, content.size());
}

TEST(blob_parsing, refuses_content_shorter_than_the_fixed_part)
{
    EXPECT_FALSE(format::parse_blob(bytes_t(143, 0)));
    // Accepted although the stored length field is 0, so the size of the content decides here, not
    // that field.
    EXPECT_TRUE(format::parse_blob(bytes_t(144, 0)));
    EXPECT_FALSE(format::parse_blob(format::byte_view_t{nullptr, 0}));
}

}  // namespace
