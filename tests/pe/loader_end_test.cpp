// The end of what the Windows loader maps from the file, next to the overlay
// start of the same image: the two differ exactly where the loader rounds,
// reads or maps more than the section table's model says.

#include "tests/pe/parsed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using pe_tests::parsed_t;
using test_support::pe::bytes_t;
using test_support::pe::format_t;
using test_support::pe::pe_builder_t;
using test_support::pe::section_layout_t;

// The builder's headers end below 0x200 in both formats, so the first
// section's raw data starts at 0x200 unless a case says otherwise.
section_layout_t section(std::size_t raw, std::optional<std::uint32_t> virtual_size = std::nullopt)
{
    section_layout_t s;
    s.data.assign(raw, 0x5A);
    s.virtual_size = virtual_size;
    return s;
}

struct loader_case_t {
    const char* name;
    std::function<bytes_t(format_t)> file;
    std::uint64_t loader_end;
    std::optional<std::uint64_t> overlay;
};

void PrintTo(const loader_case_t& c, std::ostream* os) { *os << c.name; }

class loader_end_t : public ::testing::TestWithParam<std::tuple<loader_case_t, format_t>> {};

TEST_P(loader_end_t, follows_the_loader_and_leaves_the_overlay_start_alone)
{
    const auto& [c, format] = GetParam();
    parsed_t parsed(c.file(format));
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.image().loader_end(), c.loader_end);
    EXPECT_EQ(parsed.image().overlay_start(), c.overlay);
}

const loader_case_t cases[] = {
    // Sections padded to FileAlignment: the loader maps what the model says.
    {"padded_0x200",
     [](format_t f) { return pe_builder_t(f).add_section(section(0x300)).overlay(bytes_t(0x10, 1)).build().bytes; },
     0x600, 0x600},
    // FileAlignment 0x1000 in the header and the raw data padded to it: the
    // model rounds with 0x200 but the file holds the whole padding anyway.
    {"padded_0x1000",
     [](format_t f) {
         return pe_builder_t(f)
             .file_alignment(0x1000)
             .add_section(section(0x300))
             .overlay(bytes_t(0x10, 1))
             .build()
             .bytes;
     },
     0x2000, 0x2000},
    // A raw pointer off the 0x200 grid: one reading of the loader starts at
    // 0x200 below (ending at 0x2200), another at the pointer itself, its end
    // rounded up (0x2400). The later end counts.
    {"unaligned_pointer",
     [](format_t f) {
         section_layout_t s = section(0x200);
         s.pointer_to_raw_data = 0x2100;
         return pe_builder_t(f).add_section(s).overlay(bytes_t(0x400, 1)).build().bytes;
     },
     0x2400, 0x2200},
    // The same, the file ending inside the rounded-up end.
    {"unaligned_pointer_file_ends_before_the_rounded_end",
     [](format_t f) {
         section_layout_t s = section(0x200);
         s.pointer_to_raw_data = 0x2100;
         return pe_builder_t(f).add_section(s).overlay(bytes_t(0x80, 1)).build().bytes;
     },
     0x2380, 0x2200},
    // With the header's FileAlignment 0x1000 the raw size rounds to a page:
    // 0x2000 + 0x1000 from the rounded-down pointer, 0x3100 rounded up to
    // 0x3200 from the pointer itself.
    {"unaligned_pointer_file_alignment_0x1000",
     [](format_t f) {
         section_layout_t s = section(0x200);
         s.size_of_raw_data = 0x200;
         s.pointer_to_raw_data = 0x2100;
         return pe_builder_t(f)
             .file_alignment(0x1000)
             .size_of_headers(0x200)
             .add_section(s)
             .overlay(bytes_t(0x1400, 1))
             .build()
             .bytes;
     },
     0x3200, 0x2200},
    // The header's own FileAlignment (0x1000) rounds a raw size of 0x200 up
    // to a page; the model's 0x200 ends the image at 0x400.
    {"real_file_alignment",
     [](format_t f) {
         section_layout_t s = section(0x200);
         s.size_of_raw_data = 0x200;
         s.pointer_to_raw_data = 0x200;
         return pe_builder_t(f)
             .file_alignment(0x1000)
             .size_of_headers(0x200)
             .add_section(s)
             .overlay(bytes_t(0x1800, 1))
             .build()
             .bytes;
     },
     0x1200, 0x400},
    // The file ends inside the last section's raw size: the model leaves
    // the section out (all of it is overlay), the loader maps it up to the
    // end of the file.
    {"unpadded_last_section",
     [](format_t f) {
         section_layout_t last = section(0x100);
         last.size_of_raw_data = 0x400;
         bytes_t b = pe_builder_t(f).add_section(section(0x200)).add_section(last).build().bytes;
         b.resize(0x500);
         return b;
     },
     0x500, 0x400},
    // Low alignment: mapped one to one up to SizeOfImage as stated.
    {"low_alignment",
     [](format_t f) {
         return pe_builder_t(f)
             .section_alignment(0x200)
             .file_alignment(0x200)
             .add_section(section(0x200))
             .size_of_image(0x700)
             .overlay(bytes_t(0x400, 1))
             .build()
             .bytes;
     },
     0x700, 0x400},
    {"low_alignment_size_of_image_past_the_file",
     [](format_t f) {
         return pe_builder_t(f)
             .section_alignment(0x200)
             .file_alignment(0x200)
             .add_section(section(0x200))
             .size_of_image(0x10000)
             .overlay(bytes_t(0x100, 1))
             .build()
             .bytes;
     },
     0x500, 0x400},
    // VirtualSize 0: the in-memory size is the raw size rounded up, so the
    // loader maps the raw size rounded to FileAlignment (0x400), not the
    // 0x300 that SizeOfRawData states.
    {"virtual_size_0",
     [](format_t f) {
         section_layout_t s = section(0x300, 0);
         s.size_of_raw_data = 0x300;
         return pe_builder_t(f).add_section(s).overlay(bytes_t(0x100, 1)).build().bytes;
     },
     0x600, std::nullopt},
    // A raw size past the in-memory size: only a page of it maps.
    {"raw_size_past_virtual_size",
     [](format_t f) { return pe_builder_t(f).add_section(section(0x1400, 0x100)).build().bytes; }, 0x1200,
     std::nullopt},
    // The same in a low-alignment image: VirtualSize rounds to 0x200 only,
    // but SizeOfImage (0x400) still reaches the first 0x200 of the tail.
    {"raw_size_past_virtual_size_low_alignment",
     [](format_t f) {
         return pe_builder_t(f)
             .section_alignment(0x200)
             .file_alignment(0x200)
             .add_section(section(0x800, 0x100))
             .build()
             .bytes;
     },
     0x400, std::nullopt},
    // A section without raw data maps nothing from the file, wherever its
    // pointer says (the model's overlay start still counts it); one whose
    // pointer lies past the end of the file maps nothing either.
    {"no_raw_data_and_pointer_past_the_file",
     [](format_t f) {
         section_layout_t bss = section(0, 0x1000);
         bss.size_of_raw_data = 0;
         bss.pointer_to_raw_data = 0x800;
         section_layout_t far = section(0, 0x1000);
         far.size_of_raw_data = 0x200;
         far.pointer_to_raw_data = 0x10000;
         return pe_builder_t(f)
             .add_section(section(0x200))
             .add_section(bss)
             .add_section(far)
             .overlay(bytes_t(0x800, 1))
             .build()
             .bytes;
     },
     0x400, 0x800},
};

INSTANTIATE_TEST_SUITE_P(layouts, loader_end_t,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(format_t::pe32, format_t::pe32plus)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_"
                                    + pe_tests::format_name(std::get<1>(test.param));
                         });

}  // namespace
