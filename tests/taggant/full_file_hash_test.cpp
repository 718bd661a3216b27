#include "core/taggant/hash.hpp"

#include "memory_device.hpp"
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace taggant_test;
using core::taggant::byte_view_t;
using core::taggant::file_layout_t;

// A PE32 whose signature sits at 0x80: CheckSum at 0xD8, data directory
// table at 0xF8, security entry at 0x118..0x120.
constexpr std::uint64_t checksum_offset = 0xD8;
constexpr std::uint64_t directory_offset = 0xF8;
constexpr std::uint64_t file_size = 8192;

enum class fault_t {
    none,
    default_length,
    default_type,
    default_version,
    extended_length,
    extended_type,
    extended_version,
    wrong_extended,
    zero_extended
};

struct full_case_t {
    const char* name;
    std::optional<std::uint64_t> overlay;
    std::uint32_t security_offset, security_size;
    std::uint64_t taggant_offset;
    std::uint16_t taggant_length;
    std::uint64_t physical_end;  // stated in the record
    std::uint64_t signed_end;    // where the signer stopped hashing
    std::int64_t flip;           // byte changed after signing, -1 none
    fault_t fault;
    bool expected;
};

// The signer's view: the image part less the CheckSum field, the security
// entry and the taggant feeds the default digest; the same bytes followed by
// the overlay part up to the hash end, less the taggant, feed the extended
// digest. Security data is left out only by ending the hash before it.
std::string sign(const std::string& data, const full_case_t& c)
{
    const span_t taggant{c.taggant_offset, c.taggant_offset + c.taggant_length};
    const std::vector<span_t> image_holes{
        {checksum_offset, checksum_offset + 4}, {directory_offset + 32, directory_offset + 40}, taggant};
    const std::uint64_t image_end = c.overlay ? *c.overlay : c.signed_end;
    const std::string image = collect(data, 0, image_end, image_holes);
    std::string extended = image;
    if (c.overlay)
        extended += collect(data, *c.overlay, c.signed_end, {taggant});
    std::string record = full_hash_record(sha256(image), sha256(extended), c.physical_end);
    switch (c.fault) {
    case fault_t::none: break;
    case fault_t::default_length: put16(record, 0, 37); break;
    case fault_t::default_type: put16(record, 2, 1); break;
    case fault_t::default_version: put16(record, 4, 2); break;
    case fault_t::extended_length: put16(record, 38, 38); break;
    case fault_t::extended_type: put16(record, 40, 0); break;
    case fault_t::extended_version: put16(record, 42, 0); break;
    case fault_t::wrong_extended: record[44] = static_cast<char>(record[44] ^ 0x01); break;
    case fault_t::zero_extended: record.replace(44, 32, std::string(32, '\0')); break;
    }
    return record;
}

class FullFileHash : public ::testing::TestWithParam<full_case_t> {};

TEST_P(FullFileHash, MatchesWhatTheSignerHashed)
{
    const full_case_t& c = GetParam();
    memory_source_t source(pattern(file_size));
    const std::string record = sign(source.data(), c);
    if (c.flip >= 0)
        source.data()[static_cast<std::size_t>(c.flip)] ^= 0x5A;

    file_layout_t layout;
    layout.file_size = file_size;
    layout.overlay_start = c.overlay;
    layout.checksum_offset = checksum_offset;
    layout.data_directory_offset = directory_offset;
    layout.security_offset = c.security_offset;
    layout.security_size = c.security_size;

    auto device = core::iostreams::make_callback_device(source);
    const byte_view_t view{bytes(record), record.size()};
    EXPECT_EQ(core::taggant::verify_full_file_hash(device, layout, view, c.taggant_offset, c.taggant_length),
              c.expected);

    // Read whole instead, for the file's SHA-256 on the way: the same
    // verdict, whatever the read sizes, with blocks that end inside, at and
    // across every left-out place; the digest is every byte's.
    for (const std::int64_t read_limit : {0, 1000, 7, 4096}) {
        SCOPED_TRACE(read_limit);
        source.set_read_limit(read_limit);
        source.seek(0, core::iostreams::seek_origin_t::begin);
        std::optional<core::taggant::sha256_digest_t> whole;
        EXPECT_EQ(core::taggant::verify_full_file_hash(device, layout, view, c.taggant_offset, c.taggant_length, whole),
                  c.expected);
        if (c.expected) {
            ASSERT_TRUE(whole);
        }
        if (whole) {
            EXPECT_EQ(std::string(whole->begin(), whole->end()), sha256(source.data()));
        }
    }
}

constexpr auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    NoOverlay, FullFileHash,
    ::testing::Values(
        full_case_t{"WholeFile", none, 0, 0, 0x800, 0x100, 0, file_size, -1, fault_t::none, true},
        full_case_t{"ImageByteChanged", none, 0, 0, 0x800, 0x100, 0, file_size, 100, fault_t::none, false},
        full_case_t{"LastByteChanged", none, 0, 0, 0x800, 0x100, 0, file_size, file_size - 1, fault_t::none, false},
        full_case_t{"ChecksumLeftOut", none, 0, 0, 0x800, 0x100, 0, file_size, checksum_offset + 3, fault_t::none,
                    true},
        full_case_t{"ByteAfterChecksumCovered", none, 0, 0, 0x800, 0x100, 0, file_size, checksum_offset + 4,
                    fault_t::none, false},
        full_case_t{"SecurityEntryLeftOut", none, 0, 0, 0x800, 0x100, 0, file_size, directory_offset + 39,
                    fault_t::none, true},
        full_case_t{"ByteBeforeSecurityEntryCovered", none, 0, 0, 0x800, 0x100, 0, file_size, directory_offset + 31,
                    fault_t::none, false},
        full_case_t{"TaggantLeftOut", none, 0, 0, 0x800, 0x100, 0, file_size, 0x8FF, fault_t::none, true},
        full_case_t{"ByteAfterTaggantCovered", none, 0, 0, 0x800, 0x100, 0, file_size, 0x900, fault_t::none, false},
        full_case_t{"TaggantLengthZeroLeavesNothingOut", none, 0, 0, 0x800, 0, 0, file_size, 0x800, fault_t::none,
                    false},
        full_case_t{"OverlappingPlacesLeftOutOnce", none, 0, 0, 0xD0, 0x40, 0, file_size, checksum_offset,
                    fault_t::none, true},
        full_case_t{"ExtendedHashNotLookedAt", none, 0, 0, 0x800, 0x100, 0, file_size, -1, fault_t::wrong_extended,
                    true},
        full_case_t{"PhysicalEndIsFileSize", none, 0, 0, 0x800, 0x100, file_size, file_size, -1, fault_t::none, true},
        full_case_t{"PhysicalEndPastFile", none, 0, 0, 0x800, 0x100, file_size + 1, file_size + 1, -1, fault_t::none,
                    false},
        // Without an overlay the image part runs to the end of the file, so
        // a hash end short of it (stated, or from security data inside the
        // last section) would leave mapped bytes unhashed.
        full_case_t{"PhysicalEndInsideImageRefused", none, 0, 0, 0x800, 0x100, 6000, 6000, -1, fault_t::none, false},
        full_case_t{"SecurityInsideLastSectionRefused", none, 7680, 512, 0x800, 0x100, 0, 7680, -1, fault_t::none,
                    false},
        full_case_t{"SecurityStopsShortOfEnd", none, 7000, 512, 0x800, 0x100, 0, 7000, -1, fault_t::none, false},
        full_case_t{"SecurityRunsPastEnd", none, 7680, 513, 0x800, 0x100, 0, 7680, -1, fault_t::none, false},
        full_case_t{"SecurityWithoutSizeIsNone", none, 7680, 0, 0x800, 0x100, 0, file_size, 7700, fault_t::none, false},
        full_case_t{"SecurityWithoutOffsetIsNone", none, 0, 512, 0x800, 0x100, 0, file_size, -1, fault_t::none, true},
        // The security entry is not hashed: an entry edited after signing
        // must not hide the image bytes it points at.
        full_case_t{"SecurityEntryAtZeroHidesNothing", none, 0, 512, 0x800, 0x100, 0, file_size, 100, fault_t::none,
                    false},
        full_case_t{"SecurityInsideImageHidesNothing", none, 7000, 100, 0x800, 0x100, 7500, 7500, 7050, fault_t::none,
                    false}),
    [](const ::testing::TestParamInfo<full_case_t>& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Overlay, FullFileHash,
    ::testing::Values(
        full_case_t{"HashEndAtOverlayStartIgnoresExtended", 4096, 0, 0, 0x800, 0x100, 4096, 4096, 5000,
                    fault_t::wrong_extended, true},
        full_case_t{"HashEndBeforeOverlay", 4096, 0, 0, 0x800, 0x100, 4095, 4095, -1, fault_t::none, false},
        full_case_t{"SecurityDataBeforeOverlay", 7680, 7680, 512, 0x800, 0x100, 0, 7680, -1, fault_t::none, true},
        // The security entry is not hashed: a hash end it puts on the overlay
        // start holds only for the extended hash of a file signed without an
        // overlay (zeros, or a copy of the default hash).
        full_case_t{"SecurityAtOverlayStartExtendedZeros", 7680, 7680, 512, 0x800, 0x100, 0, 7680, -1,
                    fault_t::zero_extended, true},
        full_case_t{"SecurityAtOverlayStartExtendedSigned", 7680, 7680, 512, 0x800, 0x100, 0, 7680, -1,
                    fault_t::wrong_extended, false},
        full_case_t{"WholeFile", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::none, true},
        full_case_t{"OverlayByteChanged", 4096, 0, 0, 0x1800, 0x200, 0, file_size, 5000, fault_t::none, false},
        full_case_t{"ImageByteChanged", 4096, 0, 0, 0x1800, 0x200, 0, file_size, 4095, fault_t::none, false},
        full_case_t{"TaggantInOverlayLeftOut", 4096, 0, 0, 0x1800, 0x200, 0, file_size, 0x19FF, fault_t::none, true},
        full_case_t{"TaggantInImageLeftOut", 4096, 0, 0, 0x800, 0x100, 0, file_size, 0x800, fault_t::none, true},
        full_case_t{"WrongExtendedHash", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::wrong_extended, false},
        full_case_t{"BytesPastPhysicalEndUncovered", 4096, 0, 0, 0x1800, 0x200, 7000, 7000, 7500, fault_t::none, true},
        full_case_t{"SecurityBetweenOverlayAndStatedEndCovered", 4096, 6000, 500, 0x1800, 0x200, 7000, 7000, 6100,
                    fault_t::none, false},
        full_case_t{"SecurityEntryIntoImageHidesNothing", 4096, 0x400, 0x800, 0x1800, 0x200, file_size, file_size,
                    0x500, fault_t::none, false},
        full_case_t{"SecurityBetweenOverlayAndStatedEndSigned", 4096, 6000, 500, 0x1800, 0x200, 7000, 7000, -1,
                    fault_t::none, true}),
    [](const ::testing::TestParamInfo<full_case_t>& test) { return std::string(test.param.name); });

// Any one of the six header values off: false, even though both digests match.
INSTANTIATE_TEST_SUITE_P(
    RecordHeader, FullFileHash,
    ::testing::Values(
        full_case_t{"DefaultLength", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::default_length, false},
        full_case_t{"DefaultType", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::default_type, false},
        full_case_t{"DefaultVersion", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::default_version, false},
        full_case_t{"ExtendedLength", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::extended_length, false},
        full_case_t{"ExtendedType", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::extended_type, false},
        full_case_t{"ExtendedVersion", 4096, 0, 0, 0x1800, 0x200, 0, file_size, -1, fault_t::extended_version, false}),
    [](const ::testing::TestParamInfo<full_case_t>& test) { return std::string(test.param.name); });

file_layout_t pe32_layout(std::uint64_t size, std::optional<std::uint64_t> overlay)
{
    file_layout_t layout;
    layout.file_size = size;
    layout.overlay_start = overlay;
    layout.checksum_offset = checksum_offset;
    layout.data_directory_offset = directory_offset;
    return layout;
}

// Nothing to hash in the image part: the default digest is SHA-256 of empty
// input.
TEST(FullFileHashEdges, EmptyImagePartHashesEmptyInput)
{
    memory_source_t source("");
    auto device = core::iostreams::make_callback_device(source);
    const std::string record = full_hash_record(sha256(""), std::string(32, '\0'), 0);
    EXPECT_TRUE(core::taggant::verify_full_file_hash(device, pe32_layout(0, std::nullopt),
                                                     byte_view_t{bytes(record), record.size()}, 0, 0));

    const std::string wrong = full_hash_record(sha256("x"), std::string(32, '\0'), 0);
    EXPECT_FALSE(core::taggant::verify_full_file_hash(device, pe32_layout(0, std::nullopt),
                                                      byte_view_t{bytes(wrong), wrong.size()}, 0, 0));
}

TEST(FullFileHashEdges, ShortRecordIsAMismatchNotARead)
{
    memory_source_t source(pattern(64));
    auto device = core::iostreams::make_callback_device(source);
    const std::string record = full_hash_record(sha256(""), sha256(""), 0);
    EXPECT_FALSE(core::taggant::verify_full_file_hash(device, pe32_layout(64, std::nullopt),
                                                      byte_view_t{bytes(record), record.size() - 1}, 0, 0));
    EXPECT_EQ(source.reads(), 0);
}

// Files larger than one read block, with ranges that start and end inside
// blocks: the digests do not depend on how the device splits its reads, and
// a large file takes few reads.
TEST(FullFileHashEdges, DigestsDoNotDependOnReadSizes)
{
    constexpr std::uint64_t size = 1 << 20;
    const std::uint64_t overlay = 600001, taggant = 700003;
    const std::uint16_t taggant_length = 0x3001;
    const std::string data = pattern(size, 7);
    const std::vector<span_t> holes{{checksum_offset, checksum_offset + 4},
                                    {directory_offset + 32, directory_offset + 40}};
    const std::string image = collect(data, 0, overlay, holes);
    const std::string extended = image + collect(data, overlay, size, {{taggant, taggant + taggant_length}});
    const std::string record = full_hash_record(sha256(image), sha256(extended), 0);

    for (const std::int64_t limit : {0, 1, 4095, 65537}) {
        SCOPED_TRACE(limit);
        memory_source_t source(data);
        source.set_read_limit(limit);
        auto device = core::iostreams::make_callback_device(source);
        EXPECT_TRUE(core::taggant::verify_full_file_hash(
            device, pe32_layout(size, overlay), byte_view_t{bytes(record), record.size()}, taggant, taggant_length));
        if (limit == 0) {
            // 1 MiB in at least 64 KiB blocks: 16 blocks, plus the range
            // ends and the end-of-range reads.
            EXPECT_LE(source.reads(), 16 + 2 * 5);
        }
    }
}

// Past the read-ahead threshold the file is read on a second thread: the
// digests stay those of the bytes, however the device splits its reads, and
// a device failure still reaches the caller.
TEST(FullFileHashEdges, ReadAheadGivesTheSameDigests)
{
    const std::uint64_t size = core::taggant::read_ahead_threshold + 3 * 65536 + 5;
    const std::uint64_t overlay = size / 2 + 1, taggant = size - 70001;
    const std::uint16_t taggant_length = 0x2001;
    const std::string data = pattern(size, 13);
    const std::string image = collect(
        data, 0, overlay, {{checksum_offset, checksum_offset + 4}, {directory_offset + 32, directory_offset + 40}});
    const std::string extended = image + collect(data, overlay, size, {{taggant, taggant + taggant_length}});
    const std::string record = full_hash_record(sha256(image), sha256(extended), 0);
    std::string tampered = record;
    tampered[44] = static_cast<char>(tampered[44] ^ 1);

    for (const std::int64_t limit : {0, 4095, 65537}) {
        SCOPED_TRACE(limit);
        for (const auto& [stored, expected] :
             {std::pair{&record, true}, std::pair{static_cast<const std::string*>(&tampered), false}}) {
            memory_source_t source(data);
            source.set_read_limit(limit);
            auto device = core::iostreams::make_callback_device(source);
            EXPECT_EQ(core::taggant::verify_full_file_hash(device, pe32_layout(size, overlay),
                                                           byte_view_t{bytes(*stored), stored->size()}, taggant,
                                                           taggant_length),
                      expected);
        }
    }

    memory_source_t source(data);
    auto device = core::iostreams::make_callback_device(source);
    int reads = 0;
    const auto read_at = device.read_at;
    device.read_at = [&reads, read_at](std::int64_t offset, char* buffer, std::int64_t count) -> std::int64_t {
        if (++reads == 40)
            throw std::runtime_error("device failed");
        return read_at(offset, buffer, count);
    };
    EXPECT_THROW(core::taggant::verify_full_file_hash(device, pe32_layout(size, overlay),
                                                      byte_view_t{bytes(record), record.size()}, taggant,
                                                      taggant_length),
                 std::runtime_error);
}

// What a writer stores: the digests of a plan, read through the device, are
// the signer's digests, and the extended one equals the default one when the
// plan has no overlay part.
TEST(FullFileDigests, MatchWhatTheSignerHashes)
{
    struct digest_case_t {
        const char* name;
        std::optional<std::uint64_t> overlay;
        std::uint64_t physical_end;  // the hash end, 0 = end of file
        std::uint64_t taggant_offset;
        std::uint16_t taggant_length;
    };
    const digest_case_t cases[] = {
        {"NoOverlay", std::nullopt, 0, 0x800, 0x100},
        {"OverlayToEndOfFile", 4096, 0, 0x1800, 0x200},
        {"OverlayToStatedEnd", 4096, 7000, 0x800, 0x100},
        {"HashEndAtOverlayStart", 4096, 4096, 0x1800, 0x200},
    };
    const std::string data = pattern(file_size, 11);
    for (const digest_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t hash_end = c.physical_end != 0 ? c.physical_end : file_size;
        const span_t taggant{c.taggant_offset, c.taggant_offset + c.taggant_length};
        const std::string image =
            collect(data, 0, c.overlay.value_or(hash_end),
                    {{checksum_offset, checksum_offset + 4}, {directory_offset + 32, directory_offset + 40}, taggant});
        const std::string extended = c.overlay ? image + collect(data, *c.overlay, hash_end, {taggant}) : image;

        const auto plan = core::taggant::plan_full_file_hash(pe32_layout(file_size, c.overlay), c.physical_end,
                                                             c.taggant_offset, c.taggant_length);
        ASSERT_TRUE(plan);
        memory_source_t source(data);
        source.set_read_limit(1000);  // digests must not depend on how the device splits reads
        auto device = core::iostreams::make_callback_device(source);
        const auto digests = core::taggant::full_file_digests(device, *plan);
        ASSERT_TRUE(digests);
        EXPECT_EQ(std::string(digests->default_digest.begin(), digests->default_digest.end()), sha256(image));
        EXPECT_EQ(std::string(digests->extended_digest.begin(), digests->extended_digest.end()), sha256(extended));
    }
}

// An I/O error part-way through the file cuts the range short; the digest
// then differs and the file does not match. No hang, no exception.
TEST(FullFileHashEdges, ReadFailureMidFileIsAMismatch)
{
    const std::string data = pattern(file_size);
    const std::string image = collect(
        data, 0, file_size, {{checksum_offset, checksum_offset + 4}, {directory_offset + 32, directory_offset + 40}});
    const std::string record = full_hash_record(sha256(image), sha256(image), 0);
    memory_source_t source(data);
    source.set_failure_offset(5000);
    auto device = core::iostreams::make_callback_device(source);
    EXPECT_FALSE(core::taggant::verify_full_file_hash(device, pe32_layout(file_size, std::nullopt),
                                                      byte_view_t{bytes(record), record.size()}, 0, 0));
}

// Read whole for the file's SHA-256, the same failure (or a file shorter or
// longer than its size said) throws instead: neither the verdict nor a
// digest of part of the file may stand. A file read through matches, and
// gives the digest of the file even when the large-file read-ahead serves it.
TEST(FullFileHashEdges, ReadWholeGivesTheFilesDigestOrThrows)
{
    struct row_t {
        const char* name;
        std::uint64_t size;
        std::int64_t failure_offset;   // -1: none
        std::int64_t size_difference;  // what the device claims less the real size
    };
    for (const row_t& row :
         {row_t{"read through", file_size, -1, 0},
          row_t{"read through ahead", core::taggant::read_ahead_threshold + 3, -1, 0},
          row_t{"read fails mid-file", file_size, 5000, 0},
          row_t{"read fails ahead", core::taggant::read_ahead_threshold + 3,
                static_cast<std::int64_t>(core::taggant::read_ahead_threshold / 2), 0},
          row_t{"shorter than said", file_size, -1, 1}, row_t{"longer than said", file_size, -1, -1}}) {
        SCOPED_TRACE(row.name);
        const std::string data = pattern(row.size);
        const std::string image =
            collect(data, 0, row.size,
                    {{checksum_offset, checksum_offset + 4}, {directory_offset + 32, directory_offset + 40}});
        const std::string record = full_hash_record(sha256(image), sha256(image), 0);
        memory_source_t source(data);
        source.set_failure_offset(row.failure_offset);
        auto device = core::iostreams::make_callback_device(source);
        const auto claimed = static_cast<std::uint64_t>(static_cast<std::int64_t>(row.size) + row.size_difference);
        device.size = [claimed] { return claimed; };
        std::optional<core::taggant::sha256_digest_t> whole;
        const auto check = [&] {
            return core::taggant::verify_full_file_hash(device, pe32_layout(row.size, std::nullopt),
                                                        byte_view_t{bytes(record), record.size()}, 0, 0, whole);
        };
        if (row.failure_offset < 0 && row.size_difference == 0) {
            EXPECT_TRUE(check());
            ASSERT_TRUE(whole);
            EXPECT_EQ(std::string(whole->begin(), whole->end()), sha256(data));
        } else {
            EXPECT_THROW(check(), std::ios_base::failure);
            EXPECT_FALSE(whole);
        }
    }
}

}  // namespace
