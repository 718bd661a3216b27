#include "core/pe/reader.hpp"

#include "core/pe/error.hpp"
#include "core/pe/layout.hpp"

#include <cstdint>
#include <ios>

namespace core::pe {

using core::iostreams::read_exact_at;

namespace {

// Runs the image's steps in order, each only when the one before passed.
// The image is stored before the first step so that a read failure thrown
// from a step can still ask it which structure it was reading; parse()
// drops it unless every step passed.
template <class Format>
std::error_code build_image(const reader_t& reader, const core::iostreams::callback_device_source_t& device,
                            std::unique_ptr<image_base_t>& stored)
{
    auto image = std::make_unique<image_t<Format>>(reader, device);
    image_t<Format>& steps = *image;
    stored = std::move(image);
    if (std::error_code error = steps.read_optional_header())
        return error;
    if (std::error_code error = steps.read_sections())
        return error;
    return steps.read_load_config();
}

}  // namespace

reader_t::reader_t(const core::iostreams::callback_device_source_t& device) : device_(device) {}

reader_t::~reader_t() = default;

bool reader_t::parse() noexcept
{
    valid_ = false;
    format_ = format_t::none;
    error_.clear();
    image_.reset();
    try {
        error_ = parse_headers();
    } catch (const std::ios_base::failure&) {
        // Once the image exists it says which structure it was reading;
        // before, only the DOS, PE and COFF headers were being read.
        error_ = image_ ? make_error_code(image_->read_stage()) : make_error_code(pe_errc::headers_truncated);
    } catch (...) {
        // A device with an empty callable, memory exhaustion: the file is
        // not a valid image either, but not for a rule of its own bytes.
        error_ = pe_errc::read_error;
    }
    valid_ = !error_;
    if (!valid_) {
        format_ = format_t::none;
        image_.reset();
    }
    return valid_;
}

std::unique_ptr<image_base_t> reader_t::take_image()
{
    if (!valid_)
        return nullptr;
    return std::move(image_);
}

std::error_code reader_t::parse_headers()
{
    unsigned char mz[2];
    if (!read_exact_at(device_, 0, mz, sizeof mz))
        return pe_errc::dos_header_truncated;
    if (mz[0] != 'M' || mz[1] != 'Z')
        return pe_errc::bad_dos_magic;

    const std::uint64_t file_size = device_.size();
    if (file_size <= layout::dos_header_size)
        return pe_errc::dos_header_truncated;
    unsigned char dos[layout::dos_header_size];
    if (!read_exact_at(device_, 0, dos, sizeof dos))
        return pe_errc::dos_header_truncated;
    dos_header_.e_magic = layout::load_u16(dos, layout::dos_e_magic);
    dos_header_.e_lfanew = layout::load_u32(dos, layout::dos_e_lfanew);
    const std::uint64_t pe_offset = dos_header_.e_lfanew;
    if (pe_offset % 4 != 0)
        return pe_errc::lfanew_misaligned;
    if (pe_offset + 2 >= file_size)
        return pe_errc::lfanew_out_of_range;

    unsigned char signature[layout::signature_size];
    if (!read_exact_at(device_, pe_offset, signature, sizeof signature))
        return pe_errc::headers_truncated;
    if (signature[0] != 'P' || signature[1] != 'E')
        return pe_errc::bad_pe_signature;

    // The COFF header and the optional-header magic follow the signature
    // directly.
    const std::uint64_t coff_offset = pe_offset + layout::signature_size;
    unsigned char coff[layout::coff_header_size];
    if (!read_exact_at(device_, coff_offset, coff, sizeof coff))
        return pe_errc::headers_truncated;
    coff_header_.machine = layout::load_u16(coff, layout::coff_machine);
    coff_header_.number_of_sections = layout::load_u16(coff, layout::coff_number_of_sections);
    coff_header_.time_date_stamp = layout::load_u32(coff, layout::coff_time_date_stamp);
    coff_header_.pointer_to_symbol_table = layout::load_u32(coff, layout::coff_pointer_to_symbol_table);
    coff_header_.number_of_symbols = layout::load_u32(coff, layout::coff_number_of_symbols);
    coff_header_.size_of_optional_header = layout::load_u16(coff, layout::coff_size_of_optional_header);
    coff_header_.characteristics = layout::load_u16(coff, layout::coff_characteristics);

    unsigned char magic_bytes[2];
    if (!read_exact_at(device_, coff_offset + layout::coff_header_size, magic_bytes, sizeof magic_bytes))
        return pe_errc::headers_truncated;
    const std::uint16_t magic = layout::load_u16(magic_bytes, 0);

    format_t format = format_t::none;
    std::error_code error;
    if (magic == pe32_t::magic) {
        error = build_image<pe32_t>(*this, device_, image_);
        format = format_t::pe32;
    } else if (magic == pe32plus_t::magic) {
        error = build_image<pe32plus_t>(*this, device_, image_);
        format = format_t::pe32plus;
    } else {
        return pe_errc::bad_optional_magic;
    }
    if (error)
        return error;
    format_ = format;
    return {};
}

}  // namespace core::pe
