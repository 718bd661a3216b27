#include "core/iostreams/file_source.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace core::iostreams {

namespace detail {

namespace {

// O_NONBLOCK: a FIFO, socket or device met in a directory tree must never
// hang the run in open(2); the size query then rejects it.
constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

[[noreturn]] void throw_errno(const char* what, const boost::filesystem::path& path, int error)
{
    throw boost::filesystem::filesystem_error(what, path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

// Linux transfers at most 0x7FFFF000 bytes per read(2); asking for that much
// at most keeps every count a positive 32-bit value.
constexpr std::int64_t max_read_count = 0x7FFFF000;

// Small reads are served from a block read with pread(2). The first block
// is a page: it holds the headers of nearly every executable, and a header
// parse then fetches only the few places it needs beyond them (entry point,
// load configuration, taggant container) a page at a time, rather than
// 64 KiB around each. Reading on where the block ended doubles it, up to
// max_block_size, so a long table or container read a few bytes at a time
// still costs few system calls, and a small file read through is held whole.
constexpr std::int64_t page_size = 4 * 1024;
constexpr std::int64_t max_block_size = 64 * 1024;

constexpr std::int64_t round_up(std::int64_t value, std::int64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

int whence(seek_origin_t origin)
{
    switch (origin) {
    case seek_origin_t::current: return SEEK_CUR;
    case seek_origin_t::end: return SEEK_END;
    case seek_origin_t::begin: break;
    }
    return SEEK_SET;
}

}  // namespace

// The descriptor closes itself when a constructor below throws after the
// open: handle_ is a member built by then.
binary_file_t::binary_file_t(const boost::filesystem::path& path)
    : handle_(::open(path.c_str(), open_flags)),
      path_(path)
{
    if (!handle_)
        throw_errno("bad open", path, errno);
    // A regular file's size from the open descriptor; anything else gets
    // the library's verdict (and its error) as before.
    struct stat status {};
    const bool known = ::fstat(handle_.get(), &status) == 0;
    if (known && S_ISREG(status.st_mode)) {
        size_ = static_cast<std::uint64_t>(status.st_size);
        buffered_ = status.st_size > 0;
        stamp(status);
    } else if (known && S_ISDIR(status.st_mode)) {
        // open(2) takes a directory for reading; the size query then
        // says what it is, as the program says it of standard input,
        // rather than the library's EPERM.
        throw_errno("boost::filesystem::file_size", path, EISDIR);
    } else {
        size_ = boost::filesystem::file_size(path);
    }
}

binary_file_t::binary_file_t(int directory, const boost::filesystem::path& name, const boost::filesystem::path& path)
    : handle_(::openat(directory, name.c_str(), open_flags)),
      path_(path)
{
    if (!handle_)
        throw_errno("bad open", path, errno);
    // The size from the descriptor alone: the path may be too long to name
    // the file again. Anything but a regular file is refused with the error
    // the library gives for it by path (EPERM), so both ways read the same.
    struct stat status {};
    const int error = ::fstat(handle_.get(), &status) != 0 ? errno
                      : S_ISREG(status.st_mode)            ? 0
                      : S_ISDIR(status.st_mode)            ? EISDIR
                                                           : EPERM;
    if (error != 0)
        throw_errno("boost::filesystem::file_size", path, error);
    size_ = static_cast<std::uint64_t>(status.st_size);
    buffered_ = status.st_size > 0;
    stamp(status);
}

void binary_file_t::stamp(const struct stat& status)
{
    stamped_ = true;
    stamp_size_ = static_cast<std::uint64_t>(status.st_size);
    stamp_times_[0] = status.st_mtim.tv_sec;
    stamp_times_[1] = status.st_mtim.tv_nsec;
    stamp_times_[2] = status.st_ctim.tv_sec;
    stamp_times_[3] = status.st_ctim.tv_nsec;
}

bool binary_file_t::unchanged() const
{
    struct stat status {};
    if (!stamped_ || !handle_ || ::fstat(handle_.get(), &status) != 0)
        return false;
    return static_cast<std::uint64_t>(status.st_size) == stamp_size_ && status.st_mtim.tv_sec == stamp_times_[0]
           && status.st_mtim.tv_nsec == stamp_times_[1] && status.st_ctim.tv_sec == stamp_times_[2]
           && status.st_ctim.tv_nsec == stamp_times_[3];
}

std::int64_t binary_file_t::read_file(std::int64_t position, char* buffer, std::int64_t count)
{
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t result = ::pread(handle_.get(), buffer + done, static_cast<std::size_t>(count - done),
                                       static_cast<off_t>(position + done));
        if (result > 0) {
            done += result;
            continue;
        }
        if (result == 0)
            break;
        if (errno == EINTR)
            continue;
        if (done == 0) {
            last_error_ = errno;
            return -1;
        }
        break;
    }
    return done;
}

std::int64_t binary_file_t::read_buffered(std::int64_t position, char* buffer, std::int64_t count)
{
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t wanted = count - done;
        if (position >= block_offset_ && position - block_offset_ < block_valid_) {
            const std::int64_t n = std::min(wanted, block_valid_ - (position - block_offset_));
            std::memcpy(buffer + done, block_.get() + (position - block_offset_), static_cast<std::size_t>(n));
            done += n;
            position += n;
            continue;
        }
        // Large reads go to the file directly: copying them through the
        // block would only cost a second copy.
        if (wanted >= max_block_size) {
            const std::int64_t n = read_file(position, buffer + done, wanted);
            if (n > 0) {
                done += n;
                position += n;
            }
            break;
        }
        const auto file_size = static_cast<std::int64_t>(size_);
        // Reading on where a full block ended: the block takes in as much
        // again, up to max_block_size, and keeps what it held, so that a parse
        // going back to an earlier place in a small file reads nothing anew.
        const bool carries_on =
            block_size_ != 0 && block_valid_ == block_size_ && position == block_offset_ + block_size_;
        if (carries_on && block_size_ < max_block_size) {
            std::int64_t more =
                std::min(std::max(block_size_, round_up(wanted, page_size)), max_block_size - block_size_);
            if (position < file_size)
                more = std::min(more, file_size - position);
            if (block_size_ + more > block_capacity_) {
                std::unique_ptr<char[]> larger(new char[static_cast<std::size_t>(max_block_size)]);
                std::memcpy(larger.get(), block_.get(), static_cast<std::size_t>(block_valid_));
                block_ = std::move(larger);
                block_capacity_ = max_block_size;
            }
            const std::int64_t n = read_file(position, block_.get() + block_size_, more);
            block_size_ += more;
            if (n <= 0)
                break;
            block_valid_ += n;
            continue;
        }
        // Otherwise a new block starts on the page of the position: a page,
        // or the largest block while reading carries on, and at least the
        // pages this read needs.
        const std::int64_t offset = position - position % page_size;
        std::int64_t size =
            std::min(std::max(carries_on ? max_block_size : page_size, round_up(position - offset + wanted, page_size)),
                     max_block_size);
        // Up to the size the file had at open, not past it: a short read
        // there would cost a second call to learn that the end is the end.
        // From that size on the file is asked again, for bytes appended since.
        if (position < file_size && size > file_size - offset)
            size = file_size - offset;
        if (size > block_capacity_) {
            block_.reset(new char[static_cast<std::size_t>(size)]);
            block_capacity_ = size;
        }
        block_offset_ = offset;
        block_size_ = size;
        block_valid_ = 0;
        const std::int64_t n = read_file(block_offset_, block_.get(), size);
        if (n <= 0 || position - block_offset_ >= n) {
            block_valid_ = std::max<std::int64_t>(n, 0);
            break;
        }
        block_valid_ = n;
    }
    return done > 0 ? done : -1;
}

std::int64_t binary_file_t::seek_buffered(std::int64_t offset, seek_origin_t origin)
{
    // Positions the descriptor's offset would take without an error are kept
    // here; everything else is left to lseek(2) from the same position, for
    // its result and its errno.
    if (origin != seek_origin_t::end) {
        const std::int64_t base = origin == seek_origin_t::current ? position_ : 0;
        if (offset >= 0 ? base <= std::numeric_limits<std::int64_t>::max() - offset : base + offset >= 0) {
            position_ = base + offset;
            return position_;
        }
        if (origin == seek_origin_t::current
            && ::lseek(handle_.get(), static_cast<off_t>(position_), SEEK_SET) == static_cast<off_t>(-1)) {
            last_error_ = errno;
            return -1;
        }
    }
    const off_t result = ::lseek(handle_.get(), static_cast<off_t>(offset), whence(origin));
    if (result == static_cast<off_t>(-1)) {
        last_error_ = errno;
        return -1;
    }
    position_ = static_cast<std::int64_t>(result);
    return position_;
}

std::int64_t binary_file_t::read(char* buffer, std::int64_t count)
{
    if (!handle_ || count <= 0)
        return -1;
    if (count > max_read_count)
        count = max_read_count;
    if (buffered_) {
        const std::int64_t n = read_buffered(position_, buffer, count);
        if (n > 0)
            position_ += n;
        return n;
    }
    for (;;) {
        const ssize_t result = ::read(handle_.get(), buffer, static_cast<std::size_t>(count));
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

std::int64_t binary_file_t::read_at(std::int64_t offset, char* buffer, std::int64_t count)
{
    if (!handle_ || count <= 0 || offset < 0)
        return -1;
    if (count > max_read_count)
        count = max_read_count;
    if (buffered_)
        return read_buffered(offset, buffer, count);
    const std::int64_t n = read_file(offset, buffer, count);
    return n > 0 ? n : -1;
}

std::int64_t binary_file_t::seek(std::int64_t offset, seek_origin_t origin)
{
    if (!handle_)
        return -1;
    if (buffered_)
        return seek_buffered(offset, origin);
    const off_t result = ::lseek(handle_.get(), static_cast<off_t>(offset), whence(origin));
    if (result == static_cast<off_t>(-1)) {
        last_error_ = errno;
        return -1;
    }
    return static_cast<std::int64_t>(result);
}

}  // namespace detail

file_source_t::file_source_t(const boost::filesystem::path& path) : file_(std::make_shared<detail::binary_file_t>(path))
{}

file_source_t::file_source_t(int directory, const boost::filesystem::path& name, const boost::filesystem::path& path)
    : file_(std::make_shared<detail::binary_file_t>(directory, name, path))
{}

std::int64_t file_source_t::read(char* buffer, std::int64_t count) { return file_->read(buffer, count); }

std::int64_t file_source_t::read_at(std::int64_t offset, char* buffer, std::int64_t count)
{
    return file_->read_at(offset, buffer, count);
}

std::int64_t file_source_t::seek(std::int64_t offset, seek_origin_t origin) { return file_->seek(offset, origin); }

std::uint64_t file_source_t::size() const { return file_->size(); }

int file_source_t::last_error() const { return file_->last_error(); }

bool file_source_t::unchanged() const { return file_->unchanged(); }

}  // namespace core::iostreams
