// libFuzzer entry point for the PE reader: any bytes, parse, and when valid
// walk what the image offers. The reader must never crash, hang or throw.

#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "tests/support/pe/memory_source.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    test_support::pe::memory_source_t source(std::vector<unsigned char>(data, data + size));
    core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
    core::pe::reader_t reader(device);
    if (!reader.parse())
        return 0;
    core::pe::image_base_t* image = reader.image();
    if (image == nullptr || image->sections().size() > core::pe::max_sections)
        std::abort();
    for (const core::pe::section_header_t& section : image->sections()) {
        const std::uint32_t offset = image->rva_to_offset(section.virtual_address);
        if (offset != core::pe::no_offset && offset >= size)
            std::abort();  // a mapped offset always lies inside the file
    }
    const std::uint32_t entry = image->entry_point_offset();
    if (entry != core::pe::no_offset && entry >= size)
        std::abort();
    if (image->overlay_start() && *image->overlay_start() >= size)
        std::abort();
    return 0;
}
