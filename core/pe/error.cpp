#include "core/pe/error.hpp"

namespace core::pe {

error_category_impl_t::~error_category_impl_t() = default;

const char* error_category_impl_t::name() const noexcept { return "core::pe"; }

std::string error_category_impl_t::message(int code) const
{
    switch (static_cast<pe_errc>(code)) {
    case pe_errc::imports_exceeded:
        return "Exceeded maximum number of allowed imports";
    case pe_errc::modules_exceeded:
        return "Exceeded maximum number of allowed modules";
    case pe_errc::exports_exceeded:
        return "Exceeded maximum number of allowed exports";
    case pe_errc::resources_exceeded:
        return "Exceeded maximum number of allowed resources";
    case pe_errc::sections_exceeded:
        return "Exceeded maximum number of allowed sections";
    case pe_errc::string_size_exceeded:
        return "Exceeded maximum string size";
    case pe_errc::dos_header_truncated:
        return "file too short for a DOS header";
    case pe_errc::bad_dos_magic:
        return "bad DOS magic (no MZ)";
    case pe_errc::lfanew_misaligned:
        return "e_lfanew not a multiple of 4";
    case pe_errc::lfanew_out_of_range:
        return "e_lfanew out of range";
    case pe_errc::bad_pe_signature:
        return "bad PE signature";
    case pe_errc::headers_truncated:
        return "headers cut short by the end of the file";
    case pe_errc::bad_optional_magic:
        return "bad optional-header magic";
    case pe_errc::image_base_misaligned:
        return "ImageBase not a multiple of 64 KiB";
    case pe_errc::bad_file_alignment:
        return "FileAlignment zero or odd";
    case pe_errc::bad_section_alignment:
        return "SectionAlignment zero or not a multiple of FileAlignment";
    case pe_errc::low_alignment_mismatch:
        return "SectionAlignment below a page differs from FileAlignment";
    case pe_errc::size_of_headers_too_large:
        return "SizeOfHeaders past 4 GiB";
    case pe_errc::section_table_out_of_range:
        return "section table past the end of the file";
    case pe_errc::section_not_contiguous:
        return "section gap or overlap";
    case pe_errc::section_too_large:
        return "section reaches past 4 GiB";
    case pe_errc::debug_directory_truncated:
        return "debug directory cut short by the end of the file";
    case pe_errc::load_config_truncated:
        return "load configuration cut short by the end of the file";
    case pe_errc::read_error:
        return "file could not be read";
    }
    return "Unknown error";
}

// Every "limit exceeded" code is one condition (value 1); anything else maps
// to itself.
std::error_condition error_category_impl_t::default_error_condition(int code) const noexcept
{
    if (code >= 1 && code <= 6)
        return std::error_condition(1, *this);
    return std::error_condition(code, *this);
}

const std::error_category& pe_category()
{
    static const error_category_impl_t instance;
    return instance;
}

std::error_code make_error_code(pe_errc code) { return std::error_code(static_cast<int>(code), pe_category()); }

}  // namespace core::pe
