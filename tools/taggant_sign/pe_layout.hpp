// The writer's view of a PE image: the same validity rules, normalised
// sections, entry-point mapping and overlay start that the analyzer's reader
// applies, so that the digests the writer stores are the ones the analyzer
// recomputes. Also the two edits the writer makes: building a minimal image
// and adding the section that carries the entry-point stub.
#pragma once

#include "tools/taggant_sign/common.hpp"

#include <optional>

namespace taggant_sign {

enum class pe_format_t { pe32, pe32plus };

constexpr std::uint32_t no_offset = 0xFFFFFFFF;

struct section_t {
    // As stored in the file.
    std::uint32_t raw_virtual_size, virtual_address, raw_size_of_raw_data, raw_pointer_to_raw_data;
    // As the analyzer normalises them.
    std::uint32_t virtual_size, pointer_to_raw_data, size_of_raw_data;
};

struct pe_info_t {
    pe_format_t format = pe_format_t::pe32;
    std::uint32_t pe_offset = 0;                 // e_lfanew
    std::uint16_t number_of_sections = 0;
    std::uint16_t size_of_optional_header = 0;
    std::uint32_t entry_point_rva = 0;           // AddressOfEntryPoint as stored
    std::uint32_t file_alignment_raw = 0, section_alignment = 0;
    std::uint32_t file_alignment = 0;            // normalised
    std::uint32_t size_of_headers_raw = 0;
    std::uint32_t headers_end = 0;
    std::uint32_t image_end_rva = 0;             // E after the last section (normalised SizeOfImage)
    std::uint64_t section_table_offset = 0;
    std::uint64_t checksum_offset = 0;
    std::uint64_t data_directory_offset = 0;
    std::uint32_t number_of_directories = 0;     // min(NumberOfRvaAndSizes, 16)
    std::uint32_t security_offset = 0, security_size = 0;
    std::vector<section_t> sections;
    std::vector<std::uint64_t> debug_pointer_fields; // file offsets of debug entries' PointerToRawData
    std::uint64_t sections_raw_end = 0;          // M
    std::optional<std::uint64_t> overlay_start;
    std::uint32_t entry_point_offset = no_offset;
    std::uint64_t file_size = 0;

    std::uint32_t rva_to_offset(std::uint32_t rva) const;
    std::uint64_t optional_header_offset() const { return std::uint64_t{pe_offset} + 24; }
    // Lower bound of a container offset: the data directory table plus 40
    // bytes per section, as the locator checks it.
    std::uint64_t taggant_lower_bound() const { return data_directory_offset + 40ull * sections.size(); }
};

// Reads the image the way the analyzer does; throws sign_error naming the rule
// that the bytes break.
pe_info_t parse_pe(const bytes_t& file);

// A small image that runs and returns 0: headers, one .text section at
// RVA 0x1000 holding "xor eax, eax; ret", sixteen empty data directories.
bytes_t make_minimal_pe(pe_format_t format);

struct layout_t {
    bytes_t file;                      // the output with the container area zeroed
    std::uint64_t taggant_offset = 0;  // T
    std::uint32_t stub_rva = 0;        // RVA of the added section (the new entry point)
    std::uint32_t original_entry_rva = 0;
    std::uint64_t stub_offset = 0;     // file offset of the stub
};

enum class placement_t { overlay, section };

// Adds the section ".taggant" holding the stub "EB 08 <T:u64>" and the jump
// "E9 rel32" to the original entry point (and, with placement_t::section,
// the container), points AddressOfEntryPoint at it, and reserves
// container_length zero bytes for the container: in the section, or in the
// overlay in front of security data that ends the file, else at the end.
layout_t add_taggant_section(const bytes_t& base, const pe_info_t& info, placement_t placement,
                             std::uint32_t container_length);

// The PE image checksum (as the loader checks it for drivers): 16-bit
// one's-complement-style sum of the file without the CheckSum field, plus the
// file length.
std::uint32_t pe_checksum(const bytes_t& file, std::uint64_t checksum_offset);

} // namespace taggant_sign
