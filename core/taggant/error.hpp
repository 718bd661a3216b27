#pragma once

// Why the locator found no taggant, category "core::taggant": one code per
// rule of the entry-point stub and the container framing.

#include <string>
#include <system_error>

namespace core::taggant {

enum class taggant_errc {
    no_entry_point = 1,
    no_stub = 2,
    stub_truncated = 3,
    offset_in_headers = 4,
    offset_out_of_range = 5,
    container_truncated = 6,
    bad_begin_marker = 7,
    bad_version = 8,
    bad_length = 9,
    bad_cms_length = 10,
    no_padding = 11,
    non_zero_padding = 12,
    bad_end_marker = 13,
    cms_malformed = 14,
    cms_length_mismatch = 15,
};

const std::error_category& taggant_category();

std::error_code make_error_code(taggant_errc code);

}  // namespace core::taggant

namespace std {
template <>
struct is_error_code_enum<core::taggant::taggant_errc> : true_type {};
}  // namespace std
