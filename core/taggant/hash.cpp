#include "core/taggant/hash.hpp"

#include "core/crypto/openssl/digest.hpp"
#include "core/iostreams/range_source.hpp"
#include "core/iostreams/read_ahead.hpp"
#include "core/pe/image.hpp"
#include "core/pe/layout.hpp"
#include "core/taggant/format.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace core::taggant {

namespace {

using core::iostreams::callback_device_source_t;
using core::pe::layout::load_u16;
using core::pe::layout::load_u64;
namespace layout = core::pe::layout;

using sha256_stream_t = core::crypto::openssl::sha256_stream_t;

// Feeds the bytes of every range of `set`, in ascending order, into `ctx`.
// A range cut short by the end of the data (or a failed read) contributes
// what was read; reading goes on with the next range.
bool digest_ranges(callback_device_source_t& device, const range_set_t& set, sha256_stream_t& ctx,
                   std::vector<char>& buffer)
{
    const std::vector<source_range_t> ranges = to_source_ranges(set);
    core::iostreams::detail::range_source_impl_t<callback_device_source_t> source(device, ranges);
    if (!source.next_range())
        return true;
    // Stated lengths may pass the end of the file (hash-map entries): the
    // sum is only a hint, and it stops growing at the threshold.
    std::uint64_t total = 0;
    for (const source_range_t& range : ranges) {
        if (range.second < 0 || static_cast<std::uint64_t>(range.second) >= read_ahead_threshold - total) {
            total = read_ahead_threshold;
            break;
        }
        total += static_cast<std::uint64_t>(range.second);
    }
    if (total >= read_ahead_threshold) {
        return core::iostreams::stream_blocks(
            [&source](char* data, std::int64_t count) { return source.read(data, count); },
            [&ctx](const char* data, std::size_t n) { return ctx.update(data, n); });
    }
    const auto block = static_cast<std::int64_t>(buffer.size());
    for (;;) {
        const std::int64_t n = source.read(buffer.data(), block);
        // The device contract is >= 1 or -1; anything else ends the stream
        // rather than looping or overrunning the buffer.
        if (n <= 0 || n > block)
            return true;
        if (!ctx.update(buffer.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

bool equal_digest(const unsigned char (&digest)[sha256_size], const unsigned char* stored)
{
    return core::crypto::openssl::same_digest(digest, stored, sha256_size);
}

// Left-out places: the CheckSum field, and the security entry (index 4) of
// the data directory table.
constexpr std::uint64_t checksum_size = 4;
constexpr std::uint64_t security_entry_offset = layout::data_directory_size * core::pe::security_directory;

bool header_is(const unsigned char* p, format::record_header_t header)
{
    return load_u16(p, 0) == header.length && load_u16(p, 2) == header.type && load_u16(p, 4) == header.version;
}

// The plan of a well-formed full-file hash record, or nullopt.
std::optional<full_file_plan_t> record_plan(const file_layout_t& layout, byte_view_t record,
                                            std::uint64_t taggant_offset, std::uint16_t taggant_length)
{
    if (record.data == nullptr || record.size < full_file_hash_record_size)
        return std::nullopt;
    const unsigned char* r = record.data;
    if (!header_is(r + format::default_header_field, format::default_hash_header)
        || !header_is(r + format::extended_header_field, format::extended_hash_header))
        return std::nullopt;
    return plan_full_file_hash(layout, load_u64(r, format::physical_end_field), taggant_offset, taggant_length);
}

// Once the default digest matched: whether the record's extended digest
// holds. `extended` is the recomputed one, read only when the plan has an
// overlay part that counts.
bool extended_holds(const unsigned char* r, const full_file_plan_t& plan, const unsigned char (&extended)[sha256_size])
{
    if (plan.extended_must_be_unused) {
        static constexpr unsigned char zeros[sha256_size] = {};
        return CRYPTO_memcmp(r + format::extended_hash_field, zeros, sha256_size) == 0
               || CRYPTO_memcmp(r + format::extended_hash_field, r + format::default_hash_field, sha256_size) == 0;
    }
    return !plan.extended || equal_digest(extended, r + format::extended_hash_field);
}

// Reads every byte of the device once, from the first to its size, into
// `whole` (a digest state), and hands each block to `consume` with its file
// offset; blocks of hash_block_size bytes. Files of read_ahead_threshold
// bytes or more are read ahead on a second thread, which also feeds `whole`,
// so that the two digests of the one-read check run side by side. A device
// that gives fewer or more bytes than its size throws the read failure: a
// digest of part of a file must not pass for the file's. False when
// `consume` refused a block or OpenSSL failed.
template <typename Consume>
bool read_whole_file(callback_device_source_t& device, sha256_stream_t& whole, Consume&& consume)
{
    const std::uint64_t size = device.size();
    // Both on the reading thread until the stream ends.
    std::uint64_t read = 0;
    bool digest_failed = false;
    std::uint64_t offset = 0;
    core::iostreams::read_ahead_options_t options;
    options.ahead = size >= read_ahead_threshold;
    if (!options.ahead)
        options.block_size = hash_block_size;
    const bool complete = core::iostreams::stream_blocks(
        [&device, &read, &digest_failed, &whole, size](char* data, std::int64_t count) -> std::int64_t {
            // read <= size here, and no device holds 2^63 bytes.
            const std::int64_t n = device.read_at(static_cast<std::int64_t>(read), data, count);
            if (n == -1)
                return -1;
            // Anything else outside the device contract ends the read as failed.
            if (n <= 0 || n > count)
                core::iostreams::throw_read_failure();
            read += static_cast<std::uint64_t>(n);
            if (read > size)
                core::iostreams::throw_read_failure();
            if (!whole.update(data, static_cast<std::size_t>(n))) {
                digest_failed = true;
                return -1;
            }
            return n;
        },
        [&consume, &offset](const char* data, std::size_t n) {
            const bool taken = consume(offset, data, n);
            offset += n;
            return taken;
        },
        options);
    if (!complete || digest_failed)
        return false;
    if (read != size)
        core::iostreams::throw_read_failure();
    return true;
}

// The full-file hash fed from a file read whole and in order: of each block,
// the bytes inside the plan's ranges go to one state; the default digest is
// taken from a copy once the image part is complete (its ranges all come
// before the overlay part's), the extended one at the end.
class plan_feed_t {
public:
    plan_feed_t(const full_file_plan_t& plan, sha256_stream_t& ctx) : ranges_(to_pairs(plan.image)), ctx_(&ctx)
    {
        image_ranges_ = ranges_.size();
        if (plan.extended && !plan.extended_must_be_unused) {
            const auto overlay = to_pairs(plan.overlay);
            ranges_.insert(ranges_.end(), overlay.begin(), overlay.end());
        }
    }

    // The block of `n` bytes at file offset `offset`; blocks come in order.
    bool feed(std::uint64_t offset, const char* data, std::size_t n)
    {
        const std::uint64_t end = offset + n;
        while (next_ < ranges_.size() && ranges_[next_].first < end) {
            if (next_ >= image_ranges_ && !take_default())
                return false;
            const std::uint64_t from = std::max(ranges_[next_].first, offset);
            const std::uint64_t to = std::min(ranges_[next_].second, end);
            if (to > from && !ctx_->update(data + (from - offset), to - from))
                return false;
            if (ranges_[next_].second > end)
                break;
            ++next_;
        }
        return true;
    }

    // After the last block: both digests.
    bool finish(unsigned char (&default_digest)[sha256_size], unsigned char (&extended_digest)[sha256_size])
    {
        if (!take_default() || !ctx_->finish(extended_digest))
            return false;
        std::copy(std::begin(default_), std::end(default_), std::begin(default_digest));
        return true;
    }

private:
    bool take_default()
    {
        if (default_taken_)
            return true;
        default_taken_ = true;
        return ctx_->digest_so_far(default_);
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    std::size_t image_ranges_ = 0;
    std::size_t next_ = 0;
    sha256_stream_t* ctx_;
    bool default_taken_ = false;
    unsigned char default_[sha256_size] = {};
};

// Compares, block by block of a read in order, what read_checks_t names.
class read_checker_t {
public:
    explicit read_checker_t(read_checks_t& checks) : checks_(checks)
    {
        if (checks.hash_map_digest) {
            full_file_plan_t plan;
            plan.image = checks.hash_map;
            if (ctx_)
                feed_.emplace(plan, ctx_);
            else
                checks_.held = false;
        }
    }

    bool feed(std::uint64_t offset, const char* data, std::size_t n)
    {
        const std::vector<unsigned char>& container = checks_.container;
        const std::uint64_t end = offset + n;
        const std::uint64_t container_end = checks_.container_offset + container.size();
        if (!container.empty() && offset < container_end && checks_.container_offset < end) {
            const std::uint64_t from = std::max(offset, checks_.container_offset);
            const std::uint64_t to = std::min(end, container_end);
            if (std::memcmp(data + (from - offset), container.data() + (from - checks_.container_offset), to - from)
                != 0)
                checks_.held = false;
        }
        if (feed_ && !feed_->feed(offset, data, n))
            checks_.held = false;
        return true;
    }

    // After the last block.
    void finish(std::uint64_t read)
    {
        if (!checks_.container.empty() && checks_.container_offset + checks_.container.size() > read)
            checks_.held = false;
        if (!feed_)
            return;
        unsigned char digest[sha256_size];
        unsigned char unused[sha256_size];
        if (!feed_->finish(digest, unused) || !equal_digest(digest, checks_.hash_map_digest->data()))
            checks_.held = false;
    }

private:
    read_checks_t& checks_;
    sha256_stream_t ctx_;
    std::optional<plan_feed_t> feed_;
};

}  // namespace

file_layout_t file_layout(const image_base_t& image)
{
    file_layout_t layout;
    layout.file_size = image.file_size();
    layout.overlay_start = image.overlay_start();
    layout.checksum_offset = image.checksum_offset();
    layout.data_directory_offset = image.data_directory_offset();
    layout.loader_end = image.loader_end();

    // Offsets past the optional header's declared end belong to the section
    // table or whatever follows it.
    const std::uint64_t optional_header_end =
        std::uint64_t{image.pe_header_offset()} + layout::optional_header_offset + image.size_of_optional_header();
    const std::uint64_t security_entry = layout.data_directory_offset + security_entry_offset;
    layout.checksum_left_out = layout.checksum_offset + checksum_size <= optional_header_end;
    layout.security_entry_left_out = image.data_directories().size() > core::pe::security_directory
                                     && security_entry + layout::data_directory_size <= optional_header_end;
    if (layout.security_entry_left_out) {
        layout.security_offset = image.data_directories()[core::pe::security_directory].virtual_address;
        layout.security_size = image.data_directories()[core::pe::security_directory].size;
    }
    return layout;
}

std::optional<full_file_plan_t> plan_full_file_hash(const file_layout_t& layout, std::uint64_t physical_end,
                                                    std::uint64_t taggant_offset, std::uint16_t taggant_length)
{
    const std::uint64_t file_size = layout.file_size;
    const std::uint64_t security_offset = layout.security_offset;
    const std::uint64_t security_size = layout.security_size;

    // The hash end: the stated physical end, else the start of security data
    // that must close the file (Authenticode appends it after signing), else
    // the end of the file.
    std::uint64_t hash_end = file_size;
    bool from_security_entry = false;
    if (physical_end != 0) {
        if (physical_end > file_size)
            return std::nullopt;
        hash_end = physical_end;
    } else if (security_offset != 0 && security_size != 0) {
        // Both are u32, so the 64-bit sum cannot wrap.
        if (security_offset + security_size != file_size)
            return std::nullopt;
        hash_end = file_size - security_size;
        from_security_entry = true;
    }

    // Every byte of the image part and every byte the loader maps must be
    // hashed. Without an overlay the image part runs to the end of the file,
    // so only a hash end at the file size is accepted there.
    const std::optional<std::uint64_t>& overlay = layout.overlay_start;
    const std::uint64_t image_end = overlay ? *overlay : file_size;
    if (hash_end < std::max(image_end, layout.loader_end))
        return std::nullopt;

    const std::uint64_t taggant_end = saturating_end(taggant_offset, taggant_length);

    // The security data is not cut out of the image part. Where it really
    // is (appended after the sections, ending the file) it lies at or past
    // the hash end and is left out by that. The security entry itself is not
    // hashed, so anyone can point it into the image part: cutting that range
    // out would let an edited entry hide any image bytes from both digests.
    full_file_plan_t plan;
    add_range(plan.image, 0, overlay ? *overlay : hash_end);
    if (layout.checksum_left_out)
        remove_range(plan.image, layout.checksum_offset, saturating_end(layout.checksum_offset, checksum_size));
    if (layout.security_entry_left_out)
        remove_range(plan.image, saturating_end(layout.data_directory_offset, security_entry_offset),
                     saturating_end(layout.data_directory_offset, security_entry_offset + layout::data_directory_size));
    remove_range(plan.image, taggant_offset, taggant_end);

    if (overlay && hash_end != *overlay) {
        plan.extended = true;
        add_range(plan.overlay, *overlay, hash_end);
        remove_range(plan.overlay, taggant_offset, taggant_end);
    } else if (overlay && from_security_entry) {
        plan.extended_must_be_unused = true;
    }
    return plan;
}

std::optional<full_file_digests_t> full_file_digests(callback_device_source_t& device, const full_file_plan_t& plan)
{
    sha256_stream_t ctx;
    if (!ctx)
        return std::nullopt;
    std::vector<char> buffer(hash_block_size);
    full_file_digests_t digests;
    if (!digest_ranges(device, plan.image, ctx, buffer) || !ctx.digest_so_far(digests.default_digest.data()))
        return std::nullopt;
    digests.extended_digest = digests.default_digest;
    if (plan.extended
        && (!digest_ranges(device, plan.overlay, ctx, buffer) || !ctx.finish(digests.extended_digest.data())))
        return std::nullopt;
    return digests;
}

std::optional<sha256_digest_t> ranges_digest(callback_device_source_t& device, const range_set_t& ranges)
{
    sha256_stream_t ctx;
    if (!ctx)
        return std::nullopt;
    std::vector<char> buffer(hash_block_size);
    sha256_digest_t digest;
    if (!digest_ranges(device, ranges, ctx, buffer) || !ctx.finish(digest.data()))
        return std::nullopt;
    return digest;
}

std::optional<sha256_digest_t> whole_file_digest(callback_device_source_t& device, read_checks_t& checks)
{
    sha256_stream_t ctx;
    if (!ctx)
        return std::nullopt;
    read_checker_t checker(checks);
    std::uint64_t read = 0;
    sha256_digest_t digest;
    if (!read_whole_file(device, ctx,
                         [&checker, &read](std::uint64_t offset, const char* data, std::size_t n) {
                             read = offset + n;
                             return checker.feed(offset, data, n);
                         })
        || !ctx.finish(digest.data()))
        return std::nullopt;
    checker.finish(read);
    return digest;
}

std::optional<sha256_digest_t> whole_file_digest(callback_device_source_t& device)
{
    sha256_stream_t ctx;
    if (!ctx)
        return std::nullopt;
    sha256_digest_t digest;
    if (!read_whole_file(device, ctx, [](std::uint64_t, const char*, std::size_t) { return true; })
        || !ctx.finish(digest.data()))
        return std::nullopt;
    return digest;
}

std::optional<full_file_plan_t> full_file_hash_plan(const file_layout_t& layout, byte_view_t record,
                                                    std::uint64_t taggant_offset, std::uint16_t taggant_length)
{
    return record_plan(layout, record, taggant_offset, taggant_length);
}

range_set_t covered_ranges(const full_file_plan_t& plan)
{
    range_set_t covered = plan.image;
    if (plan.extended && !plan.extended_must_be_unused)
        covered += plan.overlay;
    return covered;
}

bool verify_full_file_hash(callback_device_source_t& device, const file_layout_t& layout, byte_view_t record,
                           std::uint64_t taggant_offset, std::uint16_t taggant_length)
{
    const std::optional<full_file_plan_t> plan = record_plan(layout, record, taggant_offset, taggant_length);
    if (!plan)
        return false;

    // One state: the default digest is taken from a copy, and the same state
    // continues over the overlay for the extended digest, so the image part
    // is read once.
    sha256_stream_t ctx;
    if (!ctx)
        return false;
    std::vector<char> buffer(hash_block_size);
    unsigned char digest[sha256_size];
    if (!digest_ranges(device, plan->image, ctx, buffer) || !ctx.digest_so_far(digest))
        return false;
    if (!equal_digest(digest, record.data + format::default_hash_field))
        return false;
    if (plan->extended && !plan->extended_must_be_unused
        && (!digest_ranges(device, plan->overlay, ctx, buffer) || !ctx.finish(digest)))
        return false;
    return extended_holds(record.data, *plan, digest);
}

bool verify_full_file_hash(callback_device_source_t& device, const file_layout_t& layout, byte_view_t record,
                           std::uint64_t taggant_offset, std::uint16_t taggant_length,
                           std::optional<sha256_digest_t>& whole_file)
{
    read_checks_t none;
    return verify_full_file_hash(device, layout, record, taggant_offset, taggant_length, whole_file, none);
}

bool verify_full_file_hash(callback_device_source_t& device, const file_layout_t& layout, byte_view_t record,
                           std::uint64_t taggant_offset, std::uint16_t taggant_length,
                           std::optional<sha256_digest_t>& whole_file, read_checks_t& checks)
{
    whole_file.reset();
    const std::optional<full_file_plan_t> plan = record_plan(layout, record, taggant_offset, taggant_length);
    if (!plan)
        return false;
    sha256_stream_t ctx;
    sha256_stream_t whole;
    if (!ctx || !whole)
        return false;
    plan_feed_t feed(*plan, ctx);
    read_checker_t checker(checks);
    std::uint64_t read = 0;
    unsigned char default_digest[sha256_size];
    unsigned char extended_digest[sha256_size];
    sha256_digest_t file_digest;
    if (!read_whole_file(device, whole,
                         [&feed, &checker, &read](std::uint64_t offset, const char* data, std::size_t n) {
                             read = offset + n;
                             return checker.feed(offset, data, n) && feed.feed(offset, data, n);
                         })
        || !feed.finish(default_digest, extended_digest) || !whole.finish(file_digest.data()))
        return false;
    checker.finish(read);
    whole_file = file_digest;
    return equal_digest(default_digest, record.data + format::default_hash_field)
           && extended_holds(record.data, *plan, extended_digest);
}

bool verify_full_file_hash(const image_base_t& image, byte_view_t record, std::uint64_t taggant_offset,
                           std::uint16_t taggant_length)
{
    callback_device_source_t device = image.device();
    return verify_full_file_hash(device, file_layout(image), record, taggant_offset, taggant_length);
}

std::optional<hash_map_ranges_t> hash_map_ranges(byte_view_t record, byte_view_t blob)
{
    // A record too short to hold its entry count cannot state a hash map
    // (the verification only passes records that lie wholly in the blob).
    if (record.data == nullptr || record.size < hash_map_record_size)
        return std::nullopt;
    const unsigned char* r = record.data;
    const std::size_t count = load_u16(r, format::hash_map_count_field);
    if (count == 0)
        return std::nullopt;

    hash_map_ranges_t result;
    if (!header_is(r, format::hash_map_header))
        return result;
    // The table must lie inside the blob; the count is thus bounded by the
    // blob size, not by the input.
    const std::size_t table = load_u16(r, format::hash_map_table_field);
    if (blob.data == nullptr || table > blob.size || blob.size - table < hash_map_entry_size * count)
        return result;

    const unsigned char* entry = blob.data + table;
    for (std::size_t i = 0; i < count; ++i, entry += hash_map_entry_size) {
        const std::uint64_t offset = load_u64(entry, 0);
        const std::uint64_t length = load_u64(entry, 8);
        // An end that would pass 2^64 - 1 makes the entry empty.
        if (length <= UINT64_MAX - offset)
            add_range(result.ranges, offset, offset + length);
    }
    result.well_formed = true;
    return result;
}

std::optional<bool> verify_hash_map(callback_device_source_t& device, byte_view_t record, byte_view_t blob)
{
    const std::optional<hash_map_ranges_t> map = hash_map_ranges(record, blob);
    if (!map)
        return std::nullopt;
    if (!map->well_formed)
        return false;

    const std::optional<sha256_digest_t> digest = ranges_digest(device, map->ranges);
    return digest && CRYPTO_memcmp(digest->data(), record.data + format::hash_map_hash_field, sha256_size) == 0;
}

std::optional<bool> verify_hash_map(const image_base_t& image, byte_view_t record, byte_view_t blob)
{
    callback_device_source_t device = image.device();
    return verify_hash_map(device, record, blob);
}

}  // namespace core::taggant
