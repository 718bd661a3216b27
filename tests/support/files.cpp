/*
 * Supports tests with scratch directories removed at scope end, whole-file reads, hex text and the
 * calling thread's read counters. Counters are running totals, so a test compares two samples.
 */
#include "tests/support/files.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

namespace test_support {

temp_directory_t::temp_directory_t(const std::string& prefix)
    : temp_directory_t(prefix, boost::filesystem::temp_directory_path())
{}

// Each % becomes a random hex digit, so test processes running side by side under one base get
// different directories.
temp_directory_t::temp_directory_t(const std::string& prefix, const boost::filesystem::path& base)
    : path_(base / boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%"))
{
    boost::filesystem::create_directories(path_);
}

temp_directory_t::~temp_directory_t()
{
    boost::system::error_code failed;
    // The error_code form reports failure without throwing, which a destructor must not do; a
    // failure leads to rm below.
    boost::filesystem::remove_all(path_, failed);
    if (!failed)
        return;
    // A tree deeper than a path can name: rm goes down by descriptor, so no
    // depth stops it.
    const pid_t child = fork();
    if (child == 0) {
        execlp("rm", "rm", "-rf", "--", path_.c_str(), static_cast<char*>(nullptr));
        // Reached only if rm could not be started; _exit keeps the child from flushing stdio
        // buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
}

std::string read_file(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::vector<unsigned char>& bytes, hex_case letters)
{
    // printf's own digits: an oracle apart from the code under test.
    std::string out;
    char pair[3];
    for (const unsigned char b : bytes) {
        if (letters == hex_case::upper)
            std::snprintf(pair, sizeof pair, "%02X", b);
        else
            std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

read_accounting_t thread_read_accounting()
{
    std::ifstream io("/proc/thread-self/io");
    read_accounting_t counts;
    std::string key;
    std::uint64_t value = 0;
    // Extraction stops at white space, so the colon stays in the key. An unopened file skips the
    // loop and leaves both counts 0.
    while (io >> key >> value) {
        if (key == "rchar:")
            counts.bytes = value;
        else if (key == "syscr:")
            counts.calls = value;
    }
    return counts;
}

}  // namespace test_support
