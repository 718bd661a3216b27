#include "core/pe/image.hpp"

#include "core/pe/error.hpp"
#include "core/pe/layout.hpp"
#include "core/pe/reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core::pe {

namespace {

using core::iostreams::read_exact_at;
using core::iostreams::throw_read_failure;

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Rounds up in 64 bits so that no u32 field can wrap; `alignment` is never 0
// here (checked by the optional-header step).
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t alignment)
{
    return value / alignment * alignment;
}

// Offsets beyond the int64 range cannot be reached on the device.
constexpr bool reachable(std::uint64_t offset)
{
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

image_base_t::image_base_t(const reader_t& reader, const core::iostreams::callback_device_source_t& device)
    : device_(device),
      pe_header_offset_(reader.pe_header_offset()),
      coff_header_(reader.coff_header())
{}

image_base_t::~image_base_t() = default;

std::uint32_t image_base_t::rva_to_offset(std::uint32_t rva) const
{
    for (const section_header_t& section : sections_) {
        const std::uint64_t start = section.virtual_address;
        if (rva < start || rva - start >= section.virtual_size)
            continue;
        const std::uint64_t raw = section.pointer_to_raw_data;
        const std::uint64_t offset = rva - start + raw;
        // An offset past the u32 range (only in files above 4 GiB) has no
        // representation other than the "none" value.
        if (offset - raw < section.size_of_raw_data && offset < u32_max)
            return static_cast<std::uint32_t>(offset);
        return no_offset;
    }
    // Headers are mapped one to one.
    if (rva < headers_end_ && rva < device_.size())
        return rva;
    return no_offset;
}

template <class Format>
image_t<Format>::image_t(const reader_t& reader, const core::iostreams::callback_device_source_t& device)
    : image_base_t(reader, device)
{}

template <class Format>
std::error_code image_t<Format>::read_optional_header()
{
    read_stage_ = pe_errc::headers_truncated;
    const std::uint64_t pe_offset = pe_header_offset_;
    const std::uint64_t optional_header = pe_offset + layout::optional_header_offset;
    if (!reachable(optional_header))
        return pe_errc::headers_truncated;

    unsigned char raw[Format::optional_header_size];
    if (!read_exact_at(device_, optional_header, raw, sizeof raw))
        throw_read_failure();

    optional_header_t& oh = optional_header_;
    oh.magic = layout::load_u16(raw, layout::opt_magic);
    oh.address_of_entry_point = layout::load_u32(raw, layout::opt_address_of_entry_point);
    oh.image_base = Format::image_base_width == 8 ? layout::load_u64(raw, Format::image_base_offset)
                                                  : layout::load_u32(raw, Format::image_base_offset);
    oh.section_alignment = layout::load_u32(raw, layout::opt_section_alignment);
    oh.file_alignment = layout::load_u32(raw, layout::opt_file_alignment);
    oh.size_of_image = layout::load_u32(raw, layout::opt_size_of_image);
    oh.size_of_headers = layout::load_u32(raw, layout::opt_size_of_headers);
    oh.checksum = layout::load_u32(raw, layout::opt_checksum);
    oh.number_of_rva_and_sizes = layout::load_u32(raw, Format::number_of_rva_and_sizes_offset);

    if (oh.magic != pe32_t::magic && oh.magic != pe32plus_t::magic)
        return pe_errc::bad_optional_magic;
    // The image base is a multiple of 64 KiB.
    if ((oh.image_base & 0xFFFF) != 0)
        return pe_errc::image_base_misaligned;

    checksum_offset_ = pe_offset + layout::optional_header_offset + layout::opt_checksum;
    data_directory_offset_ = pe_offset + layout::optional_header_offset + Format::optional_header_size;

    // The data directory follows the fixed part directly; at most 16 entries
    // are meaningful whatever NumberOfRvaAndSizes claims.
    const std::size_t count = std::min<std::size_t>(oh.number_of_rva_and_sizes, max_data_directories);
    data_directories_.clear();
    data_directories_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char entry[layout::data_directory_size];
        if (!read_exact_at(device_, data_directory_offset_ + i * layout::data_directory_size, entry, sizeof entry))
            throw_read_failure();
        data_directories_.push_back({layout::load_u32(entry, 0), layout::load_u32(entry, 4)});
    }
    size_of_optional_header_ = coff_header_.size_of_optional_header;

    stated_file_alignment_ = oh.file_alignment;
    stated_size_of_image_ = oh.size_of_image;
    if (oh.file_alignment == 0)
        return pe_errc::bad_file_alignment;
    if (oh.file_alignment > 0x200 && oh.section_alignment >= 0x1000)
        oh.file_alignment = 0x200;
    else if (oh.file_alignment % 2 != 0)
        return pe_errc::bad_file_alignment;
    if (oh.section_alignment == 0 || oh.section_alignment % oh.file_alignment != 0)
        return pe_errc::bad_section_alignment;
    if (oh.section_alignment < 0x1000 && oh.section_alignment != oh.file_alignment)
        return pe_errc::low_alignment_mismatch;

    headers_end_ = oh.size_of_headers;
    // SizeOfImage is replaced by the end of the last section in the section
    // step, so its rounded value only has to be kept in 32 bits.
    oh.size_of_image = static_cast<std::uint32_t>(round_up(oh.size_of_image, oh.section_alignment));
    // Headers that end beyond the 32-bit address space cannot belong to an
    // image; a wrapped value would let the first section start at RVA 0.
    const std::uint64_t headers = round_up(oh.size_of_headers, oh.section_alignment);
    if (headers > u32_max)
        return pe_errc::size_of_headers_too_large;
    oh.size_of_headers = static_cast<std::uint32_t>(headers);
    return {};
}

template <class Format>
std::error_code image_t<Format>::read_sections()
{
    // The table's size is checked against the file before it is read, so a
    // read failure in it means the device would not give the bytes there.
    read_stage_ = pe_errc::section_table_out_of_range;
    optional_header_t& oh = optional_header_;
    const std::uint64_t file_size = device_.size();
    const std::uint16_t count = coff_header_.number_of_sections;

    const std::uint64_t table =
        std::uint64_t{pe_header_offset_} + layout::optional_header_offset + size_of_optional_header_;
    if (!reachable(table))
        return pe_errc::section_table_out_of_range;
    const std::uint64_t table_size = std::uint64_t{count} * layout::section_header_size;
    if (table > file_size || table_size > file_size - table)
        return pe_errc::section_table_out_of_range;

    std::uint64_t expected = oh.size_of_headers;
    std::uint64_t max_raw_end = 0;
    std::uint64_t loader_end = 0;
    sections_.clear();
    sections_.reserve(std::min<std::size_t>(count, max_sections));

    for (std::size_t i = 0; i < count; ++i) {
        if (sections_.size() >= max_sections) {
            errors_.insert(make_error_code(pe_errc::sections_exceeded));
            break;
        }
        unsigned char raw[layout::section_header_size];
        if (!read_exact_at(device_, table + i * layout::section_header_size, raw, sizeof raw))
            throw_read_failure();

        section_header_t section;
        std::memcpy(section.name, raw + layout::sec_name, sizeof section.name);
        section.virtual_size = layout::load_u32(raw, layout::sec_virtual_size);
        section.virtual_address = layout::load_u32(raw, layout::sec_virtual_address);
        section.size_of_raw_data = layout::load_u32(raw, layout::sec_size_of_raw_data);
        section.pointer_to_raw_data = layout::load_u32(raw, layout::sec_pointer_to_raw_data);
        section.pointer_to_relocations = layout::load_u32(raw, layout::sec_pointer_to_relocations);
        section.pointer_to_linenumbers = layout::load_u32(raw, layout::sec_pointer_to_linenumbers);
        section.number_of_relocations = layout::load_u16(raw, layout::sec_number_of_relocations);
        section.number_of_linenumbers = layout::load_u16(raw, layout::sec_number_of_linenumbers);
        section.characteristics = layout::load_u32(raw, layout::sec_characteristics);

        // Sections follow each other without gaps, starting right after the
        // headers.
        if (section.virtual_address != expected)
            return pe_errc::section_not_contiguous;

        loader_end = std::max(loader_end, loader_section_end(section, file_size));

        const std::uint64_t raw_offset = round_down(section.pointer_to_raw_data, oh.file_alignment);
        const std::uint64_t raw_size = round_up(section.size_of_raw_data, oh.file_alignment);
        const std::uint64_t available = raw_offset <= file_size ? file_size - raw_offset : 0;
        const std::uint64_t virtual_size =
            round_up(section.virtual_size != 0 ? section.virtual_size : raw_size, oh.section_alignment);
        // A section reaching past the 32-bit address space cannot be mapped;
        // in 32 bits its size or end would wrap to a small value.
        if (virtual_size > u32_max || virtual_size > u32_max - section.virtual_address)
            return pe_errc::section_too_large;

        section.virtual_size = static_cast<std::uint32_t>(virtual_size);
        section.pointer_to_raw_data = static_cast<std::uint32_t>(raw_offset);
        section.size_of_raw_data = static_cast<std::uint32_t>(std::min({available, raw_size, virtual_size}));
        sections_.push_back(section);

        expected = section.virtual_address + virtual_size;
        // Raw data running past the end of the file does not count.
        if (raw_offset <= file_size && raw_size <= file_size - raw_offset)
            max_raw_end = std::max(max_raw_end, raw_offset + raw_size);
        if (raw_offset != 0)
            headers_end_ = std::min<std::uint32_t>(headers_end_, static_cast<std::uint32_t>(raw_offset));
    }

    overlay_start_ = compute_overlay_start(max_raw_end, file_size);
    // Below a page, the loader maps the file one to one up to SizeOfImage,
    // whatever the section table says.
    if (oh.section_alignment < 0x1000)
        loader_end = std::max(loader_end, std::min<std::uint64_t>(file_size, stated_size_of_image_));
    loader_end_ = loader_end;
    oh.size_of_image = static_cast<std::uint32_t>(expected);
    if (oh.address_of_entry_point < oh.size_of_image)
        entry_point_offset_ = rva_to_offset(oh.address_of_entry_point);
    return {};
}

template <class Format>
std::uint64_t image_t<Format>::loader_section_end(const section_header_t& stored, std::uint64_t file_size) const
{
    // The loader rounds a raw pointer down to 0x200 (when the header asks
    // for at least that alignment), rounds the raw size up with the header's
    // own FileAlignment (not the 0x200 this model uses), and reads no more
    // than the in-memory size: VirtualSize, or the raw size when that is 0,
    // rounded up to SectionAlignment, since whole pages come from the file.
    // A section that the file cuts short is mapped as far as the file goes.
    //
    // Readings of the loader differ for a raw pointer off that grid: one
    // starts the data at the rounded-down pointer, another at the pointer
    // itself and rounds the end up to the grid. The larger end is taken, so
    // no reading maps a byte that the hash may leave out. On the grid both
    // agree. All sums are of u32 fields rounded up, so 64 bits cannot wrap.
    const std::uint64_t sector = 0x200;
    const std::uint64_t grid = stated_file_alignment_ >= sector ? sector : 0;
    const std::uint64_t pointer = stored.pointer_to_raw_data;
    const std::uint64_t raw_offset = grid != 0 ? round_down(pointer, grid) : pointer;
    if (raw_offset >= file_size)
        return 0;
    const std::uint64_t raw_size = round_up(stored.size_of_raw_data, stated_file_alignment_);
    const std::uint64_t memory_size =
        round_up(stored.virtual_size != 0 ? stored.virtual_size : raw_size, optional_header_.section_alignment);
    const std::uint64_t mapped = std::min(raw_size, memory_size);
    if (mapped == 0)
        return 0;
    const std::uint64_t end =
        grid != 0 ? std::max(raw_offset + mapped, round_up(pointer + mapped, grid)) : raw_offset + mapped;
    return std::min(file_size, end);
}

template <class Format>
std::optional<std::uint64_t> image_t<Format>::compute_overlay_start(std::uint64_t max_raw_end, std::uint64_t file_size)
{
    if (max_raw_end >= file_size)
        return std::nullopt;

    // Debug data stored after the last section counts as part of the image.
    read_stage_ = pe_errc::debug_directory_truncated;
    std::uint64_t start = max_raw_end;
    if (data_directories_.size() > debug_directory && data_directories_[debug_directory].virtual_address != 0) {
        const data_directory_t& debug = data_directories_[debug_directory];
        const std::uint32_t offset = rva_to_offset(debug.virtual_address);
        if (offset != no_offset) {
            const std::uint64_t entries = debug.size / layout::debug_entry_size;
            // Entries that cannot all be in the file end in a short read;
            // saying so at once bounds the loop by the file size.
            if (offset > file_size || entries > (file_size - offset) / layout::debug_entry_size)
                throw_read_failure();
            bool any = false;
            std::uint64_t end = 0;
            for (std::uint64_t i = 0; i < entries; ++i) {
                unsigned char raw[layout::debug_entry_size];
                if (!read_exact_at(device_, offset + i * layout::debug_entry_size, raw, sizeof raw))
                    throw_read_failure();
                const std::uint64_t pointer = layout::load_u32(raw, layout::dbg_pointer_to_raw_data);
                const std::uint64_t size = layout::load_u32(raw, layout::dbg_size_of_data);
                if (pointer >= start) {
                    any = true;
                    end = std::max(end, pointer + size);
                }
            }
            if (any && end <= file_size)
                start = end;
        }
    }
    if (start < file_size)
        return start;
    return std::nullopt;
}

template <class Format>
std::error_code image_t<Format>::read_load_config()
{
    read_stage_ = pe_errc::load_config_truncated;
    // Only the readability of the first bytes matters; nothing is kept.
    if (data_directories_.size() <= load_config_directory)
        return {};
    const data_directory_t& load_config = data_directories_[load_config_directory];
    if (load_config.virtual_address == 0)
        return {};
    const std::uint32_t offset = rva_to_offset(load_config.virtual_address);
    if (offset == no_offset)
        return {};
    unsigned char raw[Format::load_config_read_size];
    if (!read_exact_at(device_, offset, raw, sizeof raw))
        throw_read_failure();
    return {};
}

template class image_t<pe32_t>;
template class image_t<pe32plus_t>;

}  // namespace core::pe
