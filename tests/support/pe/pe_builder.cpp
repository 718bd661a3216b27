/*
 * Assembles PE32 and PE32+ images in memory from a set of chosen header values, sections, debug
 * entries and overlay. The setters only record values; build() fills in what was left open, places
 * the sections, then writes the bytes and notes the file offsets of the parts. Many overrides
 * change a declared field without moving the data it describes, so a test can make headers that
 * disagree with the file. The free put functions patch a finished image and refuse to grow it,
 * while the builder's own store functions extend it with zeros.
 */
#include "tests/support/pe/pe_builder.hpp"

#include <boost/filesystem/fstream.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace test_support::pe {

namespace {

// Alignments 0 and 1 leave the value alone, which also avoids dividing by zero. Others need not be
// powers of two: 0x201 at 0x200 becomes 0x400.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment)
{
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

void ensure_size(bytes_t& bytes, std::uint64_t size)
{
    if (bytes.size() < size)
        bytes.resize(size, 0);
}

void put_le(bytes_t& bytes, std::uint64_t offset, std::uint64_t value, unsigned width)
{
    // The width is compared with the room left rather than added to the offset, so a huge offset
    // cannot wrap around and pass.
    if (offset > bytes.size() || width > bytes.size() - offset)
        throw std::out_of_range("pe_builder: field outside the image");
    // Low byte first: 0x1234 with width 2 is stored as 34 12. Bits above the width are dropped.
    for (unsigned i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes growing the image as needed (the builder's own layout).
void store(bytes_t& bytes, std::uint64_t offset, std::uint64_t value, unsigned width)
{
    ensure_size(bytes, offset + width);
    put_le(bytes, offset, value, width);
}

void store_bytes(bytes_t& bytes, std::uint64_t offset, const bytes_t& value)
{
    ensure_size(bytes, offset + value.size());
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

constexpr std::uint32_t debug_entry_size = 28;
constexpr std::size_t load_config_index = 10;
constexpr std::size_t debug_index = 6;

}  // namespace

void put_u16(bytes_t& bytes, std::uint64_t offset, std::uint16_t value) { put_le(bytes, offset, value, 2); }
void put_u32(bytes_t& bytes, std::uint64_t offset, std::uint32_t value) { put_le(bytes, offset, value, 4); }
void put_u64(bytes_t& bytes, std::uint64_t offset, std::uint64_t value) { put_le(bytes, offset, value, 8); }

// The whole value must fit inside the existing image; nothing is written when it does not.
void put_bytes(bytes_t& bytes, std::uint64_t offset, const bytes_t& value)
{
    if (offset > bytes.size() || value.size() > bytes.size() - offset)
        throw std::out_of_range("pe_builder: bytes outside the image");
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A truncated copy for short-file tests; a length past the end gives the whole image. The offsets
// recorded in the object still describe the full one.
bytes_t built_pe_t::cut(std::uint64_t length) const
{
    return bytes_t(bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, bytes.size())));
}

void built_pe_t::write(const boost::filesystem::path& path) const
{
    boost::filesystem::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check after it also catches a write that fails only at
    // that point.
    out.close();
    if (!out)
        throw std::runtime_error("pe_builder: cannot write " + path.string());
}

// The format picks matching defaults for the machine, characteristics and image base. Changing one
// of these later alters that field only; the header layout keeps following the format.
pe_builder_t::pe_builder_t(format_t format)
    : format_(format),
      machine_(format == format_t::pe32 ? 0x014C : 0x8664),
      characteristics_(format == format_t::pe32 ? 0x0102 : 0x0022),
      image_base_(format == format_t::pe32 ? 0x400000 : 0x140000000)
{}

pe_builder_t& pe_builder_t::e_magic(std::uint16_t value)
{
    e_magic_ = value;
    return *this;
}
// Moves the PE headers themselves, and the stored e_lfanew with them unless that was set
// separately.
pe_builder_t& pe_builder_t::pe_header_offset(std::uint32_t offset)
{
    pe_offset_ = offset;
    return *this;
}
// Changes only the pointer in the DOS header; the PE headers stay at the offset given to
// pe_header_offset().
pe_builder_t& pe_builder_t::e_lfanew(std::uint32_t value)
{
    e_lfanew_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::signature(std::array<unsigned char, 4> value)
{
    signature_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::machine(std::uint16_t value)
{
    machine_ = value;
    return *this;
}
// Overrides the count in the COFF header only. The section table still gets an entry for each
// section that is laid out.
pe_builder_t& pe_builder_t::number_of_sections(std::uint16_t value)
{
    number_of_sections_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::time_date_stamp(std::uint32_t value)
{
    time_date_stamp_ = value;
    return *this;
}
// Also moves the section table, which starts this many bytes after the optional header begins. A
// small value makes the table overlap the data directories, and the table, written later, wins.
pe_builder_t& pe_builder_t::size_of_optional_header(std::uint16_t value)
{
    size_of_optional_header_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::characteristics(std::uint16_t value)
{
    characteristics_ = value;
    return *this;
}
// Only the stored magic changes, so it can contradict the field widths, which come from the
// format.
pe_builder_t& pe_builder_t::magic(std::uint16_t value)
{
    magic_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::address_of_entry_point(std::uint32_t rva)
{
    address_of_entry_point_ = rva;
    return *this;
}
pe_builder_t& pe_builder_t::image_base(std::uint64_t value)
{
    image_base_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::section_alignment(std::uint32_t value)
{
    section_alignment_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::file_alignment(std::uint32_t value)
{
    file_alignment_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::size_of_image(std::uint32_t value)
{
    size_of_image_ = value;
    return *this;
}
// Besides the field, this sets where automatic virtual addresses begin; raw data offsets do not
// depend on it.
pe_builder_t& pe_builder_t::size_of_headers(std::uint32_t value)
{
    size_of_headers_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::checksum(std::uint32_t value)
{
    checksum_ = value;
    return *this;
}
pe_builder_t& pe_builder_t::subsystem(std::uint16_t value)
{
    subsystem_ = value;
    return *this;
}
// Stored as given, but at most 16 directories are written. It also sets the default optional
// header size, so 0 leaves only the fixed part.
pe_builder_t& pe_builder_t::number_of_rva_and_sizes(std::uint32_t value)
{
    number_of_rva_and_sizes_ = value;
    return *this;
}

// A directory set here wins over the one build() would derive for the load configuration or debug
// entries, even when set to zeros.
pe_builder_t& pe_builder_t::data_directory(std::size_t index, std::uint32_t virtual_address, std::uint32_t size)
{
    if (index >= directories_.size())
        throw std::out_of_range("pe_builder: data directory index");
    directories_[index] = std::make_pair(virtual_address, size);
    return *this;
}

// The first added section replaces the default .text instead of following it.
pe_builder_t& pe_builder_t::add_section(section_layout_t section)
{
    default_section_ = false;
    sections_.push_back(std::move(section));
    return *this;
}

// Drops the default .text as well, so an image can have no sections at all.
pe_builder_t& pe_builder_t::clear_sections()
{
    default_section_ = false;
    sections_.clear();
    return *this;
}

pe_builder_t& pe_builder_t::entry_point_code(bytes_t code)
{
    entry_point_code_ = std::move(code);
    return *this;
}

// Without a size, build() picks the format's default. A given size sets both the space reserved
// and the structure's own size field, when that field fits.
pe_builder_t& pe_builder_t::load_config(std::optional<std::uint32_t> size)
{
    has_load_config_ = true;
    load_config_size_ = size;
    return *this;
}

pe_builder_t& pe_builder_t::debug_entries(std::vector<debug_entry_layout_t> entries)
{
    debug_entries_ = std::move(entries);
    return *this;
}

// Changes the size declared in the data directory, not the number of entries written.
pe_builder_t& pe_builder_t::debug_directory_size(std::uint32_t size)
{
    debug_directory_size_ = size;
    return *this;
}

pe_builder_t& pe_builder_t::overlay(bytes_t data)
{
    overlay_ = std::move(data);
    return *this;
}

built_pe_t pe_builder_t::build() const
{
    const bool plus = format_ == format_t::pe32plus;
    // The optional header's length before its data directories. With all 16 directories, PE32+
    // gives 112 + 8 * 16 = 240 bytes.
    const std::uint32_t fixed = plus ? 112 : 96;
    const std::uint32_t directories_written = std::min<std::uint32_t>(number_of_rva_and_sizes_, 16);
    const std::uint16_t soh =
        size_of_optional_header_.value_or(static_cast<std::uint16_t>(fixed + 8 * directories_written));

    built_pe_t out;
    out.format = format_;
    out.pe_header = pe_offset_;
    // The signature takes 4 bytes and the COFF header 20, hence 4 and 24. The checksum lies 64
    // bytes into the optional header in both formats.
    out.coff_header = out.pe_header + 4;
    out.optional_header = out.pe_header + 24;
    out.checksum = out.optional_header + 64;
    out.data_directory = out.optional_header + fixed;

    // The sections to write: the user's (or the default .text), then .rdata
    // holding the load configuration and the debug entries.
    std::vector<section_layout_t> sections = sections_;
    if (default_section_) {
        section_layout_t text;
        text.name = ".text";
        text.data.assign(0x200, 0xCC);
        text.data[0] = 0xC3;  // ret
        sections.push_back(std::move(text));
    }
    const std::uint32_t load_config_size = has_load_config_ ? load_config_size_.value_or(plus ? 112 : 72) : 0;
    const std::uint32_t debug_size = static_cast<std::uint32_t>(debug_entries_.size()) * debug_entry_size;
    const bool has_rdata = has_load_config_ || !debug_entries_.empty();
    if (has_rdata) {
        section_layout_t rdata;
        rdata.name = ".rdata";
        // At least one byte, so that a load configuration of size 0 still gets a section with raw
        // data to point at.
        rdata.data.assign(std::max<std::uint32_t>(load_config_size + debug_size, 1), 0);
        rdata.characteristics = 0x40000040;
        sections.push_back(std::move(rdata));
    }

    out.section_table = out.optional_header + soh;
    out.section_table_end = out.section_table + 40 * std::uint64_t{sections.size()};
    // With an overridden optional header size the section table may end before the directories do,
    // so the headers reach to whichever ends later.
    const std::uint64_t headers_bytes =
        std::max<std::uint64_t>(out.section_table_end, out.data_directory + 8 * std::uint64_t{directories_written});
    out.size_of_headers =
        size_of_headers_.value_or(static_cast<std::uint32_t>(round_up(headers_bytes, file_alignment_)));

    // Layout: virtual addresses follow each other from the rounded headers,
    // raw data follows the headers in file order.
    std::uint64_t va_cursor = round_up(out.size_of_headers, section_alignment_);
    // Based on the real header bytes, not on size_of_headers, so an overridden SizeOfHeaders
    // leaves the raw data where it is.
    std::uint64_t raw_cursor = round_up(headers_bytes, file_alignment_);
    struct placed_t {
        std::uint32_t va, vs, ptr, srd;
    };
    std::vector<placed_t> placed;
    for (const section_layout_t& s : sections) {
        placed_t p{};
        p.srd = s.size_of_raw_data.value_or(static_cast<std::uint32_t>(round_up(s.data.size(), file_alignment_)));
        p.vs = s.virtual_size.value_or(static_cast<std::uint32_t>(s.data.size()));
        // An explicit address also moves the sections after it, since the cursor continues from
        // here.
        p.va = s.virtual_address.value_or(static_cast<std::uint32_t>(va_cursor));
        if (s.pointer_to_raw_data)
            p.ptr = *s.pointer_to_raw_data;
        else
            p.ptr = s.data.empty() && p.srd == 0 ? 0 : static_cast<std::uint32_t>(raw_cursor);
        // A zero virtual size falls back to the raw size. A section at 0x1000 with 0x200 bytes and
        // alignment 0x1000 puts the next one at 0x2000.
        va_cursor = std::uint64_t{p.va} + round_up(p.vs != 0 ? p.vs : p.srd, section_alignment_);
        // A section with an explicit pointer but no data claims no file space, so its pointer may
        // lie far past the end without growing the image. Otherwise the maximum keeps the cursor
        // from going back when a pointer names an earlier offset.
        if (!s.data.empty() || !s.pointer_to_raw_data)
            if (p.ptr != 0)
                raw_cursor = std::max<std::uint64_t>(raw_cursor, std::uint64_t{p.ptr}
                                                                     + std::max<std::uint64_t>(p.srd, s.data.size()));
        placed.push_back(p);
        out.section_raw.push_back(p.ptr);
        out.section_rva.push_back(p.va);
    }

    // Debug data goes after the sections' raw data, then the overlay.
    std::vector<std::uint32_t> debug_pointers;
    for (const debug_entry_layout_t& e : debug_entries_) {
        out.debug_data.push_back(raw_cursor);
        // An overridden pointer goes into the entry alone; the data is still written at the offset
        // kept in debug_data.
        debug_pointers.push_back(e.pointer_to_raw_data.value_or(static_cast<std::uint32_t>(raw_cursor)));
        raw_cursor += e.data.size();
    }
    out.raw_end = raw_cursor;

    // Works on a copy, so derived directories stay out of the builder and build() can be called
    // again after further changes.
    auto directories = directories_;
    if (has_rdata) {
        // .rdata was pushed last, so the last placement and the last section are both its own.
        const placed_t& rdata = placed.back();
        section_layout_t& rdata_section = sections.back();
        if (has_load_config_) {
            out.load_config = rdata.ptr;
            out.load_config_size = load_config_size;
            // A structure shorter than 4 bytes cannot hold its size field; writing it would run
            // into the debug entries or past the section's data.
            if (load_config_size >= 4)
                put_u32(rdata_section.data, 0, load_config_size);
            if (!directories[load_config_index])
                directories[load_config_index] = std::make_pair(rdata.va, load_config_size);
        }
        if (!debug_entries_.empty()) {
            out.debug_directory = std::uint64_t{rdata.ptr} + load_config_size;
            out.debug_entries = static_cast<std::uint32_t>(debug_entries_.size());
            for (std::size_t i = 0; i < debug_entries_.size(); ++i) {
                const debug_entry_layout_t& e = debug_entries_[i];
                // Entries follow the load configuration directly: after 112 bytes of it, the
                // second entry starts at 112 + 28 = 140.
                const std::uint64_t at = load_config_size + i * debug_entry_size;
                put_u32(rdata_section.data, at + 12, e.type);
                put_u32(rdata_section.data, at + 16,
                        e.size_of_data.value_or(static_cast<std::uint32_t>(e.data.size())));
                put_u32(rdata_section.data, at + 20, e.address_of_raw_data);
                put_u32(rdata_section.data, at + 24, debug_pointers[i]);
            }
            if (!directories[debug_index])
                directories[debug_index] =
                    std::make_pair(rdata.va + load_config_size, debug_directory_size_.value_or(debug_size));
        }
    }

    out.entry_point_rva = address_of_entry_point_.value_or(placed.empty() ? 0 : placed.front().va);
    for (const placed_t& p : placed) {
        // Maps the entry RVA to a file offset through the first section whose raw data covers it:
        // RVA 0x1010, with a section at 0x1000 and raw pointer 0x400, gives 0x410. An RVA outside
        // the raw data gets no offset.
        if (out.entry_point_rva >= p.va && out.entry_point_rva - p.va < p.srd) {
            out.entry_point = std::uint64_t{p.ptr} + (out.entry_point_rva - p.va);
            break;
        }
    }

    bytes_t& b = out.bytes;
    ensure_size(b, 64);
    store(b, 0, e_magic_, 2);
    // Written before the PE headers, so where a low header offset overlaps the DOS header, the PE
    // bytes prevail.
    store(b, 60, e_lfanew_.value_or(pe_offset_), 4);

    store_bytes(b, out.pe_header, bytes_t(signature_.begin(), signature_.end()));
    const std::uint64_t coff = out.coff_header;
    store(b, coff + 0, machine_, 2);
    store(b, coff + 2, number_of_sections_.value_or(static_cast<std::uint16_t>(sections.size())), 2);
    store(b, coff + 4, time_date_stamp_, 4);
    store(b, coff + 16, soh, 2);
    store(b, coff + 18, characteristics_, 2);

    const std::uint64_t opt = out.optional_header;
    store(b, opt + 0, magic_.value_or(plus ? 0x20B : 0x10B), 2);
    store(b, opt + 2, 14, 1);                                       // linker version
    store(b, opt + 4, placed.empty() ? 0 : placed.front().srd, 4);  // SizeOfCode
    store(b, opt + 16, out.entry_point_rva, 4);
    store(b, opt + 20, placed.empty() ? 0 : placed.front().va, 4);  // BaseOfCode
    // PE32+ has an 8-byte base at 24. PE32 keeps BaseOfData there, left zero here, and holds only
    // the low 32 bits of the base at 28.
    if (plus)
        store(b, opt + 24, image_base_, 8);
    else
        store(b, opt + 28, image_base_, 4);
    store(b, opt + 32, section_alignment_, 4);
    store(b, opt + 36, file_alignment_, 4);
    store(b, opt + 40, 6, 2);  // MajorOperatingSystemVersion
    store(b, opt + 48, 6, 2);  // MajorSubsystemVersion
    store(b, opt + 56, size_of_image_.value_or(static_cast<std::uint32_t>(round_up(va_cursor, section_alignment_))), 4);
    store(b, opt + 60, out.size_of_headers, 4);
    store(b, opt + 64, checksum_, 4);
    store(b, opt + 68, subsystem_, 2);
    store(b, opt + 70, 0x8140, 2);  // DllCharacteristics: NX, dynamic base, terminal server aware
    // Stack and heap reserve and commit sizes are twice as wide in PE32+, which is why its
    // directories start 16 bytes later.
    if (plus) {
        store(b, opt + 72, 0x100000, 8);
        store(b, opt + 80, 0x1000, 8);
        store(b, opt + 88, 0x100000, 8);
        store(b, opt + 96, 0x1000, 8);
        store(b, opt + 108, number_of_rva_and_sizes_, 4);
    } else {
        store(b, opt + 72, 0x100000, 4);
        store(b, opt + 76, 0x1000, 4);
        store(b, opt + 80, 0x100000, 4);
        store(b, opt + 84, 0x1000, 4);
        store(b, opt + 92, number_of_rva_and_sizes_, 4);
    }
    // A directory set at or beyond the declared count is left out.
    for (std::uint32_t i = 0; i < directories_written; ++i) {
        const auto entry = directories[i].value_or(std::make_pair(0u, 0u));
        store(b, out.data_directory + 8 * i, entry.first, 4);
        store(b, out.data_directory + 8 * i + 4, entry.second, 4);
    }

    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::uint64_t at = out.section_table + 40 * i;
        bytes_t name(8, 0);
        // Longer names are cut to 8 bytes; a name of exactly 8 fills the field with no terminating
        // zero.
        std::copy_n(sections[i].name.begin(), std::min<std::size_t>(8, sections[i].name.size()), name.begin());
        store_bytes(b, at, name);
        store(b, at + 8, placed[i].vs, 4);
        store(b, at + 12, placed[i].va, 4);
        store(b, at + 16, placed[i].srd, 4);
        store(b, at + 20, placed[i].ptr, 4);
        store(b, at + 36, sections[i].characteristics, 4);
    }
    // Pads the headers to the offset where automatic raw data begins, even if no section follows.
    ensure_size(b, round_up(headers_bytes, file_alignment_));

    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].data.empty())
            continue;
        store_bytes(b, placed[i].ptr, sections[i].data);
        // Fills up to the declared raw size with zeros. If that size is smaller than the data, the
        // data stays whole.
        ensure_size(b, std::uint64_t{placed[i].ptr} + placed[i].srd);
    }
    // Must come after the section data, which would otherwise overwrite the code.
    if (out.entry_point != no_offset && !entry_point_code_.empty())
        store_bytes(b, out.entry_point, entry_point_code_);
    for (std::size_t i = 0; i < debug_entries_.size(); ++i)
        store_bytes(b, out.debug_data[i], debug_entries_[i].data);

    // Covers space reserved by a section that declares a raw size but has no data, which the loop
    // above skipped.
    ensure_size(b, out.raw_end);
    // Taken from the actual size, since entry point code may have run past raw_end. Without an
    // overlay this equals the image size.
    out.overlay = b.size();
    b.insert(b.end(), overlay_.begin(), overlay_.end());
    return out;
}

}  // namespace test_support::pe
