// SPDX-License-Identifier: Apache-2.0
#pragma once
// The exit status of an analysis run, for every face that runs one: the
// program, the cluster command, a script through the Python module.

#include <cstddef>

namespace run {

// Exit statuses; 1 is "error" with or without --exit-code.
constexpr int exit_all_valid = 0;
constexpr int exit_error = 1;
constexpr int exit_some_invalid = 2;
constexpr int exit_none_invalid_some_unverified = 3;

// What a run met, counted as its outputs show it.
struct run_tally_t {
    std::size_t valid = 0;       // [Taggant VALID]
    std::size_t invalid = 0;     // [Taggant INVALID]
    std::size_t unverified = 0;  // [No Taggant], [Invalid PE]
    std::size_t skipped = 0;     // files and directories left out under --keep-going
    bool failed = false;         // an error ended the run
    bool output_failed = false;  // an output could not be written
};

// 1 when an output could not be written, whatever the verdicts: what the
// caller asked for did not get out. Without `by_verdict`: 1 after an error
// or a skip, else 0. With it: 2 when a taggant was INVALID, whatever else
// happened (a skip or a later error must not hide it); else 1 after an
// error or a skip; else 3 when a file had no taggant or was no PE image, or
// when no file was analysed at all (nothing was shown to be valid); else 0.
int exit_status(const run_tally_t& tally, bool by_verdict);

}  // namespace run
