#include "core/taggant/locator.hpp"

#include "core/iostreams/restriction.hpp"
#include "core/pe/image.hpp"
#include "core/pe/layout.hpp"
#include "core/taggant/error.hpp"
#include "core/taggant/format.hpp"
#include "core/taggant/taggant_cms.hpp"

#include <exception>
#include <iterator>
#include <limits>
#include <vector>

namespace core::taggant {

using core::iostreams::callback_device_source_t;
using core::iostreams::read_exact_at;
using core::iostreams::throw_read_failure;
using core::pe::layout::load_u16;
using core::pe::layout::load_u32;
using core::pe::layout::load_u64;

std::optional<taggant_t> read_taggant(const core::pe::image_base_t& image, std::error_code& why)
{
    // The locator's own copy of the device; reads at offsets leave the byte
    // source as the image knows it.
    callback_device_source_t device = image.device();

    // Each rule below that refuses records its own cause; a read failure
    // thrown on the way leaves the cause set for the structure being read.
    const auto refuse = [&why](taggant_errc cause) -> std::optional<taggant_t> {
        why = cause;
        return std::nullopt;
    };

    const std::uint32_t entry_point = image.entry_point_offset();
    if (entry_point == core::pe::no_offset)
        return refuse(taggant_errc::no_entry_point);
    why = taggant_errc::stub_truncated;

    // The stub: EB 08 (jmp short +8), then the u64 container offset T. Only
    // the two opcode bytes are read unless they form the jump.
    unsigned char stub[format::stub_size];
    if (!read_exact_at(device, entry_point, stub, format::stub_jump_size))
        throw_read_failure();
    if (load_u16(stub, 0) != format::stub_jump)
        return refuse(taggant_errc::no_stub);
    if (!read_exact_at(device, std::uint64_t{entry_point} + format::stub_jump_size, stub + format::stub_jump_size,
                       format::stub_size - format::stub_jump_size))
        throw_read_failure();
    const std::uint64_t offset = load_u64(stub, format::stub_offset_field);

    // The container cannot start inside the headers: T >= data directory
    // table offset + 40 per section (unsigned comparison).
    const std::uint64_t lower_bound =
        image.data_directory_offset()
        + format::section_header_size * static_cast<std::uint64_t>(image.sections().size());
    if (offset < lower_bound)
        return refuse(taggant_errc::offset_in_headers);
    // The byte source addresses files with signed 64-bit positions.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return refuse(taggant_errc::offset_out_of_range);
    // Not a rule of its own: a header read there fails anyway; this only
    // tells an offset past the file from a container that the file cuts.
    if (offset >= device.size())
        return refuse(taggant_errc::offset_out_of_range);

    why = taggant_errc::container_truncated;

    unsigned char header[format::header_size];
    if (!read_exact_at(device, offset, header, sizeof header))
        throw_read_failure();
    const std::uint32_t begin_marker = load_u32(header, format::container_begin_marker_field);
    const std::uint32_t length = load_u32(header, format::container_length_field);
    const std::uint32_t cms_length = load_u32(header, format::container_cms_length_field);
    const std::uint16_t version = load_u16(header, format::container_version_field);
    if (begin_marker != format::begin_marker)
        return refuse(taggant_errc::bad_begin_marker);
    if (version != format::version)
        return refuse(taggant_errc::bad_version);
    if (length < format::minimum_length || length > format::maximum_length)
        return refuse(taggant_errc::bad_length);
    // N <= L - 20 in subtraction form; L >= 0x2000 here, so L - 20 cannot wrap.
    if (cms_length == 0 || cms_length > length - format::framing_size)
        return refuse(taggant_errc::bad_cms_length);

    const std::int64_t cms_start = static_cast<std::int64_t>(offset + format::header_size);
    const std::int64_t padding_start = cms_start + static_cast<std::int64_t>(cms_length);

    // At least one zero byte must separate the CMS from the footer.
    const std::size_t padding_size = length - format::framing_size - cms_length;
    if (padding_size == 0)
        return refuse(taggant_errc::no_padding);
    std::vector<unsigned char> padding(padding_size);
    if (!read_exact_at(device, static_cast<std::uint64_t>(padding_start), padding.data(),
                       static_cast<std::int64_t>(padding.size())))
        throw_read_failure();
    for (const unsigned char byte : padding)
        if (byte != 0)
            return refuse(taggant_errc::non_zero_padding);

    unsigned char footer[format::footer_size];
    if (!read_exact_at(device, static_cast<std::uint64_t>(padding_start) + padding_size, footer, sizeof footer))
        throw_read_failure();
    if (load_u32(footer, format::footer_end_marker_field) != format::end_marker)
        return refuse(taggant_errc::bad_end_marker);

    why = taggant_errc::cms_malformed;

    // Parse the CMS through a window of exactly N bytes, so the decoder can
    // never read past the container.
    // What the decoder reads is kept, to compare with a later read.
    std::vector<unsigned char> cms_bytes;
    std::shared_ptr<taggant_cms_t> cms;
    {
        core::iostreams::restriction<callback_device_source_t> window(device, cms_start, cms_length);
        callback_device_source_t window_device = core::iostreams::make_callback_device(window);
        cms = std::make_shared<taggant_cms_t>([&window_device, &cms_bytes](char* data, std::int64_t count) {
            const std::int64_t n = window_device.read(data, count);
            if (n > 0)
                cms_bytes.insert(cms_bytes.end(), data, data + n);
            return n;
        });
    }

    // DER is canonical: bytes left over inside the N bytes (the structure
    // ended early) make the re-encoded length differ from N.
    const std::size_t encoded_length = cms->signed_data().encoded_size();
    if (encoded_length == 0 || encoded_length != cms_length)
        return refuse(taggant_errc::cms_length_mismatch);

    why.clear();
    taggant_t located{std::move(cms), offset, static_cast<std::uint16_t>(length), cms_length, {}};
    if (cms_bytes.size() == cms_length) {
        located.bytes.reserve(length);
        located.bytes.insert(located.bytes.end(), std::begin(header), std::end(header));
        located.bytes.insert(located.bytes.end(), cms_bytes.begin(), cms_bytes.end());
        located.bytes.insert(located.bytes.end(), padding.begin(), padding.end());
        located.bytes.insert(located.bytes.end(), std::begin(footer), std::end(footer));
        if (located.bytes.size() != length)
            located.bytes.clear();
    }
    return located;
}

std::optional<taggant_t> locate_taggant(const core::pe::image_base_t& image, std::error_code& why)
{
    try {
        return read_taggant(image, why);
    } catch (const std::exception&) {
        // A container cut off by the end of the file, a window the byte
        // source refuses, or CMS bytes that do not decode: no taggant.
        // `why` already names the structure that was being read.
        return std::nullopt;
    }
}

std::optional<taggant_t> locate_taggant(const core::pe::image_base_t& image)
{
    std::error_code why;
    return locate_taggant(image, why);
}

}  // namespace core::taggant
