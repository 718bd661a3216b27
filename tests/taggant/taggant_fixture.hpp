#pragma once

// Taggant files for the locator and verification tests: a PE image from the
// test PE builder with the entry-point stub, a container in the overlay or
// inside a section, and a CMS signed under the test PKI over a blob whose
// hash records match the file. Tests then change single bytes.

#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "memory_device.hpp"
#include "tests/support/pe/pe_builder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace taggant_test {

using bytes_t = std::vector<unsigned char>;

enum class place_t { overlay, section };

struct taggant_recipe_t {
    test_support::pe::format_t format = test_support::pe::format_t::pe32;
    place_t place = place_t::overlay;
    // Padding bytes after the CMS; the container length L is N + 20 + this.
    // Unset: L = 0x2000.
    std::optional<std::uint32_t> padding;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hash_map;  // (offset, length) entries
    bool timestamp = false;
    std::uint64_t physical_end = 0;
    std::size_t extra_blob_bytes = 0;  // blob bytes after the fixed part and the table
    bytes_t trailing;                  // overlay bytes after the container
    // Makes the CMS from the content; default: the test PKI's User signs,
    // carrying {User, SPV}.
    std::function<bytes_t(const bytes_t& content)> sign;
};

struct taggant_file_t {
    bytes_t bytes;
    test_support::pe::built_pe_t pe;
    std::uint64_t container = 0;   // T
    std::uint32_t length = 0;      // L
    std::uint32_t cms_length = 0;  // N
    bytes_t content;               // blob [+ time-stamp response]

    std::uint64_t cms() const { return container + 14; }
    std::uint64_t padding() const { return cms() + cms_length; }
    std::uint64_t footer() const { return container + length - 6; }
};

taggant_file_t make_taggant_file(const taggant_recipe_t& recipe = {});

// "TAGG" L N 1 <CMS> <zero padding> 00 00 "ANTS", L = length bytes.
bytes_t make_container(const bytes_t& cms, std::uint32_t length);

// Signs `content` as the test PKI's User (carrying {User, SPV}) and writes
// the container of `length` bytes at `container` into `file`, for files
// laid out by the caller.
void seal(bytes_t& file, std::uint64_t container, std::uint32_t length, const bytes_t& content);

// The content size that makes the default signer's CMS exactly `cms_size`
// bytes long, as extra blob bytes.
std::size_t extra_bytes_for_cms_size(std::size_t cms_size);

// Trusts the test PKI's roots (signers and time stamping). Runs once per
// process and must come before the first CMS is parsed.
void trust_test_roots();

// A parsed image over bytes held in memory.
class analysis_t {
public:
    explicit analysis_t(const bytes_t& bytes);
    core::pe::image_base_t& image();
    memory_source_t& source() { return *source_; }

private:
    std::unique_ptr<memory_source_t> source_;
    core::iostreams::callback_device_source_t device_;
    std::unique_ptr<core::pe::reader_t> reader_;
};

void put16(bytes_t& b, std::uint64_t at, std::uint16_t v);
void put32(bytes_t& b, std::uint64_t at, std::uint32_t v);
void put64(bytes_t& b, std::uint64_t at, std::uint64_t v);

}  // namespace taggant_test
