/*
 * Turns pe_errc values into std::error_code objects whose category is built on a table of
 * messages, which lets a function returning std::error_code hand back a bare enumerator.
 */
#include "core/pe/error.hpp"

namespace core::pe {

namespace {

// Each enumerator of pe_errc has one row here, so a new code needs a row as well as its value in
// the enum.
constexpr error_message_t<pe_errc> messages[] = {
    {pe_errc::sections_exceeded, "Exceeded maximum number of allowed sections"},
    {pe_errc::dos_header_truncated, "file too short for a DOS header"},
    {pe_errc::bad_dos_magic, "bad DOS magic (no MZ)"},
    {pe_errc::lfanew_misaligned, "e_lfanew not a multiple of 4"},
    {pe_errc::lfanew_out_of_range, "e_lfanew out of range"},
    {pe_errc::bad_pe_signature, "bad PE signature"},
    {pe_errc::headers_truncated, "headers cut short by the end of the file"},
    {pe_errc::bad_optional_magic, "bad optional-header magic"},
    {pe_errc::image_base_misaligned, "ImageBase not a multiple of 64 KiB"},
    {pe_errc::bad_file_alignment, "FileAlignment zero or odd"},
    {pe_errc::bad_section_alignment, "SectionAlignment zero or not a multiple of FileAlignment"},
    {pe_errc::low_alignment_mismatch, "SectionAlignment below a page differs from FileAlignment"},
    {pe_errc::size_of_headers_too_large, "SizeOfHeaders past 4 GiB"},
    {pe_errc::section_table_out_of_range, "section table past the end of the file"},
    {pe_errc::section_not_contiguous, "section gap or overlap"},
    {pe_errc::section_too_large, "section reaches past 4 GiB"},
    {pe_errc::debug_directory_truncated, "debug directory cut short by the end of the file"},
    {pe_errc::load_config_truncated, "load configuration cut short by the end of the file"},
    {pe_errc::read_error, "file could not be read"},
};

}  // namespace

error_category_impl_t::error_category_impl_t() noexcept : table_category_t("core::pe", messages) {}

error_category_impl_t::~error_category_impl_t() = default;

const std::error_category& pe_category()
{
    // Error categories compare by address, so equal values match only when their codes share this
    // object. The initialisation of a local static is thread-safe.
    static const error_category_impl_t instance;
    return instance;
}

// No enumerator is 0, so a code made from a named value tests true as an error; success is the
// default-constructed std::error_code.
std::error_code make_error_code(pe_errc code) { return std::error_code(static_cast<int>(code), pe_category()); }

}  // namespace core::pe
