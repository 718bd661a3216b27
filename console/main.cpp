#include <codecvt>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>

#include <boost/filesystem/path.hpp>

#include "console/options.hpp"
#include "run/standard_descriptors.hpp"

namespace {

// The path library builds the environment's locale (std::locale("")) before
// it takes another one, and libstdc++ refuses that when LANG, LC_ALL or
// LC_CTYPE names a locale that is not installed, as in most containers. It
// is given the locale while LC_ALL names the classic one, which is also the
// cheap case, and LC_ALL is then put back as it was.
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
    if (!run::open_closed_standard_descriptors())
        return 1;
    // All output goes through the stream objects.
    std::ios::sync_with_stdio(false);
    try {
        // The classic locale with UTF-8 narrow text, for the program and the
        // path library, whatever the environment names: numbers, messages
        // and file names print the same under every locale, and file names
        // are bytes either way. The combined locale has no name, so the C
        // library's locale stays "C" (strerror stays English). Only the
        // codecvt is built: a locale generated for the environment built
        // ICU's date and number formatters that nothing here uses, 8 of
        // the 17 ms of processor time of `taggant --version`.
        const std::locale locale(std::locale::classic(), new std::codecvt_utf8<wchar_t>);
        std::locale::global(locale);
        imbue_paths_without_environment(locale);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
    return console::main_program(argc, argv);
}
