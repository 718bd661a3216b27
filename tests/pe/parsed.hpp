#pragma once

#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "tests/support/pe/memory_source.hpp"
#include "tests/support/pe/pe_builder.hpp"

#include <ostream>

namespace pe_tests {

// Bytes, the device over them and a parsed reader, kept together because the
// reader refers to the device and the device to the bytes.
struct parsed_t {
    explicit parsed_t(std::vector<unsigned char> bytes)
        : source(std::move(bytes)),
          device(core::iostreams::make_callback_device(source)),
          reader(device)
    {
        valid = reader.parse();
    }
    core::pe::image_base_t& image() { return *reader.image(); }

    test_support::pe::memory_source_t source;
    core::iostreams::callback_device_source_t device;
    core::pe::reader_t reader;
    bool valid = false;
};

inline const char* format_name(test_support::pe::format_t format)
{
    return format == test_support::pe::format_t::pe32 ? "pe32" : "pe32plus";
}

}  // namespace pe_tests
