#pragma once

// The taggant's two integrity checks over the file: the full-file hash and
// the optional hash map. Both stream the file through the image's device,
// range by range, in blocks of hash_block_size bytes, and never hold the file
// in memory.

#include "core/iostreams/device.hpp"
#include "core/taggant/format.hpp"
#include "core/taggant/ranges.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace core::pe {
class image_base_t;
}

namespace core::taggant {

using core::pe::image_base_t;

// The blob layout (core/taggant/format.hpp), under the names the checks use.
using format::blob_minimum_size;
using format::byte_view_t;
using format::full_file_hash_record_offset;
using format::full_file_hash_record_size;
using format::hash_map_entry_size;
using format::hash_map_record_offset;
using format::hash_map_record_size;
using format::sha256_size;

// Read size per call of the byte source while hashing: one system call per
// block, so large blocks mean few calls. The digests do not depend on it.
constexpr std::size_t hash_block_size = 64 * 1024;

// Ranges this long or longer are read ahead on a second thread, in a few
// larger blocks, while the digest absorbs the previous ones; shorter ones
// are not worth a thread.
constexpr std::uint64_t read_ahead_threshold = 8 * 1024 * 1024;

// What the full-file hash needs to know about the file.
struct file_layout_t {
    std::uint64_t file_size = 0;
    std::optional<std::uint64_t> overlay_start;
    std::uint64_t checksum_offset = 0;        // 4 bytes
    std::uint64_t data_directory_offset = 0;  // the security entry is at +32, 8 bytes
    std::uint32_t security_offset = 0;        // a file offset, not an RVA
    std::uint32_t security_size = 0;
    // Whether those 4 and 8 bytes really are the CheckSum and the security
    // entry, and so are left out of the digests; otherwise they are hashed
    // like any other byte.
    bool checksum_left_out = true;
    bool security_entry_left_out = true;
    // End of the bytes the loader maps (image_base_t::loader_end).
    std::uint64_t loader_end = 0;
};

// The layout of a parsed image. The CheckSum is left out only when it lies
// inside the optional header that SizeOfOptionalHeader declares; the
// security entry only when the data directory has at least five entries and
// the entry lies inside that optional header. Otherwise those bytes are
// something else (the first section header, in a real forgery), and there is
// no security data.
file_layout_t file_layout(const image_base_t& image);

// The ranges the full-file hash reads: `image` feeds the default digest;
// when `extended` is set, `overlay` continues the same state for the
// extended digest.
struct full_file_plan_t {
    range_set_t image;
    range_set_t overlay;
    bool extended = false;
    // The hash end was taken from the security entry, which is not hashed,
    // and fell on the overlay start: the overlay then escapes both digests
    // unless the signer saw no overlay. A signer writes the extended hash
    // of such a file as zeros or as a copy of the default hash.
    bool extended_must_be_unused = false;
};

// Image part: [0, overlay start), or [0, hash end) without an overlay, less
// the CheckSum field, the security entry of the data directory and the
// taggant. Overlay part: [overlay start, hash end) less the taggant.
// Works out the hash end from the stated physical end (0 = not stated) and
// the ranges to read. nullopt when the hash end is refused: physical end past
// the file, security data not at the very end of the file, or a hash end
// before the end of the image part (the overlay start, or the file size
// without an overlay) or before the end of what the loader maps.
std::optional<full_file_plan_t> plan_full_file_hash(const file_layout_t& layout, std::uint64_t physical_end,
                                                    std::uint64_t taggant_offset, std::uint16_t taggant_length);

// The plan verify_full_file_hash reads for a full-file hash record, or
// nullopt when the record is malformed or its hash end is refused.
std::optional<full_file_plan_t> full_file_hash_plan(const file_layout_t& layout, byte_view_t record,
                                                    std::uint64_t taggant_offset, std::uint16_t taggant_length);
// Every byte that the checks of `plan` compare with a stored digest: the
// image part, and the overlay part when its digest is checked.
range_set_t covered_ranges(const full_file_plan_t& plan);

using sha256_digest_t = std::array<unsigned char, sha256_size>;

// The digests verify_full_file_hash compares, read the same way, for a
// writer that must store what the check recomputes. Without an overlay part
// (plan.extended false) the check ignores the extended digest; it is then
// the default one. nullopt when OpenSSL fails. Read failures of the device
// and "bad offset" from the range source pass through.
struct full_file_digests_t {
    sha256_digest_t default_digest{};
    sha256_digest_t extended_digest{};
};
std::optional<full_file_digests_t> full_file_digests(core::iostreams::callback_device_source_t& device,
                                                     const full_file_plan_t& plan);

// SHA-256 of the bytes of `ranges` in ascending order, read as
// verify_hash_map reads them; nullopt when OpenSSL fails.
std::optional<sha256_digest_t> ranges_digest(core::iostreams::callback_device_source_t& device,
                                             const range_set_t& ranges);

// SHA-256 of every byte of the device, from the first to its size, read
// once from the start in blocks of hash_block_size bytes. nullopt when
// OpenSSL fails. A device that gives fewer or more bytes than its size
// throws the read failure of core/iostreams/device.hpp: a digest of part of
// a file must not pass for the file's.
std::optional<sha256_digest_t> whole_file_digest(core::iostreams::callback_device_source_t& device);

// Checks a full-file hash record (format.hpp). True when the file matches. Read failures of the device pass through.
bool verify_full_file_hash(core::iostreams::callback_device_source_t& device, const file_layout_t& layout,
                           byte_view_t record, std::uint64_t taggant_offset, std::uint16_t taggant_length);
bool verify_full_file_hash(const image_base_t& image, byte_view_t record, std::uint64_t taggant_offset,
                           std::uint16_t taggant_length);
// The same check, from one read of the whole file from its first byte to its
// size, which also gives that file's SHA-256 (whole_file_digest's) in
// `whole_file`. `whole_file` is left empty when the record is malformed or
// its hash end refused (nothing is read then) or OpenSSL fails; a device
// that gives fewer or more bytes than its size throws the read failure.
bool verify_full_file_hash(core::iostreams::callback_device_source_t& device, const file_layout_t& layout,
                           byte_view_t record, std::uint64_t taggant_offset, std::uint16_t taggant_length,
                           std::optional<sha256_digest_t>& whole_file);

// What the read that gives a file's SHA-256 must find unchanged, so that
// the digest is that of the bytes the verdict came from: the container as
// it was parsed (`container`, at `container_offset`; not checked when
// empty), and the hash-map ranges with the digest they had when the hash
// map was checked (none: not checked). `held` turns false when the read
// found otherwise, or could not compare.
struct read_checks_t {
    std::uint64_t container_offset = 0;
    std::vector<unsigned char> container;
    range_set_t hash_map;
    std::optional<sha256_digest_t> hash_map_digest;
    bool held = true;
};

// whole_file_digest and the one-read verify_full_file_hash, checking
// `checks` on the way.
std::optional<sha256_digest_t> whole_file_digest(core::iostreams::callback_device_source_t& device,
                                                 read_checks_t& checks);
bool verify_full_file_hash(core::iostreams::callback_device_source_t& device, const file_layout_t& layout,
                           byte_view_t record, std::uint64_t taggant_offset, std::uint16_t taggant_length,
                           std::optional<sha256_digest_t>& whole_file, read_checks_t& checks);

// The merged ranges of a hash-map record, or nullopt when the record has no
// hash map (entry count 0); false as the first member when the header or the
// entry table is bad.
struct hash_map_ranges_t {
    bool well_formed = false;
    range_set_t ranges;
};
std::optional<hash_map_ranges_t> hash_map_ranges(byte_view_t record, byte_view_t blob);

// Checks a hash-map record (format.hpp): nullopt when there is no hash map; otherwise whether the digest matches.
// Read failures and "bad offset" from the range source pass through.
std::optional<bool> verify_hash_map(core::iostreams::callback_device_source_t& device, byte_view_t record,
                                    byte_view_t blob);
std::optional<bool> verify_hash_map(const image_base_t& image, byte_view_t record, byte_view_t blob);

}  // namespace core::taggant
