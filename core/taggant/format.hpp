#pragma once

// The taggant's on-disk format in one place: the entry-point stub, the
// container around the CMS, and the blob (the signed CMS content) with its
// two records. All integers are little-endian.
//
// Entry-point stub, at the file offset of AddressOfEntryPoint:
//   0  u16  0x08EB  (EB 08: jmp short over the next 8 bytes)
//   2  u64  T, the file offset of the container
//
// Container at T, L bytes in all:
//   0       u32  "TAGG" (0x47474154)
//   4       u32  L, 0x2000 <= L <= 0xFFFF
//   8       u32  N, CMS length, 1 <= N <= L - 20
//   12      u16  version, 1
//   14      N    DER CMS ContentInfo
//   14 + N       zero padding, at least one byte
//   L - 6   u16  not examined
//   L - 4   u32  "ANTS" (0x53544E41)
//
// Blob:
//   0   u16       blob length
//   2   u16       not examined
//   4   u32       packer id
//   8   u16 x 4   version major, minor, build; reserved
//   16  84 bytes  full-file hash record
//   100 42 bytes  hash-map record
//   142 u16       not examined
//   144           hash-map entries and anything else, up to the blob length;
//                 a time-stamp response may follow the blob in the content.
//
// Full-file hash record (84 bytes):
//   0  u16 38, u16 type 0, u16 version 1, 32-byte default hash
//   38 u16 46, u16 type 1, u16 version 1, 32-byte extended hash
//   76 u64 physical end (0 = not stated)
//
// Hash-map record (42 bytes):
//   0  u16 length 42, u16 type 2, u16 version 1, 32-byte hash
//   38 u16 entry count (0 = no hash map)
//   40 u16 entry table offset, from the first byte of the blob
// Entry (16 bytes): u64 file offset, u64 length.

#include "core/pe/layout.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core::taggant::format {

// ------------------------------------------------------------------ stub
constexpr std::uint16_t stub_jump = 0x08EB;
constexpr std::size_t stub_jump_size = 2;
constexpr std::size_t stub_offset_field = 2;  // u64 T
constexpr std::size_t stub_size = 10;
static_assert(stub_offset_field == stub_jump_size && stub_offset_field + 8 == stub_size);

// ------------------------------------------------------------- container
constexpr std::uint32_t begin_marker = 0x47474154;  // "TAGG"
constexpr std::uint32_t end_marker = 0x53544E41;    // "ANTS"
constexpr std::uint16_t version = 1;
constexpr std::size_t container_begin_marker_field = 0;
constexpr std::size_t container_length_field = 4;
constexpr std::size_t container_cms_length_field = 8;
constexpr std::size_t container_version_field = 12;
constexpr std::size_t header_size = 14;  // the CMS starts here
constexpr std::size_t footer_size = 6;
constexpr std::size_t footer_end_marker_field = 2;  // within the footer
constexpr std::size_t framing_size = header_size + footer_size;
constexpr std::uint32_t minimum_length = 0x2000;
constexpr std::uint32_t maximum_length = 0xFFFF;
static_assert(container_version_field + 2 == header_size);
static_assert(footer_end_marker_field + 4 == footer_size);
static_assert(framing_size == 20 && minimum_length > framing_size);

// Lowest acceptable T: the data directory table offset plus this many bytes
// per section of the image.
constexpr std::uint64_t section_header_size = 40;
static_assert(section_header_size == core::pe::layout::section_header_size);

// ------------------------------------------------------------------ blob
constexpr std::size_t blob_length_field = 0;
constexpr std::size_t packer_id_field = 4;
constexpr std::size_t version_major_field = 8;
constexpr std::size_t version_minor_field = 10;
constexpr std::size_t version_build_field = 12;
constexpr std::size_t reserved_field = 14;
constexpr std::size_t packer_fields_size = 16;  // blob length to reserved
constexpr std::size_t full_file_hash_record_offset = 16;
constexpr std::size_t full_file_hash_record_size = 84;
constexpr std::size_t hash_map_record_offset = 100;
constexpr std::size_t hash_map_record_size = 42;
constexpr std::size_t blob_minimum_size = 144;
constexpr std::size_t hash_map_entry_size = 16;
constexpr std::size_t sha256_size = 32;
static_assert(reserved_field + 2 == packer_fields_size && packer_fields_size == full_file_hash_record_offset);
static_assert(full_file_hash_record_offset + full_file_hash_record_size == hash_map_record_offset);
static_assert(hash_map_record_offset + hash_map_record_size + 2 == blob_minimum_size);

// Every record starts with u16 length, u16 type, u16 version.
constexpr std::size_t record_header_size = 6;
struct record_header_t {
    std::uint16_t length;
    std::uint16_t type;
    std::uint16_t version;
};

// Full-file hash record.
constexpr std::size_t default_header_field = 0;
constexpr std::size_t default_hash_field = 6;
constexpr std::size_t extended_header_field = 38;
constexpr std::size_t extended_hash_field = 44;
constexpr std::size_t physical_end_field = 76;
constexpr record_header_t default_hash_header{38, 0, 1};
constexpr record_header_t extended_hash_header{46, 1, 1};
static_assert(default_hash_field == default_header_field + record_header_size);
static_assert(default_hash_field + sha256_size == extended_header_field);
static_assert(extended_header_field + default_hash_header.length == extended_hash_field + sha256_size);
static_assert(extended_hash_field == extended_header_field + record_header_size);
static_assert(extended_hash_field + sha256_size == physical_end_field);
static_assert(default_header_field + extended_hash_header.length + default_hash_header.length
              == full_file_hash_record_size);
static_assert(physical_end_field + 8 == full_file_hash_record_size);

// Hash-map record.
constexpr std::size_t hash_map_hash_field = 6;
constexpr std::size_t hash_map_count_field = 38;
constexpr std::size_t hash_map_table_field = 40;
constexpr record_header_t hash_map_header{42, 2, 1};
static_assert(hash_map_hash_field == record_header_size && hash_map_hash_field + sha256_size == hash_map_count_field);
static_assert(hash_map_table_field + 2 == hash_map_record_size && hash_map_header.length == hash_map_record_size);

// ----------------------------------------------------------------- parse

// Bytes owned by the caller.
struct byte_view_t {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// The packer fields at the start of the blob.
struct packer_fields_t {
    std::uint32_t id = 0;
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    std::uint16_t version_build = 0;
    std::uint16_t reserved = 0;
};

// A blob's fixed part, decoded; the records are views into the caller's
// bytes and are checked by the code that uses them.
struct blob_t {
    std::uint16_t length = 0;  // as stated; not checked against the content
    packer_fields_t packer;
    byte_view_t full_file_hash_record;
    byte_view_t hash_map_record;
    byte_view_t bytes;  // the whole content the blob was parsed from
};

// The blob at the start of `content`, or nullopt when the content is shorter
// than the fixed part.
inline std::optional<blob_t> parse_blob(byte_view_t content)
{
    using core::pe::layout::load_u16;
    using core::pe::layout::load_u32;
    if (content.data == nullptr || content.size < blob_minimum_size)
        return std::nullopt;
    const unsigned char* const p = content.data;
    blob_t blob;
    blob.length = load_u16(p, blob_length_field);
    blob.packer.id = load_u32(p, packer_id_field);
    blob.packer.version_major = load_u16(p, version_major_field);
    blob.packer.version_minor = load_u16(p, version_minor_field);
    blob.packer.version_build = load_u16(p, version_build_field);
    blob.packer.reserved = load_u16(p, reserved_field);
    blob.full_file_hash_record = {p + full_file_hash_record_offset, full_file_hash_record_size};
    blob.hash_map_record = {p + hash_map_record_offset, hash_map_record_size};
    blob.bytes = content;
    return blob;
}

inline std::optional<blob_t> parse_blob(const std::vector<unsigned char>& content)
{
    return parse_blob(byte_view_t{content.data(), content.size()});
}

// The blob length stated in the first two bytes of `content` (which holds
// at least two).
inline std::size_t stated_blob_length(const unsigned char* content)
{
    return core::pe::layout::load_u16(content, blob_length_field);
}

// ---------------------------------------------------------------- encode

namespace detail {
template <class T, std::size_t N>
void store_le(std::array<unsigned char, N>& out, std::size_t offset, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[offset + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <std::size_t N>
void store_header(std::array<unsigned char, N>& out, std::size_t offset, record_header_t header)
{
    store_le(out, offset, header.length);
    store_le(out, offset + 2, header.type);
    store_le(out, offset + 4, header.version);
}
}  // namespace detail

using sha256_bytes_t = std::array<unsigned char, sha256_size>;

// The stub that jumps over itself and names the container at `container`.
inline std::array<unsigned char, stub_size> encode_stub(std::uint64_t container)
{
    std::array<unsigned char, stub_size> out{};
    detail::store_le(out, 0, stub_jump);
    detail::store_le(out, stub_offset_field, container);
    return out;
}

// The blob's first 16 bytes: its length, then the packer fields.
inline std::array<unsigned char, packer_fields_size> encode_packer_fields(std::uint16_t blob_length,
                                                                          const packer_fields_t& packer)
{
    std::array<unsigned char, packer_fields_size> out{};
    detail::store_le(out, blob_length_field, blob_length);
    detail::store_le(out, packer_id_field, packer.id);
    detail::store_le(out, version_major_field, packer.version_major);
    detail::store_le(out, version_minor_field, packer.version_minor);
    detail::store_le(out, version_build_field, packer.version_build);
    detail::store_le(out, reserved_field, packer.reserved);
    return out;
}

inline std::array<unsigned char, full_file_hash_record_size>
encode_full_file_hash_record(const sha256_bytes_t& default_hash, const sha256_bytes_t& extended_hash,
                             std::uint64_t physical_end)
{
    std::array<unsigned char, full_file_hash_record_size> out{};
    detail::store_header(out, default_header_field, default_hash_header);
    std::copy(default_hash.begin(), default_hash.end(), out.begin() + default_hash_field);
    detail::store_header(out, extended_header_field, extended_hash_header);
    std::copy(extended_hash.begin(), extended_hash.end(), out.begin() + extended_hash_field);
    detail::store_le(out, physical_end_field, physical_end);
    return out;
}

// A hash-map record; without entries (count 0) the record is all zeros, as
// a blob without a hash map stores it.
inline std::array<unsigned char, hash_map_record_size>
encode_hash_map_record(const sha256_bytes_t& hash, std::uint16_t count, std::uint16_t table_offset)
{
    std::array<unsigned char, hash_map_record_size> out{};
    if (count == 0)
        return out;
    detail::store_header(out, 0, hash_map_header);
    std::copy(hash.begin(), hash.end(), out.begin() + hash_map_hash_field);
    detail::store_le(out, hash_map_count_field, count);
    detail::store_le(out, hash_map_table_field, table_offset);
    return out;
}

inline std::array<unsigned char, hash_map_entry_size> encode_hash_map_entry(std::uint64_t offset, std::uint64_t length)
{
    std::array<unsigned char, hash_map_entry_size> out{};
    detail::store_le(out, 0, offset);
    detail::store_le(out, 8, length);
    return out;
}

// A container of `length` bytes around `cms`: header, CMS, zeros, footer.
// The length is not checked against the format's range, nor is the padding
// required, so that a caller can build refused containers on purpose;
// throws std::length_error when the CMS and framing do not fit.
inline std::vector<unsigned char> encode_container(const std::vector<unsigned char>& cms, std::uint32_t length)
{
    if (length < framing_size || cms.size() > length - framing_size)
        throw std::length_error("the CMS does not fit the container");
    std::vector<unsigned char> out(length, 0);
    std::array<unsigned char, header_size> header{};
    detail::store_le(header, container_begin_marker_field, begin_marker);
    detail::store_le(header, container_length_field, length);
    detail::store_le(header, container_cms_length_field, static_cast<std::uint32_t>(cms.size()));
    detail::store_le(header, container_version_field, version);
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(cms.begin(), cms.end(), out.begin() + header_size);
    std::array<unsigned char, 4> marker{};
    detail::store_le(marker, 0, end_marker);
    std::copy(marker.begin(), marker.end(), out.end() - 4);
    return out;
}

}  // namespace core::taggant::format
