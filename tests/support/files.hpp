#pragma once

// Files for tests: a scratch directory that cleans up after itself, a whole
// file read back, bytes shown as hex, and what the thread has read so far.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace test_support {

// A fresh directory below `base` (the system's temporary directory unless
// given), named after `prefix` and removed with all it holds, however deep,
// when the object goes.
class temp_directory_t {
public:
    explicit temp_directory_t(const std::string& prefix = "taggant-test");
    temp_directory_t(const std::string& prefix, const boost::filesystem::path& base);
    ~temp_directory_t();
    temp_directory_t(const temp_directory_t&) = delete;
    temp_directory_t& operator=(const temp_directory_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(const boost::filesystem::path& name) const { return path_ / name; }

private:
    boost::filesystem::path path_;
};

// The bytes of the file at `path`; empty when it cannot be opened, as a
// report that a failed run never wrote.
std::string read_file(const boost::filesystem::path& path);

enum class hex_case { lower, upper };

// Two hex digits per byte, in order.
std::string hex(const std::vector<unsigned char>& bytes, hex_case letters = hex_case::lower);

// The bytes that read(2) and pread(2) have given this thread so far, and how
// many such calls it made (/proc/thread-self/io, which counts its own reading
// too: a few hundred bytes and a couple of calls per look). Both 0 when the
// kernel keeps no such accounting.
struct read_accounting_t {
    std::uint64_t bytes = 0;
    std::uint64_t calls = 0;
};
read_accounting_t thread_read_accounting();

}  // namespace test_support
