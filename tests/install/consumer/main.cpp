// SPDX-License-Identifier: Apache-2.0
// Reads a file into memory, parses it as a PE image and asks it for its
// taggant: the reader, the byte sources and the crypto layer all link.
// Prints "pe32", "pe32+" or "not a PE image", then "taggant" or "no taggant".

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "core/iostreams/array_source.hpp"
#include "core/iostreams/device.hpp"
#include "core/pe/reader.hpp"
#include "core/taggant/locator.hpp"

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    core::iostreams::array_source_t source(bytes.data(), bytes.size());
    core::pe::reader_t reader(core::iostreams::make_callback_device(source));
    if (!reader.parse()) {
        std::cout << "not a PE image\n";
        return 0;
    }
    std::cout << (reader.format() == core::pe::reader_t::format_t::pe32 ? "pe32" : "pe32+") << "\n";
    std::cout << (core::taggant::locate_taggant(*reader.image()) ? "taggant" : "no taggant") << "\n";
    return 0;
}
