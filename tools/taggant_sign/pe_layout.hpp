// The writer's view of a PE image: the analyzer's own model of it
// (core::pe::reader_t), so that the digests the writer stores are the ones
// the analyzer recomputes, plus the stored header fields the edits rewrite
// or move. Also the two edits the writer makes: building a minimal image
// and adding the section that carries the entry-point stub.
#pragma once

#include "tools/taggant_sign/common.hpp"
#include "tools/taggant_sign/file_view.hpp"

#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/hash.hpp"

#include <optional>

namespace taggant_sign {

using pe_format_t = core::pe::reader_t::format_t;

// Section header fields as stored in the file (the analyzer normalises them).
struct stored_section_t {
    std::uint32_t size_of_raw_data = 0, pointer_to_raw_data = 0;
};

struct pe_info_t {
    pe_format_t format = pe_format_t::pe32;
    // What the full-file hash needs: size, overlay start, CheckSum field,
    // data directory, security data.
    core::taggant::file_layout_t layout;
    std::uint32_t pe_offset = 0;           // e_lfanew
    std::uint16_t number_of_sections = 0;  // as stored
    std::uint32_t entry_point_rva = 0;     // AddressOfEntryPoint as stored
    std::uint32_t entry_point_offset = core::pe::no_offset;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment_raw = 0;   // as stored
    std::uint32_t size_of_headers_raw = 0;  // as stored
    std::uint32_t image_end_rva = 0;        // end of the last section (the analyzer's SizeOfImage)
    std::uint64_t section_table_offset = 0;
    std::vector<stored_section_t> sections;           // the sections the analyzer reads
    std::vector<std::uint64_t> debug_pointer_fields;  // file offsets of debug entries' PointerToRawData
    // File offset of the COFF header's PointerToSymbolTable: the symbol
    // table (object files, mingw builds) lies behind the sections' data.
    std::uint64_t symbol_table_pointer_field = 0;
    // The entry point holds a taggant stub (EB 08): the file carries one.
    bool stub_at_entry_point = false;
    // Lower bound of a container offset: the data directory table plus 40
    // bytes per section, as the locator checks it.
    std::uint64_t taggant_lower_bound = 0;
};

// Reads the image with the analyzer's reader; throws sign_error when the
// analyzer would not accept it.
pe_info_t parse_pe(const file_view_t& file);

// A small image that runs and returns 0: headers, one .text section at
// RVA 0x1000 holding "xor eax, eax; ret", sixteen empty data directories.
bytes_t make_minimal_pe(pe_format_t format);

struct layout_t {
    file_view_t file;                  // the output with the container area zeroed
    std::uint64_t taggant_offset = 0;  // T
    std::uint32_t stub_rva = 0;        // RVA of the added section (the new entry point)
    std::uint32_t original_entry_rva = 0;
    std::uint64_t stub_offset = 0;  // file offset of the stub
};

enum class placement_t { overlay, section };

// Adds the section ".taggant" holding the stub "EB 08 <T:u64>" and the jump
// "E9 rel32" to the original entry point (and, with placement_t::section,
// the container), points AddressOfEntryPoint at it, and reserves
// container_length zero bytes for the container: in the section, or in the
// overlay in front of security data that ends the file, else at the end.
layout_t add_taggant_section(const file_view_t& base, const pe_info_t& info, placement_t placement,
                             std::uint32_t container_length);

// The PE image checksum (as the loader checks it for drivers): 16-bit
// one's-complement-style sum of the file without the CheckSum field, plus the
// file length.
std::uint32_t pe_checksum(const file_view_t& file, std::uint64_t checksum_offset);

}  // namespace taggant_sign
