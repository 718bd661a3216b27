#pragma once

// Files for tests: a scratch directory that cleans up after itself, a whole
// file read back, and bytes shown as hex.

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

}  // namespace test_support
