#pragma once

// Why a located taggant is not valid, category "core::analysis": the first
// check that failed, in the order the checks are shown.

#include <string>
#include <system_error>

#include "core/run_error.hpp"

namespace core::analysis {

enum class analysis_errc {
    signers_not_valid = 1,
    blob_too_short = 2,
    timestamp_not_valid = 3,
    hash_map_mismatch = 4,
    file_unreadable = 5,  // the verification could not read the file
    full_hash_mismatch = 6,
    verification_failed = 7,
};

const std::error_category& analysis_category();

std::error_code make_error_code(analysis_errc code);

// The text of a first-failure reason as the outputs show it: the code's
// message, and for signers that are not valid the signer check's own error
// after a colon when there is one ("signers not valid: <error>"); for a time
// stamp that is not valid, likewise the rule its genuine token broke when
// there is one ("time stamp not valid: <timestamp_error>").
std::string reason_text(std::error_code reason, const std::string& validation_error,
                        const std::string& timestamp_error = {});

// Runs `body`, turning whatever it throws into a core::run_error: a run
// error passes unchanged, std::bad_alloc too; a logic error (but a
// std::length_error, a size the input asked for), or anything that is no
// std::exception, is of kind internal; anything else of
// `kind`, concerning `path` unless the exception names its own file (a file
// system error), with the errno of a system error. The message stays the
// exception's own, as the program prints it.
template <class Body>
auto with_run_error(core::run_error_kind kind, const std::string& path, Body&& body) -> decltype(body());

// The run error the exception in flight stands for, as with_run_error()
// makes it; rethrows std::bad_alloc. Only inside a catch block.
[[noreturn]] void throw_run_error(core::run_error_kind kind, const std::string& path);

template <class Body>
auto with_run_error(core::run_error_kind kind, const std::string& path, Body&& body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        throw_run_error(kind, path);
    }
}

}  // namespace core::analysis

namespace std {
template <>
struct is_error_code_enum<core::analysis::analysis_errc> : true_type {};
}  // namespace std
