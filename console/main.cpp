#include <iostream>
#include <locale>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

#include "console/options.hpp"

int main(int argc, char* argv[])
{
    // All output goes through the stream objects.
    std::ios::sync_with_stdio(false);
    try {
        // The user's locale with UTF-8 narrow text, for the program and the
        // path library. Paths stay native narrow strings on this platform.
        const std::locale locale = boost::locale::generator()("");
        std::locale::global(locale);
        boost::filesystem::path::imbue(locale);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
    return console::main_program(argc, argv);
}
