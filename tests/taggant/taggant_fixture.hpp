#pragma once

// Taggant files for the locator and verification tests: a PE image from the
// test PE builder with the entry-point stub, a container in the overlay or
// inside a section, and a CMS signed under the test PKI over a blob whose
// hash records match the file. Tests then change single bytes.

#include "core/crypto/openssl/trust_store.hpp"
#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/locator.hpp"
#include "core/taggant/verification.hpp"
#include "memory_device.hpp"
#include "tests/support/pe/pe_builder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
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

// The test PKI's roots (signers and time stamping), read from anchor files
// as the analyzer reads them (DER); read once per process.
struct test_roots_t {
    std::vector<core::crypto::openssl::trust_store_t::der_t> signers, tsa;
};
const test_roots_t& test_roots();

// A trust of those roots, built once per process.
const core::crypto::openssl::trust_store_t& test_trust();
// The same roots with `revocations` (may be null: none).
core::crypto::openssl::trust_store_t
test_trust(std::shared_ptr<const core::crypto::openssl::revocation_set_t> revocations);

// A parsed image over bytes held in memory.
class analysis_t {
public:
    explicit analysis_t(const bytes_t& bytes);
    core::pe::image_base_t& image();
    memory_source_t& source() { return *source_; }

    // The image's taggant, looked for once and kept, as an analysis holds
    // it: taggant() never throws for what the file holds; locate_taggant()
    // lets a read failure through. taggant_error() is why the last search
    // found none (empty once one was found).
    std::shared_ptr<core::taggant::taggant_cms_t> taggant();
    bool locate_taggant();
    std::error_code taggant_error() const { return taggant_error_; }
    std::uint64_t taggant_offset() const { return taggant_ ? taggant_->offset : 0; }
    std::uint16_t taggant_length() const { return taggant_ ? taggant_->length : 0; }
    // Locates the taggant when not done yet, then verifies it under
    // test_trust() or the trust given.
    bool verify_taggant(core::taggant::verification_record_t& record) noexcept;
    bool verify_taggant(const core::crypto::openssl::trust_store_t& trust,
                        core::taggant::verification_record_t& record) noexcept;

private:
    std::unique_ptr<memory_source_t> source_;
    core::iostreams::callback_device_source_t device_;
    std::unique_ptr<core::pe::reader_t> reader_;
    std::optional<core::taggant::taggant_t> taggant_;
    std::error_code taggant_error_;
};

void put16(bytes_t& b, std::uint64_t at, std::uint16_t v);
void put32(bytes_t& b, std::uint64_t at, std::uint32_t v);
void put64(bytes_t& b, std::uint64_t at, std::uint64_t v);

}  // namespace taggant_test
