#include "tools/taggant_sign/pe_layout.hpp"

#include <algorithm>
#include <cstring>

namespace taggant_sign {
namespace {

constexpr std::uint16_t mz_magic = 0x5A4D;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32plus_magic = 0x20B;
constexpr std::uint32_t section_header_size = 40;
constexpr std::uint32_t debug_entry_size = 28;
constexpr std::uint32_t security_directory = 4;
constexpr std::uint32_t debug_directory = 6;

// Offsets inside the optional header that both formats share.
constexpr std::uint32_t oh_entry_point = 16;
constexpr std::uint32_t oh_section_alignment = 32;
constexpr std::uint32_t oh_file_alignment = 36;
constexpr std::uint32_t oh_size_of_image = 56;
constexpr std::uint32_t oh_size_of_headers = 60;
constexpr std::uint32_t oh_checksum = 64;

struct format_traits_t {
    std::uint32_t fixed_size;            // optional header without the directories
    std::uint32_t rva_count_offset;      // NumberOfRvaAndSizes
};
format_traits_t traits(pe_format_t format)
{
    return format == pe_format_t::pe32 ? format_traits_t{96, 92} : format_traits_t{112, 108};
}

std::uint32_t round_up(std::uint32_t value, std::uint32_t alignment)
{
    // u32 arithmetic as in the reader: a value near 2^32 wraps there too.
    const std::uint32_t rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

std::uint64_t round_up64(std::uint64_t value, std::uint64_t alignment)
{
    const std::uint64_t rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

[[noreturn]] void not_pe(const std::string& why)
{
    throw sign_error("not a PE image: " + why);
}

bool fits(const bytes_t& file, std::uint64_t offset, std::uint64_t width)
{
    return offset <= file.size() && width <= file.size() - offset;
}

} // namespace

std::uint32_t pe_info_t::rva_to_offset(std::uint32_t rva) const
{
    for (const auto& s : sections) {
        if (s.virtual_address <= rva && rva < static_cast<std::uint32_t>(s.virtual_address + s.virtual_size)) {
            const std::uint32_t offset = rva - s.virtual_address + s.pointer_to_raw_data;
            if (s.pointer_to_raw_data <= offset && offset < static_cast<std::uint32_t>(s.pointer_to_raw_data + s.size_of_raw_data))
                return offset;
            return no_offset;
        }
    }
    if (rva < headers_end && rva < file_size)
        return rva;
    return no_offset;
}

pe_info_t parse_pe(const bytes_t& file)
{
    pe_info_t info;
    info.file_size = file.size();
    const std::uint64_t size = file.size();

    if (size < 2 || file[0] != 'M' || file[1] != 'Z')
        not_pe("it does not start with \"MZ\"");
    if (size <= 64)
        not_pe("it is too small for an MS-DOS header");
    if (get_le<std::uint16_t>(file, 0) != mz_magic)
        not_pe("bad MS-DOS magic");
    info.pe_offset = get_le<std::uint32_t>(file, 60);
    if (info.pe_offset % 4 != 0 || std::uint64_t{info.pe_offset} + 2 >= size)
        not_pe("e_lfanew is not a multiple of 4 inside the file");
    if (!fits(file, info.pe_offset, 4) || file[info.pe_offset] != 'P' || file[info.pe_offset + 1] != 'E')
        not_pe("no \"PE\" signature at e_lfanew");
    const std::uint64_t coff = std::uint64_t{info.pe_offset} + 4;
    if (!fits(file, coff, 20 + 2))
        not_pe("the COFF header is cut off");
    info.number_of_sections = get_le<std::uint16_t>(file, coff + 2);
    info.size_of_optional_header = get_le<std::uint16_t>(file, coff + 16);

    const std::uint64_t oh = info.optional_header_offset();
    const auto magic = get_le<std::uint16_t>(file, oh);
    if (magic == pe32_magic)
        info.format = pe_format_t::pe32;
    else if (magic == pe32plus_magic)
        info.format = pe_format_t::pe32plus;
    else
        not_pe("the optional header magic is neither PE32 nor PE32+");
    const auto t = traits(info.format);
    if (!fits(file, oh, t.fixed_size))
        not_pe("the optional header is cut off");

    const std::uint64_t image_base = info.format == pe_format_t::pe32
        ? get_le<std::uint32_t>(file, oh + 28) : get_le<std::uint64_t>(file, oh + 24);
    if ((image_base & 0xFFFF) != 0)
        not_pe("ImageBase is not a multiple of 64 KiB");
    info.checksum_offset = oh + oh_checksum;
    info.data_directory_offset = oh + t.fixed_size;
    info.number_of_directories = std::min<std::uint32_t>(get_le<std::uint32_t>(file, oh + t.rva_count_offset), 16);
    if (!fits(file, info.data_directory_offset, 8ull * info.number_of_directories))
        not_pe("the data directory is cut off");
    auto directory = [&](std::uint32_t index) {
        const std::uint64_t at = info.data_directory_offset + 8ull * index;
        return std::pair<std::uint32_t, std::uint32_t>{get_le<std::uint32_t>(file, at), get_le<std::uint32_t>(file, at + 4)};
    };
    if (info.number_of_directories > security_directory)
        std::tie(info.security_offset, info.security_size) = directory(security_directory);

    info.entry_point_rva = get_le<std::uint32_t>(file, oh + oh_entry_point);
    info.file_alignment_raw = get_le<std::uint32_t>(file, oh + oh_file_alignment);
    info.section_alignment = get_le<std::uint32_t>(file, oh + oh_section_alignment);
    info.file_alignment = info.file_alignment_raw;
    if (info.file_alignment == 0)
        not_pe("FileAlignment is 0");
    if (info.file_alignment > 0x200 && info.section_alignment >= 0x1000)
        info.file_alignment = 0x200;
    else if (info.file_alignment % 2 != 0)
        not_pe("FileAlignment is odd");
    if (info.section_alignment == 0 || info.section_alignment % info.file_alignment != 0)
        not_pe("SectionAlignment is not a multiple of FileAlignment");
    if (info.section_alignment < 0x1000 && info.section_alignment != info.file_alignment)
        not_pe("SectionAlignment below 0x1000 differs from FileAlignment");
    info.size_of_headers_raw = get_le<std::uint32_t>(file, oh + oh_size_of_headers);
    info.headers_end = info.size_of_headers_raw;
    const std::uint32_t headers_rounded = round_up(info.size_of_headers_raw, info.section_alignment);

    info.section_table_offset = oh + info.size_of_optional_header;
    if (size < info.section_table_offset + std::uint64_t{section_header_size} * info.number_of_sections)
        not_pe("the section table is cut off");
    if (info.number_of_sections > 10001)
        throw sign_error("the image has more sections than the analyzer reads (10001)");
    std::uint32_t expected = headers_rounded;
    for (std::uint16_t i = 0; i < info.number_of_sections; ++i) {
        const std::uint64_t at = info.section_table_offset + std::uint64_t{section_header_size} * i;
        section_t s{};
        s.raw_virtual_size = get_le<std::uint32_t>(file, at + 8);
        s.virtual_address = get_le<std::uint32_t>(file, at + 12);
        s.raw_size_of_raw_data = get_le<std::uint32_t>(file, at + 16);
        s.raw_pointer_to_raw_data = get_le<std::uint32_t>(file, at + 20);
        if (s.virtual_address != expected)
            not_pe("section " + std::to_string(i + 1) + " does not follow the one before it without a gap");
        const std::uint32_t r = s.raw_pointer_to_raw_data - s.raw_pointer_to_raw_data % info.file_alignment;
        const std::uint32_t z = round_up(s.raw_size_of_raw_data, info.file_alignment);
        const std::uint64_t available = r <= size ? size - r : 0;
        const std::uint32_t v = round_up(s.raw_virtual_size != 0 ? s.raw_virtual_size : z, info.section_alignment);
        s.virtual_size = v;
        s.pointer_to_raw_data = r;
        s.size_of_raw_data = static_cast<std::uint32_t>(std::min<std::uint64_t>({available, z, v}));
        expected = s.virtual_address + v;
        if (std::uint64_t{r} + z <= size)
            info.sections_raw_end = std::max<std::uint64_t>(info.sections_raw_end, std::uint64_t{r} + z);
        if (r != 0)
            info.headers_end = std::min(info.headers_end, r);
        info.sections.push_back(s);
    }
    info.image_end_rva = expected;

    // Overlay start, including debug data stored after the last section.
    if (info.sections_raw_end < size) {
        std::uint64_t o = info.sections_raw_end;
        if (info.number_of_directories > debug_directory) {
            const auto [debug_rva, debug_size] = directory(debug_directory);
            const std::uint32_t at = debug_rva != 0 ? info.rva_to_offset(debug_rva) : no_offset;
            if (at != no_offset) {
                std::optional<std::uint64_t> x;
                for (std::uint32_t k = 0; k < debug_size / debug_entry_size; ++k) {
                    const std::uint64_t entry = std::uint64_t{at} + std::uint64_t{debug_entry_size} * k;
                    if (!fits(file, entry, debug_entry_size))
                        not_pe("a debug directory entry is cut off");
                    info.debug_pointer_fields.push_back(entry + 24);
                    const auto data_size = get_le<std::uint32_t>(file, entry + 16);
                    const auto pointer = get_le<std::uint32_t>(file, entry + 24);
                    if (pointer >= o)
                        x = std::max(x.value_or(0), std::uint64_t{pointer} + data_size);
                }
                if (x && *x <= size)
                    o = *x;
            }
        }
        if (o < size)
            info.overlay_start = o;
    }
    if (info.entry_point_rva < info.image_end_rva)
        info.entry_point_offset = info.rva_to_offset(info.entry_point_rva);

    // The load configuration must be readable, or the analyzer refuses the image.
    if (info.number_of_directories > 10) {
        const auto [config_rva, config_size] = directory(10);
        (void)config_size;
        const std::uint32_t at = config_rva != 0 ? info.rva_to_offset(config_rva) : no_offset;
        if (at != no_offset && !fits(file, at, info.format == pe_format_t::pe32 ? 72 : 112))
            not_pe("the load configuration is cut off");
    }
    return info;
}

bytes_t make_minimal_pe(pe_format_t format)
{
    const bool plus = format == pe_format_t::pe32plus;
    const auto t = traits(format);
    constexpr std::uint32_t pe_offset = 0x40;
    constexpr std::uint32_t file_alignment = 0x200, section_alignment = 0x1000;
    const std::uint16_t size_of_optional_header = static_cast<std::uint16_t>(t.fixed_size + 16 * 8);

    bytes_t image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put_le<std::uint32_t>(image, 60, pe_offset);
    std::memcpy(&image[pe_offset], "PE\0\0", 4);
    const std::uint32_t coff = pe_offset + 4;
    put_le<std::uint16_t>(image, coff, plus ? 0x8664 : 0x014C);      // Machine
    put_le<std::uint16_t>(image, coff + 2, 1);                        // NumberOfSections
    put_le<std::uint16_t>(image, coff + 16, size_of_optional_header);
    put_le<std::uint16_t>(image, coff + 18, plus ? 0x0022 : 0x0102);  // EXECUTABLE_IMAGE | (LARGE_ADDRESS_AWARE or 32BIT_MACHINE)

    const std::uint32_t oh = pe_offset + 24;
    put_le<std::uint16_t>(image, oh, plus ? pe32plus_magic : pe32_magic);
    image[oh + 2] = 14;                                                // linker version
    put_le<std::uint32_t>(image, oh + 4, file_alignment);              // SizeOfCode
    put_le<std::uint32_t>(image, oh + oh_entry_point, 0x1000);
    put_le<std::uint32_t>(image, oh + 20, 0x1000);                     // BaseOfCode
    if (plus)
        put_le<std::uint64_t>(image, oh + 24, 0x140000000ull);
    else
        put_le<std::uint32_t>(image, oh + 28, 0x400000);
    put_le<std::uint32_t>(image, oh + oh_section_alignment, section_alignment);
    put_le<std::uint32_t>(image, oh + oh_file_alignment, file_alignment);
    put_le<std::uint16_t>(image, oh + 40, 6);                          // OS version 6.0
    put_le<std::uint16_t>(image, oh + 48, 6);                          // subsystem version 6.0
    put_le<std::uint32_t>(image, oh + oh_size_of_image, 0x2000);
    put_le<std::uint32_t>(image, oh + oh_size_of_headers, 0x200);
    put_le<std::uint16_t>(image, oh + 68, 3);                          // console subsystem
    put_le<std::uint16_t>(image, oh + 70, 0x8100);                     // NX_COMPAT | TERMINAL_SERVER_AWARE
    if (plus) {
        put_le<std::uint64_t>(image, oh + 72, 0x100000);
        put_le<std::uint64_t>(image, oh + 80, 0x1000);
        put_le<std::uint64_t>(image, oh + 88, 0x100000);
        put_le<std::uint64_t>(image, oh + 96, 0x1000);
    } else {
        put_le<std::uint32_t>(image, oh + 72, 0x100000);
        put_le<std::uint32_t>(image, oh + 76, 0x1000);
        put_le<std::uint32_t>(image, oh + 80, 0x100000);
        put_le<std::uint32_t>(image, oh + 84, 0x1000);
    }
    put_le<std::uint32_t>(image, oh + t.rva_count_offset, 16);

    const std::uint32_t section = oh + size_of_optional_header;
    std::memcpy(&image[section], ".text\0\0\0", 8);
    put_le<std::uint32_t>(image, section + 8, 3);                      // VirtualSize
    put_le<std::uint32_t>(image, section + 12, 0x1000);
    put_le<std::uint32_t>(image, section + 16, file_alignment);
    put_le<std::uint32_t>(image, section + 20, 0x200);
    put_le<std::uint32_t>(image, section + 36, 0x60000020);            // CODE | EXECUTE | READ
    // xor eax, eax; ret: the process exits with 0 on both machines.
    image[0x200] = 0x31;
    image[0x201] = 0xC0;
    image[0x202] = 0xC3;
    return image;
}

namespace {

// Inserts count zero bytes at pos and moves the file offsets that point at or
// past it: the security data (a file offset, not an RVA) and the debug data.
void insert_zeros(bytes_t& file, const pe_info_t& info, std::uint64_t pos, std::uint64_t count)
{
    if (count == 0)
        return;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(pos), count, 0);
    auto move = [&](std::uint64_t field) {
        const auto value = get_le<std::uint32_t>(file, field);
        if (value >= pos && value != 0) {
            if (value + count > 0xFFFFFFFFull)
                throw sign_error("the output would exceed 4 GiB, which PE file offsets cannot address");
            put_le<std::uint32_t>(file, field, static_cast<std::uint32_t>(value + count));
        }
    };
    if (info.security_offset != 0 && info.security_size != 0)
        move(info.data_directory_offset + 8 * security_directory);
    for (const auto field : info.debug_pointer_fields)
        move(field < pos ? field : field + count);
}

} // namespace

layout_t add_taggant_section(const bytes_t& base, const pe_info_t& info, placement_t placement,
                             std::uint32_t container_length)
{
    if (info.entry_point_rva == 0)
        throw sign_error("the image has no entry point (AddressOfEntryPoint is 0), so nothing could reach a taggant");
    if (info.number_of_sections >= 10000)
        throw sign_error("the image already has the most sections the analyzer reads");

    // Raw data cut off by the end of the file would end up overlapping the
    // new section's raw data.
    for (std::size_t i = 0; i < info.sections.size(); ++i) {
        const auto& s = info.sections[i];
        if (s.raw_size_of_raw_data != 0 &&
            std::uint64_t{s.raw_pointer_to_raw_data} + s.raw_size_of_raw_data > base.size())
            throw sign_error("the image is cut short: the raw data of section " + std::to_string(i + 1) +
                             " runs past the end of the file");
    }

    // Room for one more section header: the slot after the table must lie in
    // the header area, before any section's raw data, and hold only zeros
    // (anything else there belongs to someone, such as bound imports).
    const std::uint64_t slot = info.section_table_offset + std::uint64_t{section_header_size} * info.number_of_sections;
    std::uint64_t header_room = info.size_of_headers_raw;
    for (const auto& s : info.sections)
        if (s.raw_pointer_to_raw_data != 0 && s.raw_size_of_raw_data != 0)
            header_room = std::min<std::uint64_t>(header_room, s.raw_pointer_to_raw_data);
    bool free_slot = slot + section_header_size <= header_room && fits(base, slot, section_header_size);
    for (std::uint64_t i = 0; free_slot && i < section_header_size; ++i)
        free_slot = base[slot + i] == 0;
    if (!free_slot)
        throw sign_error("the header area has no room for one more section header (the 40 bytes after the section table "
                      "are in use or lie past SizeOfHeaders)");

    constexpr std::uint32_t stub_size = 10, jump_size = 5, container_start = 16;
    const std::uint32_t content_size = placement == placement_t::section ? container_start + container_length
                                                                          : stub_size + jump_size;
    const std::uint32_t va = info.image_end_rva;
    if (std::uint64_t{va} + round_up64(content_size, info.section_alignment) > 0xFFFFFFFFull)
        throw sign_error("the image has no virtual address space left for one more section");
    const std::uint32_t raw_size = static_cast<std::uint32_t>(round_up64(content_size, info.file_alignment_raw));

    // The new raw data goes right after the image part of the file, in front
    // of any overlay, so that data appended to the program stays its overlay.
    const std::uint64_t image_end = std::min<std::uint64_t>(info.overlay_start.value_or(base.size()), base.size());
    const std::uint64_t raw_pointer = round_up64(std::max<std::uint64_t>(image_end, info.size_of_headers_raw),
                                                 info.file_alignment_raw);
    if (raw_pointer + raw_size > 0xFFFFFFFFull)
        throw sign_error("the output would exceed 4 GiB, which PE file offsets cannot address");

    layout_t out;
    out.file = base;
    // Alignment padding and the section's raw data go in at the end of the
    // image part; whatever followed it (the overlay) moves up behind them.
    insert_zeros(out.file, info, image_end, raw_pointer - image_end);
    insert_zeros(out.file, info, raw_pointer, raw_size);

    // Header edits.
    const std::uint64_t coff = std::uint64_t{info.pe_offset} + 4;
    const std::uint64_t oh = info.optional_header_offset();
    put_le<std::uint16_t>(out.file, coff + 2, static_cast<std::uint16_t>(info.number_of_sections + 1));
    put_le<std::uint32_t>(out.file, oh + oh_entry_point, va);
    put_le<std::uint32_t>(out.file, oh + oh_size_of_image,
                          static_cast<std::uint32_t>(va + round_up64(content_size, info.section_alignment)));
    put_le<std::uint32_t>(out.file, oh + 4, get_le<std::uint32_t>(out.file, oh + 4) + raw_size); // SizeOfCode
    std::memcpy(&out.file[slot], ".taggant", 8);
    put_le<std::uint32_t>(out.file, slot + 8, content_size);
    put_le<std::uint32_t>(out.file, slot + 12, va);
    put_le<std::uint32_t>(out.file, slot + 16, raw_size);
    put_le<std::uint32_t>(out.file, slot + 20, static_cast<std::uint32_t>(raw_pointer));
    put_le<std::uint32_t>(out.file, slot + 36, placement == placement_t::section ? 0x60000060u : 0x60000020u);

    if (placement == placement_t::section) {
        out.taggant_offset = raw_pointer + container_start;
    } else {
        // In the overlay; in front of security data that ends the file, which
        // must keep ending it for the analyzer's hash end.
        const pe_info_t moved = parse_pe(out.file);
        std::uint64_t at = out.file.size();
        if (moved.security_offset != 0 && moved.security_size != 0 &&
            std::uint64_t{moved.security_offset} + moved.security_size == out.file.size())
            at = moved.security_offset;
        insert_zeros(out.file, moved, at, container_length);
        out.taggant_offset = at;
    }

    // Stub: EB 08 <T:u64>, then E9 rel32 to the original entry point.
    out.stub_rva = va;
    out.stub_offset = raw_pointer;
    out.original_entry_rva = info.entry_point_rva;
    out.file[raw_pointer] = 0xEB;
    out.file[raw_pointer + 1] = 0x08;
    put_le<std::uint64_t>(out.file, raw_pointer + 2, out.taggant_offset);
    out.file[raw_pointer + stub_size] = 0xE9;
    const std::uint32_t next = va + stub_size + jump_size;
    put_le<std::uint32_t>(out.file, raw_pointer + stub_size + 1, info.entry_point_rva - next); // rel32, wraps as the CPU does
    return out;
}

std::uint32_t pe_checksum(const bytes_t& file, std::uint64_t checksum_offset)
{
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < file.size(); i += 2) {
        if (i >= checksum_offset && i < checksum_offset + 4)
            continue;
        const std::uint32_t word = file[i] | (i + 1 < file.size() ? std::uint32_t{file[i + 1]} << 8 : 0u);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + file.size());
}

} // namespace taggant_sign
