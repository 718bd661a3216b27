#include <cstdlib>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/util.hpp>

#include "console/options.hpp"
#include "core/iostreams/standard_descriptors.hpp"

namespace {

// libstdc++ refuses std::locale("") when LANG, LC_ALL or LC_CTYPE names a
// locale that is not installed, as in most containers.
bool environment_locale_available()
{
    try {
        const std::locale probe("");
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The path library builds the environment's locale before it takes another
// one, and so throws for the same reason. It is given the locale while
// LC_ALL names the classic one, and LC_ALL is then put back as it was.
void imbue_paths_without_environment(const std::locale& locale)
{
    const char* const saved = std::getenv("LC_ALL");
    const std::string value = saved != nullptr ? saved : "";
    const auto restore = [&] {
        if (saved != nullptr)
            ::setenv("LC_ALL", value.c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    };
    ::setenv("LC_ALL", "C", 1);
    try {
        boost::filesystem::path::imbue(locale);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything is opened: no output or spool may take 0, 1 or 2.
    if (!core::iostreams::open_closed_standard_descriptors())
        return 1;
    // All output goes through the stream objects.
    std::ios::sync_with_stdio(false);
    try {
        // The user's locale with UTF-8 narrow text, for the program and the
        // path library. Paths stay native narrow strings on this platform.
        if (environment_locale_available()) {
            const std::locale locale = boost::locale::generator()("");
            std::locale::global(locale);
            boost::filesystem::path::imbue(locale);
        } else {
            // A locale that is not installed is no reason to refuse work:
            // the classic one, as GNU tools fall back to, and still UTF-8
            // wherever a path is converted. File names are bytes either way.
            const std::locale locale =
                boost::locale::util::create_utf8_codecvt(std::locale::classic(), boost::locale::wchar_t_facet);
            std::locale::global(locale);
            imbue_paths_without_environment(locale);
        }
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
    return console::main_program(argc, argv);
}
