#include "core/pe/taggant_locator.hpp"

#include "core/crypto/openssl/taggant_cms.hpp"
#include "core/iostreams/restriction.hpp"
#include "core/pe/image.hpp"
#include "core/pe/taggant_bytes.hpp"

#include <openssl/cms.h>

#include <exception>
#include <limits>
#include <vector>

namespace core::pe {

using core::crypto::openssl::taggant_cms_t;
using core::iostreams::callback_device_source_t;
using core::iostreams::read_exact;
using core::iostreams::throw_read_failure;
using detail::load_le16;
using detail::load_le32;
using detail::load_le64;

std::shared_ptr<taggant_cms_t> image_base_t::taggant()
{
    if (taggant_)
        return taggant_;
    try {
        if (locate_taggant())
            return taggant_;
    } catch (const std::exception&) {
        // A container cut off by the end of the file, a window the byte
        // source refuses, or CMS bytes that do not decode: no taggant.
    }
    return {};
}

bool image_base_t::locate_taggant()
{
    namespace layout = taggant_layout;
    callback_device_source_t& device = device_;

    const std::uint32_t entry_point = entry_point_offset();
    if (entry_point == no_offset)
        return false;
    if (device.seek(entry_point, 0) != static_cast<std::int64_t>(entry_point))
        throw_read_failure();

    // The stub: EB 08 (jmp short +8), then the u64 container offset T. Only
    // the two opcode bytes are read unless they form the jump.
    unsigned char stub[layout::stub_size];
    if (!read_exact(device, stub, 2))
        throw_read_failure();
    if (load_le16(stub) != layout::stub_jump)
        return false;
    if (!read_exact(device, stub + 2, 8))
        throw_read_failure();
    const std::uint64_t offset = load_le64(stub + 2);

    // The container cannot start inside the headers: T >= data directory
    // table offset + 40 per section (unsigned comparison).
    const std::uint64_t lower_bound =
        data_directory_offset() + layout::section_header_size * static_cast<std::uint64_t>(sections().size());
    if (offset < lower_bound)
        return false;
    // The byte source addresses files with signed 64-bit positions.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    if (device.seek(static_cast<std::int64_t>(offset), 0) != static_cast<std::int64_t>(offset))
        return false;

    unsigned char header[layout::header_size];
    if (!read_exact(device, header, sizeof header))
        throw_read_failure();
    const std::uint32_t begin_marker = load_le32(header);
    const std::uint32_t length = load_le32(header + 4);
    const std::uint32_t cms_length = load_le32(header + 8);
    const std::uint16_t version = load_le16(header + 12);
    if (version != layout::version || begin_marker != layout::begin_marker)
        return false;
    if (length < layout::minimum_length || length > layout::maximum_length)
        return false;
    // N <= L - 20 in subtraction form; L >= 0x2000 here, so L - 20 cannot wrap.
    if (cms_length == 0 || cms_length > length - layout::framing_size)
        return false;

    const std::int64_t cms_start = static_cast<std::int64_t>(offset + layout::header_size);
    const std::int64_t padding_start = cms_start + static_cast<std::int64_t>(cms_length);
    if (device.seek(padding_start, 0) != padding_start)
        throw_read_failure();

    // At least one zero byte must separate the CMS from the footer.
    const std::size_t padding_size = length - layout::framing_size - cms_length;
    if (padding_size == 0)
        throw_read_failure();
    std::vector<unsigned char> padding(padding_size);
    if (!read_exact(device, padding.data(), static_cast<std::int64_t>(padding.size())))
        throw_read_failure();
    for (const unsigned char byte : padding)
        if (byte != 0)
            return false;

    unsigned char footer[layout::footer_size];
    if (!read_exact(device, footer, sizeof footer))
        throw_read_failure();
    if (load_le32(footer + 2) != layout::end_marker)
        return false;

    // Parse the CMS through a window of exactly N bytes, so the decoder can
    // never read past the container.
    std::shared_ptr<taggant_cms_t> cms;
    {
        core::iostreams::restriction<callback_device_source_t> window(device, cms_start, cms_length);
        callback_device_source_t window_device = core::iostreams::make_callback_device(window);
        cms = std::make_shared<taggant_cms_t>(window_device.read);
    }

    // DER is canonical: bytes left over inside the N bytes (the structure
    // ended early) make the re-encoded length differ from N.
    const int encoded_length = i2d_CMS_ContentInfo(cms->native_handle(), nullptr);
    if (encoded_length <= 0 || static_cast<std::uint32_t>(encoded_length) != cms_length)
        return false;

    taggant_ = std::move(cms);
    taggant_offset_ = offset;
    taggant_length_ = static_cast<std::uint16_t>(length);
    return true;
}

}  // namespace core::pe
