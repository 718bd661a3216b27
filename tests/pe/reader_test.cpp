/*
 * Checks which PE headers the reader accepts and what model it derives from them: section mapping,
 * data directories, entry point and overlay start. Two tables drive most of it. A row sets up the
 * builder, the built bytes are parsed, and the result is compared with the row's expectation;
 * header rows may also damage the bytes between building and parsing. A refused image leaves no
 * model to inspect, so both parameterised tests return early for such rows. Expected offsets are
 * either literals worked out from the default layout or values the builder recorded while laying
 * out the file.
 */
#include "tests/pe/parsed.hpp"

#include "core/pe/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

namespace {

using core::pe::image_base_t;
using core::pe::no_offset;
using core::pe::pe_errc;
using core::pe::reader_t;
using pe_tests::parsed_t;
using test_support::pe::built_pe_t;
using test_support::pe::bytes_t;
using test_support::pe::debug_entry_layout_t;
using test_support::pe::format_t;
using test_support::pe::pe_builder_t;
using test_support::pe::section_layout_t;

// Leaving virtual_size unset lets the builder choose it, which is different from passing 0: a
// stored zero is a case of its own that the reader must handle.
section_layout_t section(const char* name, std::size_t raw, std::optional<std::uint32_t> virtual_size = std::nullopt)
{
    section_layout_t s;
    s.name = name;
    s.data.assign(raw, 0x5A);
    s.virtual_size = virtual_size;
    return s;
}

TEST(reader, default_images_are_valid_with_their_derived_offsets)
{
    for (const format_t format : {format_t::pe32, format_t::pe32plus}) {
        SCOPED_TRACE(pe_tests::format_name(format));
        const built_pe_t pe = pe_builder_t(format).build();
        parsed_t parsed(pe.bytes);
        ASSERT_TRUE(parsed.valid);
        EXPECT_EQ(parsed.reader.format(),
                  format == format_t::pe32 ? reader_t::format_t::pe32 : reader_t::format_t::pe32plus);
        image_base_t& image = parsed.image();
        EXPECT_EQ(image.pe_header_offset(), 0x80u);
        // The checksum lies 64 bytes into the optional header in both formats, after 4 bytes of
        // signature and 20 of COFF header: 4 + 20 + 64 = 88.
        EXPECT_EQ(image.checksum_offset(), 0x80u + 88);
        // The fixed part of the optional header is 96 bytes in PE32 and 112 in PE32+. With the 24
        // bytes before it, that gives 120 and 136.
        EXPECT_EQ(image.data_directory_offset(), 0x80u + (format == format_t::pe32 ? 120 : 136));
        // The same offsets are compared with the builder's record as well, so that the literals
        // and the builder cannot drift apart unnoticed.
        EXPECT_EQ(image.checksum_offset(), pe.checksum);
        EXPECT_EQ(image.data_directory_offset(), pe.data_directory);
        EXPECT_EQ(image.data_directories().size(), 16u);
        ASSERT_EQ(image.sections().size(), 1u);
        EXPECT_EQ(std::string(image.sections()[0].name), ".text");
        EXPECT_EQ(image.sections()[0].virtual_address, 0x1000u);
        EXPECT_EQ(image.sections()[0].virtual_size, 0x1000u) << "rounded up to SectionAlignment";
        EXPECT_EQ(image.sections()[0].pointer_to_raw_data, 0x200u);
        EXPECT_EQ(image.sections()[0].size_of_raw_data, 0x200u);
        EXPECT_EQ(image.sections()[0].characteristics, 0x60000020u);
        EXPECT_EQ(image.entry_point_offset(), 0x200u);
        EXPECT_EQ(image.entry_point_offset(), pe.entry_point);
        EXPECT_EQ(image.headers_end(), 0x200u);
        // Headers rounded up to 0x1000 plus one section of 0x1000.
        EXPECT_EQ(image.optional_header().size_of_image, 0x2000u);
        EXPECT_EQ(image.optional_header().image_base, format == format_t::pe32 ? 0x400000u : 0x140000000u);
        // The raw data ends at 0x200 + 0x200 = 0x400, which is the end of the file.
        EXPECT_FALSE(image.overlay_start());
        EXPECT_TRUE(image.errors().empty());
        EXPECT_EQ(image.file_size(), pe.size());
    }
}

TEST(reader, invalid_parse_leaves_no_image_and_parse_can_run_again)
{
    // 0x107 is neither the PE32 magic (0x10B) nor the PE32+ one (0x20B).
    const built_pe_t pe = pe_builder_t().magic(0x107).build();
    parsed_t parsed(pe.bytes);
    EXPECT_FALSE(parsed.valid);
    EXPECT_FALSE(parsed.reader.valid());
    EXPECT_EQ(parsed.reader.image(), nullptr);
    EXPECT_EQ(parsed.reader.format(), reader_t::format_t::none);
    // parsed_t has already called parse() once, so this is the second run on the same reader. It
    // must refuse the image again rather than fail on leftover state.
    EXPECT_FALSE(parsed.reader.parse());
}

// One row: how to build the image, how to damage it, whether it must be a
// valid image, what to check on the model when it is, and which rule
// refuses it when it is not.
struct header_case_t {
    const char* name;
    // Runs before build(), so the builder can lay out the file around the change. Null keeps the
    // default image.
    std::function<void(pe_builder_t&)> configure;
    // Runs on the finished bytes. Offsets recorded in built_pe_t are not updated, so a resize here
    // leaves them describing the file as it was built. Null changes nothing.
    std::function<void(built_pe_t&)> patch;
    bool valid;
    // Null when it is enough that the image is accepted; not called for refused rows.
    std::function<void(const built_pe_t&, image_base_t&)> check;
    // Must be set when `valid` is false; the test fails a refusing row without it.
    std::optional<pe_errc> reason = std::nullopt;
};

// The tuple holds the format first, then the row, in the order Combine produces them.
class header_test : public ::testing::TestWithParam<std::tuple<format_t, header_case_t>> {};

TEST_P(header_test, decides_validity_and_builds_the_model)
{
    const format_t format = std::get<0>(GetParam());
    const header_case_t& c = std::get<1>(GetParam());
    pe_builder_t builder(format);
    // Calling an empty std::function would throw, so rows that pass nullptr are skipped here and
    // below.
    if (c.configure)
        c.configure(builder);
    built_pe_t pe = builder.build();
    if (c.patch)
        c.patch(pe);
    parsed_t parsed(pe.bytes);
    // Asserted rather than expected, because the code below needs an image for valid rows and an
    // error for refused ones. The reader's message shows which rule gave the unexpected result.
    ASSERT_EQ(parsed.valid, c.valid) << parsed.reader.error().message();
    if (!c.valid) {
        ASSERT_TRUE(c.reason) << "a refusing row names its reason";
        EXPECT_EQ(parsed.reader.error(), make_error_code(*c.reason)) << parsed.reader.error().message();
        return;
    }
    EXPECT_FALSE(parsed.reader.error()) << parsed.reader.error().message();
    if (c.check)
        c.check(pe, parsed.image());
}

using test_support::pe::put_u16;
using test_support::pe::put_u32;

// Rows that differ by one step mark the exact limits: 64 bytes are a truncated DOS header, while
// with 65 the reader goes on to e_lfanew and refuses that instead. A refused row names one exact
// reason, so the order in which the reader applies its rules is fixed here as well; a change of
// order can fail rows whose image breaks more than one rule.
const header_case_t header_cases[] = {
    {"mz_and_64_bytes_only", nullptr, [](built_pe_t& pe) { pe.bytes.resize(64); }, false, nullptr,
     pe_errc::dos_header_truncated},
    {"mz_and_65_bytes", nullptr, [](built_pe_t& pe) { pe.bytes.resize(65); }, false, nullptr,
     pe_errc::lfanew_out_of_range},
    {"not_mz", [](pe_builder_t& b) { b.e_magic(0x4D5A); }, nullptr, false, nullptr, pe_errc::bad_dos_magic},
    {"e_lfanew_not_multiple_of_4", [](pe_builder_t& b) { b.e_lfanew(0x42); }, nullptr, false, nullptr,
     pe_errc::lfanew_misaligned},
    {"e_lfanew_misses_the_signature", [](pe_builder_t& b) { b.e_lfanew(0x84); }, nullptr, false, nullptr,
     pe_errc::bad_pe_signature},
    {"e_lfanew_far_past_the_end", [](pe_builder_t& b) { b.e_lfanew(0xFFFFFFFC); }, nullptr, false, nullptr,
     pe_errc::lfanew_out_of_range},
    {"signature_in_the_last_four_bytes", nullptr,
     [](built_pe_t& pe) {
         // In the default 0x400-byte file this is 0x3FC, a multiple of 4, so the alignment rule
         // passes and the signature matches. What fails is the room for the headers that should
         // follow it.
         const std::uint64_t at = pe.size() - 4;
         // Offset 60 is the e_lfanew field of the DOS header.
         put_u32(pe.bytes, 60, static_cast<std::uint32_t>(at));
         test_support::pe::put_bytes(pe.bytes, at, {'P', 'E', 0, 0});
     },
     false, nullptr, pe_errc::headers_truncated},
    {"headers_placed_late", [](pe_builder_t& b) { b.pe_header_offset(0x104); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         EXPECT_EQ(image.pe_header_offset(), 0x104u);
         // Derived offsets must follow the PE header: 0x104 + 88 = 0x15C, not the usual 0xD8.
         EXPECT_EQ(image.checksum_offset(), 0x104u + 88);
     }},
    {"signature_with_non_zero_tail",
     [](pe_builder_t& b) {
         // Only the letters P and E decide; the two bytes after them may hold other values.
         b.signature({{'P', 'E', 1, 2}});
     },
     nullptr, true, nullptr},
    {"signature_not_pe",
     [](pe_builder_t& b) {
         b.signature({{'P', 'X', 0, 0}});
     },
     nullptr, false, nullptr, pe_errc::bad_pe_signature},
    {"magic_0x107", [](pe_builder_t& b) { b.magic(0x107); }, nullptr, false, nullptr, pe_errc::bad_optional_magic},
    {"image_base_not_64k_aligned", [](pe_builder_t& b) { b.image_base(0x00401000); }, nullptr, false, nullptr,
     pe_errc::image_base_misaligned},
    {"image_base_64k_aligned", [](pe_builder_t& b) { b.image_base(0x00010000); }, nullptr, true, nullptr},
    {"file_alignment_0x1000_used_as_0x200", [](pe_builder_t& b) { b.file_alignment(0x1000).section_alignment(0x1000); },
     nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.optional_header().file_alignment, 0x200u); }},
    {"section_alignment_not_multiple_of_file_alignment",
     [](pe_builder_t& b) { b.file_alignment(0x1000).section_alignment(0x800); }, nullptr, false, nullptr,
     pe_errc::bad_section_alignment},
    {"odd_file_alignment", [](pe_builder_t& b) { b.file_alignment(0x201).section_alignment(0x201); }, nullptr, false,
     nullptr, pe_errc::bad_file_alignment},
    {"zero_file_alignment", [](pe_builder_t& b) { b.file_alignment(0); }, nullptr, false, nullptr,
     pe_errc::bad_file_alignment},
    {"zero_section_alignment", [](pe_builder_t& b) { b.section_alignment(0); }, nullptr, false, nullptr,
     pe_errc::bad_section_alignment},
    {"low_alignment_equal", [](pe_builder_t& b) { b.file_alignment(0x200).section_alignment(0x200); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         // With both alignments at 0x200 the headers round to 0x200 instead of 0x1000, so the
         // first section starts there and RVAs equal file offsets.
         EXPECT_EQ(image.sections()[0].virtual_address, 0x200u);
         EXPECT_EQ(image.entry_point_offset(), 0x200u);
     }},
    {"low_alignment_not_equal", [](pe_builder_t& b) { b.file_alignment(0x200).section_alignment(0x400); }, nullptr,
     false, nullptr, pe_errc::low_alignment_mismatch},
    {"first_section_after_a_gap",
     [](pe_builder_t& b) {
         section_layout_t s = section(".text", 0x200);
         // The headers take one page once rounded, so the first section has to start at 0x1000;
         // this leaves a page unclaimed.
         s.virtual_address = 0x2000;
         b.add_section(s);
     },
     nullptr, false, nullptr, pe_errc::section_not_contiguous},
    {"gap_between_sections",
     [](pe_builder_t& b) {
         b.add_section(section(".text", 0x200));
         section_layout_t s = section(".data", 0x200);
         // .text covers 0x1000 up to 0x2000 after rounding, and the next section must start
         // exactly there.
         s.virtual_address = 0x3000;
         b.add_section(s);
     },
     nullptr, false, nullptr, pe_errc::section_not_contiguous},
    {"sections_overlap",
     [](pe_builder_t& b) {
         b.add_section(section(".text", 0x200));
         section_layout_t s = section(".data", 0x200);
         // This is past the 0x200 bytes of .text's data but inside its rounded page, so the
         // rounded end is what counts. Overlaps and gaps share one error.
         s.virtual_address = 0x1800;
         b.add_section(s);
     },
     nullptr, false, nullptr, pe_errc::section_not_contiguous},
    {"contiguous_sections_map",
     [](pe_builder_t& b) { b.add_section(section(".text", 0x200)).add_section(section(".data", 0x400, 0x1800)); },
     nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         ASSERT_EQ(image.sections().size(), 2u);
         EXPECT_EQ(image.sections()[1].virtual_address, 0x2000u);
         // 0x1800 rounds up to 0x2000, and the section's start at 0x2000 plus that size gives the
         // image size of 0x4000.
         EXPECT_EQ(image.sections()[1].virtual_size, 0x2000u);
         EXPECT_EQ(image.optional_header().size_of_image, 0x4000u);
         EXPECT_EQ(image.rva_to_offset(0x2010), pe.section_raw[1] + 0x10);
         // The last RVA backed by the file: 0x400 raw bytes from 0x2000 end at 0x23FF.
         EXPECT_EQ(image.rva_to_offset(0x23FF), pe.section_raw[1] + 0x3FF);
         // Inside the section but past its raw data: uninitialised.
         EXPECT_EQ(image.rva_to_offset(0x2400), no_offset);
         EXPECT_EQ(image.rva_to_offset(0x3FFF), no_offset);
         // The first RVA past the image, where no section applies at all.
         EXPECT_EQ(image.rva_to_offset(0x4000), no_offset);
     }},
    {"zero_virtual_size_takes_the_raw_size",
     [](pe_builder_t& b) {
         section_layout_t s = section(".text", 0x300, 0);
         // States the unpadded size. The data then ends at 0x500 and the 0x100 extra bytes bring
         // the file to 0x600, which is exactly where a raw size rounded to 0x400 ends.
         s.size_of_raw_data = 0x300;
         b.add_section(s).overlay(bytes_t(0x100, 0));
     },
     nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         // The raw size stands in for the zero and is rounded to a page like a stated virtual
         // size.
         EXPECT_EQ(image.sections()[0].virtual_size, 0x1000u);
         EXPECT_EQ(image.sections()[0].size_of_raw_data, 0x400u);
         EXPECT_FALSE(image.overlay_start()) << "the raw data, rounded up, ends at the end of the file";
     }},
    {"raw_pointer_rounded_down_and_size_clipped_to_the_file",
     [](pe_builder_t& b) {
         section_layout_t s = section(".text", 0x200);
         // Off the 0x200 grid on purpose: the reader rounds it down to 0x200.
         s.pointer_to_raw_data = 0x2F0;
         s.size_of_raw_data = 0x4000;
         // Larger than the raw size, so that the end of the file is the limit this row tests.
         s.virtual_size = 0x8000;
         b.add_section(s);
     },
     [](built_pe_t& pe) { pe.bytes.resize(0x1000); }, true,
     [](const built_pe_t& pe, image_base_t& image) {
         EXPECT_EQ(image.sections()[0].pointer_to_raw_data, 0x200u);
         // The file is cut to 0x1000 bytes, so 0x1000 - 0x200 = 0xE00 remain of the stated 0x4000.
         EXPECT_EQ(image.sections()[0].size_of_raw_data, pe.size() - 0x200);
         // The headers end at the rounded pointer, not at the 0x2F0 stored in the section header.
         EXPECT_EQ(image.headers_end(), 0x200u);
     }},
    {"raw_data_beyond_the_end_of_the_file",
     [](pe_builder_t& b) {
         b.add_section(section(".text", 0x200));
         section_layout_t s;
         s.name = ".far";
         s.virtual_size = 0x1000;
         // Far past the end of this small file. The section stays in the model, but its raw size
         // drops to 0 and the image remains valid.
         s.pointer_to_raw_data = 0x100000;
         s.size_of_raw_data = 0x200;
         b.add_section(s);
     },
     nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         ASSERT_EQ(image.sections().size(), 2u);
         EXPECT_EQ(image.sections()[1].size_of_raw_data, 0u);
         EXPECT_EQ(image.rva_to_offset(0x2000), no_offset);
         EXPECT_EQ(image.rva_to_offset(0x2001), no_offset);
         // The far section must not move the end of the raw data; that stays at the end of .text,
         // which is also the end of the file.
         EXPECT_FALSE(image.overlay_start());
     }},
    {"headers_map_one_to_one", nullptr, nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         EXPECT_EQ(image.rva_to_offset(0), 0u);
         EXPECT_EQ(image.rva_to_offset(0x10), 0x10u);
         // The last header byte; below 0x200 an RVA and its file offset are the same number.
         EXPECT_EQ(image.rva_to_offset(0x1FF), 0x1FFu);
         EXPECT_EQ(image.rva_to_offset(0x200), no_offset) << "headers end at the first raw offset";
         EXPECT_EQ(image.rva_to_offset(0x1000), pe.section_raw[0]);
         // .text has 0x200 raw bytes, so 0x1200 is the first RVA past them although the section
         // spans a whole page.
         EXPECT_EQ(image.rva_to_offset(0x1200), no_offset);
     }},
    {"headers_end_lowered_to_the_first_raw_offset", [](pe_builder_t& b) { b.size_of_headers(0x800); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         EXPECT_EQ(image.headers_end(), 0x200u);
         // The stored header size is rounded up to SectionAlignment (0x800 to 0x1000) and kept
         // apart from headers_end, which stops at the first section's raw data.
         EXPECT_EQ(image.optional_header().size_of_headers, 0x1000u);
     }},
    {"one_byte_of_overlay", [](pe_builder_t& b) { b.overlay(bytes_t(1, 0xEE)); }, nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         // Asserted because the next lines dereference the optional.
         ASSERT_TRUE(image.overlay_start());
         EXPECT_EQ(*image.overlay_start(), pe.size() - 1);
         EXPECT_EQ(*image.overlay_start(), pe.overlay);
     }},
    {"entry_point_at_size_of_image", [](pe_builder_t& b) { b.address_of_entry_point(0x2000); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.entry_point_offset(), no_offset); }},
    {"entry_point_in_uninitialised_data", [](pe_builder_t& b) { b.address_of_entry_point(0x1FFF); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.entry_point_offset(), no_offset); }},
    {"entry_point_inside_the_headers", [](pe_builder_t& b) { b.address_of_entry_point(0x40); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.entry_point_offset(), 0x40u); }},
    {"entry_point_inside_text", [](pe_builder_t& b) { b.address_of_entry_point(0x1010); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.entry_point_offset(), 0x210u); }},
    {"no_sections", [](pe_builder_t& b) { b.clear_sections().address_of_entry_point(0x1000); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         EXPECT_TRUE(image.sections().empty());
         // The entry point 0x1000 lies beyond the headers and no section covers it, which gives no
         // offset but does not make the image invalid.
         EXPECT_EQ(image.entry_point_offset(), no_offset);
     }},
    {"all_rva_and_sizes", [](pe_builder_t& b) { b.number_of_rva_and_sizes(0xFFFFFFFF); }, nullptr, true,
     [](const built_pe_t&, image_base_t& image) { EXPECT_EQ(image.data_directories().size(), 16u); }},
    {"five_rva_and_sizes", [](pe_builder_t& b) { b.number_of_rva_and_sizes(5).data_directory(4, 0x600, 0x10); },
     nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         // Counts below 16 are taken as stated, whereas the row above claims 0xFFFFFFFF and gets
         // 16. Index 4 is the last entry that exists here.
         ASSERT_EQ(image.data_directories().size(), 5u);
         EXPECT_EQ(image.data_directories()[4].virtual_address, 0x600u);
         EXPECT_EQ(image.data_directories()[4].size, 0x10u);
     }},
    {"no_rva_and_sizes", [](pe_builder_t& b) { b.number_of_rva_and_sizes(0).load_config(); }, nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         // The load configuration is in the file, but without directory entries nothing points to
         // it, so it plays no part in the result.
         EXPECT_TRUE(image.data_directories().empty());
         // The offset is where the directory would start, and it is reported even when there are
         // no entries.
         EXPECT_EQ(image.data_directory_offset(), pe.data_directory);
     }},
    {"larger_optional_header_moves_the_section_table", [](pe_builder_t& b) { b.size_of_optional_header(0x140); },
     nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         // Checks the setup first: the section table must really have moved. The usual sizes are
         // 0xE0 for PE32 and 0xF0 for PE32+, so 0x140 leaves a gap in both.
         EXPECT_EQ(pe.section_table, pe.optional_header + 0x140);
         EXPECT_EQ(image.size_of_optional_header(), 0x140u);
         ASSERT_EQ(image.sections().size(), 1u);
         // A reader that assumed the usual optional header size would look for the section header
         // inside that gap and not find this address.
         EXPECT_EQ(image.sections()[0].virtual_address, 0x1000u);
     }},
    {"optional_header_size_past_the_end", [](pe_builder_t& b) { b.size_of_optional_header(0xFFFF); },
     [](built_pe_t& pe) { pe.bytes.resize(0x400); }, false, nullptr, pe_errc::section_table_out_of_range},
    {"section_count_past_the_end", [](pe_builder_t& b) { b.number_of_sections(65535); }, nullptr, false, nullptr,
     pe_errc::section_table_out_of_range},
    // A u32 wrap would give 0, and the first section could then sit at RVA 0.
    {"size_of_headers_overflows_32_bits", [](pe_builder_t& b) { b.size_of_headers(0xFFFFFFFF); }, nullptr, false,
     nullptr, pe_errc::size_of_headers_too_large},
    {"section_reaches_past_4_gib", [](pe_builder_t& b) { b.add_section(section(".text", 0x200, 0xFFFFFFFF)); }, nullptr,
     false, nullptr, pe_errc::section_too_large},
    {"section_ends_exactly_at_4_gib", [](pe_builder_t& b) { b.add_section(section(".text", 0x200, 0xFFFFE000)); },
     nullptr, true,
     [](const built_pe_t&, image_base_t& image) {
         // 0x1000 + 0xFFFFE000 = 0xFFFFF000, the highest page-aligned end that still fits in 32
         // bits. The row above, whose size rounds up past that, is refused.
         EXPECT_EQ(image.optional_header().size_of_image, 0xFFFFF000u);
         // The last RVA of the section, far past its 0x200 raw bytes. The arithmetic near the
         // 32-bit limit must not wrap round to a small offset.
         EXPECT_EQ(image.rva_to_offset(0xFFFFEFFF), no_offset);
     }},
    {"load_configuration_read", [](pe_builder_t& b) { b.load_config(); }, nullptr, true,
     [](const built_pe_t& pe, image_base_t& image) {
         ASSERT_EQ(image.data_directories().size(), 16u);
         // Index 10 is the load configuration directory in the PE format. Its RVA must map back to
         // the file offset where the builder put the data.
         EXPECT_EQ(image.rva_to_offset(image.data_directories()[10].virtual_address), pe.load_config);
     }},
    {"load_configuration_unmapped_is_ignored", [](pe_builder_t& b) { b.data_directory(10, 0x7FFF0000, 0x40); }, nullptr,
     true, nullptr},
};

// The row name becomes part of the test name, so it may hold only letters, digits and underscores
// and must not repeat within the table.
INSTANTIATE_TEST_SUITE_P(cases, header_test,
                         ::testing::Combine(::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::ValuesIn(header_cases)),
                         [](const auto& test) {
                             return std::string(pe_tests::format_name(std::get<0>(test.param))) + "_"
                                    + std::get<1>(test.param).name;
                         });

// Debug data stored after the last section belongs to the image; the debug
// directory is read only when the file has bytes after the sections.
struct debug_case_t {
    const char* name;
    std::vector<debug_entry_layout_t> entries;
    // Overrides the size stated in the data directory, in bytes and not in entries; unset leaves
    // the builder's own value.
    std::optional<std::uint32_t> directory_size;
    // Number of bytes appended after the debug data; 0 builds a file without overlay.
    std::size_t overlay;
    bool valid;
    // Expected overlay start: "none", "raw_end" (after sections and debug
    // data), "debug_data" (where the debug data begins).
    const char* overlay_start;
};

// `size` is how many bytes really exist, while the two optional values are what the entry claims.
// Setting them makes an entry that disagrees with the file.
debug_entry_layout_t debug_entry(std::size_t size, std::optional<std::uint32_t> size_of_data = std::nullopt,
                                 std::optional<std::uint32_t> pointer = std::nullopt)
{
    debug_entry_layout_t e;
    e.data.assign(size, 0xDB);
    e.size_of_data = size_of_data;
    e.pointer_to_raw_data = pointer;
    return e;
}

// Format first, then the row, as in header_test.
class debug_directory_test : public ::testing::TestWithParam<std::tuple<format_t, debug_case_t>> {};

TEST_P(debug_directory_test, decides_where_the_overlay_starts)
{
    const format_t format = std::get<0>(GetParam());
    const debug_case_t& c = std::get<1>(GetParam());
    pe_builder_t builder(format);
    builder.debug_entries(c.entries).overlay(bytes_t(c.overlay, 0x0E));
    if (c.directory_size)
        builder.debug_directory_size(*c.directory_size);
    const built_pe_t pe = builder.build();
    parsed_t parsed(pe.bytes);
    ASSERT_EQ(parsed.valid, c.valid);
    // The refused row has no image and an empty overlay_start, so nothing below applies to it.
    if (!c.valid)
        return;
    const std::optional<std::uint64_t> start = parsed.image().overlay_start();
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    const std::string expected = c.overlay_start;
    if (expected == "none") {
        // The dereference is evaluated only when the expectation fails, which means a value is
        // present.
        EXPECT_FALSE(start) << *start;
    } else {
        ASSERT_TRUE(start);
        // Any text other than "none" and "raw_end" is treated as "debug_data", so a misspelt row
        // would be compared with the wrong offset.
        EXPECT_EQ(*start, expected == "raw_end" ? pe.raw_end : pe.debug_data.at(0));
    }
}

// A debug entry takes 28 bytes. A directory size of 28 * 100000 claims 2,800,000 bytes, far more
// than the file has, and 28 + 27 = 55 holds one whole entry and a remainder that is left unread.
// The entry claiming 0x100000 bytes of data reaches past the file's end and is not counted, so its
// real bytes become overlay; the one pointing at 0x200 leaves its appended bytes unclaimed in the
// same way.
const debug_case_t debug_cases[] = {
    {"debug_data_without_overlay", {debug_entry(0x20)}, std::nullopt, 0, true, "none"},
    {"debug_data_then_overlay", {debug_entry(0x20)}, std::nullopt, 16, true, "raw_end"},
    {"largest_end_wins", {debug_entry(0x20), debug_entry(0x10)}, std::nullopt, 16, true, "raw_end"},
    {"debug_data_past_the_end_does_not_count", {debug_entry(0x20, 0x100000)}, std::nullopt, 16, true, "debug_data"},
    // An entry pointing below the end of the sections' data is not appended data.
    {"entry_before_the_sections_end_is_ignored",
     {debug_entry(0x20, 0x10, 0x200)},
     std::nullopt,
     16,
     true,
     "debug_data"},
    {"entries_past_the_end_with_overlay", {debug_entry(0x20)}, 28 * 100000, 16, false, ""},
    // The same directory without bytes after the sections is never read.
    {"entries_past_the_end_without_overlay", {debug_entry_layout_t{}}, 28 * 100000, 0, true, "none"},
    {"partial_entry_is_not_read", {debug_entry(0x20)}, 28 + 27, 16, true, "raw_end"},
};

// Running both formats matters here too, since the data directory that points to the debug entries
// lies at a different offset in each.
INSTANTIATE_TEST_SUITE_P(cases, debug_directory_test,
                         ::testing::Combine(::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::ValuesIn(debug_cases)),
                         [](const auto& test) {
                             return std::string(pe_tests::format_name(std::get<0>(test.param))) + "_"
                                    + std::get<1>(test.param).name;
                         });

}  // namespace
