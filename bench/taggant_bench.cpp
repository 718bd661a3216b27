// taggant_bench: throughput and memory of the full-file hash on large files.
//
//   taggant_bench [--dir DIR] [--keep] SIZE...
//
// For each SIZE (bytes, or with a K, M or G suffix) it writes a PE32 image
// of that size: one .text section holding the first half of the file, the
// entry-point stub, and a zeroed 8 KiB taggant area at the start of the
// overlay. It computes the taggant's full-file hash record as a packer
// would, then times verify_full_file_hash over the file and prints the rate,
// the number of reads the hash made and the process's peak resident set
// size before and after. The peak stays where it was whatever the size: the
// file is streamed, never held.
//
// The file was just written, so it is usually read from the page cache and
// the rate is mostly the SHA-256 rate.

#include "core/crypto/openssl/handles.hpp"
#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/pe/image.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/hash.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// PE32 layout of the generated image.
constexpr std::uint64_t pe_header = 0x80;
// The optional header follows the 4-byte signature and the 20-byte file header, hence 24. With
// pe_header at 0x80 this gives 0x98, the checksum at 0xD8, the data directories at 0xF8 and the
// section table at 0x178.
constexpr std::uint64_t optional_header = pe_header + 24;
constexpr std::uint64_t checksum_field = pe_header + 88;
constexpr std::uint64_t data_directory = optional_header + 96;
constexpr std::uint64_t section_table = optional_header + 96 + 16 * 8;
// The one 40-byte section header ends at 0x1A0, so the headers fit in 0x200 bytes. The same number
// is the file offset of .text and a multiple of the 0x200 file alignment set in headers().
constexpr std::uint64_t headers_size = 0x200;
constexpr std::uint32_t taggant_length = 0x2000;
constexpr std::size_t chunk = 1 << 20;

// File offsets shared by the writer, the hash record and the verification call. The three must
// work from the same values or the digests will not match.
struct layout_t {
    std::uint64_t size = 0;
    std::uint64_t raw_size = 0;  // .text
    std::uint64_t overlay = 0;   // taggant offset too
};

// Writes the low `width` bytes of value, least significant first, as PE fields are stored. Higher
// bytes are dropped and no bounds are checked, so the caller must leave room: 0x14C with width 2
// becomes 4C 01.
void store(std::vector<unsigned char>& b, std::uint64_t at, std::uint64_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> headers(const layout_t& l)
{
    std::vector<unsigned char> h(headers_size, 0);
    h[0] = 'M';
    h[1] = 'Z';
    store(h, 0x3C, pe_header, 4);
    h[pe_header] = 'P';
    h[pe_header + 1] = 'E';
    store(h, pe_header + 4, 0x14C, 2);  // i386
    store(h, pe_header + 6, 1, 2);      // one section
    // Size of the optional header: 96 fixed bytes and 16 directories of 8 bytes. It must agree
    // with section_table, since a reader finds the sections by adding this size to the start of
    // the optional header.
    store(h, pe_header + 20, 96 + 128, 2);
    store(h, pe_header + 22, 0x102, 2);
    store(h, optional_header, 0x10B, 2);
    // Address 0x1000 is also the section's virtual address, so the entry point maps to file offset
    // 0x200, where write_file puts the jump.
    store(h, optional_header + 16, 0x1000, 4);  // entry point: start of .text
    store(h, optional_header + 28, 0x400000, 4);
    store(h, optional_header + 32, 0x1000, 4);
    store(h, optional_header + 36, 0x200, 4);
    // Image size in memory, rounded up to the 0x1000 section alignment. For a 1 MiB file raw_size
    // is 0x80000 and this becomes 0x81000.
    store(h, optional_header + 56, 0x1000 + ((l.raw_size + 0xFFF) & ~std::uint64_t{0xFFF}), 4);
    store(h, optional_header + 60, headers_size, 4);
    // make_record leaves these four bytes out of its ranges, so the value has no effect on the
    // digests.
    store(h, checksum_field, 0xDEADBEEF, 4);
    store(h, optional_header + 68, 3, 2);
    store(h, optional_header + 92, 16, 4);
    std::memcpy(&h[section_table], ".text", 5);
    store(h, section_table + 8, l.raw_size, 4);
    store(h, section_table + 12, 0x1000, 4);
    store(h, section_table + 16, l.raw_size, 4);
    store(h, section_table + 20, headers_size, 4);
    store(h, section_table + 36, 0x60000020, 4);
    return h;
}

// Builds the file one chunk at a time, so memory use does not grow with the size. Bytes come from
// a generator with a fixed seed, and those with a set role are then replaced, so a given layout
// yields the same file on each run.
void write_file(const fs::path& path, const layout_t& l)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot create " + path.string());
    const std::vector<unsigned char> head = headers(l);
    std::vector<unsigned char> buffer(chunk);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t at = 0; at < l.size; at += chunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, l.size - at));
        // The generator steps even for bytes that are replaced below, which keeps the filler a
        // function of position alone. Its state must start nonzero, because xorshift would stay at
        // zero.
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::uint64_t p = at + i;
            unsigned char byte = static_cast<unsigned char>(x);
            // The order of the tests matters. The first three take the offsets up to 0x201, so the
            // shift in the fourth starts at 0: offsets 0x202 to 0x209 hold the 8-byte overlay
            // offset, low byte first, and the jump over them lands on 0x20A.
            if (p < headers_size)
                byte = head[p];
            else if (p == headers_size)
                byte = 0xEB;  // jmp short +8
            else if (p == headers_size + 1)
                byte = 0x08;
            else if (p < headers_size + 10)
                byte = static_cast<unsigned char>(l.overlay >> (8 * (p - headers_size - 2)));
            else if (p >= l.overlay && p < l.overlay + taggant_length)
                byte = 0;
            buffer[i] = byte;
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    }
    // A failed write leaves the stream in a failed state, so one check after the loop covers the
    // earlier writes too.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// What the packer hashes, read with plain stdio in large chunks.
void hash_ranges(std::FILE* file, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, EVP_MD_CTX* ctx)
{
    // Feeds half-open ranges [begin, end) to a digest the caller has already started and will
    // finish, so several calls can extend one digest. A short read, including end of file, throws.
    // An empty range adds nothing.
    std::vector<unsigned char> buffer(chunk);
    for (const auto& [begin, end] : ranges) {
        if (fseeko(file, static_cast<off_t>(begin), SEEK_SET) != 0)
            throw std::runtime_error("seek failed");
        for (std::uint64_t at = begin; at < end;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - at));
            if (std::fread(buffer.data(), 1, want, file) != want)
                throw std::runtime_error("read failed");
            EVP_DigestUpdate(ctx, buffer.data(), want);
            at += want;
        }
    }
}

std::vector<unsigned char> make_record(const fs::path& path, const layout_t& l)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    core::crypto::openssl::detail::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // Skips the 4-byte checksum and the 8-byte directory entry 4 (bytes 32 to 39 of the table),
    // and stops where the taggant area begins.
    hash_ranges(file.get(),
                {{0, checksum_field}, {checksum_field + 4, data_directory + 32}, {data_directory + 40, l.overlay}},
                ctx.get());
    // Finishing a digest ends its context, so the first result is taken from a copy. The original
    // then goes on past the taggant area, and the second digest covers the first ranges plus the
    // rest of the overlay.
    core::crypto::openssl::detail::evp_md_ctx_ptr copy(EVP_MD_CTX_new());
    EVP_MD_CTX_copy_ex(copy.get(), ctx.get());
    std::vector<unsigned char> record(84, 0);
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.get(), &record[6], &length);
    hash_ranges(file.get(), {{l.overlay + taggant_length, l.size}}, ctx.get());
    EVP_DigestFinal_ex(ctx.get(), &record[44], &length);
    // The record is two blocks. The first is 38 bytes: three 2-byte fields and a 32-byte digest at
    // 6. The second, at 38, is 46 bytes: three such fields, a digest at 44 and 8 bytes left zero,
    // which makes 84.
    store(record, 0, 38, 2);
    store(record, 2, 0, 2);
    store(record, 4, 1, 2);
    store(record, 38, 46, 2);
    store(record, 40, 1, 2);
    store(record, 42, 1, 2);
    return record;  // physical end 0: up to the end of the file
}

// This is a high-water mark for the whole process and does not fall between sizes, so a later run
// starts from the peak the earlier ones reached.
double peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

std::uint64_t parse_size(const std::string& text)
{
    // `used` is where the digits ended. For "64M" it is 2, the suffix scales by 2^20, and 2 + 1
    // equals the length. "64MB" fails that last test and throws.
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    std::uint64_t scale = 1;
    if (used < text.size()) {
        switch (text[used]) {
        case 'k':
        case 'K': scale = 1ull << 10; break;
        case 'm':
        case 'M': scale = 1ull << 20; break;
        case 'g':
        case 'G': scale = 1ull << 30; break;
        default: throw std::invalid_argument("bad size: " + text);
        }
        if (used + 1 != text.size())
            throw std::invalid_argument("bad size: " + text);
    }
    return value * scale;
}

int run(const fs::path& directory, bool keep, std::uint64_t size)
{
    // At 1 MiB the taggant area ends at 0x82200, well inside the file. At 6 GiB .text is 3 GiB,
    // which still fits the 4-byte size fields.
    if (size < (1u << 20) || size > (std::uint64_t{6} << 30))
        throw std::invalid_argument("size must lie between 1M and 6G");
    layout_t l;
    l.size = size;
    // Half the size, rounded up to the 0x200 file alignment. A size of 1500000 gives 750080, and
    // so an overlay at 750592.
    l.raw_size = ((size / 2) + 0x1FF) & ~std::uint64_t{0x1FF};
    l.overlay = headers_size + l.raw_size;

    const fs::path path = directory / fs::unique_path("taggant-bench-%%%%%%%%.exe");
    write_file(path, l);
    const std::vector<unsigned char> record = make_record(path, l);

    int status = 0;
    {
        core::iostreams::file_source_t source(path);
        core::iostreams::callback_device_source_t device = core::iostreams::make_callback_device(source);
        std::uint64_t reads = 0;
        // Keeps the original callback by value before it is replaced, so the wrapper calls that
        // one and not itself. The counter is captured by reference and must outlive the device.
        const auto read_at = device.read_at;
        device.read_at = [&reads, read_at](std::int64_t offset, char* buffer, std::int64_t count) {
            ++reads;
            return read_at(offset, buffer, count);
        };
        core::pe::reader_t reader(device);
        if (!reader.parse() || reader.image() == nullptr)
            throw std::runtime_error("the generated file is not a valid PE image");
        core::pe::image_base_t& image = *reader.image();

        const double rss_before = peak_rss_mib();
        // Drops the reads made while parsing, so the count belongs to the hash alone.
        reads = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool match =
            core::taggant::verify_full_file_hash(image, core::taggant::byte_view_t{record.data(), record.size()},
                                                 l.overlay, static_cast<std::uint16_t>(taggant_length));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rss_after = peak_rss_mib();

        const double mib = static_cast<double>(size) / (1 << 20);
        // The size is in MiB but the rate in millions of bytes: 64 MiB in 0.5 s prints as 134.2
        // MB/s. KiB per read divides the whole file size by the reads, with a guard for zero
        // reads.
        std::printf("%10.1f MiB  %-8s  %7.3f s  %8.1f MB/s  %8llu reads (%.1f KiB/read)  peak RSS %.1f -> %.1f MiB\n",
                    mib, match ? "match" : "MISMATCH", seconds, static_cast<double>(size) / 1e6 / seconds,
                    static_cast<unsigned long long>(reads),
                    reads ? static_cast<double>(size) / 1024.0 / static_cast<double>(reads) : 0.0, rss_before,
                    rss_after);
        status = match ? 0 : 1;
    }
    if (keep)
        std::printf("kept %s\n", path.string().c_str());
    else
        fs::remove(path);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        fs::path directory = fs::temp_directory_path();
        bool keep = false;
        std::vector<std::uint64_t> sizes;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::printf("usage: taggant_bench [--dir DIR] [--keep] SIZE...   (SIZE: bytes or with K, M, G)\n");
                return 0;
            }
            if (arg == "--keep")
                keep = true;
            else if (arg == "--dir" && i + 1 < argc)
                directory = argv[++i];
            else
                sizes.push_back(parse_size(arg));
        }
        if (sizes.empty())
            sizes = {64ull << 20, 512ull << 20};
        std::printf("verify_full_file_hash, block %zu KiB\n", core::taggant::hash_block_size / 1024);
        int status = 0;
        // Combining with |= lets the remaining sizes run after a mismatch and still ends with
        // status 1. An exception stops the loop and gives 2.
        for (const std::uint64_t size : sizes)
            status |= run(directory, keep, size);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 2;
    }
}
