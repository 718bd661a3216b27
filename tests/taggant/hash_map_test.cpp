/*
 * Checks verify_hash_map against a hash computed independently from the same bytes. Each table row
 * gives the entries to write into a blob and, separately, the spans a signer would have hashed;
 * make_blob turns the row into bytes, and the parameterized test runs the verifier on them through
 * a callback device. The expected result has three states, since a table without entries gives no
 * verdict instead of a mismatch. Two separate tests follow for an offset too large for a signed
 * value and for an entry count larger than the table.
 */
#include "core/taggant/hash.hpp"

#include "memory_device.hpp"
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace taggant_test;
using core::taggant::byte_view_t;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t file_size = 512;

// A table entry holds an offset and a length, while span_t holds a start and an end, so entry {16,
// 32} corresponds to span {16, 48}.
struct entry_t {
    std::uint64_t offset, length;
};

struct map_case_t {
    const char* name;
    std::vector<entry_t> entries;  // the table as written in the blob
    std::vector<span_t> hashed;    // what the signer hashed, in order
    std::uint16_t length = 42, type = 2, version = 1;
    int table_shift = 0;  // added to the table offset (144, right after the fixed part)
    std::size_t cut = 0;  // bytes cut from the end of the blob
    // True for a match, false for a wrong digest or a malformed record or table, empty when the
    // table has no entries.
    std::optional<bool> expected;
};

// The views point into the string held here, so the blob_t has to outlive them. The record view
// covers bytes 100 to 141: three 16-bit header values, the 32-byte digest, the entry count and the
// table offset.
struct blob_t {
    std::string bytes;
    byte_view_t record() const { return {taggant_test::bytes(bytes) + 100, 42}; }
    byte_view_t whole() const { return {taggant_test::bytes(bytes), bytes.size()}; }
};

// Builds a 144-byte fixed part followed by 16 bytes per entry. The digest comes from c.hashed and
// not from c.entries, which lets a row state what the verifier should make of unordered,
// overlapping or oversized entries.
blob_t make_blob(const std::string& file, const map_case_t& c)
{
    std::string blob(144, '\0');
    put16(blob, 0, 144);
    put16(blob, 100, c.length);
    put16(blob, 102, c.type);
    put16(blob, 104, c.version);
    std::string signed_bytes;
    for (const span_t& s : c.hashed)
        signed_bytes += collect(file, s.start, s.end);
    // The digest is 32 raw bytes, so the replacement keeps the blob's size and the count and table
    // offset stay at 138 and 140.
    blob.replace(106, 32, sha256(signed_bytes));
    put16(blob, 138, static_cast<std::uint16_t>(c.entries.size()));
    put16(blob, 140, static_cast<std::uint16_t>(144 + c.table_shift));
    for (const entry_t& e : c.entries) {
        std::string entry(16, '\0');
        put64(entry, 0, e.offset);
        put64(entry, 8, e.length);
        blob += entry;
    }
    // Cutting comes last, so the stored count still promises the full table. With two entries and
    // a cut of 1 the blob has 175 bytes, but the table needs 176.
    blob.resize(blob.size() - c.cut);
    return {blob};
}

class HashMap : public ::testing::TestWithParam<map_case_t> {};

TEST_P(HashMap, MatchesWhatTheSignerHashed)
{
    const map_case_t& c = GetParam();
    memory_source_t source(pattern(file_size, 3));
    const blob_t blob = make_blob(source.data(), c);
    auto device = core::iostreams::make_callback_device(source);
    // Compares optionals, so an absent verdict does not pass for false.
    EXPECT_EQ(core::taggant::verify_hash_map(device, blob.record(), blob.whole()), c.expected);
}

const std::optional<bool> absent = std::nullopt;

// Leaves the header at its valid defaults (42, 2, 1) with no shift or cut; with_header and
// with_table change those on a copy.
map_case_t row(const char* name, std::vector<entry_t> entries, std::vector<span_t> hashed, std::optional<bool> expected)
{
    map_case_t c;
    c.name = name;
    c.entries = std::move(entries);
    c.hashed = std::move(hashed);
    c.expected = expected;
    return c;
}

map_case_t with_header(map_case_t c, std::uint16_t length, std::uint16_t type, std::uint16_t version)
{
    c.length = length;
    c.type = type;
    c.version = version;
    return c;
}

map_case_t with_table(map_case_t c, int shift, std::size_t cut)
{
    c.table_shift = shift;
    c.cut = cut;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Record, HashMap,
    ::testing::Values(row("OneEntry", {{16, 32}}, {{16, 48}}, true),
                      row("OneByteMoreSigned", {{16, 32}}, {{16, 49}}, false),
                      with_header(row("NoEntriesWhateverTheHeader", {}, {{0, 1}}, absent), 7, 7, 7),
                      with_header(row("Length41", {{16, 32}}, {{16, 48}}, false), 41, 2, 1),
                      with_header(row("Type1", {{16, 32}}, {{16, 48}}, false), 42, 1, 1),
                      with_header(row("Version2", {{16, 32}}, {{16, 48}}, false), 42, 2, 2),
                      // 144 + 16 = the blob size: the table would start at the end.
                      with_table(row("TableAtBlobEnd", {{0, 8}}, {{0, 8}}, false), 16, 0),
                      with_table(row("LastEntryOneBytePastBlob", {{0, 8}, {8, 8}}, {{0, 16}}, false), 0, 1),
                      with_table(row("TableEndsAtBlobEnd", {{0, 8}, {8, 8}}, {{0, 16}}, true), 0, 0)),
    [](const ::testing::TestParamInfo<map_case_t>& test) { return std::string(test.param.name); });

// Entries count as a set of file ranges: sorted, merged and clipped to the 512-byte file. {0, 20}
// and {10, 20} hash bytes 0 to 29 once, and {500, 100} stops at 512. For {max64 - 3, 10} the
// 64-bit sum wraps to 6, below its start, so it adds nothing.
INSTANTIATE_TEST_SUITE_P(Entries, HashMap,
                         ::testing::Values(row("OutOfOrderHashInOffsetOrder", {{100, 10}, {0, 10}},
                                               {{0, 10}, {100, 110}}, true),
                                           row("IdenticalEntriesHashedOnce", {{0, 16}, {0, 16}}, {{0, 16}}, true),
                                           row("OverlapHashesUnionOnce", {{0, 20}, {10, 20}}, {{0, 30}}, true),
                                           row("AbuttingEntriesJoin", {{0, 16}, {16, 16}}, {{0, 32}}, true),
                                           row("OneByteGapIsNotHashed", {{0, 16}, {17, 15}}, {{0, 16}, {17, 32}}, true),
                                           row("OneByteGapWouldDifferIfHashed", {{0, 16}, {17, 15}}, {{0, 32}}, false),
                                           row("OnlyEmptyEntriesHashEmptyInput", {{5, 0}, {100, 0}}, {}, true),
                                           row("EntryBeyondFileAddsNothing", {{0, 8}, {600, 10}}, {{0, 8}}, true),
                                           row("EntryAtFileEndAddsNothing", {{0, 8}, {file_size, 1}}, {{0, 8}}, true),
                                           row("StraddlingEntryStopsAtFileEnd", {{500, 100}}, {{500, file_size}}, true),
                                           row("WrappingEntryIsEmpty", {{0, 8}, {max64 - 3, 10}}, {{0, 8}}, true),
                                           row("WholeOffsetSpaceReadsToEnd", {{0, max64}}, {{0, file_size}}, true)),
                         [](const ::testing::TestParamInfo<map_case_t>& test) { return std::string(test.param.name); });

// The range source takes signed values; a range from 2^63 on is refused
// with "bad offset", which reaches the caller (the verification turns it
// into "not verified").
TEST(HashMapEdges, RangeBeyondSignedOffsetsThrowsBadOffset)
{
    memory_source_t source(pattern(file_size));
    // The row's expected value plays no part here, because the verifier is called directly.
    const blob_t blob = make_blob(source.data(), row("High", {{std::uint64_t{1} << 63, 16}}, {}, false));
    auto device = core::iostreams::make_callback_device(source);
    try {
        core::taggant::verify_hash_map(device, blob.record(), blob.whole());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad offset");
    }
}

// The entry count is bounded by the blob: a count of 65535 with a short
// table is refused before anything is read.
TEST(HashMapEdges, CountLargerThanTableReadsNothing)
{
    memory_source_t source(pattern(file_size));
    blob_t blob = make_blob(source.data(), row("Big", {{0, 8}}, {{0, 8}}, true));
    // Overwrites the count after the blob is built: 65535 entries would need 1048560 bytes, and
    // only 16 are there.
    put16(blob.bytes, 138, 0xFFFF);
    auto device = core::iostreams::make_callback_device(source);
    EXPECT_EQ(core::taggant::verify_hash_map(device, blob.record(), blob.whole()), std::optional<bool>(false));
    EXPECT_EQ(source.reads(), 0);
}

}  // namespace
