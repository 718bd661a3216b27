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
