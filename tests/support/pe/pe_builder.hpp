#pragma once

// Builds PE32 / PE32+ images in memory for tests. The default is a small
// valid image: one ".text" section at RVA 0x1000, file alignment 0x200,
// section alignment 0x1000, ImageBase 0x400000 (PE32) or 0x140000000
// (PE32+), the entry point at the start of .text. Every header field can be
// overridden with any value, hostile ones included; the result reports the
// file offsets of the interesting places so that tests can patch bytes.
//
//   auto pe = test_support::pe::pe_builder_t(format_t::pe32plus)
//                 .add_section({".data", bytes(0x300, 0xAA)})
//                 .overlay(bytes(16, 0xCC))
//                 .build();
//   test_support::pe::put_u32(pe.bytes, pe.checksum, 0x1234);
//   pe.write(path);

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support::pe {

using bytes_t = std::vector<unsigned char>;

enum class format_t { pe32, pe32plus };

constexpr std::uint64_t no_offset = ~std::uint64_t{0};

struct section_layout_t {
    std::string name = ".text";                        // first 8 bytes are used
    bytes_t data;                                      // raw data, written at the raw offset
    std::optional<std::uint32_t> virtual_size;         // default: data.size()
    std::optional<std::uint32_t> virtual_address;      // default: right after the previous section
    std::optional<std::uint32_t> size_of_raw_data;     // default: data.size() rounded up to FileAlignment
    std::optional<std::uint32_t> pointer_to_raw_data;  // default: right after the previous raw data
    std::uint32_t characteristics = 0x60000020;        // code, execute, read
};

// One IMAGE_DEBUG_DIRECTORY entry. Its data, when given, is stored after the
// raw data of the last section (before the overlay) and the entry points at
// it unless pointer_to_raw_data is set.
struct debug_entry_layout_t {
    std::uint32_t type = 2;  // IMAGE_DEBUG_TYPE_CODEVIEW
    bytes_t data;
    std::optional<std::uint32_t> size_of_data;         // default: data.size()
    std::optional<std::uint32_t> pointer_to_raw_data;  // default: where data went
    std::uint32_t address_of_raw_data = 0;
};

// The image as bytes plus the file offsets of its parts.
struct built_pe_t {
    bytes_t bytes;
    format_t format = format_t::pe32;

    std::uint64_t pe_header = 0;        // "PE\0\0" (where e_lfanew points by default)
    std::uint64_t coff_header = 0;      // pe_header + 4
    std::uint64_t optional_header = 0;  // pe_header + 24
    std::uint64_t checksum = 0;         // CheckSum field, pe_header + 88
    std::uint64_t data_directory = 0;   // data directory table
    std::uint64_t section_table = 0;
    std::uint64_t section_table_end = 0;
    std::uint32_t size_of_headers = 0;       // as written
    std::vector<std::uint64_t> section_raw;  // PointerToRawData of each section, as written
    std::vector<std::uint32_t> section_rva;  // VirtualAddress of each section
    std::uint32_t entry_point_rva = 0;
    std::uint64_t entry_point = no_offset;  // file offset of the entry point, if inside a section's data
    std::uint64_t load_config = no_offset;  // file offset of the load configuration
    std::uint32_t load_config_size = 0;
    std::uint64_t debug_directory = no_offset;  // file offset of the first debug entry
    std::uint32_t debug_entries = 0;
    std::vector<std::uint64_t> debug_data;  // where each debug entry's data went
    std::uint64_t raw_end = 0;              // end of the sections' raw data and debug data
    std::uint64_t overlay = 0;              // start of the overlay bytes (== bytes.size() when none)

    std::uint64_t size() const { return bytes.size(); }
    // The bytes truncated to `length` (or the whole image when longer).
    bytes_t cut(std::uint64_t length) const;
    void write(const boost::filesystem::path& path) const;
};

class pe_builder_t {
public:
    explicit pe_builder_t(format_t format = format_t::pe32);

    // MS-DOS header and signature.
    pe_builder_t& e_magic(std::uint16_t value);
    pe_builder_t& pe_header_offset(std::uint32_t offset);  // where the headers go (default 0x80); sets e_lfanew
    pe_builder_t& e_lfanew(std::uint32_t value);           // the field only; headers stay where they are
    pe_builder_t& signature(std::array<unsigned char, 4> value);

    // COFF file header.
    pe_builder_t& machine(std::uint16_t value);
    pe_builder_t& number_of_sections(std::uint16_t value);  // the field only; default: sections added
    pe_builder_t& time_date_stamp(std::uint32_t value);
    pe_builder_t& size_of_optional_header(std::uint16_t value);  // also moves the section table
    pe_builder_t& characteristics(std::uint16_t value);

    // Optional header.
    pe_builder_t& magic(std::uint16_t value);                 // the field only; the layout stays the builder's format
    pe_builder_t& address_of_entry_point(std::uint32_t rva);  // default: first section's RVA
    pe_builder_t& image_base(std::uint64_t value);
    pe_builder_t& section_alignment(std::uint32_t value);
    pe_builder_t& file_alignment(std::uint32_t value);
    pe_builder_t& size_of_image(std::uint32_t value);    // default: end of the last section
    pe_builder_t& size_of_headers(std::uint32_t value);  // default: section table end rounded to FileAlignment
    pe_builder_t& checksum(std::uint32_t value);
    pe_builder_t& subsystem(std::uint16_t value);
    pe_builder_t& number_of_rva_and_sizes(std::uint32_t value);  // default 16; min(value, 16) entries are written
    pe_builder_t& data_directory(std::size_t index, std::uint32_t virtual_address, std::uint32_t size);

    // Sections. The default .text section is replaced by the first call to
    // add_section; clear_sections leaves none.
    pe_builder_t& add_section(section_layout_t section);
    pe_builder_t& clear_sections();
    // Bytes written at the start of the entry point (inside its section's data).
    pe_builder_t& entry_point_code(bytes_t code);

    // A load configuration (its Size field first, then zeros) of `size` bytes
    // (default: 72 for PE32, 112 for PE32+) in an extra ".rdata" section,
    // with data directory entry 10 pointing at it.
    pe_builder_t& load_config(std::optional<std::uint32_t> size = std::nullopt);
    // Debug directory entries in the ".rdata" section, data directory entry 6
    // pointing at them (Size = 28 × entries unless debug_directory_size is set).
    pe_builder_t& debug_entries(std::vector<debug_entry_layout_t> entries);
    pe_builder_t& debug_directory_size(std::uint32_t size);

    // Bytes after the sections' raw data.
    pe_builder_t& overlay(bytes_t data);

    built_pe_t build() const;

private:
    format_t format_;
    std::uint16_t e_magic_ = 0x5A4D;
    std::uint32_t pe_offset_ = 0x80;
    std::optional<std::uint32_t> e_lfanew_;
    std::array<unsigned char, 4> signature_{{'P', 'E', 0, 0}};
    std::uint16_t machine_;
    std::optional<std::uint16_t> number_of_sections_;
    std::uint32_t time_date_stamp_ = 0x5F000000;
    std::optional<std::uint16_t> size_of_optional_header_;
    std::uint16_t characteristics_;
    std::optional<std::uint16_t> magic_;
    std::optional<std::uint32_t> address_of_entry_point_;
    std::uint64_t image_base_;
    std::uint32_t section_alignment_ = 0x1000;
    std::uint32_t file_alignment_ = 0x200;
    std::optional<std::uint32_t> size_of_image_;
    std::optional<std::uint32_t> size_of_headers_;
    std::uint32_t checksum_ = 0;
    std::uint16_t subsystem_ = 3;  // console
    std::uint32_t number_of_rva_and_sizes_ = 16;
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 16> directories_{};
    bool default_section_ = true;
    std::vector<section_layout_t> sections_;
    bytes_t entry_point_code_;
    std::optional<std::uint32_t> load_config_size_;
    bool has_load_config_ = false;
    std::vector<debug_entry_layout_t> debug_entries_;
    std::optional<std::uint32_t> debug_directory_size_;
    bytes_t overlay_;
};

// Little-endian stores into a byte vector; throw std::out_of_range when the
// field does not fit.
void put_u16(bytes_t& bytes, std::uint64_t offset, std::uint16_t value);
void put_u32(bytes_t& bytes, std::uint64_t offset, std::uint32_t value);
void put_u64(bytes_t& bytes, std::uint64_t offset, std::uint64_t value);
void put_bytes(bytes_t& bytes, std::uint64_t offset, const bytes_t& value);

}  // namespace test_support::pe
