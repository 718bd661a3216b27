// SPDX-License-Identifier: Apache-2.0
#pragma once
// A program started with descriptor 0, 1 or 2 closed (`prog <&-`, `>&-`,
// `2>&-`) would hand that number to the first file it opens: a report's
// temporary file would then receive the warnings meant for standard error,
// or a list would be read from the copy of standard input. As the GNU tools
// do, each closed one is opened on /dev/null first, in the direction that
// makes any use of it fail: standard input write-only, so that a read of it
// is an error, never an empty file; standard output and standard error
// read-only, so that a write to them is an error, never a silent success.

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace run {

// False when a closed descriptor could not be opened on /dev/null; the
// caller must then stop before it opens anything.
inline bool open_closed_standard_descriptors() noexcept
{
    // In order: each open takes the lowest free number, the one just found
    // closed, since those below it are open by then.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", (descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (opened != descriptor) {
            if (opened != -1)
                ::close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace run
