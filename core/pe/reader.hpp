#pragma once

// Decides whether a byte device holds a valid PE32 or PE32+ image and builds
// its model.

#include "core/iostreams/device.hpp"
#include "core/pe/error.hpp"
#include "core/pe/image.hpp"

#include <memory>
#include <system_error>

namespace core::pe {

class reader_t {
public:
    enum class format_t { none, pe32, pe32plus };

    // Stores a copy of the device; reads nothing.
    explicit reader_t(const core::iostreams::callback_device_source_t& device);
    ~reader_t();

    // The reader owns its image (see take_image()).
    reader_t(const reader_t&) = delete;
    reader_t& operator=(const reader_t&) = delete;

    // Parses the headers; never throws (any exception leaves valid() false).
    bool parse() noexcept;
    bool valid() const { return valid_; }
    // Why the last parse() refused the file (category "core::pe"); empty
    // when it was valid or parse() has not run.
    std::error_code error() const { return error_; }
    format_t format() const { return format_; }
    // The image; nullptr unless valid.
    image_base_t* image() { return valid_ ? image_.get() : nullptr; }
    const image_base_t* image() const { return valid_ ? image_.get() : nullptr; }
    // Hands the image over (nullptr unless valid); image() is nullptr
    // afterwards, valid() unchanged. The image keeps no reference to the reader, so it may
    // outlive it; the byte source behind the device must still live.
    std::unique_ptr<image_base_t> take_image();

    const dos_header_t& dos_header() const { return dos_header_; }
    const coff_header_t& coff_header() const { return coff_header_; }
    std::uint32_t pe_header_offset() const { return dos_header_.e_lfanew; }

private:
    std::error_code parse_headers();

    core::iostreams::callback_device_source_t device_;
    dos_header_t dos_header_;
    coff_header_t coff_header_;
    format_t format_ = format_t::none;
    bool valid_ = false;
    std::error_code error_;
    std::unique_ptr<image_base_t> image_;
};

}  // namespace core::pe
