#pragma once

// The one exception a run failure leaves the core as: what kind of failure
// it is, the file it concerns, and the message the program prints. Faults of
// a file's content are verdicts, never run errors; a run error is what stops
// the analysis of a file or the making of a context. Each face maps the kind
// with one switch (a C status, a Python exception class, the console's
// "Error:" line) instead of guessing from an exception's type or from the
// phase it came from.
//
// Memory exhaustion is not converted: making a run error allocates, so
// std::bad_alloc leaves the core as itself, and the faces treat it as an
// internal failure of their own kind (the C API's TAGGANT_NO_MEMORY).

#include <stdexcept>
#include <string>
#include <utility>

namespace core {

enum class run_error_kind {
    io,          // the file to analyse, or a folder of the walk, cannot be opened, listed or read
    anchor,      // a trust anchor cannot be read or is no certificate
    revocation,  // a revocation file cannot be read or parsed
    internal,    // a fault of ours: a broken invariant, a library that failed to set up
};

class run_error : public std::runtime_error {
public:
    // `path`: the file at fault, empty when none is known. `system_error`:
    // the errno of a failed system call, 0 when there was none.
    run_error(run_error_kind kind, std::string path, const std::string& message, int system_error = 0)
        : std::runtime_error(message),
          kind_(kind),
          path_(std::move(path)),
          system_error_(system_error)
    {}

    run_error_kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    int system_error() const noexcept { return system_error_; }

private:
    run_error_kind kind_;
    std::string path_;
    int system_error_;
};

}  // namespace core
