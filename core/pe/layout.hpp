#pragma once

// On-disk layout of the PE/COFF structures the reader decodes: offsets and
// sizes in bytes, all integers little-endian.

#include <cstddef>
#include <cstdint>

namespace core::pe::layout {

// IMAGE_DOS_HEADER
constexpr std::size_t dos_header_size = 64;
constexpr std::size_t dos_e_magic = 0;
constexpr std::size_t dos_e_lfanew = 60;
constexpr std::uint16_t dos_magic = 0x5A4D;  // "MZ"

// "PE\0\0" at e_lfanew; only the first two bytes are examined.
constexpr std::size_t signature_size = 4;

// IMAGE_FILE_HEADER at e_lfanew + 4
constexpr std::size_t coff_header_offset = 4;
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t coff_machine = 0;
constexpr std::size_t coff_number_of_sections = 2;
constexpr std::size_t coff_time_date_stamp = 4;
constexpr std::size_t coff_pointer_to_symbol_table = 8;
constexpr std::size_t coff_number_of_symbols = 12;
constexpr std::size_t coff_size_of_optional_header = 16;
constexpr std::size_t coff_characteristics = 18;

// IMAGE_OPTIONAL_HEADER32/64 at e_lfanew + 24 (format-specific offsets are in
// the format tags pe32_t / pe32plus_t)
constexpr std::size_t optional_header_offset = 24;
constexpr std::size_t opt_magic = 0;
constexpr std::size_t opt_address_of_entry_point = 16;
constexpr std::size_t opt_section_alignment = 32;
constexpr std::size_t opt_file_alignment = 36;
constexpr std::size_t opt_size_of_image = 56;
constexpr std::size_t opt_size_of_headers = 60;
constexpr std::size_t opt_checksum = 64;

// IMAGE_DATA_DIRECTORY
constexpr std::size_t data_directory_size = 8;

// IMAGE_SECTION_HEADER
constexpr std::size_t section_header_size = 40;
constexpr std::size_t sec_name = 0;
constexpr std::size_t sec_virtual_size = 8;
constexpr std::size_t sec_virtual_address = 12;
constexpr std::size_t sec_size_of_raw_data = 16;
constexpr std::size_t sec_pointer_to_raw_data = 20;
constexpr std::size_t sec_pointer_to_relocations = 24;
constexpr std::size_t sec_pointer_to_linenumbers = 28;
constexpr std::size_t sec_number_of_relocations = 32;
constexpr std::size_t sec_number_of_linenumbers = 34;
constexpr std::size_t sec_characteristics = 36;

// IMAGE_DEBUG_DIRECTORY
constexpr std::size_t debug_entry_size = 28;
constexpr std::size_t dbg_size_of_data = 16;
constexpr std::size_t dbg_pointer_to_raw_data = 24;

// Little-endian fields of a buffer the caller has already bounds-checked;
// the taggant container and blob are read with them too.
inline std::uint16_t load_u16(const unsigned char* p, std::size_t offset)
{
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}

inline std::uint32_t load_u32(const unsigned char* p, std::size_t offset)
{
    return static_cast<std::uint32_t>(p[offset]) | (static_cast<std::uint32_t>(p[offset + 1]) << 8)
           | (static_cast<std::uint32_t>(p[offset + 2]) << 16) | (static_cast<std::uint32_t>(p[offset + 3]) << 24);
}

inline std::uint64_t load_u64(const unsigned char* p, std::size_t offset)
{
    return static_cast<std::uint64_t>(load_u32(p, offset))
           | (static_cast<std::uint64_t>(load_u32(p, offset + 4)) << 32);
}

}  // namespace core::pe::layout
