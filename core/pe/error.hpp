#pragma once

// Error codes of the PE reader, category "core::pe".

#include <string>
#include <system_error>

namespace core::pe {

enum class pe_errc {
    imports_exceeded = 1,
    modules_exceeded = 2,
    exports_exceeded = 3,
    resources_exceeded = 4,
    sections_exceeded = 5,
    string_size_exceeded = 6,
};

class error_category_impl_t : public std::error_category {
public:
    ~error_category_impl_t() override;
    const char* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

// The one process-wide instance, created on first use.
const std::error_category& pe_category();

std::error_code make_error_code(pe_errc code);

}  // namespace core::pe

namespace std {
template <>
struct is_error_code_enum<core::pe::pe_errc> : true_type {};
}  // namespace std
