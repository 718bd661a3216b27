#include "core/iostreams/file_source.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace core::iostreams {

namespace detail {

namespace {

// Linux transfers at most 0x7FFFF000 bytes per read(2); asking for that much
// at most keeps every count a positive 32-bit value.
constexpr std::int64_t max_read_count = 0x7FFFF000;

}  // namespace

binary_file_t::binary_file_t(const boost::filesystem::path& path, int mode) : path_(path), mode_(mode)
{
    // O_NONBLOCK: a FIFO, socket or device met in a directory tree must never
    // hang the run in open(2); the size query below then rejects it.
    handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (handle_ == -1) {
        const int error = errno;
        throw boost::filesystem::filesystem_error(
            "bad open", path, boost::system::error_code(error, boost::system::system_category()));
    }
    try {
        size_ = boost::filesystem::file_size(path);
    } catch (...) {
        ::close(handle_);
        handle_ = -1;
        throw;
    }
}

binary_file_t::~binary_file_t()
{
    if (handle_ != -1) {
        ::close(handle_);  // a failure to close a read-only descriptor loses nothing
        handle_ = -1;
    }
}

std::int64_t binary_file_t::read(char* buffer, std::int64_t count)
{
    if (handle_ == -1 || count <= 0)
        return -1;
    if (count > max_read_count)
        count = max_read_count;
    for (;;) {
        const ssize_t result = ::read(handle_, buffer, static_cast<std::size_t>(count));
        if (result > 0)
            return result;
        if (result == 0)
            return -1;  // end of file
        if (errno == EINTR)
            continue;
        last_error_ = errno;
        return -1;
    }
}

std::int64_t binary_file_t::seek(std::int64_t offset, int origin)
{
    if (handle_ == -1)
        return -1;
    const int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
    const off_t result = ::lseek(handle_, static_cast<off_t>(offset), whence);
    if (result == static_cast<off_t>(-1)) {
        last_error_ = errno;
        return -1;
    }
    return static_cast<std::int64_t>(result);
}

}  // namespace detail

file_source_t::file_source_t(const boost::filesystem::path& path, int mode)
    : file_(std::make_shared<detail::binary_file_t>(path, mode))
{
}

std::int64_t file_source_t::read(char* buffer, std::int64_t count) { return file_->read(buffer, count); }

std::int64_t file_source_t::seek(std::int64_t offset, int origin) { return file_->seek(offset, origin); }

std::uint64_t file_source_t::size() const { return file_->size(); }

int file_source_t::last_error() const { return file_->last_error(); }

}  // namespace core::iostreams
