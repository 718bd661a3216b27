// make_untagged_corpus: writes a tree of untagged files shaped like a real
// software folder, for timing scans of files that carry no taggant.
//
//   make_untagged_corpus DIR COUNT [SEED]
//
// COUNT files go into DIR/d<k>/, a thousand per folder. Nine in ten are
// valid PE images without a taggant (two PE32 for each PE32+), built with
// the test PE builder: .text of 2 KiB to 128 KiB (log-uniform) with the entry
// point somewhere inside it, .data, often .rsrc, and for most a .rdata with
// a load configuration and a debug entry; some have an overlay. Their
// headers fit the first 4 KiB, but the entry point and the load
// configuration usually lie beyond it, as in real programs. The tenth file is
// not a PE: text, random bytes, or an MS-DOS program (MZ without a PE header).
// The same COUNT and SEED give the same tree. Prints the number of files and
// their total size.

#include "tests/support/pe/pe_builder.hpp"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace pe = test_support::pe;

// xorshift64*: the same tree on every machine, whatever its standard library.
class random_t {
public:
    explicit random_t(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    std::uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [low, high].
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }
    // Log-uniform in [low, high] (a power-of-two ratio): every octave as
    // likely as the next, as file sizes in a real folder roughly are.
    std::uint32_t log_size(std::uint32_t low, std::uint32_t high)
    {
        std::uint32_t octaves = 0;
        while ((std::uint64_t{low} << (octaves + 1)) <= high)
            ++octaves;
        const std::uint64_t start = std::uint64_t{low} << between(0, octaves - 1);
        return static_cast<std::uint32_t>(between(start, start * 2));
    }
    pe::bytes_t bytes(std::size_t size)
    {
        pe::bytes_t out(size);
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t value = next();
            for (std::size_t k = 0; k < 8 && i + k < size; ++k)
                out[i + k] = static_cast<unsigned char>(value >> (8 * k));
        }
        return out;
    }

private:
    std::uint64_t state_;
};

pe::bytes_t make_pe(random_t& random, bool plus)
{
    pe::pe_builder_t builder(plus ? pe::format_t::pe32plus : pe::format_t::pe32);
    pe::section_layout_t text;
    text.name = ".text";
    text.data = random.bytes(random.log_size(0x800, 0x20000));
    builder.add_section(text);
    // The entry point anywhere in .text, on a 16-byte boundary, starting with
    // an ordinary prologue (a taggant stub starts with a short jump).
    const auto entry = static_cast<std::uint32_t>(random.between(0, (text.data.size() - 16) / 16) * 16);
    builder.address_of_entry_point(0x1000 + entry);
    builder.entry_point_code(plus ? pe::bytes_t{0x48, 0x83, 0xEC, 0x28} : pe::bytes_t{0x55, 0x8B, 0xEC});

    pe::section_layout_t data;
    data.name = ".data";
    data.data = random.bytes(random.log_size(0x200, 0x8000));
    data.characteristics = 0xC0000040;
    builder.add_section(data);
    if (random.next() % 3 != 0) {
        pe::section_layout_t resources;
        resources.name = ".rsrc";
        resources.data = random.bytes(random.log_size(0x400, 0x10000));
        resources.characteristics = 0x40000040;
        builder.add_section(resources);
    }
    if (random.next() % 4 != 0) {
        pe::debug_entry_layout_t debug;
        debug.data = random.bytes(random.between(24, 120));
        builder.load_config().debug_entries({debug});
    }
    if (random.next() % 10 == 0)
        builder.overlay(random.bytes(random.log_size(0x100, 0x4000)));
    return builder.build().bytes;
}

pe::bytes_t make_other(random_t& random)
{
    switch (random.next() % 3) {
    case 0: {
        const std::string line = "not a program, just a line of text in a file of the folder\n";
        pe::bytes_t text;
        for (std::uint64_t lines = random.between(1, 120); lines > 0; --lines)
            text.insert(text.end(), line.begin(), line.end());
        return text;
    }
    case 1: return random.bytes(random.log_size(0x100, 0x10000));
    default: {
        // An MS-DOS program: MZ, and e_lfanew pointing at bytes that are no
        // PE signature.
        pe::bytes_t program = random.bytes(random.log_size(0x200, 0x4000));
        program[0] = 'M';
        program[1] = 'Z';
        pe::put_u32(program, 0x3C, 0x40);
        program[0x40] = 0xBA;
        return program;
    }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: make_untagged_corpus DIR COUNT [SEED]\n";
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        const unsigned long count = std::stoul(argv[2]);
        random_t random(argc == 4 ? std::stoull(argv[3]) : 1);
        std::uint64_t total = 0;
        for (unsigned long n = 0; n < count; ++n) {
            const fs::path folder = dir / ("d" + std::to_string(n / 1000));
            if (n % 1000 == 0)
                fs::create_directories(folder);
            const bool other = n % 10 == 9;
            const pe::bytes_t bytes = other ? make_other(random) : make_pe(random, n % 3 == 0);
            const fs::path path = folder / ("f" + std::to_string(n) + (other ? ".bin" : ".exe"));
            fs::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) {
                std::cerr << "make_untagged_corpus: cannot write " << path << "\n";
                return 1;
            }
            total += bytes.size();
        }
        std::cout << count << " files, " << total << " bytes\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make_untagged_corpus: " << e.what() << "\n";
        return 1;
    }
}
