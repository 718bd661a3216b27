#pragma once

// A whole file on disk as a byte source (read-only). Small reads of a regular
// file are served from a block read with pread(2): parsing headers takes a
// few dozen reads of a few bytes each, and a system call per read costs more
// than the parse. The block is a page where a read lands afresh and grows
// while reads carry on past its end (file_source.cpp), so a parse fetches
// little more than the pages it looks at. Reads of 64 KiB or more go to the
// file directly, so large streams are not copied twice. Reads at an offset
// (read_at) go through the same block and leave the position alone.

#include "core/iostreams/device.hpp"
#include "core/iostreams/unique_fd.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/stat.h>

namespace core::iostreams {

namespace detail {

// One open file descriptor with the size taken once at open.
class binary_file_t {
public:
    // Opens an existing file for reading. Throws
    // boost::filesystem::filesystem_error "bad open" (path, errno in the
    // system category) when open(2) fails, and lets the error of
    // boost::filesystem::file_size propagate (a directory, a FIFO, a socket
    // or a device has no file size).
    explicit binary_file_t(const boost::filesystem::path& path);
    // The file `name` in the open directory `directory` (openat(2); AT_FDCWD
    // for the working directory). `path` is the name the errors show: the
    // full path, which may be longer than open(2) accepts. A file that is
    // not a regular file gets the same error as by path.
    binary_file_t(int directory, const boost::filesystem::path& name, const boost::filesystem::path& path);

    std::int64_t read(char* buffer, std::int64_t count);
    // Up to count bytes at `offset`; the position stays where it was.
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count);
    std::int64_t seek(std::int64_t offset, seek_origin_t origin);
    std::uint64_t size() const { return size_; }
    const boost::filesystem::path& path() const { return path_; }
    // errno of the last failed read, read_at or seek, 0 when none failed.
    int last_error() const { return last_error_; }
    // Whether the file looks as it did when it was opened: the same size,
    // modification and change times. A writer that changed a byte since
    // then changed the times too (to the clock's coarse tick). False when
    // it cannot be told.
    bool unchanged() const;

private:
    void stamp(const struct stat& status);
    // Up to count bytes from `position` on, through the block: the count
    // read, or -1 when nothing could be read.
    std::int64_t read_buffered(std::int64_t position, char* buffer, std::int64_t count);
    std::int64_t seek_buffered(std::int64_t offset, seek_origin_t origin);
    // pread(2) until count bytes, the end or an error; the count read, or -1
    // with last_error_ set when nothing could be read.
    std::int64_t read_file(std::int64_t position, char* buffer, std::int64_t count);

    unique_fd_t handle_;
    boost::filesystem::path path_;
    std::uint64_t size_ = 0;
    int last_error_ = 0;
    // At open, for unchanged(); regular files only.
    bool stamped_ = false;
    std::uint64_t stamp_size_ = 0;
    std::int64_t stamp_times_[4] = {};
    // Regular files only: the position kept here, and the block last read
    // (block_size_ bytes asked for at block_offset_, block_valid_ received).
    bool buffered_ = false;
    std::int64_t position_ = 0;
    std::unique_ptr<char[]> block_;
    std::int64_t block_capacity_ = 0;
    std::int64_t block_offset_ = 0;
    std::int64_t block_size_ = 0;
    std::int64_t block_valid_ = 0;
};

}  // namespace detail

// Copies share the same open file and therefore the same file position for
// read and seek; read_at uses no position. The file is closed when the last
// copy goes away. Not for use by two threads at once.
class file_source_t {
public:
    explicit file_source_t(const boost::filesystem::path& path);
    // Opened relative to an open directory: see binary_file_t. The directory
    // descriptor is not kept; it may be closed once this returns.
    file_source_t(int directory, const boost::filesystem::path& name, const boost::filesystem::path& path);

    std::int64_t read(char* buffer, std::int64_t count);
    std::int64_t read_at(std::int64_t offset, char* buffer, std::int64_t count);
    std::int64_t seek(std::int64_t offset, seek_origin_t origin);
    std::uint64_t size() const;

    // errno of the last failed read, read_at or seek, 0 when none failed.
    int last_error() const;
    // See binary_file_t::unchanged.
    bool unchanged() const;

private:
    std::shared_ptr<detail::binary_file_t> file_;
};

}  // namespace core::iostreams
