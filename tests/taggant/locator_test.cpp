/*
 * Damages a correctly signed file in one way at a time and checks whether the locator still finds
 * the taggant and, if not, which rule it names. The search runs from the stub at the entry point,
 * through the 8-byte file offset the stub holds, to the container's header, CMS, padding and
 * footer, so a fault shows up as the error of the step that meets it. Tests that change bytes work
 * on their own copy of one shared file. Later tests use the memory source's read counters to show
 * how far a search went, and then cover caching, read failures, use without the reader, and the
 * error messages.
 */
#include "core/pe/image.hpp"
#include "core/taggant/error.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/taggant_cms.hpp"
#include "core/taggant/verification.hpp"
#include "taggant_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace taggant_test;
using core::taggant::taggant_errc;

// One good file per process: making it signs a CMS.
const taggant_file_t& good_file()
{
    // Built on the first call and shared by the tests in this process. It is returned as const, so
    // a test that alters bytes has to copy it first.
    static const taggant_file_t file = make_taggant_file();
    return file;
}

// One row of damage and its expected outcome. A row with found set to false must also give a
// reason, because the test body asserts that one is present.
struct framing_case_t {
    const char* name;
    // Edits the test's private copy in place, before the analysis is built from its bytes.
    std::function<void(taggant_file_t&)> change;
    bool found;
    // The rule that refuses the file when no taggant is found.
    std::optional<taggant_errc> reason = std::nullopt;
};

class Framing : public ::testing::TestWithParam<framing_case_t> {};

TEST_P(Framing, FindsOnlyWellFramedContainers)
{
    // The copy keeps this row's damage out of the shared file, which later rows start from.
    taggant_file_t file = good_file();
    GetParam().change(file);
    analysis_t analysis(file.bytes);
    // The search has to run before the error is read below, since the error describes the outcome
    // of that search.
    const auto taggant = analysis.taggant();
    EXPECT_EQ(taggant != nullptr, GetParam().found);
    const std::error_code error = analysis.taggant_error();
    if (GetParam().found) {
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(analysis.taggant_offset(), file.container);
        EXPECT_EQ(analysis.taggant_length(), file.length);
    } else {
        // Stops the test before the empty optional would be dereferenced on the next line.
        ASSERT_TRUE(GetParam().reason) << "a refusing row names its reason";
        EXPECT_EQ(error, make_error_code(*GetParam().reason)) << error.message();
    }
}

// File offset of the stub, used directly as an index into the file's bytes. The two jump bytes sit
// at +0 and +1, and the 64-bit container offset at +2 to +9.
std::uint64_t stub(const taggant_file_t& f) { return f.pe.entry_point; }

// The offsets follow the container's layout: marker at 0, length L at 4, CMS length N at 8,
// version at 12, CMS from 14, and a 6-byte footer at L - 6 whose last four bytes hold the end
// marker. With N = L - 19 the CMS would end at 14 + L - 19 = L - 5, one byte into the footer. With
// N = L - 20 it ends exactly at the footer and leaves no room for padding. The two reasons differ,
// so the rows pin both sides of that edge.
INSTANTIATE_TEST_SUITE_P(
    Container, Framing,
    ::testing::Values(
        framing_case_t{"Valid", [](taggant_file_t&) {}, true},
        framing_case_t{"Version2", [](taggant_file_t& f) { put16(f.bytes, f.container + 12, 2); }, false,
                       taggant_errc::bad_version},
        framing_case_t{"Version0", [](taggant_file_t& f) { put16(f.bytes, f.container + 12, 0); }, false,
                       taggant_errc::bad_version},
        framing_case_t{"BeginMarker", [](taggant_file_t& f) { f.bytes[f.container + 3] = 'H'; }, false,
                       taggant_errc::bad_begin_marker},
        framing_case_t{"LengthBelowMinimum", [](taggant_file_t& f) { put32(f.bytes, f.container + 4, 0x1FFF); }, false,
                       taggant_errc::bad_length},
        framing_case_t{"LengthAboveMaximum", [](taggant_file_t& f) { put32(f.bytes, f.container + 4, 0x10000); }, false,
                       taggant_errc::bad_length},
        framing_case_t{"CmsLengthZero", [](taggant_file_t& f) { put32(f.bytes, f.container + 8, 0); }, false,
                       taggant_errc::bad_cms_length},
        framing_case_t{"CmsLengthIntoFooter", [](taggant_file_t& f) { put32(f.bytes, f.container + 8, f.length - 19); },
                       false, taggant_errc::bad_cms_length},
        framing_case_t{"CmsLengthLeavingNoPadding",
                       [](taggant_file_t& f) { put32(f.bytes, f.container + 8, f.length - 20); }, false,
                       taggant_errc::no_padding},
        framing_case_t{"NonZeroFirstPaddingByte", [](taggant_file_t& f) { f.bytes[f.padding()] = 1; }, false,
                       taggant_errc::non_zero_padding},
        framing_case_t{"NonZeroLastPaddingByte", [](taggant_file_t& f) { f.bytes[f.footer() - 1] = 0x80; }, false,
                       taggant_errc::non_zero_padding},
        framing_case_t{"FooterFirstTwoBytesNotExamined", [](taggant_file_t& f) { put16(f.bytes, f.footer(), 0xBEEF); },
                       true},
        framing_case_t{"EndMarker", [](taggant_file_t& f) { f.bytes[f.footer() + 5] = 'Z'; }, false,
                       taggant_errc::bad_end_marker},
        // The DER structure ends before N: garbage, or even a zero byte,
        // left inside the declared CMS length.
        framing_case_t{"TrailingGarbageInsideCms",
                       [](taggant_file_t& f) {
                           // Raising N by five moves the start of the padding past the garbage, so
                           // the padding check still sees zeros and the mismatch between N and the
                           // DER structure's own length is what refuses the file.
                           put32(f.bytes, f.container + 8, f.cms_length + 5);
                           for (std::uint64_t i = 0; i < 5; ++i)
                               f.bytes[f.padding() + i] = 0xAB;
                       },
                       false, taggant_errc::cms_length_mismatch},
        framing_case_t{"TrailingZeroInsideCms",
                       [](taggant_file_t& f) { put32(f.bytes, f.container + 8, f.cms_length + 1); }, false,
                       taggant_errc::cms_length_mismatch},
        // The CMS's last byte then lies in the padding, which refuses first.
        framing_case_t{"CmsCutShortInsideN",
                       [](taggant_file_t& f) { put32(f.bytes, f.container + 8, f.cms_length - 1); }, false,
                       taggant_errc::non_zero_padding},
        framing_case_t{"CmsNotDer", [](taggant_file_t& f) { f.bytes[f.cms()] = 0x04; }, false,
                       taggant_errc::cms_malformed}),
    [](const ::testing::TestParamInfo<framing_case_t>& test) { return std::string(test.param.name); });

// Covers the steps before the container is read. The stub must start with EB 08, a short jump over
// the eight offset bytes, so another opcode or another distance counts as no stub. An offset one
// byte too far is still inside the file and fails only at the begin marker. Offsets with the top
// bit set do not fit a signed 64-bit file position and must be refused as out of range, not turned
// negative. The entry point row overwrites AddressOfEntryPoint, 16 bytes into the optional header.
INSTANTIATE_TEST_SUITE_P(
    Stub, Framing,
    ::testing::Values(
        framing_case_t{"CallNotJump", [](taggant_file_t& f) { f.bytes[stub(f)] = 0xE8; }, false, taggant_errc::no_stub},
        framing_case_t{"JumpOverNineBytes", [](taggant_file_t& f) { f.bytes[stub(f) + 1] = 0x09; }, false,
                       taggant_errc::no_stub},
        framing_case_t{"OffsetOneTooFar", [](taggant_file_t& f) { put64(f.bytes, stub(f) + 2, f.container + 1); },
                       false, taggant_errc::bad_begin_marker},
        framing_case_t{"OffsetPastEndOfFile",
                       [](taggant_file_t& f) { put64(f.bytes, stub(f) + 2, f.bytes.size() + 64); }, false,
                       taggant_errc::offset_out_of_range},
        framing_case_t{"OffsetBeyondSignedRange",
                       [](taggant_file_t& f) { put64(f.bytes, stub(f) + 2, std::uint64_t{1} << 63); }, false,
                       taggant_errc::offset_out_of_range},
        framing_case_t{"EntryPointOutsideTheFile",
                       [](taggant_file_t& f) { put32(f.bytes, f.pe.optional_header + 16, 0x7FFFFFF0); }, false,
                       taggant_errc::no_entry_point},
        framing_case_t{"OffsetAllOnes", [](taggant_file_t& f) { put64(f.bytes, stub(f) + 2, ~std::uint64_t{0}); },
                       false, taggant_errc::offset_out_of_range}),
    [](const ::testing::TestParamInfo<framing_case_t>& test) { return std::string(test.param.name); });

// A container cut off by the end of the file is a read failure at the
// header, the padding or the footer; the caller sees no taggant.
INSTANTIATE_TEST_SUITE_P(
    CutByEndOfFile, Framing,
    ::testing::Values(framing_case_t{"HeaderThirteenBytes", [](taggant_file_t& f) { f.bytes.resize(f.container + 13); },
                                     false, taggant_errc::container_truncated},
                      framing_case_t{"InsideCms", [](taggant_file_t& f) { f.bytes.resize(f.cms() + 100); }, false,
                                     taggant_errc::container_truncated},
                      framing_case_t{"InsidePadding", [](taggant_file_t& f) { f.bytes.resize(f.padding() + 1); }, false,
                                     taggant_errc::container_truncated},
                      framing_case_t{"InsideFooter", [](taggant_file_t& f) { f.bytes.resize(f.footer() + 5); }, false,
                                     taggant_errc::container_truncated}),
    [](const ::testing::TestParamInfo<framing_case_t>& test) { return std::string(test.param.name); });

// The padding must hold at least one byte: N = L - 20 is refused, N = L - 21
// accepted, both with L = 0x2000.
struct padding_case_t {
    const char* name;
    // Wanted size of the whole CMS in bytes. Together with padding and the 20 bytes of header and
    // footer it must add up to 0x2000.
    std::size_t cms_size;
    std::uint32_t padding;
    bool found;
    // Left empty for an accepted row, where the test expects no error at all.
    std::optional<taggant_errc> reason = std::nullopt;
};

class Padding : public ::testing::TestWithParam<padding_case_t> {};

TEST_P(Padding, AtLeastOneZeroByte)
{
    taggant_recipe_t recipe;
    // The CMS size cannot be set directly, so the blob inside it is grown until the CMS reaches
    // the wanted size. The assertions below confirm that both sizes came out exactly, since one
    // byte off would test a different case.
    recipe.extra_blob_bytes = extra_bytes_for_cms_size(GetParam().cms_size);
    recipe.padding = GetParam().padding;
    const taggant_file_t file = make_taggant_file(recipe);
    ASSERT_EQ(file.length, 0x2000u);
    ASSERT_EQ(file.cms_length, GetParam().cms_size);
    analysis_t analysis(file.bytes);
    EXPECT_EQ(analysis.taggant() != nullptr, GetParam().found);
    if (GetParam().reason)
        EXPECT_EQ(analysis.taggant_error(), make_error_code(*GetParam().reason));
    else
        EXPECT_FALSE(analysis.taggant_error());
}

// 0x2000 is 8192. The first row has 14 + 8172 + 0 + 6 = 8192 and no padding byte, the second 14 +
// 8171 + 1 + 6 = 8192 with a single one. Both files are built whole, so the CMS length field is
// consistent with the bytes, unlike in the rows that patch it afterwards.
INSTANTIATE_TEST_SUITE_P(Container, Padding,
                         ::testing::Values(padding_case_t{"NoPadding", 0x2000 - 20, 0, false, taggant_errc::no_padding},
                                           padding_case_t{"OneByte", 0x2000 - 21, 1, true}),
                         [](const ::testing::TestParamInfo<padding_case_t>& test) {
                             return std::string(test.param.name);
                         });

// T must not lie below the data directory table offset + 40 per section.
// One byte below, the header is never read; at the bound the search goes
// on and reads the 14 header bytes there (which are not a container).
TEST(LowerBound, OffsetBelowBoundReadsNothingThere)
{
    for (const int shift : {-1, 0}) {
        SCOPED_TRACE(shift);
        taggant_file_t file = good_file();
        // The bound depends on the parsed headers, so a first analysis of the unchanged file
        // supplies it. The stub is patched next, and a second analysis then searches the patched
        // bytes.
        analysis_t probe(file.bytes);
        // For example, three sections put the bound 120 bytes after the start of the data
        // directory table.
        const std::uint64_t bound = probe.image().data_directory_offset() + 40 * probe.image().sections().size();
        put64(file.bytes, stub(file) + 2, shift < 0 ? bound - 1 : bound);

        analysis_t analysis(file.bytes);
        EXPECT_FALSE(analysis.locate_taggant());
        EXPECT_EQ(analysis.taggant_error(),
                  make_error_code(shift < 0 ? taggant_errc::offset_in_headers : taggant_errc::bad_begin_marker));
        // Below the bound the last bytes read are the stub's own: 2 for the jump and 8 for the
        // offset, ending at stub + 10. At the bound the header read follows and ends 14 bytes
        // further on. This tells a refusal made before the read from one made after it, which the
        // error code alone would not prove.
        const auto expected = static_cast<std::int64_t>(shift < 0 ? stub(file) + 10 : bound + 14);
        EXPECT_EQ(analysis.source().last_read_end(), expected);
    }
}

// The jump bytes are checked before the offset is fetched, so a wrong opcode ends the search after
// two bytes. A stub near the end of a file is therefore refused for its opcode and not for a
// failed read of the offset.
TEST(LowerBound, CallAtEntryPointReadsTwoBytes)
{
    taggant_file_t file = good_file();
    file.bytes[stub(file)] = 0xE8;
    analysis_t analysis(file.bytes);
    EXPECT_FALSE(analysis.locate_taggant());
    EXPECT_EQ(analysis.taggant_error(), make_error_code(taggant_errc::no_stub));
    EXPECT_EQ(analysis.source().last_read_end(), static_cast<std::int64_t>(stub(file) + 2));
}

TEST(TaggantCache, FoundTaggantIsNotSearchedAgain)
{
    analysis_t analysis(good_file().bytes);
    const auto first = analysis.taggant();
    ASSERT_NE(first, nullptr);
    const auto reads = analysis.source().reads();
    // Equality here compares the pointers, so the second call must return the same object, and the
    // unchanged read count shows that it did not go back to the file.
    EXPECT_EQ(analysis.taggant(), first);
    EXPECT_EQ(analysis.source().reads(), reads);
}

// locate_taggant itself lets the read failure through; taggant() catches it.
TEST(TaggantCache, ReadFailureThrowsFromLocateOnly)
{
    // Two of the six footer bytes remain, so header, CMS and padding can be read and the failure
    // comes at the very last structure.
    taggant_file_t file = good_file();
    file.bytes.resize(file.footer() + 2);
    analysis_t analysis(file.bytes);
    EXPECT_THROW(analysis.locate_taggant(), std::ios_base::failure);
    // Runs on the same object after the exception: the failed search must leave no half-found
    // taggant behind and must still record the reason.
    EXPECT_EQ(analysis.taggant(), nullptr);
    EXPECT_EQ(analysis.taggant_error(), make_error_code(taggant_errc::container_truncated));
}

// The taggant is a value found in an image, and the image needs nothing of
// its reader once parsed: both work after the reader is gone.
TEST(TaggantValue, FoundAndVerifiedInAnImageThatOutlivedItsReader)
{
    const taggant_file_t& file = good_file();
    // Declared outside the inner block, so that only the reader is destroyed there while the bytes
    // stay available.
    memory_source_t source(file.bytes);
    std::unique_ptr<core::pe::image_base_t> image;
    {
        core::pe::reader_t reader(core::iostreams::make_callback_device(source));
        ASSERT_TRUE(reader.parse());
        // Ownership moves to the caller, and the reader must no longer point at the image, or its
        // destruction could affect it.
        image = reader.take_image();
        EXPECT_EQ(reader.image(), nullptr);
    }
    ASSERT_NE(image, nullptr);

    // Starts as an error on purpose. A successful search has to clear it, which a
    // default-constructed code could not show.
    std::error_code why = make_error_code(taggant_errc::no_stub);
    const std::optional<core::taggant::taggant_t> taggant = core::taggant::locate_taggant(*image, why);
    ASSERT_TRUE(taggant);
    EXPECT_FALSE(why) << why.message();
    ASSERT_NE(taggant->cms, nullptr);
    EXPECT_EQ(taggant->offset, file.container);
    EXPECT_EQ(taggant->length, file.length);

    core::taggant::verification_record_t record;
    // The return value is not enough here: the record must also show that the run was complete and
    // that both the signers and the full-file hash passed.
    EXPECT_TRUE(core::taggant::verify_taggant(test_trust(), *image, *taggant, record));
    EXPECT_TRUE(record.complete && record.signers && record.full_hash);
}

// Where read_taggant (and the image's locate_taggant) let a read failure
// through, locate_taggant answers "none" and still names the structure.
TEST(TaggantValue, CutContainerIsNoneWithItsReason)
{
    taggant_file_t file = good_file();
    file.bytes.resize(file.footer() + 2);
    analysis_t analysis(file.bytes);
    std::error_code why;
    EXPECT_THROW(core::taggant::read_taggant(analysis.image(), why), std::ios_base::failure);
    // Drops whatever the throwing call left in the code, so the reason checked below can only come
    // from locate_taggant.
    why.clear();
    EXPECT_FALSE(core::taggant::locate_taggant(analysis.image(), why));
    EXPECT_EQ(why, make_error_code(taggant_errc::container_truncated));
}

// Error categories are compared by address, so taggant_category and make_error_code must share one
// instance.
TEST(TaggantCategory, EveryRefusalHasItsOwnMessage)
{
    const std::error_category& category = core::taggant::taggant_category();
    EXPECT_STREQ(category.name(), "core::taggant");
    EXPECT_EQ(&make_error_code(taggant_errc::no_stub).category(), &category);
    std::set<std::string> seen;
    // Relies on the codes running without gaps from 1 to cms_length_mismatch as the last one. A
    // new code added after it needs this bound and the check past the end moved along.
    for (int code = 1; code <= static_cast<int>(taggant_errc::cms_length_mismatch); ++code) {
        SCOPED_TRACE(code);
        const std::string message = category.message(code);
        EXPECT_NE(message, "Unknown error");
        // The insertion reports false for a message already in the set, which would leave two
        // refusals impossible to tell apart in output.
        EXPECT_TRUE(seen.insert(message).second) << "shared by two codes: " << message;
    }
    // Zero means success in an error_code, so it has no refusal text of its own.
    EXPECT_EQ(category.message(0), "Unknown error");
    EXPECT_EQ(category.message(static_cast<int>(taggant_errc::cms_length_mismatch) + 1), "Unknown error");
}

}  // namespace
