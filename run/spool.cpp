// SPDX-License-Identifier: Apache-2.0
#include "run/spool.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace run {

namespace {

// Copies in pieces of this size, so an input of any size costs the same
// memory.
constexpr std::size_t spool_piece = 1 << 16;

// Waits until a descriptor opened without blocking (a pipe another program
// set so, say) has something to read or has ended.
void wait_readable(int descriptor)
{
    // The wait has no time limit. A hang-up or an error on the descriptor also ends it, and the
    // read that follows in read_some() reports which it was.
    pollfd request{descriptor, POLLIN, 0};
    while (::poll(&request, 1, -1) == -1 && errno == EINTR) {
    }
}

}  // namespace

// May return fewer bytes than asked for; 0 means the end of the input, and after -1 errno is still
// that of the failed read.
long read_some(int descriptor, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_readable(descriptor);
            continue;
        }
        return -1;
    }
}

namespace {

// A write may take only part of the data: if 40000 of 65536 bytes go out, the next round starts at
// byte 40000 with 25536 left.
void write_all(int descriptor, const char* data, std::size_t size)
{
    while (size != 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw spool_error_t(spool_error_t::step_t::write, errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::string describe(spool_error_t::step_t step, int error)
{
    // Indexed by the step's value, so the order must follow the enumerators of step_t.
    static const char* const steps[] = {"cannot create a temporary file", "cannot read", "cannot write"};
    return std::string(steps[static_cast<int>(step)]) + ": " + std::strerror(error);
}

}  // namespace

spool_error_t::spool_error_t(step_t step, int error)
    : std::runtime_error(describe(step, error)),
      step_(step),
      error_(error)
{}

core::iostreams::unique_fd_t create_unnamed_file(const std::string& directory)
{
    core::iostreams::unique_fd_t file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file)
        return file;
    // These errors can mean that the kernel or the file system lacks O_TMPFILE, so a named file is
    // tried; others, such as a full disk, are final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw spool_error_t(spool_error_t::step_t::create, errno);
    // The name is removed right after creation, and the data lives until the descriptor closes.
    std::string name = directory + "/.taggant-stdin.XXXXXX";
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!file)
        throw spool_error_t(spool_error_t::step_t::create, errno);
    ::unlink(name.c_str());
    return file;
}

core::iostreams::unique_fd_t spool_to_temporary_file(int from, const std::string& directory, std::string_view head,
                                                     std::uint64_t limit)
{
    core::iostreams::unique_fd_t copy = create_unnamed_file(directory);
    write_all(copy.get(), head.data(), head.size());
    std::uint64_t copied = head.size();
    std::vector<char> piece(spool_piece);
    // Tested before each read, so the copy may pass `limit` by up to one piece: with no head and a
    // limit of 100000, full pieces stop it at 131072.
    while (copied <= limit) {
        const ssize_t got = read_some(from, piece.data(), piece.size());
        if (got == 0)
            break;
        if (got < 0)
            throw spool_error_t(spool_error_t::step_t::read, errno);
        write_all(copy.get(), piece.data(), static_cast<std::size_t>(got));
        copied += static_cast<std::uint64_t>(got);
    }
    // The file offset stands at the end of the copy, so reading from the start needs a seek or
    // pread.
    return copy;
}

}  // namespace run
