/*
 * Feeds truncated and oversized images, and devices that fail, to the PE reader and checks that it
 * answers with an error code or with a usable model. Most tests go through parsed_t, which parses
 * in its constructor, so validity, error and image can be checked straight away. The section cap
 * and truncation suites run for both PE32 and PE32+, and take file offsets from the built image's
 * own record because the two header layouts differ. The boundary tests assemble source, device and
 * reader by hand instead, since they must replace device callbacks before parse() runs.
 */
#include "tests/pe/parsed.hpp"

#include "core/pe/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <tuple>

namespace {

using core::pe::image_base_t;
using core::pe::no_offset;
using core::pe::pe_errc;
using pe_tests::parsed_t;
using test_support::pe::built_pe_t;
using test_support::pe::bytes_t;
using test_support::pe::debug_entry_layout_t;
using test_support::pe::format_t;
using test_support::pe::pe_builder_t;
using test_support::pe::section_layout_t;

// A .text section with code, then `empty` sections without raw data and
// without virtual size, all at the same RVA.
built_pe_t many_sections(format_t format, std::size_t empty)
{
    pe_builder_t builder(format);
    section_layout_t text;
    text.data.assign(0x200, 0x90);
    // .text goes in first, so its header lies below any cap and the entry point can still be
    // resolved when later headers are dropped.
    builder.add_section(text);
    section_layout_t nothing;
    nothing.name = ".empty";
    // The image ends up with `empty` + 1 sections; callers must count .text when they aim at the
    // cap.
    for (std::size_t i = 0; i < empty; ++i)
        builder.add_section(nothing);
    return builder.build();
}

// The parameter is the image format, because the section table starts at a different offset in
// PE32 and PE32+.
class section_cap_test : public ::testing::TestWithParam<format_t> {};

// 10,000 empty sections plus .text make 10,001, the largest count kept without an error. One more
// section moves the image into the next test's case.
TEST_P(section_cap_test, section_count_at_the_cap_is_kept_whole)
{
    parsed_t parsed(many_sections(GetParam(), 10000).bytes);
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.image().sections().size(), 10001u);
    EXPECT_TRUE(parsed.image().errors().empty());
}

TEST_P(section_cap_test, sections_beyond_the_cap_are_dropped_with_an_error_and_the_image_stays_valid)
{
    // These give 10,002 sections, one over the cap, and 65,535, the largest value the 16-bit
    // section count can hold.
    for (const std::size_t empty : {10001u, 65534u}) {
        SCOPED_TRACE(empty + 1);
        const built_pe_t pe = many_sections(GetParam(), empty);
        parsed_t parsed(pe.bytes);
        // Going over the cap is a recorded error on a valid image, not a refusal, so the parse
        // must succeed and leave the reader's own error out of it.
        ASSERT_TRUE(parsed.valid);
        image_base_t& image = parsed.image();
        EXPECT_EQ(image.sections().size(), core::pe::max_sections);
        // One entry for the whole table: the error does not repeat for each dropped section, even
        // when some 55,000 are dropped. The assertion also guards the begin() dereferences below.
        ASSERT_EQ(image.errors().size(), 1u);
        EXPECT_EQ(*image.errors().begin(), make_error_code(core::pe::pe_errc::sections_exceeded));
        EXPECT_EQ(image.errors().begin()->message(), "Exceeded maximum number of allowed sections");
        EXPECT_EQ(image.entry_point_offset(), pe.entry_point);
        // The rest of the table is never read: 10,001 headers, not 65,535.
        EXPECT_LT(parsed.source.reads, 10100);
    }
}

TEST_P(section_cap_test, sixty_five_thousand_sections_in_a_small_file_are_refused_before_reading)
{
    // Here the count is only claimed. 65,535 headers of 40 bytes need 2,621,400 bytes, while the
    // 0x10000 bytes of overlay leave the file far smaller, so the table cannot fit.
    built_pe_t pe = pe_builder_t(GetParam()).number_of_sections(65535).overlay(bytes_t(0x10000, 0)).build();
    parsed_t parsed(pe.bytes);
    EXPECT_FALSE(parsed.valid);
    EXPECT_EQ(parsed.reader.error(), make_error_code(pe_errc::section_table_out_of_range));
    // A reader that walked the table until the data ran out would get through well over a thousand
    // headers first, so the low limit proves that the size check comes before the loop.
    EXPECT_LT(parsed.source.reads, 30) << "the table size is checked against the file first";
}

INSTANTIATE_TEST_SUITE_P(formats, section_cap_test, ::testing::Values(format_t::pe32, format_t::pe32plus),
                         [](const auto& test) { return std::string(pe_tests::format_name(test.param)); });

// The image every truncation starts from: .text, then .rdata holding the
// load configuration and one debug entry, the debug data after the
// sections, then 5 bytes of overlay.
built_pe_t full_image(format_t format)
{
    debug_entry_layout_t entry;
    // Ten bytes let a cut fall in the middle of the debug data, at 5.
    entry.data.assign(10, 0xDB);
    return pe_builder_t(format).load_config().debug_entries({entry}).overlay(bytes_t(5, 0x0E)).build();
}

// One row of the truncation table. Cuts are functions of the built image rather than numbers, so
// that a single row serves both formats.
struct cut_case_t {
    const char* name;
    // Returns the length to keep, counted from the start of the file; it must not exceed the full
    // size.
    std::function<std::uint64_t(const built_pe_t&)> cut;
    bool valid;
    // For valid cuts: the expected overlay start (nullopt: none) and entry point.
    std::function<std::optional<std::uint64_t>(const built_pe_t&)> overlay;
    // False for valid cuts that remove .text's raw data: the entry point RVA then has no byte in
    // the file and must give no_offset.
    bool entry_point = true;
    // For refused cuts: the rule that refuses them.
    std::optional<pe_errc> reason = std::nullopt;
};

// A cut the reader must refuse, for `reason`.
cut_case_t refused(const char* name, std::function<std::uint64_t(const built_pe_t&)> cut, pe_errc reason)
{
    // The null overlay function and the `true` for the entry point are fillers. The test returns
    // after checking the reason, so it never calls or reads them for a refused row.
    return {name, std::move(cut), false, nullptr, true, reason};
}

// The tuple order, format then case, must match the order of the generators in Combine and the
// std::get indices below.
class truncation_test : public ::testing::TestWithParam<std::tuple<format_t, cut_case_t>> {};

TEST_P(truncation_test, cut_at_a_structure_boundary)
{
    const format_t format = std::get<0>(GetParam());
    const cut_case_t& c = std::get<1>(GetParam());
    const built_pe_t pe = full_image(format);
    const std::uint64_t length = c.cut(pe);
    // A length past the end would not be a truncation, so a row with a wrong offset stops here
    // instead of passing for the wrong reason.
    ASSERT_LE(length, pe.size());
    parsed_t parsed(pe.cut(length));
    // This has to be an assertion: after a refused parse the reader has no image, and
    // parsed.image() would dereference a null pointer.
    ASSERT_EQ(parsed.valid, c.valid) << "cut at " << length;
    if (!c.valid) {
        // Stops before *c.reason is read from an empty optional.
        ASSERT_TRUE(c.reason) << "a refusing row names its reason";
        EXPECT_EQ(parsed.reader.error(), make_error_code(*c.reason)) << parsed.reader.error().message();
        return;
    }
    EXPECT_FALSE(parsed.reader.error());
    image_base_t& image = parsed.image();
    // Valid rows must supply an overlay function, since calling an empty std::function throws.
    EXPECT_EQ(image.overlay_start(), c.overlay(pe));
    EXPECT_EQ(image.entry_point_offset(), c.entry_point ? pe.entry_point : no_offset);
}

// For cuts that fall exactly on the end of the data the model counts, with nothing left over.
std::optional<std::uint64_t> none(const built_pe_t&) { return std::nullopt; }
std::optional<std::uint64_t> at_zero(const built_pe_t&) { return 0; }
// The start of .rdata is also where .text's raw data ends. A cut inside .rdata leaves that section
// incomplete, so the overlay begins here.
std::optional<std::uint64_t> at_rdata(const built_pe_t& pe) { return pe.section_raw.at(1); }
// The debug data starts where the sections' raw data ends; a cut inside it leaves that end as the
// overlay start.
std::optional<std::uint64_t> at_debug_data(const built_pe_t& pe) { return pe.debug_data.at(0); }
std::optional<std::uint64_t> at_overlay(const built_pe_t& pe) { return pe.overlay; }

// Rows run in file order, and the expected reason changes as the cut passes each structure. From
// the PE header, the signature takes 4 bytes, the COFF header 20 more (24) and the optional magic
// 2 more (26). The data directory is 16 entries of 8 bytes, hence 64 for half and 128 for all of
// it. A section header takes 40 bytes, so one header past the table start still lacks the second
// section. A debug entry takes 28 bytes, and 14 is half of one.
const cut_case_t cut_cases[] = {
    refused(
        "empty", [](const built_pe_t&) { return 0; }, pe_errc::dos_header_truncated),
    refused(
        "mz_only", [](const built_pe_t&) { return 2; }, pe_errc::dos_header_truncated),
    refused(
        "dos_header", [](const built_pe_t&) { return 64; }, pe_errc::dos_header_truncated),
    refused(
        "before_signature", [](const built_pe_t& pe) { return pe.pe_header; }, pe_errc::lfanew_out_of_range),
    refused(
        "half_signature", [](const built_pe_t& pe) { return pe.pe_header + 2; }, pe_errc::lfanew_out_of_range),
    refused(
        "signature", [](const built_pe_t& pe) { return pe.pe_header + 4; }, pe_errc::headers_truncated),
    refused(
        "coff_header", [](const built_pe_t& pe) { return pe.pe_header + 24; }, pe_errc::headers_truncated),
    refused(
        "optional_magic", [](const built_pe_t& pe) { return pe.pe_header + 26; }, pe_errc::headers_truncated),
    refused(
        "optional_header_fixed_part", [](const built_pe_t& pe) { return pe.data_directory; },
        pe_errc::headers_truncated),
    refused(
        "half_data_directory", [](const built_pe_t& pe) { return pe.data_directory + 64; }, pe_errc::headers_truncated),
    refused(
        "data_directory", [](const built_pe_t& pe) { return pe.data_directory + 128; },
        pe_errc::section_table_out_of_range),
    refused(
        "first_section_header", [](const built_pe_t& pe) { return pe.section_table + 40; },
        pe_errc::section_table_out_of_range),
    refused(
        "one_byte_short_of_the_section_table", [](const built_pe_t& pe) { return pe.section_table_end - 1; },
        pe_errc::section_table_out_of_range),
    // From here the headers are whole. No section has raw data in the file,
    // so everything after the largest complete raw end (0) is overlay.
    {"section_table", [](const built_pe_t& pe) { return pe.section_table_end; }, true, at_zero, false},
    {"headers", [](const built_pe_t& pe) { return pe.section_raw.at(0); }, true, at_zero, false},
    {"text", [](const built_pe_t& pe) { return pe.section_raw.at(1); }, true, none},
    // The load configuration is mapped but cut off: a read failure.
    refused(
        "inside_load_config", [](const built_pe_t& pe) { return pe.load_config + 1; }, pe_errc::load_config_truncated),
    refused(
        "load_config_one_short", [](const built_pe_t& pe) { return pe.load_config + pe.load_config_size - 1; },
        pe_errc::load_config_truncated),
    {"load_config", [](const built_pe_t& pe) { return pe.load_config + pe.load_config_size; }, true, at_rdata},
    refused(
        "inside_debug_entry", [](const built_pe_t& pe) { return pe.debug_directory + 14; },
        pe_errc::debug_directory_truncated),
    {"debug_entry", [](const built_pe_t& pe) { return pe.debug_directory + 28; }, true, at_rdata},
    {"rdata", [](const built_pe_t& pe) { return pe.debug_data.at(0); }, true, none},
    {"inside_debug_data", [](const built_pe_t& pe) { return pe.debug_data.at(0) + 5; }, true, at_debug_data},
    {"debug_data", [](const built_pe_t& pe) { return pe.raw_end; }, true, none},
    {"whole_file", [](const built_pe_t& pe) { return pe.size(); }, true, at_overlay},
};

// Each case runs once per format. The generated name joins both parts, as in pe32plus_mz_only;
// GoogleTest requires names that are unique within the suite and made of letters, digits and
// underscores, which limits what `name` may contain.
INSTANTIATE_TEST_SUITE_P(cases, truncation_test,
                         ::testing::Combine(::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::ValuesIn(cut_cases)),
                         [](const auto& test) {
                             return std::string(pe_tests::format_name(std::get<0>(test.param))) + "_"
                                    + std::get<1>(test.param).name;
                         });

// Every cut before the end of the section table is refused, whatever it
// cuts through.
TEST(truncation, every_cut_inside_the_headers_is_invalid)
{
    for (const format_t format : {format_t::pe32, format_t::pe32plus}) {
        const built_pe_t pe = full_image(format);
        // The last length tried is section_table_end - 1. At section_table_end itself the headers
        // are whole and the image is valid, as the section_table row above shows.
        for (std::uint64_t length = 0; length < pe.section_table_end; ++length) {
            parsed_t parsed(pe.cut(length));
            EXPECT_FALSE(parsed.valid) << pe_tests::format_name(format) << " cut at " << length;
            // Which error applies depends on the length, so only the category is compared, by
            // address because categories are singletons. An error left at its default value would
            // carry the system category and fail here too.
            EXPECT_EQ(&parsed.reader.error().category(), &core::pe::pe_category()) << "cut at " << length;
        }
    }
}

// parse() is the catch boundary: nothing a device does may escape it.
TEST(reader_boundary, parse_never_throws)
{
    const built_pe_t pe = pe_builder_t().build();
    struct row_t {
        const char* name;
        // Changes a working device in place, before a reader is built on it.
        std::function<void(core::iostreams::callback_device_source_t&)> spoil;
        pe_errc reason;
    };
    int calls = 0;
    const row_t rows[] = {
        {"empty_device", [](auto& d) { d = core::iostreams::callback_device_source_t{}; }, pe_errc::read_error},
        {"no_size", [](auto& d) { d.size = nullptr; }, pe_errc::read_error},
        {"read_throws_bad_alloc",
         [&calls](auto& d) {
             d.read_at = [&calls](std::int64_t, char*, std::int64_t) -> std::int64_t {
                 ++calls;
                 // A standard exception must surface as a plain read_error, not leave parse().
                 throw std::bad_alloc();
             };
         },
         pe_errc::read_error},
        {"read_throws_a_non_standard_exception",
         [&calls](auto& d) {
             d.read_at = [&calls](std::int64_t, char*, std::int64_t) -> std::int64_t {
                 ++calls;
                 // An int does not derive from std::exception, so a handler for that type alone
                 // would let this one through.
                 throw 42;
             };
         },
         pe_errc::read_error},
        {"read_fails_past_the_dos_header",
         [&calls](auto& d) {
             // The init-capture copies the working read_at before the assignment replaces it.
             // Calling d.read_at from inside the lambda instead would make it call itself.
             d.read_at = [&calls, read_at = d.read_at](std::int64_t offset, char* buffer,
                                                       std::int64_t count) -> std::int64_t {
                 ++calls;
                 // Serves the first 64 bytes and fails from there on. A read of 8 bytes at offset
                 // 60 is clipped to 4, and one at offset 64 returns -1. The DOS header therefore
                 // parses, and the failure appears as truncated headers rather than as read_error.
                 return offset < 64 ? read_at(offset, buffer, std::min<std::int64_t>(count, 64 - offset)) : -1;
             };
         },
         pe_errc::headers_truncated},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Source and device are rebuilt for each row, so the damage done by one row does not reach
        // the next.
        test_support::pe::memory_source_t source(pe.bytes);
        core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
        row.spoil(device);
        core::pe::reader_t reader(device);
        // Starts as true so that a parse() that throws, and so never assigns, also fails the
        // EXPECT_FALSE below.
        bool result = true;
        EXPECT_NO_THROW(result = reader.parse());
        EXPECT_FALSE(result);
        EXPECT_EQ(reader.image(), nullptr);
        EXPECT_EQ(reader.error(), make_error_code(row.reason)) << reader.error().message();
    }
}

// The reader reads at offsets only: a device that cannot read at its
// position nor seek parses as well, and its position is left alone.
TEST(reader_boundary, reads_at_offsets_without_the_shared_position)
{
    // The default image is enough here: a successful parse already reads the DOS header, the PE
    // headers and the section table.
    const built_pe_t pe = pe_builder_t().build();
    test_support::pe::memory_source_t source(pe.bytes);
    core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
    device.read = nullptr;
    device.seek = nullptr;
    core::pe::reader_t reader(device);
    ASSERT_TRUE(reader.parse()) << reader.error().message();
    // Both values matter: a seek that was later undone would leave the position at 0 but still
    // show up in the count.
    EXPECT_EQ(source.position(), 0);
    EXPECT_EQ(source.seeks, 0);
}

// A device that claims a size beyond 4 GiB: offsets past the 32-bit range
// cannot be returned by rva_to_offset and must not be truncated.
TEST(reader_boundary, raw_data_above_4_gib_maps_to_none_not_a_truncated_offset)
{
    const built_pe_t pe = pe_builder_t()
                              .add_section([] {
                                  section_layout_t s;
                                  s.data.assign(0x200, 0x90);
                                  return s;
                              }())
                              .add_section([] {
                                  section_layout_t s;
                                  s.name = ".big";
                                  s.virtual_size = 0x3000;
                                  // The raw data runs from 0xFFFFF000 to 0x100002000 and so
                                  // crosses 4 GiB after its first 0x1000 bytes.
                                  s.pointer_to_raw_data = 0xFFFFF000;
                                  s.size_of_raw_data = 0x3000;
                                  return s;
                              }())
                              .build();
    test_support::pe::memory_source_t source(pe.bytes);
    core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
    // 8 GiB puts the end of .big inside the claimed file. With the real size, the reader would cut
    // the section's raw size down to what the file holds and nothing would map.
    device.size = [] { return std::uint64_t{0x200000000}; };
    core::pe::reader_t reader(device);
    ASSERT_TRUE(reader.parse());
    image_base_t& image = *reader.image();
    ASSERT_EQ(image.sections().size(), 2u);
    // The raw size is unclipped, so the no_offset results below come from the 32-bit limit and not
    // from missing raw data.
    EXPECT_EQ(image.sections()[1].size_of_raw_data, 0x3000u);
    // .big follows .text's single page, so it starts at RVA 0x2000 and its first byte maps to its
    // raw pointer.
    EXPECT_EQ(image.rva_to_offset(0x2000), 0xFFFFF000u);
    EXPECT_EQ(image.rva_to_offset(0x2FFE), 0xFFFFFFFEu);
    // 0x3000 lies 0x1000 into .big, at file offset 0x100000000. Cut to 32 bits that would be 0,
    // which looks like a valid offset into the headers.
    EXPECT_EQ(image.rva_to_offset(0x3000), no_offset);
    // The last byte of .big is at 0x100001FFF, which would be cut to 0x1FFF.
    EXPECT_EQ(image.rva_to_offset(0x4FFF), no_offset);
}

}  // namespace
