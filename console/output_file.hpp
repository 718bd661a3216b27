#pragma once
// Output files that never destroy what they replace: each is written to a
// temporary file beside its target and renamed over it when the run ends.
// A failed write is an error, never a silent success; a signal removes the
// temporary files before the process exits.

#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "run/output_file.hpp"

namespace console {

// A file by (device, inode).
using file_id_t = run::file_id_t;

// An output (a file or standard output) could not be written or closed. The
// run ends; an output file that failed leaves the file it was to replace
// untouched.
class output_error_t : public std::runtime_error {
public:
    output_error_t(const std::string& message, bool standard_output)
        : std::runtime_error(message),
          standard_output_(standard_output)
    {}
    bool standard_output() const { return standard_output_; }

private:
    bool standard_output_;
};

// Where a path leads, to tell whether two paths name one file: an existing
// file by (device, inode); a file not yet created by its folder's (device,
// inode) and its final name. Nothing when neither can be found out.
struct path_identity_t {
    file_id_t id{};
    std::string name;  // empty for an existing file
    bool operator==(const path_identity_t& other) const { return id == other.id && name == other.name; }
};
std::optional<path_identity_t> identify_path(const boost::filesystem::path& path);
// Standard output's file, when descriptor 1 is open.
std::optional<path_identity_t> identify_standard_output();
// Whether standard output is a regular file.
bool standard_output_is_regular_file();

// A buffer over a file descriptor that remembers the first failed write's
// error number. After a failure every write fails.
class descriptor_buffer_t : public std::streambuf {
public:
    descriptor_buffer_t() { setp(buffer_, buffer_ + sizeof buffer_); }
    descriptor_buffer_t(const descriptor_buffer_t&) = delete;
    descriptor_buffer_t& operator=(const descriptor_buffer_t&) = delete;

    void attach(int descriptor) { descriptor_ = descriptor; }
    int descriptor() const { return descriptor_; }
    // 0 while every write went through.
    int error() const { return error_; }
    // Writes out what is buffered; false after any failure.
    bool drain();

protected:
    int_type overflow(int_type c) override;
    int sync() override { return drain() ? 0 : -1; }

private:
    char buffer_[8192];
    int descriptor_ = -1;
    int error_ = 0;
};

// One output file of a run, as the program words it (run::output_file_t
// holds the rules). The temporary file is created at once, so an
// uncreatable target fails before any input is looked at, with the
// permissions the target would get. Targets that are not regular files
// (/dev/null, a FIFO, a terminal) are written in place.
class output_file_t {
public:
    // `what` names the output in messages: "report file", "JSON file".
    // Throws std::runtime_error("Failed to create " + what + " " + target).
    output_file_t(const boost::filesystem::path& target, const std::string& what);
    // Discards the temporary file unless it was committed.
    ~output_file_t();
    output_file_t(const output_file_t&) = delete;
    output_file_t& operator=(const output_file_t&) = delete;

    std::ostream& stream() { return stream_; }

    // Throws output_error_t ("Failed to write <what> <target> (<reason>)")
    // when a write has failed so far, and marks the output failed.
    void check();
    bool failed() const { return failed_; }
    // " (<what the system said>)" after a failure that had a reason.
    std::string reason() const;

    // Writes everything out, closes the file and renames it over the target.
    // Throws output_error_t (and marks the output failed) when any of it
    // fails; the temporary file is then removed.
    void commit();
    // Closes and removes the temporary file; the target stays as it was.
    void discard() noexcept;

    // The files the run writes or replaces: the temporary file and the
    // target when it exists. A walk over a tree that holds them leaves them
    // out.
    std::set<file_id_t> files() const { return file_.files(); }

    const boost::filesystem::path& target() const { return target_; }
    // The temporary file; empty when the target is written in place.
    const std::string& temporary() const { return file_.temporary(); }

private:
    [[noreturn]] void fail(int error);

    int error_ = 0;  // of the failure, when it had one

    boost::filesystem::path target_;
    std::string what_;
    run::output_file_t file_;
    descriptor_buffer_t buffer_;
    std::ostream stream_;
    bool failed_ = false;
};

}  // namespace console
