// SPDX-License-Identifier: Apache-2.0
#pragma once
// An input that can be read only once (a pipe, a terminal) copied into a
// temporary file that has no name, so that it can be read again, at any
// offset, and nothing is left behind however the run ends. The copy costs
// the same memory whatever the input's size.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/iostreams/unique_fd.hpp"

namespace run {

// Which step of a copy failed, with the errno, for the face to word.
class spool_error_t : public std::runtime_error {
public:
    enum class step_t { create, read, write };
    spool_error_t(step_t step, int error);
    step_t step() const { return step_; }
    int error() const { return error_; }

private:
    step_t step_;
    int error_;
};

// read(2) past interruptions and non-blocking descriptors (a pipe another
// program set so): the count read, 0 at the end, or -1 with errno set.
long read_some(int descriptor, char* buffer, std::size_t size);

// A new temporary file in `directory` without a name: O_TMPFILE, or on a
// file system without it a file made by mkstemp and removed at once. Throws
// spool_error_t (create).
core::iostreams::unique_fd_t create_unnamed_file(const std::string& directory);

// `head` (bytes already taken from `from`), then everything `from` still
// holds, copied into a new unnamed file in `directory`, in fixed-size
// pieces. The copy stops once it holds more than `limit` bytes, for the
// caller to refuse an input that large without filling the disk. Returns the
// copy, its offset at its end. Throws spool_error_t; nothing is left behind.
core::iostreams::unique_fd_t spool_to_temporary_file(int from, const std::string& directory, std::string_view head = {},
                                                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace run
