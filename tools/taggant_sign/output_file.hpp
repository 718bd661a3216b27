// The files taggant-sign writes (the signed output and the time-stamp
// request), the files it reads whole, and the input it reads in blocks. An
// output never destroys what it must not (run::output_file_t): a regular
// file is written to a temporary file beside it and renamed over it when
// complete; anything else (a device, a FIFO) is written into, as cp writes
// into it, and never renamed over.
#pragma once

#include "tools/taggant_sign/common.hpp"
#include "tools/taggant_sign/file_view.hpp"

#include "run/output_file.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taggant_sign {

// A file by (device, inode), following links; nothing when it does not
// exist or cannot be looked at.
using file_id_t = std::pair<dev_t, ino_t>;
std::optional<file_id_t> identify_file(const std::string& path);

using run::created_file_mode;
// The permissions cp gives a copy of `path`: its own less the umask; those
// of created_file_mode() when it is not a regular file.
mode_t mode_like(const std::string& path);

// The whole file, at most `limit` bytes; throws sign_error naming the file
// (and, with `what`, its role) when it cannot be read or is larger.
bytes_t read_file(const std::string& path, std::uint64_t limit, const std::string& what);

// The input PE: refused from its first bytes when it has no MZ and PE
// headers (so that /dev/zero or a large file of something else is never
// read whole), and when it is larger than PE file offsets can address. An
// input that can be read only once (a pipe) is copied to an unnamed
// temporary file ($TMPDIR, else /tmp) and read from there like a file.
std::shared_ptr<const input_t> read_input(const std::string& path);

// One output file, as the tool words its failures. The constructor checks
// the target and, for a regular file or a new one, creates the temporary
// file at once, so that an output that cannot be written fails before any
// work is done. The temporary file is removed when the object goes without
// commit(), and on SIGHUP, SIGINT, SIGPIPE and SIGTERM, which then end the
// process with 128 + the signal.
class output_file_t {
public:
    // `what` names the output in messages ("output", "time-stamp request
    // file"). A new file gets `new_mode`; an existing one keeps its mode and,
    // where the tool may give it, its owner. An existing read-only file and a
    // directory are refused.
    output_file_t(const std::string& target, const std::string& what, mode_t new_mode);

    // Writes everything, then renames the temporary file over the target
    // (or closes the target written in place). Throws sign_error naming the
    // target and the reason; the target is then as it was (a regular file)
    // or holds what went through (a device or FIFO).
    void write_all(const unsigned char* data, std::size_t size);
    void commit();

    // A regular target goes through a temporary file, whose bytes may be
    // written again at their offsets before commit(): the signer writes the
    // image while it hashes it, and the container and the CheckSum last.
    bool rewritable() const { return file_.rewritable(); }
    void write_at(std::uint64_t offset, const unsigned char* data, std::size_t size);
    // Empties the temporary file, to be written again from the start.
    void restart();

private:
    template <class Step>
    void guarded(const Step& step);

    std::string target_, what_;
    run::output_file_t file_;
};

}  // namespace taggant_sign
