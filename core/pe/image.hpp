#pragma once

// The model of a valid PE32 / PE32+ image: decoded headers, data directory,
// normalised section table, RVA mapping, entry point and overlay.

#include "core/iostreams/device.hpp"
#include "core/pe/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace core::pe {

class reader_t;

// Format tags: the optional-header layout of each format.
struct pe32_t {
    static constexpr std::uint16_t magic = 0x10B;
    static constexpr std::uint32_t optional_header_size = 96;  // fixed part, before the data directory
    static constexpr std::uint32_t image_base_offset = 28;     // u32
    static constexpr std::uint32_t image_base_width = 4;
    static constexpr std::uint32_t number_of_rva_and_sizes_offset = 92;
    static constexpr std::uint32_t load_config_read_size = 72;
};

struct pe32plus_t {
    static constexpr std::uint16_t magic = 0x20B;
    static constexpr std::uint32_t optional_header_size = 112;
    static constexpr std::uint32_t image_base_offset = 24;  // u64
    static constexpr std::uint32_t image_base_width = 8;
    static constexpr std::uint32_t number_of_rva_and_sizes_offset = 108;
    static constexpr std::uint32_t load_config_read_size = 112;
};

struct data_directory_t {
    std::uint32_t virtual_address = 0;
    std::uint32_t size = 0;
};

// All 40 bytes of an IMAGE_SECTION_HEADER, decoded. In an image's section
// list virtual_size, pointer_to_raw_data and size_of_raw_data hold the
// normalised values.
struct section_header_t {
    char name[8] = {};
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t size_of_raw_data = 0;
    std::uint32_t pointer_to_raw_data = 0;
    std::uint32_t pointer_to_relocations = 0;
    std::uint32_t pointer_to_linenumbers = 0;
    std::uint16_t number_of_relocations = 0;
    std::uint16_t number_of_linenumbers = 0;
    std::uint32_t characteristics = 0;
};

// IMAGE_DOS_HEADER: only e_magic and e_lfanew are used.
struct dos_header_t {
    std::uint16_t e_magic = 0;
    std::uint32_t e_lfanew = 0;
};

// IMAGE_FILE_HEADER, all fields.
struct coff_header_t {
    std::uint16_t machine = 0;
    std::uint16_t number_of_sections = 0;
    std::uint32_t time_date_stamp = 0;
    std::uint32_t pointer_to_symbol_table = 0;
    std::uint32_t number_of_symbols = 0;
    std::uint16_t size_of_optional_header = 0;
    std::uint16_t characteristics = 0;
};

// The optional-header fields the reader uses, identical for both formats
// (ImageBase widened to 64 bits). After parsing, file_alignment,
// size_of_image and size_of_headers hold the normalised values.
struct optional_header_t {
    std::uint16_t magic = 0;
    std::uint32_t address_of_entry_point = 0;
    std::uint64_t image_base = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t checksum = 0;
    std::uint32_t number_of_rva_and_sizes = 0;
};

constexpr std::uint32_t no_offset = 0xFFFFFFFF;

// Data directory indexes used by this system.
constexpr std::size_t security_directory = 4;
constexpr std::size_t debug_directory = 6;
constexpr std::size_t load_config_directory = 10;
constexpr std::size_t max_data_directories = 16;

// At most this many section headers are stored; more raise sections_exceeded.
constexpr std::size_t max_sections = 10001;

class image_base_t {
public:
    virtual ~image_base_t();

    image_base_t(const image_base_t&) = delete;
    image_base_t& operator=(const image_base_t&) = delete;

    // The image's own copy of the device; it reads from the byte source the
    // reader was given, which must outlive the image.
    core::iostreams::callback_device_source_t& device() { return device_; }
    const core::iostreams::callback_device_source_t& device() const { return device_; }
    std::uint64_t file_size() const { return device_.size(); }

    // File offset of `rva`, or no_offset when the RVA has no place in the file.
    std::uint32_t rva_to_offset(std::uint32_t rva) const;
    std::uint32_t entry_point_offset() const { return entry_point_offset_; }
    std::optional<std::uint64_t> overlay_start() const { return overlay_start_; }
    // End of the bytes the Windows loader maps from the file (0 when it maps
    // none). It can pass the overlay start: the loader rounds raw pointers
    // and sizes its own way, maps a last section that the file cuts short,
    // and maps low-alignment images one to one up to SizeOfImage.
    std::uint64_t loader_end() const { return loader_end_; }
    std::uint64_t checksum_offset() const { return checksum_offset_; }
    std::uint64_t data_directory_offset() const { return data_directory_offset_; }
    const std::vector<data_directory_t>& data_directories() const { return data_directories_; }
    const std::vector<section_header_t>& sections() const { return sections_; }
    std::uint32_t headers_end() const { return headers_end_; }
    const std::set<std::error_code>& errors() const { return errors_; }
    // The refusal a read failure stands for at the current parsing step: the
    // structure being read was cut short by the end of the file.
    pe_errc read_stage() const { return read_stage_; }
    const optional_header_t& optional_header() const { return optional_header_; }
    std::uint16_t size_of_optional_header() const { return size_of_optional_header_; }
    // File offset of the "PE\0\0" signature (e_lfanew).
    std::uint32_t pe_header_offset() const { return pe_header_offset_; }
    const coff_header_t& coff_header() const { return coff_header_; }

protected:
    // Copies what it needs of the reader's headers; keeps no reference to it.
    image_base_t(const reader_t& reader, const core::iostreams::callback_device_source_t& device);

    core::iostreams::callback_device_source_t device_;
    std::uint32_t pe_header_offset_ = 0;
    coff_header_t coff_header_;
    optional_header_t optional_header_;
    std::vector<data_directory_t> data_directories_;
    std::uint16_t size_of_optional_header_ = 0;
    std::uint32_t headers_end_ = 0;
    std::vector<section_header_t> sections_;
    std::optional<std::uint64_t> overlay_start_;
    std::uint64_t loader_end_ = 0;
    // FileAlignment and SizeOfImage as the file states them: the loader
    // works with these, not with the normalised values.
    std::uint32_t stated_file_alignment_ = 0;
    std::uint32_t stated_size_of_image_ = 0;
    std::uint32_t entry_point_offset_ = no_offset;
    std::uint64_t data_directory_offset_ = 0;
    std::uint64_t checksum_offset_ = 0;
    std::set<std::error_code> errors_;
    pe_errc read_stage_ = pe_errc::headers_truncated;
};

template <class Format>
class image_t final : public image_base_t {
public:
    using format_type = Format;

    image_t(const reader_t& reader, const core::iostreams::callback_device_source_t& device);

    // The three parsing steps, run by reader_t in this order, each only when
    // the one before succeeded. Each returns why it refused the file (empty
    // when it passed). They may throw the read failure; read_stage() then
    // says what was being read.
    std::error_code read_optional_header();
    std::error_code read_sections();
    std::error_code read_load_config();

private:
    // Where the loader's mapping of one section (fields as stored) ends in
    // the file; 0 when it maps nothing from the file.
    std::uint64_t loader_section_end(const section_header_t& stored, std::uint64_t file_size) const;
    std::optional<std::uint64_t> compute_overlay_start(std::uint64_t max_raw_end, std::uint64_t file_size);
};

extern template class image_t<pe32_t>;
extern template class image_t<pe32plus_t>;

}  // namespace core::pe
