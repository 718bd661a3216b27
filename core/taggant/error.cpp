#include "core/taggant/error.hpp"

namespace core::taggant {

namespace {

class taggant_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "core::taggant"; }

    std::string message(int code) const override
    {
        switch (static_cast<taggant_errc>(code)) {
        case taggant_errc::no_entry_point:
            return "entry point not in the file";
        case taggant_errc::no_stub:
            return "no taggant stub at the entry point";
        case taggant_errc::stub_truncated:
            return "taggant stub cut short by the end of the file";
        case taggant_errc::offset_in_headers:
            return "taggant offset inside the headers";
        case taggant_errc::offset_out_of_range:
            return "taggant offset past the end of the file";
        case taggant_errc::container_truncated:
            return "taggant container cut short by the end of the file";
        case taggant_errc::bad_begin_marker:
            return "bad TAGG header";
        case taggant_errc::bad_version:
            return "bad taggant version";
        case taggant_errc::bad_length:
            return "taggant length out of range";
        case taggant_errc::bad_cms_length:
            return "CMS length out of range";
        case taggant_errc::no_padding:
            return "no padding after the CMS";
        case taggant_errc::non_zero_padding:
            return "non-zero padding";
        case taggant_errc::bad_end_marker:
            return "bad ANTS footer";
        case taggant_errc::cms_malformed:
            return "CMS does not parse";
        case taggant_errc::cms_length_mismatch:
            return "CMS length differs from its encoding";
        }
        return "Unknown error";
    }
};

}  // namespace

const std::error_category& taggant_category()
{
    static const taggant_category_t instance;
    return instance;
}

std::error_code make_error_code(taggant_errc code) { return std::error_code(static_cast<int>(code), taggant_category()); }

}  // namespace core::taggant
