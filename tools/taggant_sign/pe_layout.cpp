#include "tools/taggant_sign/pe_layout.hpp"

#include "core/pe/error.hpp"
#include "core/pe/layout.hpp"
#include "core/taggant/format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace taggant_sign {
namespace {

namespace layout = core::pe::layout;

constexpr std::uint16_t section_header_size = layout::section_header_size;

std::uint64_t round_up64(std::uint64_t value, std::uint64_t alignment)
{
    const std::uint64_t rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

}  // namespace

pe_info_t parse_pe(const file_view_t& file)
{
    view_source_t source(file);
    core::pe::reader_t reader(core::iostreams::make_callback_device(source));
    if (!reader.parse())
        throw sign_error("not a PE image (PE32 or PE32+) that the analyzer accepts");
    core::pe::image_base_t& image = *reader.image();
    if (image.errors().count(make_error_code(core::pe::pe_errc::sections_exceeded)) != 0)
        throw sign_error("the image has more sections than the analyzer reads ("
                         + std::to_string(core::pe::max_sections) + ")");

    pe_info_t info;
    info.format = reader.format();
    info.layout = core::taggant::file_layout(image);
    info.pe_offset = image.pe_header_offset();
    info.number_of_sections = image.coff_header().number_of_sections;
    const core::pe::optional_header_t& header = image.optional_header();
    info.entry_point_rva = header.address_of_entry_point;
    info.entry_point_offset = image.entry_point_offset();
    info.section_alignment = header.section_alignment;
    info.image_end_rva = header.size_of_image;
    // The reader keeps FileAlignment and SizeOfHeaders normalised; the edits
    // align and place by the stored values.
    const std::uint64_t optional_header = std::uint64_t{info.pe_offset} + layout::optional_header_offset;
    info.file_alignment_raw = get_le<std::uint32_t>(file, optional_header + layout::opt_file_alignment);
    info.size_of_headers_raw = get_le<std::uint32_t>(file, optional_header + layout::opt_size_of_headers);
    info.section_table_offset = optional_header + image.size_of_optional_header();
    for (std::size_t i = 0; i < image.sections().size(); ++i) {
        const std::uint64_t at = info.section_table_offset + std::uint64_t{section_header_size} * i;
        info.sections.push_back({get_le<std::uint32_t>(file, at + layout::sec_size_of_raw_data),
                                 get_le<std::uint32_t>(file, at + layout::sec_pointer_to_raw_data)});
    }
    info.symbol_table_pointer_field =
        std::uint64_t{info.pe_offset} + layout::coff_header_offset + layout::coff_pointer_to_symbol_table;
    const std::uint64_t entry_at = info.entry_point_offset;
    info.stub_at_entry_point = info.entry_point_offset != core::pe::no_offset && fits(file, entry_at, 2)
                               && get_le<std::uint16_t>(file, entry_at) == core::taggant::format::stub_jump;
    info.taggant_lower_bound =
        info.layout.data_directory_offset + core::taggant::format::section_header_size * image.sections().size();

    // The debug entries point at their data by file offset, which moves
    // when bytes go in before it.
    const auto& directories = image.data_directories();
    if (directories.size() > core::pe::debug_directory) {
        const core::pe::data_directory_t& debug = directories[core::pe::debug_directory];
        const std::uint32_t at =
            debug.virtual_address != 0 ? image.rva_to_offset(debug.virtual_address) : core::pe::no_offset;
        for (std::uint32_t k = 0; at != core::pe::no_offset && k < debug.size / layout::debug_entry_size; ++k) {
            const std::uint64_t entry = std::uint64_t{at} + std::uint64_t{layout::debug_entry_size} * k;
            if (!fits(file, entry, layout::debug_entry_size))
                break;
            info.debug_pointer_fields.push_back(entry + layout::dbg_pointer_to_raw_data);
        }
    }
    return info;
}

bytes_t make_minimal_pe(pe_format_t format)
{
    const bool plus = format == pe_format_t::pe32plus;
    const std::uint32_t fixed_size =
        plus ? core::pe::pe32plus_t::optional_header_size : core::pe::pe32_t::optional_header_size;
    constexpr std::uint32_t pe_offset = 0x40;
    constexpr std::uint32_t file_alignment = 0x200, section_alignment = 0x1000;
    const auto size_of_optional_header =
        static_cast<std::uint16_t>(fixed_size + layout::data_directory_size * core::pe::max_data_directories);

    bytes_t image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put_le<std::uint32_t>(image, layout::dos_e_lfanew, pe_offset);
    std::memcpy(&image[pe_offset], "PE\0\0", 4);
    const std::uint32_t coff = pe_offset + layout::coff_header_offset;
    put_le<std::uint16_t>(image, coff + layout::coff_machine, plus ? 0x8664 : 0x014C);
    put_le<std::uint16_t>(image, coff + layout::coff_number_of_sections, 1);
    put_le<std::uint16_t>(image, coff + layout::coff_size_of_optional_header, size_of_optional_header);
    // EXECUTABLE_IMAGE | (LARGE_ADDRESS_AWARE or 32BIT_MACHINE)
    put_le<std::uint16_t>(image, coff + layout::coff_characteristics, plus ? 0x0022 : 0x0102);

    const std::uint32_t oh = pe_offset + layout::optional_header_offset;
    put_le<std::uint16_t>(image, oh, plus ? core::pe::pe32plus_t::magic : core::pe::pe32_t::magic);
    image[oh + 2] = 14;                                    // linker version
    put_le<std::uint32_t>(image, oh + 4, file_alignment);  // SizeOfCode
    put_le<std::uint32_t>(image, oh + layout::opt_address_of_entry_point, 0x1000);
    put_le<std::uint32_t>(image, oh + 20, 0x1000);  // BaseOfCode
    if (plus)
        put_le<std::uint64_t>(image, oh + 24, 0x140000000ull);
    else
        put_le<std::uint32_t>(image, oh + 28, 0x400000);
    put_le<std::uint32_t>(image, oh + layout::opt_section_alignment, section_alignment);
    put_le<std::uint32_t>(image, oh + layout::opt_file_alignment, file_alignment);
    put_le<std::uint16_t>(image, oh + 40, 6);  // OS version 6.0
    put_le<std::uint16_t>(image, oh + 48, 6);  // subsystem version 6.0
    put_le<std::uint32_t>(image, oh + layout::opt_size_of_image, 0x2000);
    put_le<std::uint32_t>(image, oh + layout::opt_size_of_headers, 0x200);
    put_le<std::uint16_t>(image, oh + 68, 3);       // console subsystem
    put_le<std::uint16_t>(image, oh + 70, 0x8100);  // NX_COMPAT | TERMINAL_SERVER_AWARE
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
    put_le<std::uint32_t>(image,
                          oh
                              + (plus ? core::pe::pe32plus_t::number_of_rva_and_sizes_offset
                                      : core::pe::pe32_t::number_of_rva_and_sizes_offset),
                          static_cast<std::uint32_t>(core::pe::max_data_directories));

    const std::uint32_t section = oh + size_of_optional_header;
    std::memcpy(&image[section], ".text\0\0\0", 8);
    put_le<std::uint32_t>(image, section + layout::sec_virtual_size, 3);
    put_le<std::uint32_t>(image, section + layout::sec_virtual_address, 0x1000);
    put_le<std::uint32_t>(image, section + layout::sec_size_of_raw_data, file_alignment);
    put_le<std::uint32_t>(image, section + layout::sec_pointer_to_raw_data, 0x200);
    put_le<std::uint32_t>(image, section + layout::sec_characteristics, 0x60000020);  // CODE | EXECUTE | READ
    // xor eax, eax; ret: the process exits with 0 on both machines.
    image[0x200] = 0x31;
    image[0x201] = 0xC0;
    image[0x202] = 0xC3;
    return image;
}

namespace {

// Inserts count zero bytes at pos and moves the file offsets that point at or
// past it: the security data (a file offset, not an RVA), the debug data and
// the COFF symbol table.
void insert_zeros(file_view_t& file, const pe_info_t& info, std::uint64_t pos, std::uint64_t count)
{
    if (count == 0)
        return;
    file.insert_zeros(pos, count);
    auto move = [&](std::uint64_t field) {
        const auto value = get_le<std::uint32_t>(file, field);
        if (value >= pos && value != 0) {
            if (value + count > 0xFFFFFFFFull)
                throw sign_error("the output would exceed 4 GiB, which PE file offsets cannot address");
            put_le<std::uint32_t>(file, field, static_cast<std::uint32_t>(value + count));
        }
    };
    if (info.layout.security_offset != 0 && info.layout.security_size != 0)
        move(info.layout.data_directory_offset + layout::data_directory_size * core::pe::security_directory);
    for (const auto field : info.debug_pointer_fields)
        move(field < pos ? field : field + count);
    // Tools that read the symbol table (objdump, debuggers) refuse a file
    // whose pointer leads elsewhere. The field lies in the headers, in front
    // of any insertion; a pointer past the end of the file leads nowhere
    // and stays as it was.
    if (get_le<std::uint32_t>(file, info.symbol_table_pointer_field) < file.size() - count)
        move(info.symbol_table_pointer_field);
}

}  // namespace

layout_t add_taggant_section(const file_view_t& base, const pe_info_t& info, placement_t placement,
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
        if (s.size_of_raw_data != 0 && std::uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data > base.size())
            throw sign_error("the image is cut short: the raw data of section " + std::to_string(i + 1)
                             + " runs past the end of the file");
    }

    // Room for one more section header: the slot after the table must lie in
    // the header area, before any section's raw data, and hold only zeros
    // (anything else there belongs to someone, such as bound imports).
    const std::uint64_t slot = info.section_table_offset + std::uint64_t{section_header_size} * info.number_of_sections;
    std::uint64_t header_room = info.size_of_headers_raw;
    for (const auto& s : info.sections)
        if (s.pointer_to_raw_data != 0 && s.size_of_raw_data != 0)
            header_room = std::min<std::uint64_t>(header_room, s.pointer_to_raw_data);
    bool free_slot = slot + section_header_size <= header_room && fits(base, slot, section_header_size);
    if (free_slot) {
        unsigned char bytes[section_header_size];
        base.read(slot, bytes, section_header_size);
        free_slot = std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
    }
    if (!free_slot)
        throw sign_error(
            "the header area has no room for one more section header (the 40 bytes after the section table "
            "are in use or lie past SizeOfHeaders)");

    constexpr auto stub_size = static_cast<std::uint32_t>(core::taggant::format::stub_size);
    constexpr std::uint32_t jump_size = 5, container_start = 16;
    const std::uint32_t content_size =
        placement == placement_t::section ? container_start + container_length : stub_size + jump_size;
    const std::uint32_t va = info.image_end_rva;
    if (std::uint64_t{va} + round_up64(content_size, info.section_alignment) > 0xFFFFFFFFull)
        throw sign_error("the image has no virtual address space left for one more section");
    const std::uint32_t raw_size = static_cast<std::uint32_t>(round_up64(content_size, info.file_alignment_raw));

    // The new raw data goes right after the image part of the file, in front
    // of any overlay, so that data appended to the program stays its overlay.
    const std::uint64_t image_end =
        std::min<std::uint64_t>(info.layout.overlay_start.value_or(base.size()), base.size());
    // A section whose raw size, rounded up, runs past the end of the file
    // is not part of the image part, yet its raw data lies behind it: the
    // bytes going in would move that data away from its PointerToRawData.
    for (std::size_t i = 0; i < info.sections.size(); ++i) {
        const auto& s = info.sections[i];
        if (s.size_of_raw_data != 0 && s.pointer_to_raw_data >= image_end)
            throw sign_error("the raw data of section " + std::to_string(i + 1)
                             + " is not padded to FileAlignment and ends the file; pad it and try again");
    }
    const std::uint64_t raw_pointer =
        round_up64(std::max<std::uint64_t>(image_end, info.size_of_headers_raw), info.file_alignment_raw);
    if (raw_pointer + raw_size > 0xFFFFFFFFull)
        throw sign_error("the output would exceed 4 GiB, which PE file offsets cannot address");

    layout_t out{base};
    // Alignment padding and the section's raw data go in at the end of the
    // image part; whatever followed it (the overlay) moves up behind them.
    insert_zeros(out.file, info, image_end, raw_pointer - image_end);
    insert_zeros(out.file, info, raw_pointer, raw_size);

    // Header edits.
    const std::uint64_t coff = std::uint64_t{info.pe_offset} + layout::coff_header_offset;
    const std::uint64_t oh = std::uint64_t{info.pe_offset} + layout::optional_header_offset;
    put_le<std::uint16_t>(out.file, coff + layout::coff_number_of_sections,
                          static_cast<std::uint16_t>(info.number_of_sections + 1));
    put_le<std::uint32_t>(out.file, oh + layout::opt_address_of_entry_point, va);
    put_le<std::uint32_t>(out.file, oh + layout::opt_size_of_image,
                          static_cast<std::uint32_t>(va + round_up64(content_size, info.section_alignment)));
    put_le<std::uint32_t>(out.file, oh + 4, get_le<std::uint32_t>(out.file, oh + 4) + raw_size);  // SizeOfCode
    out.file.write(slot + layout::sec_name, reinterpret_cast<const unsigned char*>(".taggant"), 8);
    put_le<std::uint32_t>(out.file, slot + layout::sec_virtual_size, content_size);
    put_le<std::uint32_t>(out.file, slot + layout::sec_virtual_address, va);
    put_le<std::uint32_t>(out.file, slot + layout::sec_size_of_raw_data, raw_size);
    put_le<std::uint32_t>(out.file, slot + layout::sec_pointer_to_raw_data, static_cast<std::uint32_t>(raw_pointer));
    put_le<std::uint32_t>(out.file, slot + layout::sec_characteristics,
                          placement == placement_t::section ? 0x60000060u : 0x60000020u);

    if (placement == placement_t::section) {
        out.taggant_offset = raw_pointer + container_start;
    } else {
        // In the overlay; in front of security data that ends the file, which
        // must keep ending it for the analyzer's hash end.
        const pe_info_t moved = parse_pe(out.file);
        std::uint64_t at = out.file.size();
        const core::taggant::file_layout_t& moved_layout = moved.layout;
        if (moved_layout.security_offset != 0 && moved_layout.security_size != 0
            && std::uint64_t{moved_layout.security_offset} + moved_layout.security_size == out.file.size())
            at = moved_layout.security_offset;
        insert_zeros(out.file, moved, at, container_length);
        out.taggant_offset = at;
    }

    // Stub: EB 08 <T:u64>, then E9 rel32 to the original entry point.
    out.stub_rva = va;
    out.stub_offset = raw_pointer;
    out.original_entry_rva = info.entry_point_rva;
    const auto stub = core::taggant::format::encode_stub(out.taggant_offset);
    out.file.write(raw_pointer, stub.data(), stub.size());
    const unsigned char jump = 0xE9;
    out.file.write(raw_pointer + stub_size, &jump, 1);
    const std::uint32_t next = va + stub_size + jump_size;
    put_le<std::uint32_t>(out.file, raw_pointer + stub_size + 1,
                          info.entry_point_rva - next);  // rel32, wraps as the CPU does
    return out;
}

std::uint32_t pe_checksum(const file_view_t& file, std::uint64_t checksum_offset)
{
    // The words are summed with their carries and folded once at the end:
    // the same one's-complement sum as folding after every word, and far
    // quicker over a file of gigabytes. 2^31 words of 16 bits fit 64 bits.
    std::uint64_t sum = 0;
    std::uint64_t at = 0;
    file.stream([&](const unsigned char* data, std::size_t n) {
        for (std::size_t k = 0; k < n; k += 2, at += 2) {
            if (at >= checksum_offset && at - checksum_offset < 4)
                continue;
            sum += data[k] | (k + 1 < n ? std::uint32_t{data[k + 1]} << 8 : 0u);
        }
    });
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + file.size());
}

}  // namespace taggant_sign
