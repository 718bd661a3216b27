// SPDX-License-Identifier: Apache-2.0
#pragma once
// Output files that never destroy what they replace. A regular file (or a
// new one) is written to a temporary file beside it, ".<name>.XXXXXX",
// renamed over it once complete and on the disk; anything else (/dev/null, a
// FIFO, a terminal) is written into, as cp writes into it, never renamed
// over. A link is followed: the file it leads to is replaced and the link
// stays. The temporary file goes when the object goes without commit(), and
// on SIGHUP, SIGINT, SIGPIPE and SIGTERM, which then end the process with
// 128 + the signal. The faces word the failures themselves.

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "core/iostreams/unique_fd.hpp"

namespace run {

// A file by (device, inode).
using file_id_t = std::pair<dev_t, ino_t>;

// The permissions open(..., 0666) gives a new file now (0666 less the umask).
mode_t created_file_mode();

// Which step of an output file failed.
enum class output_failure_t {
    directory,  // the target is a directory
    read_only,  // the target exists and may not be written
    create,     // the temporary file could not be made (or given its mode)
    open,       // the target written in place could not be opened
    write,      // a write, the sync, the close or the rename
};

class output_file_error_t : public std::runtime_error {
public:
    output_file_error_t(output_failure_t failure, int error);
    output_failure_t failure() const { return failure_; }
    // The errno of the failure; 0 when it had none (read_only, directory).
    int error() const { return error_; }

private:
    output_failure_t failure_;
    int error_;
};

// Where the faces' rules differ.
struct output_policy_t {
    // The permissions of a new file; an existing one keeps its own.
    mode_t new_mode = created_file_mode();
    // The file replaced keeps its owner, where the process may give it.
    bool keep_owner = false;
    // A regular file without write permission bits is refused even for root,
    // who may write any file, as cp leaves it; other targets are opened and
    // fail there if they must. Otherwise any target the process may not
    // write is refused.
    bool read_only_by_mode = false;
    // A target written in place is opened at the first write (or commit)
    // rather than at once: opening a FIFO waits for its reader, which may
    // come only once the work is done.
    bool open_in_place_lazily = false;
    // Each write starts the disk's writeback of what it wrote, so that the
    // sync at the commit does not wait for a gigabyte at once.
    bool write_back_early = false;
};

class output_file_t {
public:
    // Checks the target and, for a regular file or a new one, creates the
    // temporary file at once, so that an output that cannot be written
    // fails before any work is done. Throws output_file_error_t.
    output_file_t(const boost::filesystem::path& target, const output_policy_t& policy);
    ~output_file_t();
    output_file_t(const output_file_t&) = delete;
    output_file_t& operator=(const output_file_t&) = delete;

    // Every byte or output_file_error_t (write); the file is then discarded.
    void write(const void* data, std::size_t size);
    // A temporary file may be written again at offsets before commit().
    bool rewritable() const { return !temporary_.empty() && !done_; }
    void write_at(std::uint64_t offset, const void* data, std::size_t size);
    // Empties the temporary file, to be written again from the start.
    void restart();

    // Syncs, closes and renames the temporary file over the target (or
    // closes the target written in place). Throws output_file_error_t
    // (write), after which the temporary file is gone and the target as it
    // was.
    void commit();
    // Closes and removes the temporary file; the target stays as it was.
    void discard() noexcept;
    bool done() const { return done_; }

    // The descriptor written to; -1 before a lazy open and after the end.
    int descriptor() const { return descriptor_.get(); }
    // The files the run writes or replaces: the temporary file and the
    // target when it exists. A walk over a tree that holds them leaves them
    // out.
    std::set<file_id_t> files() const;
    // The temporary file; empty when the target is written in place.
    const std::string& temporary() const { return temporary_; }

private:
    void open_in_place();
    [[noreturn]] void fail(output_failure_t failure, int error);

    boost::filesystem::path target_;
    output_policy_t policy_;
    std::string temporary_;
    boost::filesystem::path destination_;  // what the temporary file replaces
    int slot_ = -1;                        // in the signal handler's list
    bool target_exists_ = false;
    file_id_t target_id_{};
    core::iostreams::unique_fd_t descriptor_;
    std::uint64_t written_ = 0;
    bool done_ = false;
};

}  // namespace run
