#include "core/pe/reader.hpp"

#include "core/pe/layout.hpp"

#include <cstdint>

namespace core::pe {

namespace {

using core::iostreams::read_exact;

template <class Format>
std::unique_ptr<image_base_t> build_image(const reader_t& reader, const core::iostreams::callback_device_source_t& device)
{
    auto image = std::make_unique<image_t<Format>>(reader, device);
    if (!image->read_optional_header() || !image->read_sections() || !image->read_load_config())
        return nullptr;
    return image;
}

}  // namespace

reader_t::reader_t(const core::iostreams::callback_device_source_t& device) : device_(device) {}

reader_t::~reader_t() = default;

bool reader_t::parse() noexcept
{
    valid_ = false;
    format_ = format_t::none;
    image_.reset();
    try {
        // Sets the format and keeps the image only once every step passed.
        valid_ = parse_headers();
    } catch (...) {
        // Read failures, a device with an empty callable, memory exhaustion:
        // the file is simply not a valid image.
    }
    return valid_;
}

bool reader_t::parse_headers()
{
    device_.seek(0, 0);

    unsigned char mz[2];
    if (!read_exact(device_, mz, sizeof mz) || mz[0] != 'M' || mz[1] != 'Z')
        return false;

    const std::uint64_t file_size = device_.size();
    if (file_size <= layout::dos_header_size)
        return false;
    device_.seek(0, 0);
    unsigned char dos[layout::dos_header_size];
    if (!read_exact(device_, dos, sizeof dos))
        return false;
    dos_header_.e_magic = layout::load_u16(dos, layout::dos_e_magic);
    dos_header_.e_lfanew = layout::load_u32(dos, layout::dos_e_lfanew);
    const std::uint64_t pe_offset = dos_header_.e_lfanew;
    if (dos_header_.e_magic != layout::dos_magic || pe_offset % 4 != 0 || pe_offset + 2 >= file_size)
        return false;

    if (device_.seek(static_cast<std::int64_t>(pe_offset), 0) < 0)
        return false;
    unsigned char signature[layout::signature_size];
    if (!read_exact(device_, signature, sizeof signature) || signature[0] != 'P' || signature[1] != 'E')
        return false;

    // The COFF header and the optional-header magic follow the signature
    // directly.
    unsigned char coff[layout::coff_header_size];
    if (!read_exact(device_, coff, sizeof coff))
        return false;
    coff_header_.machine = layout::load_u16(coff, layout::coff_machine);
    coff_header_.number_of_sections = layout::load_u16(coff, layout::coff_number_of_sections);
    coff_header_.time_date_stamp = layout::load_u32(coff, layout::coff_time_date_stamp);
    coff_header_.pointer_to_symbol_table = layout::load_u32(coff, layout::coff_pointer_to_symbol_table);
    coff_header_.number_of_symbols = layout::load_u32(coff, layout::coff_number_of_symbols);
    coff_header_.size_of_optional_header = layout::load_u16(coff, layout::coff_size_of_optional_header);
    coff_header_.characteristics = layout::load_u16(coff, layout::coff_characteristics);

    unsigned char magic_bytes[2];
    if (!read_exact(device_, magic_bytes, sizeof magic_bytes))
        return false;
    const std::uint16_t magic = layout::load_u16(magic_bytes, 0);

    std::unique_ptr<image_base_t> image;
    format_t format = format_t::none;
    if (magic == pe32_t::magic) {
        image = build_image<pe32_t>(*this, device_);
        format = format_t::pe32;
    } else if (magic == pe32plus_t::magic) {
        image = build_image<pe32plus_t>(*this, device_);
        format = format_t::pe32plus;
    } else {
        return false;
    }
    if (!image)
        return false;
    format_ = format;
    image_ = std::move(image);
    return true;
}

}  // namespace core::pe
