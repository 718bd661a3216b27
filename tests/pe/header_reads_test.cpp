// Headers read from a file come through the file source's blocks: a first
// page, then pages where the parse jumps, growing while it reads on. Every
// structure that straddles or lies past a block edge must read as it does
// from memory, whole or cut short anywhere, and a parse must not fetch much
// more of the file than the pages it looks at.

#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/pe/error.hpp"
#include "core/pe/reader.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/memory_source.hpp"
#include "tests/support/pe/pe_builder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using core::pe::reader_t;
using test_support::pe::built_pe_t;
using test_support::pe::bytes_t;
using test_support::pe::debug_entry_layout_t;
using test_support::pe::format_t;
using test_support::pe::pe_builder_t;
using test_support::pe::section_layout_t;

constexpr std::uint64_t page = 4096;

// Everything the reader decided, as text, so that two parses compare in one
// assertion that shows where they differ.
std::string describe(reader_t& reader)
{
    std::ostringstream out;
    out << "valid " << reader.valid() << " error " << reader.error().value() << " (" << reader.error().message()
        << ") format " << static_cast<int>(reader.format()) << "\n";
    const core::pe::image_base_t* image = reader.image();
    if (image == nullptr)
        return out.str();
    const core::pe::optional_header_t& oh = image->optional_header();
    out << "pe " << image->pe_header_offset() << " entry " << oh.address_of_entry_point << " -> "
        << image->entry_point_offset() << " base " << oh.image_base << " alignment " << oh.section_alignment << "/"
        << oh.file_alignment << " image " << oh.size_of_image << " headers " << oh.size_of_headers << "/"
        << image->headers_end() << " checksum " << oh.checksum << "\n";
    out << "overlay " << (image->overlay_start() ? std::to_string(*image->overlay_start()) : "none") << " loader end "
        << image->loader_end() << " directory at " << image->data_directory_offset() << "\n";
    for (const core::pe::data_directory_t& d : image->data_directories())
        out << "  dir " << d.virtual_address << " " << d.size << "\n";
    for (const core::pe::section_header_t& s : image->sections())
        out << "  section " << std::string(s.name, 8).c_str() << " " << s.virtual_address << " " << s.virtual_size
            << " " << s.pointer_to_raw_data << " " << s.size_of_raw_data << " " << s.characteristics << "\n";
    for (const std::error_code& e : image->errors())
        out << "  note " << e.value() << "\n";
    return out.str();
}

std::string parse_memory(const bytes_t& bytes)
{
    test_support::pe::memory_source_t source(bytes);
    reader_t reader(core::iostreams::make_callback_device(source));
    reader.parse();
    return describe(reader);
}

std::string parse_file(const boost::filesystem::path& path)
{
    core::iostreams::file_source_t source(path);
    reader_t reader(core::iostreams::make_callback_device(source));
    reader.parse();
    return describe(reader);
}

void write(const boost::filesystem::path& path, const bytes_t& bytes, std::uint64_t length)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good()) << path;
}

section_layout_t section(const char* name, std::size_t raw, unsigned char fill = 0x5A)
{
    section_layout_t s;
    s.name = name;
    s.data.assign(raw, fill);
    return s;
}

// Offset of the optional header's data directory from the PE signature.
std::uint32_t directory_from_signature(format_t format) { return format == format_t::pe32 ? 120 : 136; }

// One row: the image, and where the structure it is about must lie; that
// check keeps the row honest when the builder's layout changes.
struct layout_case_t {
    const char* name;
    std::function<void(pe_builder_t&, format_t)> configure;
    std::function<void(const built_pe_t&)> check;
};

bool straddles(std::uint64_t begin, std::uint64_t end, std::uint64_t edge) { return begin < edge && edge < end; }

const layout_case_t layout_cases[] = {
    {"headers_past_the_first_page", [](pe_builder_t& b, format_t) { b.pe_header_offset(0x1400); },
     [](const built_pe_t& pe) { EXPECT_GE(pe.pe_header, page); }},
    {"coff_header_across_the_first_page", [](pe_builder_t& b, format_t) { b.pe_header_offset(0xFF8); },
     [](const built_pe_t& pe) { EXPECT_TRUE(straddles(pe.coff_header, pe.coff_header + 20, page)); }},
    {"optional_header_across_the_first_page", [](pe_builder_t& b, format_t) { b.pe_header_offset(0xFC0); },
     [](const built_pe_t& pe) { EXPECT_TRUE(straddles(pe.optional_header, pe.data_directory, page)); }},
    {"data_directory_across_the_first_page",
     [](pe_builder_t& b, format_t f) { b.pe_header_offset((0x1000 - 64 - directory_from_signature(f)) & ~7u); },
     [](const built_pe_t& pe) { EXPECT_TRUE(straddles(pe.data_directory, pe.data_directory + 128, page)); }},
    {"section_table_across_the_first_page",
     [](pe_builder_t& b, format_t f) {
         b.pe_header_offset((0x1000 - 60 - directory_from_signature(f) - 128) & ~7u);
         b.add_section(section(".text", 0x400))
             .add_section(section(".data", 0x200))
             .add_section(section(".rsrc", 0x200));
     },
     [](const built_pe_t& pe) { EXPECT_TRUE(straddles(pe.section_table, pe.section_table_end, page)); }},
    {"long_optional_header_moves_the_table_past_the_first_page",
     [](pe_builder_t& b, format_t f) {
         b.size_of_optional_header(static_cast<std::uint16_t>(0x1000 + directory_from_signature(f)));
     },
     [](const built_pe_t& pe) { EXPECT_GE(pe.section_table, page); }},
    {"two_hundred_sections_across_two_pages",
     [](pe_builder_t& b, format_t) {
         for (int i = 0; i < 200; ++i)
             b.add_section(section(".s", 0x200, static_cast<unsigned char>(i)));
     },
     [](const built_pe_t& pe) { EXPECT_GE(pe.section_table_end, 2 * page); }},
    // Read a section at a time, the table grows the block to its largest
    // and past it.
    {"two_thousand_sections_past_the_largest_block",
     [](pe_builder_t& b, format_t) {
         for (int i = 0; i < 2000; ++i)
             b.add_section(section(".s", 0x200, static_cast<unsigned char>(i)));
     },
     [](const built_pe_t& pe) { EXPECT_GE(pe.section_table_end - pe.section_table, 64u * 1024 + page); }},
    {"load_config_across_the_first_page",
     [](pe_builder_t& b, format_t) {
         b.add_section(section(".text", 0x1400));
         b.data_directory(10, 0x1000 + 0xFF0 - 0x200, 0x48);
     },
     [](const built_pe_t& pe) {
         ASSERT_EQ(pe.section_raw.at(0), 0x200u);
         EXPECT_TRUE(straddles(0xFF0, 0xFF0 + 72, page));
     }},
    {"load_config_and_debug_data_far_past_the_headers",
     [](pe_builder_t& b, format_t) {
         debug_entry_layout_t debug;
         debug.data.assign(40, 0xDB);
         b.add_section(section(".text", 300 * 1024)).load_config().debug_entries({debug}).overlay(bytes_t(300, 0x0E));
     },
     [](const built_pe_t& pe) {
         EXPECT_GE(pe.load_config, 300u * 1024);
         EXPECT_GE(pe.debug_directory, 300u * 1024);
     }},
};

class header_reads_test : public ::testing::TestWithParam<std::tuple<format_t, layout_case_t>> {
protected:
    const test_support::temp_directory_t scratch_{"header-reads"};
};

built_pe_t build(format_t format, const layout_case_t& c)
{
    pe_builder_t builder(format);
    c.configure(builder, format);
    return builder.build();
}

TEST_P(header_reads_test, file_reads_as_memory_does_whole_and_cut_short)
{
    const format_t format = std::get<0>(GetParam());
    const layout_case_t& c = std::get<1>(GetParam());
    const built_pe_t pe = build(format, c);
    c.check(pe);

    const std::string memory = parse_memory(pe.bytes);
    ASSERT_EQ(memory.rfind("valid 1", 0), 0u) << memory;
    const boost::filesystem::path path = scratch_ / "image";
    write(path, pe.bytes, pe.size());
    EXPECT_EQ(parse_file(path), memory);

    // Cut at and around each page edge and each header structure's ends:
    // wherever the file stops, the refusal (or the model) is the same.
    std::vector<std::uint64_t> cuts;
    for (std::uint64_t edge = page; edge <= std::min<std::uint64_t>(pe.size(), 20 * page); edge += page)
        cuts.insert(cuts.end(), {edge - 1, edge, edge + 1});
    for (const std::uint64_t at : {pe.coff_header, pe.optional_header, pe.data_directory, pe.section_table,
                                   pe.section_table_end, pe.load_config, pe.debug_directory})
        if (at != test_support::pe::no_offset)
            cuts.insert(cuts.end(), {at - 1, at + 1, at + 40});
    for (const std::uint64_t cut : cuts) {
        if (cut == 0 || cut >= pe.size())
            continue;
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write(path, pe.bytes, cut);
        EXPECT_EQ(parse_file(path),
                  parse_memory(bytes_t(pe.bytes.begin(), pe.bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, header_reads_test,
                         ::testing::Combine(::testing::Values(format_t::pe32, format_t::pe32plus),
                                            ::testing::ValuesIn(layout_cases)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param) == format_t::pe32 ? "pe32_" : "pe32plus_")
                                    + std::get<1>(test.param).name;
                         });

// A parse reads the headers and the load configuration, a few hundred bytes
// in all: from a 1 MiB image it must fetch a page or two around each, not
// tens of KiB.
TEST(header_reads, parse_of_a_large_image_fetches_a_few_pages)
{
    if (test_support::thread_read_accounting().bytes == 0)
        GTEST_SKIP() << "no I/O accounting in /proc/thread-self/io";
    const test_support::temp_directory_t scratch("header-reads");
    for (const format_t format : {format_t::pe32, format_t::pe32plus}) {
        const built_pe_t pe = pe_builder_t(format).add_section(section(".text", 1024 * 1024)).load_config().build();
        ASSERT_GE(pe.load_config, 1024u * 1024);
        write(scratch / "large", pe.bytes, pe.size());

        const std::uint64_t before = test_support::thread_read_accounting().bytes;
        const std::string parsed = parse_file(scratch / "large");
        const std::uint64_t fetched = test_support::thread_read_accounting().bytes - before;
        ASSERT_EQ(parsed, parse_memory(pe.bytes));
        // Two pages, and the few hundred bytes of the accounting file itself.
        EXPECT_LE(fetched, 2 * page + 1024) << "bytes fetched for the headers";
    }
}

}  // namespace
