#pragma once

// Error codes of the PE reader, category "core::pe".

#include "core/error_category.hpp"

#include <string>
#include <system_error>

namespace core::pe {

// The values never change meaning: 1 to 4 and 6 were limits the reader never
// raised, retired and not to be given again.
enum class pe_errc {
    // More sections than the reader takes: a note of the image (errors()),
    // never the reason it refuses a file.
    sections_exceeded = 5,
    // Why the reader refused a file: one code per rule.
    dos_header_truncated = 7,
    bad_dos_magic = 8,
    lfanew_misaligned = 9,
    lfanew_out_of_range = 10,
    bad_pe_signature = 11,
    headers_truncated = 12,
    bad_optional_magic = 13,
    image_base_misaligned = 14,
    bad_file_alignment = 15,
    bad_section_alignment = 16,
    low_alignment_mismatch = 17,
    size_of_headers_too_large = 18,
    section_table_out_of_range = 19,
    section_not_contiguous = 20,
    section_too_large = 21,
    debug_directory_truncated = 22,
    load_config_truncated = 23,
    read_error = 24,
};

// The messages come from a table.
class error_category_impl_t : public table_category_t<pe_errc> {
public:
    error_category_impl_t() noexcept;
    ~error_category_impl_t() override;
};

// The one process-wide instance, created on first use.
const std::error_category& pe_category();

std::error_code make_error_code(pe_errc code);

}  // namespace core::pe

namespace std {
template <>
struct is_error_code_enum<core::pe::pe_errc> : true_type {};
}  // namespace std
