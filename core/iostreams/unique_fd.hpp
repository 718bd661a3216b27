#pragma once

// A move-only owner of one POSIX file descriptor: it closes what it holds when
// it goes out of scope, so no error path has to remember a ::close.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core::iostreams {

class unique_fd_t {
public:
    unique_fd_t() noexcept = default;
    explicit unique_fd_t(int fd) noexcept : fd_(fd) {}
    ~unique_fd_t() { reset(); }

    unique_fd_t(unique_fd_t&& other) noexcept : fd_(other.release()) {}
    unique_fd_t& operator=(unique_fd_t&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd_t(const unique_fd_t&) = delete;
    unique_fd_t& operator=(const unique_fd_t&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes what is held (a read-only or already flushed descriptor: the
    // result of close is not needed) and takes `fd`.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

    // Closes and reports the result, for a descriptor that was written: a
    // failed close can be the first sign of lost data (NFS, quota). 0 or -1
    // with errno set, as close(2). Does nothing and returns 0 when empty.
    int close() noexcept
    {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace core::iostreams
