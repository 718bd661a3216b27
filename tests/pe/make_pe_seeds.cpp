// Writes a small seed corpus for fuzz_pe_reader into the given directory.

#include "tests/support/pe/pe_builder.hpp"

#include <boost/filesystem/operations.hpp>

#include <iostream>

// Expects one argument, the output directory, and returns 2 for any other count. Existing
// directories are accepted and missing parents created.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_pe_seeds DIR\n";
        return 2;
    }
    namespace pe = test_support::pe;
    const boost::filesystem::path dir = argv[1];
    boost::filesystem::create_directories(dir);
    pe::debug_entry_layout_t entry;
    entry.data.assign(16, 0xDB);
    int n = 0;
    for (const pe::format_t format : {pe::format_t::pe32, pe::format_t::pe32plus}) {
        // The tag keeps the two formats' files apart, as in pe32-plain and pe32plus-plain.
        const std::string tag = format == pe::format_t::pe32 ? "pe32" : "pe32plus";
        pe::pe_builder_t(format).build().write(dir / (tag + "-plain"));
        pe::pe_builder_t(format).overlay(pe::bytes_t(32, 0x0E)).build().write(dir / (tag + "-overlay"));
        pe::pe_builder_t(format)
            .load_config()
            .debug_entries({entry})
            .overlay(pe::bytes_t(8, 0x0E))
            .build()
            .write(dir / (tag + "-debug-loadconfig"));
        // Must equal the number of write() calls above; two formats give 6.
        n += 3;
    }
    std::cout << n << " seeds written to " << dir << "\n";
    return 0;
}
