/*
 * Turns the locator's refusal codes into std::error_code values, whose category takes its texts
 * from one constant table.
 */
#include "core/taggant/error.hpp"

#include "core/error_category.hpp"

namespace core::taggant {

namespace {

// Holds a row for each enumerator, 1 to 15, so a code added to the enum needs its text here too.
constexpr error_message_t<taggant_errc> messages[] = {
    {taggant_errc::no_entry_point, "entry point not in the file"},
    {taggant_errc::no_stub, "no taggant stub at the entry point"},
    {taggant_errc::stub_truncated, "taggant stub cut short by the end of the file"},
    {taggant_errc::offset_in_headers, "taggant offset inside the headers"},
    {taggant_errc::offset_out_of_range, "taggant offset past the end of the file"},
    {taggant_errc::container_truncated, "taggant container cut short by the end of the file"},
    {taggant_errc::bad_begin_marker, "bad TAGG header"},
    {taggant_errc::bad_version, "bad taggant version"},
    {taggant_errc::bad_length, "taggant length out of range"},
    {taggant_errc::bad_cms_length, "CMS length out of range"},
    {taggant_errc::no_padding, "no padding after the CMS"},
    {taggant_errc::non_zero_padding, "non-zero padding"},
    {taggant_errc::bad_end_marker, "bad ANTS footer"},
    {taggant_errc::cms_malformed, "CMS does not parse"},
    {taggant_errc::cms_length_mismatch, "CMS length differs from its encoding"},
};

}  // namespace

const std::error_category& taggant_category()
{
    // Built on the first call and shared from then on: std::error_category compares by address, so
    // a second instance would make equal codes differ.
    static const table_category_t<taggant_errc> instance("core::taggant", messages);
    return instance;
}

// Found by argument-dependent lookup when a taggant_errc converts to std::error_code, so it must
// stay in the enum's namespace.
std::error_code make_error_code(taggant_errc code)
{
    // bad_version gives value 8; no enumerator is 0, which std::error_code tests as no error.
    return std::error_code(static_cast<int>(code), taggant_category());
}

}  // namespace core::taggant
